import { Button } from '../ui/button';
import { QrCode } from '../ui/qr_code';
import { Spinner } from '../ui/spinner';

/** The code another device scans to link this one. */
export function LinkView({
  uri,
  waiting,
  onCancel,
}: {
  uri: string;
  waiting: boolean;
  onCancel: () => void;
}) {
  return (
    <div className="flex flex-col items-start gap-4">
      <div className="rounded-lg border border-border bg-white p-2 shadow-sm">
        <QrCode text={uri} />
      </div>
      <p className="text-sm leading-relaxed text-muted-foreground">
        On a device that is already signed in, open <strong className="text-foreground">Link a device</strong>{' '}
        and point it at this code. It expires in a couple of minutes.
      </p>
      <p className="flex items-center gap-2 text-sm" data-testid="link-status">
        {waiting ? (
          <>
            <Spinner />
            Waiting to be approved…
          </>
        ) : (
          'Finished waiting.'
        )}
      </p>
      <Button variant="ghost" onClick={onCancel}>
        Sign in with an email instead
      </Button>
    </div>
  );
}
