// The nook's screens: the header button, the bar with its chip and controls, inviting AI
// co-workers, the "still in a nook" banner and the incoming call.

import { Maximize2, Mic, MicOff, Minimize2, MonitorUp, PhoneOff, Video, VideoOff } from 'lucide-react';
import { useEffect, useRef, useState, useSyncExternalStore } from 'react';

import { pageSounds } from '../rules/sounds';
import { messageOf } from '../source/errors';
import type { Channel, User } from '../source/types';
import { Button } from '../ui/button';
import { cn } from '../ui/cn';
import { Dialog, DialogContent } from '../ui/dialog';
import { Spinner } from '../ui/spinner';
import { Tooltip } from '../ui/tooltip';
import { deferredRoom } from './deferred_room';
import { bannerText, incomingTexts, Nook, type NookSource, type NookState } from './nook';
import { canCaptureScreen, type RoomTile } from './room';

const kChipTooltip =
  'Unlike messages, nook audio and video are decrypted by the server that relays them. They are not end-to-end encrypted.';

// The LiveKit adapter, loaded with its library when the first nook is joined.
const kLiveKitRoom = deferredRoom(() => import('./livekit_room').then((m) => m.liveKitRoom));

/** The view's nook, closed with the view; it follows the nooks map and channels it is given. */
export function useNook(source: NookSource, meId: string, channels: readonly Channel[], nooks: Readonly<Record<string, string[]>>): [Nook, NookState] {
  const [nook] = useState(() => new Nook({ source, createRoom: kLiveKitRoom, sounds: pageSounds() }));
  useEffect(() => () => nook.close(), [nook]);
  useEffect(() => nook.setView({ meId, channels, nooks }), [nook, meId, channels, nooks]);
  const state = useSyncExternalStore(nook.subscribe, nook.get);
  return [nook, state];
}

export function NookButton({ nook, state, channelId }: { nook: Nook; state: NookState; channelId: string }) {
  const here = state.channelId === channelId;
  if (here && state.status === 'connecting') {
    return (
      <Button size="sm" variant="outline" disabled>
        Joining…
      </Button>
    );
  }
  if (here && state.status === 'live') {
    return (
      <Tooltip label="Leave the nook">
        <Button size="sm" variant="outline" onClick={() => nook.leave()}>
          Leave
        </Button>
      </Tooltip>
    );
  }
  return (
    <Tooltip label="Start or join a nook — audio is not end-to-end encrypted">
      <Button size="sm" variant="outline" onClick={() => void nook.join(channelId)}>
        Nook
      </Button>
    </Tooltip>
  );
}

function TileView({ tile }: { tile: RoomTile }) {
  const ref = useRef<HTMLVideoElement>(null);
  useEffect(() => {
    if (ref.current === null || tile.attach === undefined) return;
    return tile.attach(ref.current);
  }, [tile]);
  const label = tile.kind === 'screen' ? tile.name + "'s screen" : tile.name + (tile.local ? ' (you)' : '');
  return (
    <figure className="relative overflow-hidden rounded-md bg-black">
      <video ref={ref} autoPlay muted playsInline className="h-full w-full object-contain" />
      <figcaption className="absolute bottom-1 left-1 rounded bg-black/60 px-1 text-[11px] text-white">{label}</figcaption>
    </figure>
  );
}

function InviteCoworkers({ nook }: { nook: Nook }) {
  const [open, setOpen] = useState(false);
  const [list, setList] = useState<User[] | null>(null);
  const [agents, setAgents] = useState(0);
  const [asked, setAsked] = useState<string[]>([]);
  const [failure, setFailure] = useState('');
  useEffect(() => {
    if (!open) return;
    let live = true;
    setList(null);
    nook.invitable().then(
      (found) => {
        if (!live) return;
        setAgents(found.agents);
        setList(found.invitable);
      },
      (reason) => {
        if (!live) return;
        setList([]);
        setFailure(messageOf(reason));
      },
    );
    return () => {
      live = false;
    };
  }, [open, nook]);
  return (
    <>
      <Button size="sm" variant="ghost" onClick={() => setOpen(true)}>
        Invite an AI co-worker
      </Button>
      <Dialog open={open} onOpenChange={setOpen}>
        <DialogContent title="Invite an AI co-worker">
          {list === null ? (
            <p className="text-sm text-muted-foreground">
              <Spinner /> Loading…
            </p>
          ) : list.length === 0 ? (
            <p className="text-sm text-muted-foreground">
              {agents > 0
                ? 'Every AI co-worker in this channel is already in the call.'
                : 'No AI co-workers are in this channel. Add one to the channel to invite it.'}
            </p>
          ) : (
            <ul>
              {list.map((m) => (
                <li key={m.id}>
                  <button
                    type="button"
                    className="w-full rounded px-2 py-1 text-left text-sm hover:bg-accent"
                    disabled={asked.includes(m.id)}
                    onClick={() =>
                      nook.invite(m.id).then(
                        () => setAsked((a) => [...a, m.id]),
                        (reason) => setFailure(messageOf(reason)),
                      )
                    }
                  >
                    {m.name}
                    {asked.includes(m.id) && <span className="text-muted-foreground"> Asked</span>}
                  </button>
                </li>
              ))}
            </ul>
          )}
          {failure !== '' && <p className="mt-2 text-xs text-destructive">{failure}</p>}
          <p className="mt-3 text-xs text-muted-foreground">
            While it is in the call, what is said is transcribed by a speech provider. It says so in the channel when it joins.
          </p>
        </DialogContent>
      </Dialog>
    </>
  );
}

export function NookBar({ nook, state }: { nook: Nook; state: NookState }) {
  if (state.status === 'idle') return null;
  const alone = state.participants.every((p) => p.local);
  const capture = canCaptureScreen();
  const heading =
    state.status === 'connecting' ? 'Joining nook…' : state.status === 'error' ? state.error || 'The nook failed.' : alone ? 'Ringing…' : 'In a nook';
  return (
    <section
      aria-label="Nook"
      data-testid="nook-bar"
      data-status={state.status}
      className={cn(
        'flex flex-col gap-2 border-b border-border bg-emerald-50 px-5 py-2 text-sm dark:bg-emerald-500/10',
        state.status === 'error' && 'bg-destructive/10 dark:bg-destructive/15',
        state.maximised && 'fixed inset-0 z-30 bg-background',
      )}
    >
      <div className="flex flex-wrap items-center gap-2">
        <span role={state.status === 'error' ? 'alert' : undefined} className={cn('font-semibold', state.status === 'error' && 'text-destructive')}>
          {heading}
        </span>
        {!state.encrypted && (
          <Tooltip label={kChipTooltip}>
            <span className="rounded-full border border-amber-500/50 px-2 text-[11px] text-amber-800 dark:text-amber-200">Not end-to-end encrypted</span>
          </Tooltip>
        )}
        <ul className="flex flex-wrap gap-2 text-xs">
          {state.participants.map((p) => (
            <li key={p.identity} className={cn('rounded px-1', p.speaking && 'bg-emerald-500/20 font-semibold')}>
              {p.name}
              {p.local && ' (you)'}
              {p.muted && <MicOff aria-label="muted" className="ml-0.5 inline h-3 w-3" />}
            </li>
          ))}
        </ul>
        <div className="flex-1" />
        {state.status === 'live' && (
          <>
            <InviteCoworkers nook={nook} />
            <Button size="icon" variant="ghost" aria-label={state.muted ? 'Unmute' : 'Mute'} onClick={() => void nook.setMuted(!state.muted)}>
              {state.muted ? <MicOff className="h-4 w-4" /> : <Mic className="h-4 w-4" />}
            </Button>
            <Button size="icon" variant="ghost" aria-label={state.camera ? 'Stop video' : 'Start video'} onClick={() => void nook.setCamera(!state.camera)}>
              {state.camera ? <VideoOff className="h-4 w-4" /> : <Video className="h-4 w-4" />}
            </Button>
            <Tooltip label={capture ? (state.sharing ? 'Stop sharing your screen' : 'Share your screen') : "This app's webview cannot capture the screen"}>
              <span>
                <Button
                  size="icon"
                  variant="ghost"
                  aria-label={state.sharing ? 'Stop sharing your screen' : 'Share your screen'}
                  disabled={!capture}
                  onClick={() => void nook.setSharing(!state.sharing)}
                >
                  <MonitorUp className="h-4 w-4" />
                </Button>
              </span>
            </Tooltip>
          </>
        )}
        <Button size="icon" variant="ghost" aria-label={state.maximised ? 'Shrink the nook' : 'Maximise the nook'} onClick={() => nook.setMaximised(!state.maximised)}>
          {state.maximised ? <Minimize2 className="h-4 w-4" /> : <Maximize2 className="h-4 w-4" />}
        </Button>
        <Button size="icon" variant="destructive" aria-label="Leave the nook" onClick={() => nook.leave()}>
          <PhoneOff className="h-4 w-4" />
        </Button>
      </div>
      {state.tiles.length > 0 ? (
        <div className={cn('grid gap-2', state.maximised ? 'flex-1 grid-cols-2' : 'h-32 grid-cols-4')}>
          {state.tiles.map((t) => (
            <TileView key={t.id} tile={t} />
          ))}
        </div>
      ) : (
        state.maximised && <p className="flex flex-1 items-center justify-center text-muted-foreground">Audio only — nobody has a camera on.</p>
      )}
    </section>
  );
}

export function NookBanner({ nook, state, channels }: { nook: Nook; state: NookState; channels: readonly Channel[] }) {
  const banner = state.banner;
  const channel = banner === null ? undefined : channels.find((c) => c.id === banner.channelId);
  if (banner === null || channel === undefined) return null;
  return (
    <div role="status" className="flex items-center gap-2 border-b border-border px-5 py-2 text-xs">
      <span className="flex-1">{bannerText(channel, banner.count)}</span>
      <Button size="sm" variant="outline" onClick={() => void nook.join(banner.channelId)}>
        Rejoin
      </Button>
      <Button size="sm" variant="ghost" onClick={() => nook.dismissBanner()}>
        Dismiss
      </Button>
    </div>
  );
}

export function IncomingCall({
  nook,
  state,
  channels,
  people,
  onOpen,
}: {
  nook: Nook;
  state: NookState;
  channels: readonly Channel[];
  people: ReadonlyMap<string, User>;
  onOpen: (channelId: string) => void;
}) {
  const call = state.incoming;
  const channel = call === null ? undefined : channels.find((c) => c.id === call.channelId);
  if (call === null || channel === undefined) return null;
  const { title, line } = incomingTexts(channel, call.users, people);
  return (
    <Dialog open onOpenChange={(open) => !open && nook.decline()}>
      <DialogContent title={title} description={line}>
        <p className="text-xs text-amber-800 dark:text-amber-200">Not end-to-end encrypted</p>
        <div className="mt-4 flex justify-end gap-2">
          <Button variant="ghost" onClick={() => nook.decline()}>
            Decline
          </Button>
          <Button
            onClick={() => {
              const id = nook.accept();
              if (id !== '') onOpen(id);
            }}
          >
            Accept
          </Button>
        </div>
      </DialogContent>
    </Dialog>
  );
}

