import * as DialogPrimitive from '@radix-ui/react-dialog';
import { X } from 'lucide-react';
import type { ReactNode } from 'react';

import { cn } from './cn';

export const Dialog = DialogPrimitive.Root;
export const DialogTrigger = DialogPrimitive.Trigger;
export const DialogClose = DialogPrimitive.Close;

export function DialogContent({
  title,
  description,
  children,
  className,
  dismissable = true,
}: {
  title: string;
  description?: string;
  children?: ReactNode;
  className?: string;
  /** False: Escape, a click outside and the close button do nothing; only its own buttons close it. */
  dismissable?: boolean;
}) {
  const hold = (e: Event) => {
    if (!dismissable) e.preventDefault();
  };
  return (
    <DialogPrimitive.Portal>
      <DialogPrimitive.Overlay className="fixed inset-0 z-40 bg-black/40 backdrop-blur-[1px]" />
      <DialogPrimitive.Content
        className={cn(
          'fixed top-1/2 left-1/2 z-50 w-[min(28rem,calc(100vw-2rem))] -translate-x-1/2 -translate-y-1/2',
          'rounded-xl border border-border bg-popover p-6 text-popover-foreground shadow-xl',
          className,
        )}
        aria-describedby={description === undefined ? undefined : 'dialog-description'}
        onEscapeKeyDown={hold}
        onPointerDownOutside={hold}
        onInteractOutside={hold}
      >
        <DialogPrimitive.Title className="text-base font-semibold">{title}</DialogPrimitive.Title>
        {description !== undefined && (
          <DialogPrimitive.Description
            id="dialog-description"
            className="mt-1 text-sm text-muted-foreground"
          >
            {description}
          </DialogPrimitive.Description>
        )}
        <div className="mt-4">{children}</div>
        {dismissable && (
          <DialogPrimitive.Close
            aria-label="Close"
            className="absolute top-4 right-4 rounded-sm opacity-70 hover:opacity-100"
          >
            <X className="h-4 w-4" />
          </DialogPrimitive.Close>
        )}
      </DialogPrimitive.Content>
    </DialogPrimitive.Portal>
  );
}
