// The update panel in the sidebar: a card while an update is available, under way or failed, and
// otherwise the notice of the last check. "Check for updates" in the user's menu runs a check here.

import { useEffect, useRef, useState } from 'react';

import { useBackend } from '../context';
import { messageOf } from '../source/errors';
import { openExternal } from '../source/runtime';
import { Button } from '../ui/button';
import { cn } from '../ui/cn';
import { registerScreen } from '../workspace/screens';
import { checkedNotice, checkFailureText, kNoticeMs, noticeOf, updateCard, type Notice, type UpdateAction, type UpdateFields } from './updates';
import { kWords } from './words';

export function UpdatePanel() {
  const { direct } = useBackend();
  const updates = direct.updates;
  const [state, setState] = useState<UpdateFields | null>(null);
  const [notice, setNotice] = useState<Notice | null>(null);
  const checking = useRef(false);

  useEffect(() => {
    if (updates === undefined) return;
    let alive = true;
    let evented = false;
    const offState = updates.onState((s) => {
      evented = true;
      if (alive) setState(s as UpdateFields);
    });
    const offNote = updates.onNote((note) => {
      if (!alive) return;
      const shown = noticeOf(note.kind, String(note.version ?? ''), String(note.message ?? ''));
      if (shown !== null || note.kind === 'found') setNotice(shown);
    });
    // The first answer counts only when no event came before it.
    updates.state().then(
      (s) => {
        if (alive && !evented) setState(s as UpdateFields);
      },
      () => {},
    );
    return () => {
      alive = false;
      offState();
      offNote();
    };
  }, [updates]);

  // Every notice but "checking" goes after a while.
  useEffect(() => {
    if (notice === null || notice.kind === 'checking') return;
    const timer = setTimeout(() => setNotice(null), kNoticeMs);
    return () => clearTimeout(timer);
  }, [notice]);

  useEffect(() => {
    if (updates === undefined) return;
    return registerScreen('updates', () => {
      if (checking.current) return;
      checking.current = true;
      setNotice(noticeOf('checking'));
      updates.check().then(
        (s) => {
          checking.current = false;
          setState(s as UpdateFields);
          setNotice(checkedNotice(s as UpdateFields));
        },
        (reason: unknown) => {
          checking.current = false;
          setNotice(noticeOf('error', '', checkFailureText(messageOf(reason))));
        },
      );
    });
  }, [updates]);

  if (updates === undefined || state === null || state.supported !== true) return null;
  const card = updateCard(state, kWords);
  const run = (action: UpdateAction) => {
    // The outcome arrives as an "update:state" event; the call's own failure is not shown.
    if (action === 'install') updates.install().catch(() => {});
    else if (action === 'move') updates.moveToApplications().catch(() => {});
    else if (state.download) openExternal(state.download);
  };
  if (card === null) {
    if (notice === null) return null;
    return (
      <p data-testid="update-notice" role={notice.kind === 'error' ? 'alert' : 'status'} className={cn('px-4 py-2 text-xs', notice.kind === 'error' ? 'text-destructive' : 'text-muted-foreground')}>
        {notice.text}
      </p>
    );
  }
  return (
    <div data-testid="update-card" className="mx-3 mb-2 flex flex-col gap-2 rounded-lg border border-border bg-background p-3 text-xs">
      <p className="font-semibold">{card.title}</p>
      {card.text !== '' && <p className={state.status === 'error' ? 'text-destructive' : 'text-muted-foreground'}>{card.text}</p>}
      {card.buttons.length > 0 && (
        <div className="flex flex-wrap gap-2">
          {card.buttons.map((b) => (
            <Button key={b.action} size="sm" variant={b.action === 'download' ? 'outline' : 'primary'} onClick={() => run(b.action)}>
              {b.label}
            </Button>
          ))}
        </div>
      )}
      {card.note !== '' && <p className="text-muted-foreground">{card.note}</p>}
    </div>
  );
}
