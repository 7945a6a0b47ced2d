// A scripted media room for tests: the test sets who is in it and which tiles it shows, and
// decides how each call ends.

import type { MediaRoom, RoomEvents, RoomParticipant, RoomTile } from './room';

export class FakeRoom implements MediaRoom {
  connected: { url: string; token: string } | null = null;
  disconnects = 0;
  microphone: boolean | null = null;
  people: RoomParticipant[] = [];
  shown: RoomTile[] = [];
  /** Set to make the next connect or media call fail with it. */
  connectFailure: unknown = null;
  mediaFailure: unknown = null;
  /** Held connect: resolves when `finishConnect` is called. */
  private pending: (() => void) | null = null;
  hold = false;

  constructor(
    readonly events: RoomEvents,
    readonly me = 'u1',
  ) {}

  connect(url: string, token: string): Promise<void> {
    if (this.connectFailure !== null) {
      // As the real client does: the room reports its disconnection before connect fails.
      this.events.disconnected();
      return Promise.reject(this.connectFailure);
    }
    this.connected = { url, token };
    if (this.people.length === 0) this.people = [participant(this.me + '.device', 'Me', true)];
    if (!this.hold) return Promise.resolve();
    return new Promise((resolve) => (this.pending = resolve));
  }

  finishConnect(): void {
    this.pending?.();
    this.pending = null;
  }

  startAudio(): Promise<void> {
    return Promise.reject(new Error('needs a gesture'));
  }

  participants(): RoomParticipant[] {
    return this.people;
  }

  tiles(): RoomTile[] {
    return this.shown;
  }

  setMicrophone(on: boolean): Promise<void> {
    if (this.mediaFailure !== null) return Promise.reject(this.mediaFailure);
    this.microphone = on;
    return Promise.resolve();
  }

  setCamera(): Promise<void> {
    return this.mediaFailure !== null ? Promise.reject(this.mediaFailure) : Promise.resolve();
  }

  setScreenShare(): Promise<void> {
    return this.mediaFailure !== null ? Promise.reject(this.mediaFailure) : Promise.resolve();
  }

  disconnect(): void {
    this.disconnects++;
  }

  /** Somebody else joins. */
  add(identity: string, name = identity): void {
    this.people = [...this.people, participant(identity, name, false)];
    this.events.changed();
  }

  remove(identity: string): void {
    this.people = this.people.filter((p) => p.identity !== identity);
    this.events.changed();
  }

  show(tile: Partial<RoomTile> & { kind: RoomTile['kind'] }): void {
    this.shown = [...this.shown, { id: 't' + this.shown.length, identity: 'x', name: 'x', local: false, ...tile }];
    this.events.changed();
  }
}

export function participant(identity: string, name: string, local: boolean): RoomParticipant {
  return { identity, name, local, muted: false, speaking: false };
}
