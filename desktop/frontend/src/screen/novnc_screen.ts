// The remote screen on noVNC: scaled to the view, never resizing the remote session, view-only
// unless control was granted. noVNC is loaded when the first screen is connected, so that the
// page's start-up script does not carry it.

import type RFB from '@novnc/novnc';

import type { RemoteScreen } from './screen';

export class NoVncScreen implements RemoteScreen {
  private rfb: RFB | null = null;
  /** Counts connects and disconnects: a load that finishes after a newer one is dropped. */
  private generation = 0;

  constructor(private readonly target: HTMLElement) {}

  connect(url: string, viewOnly: boolean, events: { connected(): void; disconnected(reason: string): void }): void {
    this.disconnect();
    const generation = this.generation;
    import('@novnc/novnc').then(
      ({ default: Rfb }) => {
        if (generation === this.generation) this.open(new Rfb(this.target, url), viewOnly, events);
      },
      () => {
        if (generation === this.generation) events.disconnected('');
      },
    );
  }

  private open(rfb: RFB, viewOnly: boolean, events: { connected(): void; disconnected(reason: string): void }): void {
    rfb.viewOnly = viewOnly;
    rfb.scaleViewport = true;
    rfb.resizeSession = false;
    rfb.addEventListener('connect', () => {
      if (this.rfb === rfb) events.connected();
    });
    rfb.addEventListener('disconnect', () => {
      if (this.rfb !== rfb) return;
      this.rfb = null;
      events.disconnected('');
    });
    this.rfb = rfb;
  }

  setViewOnly(viewOnly: boolean): void {
    if (this.rfb !== null) this.rfb.viewOnly = viewOnly;
  }

  focus(): void {
    this.rfb?.focus();
  }

  disconnect(): void {
    this.generation++;
    const rfb = this.rfb;
    this.rfb = null;
    try {
      rfb?.disconnect();
    } catch {
      // Already closed.
    }
  }
}
