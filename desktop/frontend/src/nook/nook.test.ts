import { beforeEach, describe, expect, it } from 'vitest';

import type { CallRecord, Channel, HuddleGrant, User } from '../source/types';
import { incomingCall, incomingTexts, kNookFailed, Nook, type NookView } from './nook';
import type { RoomEvents } from './room';
import { FakeRoom } from './testing';

const channel = (id: string, extra: Partial<Channel> = {}): Channel => ({
  id,
  workspaceId: 'w',
  name: id,
  kind: 'public',
  topic: '',
  memberCount: 3,
  unread: 0,
  mentions: 0,
  muted: false,
  ...extra,
});

const kChannels = [channel('general'), channel('dm', { kind: 'dm', name: 'Noah Hill' }), channel('quiet', { muted: true })];
const kGrant: HuddleGrant = { url: 'wss://media.test', token: 'tok', room: 'r', e2ee: true };

interface Rig {
  nook: Nook;
  rooms: FakeRoom[];
  logs: Array<[string, CallRecord]>;
  presents: number;
  sounds: { ring: number; ringStops: number; ringback: number; ringbackStops: number };
  clock: { now: number };
  grant: () => Promise<HuddleGrant>;
  nookCalls: string[];
  view(nooks: Record<string, string[]>): void;
  /** Set before a join to shape the next room. */
  prepare: ((room: FakeRoom) => void) | null;
}

function rig(): Rig {
  const r: Rig = {
    rooms: [],
    logs: [],
    presents: 0,
    sounds: { ring: 0, ringStops: 0, ringback: 0, ringbackStops: 0 },
    clock: { now: 1_000 },
    grant: () => Promise.resolve(kGrant),
    nookCalls: [],
    prepare: null,
    nook: null as unknown as Nook,
    view: () => {},
  };
  r.nook = new Nook({
    source: {
      nook: (id) => {
        r.nookCalls.push(id);
        return r.grant();
      },
      logCall: (id, record) => {
        r.logs.push([id, record]);
        return Promise.resolve();
      },
      inviteToNook: () => Promise.resolve(),
      channelMembers: () => Promise.resolve([]),
      present: () => {
        r.presents++;
      },
    },
    createRoom: (events: RoomEvents) => {
      const room = new FakeRoom(events);
      r.prepare?.(room);
      r.rooms.push(room);
      return room;
    },
    sounds: {
      ring: () => {
        r.sounds.ring++;
        return { stop: () => r.sounds.ringStops++ };
      },
      ringback: () => {
        r.sounds.ringback++;
        return { stop: () => r.sounds.ringbackStops++ };
      },
    },
    now: () => r.clock.now,
  });
  r.view = (nooks) => r.nook.setView({ meId: 'u1', channels: kChannels, nooks });
  r.view({});
  return r;
}

describe('joining', () => {
  let r: Rig;
  beforeEach(() => {
    r = rig();
  });

  it('ignores a join while one runs, and a join of the nook it is in', async () => {
    let release: (g: HuddleGrant) => void = () => {};
    r.grant = () => new Promise((resolve) => (release = resolve));
    const first = r.nook.join('general');
    void r.nook.join('general');
    void r.nook.join('dm');
    expect(r.nook.get().status).toBe('connecting');
    release(kGrant);
    await first;
    expect(r.nookCalls).toEqual(['general']);
    expect(r.rooms[0]!.connected).toEqual({ url: 'wss://media.test', token: 'tok' });
    expect(r.rooms[0]!.microphone).toBe(true);
    expect(r.nook.get().status).toBe('live');
    await r.nook.join('general');
    expect(r.nookCalls).toEqual(['general']);
  });

  it.each<[string, unknown, string]>([
    ['with its message', new Error('Nooks are off in this workspace.'), 'Nooks are off in this workspace.'],
    ['without a message', {}, kNookFailed],
  ])('shows a failed grant %s, until the next join', async (_, failure, want) => {
    r.grant = () => Promise.reject(failure);
    await r.nook.join('general');
    expect(r.nook.get()).toMatchObject({ status: 'error', error: want, channelId: 'general' });
    expect(r.rooms).toHaveLength(0);
    r.grant = () => Promise.resolve(kGrant);
    await r.nook.join('general');
    expect(r.nook.get()).toMatchObject({ status: 'live', error: '' });
  });

  it('puts a refused connection in error', async () => {
    r.prepare = (room) => (room.connectFailure = new Error('could not establish signal connection'));
    await r.nook.join('general');
    expect(r.nook.get()).toMatchObject({ status: 'error', error: 'could not establish signal connection' });
  });

  it('never hides the unencrypted warning for a grant that claims encrypted media', async () => {
    await r.nook.join('general');
    expect(kGrant.e2ee).toBe(true);
    expect(r.nook.get().encrypted).toBe(false);
  });

  it('ignores a refused microphone, and shows any other failure', async () => {
    r.prepare = (room) => (room.mediaFailure = Object.assign(new Error('denied'), { name: 'NotAllowedError' }));
    await r.nook.join('general');
    expect(r.nook.get()).toMatchObject({ status: 'live', error: '' });
    r.nook.leave();
    r.prepare = (room) => (room.mediaFailure = new Error('no audio device'));
    await r.nook.join('dm');
    expect(r.nook.get()).toMatchObject({ status: 'error', error: 'no audio device' });
  });
});

describe('leaving and the call record', () => {
  type Case = {
    name: string;
    channelId: string;
    others?: string[];
    script: (room: FakeRoom, r: Rig) => void;
    leave?: (r: Rig) => void;
    want: CallRecord | null;
  };
  const cases: Case[] = [
    { name: 'alone: missed, 0, audio', channelId: 'general', script: () => {}, want: { media: 'audio', outcome: 'missed', durationMs: 0 } },
    {
      name: 'with company: answered, ms since the first other joined',
      channelId: 'general',
      script: (room, r) => {
        r.clock.now = 5_000;
        room.add('u2.a');
        r.clock.now = 6_000;
        room.add('u3.a');
        r.clock.now = 65_000;
      },
      want: { media: 'audio', outcome: 'answered', durationMs: 60_000 },
    },
    {
      name: 'a camera tile seen once makes it video',
      channelId: 'general',
      script: (room, r) => {
        room.add('u2.a');
        room.show({ kind: 'camera' });
        room.shown = [];
        room.events.changed();
        r.clock.now += 10;
      },
      want: { media: 'video', outcome: 'answered', durationMs: 10 },
    },
    {
      name: 'a screen tile alone makes it video even when missed',
      channelId: 'general',
      script: (room) => room.show({ kind: 'screen', local: true }),
      want: { media: 'video', outcome: 'missed', durationMs: 0 },
    },
    { name: 'not the caller: nothing', channelId: 'general', others: ['u2.a'], script: () => {}, want: null },
    {
      name: 'the last other leaving a direct message ends it',
      channelId: 'dm',
      script: (room, r) => {
        room.add('u2.a');
        r.clock.now += 2_500;
        room.remove('u2.a');
      },
      leave: () => {},
      want: { media: 'audio', outcome: 'answered', durationMs: 2_500 },
    },
    { name: 'an account change (the view closes) leaves', channelId: 'general', script: () => {}, leave: (r) => r.nook.close(), want: { media: 'audio', outcome: 'missed', durationMs: 0 } },
    { name: 'a disconnection leaves', channelId: 'general', script: (room) => room.events.disconnected(), leave: () => {}, want: { media: 'audio', outcome: 'missed', durationMs: 0 } },
  ];
  it.each(cases)('$name', async (c) => {
    const r = rig();
    r.prepare = (room) => {
      for (const id of c.others ?? []) room.people.push({ identity: id, name: id, local: false, muted: false, speaking: false });
    };
    await r.nook.join(c.channelId);
    const room = r.rooms[0]!;
    c.script(room, r);
    (c.leave ?? ((x: Rig) => x.nook.leave()))(r);
    expect(room.disconnects).toBe(1);
    expect(r.nook.get().status).toBe('idle');
    expect(r.logs).toEqual(c.want === null ? [] : [[c.channelId, c.want]]);
  });

  it('leaves a channel nook that still has people with the banner, not a direct message nook', async () => {
    const r = rig();
    await r.nook.join('general');
    r.view({ general: ['u1', 'u2', 'u3'], dm: ['u1', 'u4'] });
    r.nook.leave();
    expect(r.nook.get().banner).toEqual({ channelId: 'general', count: 2 });
    // Leaving counts as declining: no incoming call for it.
    expect(r.nook.get().incoming).toBeNull();
    r.view({ general: ['u2'], dm: ['u1', 'u4'] });
    expect(r.nook.get().banner).toEqual({ channelId: 'general', count: 1 });
    r.view({ dm: ['u1', 'u4'] });
    expect(r.nook.get().banner).toBeNull();

    await r.nook.join('dm');
    r.nook.leave();
    expect(r.nook.get().banner).toBeNull();
  });
});

describe('incoming calls', () => {
  const view = (nooks: Record<string, string[]>): NookView => ({ meId: 'u1', channels: kChannels, nooks });
  it.each<[string, Record<string, string[]>, string, string[], string | null]>([
    ['a channel with people', { general: ['u2'] }, '', [], 'general'],
    ['its own nook', { general: ['u2'] }, 'general', [], null],
    ['one that includes the user', { general: ['u2', 'u1'] }, '', [], null],
    ['declined', { general: ['u2'] }, '', ['general'], null],
    ['an unknown channel', { elsewhere: ['u2'] }, '', [], null],
    ['a muted channel', { quiet: ['u2'] }, '', [], null],
    ['the first that qualifies', { quiet: ['u2'], dm: ['u4'], general: ['u2'] }, '', [], 'dm'],
  ])('%s', (_, nooks, joined, declined, want) => {
    expect(incomingCall(view(nooks), joined, new Set(declined))?.channelId ?? null).toBe(want);
  });

  const people = new Map<string, User>([
    ['u2', { id: 'u2', name: 'Hana Kim', handle: 'hk', initials: 'HK', presence: 'active' }],
    ['u3', { id: 'u3', name: 'Noah Hill', handle: 'noah', initials: 'NH', presence: 'active' }],
  ]);
  it.each<[string, Channel, string[], string, string]>([
    ['dm from a known caller', kChannels[1]!, ['u3'], 'Noah Hill', 'Incoming call'],
    ['dm from an unknown caller', kChannels[1]!, ['zz'], 'Noah Hill', 'Incoming call'],
    ['channel, one caller', kChannels[0]!, ['u2'], '#general', 'Hana Kim started a nook'],
    ['channel, one other', kChannels[0]!, ['u2', 'u3'], '#general', 'Hana Kim and 1 other started a nook'],
    ['channel, others unknown', kChannels[0]!, ['zz', 'u3', 'yy'], '#general', 'Noah Hill and 2 others started a nook'],
    ['channel, nobody known', kChannels[0]!, ['zz'], '#general', '1 person started a nook'],
    ['channel, nobody known, several', kChannels[0]!, ['zz', 'yy'], '#general', '2 people started a nook'],
  ])('texts: %s', (_, ch, users, title, line) => {
    expect(incomingTexts(ch, users, people)).toEqual({ title, line });
  });

  it('presents once per call and rings while it is offered', () => {
    const r = rig();
    r.view({ general: ['u2'] });
    r.view({ general: ['u2', 'u3'] });
    expect([r.presents, r.sounds.ring, r.sounds.ringStops]).toEqual([1, 1, 0]);
    r.nook.decline();
    expect(r.nook.get().incoming).toBeNull();
    expect([r.presents, r.sounds.ring, r.sounds.ringStops]).toEqual([1, 1, 1]);
    // Declined until that nook ends; a later nook there is a new call.
    r.view({ general: ['u2'] });
    expect(r.nook.get().incoming).toBeNull();
    r.view({});
    r.view({ general: ['u3'] });
    expect(r.nook.get().incoming).toEqual({ channelId: 'general', users: ['u3'] });
    expect([r.presents, r.sounds.ring]).toEqual([2, 2]);
  });

  it('stops ringing on accept and joins the call', async () => {
    const r = rig();
    r.view({ dm: ['u4'] });
    expect(r.nook.accept()).toBe('dm');
    expect(r.sounds.ringStops).toBe(1);
    expect(r.nook.get().incoming).toBeNull();
    await Promise.resolve();
    await Promise.resolve();
    expect(r.nookCalls).toEqual(['dm']);
  });

  it('plays the ringback while alone in a direct message nook', async () => {
    const r = rig();
    await r.nook.join('dm');
    expect([r.sounds.ringback, r.sounds.ringbackStops]).toEqual([1, 0]);
    r.rooms[0]!.add('u4.a');
    expect([r.sounds.ringback, r.sounds.ringbackStops]).toEqual([1, 1]);
    await r.nook.join('general');
    expect(r.sounds.ringback).toBe(1);
  });

  it('stops the ringback when the user leaves unanswered', async () => {
    const r = rig();
    await r.nook.join('dm');
    r.nook.leave();
    expect([r.sounds.ringback, r.sounds.ringbackStops]).toEqual([1, 1]);
  });
});
