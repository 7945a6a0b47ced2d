// A media room whose implementation is loaded when the room is first used: the call library is
// large and no first screen needs it, so it stays out of the page's start-up script.

import type { MediaRoom, RoomEvents, RoomFactory, RoomParticipant, RoomTile } from './room';

class DeferredRoom implements MediaRoom {
  private room: MediaRoom | null = null;
  private loading: Promise<MediaRoom> | null = null;
  private gone = false;

  constructor(
    private readonly load: () => Promise<RoomFactory>,
    private readonly events: RoomEvents,
  ) {}

  private ready(): Promise<MediaRoom> {
    this.loading ??= this.load().then((factory) => {
      const room = factory(this.events);
      this.room = room;
      if (this.gone) room.disconnect();
      return room;
    });
    return this.loading;
  }

  async connect(url: string, token: string): Promise<void> {
    const room = await this.ready();
    // Left while the library was loading: the room is never joined.
    if (this.gone) return;
    await room.connect(url, token);
  }

  async startAudio(): Promise<void> {
    await (await this.ready()).startAudio();
  }

  participants(): RoomParticipant[] {
    return this.room?.participants() ?? [];
  }

  tiles(): RoomTile[] {
    return this.room?.tiles() ?? [];
  }

  async setMicrophone(on: boolean): Promise<void> {
    await (await this.ready()).setMicrophone(on);
  }

  async setCamera(on: boolean): Promise<void> {
    await (await this.ready()).setCamera(on);
  }

  async setScreenShare(on: boolean): Promise<void> {
    await (await this.ready()).setScreenShare(on);
  }

  disconnect(): void {
    this.gone = true;
    this.room?.disconnect();
  }
}

/** A room factory that loads the real one (`load`) when a room first needs it. */
export function deferredRoom(load: () => Promise<RoomFactory>): RoomFactory {
  return (events) => new DeferredRoom(load, events);
}
