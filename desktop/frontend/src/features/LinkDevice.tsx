// "Link a device": opens a link, shows its code, polls it every second until a device claims it,
// and lets the user approve or refuse that device.

import { useEffect, useRef, useState } from 'react';

import { messageOf } from '../source/errors';
import type { Source } from '../source/source';
import type { LinkRequest, LinkTicket } from '../source/types';
import { Button } from '../ui/button';
import { Dialog, DialogContent } from '../ui/dialog';
import { QrCode } from '../ui/qr_code';
import { Spinner } from '../ui/spinner';
import { deviceName, fingerprintGroups, kLinkApproved, linkExpiry, pollEnds } from './link';

export type LinkSource = Pick<Source, 'openDeviceLink' | 'pendingDeviceLink' | 'approveDeviceLink' | 'rejectDeviceLink'>;

export const kPollMs = 1000;

type Stage =
  | { kind: 'opening' }
  | { kind: 'failed'; message: string }
  | { kind: 'waiting'; ticket: LinkTicket }
  | { kind: 'expired' }
  | { kind: 'claimed'; ticket: LinkTicket; request: LinkRequest }
  | { kind: 'linked' };

const kApproveNote =
  'Approving signs this device’s keys with yours, so the people you talk to can tell it apart from one the server merely claims is yours. Your messages stay on your machines: this device sends the new one a copy of your history, and nothing passes through the server that it can read.';

function failureText(reason: unknown): string {
  return messageOf(reason) || 'Something went wrong. Please try again.';
}

export function LinkDeviceDialog({ source, onClose }: { source: LinkSource; onClose: () => void }) {
  const [stage, setStage] = useState<Stage>({ kind: 'opening' });
  const [pollFailure, setPollFailure] = useState('');
  const [failure, setFailure] = useState('');
  const [busy, setBusy] = useState(false);
  const alive = useRef(true);
  // The poll outlives renders of the host, whose close function changes with each.
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useEffect(() => {
    alive.current = true;
    source.openDeviceLink().then(
      (ticket) => alive.current && setStage({ kind: 'waiting', ticket }),
      (reason: unknown) => alive.current && setStage({ kind: 'failed', message: failureText(reason) }),
    );
    return () => {
      alive.current = false;
    };
  }, [source]);

  // Polls while waiting; stops when the screen closes, at a claim or decision, and at expiry.
  const ticket = stage.kind === 'waiting' ? stage.ticket : null;
  useEffect(() => {
    if (ticket === null) return;
    const expiry = linkExpiry(ticket.expiresAt);
    let stopped = false;
    let inFlight = false;
    const stop = () => {
      stopped = true;
      clearInterval(timer);
    };
    const tick = () => {
      if (stopped || inFlight) return;
      if (expiry !== null && Date.now() >= expiry) {
        stop();
        setStage({ kind: 'expired' });
        return;
      }
      inFlight = true;
      source.pendingDeviceLink(ticket.linkId, ticket.secret).then(
        (request) => {
          inFlight = false;
          if (stopped) return;
          setPollFailure('');
          if (!pollEnds(request)) return;
          stop();
          if (request.claimed) setStage({ kind: 'claimed', ticket, request });
          else if (request.status === kLinkApproved) setStage({ kind: 'linked' });
          else closeRef.current();
        },
        (reason: unknown) => {
          inFlight = false;
          if (!stopped) setPollFailure(failureText(reason));
        },
      );
    };
    const timer = setInterval(tick, kPollMs);
    return stop;
  }, [ticket, source]);

  const decide = (call: () => Promise<unknown>, then: () => void) => {
    if (busy) return;
    setBusy(true);
    setFailure('');
    call().then(
      () => {
        if (!alive.current) return;
        setBusy(false);
        then();
      },
      (reason: unknown) => {
        if (!alive.current) return;
        setBusy(false);
        setFailure(failureText(reason));
      },
    );
  };

  return (
    <Dialog open onOpenChange={(open) => !open && onClose()}>
      <DialogContent
        title="Link a device"
        description="Open the app on the other device, choose to link it, and point it at this code."
        className="w-[min(30rem,calc(100vw-2rem))]"
      >
        <div className="flex flex-col gap-4 text-sm" data-testid="link-device">
          {stage.kind === 'opening' && (
            <p className="flex items-center gap-2 text-muted-foreground">
              <Spinner /> Getting a code…
            </p>
          )}
          {stage.kind === 'failed' && (
            <>
              <p role="alert" className="text-destructive">
                {stage.message}
              </p>
              <CloseRow onClose={onClose} />
            </>
          )}
          {stage.kind === 'expired' && (
            <>
              <p role="alert" className="text-destructive">
                The code has expired. Close this and link the device again for a new one.
              </p>
              <CloseRow onClose={onClose} />
            </>
          )}
          {stage.kind === 'waiting' && (
            <>
              <div className="flex justify-center">
                <QrCode text={stage.ticket.uri} />
              </div>
              <code data-testid="link-uri" className="block rounded-md bg-muted px-3 py-2 font-mono text-xs break-all select-all">
                {stage.ticket.uri}
              </code>
              <p className="flex items-center gap-2">
                <Spinner /> Waiting for a device to scan it…
              </p>
              {pollFailure !== '' && (
                <p role="alert" data-testid="link-poll-failure" className="text-destructive">
                  {pollFailure}
                </p>
              )}
              <p className="text-muted-foreground">
                The code expires in a couple of minutes. Nothing is added to your account until you approve it on this screen.
              </p>
            </>
          )}
          {stage.kind === 'claimed' && (
            <>
              <div>
                <p className="font-semibold" data-testid="link-device-name">
                  {deviceName(stage.request)}
                </p>
                <p className="text-muted-foreground">{stage.request.platform}</p>
              </div>
              <div>
                <p className="text-xs text-muted-foreground">Fingerprint</p>
                <p className="font-mono" data-testid="link-fingerprint">
                  {fingerprintGroups(stage.request.fingerprint)}
                </p>
              </div>
              <p className="text-muted-foreground">{kApproveNote}</p>
              {failure !== '' && (
                <p role="alert" className="rounded-md border border-destructive/30 bg-destructive/10 px-3 py-2 text-destructive">
                  {failure}
                </p>
              )}
              <div className="flex justify-end gap-2">
                <Button
                  variant="ghost"
                  disabled={busy}
                  onClick={() => decide(() => source.rejectDeviceLink(stage.ticket.linkId, stage.ticket.secret), onClose)}
                >
                  Not mine
                </Button>
                <Button
                  disabled={busy}
                  onClick={() =>
                    decide(
                      () => source.approveDeviceLink(stage.ticket.linkId, stage.ticket.secret, ''),
                      () => setStage({ kind: 'linked' }),
                    )
                  }
                >
                  {busy && <Spinner label="Working" />}
                  Link it
                </Button>
              </div>
            </>
          )}
          {stage.kind === 'linked' && (
            <>
              <p className="font-semibold">Linked.</p>
              <p className="text-muted-foreground">
                Your conversations are being sent to it now, one channel at a time. Leave this device running until they arrive — nothing else has a copy to send.
              </p>
              <div className="flex justify-end">
                <Button onClick={onClose}>Done</Button>
              </div>
            </>
          )}
        </div>
      </DialogContent>
    </Dialog>
  );
}

function CloseRow({ onClose }: { onClose: () => void }) {
  return (
    <div className="flex justify-end">
      <Button variant="outline" onClick={onClose}>
        Close
      </Button>
    </div>
  );
}
