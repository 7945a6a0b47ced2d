import { LoaderCircle } from 'lucide-react';

import { cn } from './cn';

export function Spinner({ className, label }: { className?: string; label?: string }) {
  return (
    <LoaderCircle
      role="status"
      aria-label={label ?? 'Loading'}
      className={cn('h-4 w-4 animate-spin', className)}
    />
  );
}
