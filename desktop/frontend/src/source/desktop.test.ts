import { describe, expect, it, vi } from 'vitest';

import { newDesktopSource } from './desktop';
import { kGenericFailure } from './errors';
import methods from './methods.json';
import { newPreviewSource } from './preview';
import type { Backups, Source } from './source';
import { FakeRuntime } from './testing';

type AnyFn = (...args: unknown[]) => unknown;

describe('desktop source calls', () => {
  // Each row: the operation, the arguments given, the method and arguments the shell receives.
  const cases: Array<{ op: keyof Source; args: unknown[]; method: string; sent: unknown[] }> = [
    { op: 'history', args: ['c1'], method: 'History', sent: ['c1', '', 50] },
    { op: 'history', args: ['c1', '2026-01-01T00:00:00Z', 10], method: 'History', sent: ['c1', '2026-01-01T00:00:00Z', 10] },
    { op: 'send', args: ['c1', 'hi'], method: 'Send', sent: ['c1', 'hi', [], {}] },
    { op: 'send', args: ['c1', 'hi', [{ name: 'a', mime: 'b', data: '' }], { format: 'markdown' }], method: 'Send', sent: ['c1', 'hi', [{ name: 'a', mime: 'b', data: '' }], { format: 'markdown' }] },
    { op: 'createChannel', args: ['w', 'n', 't', true, ['u']], method: 'CreateChannel', sent: ['w', 'n', 't', true, ['u'], ''] },
    { op: 'createChannel', args: ['w', 'n', 't', false, [], 'cu'], method: 'CreateChannel', sent: ['w', 'n', 't', false, [], 'cu'] },
    { op: 'nook', args: ['c1'], method: 'Huddle', sent: ['c1'] },
    { op: 'inviteToNook', args: ['c1', 'u1'], method: 'InviteToHuddle', sent: ['c1', 'u1'] },
    { op: 'adminUrl', args: [], method: 'AdminURL', sent: [] },
    { op: 'signInWithZav', args: ['https://s'], method: 'SignInWithZav', sent: ['https://s'] },
    { op: 'createDM', args: ['w', 'u'], method: 'CreateDM', sent: ['w', 'u'] },
    { op: 'startSignIn', args: ['https://s', 'a@b'], method: 'StartSignIn', sent: ['https://s', 'a@b'] },
    { op: 'approveDeviceLink', args: ['l', 's', 'laptop'], method: 'ApproveDeviceLink', sent: ['l', 's', 'laptop'] },
    { op: 'react', args: ['c', 'm', '👍', false], method: 'React', sent: ['c', 'm', '👍', false] },
  ];
  for (const c of cases) {
    it(`${c.op} -> ${c.method}`, async () => {
      const runtime = new FakeRuntime();
      runtime.answers.set(`ChatService.${c.method}`, 'answer');
      const source = newDesktopSource(runtime);
      await expect((source[c.op] as AnyFn)(...c.args)).resolves.toBe('answer');
      expect(runtime.calls).toEqual([{ name: `ChatService.${c.method}`, args: c.sent }]);
    });
  }

  it('calls the method the table names for every operation', async () => {
    for (const [op, method] of Object.entries(methods.operations)) {
      const runtime = new FakeRuntime();
      const source = newDesktopSource(runtime);
      const fn = (source as unknown as Record<string, AnyFn>)[op];
      expect(fn, op).toBeTypeOf('function');
      await fn!('x');
      expect(runtime.calls[0]?.name, op).toBe(`ChatService.${method}`);
    }
  });

  it('calls the method the table names for every backup operation', async () => {
    for (const [op, method] of Object.entries(methods.backups)) {
      const runtime = new FakeRuntime();
      const backups = newDesktopSource(runtime).backups!;
      await (backups[op as keyof Backups] as AnyFn)('w', 'x', true);
      expect(runtime.calls[0]?.name, op).toBe(`ChatService.${method}`);
    }
  });

  it('offers every operation in both sources, and backups only when live', () => {
    const desktop = newDesktopSource(new FakeRuntime());
    const preview = newPreviewSource();
    const names = [...Object.keys(methods.operations), ...Object.keys(methods.subscriptions)];
    for (const name of names) {
      expect((desktop as unknown as Record<string, unknown>)[name], name).toBeTypeOf('function');
      expect((preview as unknown as Record<string, unknown>)[name], name).toBeTypeOf('function');
    }
    expect(desktop.live).toBe(true);
    expect(preview.live).toBe(false);
    expect(preview.backups).toBeUndefined();
  });
});

describe('desktop source errors', () => {
  it('reshapes a failure with the called method name', async () => {
    const runtime = new FakeRuntime();
    runtime.failures.set('ChatService.Send', new Error('error calling method: ChatService.Send: Nope.'));
    await expect(newDesktopSource(runtime).send('c', 'x')).rejects.toThrow(/^Nope\.$/);
  });

  it('reshapes a failure of a renamed operation with its service method', async () => {
    const runtime = new FakeRuntime();
    runtime.failures.set('ChatService.Huddle', new Error('error calling method: ChatService.Huddle: '));
    await expect(newDesktopSource(runtime).nook('c')).rejects.toThrow(kGenericFailure);
  });

  it('reshapes backup failures', async () => {
    const runtime = new FakeRuntime();
    runtime.failures.set('ChatService.RotateBackupKey', 'error calling method: RotateBackupKey: Only admins can.');
    await expect(newDesktopSource(runtime).backups!.rotate('w')).rejects.toThrow(/^Only admins can\.$/);
  });

  it('passes history-sync failures through unchanged', async () => {
    const ops = ['requestHistorySync', 'offerHistorySync', 'declineHistorySync', 'acceptHistorySync'] as const;
    for (const op of ops) {
      const runtime = new FakeRuntime();
      const method = op[0]!.toUpperCase() + op.slice(1);
      const raw = new Error(`error calling method: ChatService.${method}: `);
      runtime.failures.set(`ChatService.${method}`, raw);
      await expect((newDesktopSource(runtime)[op] as AnyFn)('c', 'r'), op).rejects.toBe(raw);
    }
  });

  it('answers false when the notification questions fail', async () => {
    const runtime = new FakeRuntime();
    runtime.failures.set('ChatService.NotificationsAvailable', new Error('x'));
    runtime.failures.set('ChatService.RequestNotificationPermission', new Error('x'));
    const source = newDesktopSource(runtime);
    await expect(source.notificationsAvailable()).resolves.toBe(false);
    await expect(source.requestNotificationPermission()).resolves.toBe(false);
    runtime.failures.clear();
    runtime.answers.set('ChatService.NotificationsAvailable', true);
    await expect(source.notificationsAvailable()).resolves.toBe(true);
  });

  it('sends notify, setUnread and present without waiting and ignores their failures', async () => {
    const runtime = new FakeRuntime();
    const rejected = vi.fn();
    process.on('unhandledRejection', rejected);
    for (const m of ['Notify', 'SetUnread', 'Present']) runtime.failures.set(`ChatService.${m}`, new Error('no'));
    const source = newDesktopSource(runtime);
    expect(source.notify({ title: 't', body: 'b', channelId: 'c' })).toBeUndefined();
    expect(source.setUnread(3)).toBeUndefined();
    expect(source.present()).toBeUndefined();
    await new Promise((resolve) => setTimeout(resolve, 0));
    process.off('unhandledRejection', rejected);
    expect(rejected).not.toHaveBeenCalled();
    expect(runtime.calls.map((c) => c.name)).toEqual(['ChatService.Notify', 'ChatService.SetUnread', 'ChatService.Present']);
    expect(runtime.calls[1]!.args).toEqual([3]);
  });
});

describe('desktop source events', () => {
  it('takes the first element of a list, or the value itself, and unsubscribes', () => {
    const runtime = new FakeRuntime();
    const source = newDesktopSource(runtime);
    const seen: unknown[] = [];
    const stop = source.subscribeOpen((v) => seen.push(v));
    runtime.emit('chat:open', [{ channelId: 'c', accountId: 'a' }, 'ignored']);
    runtime.emit('chat:open', { channelId: 'd', accountId: 'a' });
    stop();
    runtime.emit('chat:open', { channelId: 'e', accountId: 'a' });
    expect(seen).toEqual([{ channelId: 'c', accountId: 'a' }, { channelId: 'd', accountId: 'a' }]);
  });

  it('subscribes each subscription to its event', () => {
    for (const [op, eventName] of Object.entries(methods.subscriptions)) {
      const runtime = new FakeRuntime();
      const source = newDesktopSource(runtime) as unknown as Record<string, AnyFn>;
      const seen: unknown[] = [];
      source[op]!((v: unknown) => seen.push(v));
      runtime.emit(eventName, ['payload']);
      expect(seen, op).toEqual(['payload']);
    }
  });
});
