// The window shell's runtime as the native side provides it before any page script runs.

export type Unsubscribe = () => void;

export interface ShellRuntime {
  call(name: string, ...args: unknown[]): Promise<unknown>;
  on(eventName: string, handler: (data: unknown) => void): Unsubscribe;
}

declare global {
  interface Window {
    vostrel?: unknown;
  }
}

/** Whether the value has the runtime's two functions. */
export function isRuntime(value: unknown): value is ShellRuntime {
  if (value === null || typeof value !== 'object') return false;
  const candidate = value as Record<string, unknown>;
  return typeof candidate.call === 'function' && typeof candidate.on === 'function';
}

/** An event's data is a list of arguments (the first is the payload) or the payload itself. */
export function eventPayload(data: unknown): unknown {
  return Array.isArray(data) ? data[0] : data;
}

/** Opens an address outside the app, in a new browser window with no opener and no referrer. */
export function openExternal(url: string): void {
  window.open(url, '_blank', 'noopener,noreferrer');
}
