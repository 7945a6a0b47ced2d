import { forwardRef, useId, type InputHTMLAttributes } from 'react';

import { cn } from './cn';

export interface FieldProps extends InputHTMLAttributes<HTMLInputElement> {
  label: string;
}

/** A labelled text input. */
export const Field = forwardRef<HTMLInputElement, FieldProps>(function Field(
  { label, className, id, ...props },
  ref,
) {
  const generated = useId();
  const inputId = id ?? generated;
  return (
    <div className="flex flex-col gap-1.5">
      <label htmlFor={inputId} className="font-mono text-xs tracking-wide text-muted-foreground uppercase">
        {label}
      </label>
      <input
        ref={ref}
        id={inputId}
        className={cn(
          'h-10 rounded-md border border-input bg-background px-3 text-sm text-foreground',
          'placeholder:text-muted-foreground/70 focus-visible:ring-2 focus-visible:ring-ring focus-visible:outline-none',
          'disabled:opacity-60',
          className,
        )}
        {...props}
      />
    </div>
  );
});
