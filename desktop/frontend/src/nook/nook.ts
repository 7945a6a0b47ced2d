// The nook of the workspace view, without React: joining one channel's call at a time, the bar's
// state, leaving with the caller's call record, the "still in a nook" banner, the incoming call
// with its ring, and the ringback while alone in a direct message's nook.

import type { Playing } from '../rules/sounds';
import { messageOf } from '../source/errors';
import type { Source } from '../source/source';
import type { CallRecord, Channel, User } from '../source/types';
import { isPermissionRefusal, type MediaRoom, type RoomFactory, type RoomParticipant, type RoomTile, userOfIdentity } from './room';

export const kNookFailed = 'Could not start a nook';

export type NookStatus = 'idle' | 'connecting' | 'live' | 'error';

export interface NookBanner {
  channelId: string;
  count: number;
}

export interface IncomingCall {
  channelId: string;
  users: string[];
}

export interface NookState {
  status: NookStatus;
  channelId: string;
  error: string;
  /** The room's media are end-to-end encrypted by this client; never, for now. */
  encrypted: boolean;
  participants: RoomParticipant[];
  tiles: RoomTile[];
  muted: boolean;
  camera: boolean;
  sharing: boolean;
  maximised: boolean;
  banner: NookBanner | null;
  incoming: IncomingCall | null;
}

export type NookSource = Pick<Source, 'nook' | 'logCall' | 'inviteToNook' | 'channelMembers' | 'present'>;

export interface NookSounds {
  ring(): Playing;
  ringback(): Playing;
}

export interface NookOptions {
  source: NookSource;
  createRoom: RoomFactory;
  sounds: NookSounds;
  now?: () => number;
}

/** What the view knows that the nook reads. */
export interface NookView {
  meId: string;
  channels: readonly Channel[];
  nooks: Readonly<Record<string, string[]>>;
}

/**
 * The call offered to the user: the first channel of the nooks map with somebody in it that is not
 * the joined nook, does not include the user, was not declined, and is a known, unmuted channel.
 */
export function incomingCall(view: NookView, joinedId: string, declined: ReadonlySet<string>): IncomingCall | null {
  for (const [channelId, users] of Object.entries(view.nooks)) {
    if (users.length === 0 || channelId === joinedId || users.includes(view.meId) || declined.has(channelId)) continue;
    const channel = view.channels.find((c) => c.id === channelId);
    if (channel === undefined || channel.muted) continue;
    return { channelId, users };
  }
  return null;
}

/** The incoming call dialog's two lines. */
export function incomingTexts(channel: Channel, users: readonly string[], people: ReadonlyMap<string, User>): { title: string; line: string } {
  const known = users.filter((id) => people.has(id));
  const first = known.length > 0 ? people.get(known[0]!)!.name : '';
  if (channel.kind === 'dm') return { title: first || channel.name, line: 'Incoming call' };
  const title = '#' + channel.name;
  if (first === '') {
    return { title, line: users.length + (users.length === 1 ? ' person' : ' people') + ' started a nook' };
  }
  const others = users.length - 1;
  if (others <= 0) return { title, line: first + ' started a nook' };
  return { title, line: first + ' and ' + others + (others === 1 ? ' other' : ' others') + ' started a nook' };
}

export function bannerText(channel: Channel, count: number): string {
  return '#' + channel.name + ' is still in a nook — ' + count + (count === 1 ? ' person' : ' people');
}

type Listener = () => void;

const kIdle: Omit<NookState, 'banner' | 'incoming'> = {
  status: 'idle',
  channelId: '',
  error: '',
  encrypted: false,
  participants: [],
  tiles: [],
  muted: false,
  camera: false,
  sharing: false,
  maximised: false,
};

export class Nook {
  private state: NookState = { ...kIdle, banner: null, incoming: null };
  private readonly listeners = new Set<Listener>();
  private readonly now: () => number;
  private view: NookView = { meId: '', channels: [], nooks: {} };
  private room: MediaRoom | null = null;
  /** Bumped by every join and leave, so answers of an abandoned join are dropped. */
  private generation = 0;
  private joining = false;
  private caller = false;
  private firstOtherAt: number | null = null;
  private videoSeen = false;
  private readonly declined = new Set<string>();
  private ring: Playing | null = null;
  private ringback: Playing | null = null;
  private closed = false;

  constructor(private readonly options: NookOptions) {
    this.now = options.now ?? Date.now;
  }

  get = (): NookState => this.state;

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** The view changed: the nooks map, the channels or the user. */
  setView(view: NookView): void {
    if (this.closed) return;
    this.view = view;
    // A declined (or left) nook is forgotten once it ends.
    for (const id of [...this.declined]) if ((view.nooks[id]?.length ?? 0) === 0) this.declined.delete(id);
    let banner = this.state.banner;
    if (banner !== null) {
      const count = view.nooks[banner.channelId]?.length ?? 0;
      banner = count === 0 ? null : { ...banner, count };
    }
    this.update({ banner });
    this.offer();
  }

  async join(channelId: string): Promise<void> {
    if (this.closed || this.joining || channelId === '') return;
    if (this.state.channelId === channelId && this.state.status === 'live') return;
    this.joining = true;
    try {
      if (this.room !== null) this.leave();
      const generation = ++this.generation;
      this.update({ ...kIdle, status: 'connecting', channelId, banner: null });
      this.offer();
      const stale = () => this.closed || generation !== this.generation;
      let grant;
      try {
        grant = await this.options.source.nook(channelId);
      } catch (reason) {
        if (!stale()) this.update({ status: 'error', error: messageOf(reason) || kNookFailed });
        return;
      }
      if (stale()) return;
      // A room that fails to connect reports a disconnection before its connect fails; only the
      // failure counts then.
      let connected = false;
      const room = this.options.createRoom({
        changed: () => {
          if (this.room === room && connected) this.roomChanged();
        },
        disconnected: () => {
          if (this.room === room && connected) this.leave();
        },
      });
      this.room = room;
      try {
        await room.connect(grant.url, grant.token);
      } catch (reason) {
        if (this.room === room) {
          this.room = null;
          room.disconnect();
          if (!stale()) this.update({ status: 'error', error: messageOf(reason) || kNookFailed });
        }
        return;
      }
      if (stale() || this.room !== room) return;
      connected = true;
      room.startAudio().catch(() => {});
      this.caller = room.participants().every((p) => p.local);
      this.firstOtherAt = null;
      this.videoSeen = false;
      this.update({ status: 'live', encrypted: false });
      this.roomChanged();
      try {
        await room.setMicrophone(true);
      } catch (reason) {
        if (!isPermissionRefusal(reason) && this.room === room) this.update({ error: messageOf(reason) || kNookFailed, status: 'error' });
      }
    } finally {
      this.joining = false;
    }
  }

  /** Leaves the nook: the user's button, a disconnection, or the end of the view. */
  leave(): void {
    const room = this.room;
    const channelId = this.state.channelId;
    this.generation++;
    this.room = null;
    this.stopRingback();
    if (room === null) {
      if (this.state.status !== 'idle') this.update({ ...kIdle });
      return;
    }
    room.disconnect();
    if (this.caller) {
      const record: CallRecord =
        this.firstOtherAt === null
          ? { media: this.videoSeen ? 'video' : 'audio', outcome: 'missed', durationMs: 0 }
          : { media: this.videoSeen ? 'video' : 'audio', outcome: 'answered', durationMs: this.now() - this.firstOtherAt };
      this.options.source.logCall(channelId, record).catch(() => {});
    }
    this.caller = false;
    this.firstOtherAt = null;
    this.videoSeen = false;
    this.declined.add(channelId);
    const channel = this.view.channels.find((c) => c.id === channelId);
    const left = (this.view.nooks[channelId] ?? []).filter((id) => id !== this.view.meId).length;
    const banner = channel !== undefined && channel.kind !== 'dm' && left > 0 ? { channelId, count: left } : null;
    if (this.closed) return;
    this.update({ ...kIdle, banner });
    this.offer();
  }

  dismissBanner(): void {
    this.update({ banner: null });
  }

  decline(): void {
    const call = this.state.incoming;
    if (call === null) return;
    this.declined.add(call.channelId);
    this.offer();
  }

  /** Joins the offered call; the caller opens its channel. */
  accept(): string {
    const call = this.state.incoming;
    if (call === null) return '';
    void this.join(call.channelId);
    return call.channelId;
  }

  async setMuted(muted: boolean): Promise<void> {
    await this.media(() => this.room!.setMicrophone(!muted), { muted });
  }

  async setCamera(on: boolean): Promise<void> {
    await this.media(() => this.room!.setCamera(on), { camera: on });
  }

  async setSharing(on: boolean): Promise<void> {
    await this.media(() => this.room!.setScreenShare(on), { sharing: on });
  }

  setMaximised(maximised: boolean): void {
    this.update({ maximised });
  }

  /** The AI co-workers of the channel, other than the user, that are not in the room. */
  async invitable(): Promise<{ agents: number; invitable: User[] }> {
    const inRoom = new Set(this.state.participants.map((p) => userOfIdentity(p.identity)));
    const members = (await this.options.source.channelMembers(this.state.channelId)) ?? [];
    const agents = members.filter((m) => m.agent === true && m.id !== this.view.meId);
    return { agents: agents.length, invitable: agents.filter((m) => !inRoom.has(m.id)) };
  }

  invite(userId: string): Promise<void> {
    return this.options.source.inviteToNook(this.state.channelId, userId);
  }

  close(): void {
    if (this.closed) return;
    this.leave();
    this.closed = true;
    this.stopRing();
    this.listeners.clear();
  }

  // ---- inside

  private async media(call: () => Promise<void>, patch: Partial<NookState>): Promise<void> {
    if (this.room === null) return;
    const room = this.room;
    try {
      await call();
      if (this.room === room) this.update(patch);
    } catch (reason) {
      if (isPermissionRefusal(reason) || this.room !== room) return;
      this.update({ error: messageOf(reason) || kNookFailed, status: 'error' });
    }
  }

  private roomChanged(): void {
    const room = this.room;
    if (room === null) return;
    const participants = room.participants();
    const tiles = room.tiles();
    const others = participants.filter((p) => !p.local).length;
    if (others > 0 && this.firstOtherAt === null) this.firstOtherAt = this.now();
    if (tiles.length > 0) this.videoSeen = true;
    this.update({ participants, tiles });
    const channel = this.view.channels.find((c) => c.id === this.state.channelId);
    const dm = channel?.kind === 'dm';
    if (dm && others === 0 && this.firstOtherAt !== null) {
      this.leave();
      return;
    }
    if (dm && others === 0 && this.state.status === 'live') this.startRingback();
    else this.stopRingback();
  }

  /** Works out the offered call; a new one brings the window forward once and rings. */
  private offer(): void {
    const joined = this.room !== null || this.state.status === 'connecting' ? this.state.channelId : '';
    const next = incomingCall(this.view, joined, this.declined);
    const before = this.state.incoming;
    if (next?.channelId !== before?.channelId) {
      this.stopRing();
      if (next !== null) {
        this.options.source.present();
        this.ring = this.options.sounds.ring();
      }
    }
    if (next !== before) this.update({ incoming: next });
  }

  private stopRing(): void {
    this.ring?.stop();
    this.ring = null;
  }

  private startRingback(): void {
    if (this.ringback === null) this.ringback = this.options.sounds.ringback();
  }

  private stopRingback(): void {
    this.ringback?.stop();
    this.ringback = null;
  }

  private update(patch: Partial<NookState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of [...this.listeners]) listener();
  }
}
