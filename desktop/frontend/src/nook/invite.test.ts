// The list of AI co-workers that a live nook offers to invite: who is on it, the count behind the
// two empty texts, and the invitation sent for a pick.
import { describe, expect, it } from 'vitest';

import type { Channel, User } from '../source/types';
import { Nook } from './nook';
import type { RoomEvents } from './room';
import { FakeRoom } from './testing';

const kChannel: Channel = {
  id: 'c1',
  workspaceId: 'w',
  name: 'general',
  kind: 'public',
  topic: '',
  memberCount: 4,
  unread: 0,
  mentions: 0,
  muted: false,
};

const person = (id: string, agent = false): User => ({ id, name: id.toUpperCase(), handle: id, initials: 'XX', presence: 'active', agent });

interface Rig {
  nook: Nook;
  room: () => FakeRoom;
  asked: string[];
  invited: Array<[string, string]>;
}

/** A nook live in "c1" whose channel has `members`; the room holds the user alone. */
async function liveNook(members: User[] | Promise<User[]>): Promise<Rig> {
  const rooms: FakeRoom[] = [];
  const rig: Rig = { nook: null as unknown as Nook, room: () => rooms[0]!, asked: [], invited: [] };
  rig.nook = new Nook({
    source: {
      nook: () => Promise.resolve({ url: 'wss://media.test', token: 't', room: 'r', e2ee: false }),
      logCall: () => Promise.resolve(),
      inviteToNook: (channelId, userId) => {
        rig.invited.push([channelId, userId]);
        return Promise.resolve();
      },
      channelMembers: (channelId) => {
        rig.asked.push(channelId);
        return Promise.resolve(members);
      },
      present: () => {},
    },
    createRoom: (events: RoomEvents) => {
      const room = new FakeRoom(events);
      rooms.push(room);
      return room;
    },
    sounds: { ring: () => ({ stop: () => {} }), ringback: () => ({ stop: () => {} }) },
    now: () => 0,
  });
  rig.nook.setView({ meId: 'u1', channels: [kChannel], nooks: {} });
  await rig.nook.join('c1');
  expect(rig.nook.get().status).toBe('live');
  return rig;
}

describe('the co-worker invite list', () => {
  it.each<{ name: string; members: User[]; inRoom: string[]; agents: number; invitable: string[] }>([
    {
      name: 'only co-workers, never people',
      members: [person('u1'), person('u2'), person('bot-a', true), person('bot-b', true)],
      inRoom: [],
      agents: 2,
      invitable: ['bot-a', 'bot-b'],
    },
    {
      // A room identity is the user id up to its first "."; the rest names the device or session.
      name: 'a co-worker in the room is left out, whatever follows its id',
      members: [person('bot-a', true), person('bot-b', true), person('bot-c', true)],
      inRoom: ['bot-a.call.7', 'bot-c'],
      agents: 3,
      invitable: ['bot-b'],
    },
    {
      name: 'an identity that only starts like a co-worker id does not count as it',
      members: [person('bot-a', true)],
      inRoom: ['bot-ab.1'],
      agents: 1,
      invitable: ['bot-a'],
    },
    {
      name: 'the user is not offered even when it is a co-worker itself',
      members: [person('u1', true), person('bot-a', true)],
      inRoom: [],
      agents: 1,
      invitable: ['bot-a'],
    },
    {
      name: 'every co-worker already in the call',
      members: [person('u2'), person('bot-a', true)],
      inRoom: ['bot-a.1'],
      agents: 1,
      invitable: [],
    },
    { name: 'no co-worker in the channel', members: [person('u1'), person('u2')], inRoom: ['u2.1'], agents: 0, invitable: [] },
  ])('$name', async ({ members, inRoom, agents, invitable }) => {
    const rig = await liveNook(members);
    for (const identity of inRoom) rig.room().add(identity);
    const found = await rig.nook.invitable();
    expect(rig.asked).toEqual(['c1']);
    expect(found.agents).toBe(agents);
    expect(found.invitable.map((m) => m.id)).toEqual(invitable);
  });

  it('reads the room as it is when the list opens', async () => {
    const rig = await liveNook([person('bot-a', true)]);
    rig.room().add('bot-a.1');
    expect((await rig.nook.invitable()).invitable).toEqual([]);
    rig.room().remove('bot-a.1');
    expect((await rig.nook.invitable()).invitable.map((m) => m.id)).toEqual(['bot-a']);
  });

  it('treats a channel without a member list as one without co-workers', async () => {
    const rig = await liveNook(Promise.resolve(null as unknown as User[]));
    expect(await rig.nook.invitable()).toEqual({ agents: 0, invitable: [] });
  });

  it('invites a pick into the nook of its channel', async () => {
    const rig = await liveNook([person('bot-a', true)]);
    await rig.nook.invite('bot-a');
    expect(rig.invited).toEqual([['c1', 'bot-a']]);
  });
});
