// The media room on the LiveKit client: adaptive streams and dynamic casting on, remote audio
// played through hidden elements under the page element "nook-audio", camera and screen tiles.

import {
  type Participant,
  RemoteTrack,
  Room,
  RoomEvent,
  Track,
  type TrackPublication,
} from 'livekit-client';

import type { MediaRoom, RoomEvents, RoomParticipant, RoomTile } from './room';

const kAudioHolder = 'nook-audio';

function audioHolder(): HTMLElement {
  let holder = document.getElementById(kAudioHolder);
  if (holder === null) {
    holder = document.createElement('div');
    holder.id = kAudioHolder;
    holder.hidden = true;
    document.body.appendChild(holder);
  }
  return holder;
}

class LiveKitRoom implements MediaRoom {
  private readonly room = new Room({ adaptiveStream: true, dynacast: true });

  constructor(events: RoomEvents) {
    const changed = () => events.changed();
    this.room
      .on(RoomEvent.TrackSubscribed, (track: RemoteTrack) => {
        if (track.kind === Track.Kind.Audio) audioHolder().appendChild(track.attach());
        changed();
      })
      .on(RoomEvent.TrackUnsubscribed, (track: RemoteTrack) => {
        for (const element of track.detach()) element.remove();
        changed();
      })
      .on(RoomEvent.ParticipantConnected, changed)
      .on(RoomEvent.ParticipantDisconnected, changed)
      .on(RoomEvent.TrackMuted, changed)
      .on(RoomEvent.TrackUnmuted, changed)
      .on(RoomEvent.ActiveSpeakersChanged, changed)
      .on(RoomEvent.LocalTrackPublished, changed)
      .on(RoomEvent.LocalTrackUnpublished, changed)
      .on(RoomEvent.Disconnected, () => events.disconnected());
  }

  connect(url: string, token: string): Promise<void> {
    return this.room.connect(url, token);
  }

  startAudio(): Promise<void> {
    return this.room.startAudio();
  }

  private everyone(): Participant[] {
    return [this.room.localParticipant, ...this.room.remoteParticipants.values()];
  }

  participants(): RoomParticipant[] {
    return this.everyone().map((p) => ({
      identity: p.identity,
      name: p.name || p.identity,
      local: p === this.room.localParticipant,
      muted: !p.isMicrophoneEnabled,
      speaking: p.isSpeaking,
    }));
  }

  tiles(): RoomTile[] {
    const tiles: RoomTile[] = [];
    for (const p of this.everyone()) {
      const local = p === this.room.localParticipant;
      const add = (kind: RoomTile['kind'], publication: TrackPublication | undefined) => {
        const track = publication?.videoTrack;
        if (track === undefined || publication?.isMuted) return;
        tiles.push({
          id: p.identity + ':' + kind,
          identity: p.identity,
          name: p.name || p.identity,
          kind,
          local,
          attach: (element) => {
            track.attach(element);
            return () => {
              track.detach(element);
            };
          },
        });
      };
      add('camera', p.getTrackPublication(Track.Source.Camera));
      add('screen', p.getTrackPublication(Track.Source.ScreenShare));
    }
    return tiles;
  }

  async setMicrophone(on: boolean): Promise<void> {
    await this.room.localParticipant.setMicrophoneEnabled(on);
  }

  async setCamera(on: boolean): Promise<void> {
    await this.room.localParticipant.setCameraEnabled(on);
  }

  async setScreenShare(on: boolean): Promise<void> {
    await this.room.localParticipant.setScreenShareEnabled(on, { audio: true, contentHint: 'detail' });
  }

  disconnect(): void {
    void this.room.disconnect();
    const holder = document.getElementById(kAudioHolder);
    if (holder !== null) holder.replaceChildren();
  }
}

export function liveKitRoom(events: RoomEvents): MediaRoom {
  return new LiveKitRoom(events);
}
