import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type { MessageControl, ScreenControl } from '../source/types';
import { allowedScreenUrl, kCouldNotOpen, kDisconnected, kNoAnswer, type RemoteScreen, ScreenViewer, screenLine } from './screen';

class FakeScreen implements RemoteScreen {
  log: string[] = [];
  events: { connected(): void; disconnected(reason: string): void } | null = null;
  connect(url: string, viewOnly: boolean, events: { connected(): void; disconnected(reason: string): void }): void {
    this.log.push(`connect ${url} viewOnly=${viewOnly}`);
    this.events = events;
  }
  setViewOnly(viewOnly: boolean): void {
    this.log.push(`viewOnly=${viewOnly}`);
  }
  focus(): void {
    this.log.push('focus');
  }
  disconnect(): void {
    this.log.push('disconnect');
  }
}

const answer = (screen: ScreenControl): MessageControl => ({ kind: 'screen', requestId: 'r', screen });

function rig() {
  const sent: string[] = [];
  const answers: Array<(c: MessageControl) => void> = [];
  const screen = new FakeScreen();
  const viewer = new ScreenViewer(
    {
      ask: (action) => {
        sent.push(action);
        return new Promise((resolve) => answers.push(resolve));
      },
      tell: (action) => {
        sent.push(action);
        return Promise.reject(new Error('offline'));
      },
    },
    screen,
  );
  const reply = async (c: ScreenControl) => {
    answers.shift()!(answer(c));
    await vi.advanceTimersByTimeAsync(0);
  };
  return { sent, screen, viewer, reply };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('the screen viewer', () => {
  it('asks to watch, connects view-only and shows each state line', async () => {
    const r = rig();
    void r.viewer.open();
    expect(r.sent).toEqual(['watch']);
    expect(screenLine(r.viewer.get(), 'Zed')).toBe('Asking Zed for its screen…');
    await r.reply({ action: 'link', url: 'wss://screens.test/s/1' });
    expect(screenLine(r.viewer.get(), 'Zed')).toBe('Connecting…');
    expect(r.screen.log).toContain('connect wss://screens.test/s/1 viewOnly=true');
    r.screen.events!.connected();
    expect(screenLine(r.viewer.get(), 'Zed')).toBe('Watching Zed work. Take control to use the mouse and keyboard yourself.');
    expect(r.screen.log).not.toContain('focus');

    void r.viewer.takeControl();
    await r.reply({ action: 'link', url: 'ws://127.0.0.1:5901', control: true });
    r.screen.events!.connected();
    expect(r.screen.log.slice(-2)).toEqual(['connect ws://127.0.0.1:5901 viewOnly=false', 'focus']);
    expect(screenLine(r.viewer.get(), 'Zed')).toBe('You have control. Zed is waiting, and will look again before carrying on when you hand back.');

    r.screen.events!.disconnected('');
    expect(screenLine(r.viewer.get(), 'Zed')).toBe(kDisconnected);
    void r.viewer.reconnect();
    expect(r.sent).toEqual(['watch', 'take_control', 'watch']);
    r.viewer.offerEnded();
    expect(screenLine(r.viewer.get(), 'Zed')).toBe('Zed has finished the task.');
  });

  it('gives the no-answer sentence after 30 seconds of silence, and not before', async () => {
    const r = rig();
    void r.viewer.open();
    await vi.advanceTimersByTimeAsync(29_999);
    expect(r.viewer.get().phase).toBe('asking');
    await vi.advanceTimersByTimeAsync(1);
    expect(r.viewer.get()).toMatchObject({ phase: 'disconnected', reason: kNoAnswer });
    // A late answer changes nothing.
    await r.reply({ action: 'link', url: 'wss://late.test' });
    expect(r.screen.log.some((l) => l.startsWith('connect'))).toBe(false);
  });

  it.each<[string, ScreenControl, string]>([
    ['a refusal with its reason', { action: 'refused', reason: 'I am typing a password.' }, 'I am typing a password.'],
    ['a refusal without one', { action: 'refused' }, kCouldNotOpen],
    ['a link without a URL', { action: 'link' }, kCouldNotOpen],
    ['plain ws: off loopback', { action: 'link', url: 'ws://screens.test/s', reason: 'ignored' }, kCouldNotOpen],
    ['http:', { action: 'link', url: 'http://127.0.0.1:5901' }, kCouldNotOpen],
    ['not a URL', { action: 'link', url: 'wss//x' }, kCouldNotOpen],
  ])('reads %s as a failure', async (_, reply, want) => {
    const r = rig();
    void r.viewer.open();
    await r.reply(reply);
    expect(r.viewer.get()).toMatchObject({ phase: 'disconnected', reason: want });
    expect(r.screen.log.some((l) => l.startsWith('connect'))).toBe(false);
  });

  it.each<[string, boolean]>([
    ['wss://screens.test/s', true],
    ['ws://127.0.0.1:5901', true],
    ['ws://127.8.9.10/x', true],
    ['ws://localhost:5901', true],
    ['ws://[::1]:5901', true],
    ['ws://10.0.0.2:5901', false],
    ['ws://127.0.0.1.evil.test/', false],
    ['https://screens.test', false],
  ])('allows %s: %s', (url, want) => {
    expect(allowedScreenUrl(url)).toBe(want);
  });

  it('sends hand_back first when closed in control of a live offer, and not otherwise', async () => {
    for (const [inControl, ended, want] of [
      [true, false, ['watch', 'hand_back']],
      [false, false, ['watch']],
      [true, true, ['watch']],
    ] as const) {
      const r = rig();
      void r.viewer.open();
      await r.reply({ action: 'link', url: 'wss://s.test', control: inControl });
      r.screen.events!.connected();
      if (ended) r.viewer.offerEnded();
      r.viewer.close();
      await vi.advanceTimersByTimeAsync(0);
      expect(r.sent).toEqual(want);
      expect(r.screen.log.at(-1)).toBe('disconnect');
    }
  });

  it('hands back and goes on watching', async () => {
    const r = rig();
    void r.viewer.open();
    await r.reply({ action: 'link', url: 'wss://s.test', control: true });
    r.screen.events!.connected();
    r.viewer.handBack();
    await vi.advanceTimersByTimeAsync(0);
    expect(r.sent).toEqual(['watch', 'hand_back']);
    expect(r.screen.log.at(-1)).toBe('viewOnly=true');
    expect(r.viewer.get()).toMatchObject({ phase: 'connected', control: false });
  });
});
