// The small surface of a real-time media room that the nook needs. The page uses the adapter on
// the LiveKit client; tests script a fake.

export interface RoomParticipant {
  /** The room identity; the user id is the part before its first ".". */
  identity: string;
  name: string;
  local: boolean;
  muted: boolean;
  speaking: boolean;
}

export interface RoomTile {
  id: string;
  identity: string;
  name: string;
  kind: 'camera' | 'screen';
  local: boolean;
  /** Shows the tile's video in the element; returns a way to stop. */
  attach?(element: HTMLVideoElement): () => void;
}

export interface RoomEvents {
  /** Participants, tracks, mute or speaking changed. */
  changed(): void;
  /** The room ended for this client, by the server or the connection. */
  disconnected(): void;
}

export interface MediaRoom {
  connect(url: string, token: string): Promise<void>;
  /** Starts playback of remote audio (a user gesture may be needed). */
  startAudio(): Promise<void>;
  /** Every participant, the local one included. */
  participants(): RoomParticipant[];
  tiles(): RoomTile[];
  setMicrophone(on: boolean): Promise<void>;
  setCamera(on: boolean): Promise<void>;
  setScreenShare(on: boolean): Promise<void>;
  disconnect(): void;
}

export type RoomFactory = (events: RoomEvents) => MediaRoom;

/** True when the web view can capture the screen. */
export function canCaptureScreen(): boolean {
  return typeof navigator !== 'undefined' && typeof navigator.mediaDevices?.getDisplayMedia === 'function';
}

/** The user id behind a room identity. */
export function userOfIdentity(identity: string): string {
  const dot = identity.indexOf('.');
  return dot < 0 ? identity : identity.slice(0, dot);
}

/** True for a refused permission (camera, microphone or screen), which the nook ignores. */
export function isPermissionRefusal(reason: unknown): boolean {
  const name = (reason as { name?: unknown } | null)?.name;
  return name === 'NotAllowedError' || name === 'PermissionDeniedError';
}
