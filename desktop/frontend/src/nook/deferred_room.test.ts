import { describe, expect, it } from 'vitest';

import { deferredRoom } from './deferred_room';
import type { RoomEvents, RoomFactory } from './room';
import { FakeRoom } from './testing';

const kEvents: RoomEvents = { changed: () => {}, disconnected: () => {} };

/** A loader held until `finish` (or `fail`), counting its calls and keeping the room it made. */
function heldLoader() {
  const made: FakeRoom[] = [];
  let loads = 0;
  let finish: () => void = () => {};
  let fail: (reason: unknown) => void = () => {};
  const factory: RoomFactory = (events) => {
    const room = new FakeRoom(events);
    made.push(room);
    return room;
  };
  const load = () => {
    loads++;
    return new Promise<RoomFactory>((resolve, reject) => {
      finish = () => resolve(factory);
      fail = reject;
    });
  };
  return { load, made, loads: () => loads, finish: () => finish(), fail: (reason: unknown) => fail(reason) };
}

describe('deferredRoom', () => {
  it('loads the room once, on first use, and then passes every call to it', async () => {
    const loader = heldLoader();
    const room = deferredRoom(loader.load)(kEvents);
    expect(loader.loads()).toBe(0);
    expect(room.participants()).toEqual([]);
    expect(room.tiles()).toEqual([]);

    const connected = room.connect('wss://media.test', 'tok');
    const microphone = room.setMicrophone(true);
    loader.finish();
    await connected;
    await microphone;
    expect(loader.loads()).toBe(1);
    expect(loader.made).toHaveLength(1);
    const real = loader.made[0]!;
    expect(real.events).toBe(kEvents);
    expect(real.connected).toEqual({ url: 'wss://media.test', token: 'tok' });
    expect(real.microphone).toBe(true);
    expect(room.participants()).toBe(real.people);

    room.disconnect();
    expect(real.disconnects).toBe(1);
  });

  it('never joins a room that was left while the library loaded', async () => {
    const loader = heldLoader();
    const room = deferredRoom(loader.load)(kEvents);
    const connected = room.connect('wss://media.test', 'tok');
    room.disconnect();
    loader.finish();
    await connected;
    const real = loader.made[0]!;
    expect(real.connected).toBeNull();
    expect(real.disconnects).toBe(1);
  });

  it('fails the join with the loader\'s failure', async () => {
    const loader = heldLoader();
    const room = deferredRoom(loader.load)(kEvents);
    const connected = room.connect('wss://media.test', 'tok');
    loader.fail(new Error('Failed to fetch dynamically imported module'));
    await expect(connected).rejects.toThrow('Failed to fetch dynamically imported module');
    expect(loader.made).toHaveLength(0);
    // Leaving after the failure is harmless.
    room.disconnect();
  });
});
