// The offer banner of a direct message with a co-worker that offers its screen, and the
// full-window viewer of that screen.

import { X } from 'lucide-react';
import { useEffect, useRef, useState, useSyncExternalStore } from 'react';

import type { Channel, User } from '../source/types';
import { Button } from '../ui/button';
import type { ScreenOffer } from '../workspace/store';
import { NoVncScreen } from './novnc_screen';
import { type ScreenCalls, ScreenViewer, screenLine } from './screen';

export interface ScreenWatchProps {
  channel: Channel;
  meId: string;
  members: readonly User[];
  offers: readonly ScreenOffer[];
  /** Calls for a request to the offering member. */
  calls: (from: string) => ScreenCalls;
}

export function ScreenWatch({ channel, meId, members, offers, calls }: ScreenWatchProps) {
  const [open, setOpen] = useState(false);
  const other = channel.kind === 'dm' && members.length === 2 ? members.find((m) => m.id !== meId) : undefined;
  const offer = other === undefined ? undefined : offers.find((o) => o.authorId === other.id);
  if (other === undefined || (offer === undefined && !open)) return null;
  return (
    <>
      {offer !== undefined && (
        <div role="status" data-testid="screen-offer" className="flex items-center gap-2 border-b border-border bg-sky-50 px-5 py-2 text-xs dark:bg-sky-500/10">
          <span className="flex-1">{offer.control ? 'You have control of ' + other.name + "'s computer." : other.name + ' is working on its computer.'}</span>
          <Button size="sm" variant="outline" onClick={() => setOpen(true)}>
            {offer.control ? 'Open' : 'Watch live'}
          </Button>
        </div>
      )}
      {open && <Viewer name={other.name} live={offer !== undefined} calls={calls(other.id)} onClose={() => setOpen(false)} />}
    </>
  );
}

function Viewer({ name, live, calls, onClose }: { name: string; live: boolean; calls: ScreenCalls; onClose: () => void }) {
  const target = useRef<HTMLDivElement>(null);
  const [viewer, setViewer] = useState<ScreenViewer | null>(null);
  useEffect(() => {
    const v = new ScreenViewer(calls, new NoVncScreen(target.current!));
    setViewer(v);
    void v.open();
    return () => v.close();
    // One viewer per opening.
  }, []);
  useEffect(() => {
    if (!live) viewer?.offerEnded();
  }, [live, viewer]);
  const state = useSyncExternalStore(viewer?.subscribe ?? noSubscribe, viewer?.get ?? idle);
  return (
    <div role="dialog" aria-label={name + "'s computer"} className="fixed inset-0 z-40 flex flex-col bg-background">
      <header className="flex items-center gap-2 border-b border-border px-5 py-2 text-sm">
        <span className="font-semibold">{name + "'s computer"}</span>
        <span data-testid="screen-line" className="flex-1 text-muted-foreground">
          {screenLine(state, name)}
        </span>
        {state.phase === 'connected' && !state.control && (
          <Button size="sm" variant="outline" onClick={() => void viewer?.takeControl()}>
            Take control
          </Button>
        )}
        {state.phase === 'connected' && state.control && (
          <Button size="sm" variant="outline" onClick={() => viewer?.handBack()}>
            {'Hand back to ' + name}
          </Button>
        )}
        {state.phase === 'disconnected' && (
          <Button size="sm" variant="outline" onClick={() => void viewer?.reconnect()}>
            Reconnect
          </Button>
        )}
        <Button size="icon" variant="ghost" aria-label="Close" onClick={onClose}>
          <X className="h-4 w-4" />
        </Button>
      </header>
      <div ref={target} data-testid="screen-view" className="min-h-0 flex-1 bg-black" />
    </div>
  );
}

const noSubscribe = () => () => {};
const kIdle = { phase: 'asking' as const, control: false, reason: '' };
const idle = () => kIdle;
