// The one form every everyday dialog uses: a title, a description, its fields, an error box,
// "Cancel" and a submit button that spins while its call runs. A failure's message shows in the
// box and the dialog stays open; success closes it.

import { useEffect, useRef, useState, type ReactNode } from 'react';

import { messageOf } from '../source/errors';
import { Button } from '../ui/button';
import { Dialog, DialogContent } from '../ui/dialog';
import { Spinner } from '../ui/spinner';

export interface FormProps {
  title: string;
  description: string;
  /** The submit button's text; without it the form has only "Done". */
  submit?: string;
  canSubmit?: boolean;
  onSubmit?: () => Promise<void>;
  onClose: () => void;
  /** A failure from outside the submit (a list that failed to load), shown in the same box. */
  failure?: string;
  children?: ReactNode;
  wide?: boolean;
}

/** Runs one call at a time for a dialog and keeps its failure; nothing is set after unmount. */
export function useRunner(): {
  busy: boolean;
  error: string;
  setError: (text: string) => void;
  run: (call: () => Promise<void>, then?: () => void) => void;
} {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  const run = (call: () => Promise<void>, then?: () => void) => {
    if (busy) return;
    setBusy(true);
    setError('');
    call().then(
      () => {
        if (!alive.current) return;
        setBusy(false);
        then?.();
      },
      (reason: unknown) => {
        if (!alive.current) return;
        setBusy(false);
        setError(messageOf(reason) || 'Something went wrong. Please try again.');
      },
    );
  };
  return { busy, error, setError, run };
}

export function DialogForm({ title, description, submit, canSubmit = true, onSubmit, onClose, failure = '', children, wide }: FormProps) {
  const { busy, error, run } = useRunner();
  const shown = error !== '' ? error : failure;
  return (
    <Dialog open onOpenChange={(open) => !open && onClose()}>
      <DialogContent title={title} description={description} className={wide ? 'w-[min(34rem,calc(100vw-2rem))]' : undefined}>
        <form
          className="flex flex-col gap-4"
          onSubmit={(e) => {
            e.preventDefault();
            if (onSubmit === undefined || !canSubmit) return;
            run(onSubmit, onClose);
          }}
        >
          {children}
          {shown !== '' && (
            <p role="alert" data-testid="dialog-error" className="rounded-md border border-destructive/30 bg-destructive/10 px-3 py-2 text-sm text-destructive">
              {shown}
            </p>
          )}
          <div className="flex justify-end gap-2">
            {submit !== undefined ? (
              <>
                <Button variant="ghost" onClick={onClose}>
                  Cancel
                </Button>
                <Button type="submit" disabled={!canSubmit || busy}>
                  {busy && <Spinner label="Working" />}
                  {submit}
                </Button>
              </>
            ) : (
              <Button onClick={onClose}>Done</Button>
            )}
          </div>
        </form>
      </DialogContent>
    </Dialog>
  );
}
