import { afterEach, describe, expect, it, vi } from 'vitest';

import { newDirect } from './direct';
import { FakeRuntime } from './testing';

afterEach(() => {
  vi.restoreAllMocks();
});

describe('direct calls', () => {
  it('calls the update service by name and follows its two events', async () => {
    const runtime = new FakeRuntime();
    runtime.answers.set('UpdateService.State', { version: '1.2.3' });
    const updates = newDirect(runtime).updates!;
    await expect(updates.state()).resolves.toEqual({ version: '1.2.3' });
    await updates.check();
    await updates.install();
    await updates.moveToApplications();
    expect(runtime.calls.map((c) => c.name)).toEqual([
      'UpdateService.State',
      'UpdateService.Check',
      'UpdateService.Install',
      'UpdateService.MoveToApplications',
    ]);
    const states: unknown[] = [];
    const notes: unknown[] = [];
    updates.onState((s) => states.push(s));
    const stop = updates.onNote((n) => notes.push(n));
    runtime.emit('update:state', [{ version: '2' }]);
    runtime.emit('update:note', { kind: 'checking' });
    stop();
    runtime.emit('update:note', { kind: 'current' });
    expect(states).toEqual([{ version: '2' }]);
    expect(notes).toEqual([{ kind: 'checking' }]);
  });

  it('passes the picker error through unchanged and reads no answer as no files', async () => {
    const runtime = new FakeRuntime();
    const raw = new Error('report.pdf is larger than the 99 MB limit');
    runtime.failures.set('ChatService.PickFiles', raw);
    await expect(newDirect(runtime).pickFiles()).rejects.toBe(raw);
    runtime.failures.clear();
    runtime.answers.set('ChatService.PickFiles', null);
    await expect(newDirect(runtime).pickFiles()).resolves.toEqual([]);
  });

  it('writes debug lines to the console and the native log, ignoring failures', async () => {
    const log = vi.spyOn(console, 'log').mockImplementation(() => {});
    const runtime = new FakeRuntime();
    runtime.failures.set('ChatService.Debug', new Error('log closed'));
    newDirect(runtime).debug('notify: unavailable');
    newDirect(undefined).debug('no shell');
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(runtime.calls).toEqual([{ name: 'ChatService.Debug', args: ['notify: unavailable'] }]);
    expect(log.mock.calls).toEqual([['notify: unavailable'], ['no shell']]);
    expect(newDirect(undefined).updates).toBeUndefined();
  });
});
