// The remote screen on noVNC: scaled to the view, never resizing the remote session, view-only
// unless control was granted.

import RFB from '@novnc/novnc';

import type { RemoteScreen } from './screen';

export class NoVncScreen implements RemoteScreen {
  private rfb: RFB | null = null;

  constructor(private readonly target: HTMLElement) {}

  connect(url: string, viewOnly: boolean, events: { connected(): void; disconnected(reason: string): void }): void {
    this.disconnect();
    const rfb = new RFB(this.target, url);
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
    const rfb = this.rfb;
    this.rfb = null;
    try {
      rfb?.disconnect();
    } catch {
      // Already closed.
    }
  }
}
