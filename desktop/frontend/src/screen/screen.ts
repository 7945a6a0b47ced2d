// Watching a co-worker's computer screen, without React: asking for it, waiting up to 30 seconds
// for the answer, connecting the remote-desktop view to the link (view-only unless the link grants
// control), taking control, handing back, and the lines each state shows.

import type { MessageControl } from '../source/types';

export const kAnswerWaitMs = 30_000;
export const kNoAnswer = "Your co-worker didn't answer. It may have finished the task.";
export const kCouldNotOpen = "Your co-worker couldn't open its screen.";
export const kDisconnected = 'Disconnected. The screen may have been opened somewhere else.';

/** The remote-desktop view: a VNC session over a WebSocket, scaled, never resizing the remote. */
export interface RemoteScreen {
  connect(url: string, viewOnly: boolean, events: { connected(): void; disconnected(reason: string): void }): void;
  setViewOnly(viewOnly: boolean): void;
  focus(): void;
  disconnect(): void;
}

export interface ScreenCalls {
  /** Asks with an action; resolves with the answer from the offering member. */
  ask(action: string): Promise<MessageControl>;
  /** Sends an action whose answer is not awaited ("hand_back"). */
  tell(action: string): Promise<unknown>;
}

export interface Timers {
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export type ScreenPhase = 'asking' | 'connecting' | 'connected' | 'disconnected' | 'ended';

export interface ScreenState {
  phase: ScreenPhase;
  control: boolean;
  /** The reason shown when disconnected. */
  reason: string;
}

/** Only "wss:" anywhere, or "ws:" on a loopback address. */
export function allowedScreenUrl(text: string): boolean {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return false;
  }
  if (url.protocol === 'wss:') return true;
  if (url.protocol !== 'ws:') return false;
  const host = url.hostname;
  return host === 'localhost' || host === '[::1]' || /^127(\.\d{1,3}){3}$/.test(host);
}

/** The viewer's line for a state. */
export function screenLine(state: ScreenState, name: string): string {
  switch (state.phase) {
    case 'asking':
      return 'Asking ' + name + ' for its screen…';
    case 'connecting':
      return 'Connecting…';
    case 'connected':
      return state.control
        ? 'You have control. ' + name + ' is waiting, and will look again before carrying on when you hand back.'
        : 'Watching ' + name + ' work. Take control to use the mouse and keyboard yourself.';
    case 'ended':
      return name + ' has finished the task.';
    case 'disconnected':
      return state.reason || kDisconnected;
  }
}

type Listener = () => void;

export class ScreenViewer {
  private state: ScreenState = { phase: 'asking', control: false, reason: '' };
  private readonly listeners = new Set<Listener>();
  /** Bumped by each request and by closing, so stale answers are dropped. */
  private generation = 0;
  private offerLive = true;
  private closed = false;

  constructor(
    private readonly calls: ScreenCalls,
    private readonly screen: RemoteScreen,
    private readonly timers: Timers = { setTimeout: (f, ms) => setTimeout(f, ms), clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>) },
  ) {}

  get = (): ScreenState => this.state;

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** Opening the viewer asks to watch. */
  open(): Promise<void> {
    return this.request('watch');
  }

  reconnect(): Promise<void> {
    return this.request('watch');
  }

  takeControl(): Promise<void> {
    return this.request('take_control');
  }

  /** Gives control back and goes on watching. */
  handBack(): void {
    this.calls.tell('hand_back').catch(() => {});
    this.screen.setViewOnly(true);
    this.update({ control: false });
  }

  /** The offer went away. */
  offerEnded(): void {
    this.offerLive = false;
    this.generation++;
    this.screen.disconnect();
    this.update({ phase: 'ended', control: false });
  }

  /** Closing while in control of a live offer hands back first. */
  close(): void {
    if (this.closed) return;
    if (this.state.control && this.state.phase === 'connected' && this.offerLive) this.calls.tell('hand_back').catch(() => {});
    this.closed = true;
    this.generation++;
    this.screen.disconnect();
    this.listeners.clear();
  }

  private async request(action: string): Promise<void> {
    if (this.closed || !this.offerLive) return;
    const generation = ++this.generation;
    this.update({ phase: 'asking', reason: '' });
    let timer: unknown = null;
    const silence = new Promise<null>((resolve) => {
      timer = this.timers.setTimeout(() => resolve(null), kAnswerWaitMs);
    });
    let answer: MessageControl | null;
    try {
      answer = await Promise.race([this.calls.ask(action), silence]);
    } catch (reason) {
      answer = { kind: 'screen', screen: { action: 'refused', reason: (reason as Error)?.message ?? '' } };
    } finally {
      this.timers.clearTimeout(timer);
    }
    if (generation !== this.generation || this.closed) return;
    if (answer === null) {
      this.update({ phase: 'disconnected', control: false, reason: kNoAnswer });
      return;
    }
    const screen = answer.screen;
    if (screen?.action !== 'link' || !screen.url || !allowedScreenUrl(screen.url)) {
      // A link to anywhere but "wss:" or a loopback "ws:" is never followed.
      const usable = screen?.action === 'link' && !!screen.url;
      const reason = !usable && screen?.reason ? screen.reason : kCouldNotOpen;
      this.update({ phase: 'disconnected', control: false, reason });
      return;
    }
    const control = screen.control === true;
    this.screen.disconnect();
    this.update({ phase: 'connecting', control });
    this.screen.connect(screen.url, !control, {
      connected: () => {
        if (generation !== this.generation) return;
        if (control) this.screen.focus();
        this.update({ phase: 'connected' });
      },
      disconnected: (reason) => {
        if (generation !== this.generation) return;
        this.update({ phase: 'disconnected', control: false, reason: reason || kDisconnected });
      },
    });
  }

  private update(patch: Partial<ScreenState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of [...this.listeners]) listener();
  }
}
