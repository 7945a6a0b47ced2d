// Calls that screens make by name rather than through the source: the file picker and the debug
// log of the chat service, and the self-updater's service with its two events.

import { debugLine, kService, qualifiedName } from './desktop';
import methods from './methods.json';
import { eventPayload, type ShellRuntime, type Unsubscribe } from './runtime';
import type { OutgoingFile } from './types';

export const kUpdateService = 'UpdateService';

/** The self-updater's records pass through untouched to the update panel. */
export type UpdateState = Record<string, unknown>;
export interface UpdateNote {
  kind: string;
  [key: string]: unknown;
}

export interface Updates {
  state(): Promise<UpdateState>;
  check(): Promise<unknown>;
  install(): Promise<unknown>;
  moveToApplications(): Promise<unknown>;
  onState(handler: (state: UpdateState) => void): Unsubscribe;
  onNote(handler: (note: UpdateNote) => void): Unsubscribe;
}

export interface Direct {
  /** The native file picker; its errors reach the screen as the shell gives them. */
  pickFiles(): Promise<OutgoingFile[]>;
  /** One line to the debug log (and the console); failures are ignored. */
  debug(line: string): void;
  /** Present only with the window shell. */
  updates?: Updates;
}

const [kStateMethod, kCheckMethod, kInstallMethod, kMoveMethod] = methods.direct.UpdateService as [
  string,
  string,
  string,
  string,
];

export function newDirect(runtime: ShellRuntime | undefined): Direct {
  if (runtime === undefined) {
    return {
      pickFiles: () => Promise.reject(new Error('There is no file picker outside the app.')),
      debug: (line) => debugLine(undefined, line),
    };
  }
  const update = (method: string) => runtime.call(qualifiedName(kUpdateService, method));
  const listen =
    <T>(eventName: string) =>
    (handler: (payload: T) => void): Unsubscribe =>
      runtime.on(eventName, (data) => handler(eventPayload(data) as T));
  return {
    pickFiles: async () =>
      ((await runtime.call(qualifiedName(kService, 'PickFiles'))) as OutgoingFile[] | null) ?? [],
    debug: (line) => debugLine(runtime, line),
    updates: {
      state: () => update(kStateMethod) as Promise<UpdateState>,
      check: () => update(kCheckMethod),
      install: () => update(kInstallMethod),
      moveToApplications: () => update(kMoveMethod),
      onState: listen<UpdateState>('update:state'),
      onNote: listen<UpdateNote>('update:note'),
    },
  };
}
