import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type { NotificationRequest } from '../source/source';
import type { Channel, Message, MessageControl, Snapshot, User } from '../source/types';
import { kJoinFirst, kOpenChannelFirst, kSeenLimitMs, kSweepIntervalMs, WorkspaceStore, type WorkspaceSource } from './store';

const me: User = { id: 'u-me', name: 'Me', handle: 'me', initials: 'ME', presence: 'active' };
const ana: User = { id: 'u-ana', name: 'Ana', handle: 'ana', initials: 'AN', presence: 'active' };
const bo: User = { id: 'u-bo', name: 'Bo', handle: 'bo', initials: 'BO', presence: 'away' };

function channel(id: string, extra: Partial<Channel> = {}): Channel {
  return { id, workspaceId: 'w1', name: id, kind: 'public', topic: '', memberCount: 3, unread: 0, mentions: 0, muted: false, ...extra };
}

function snapshot(channels: Channel[], active = channels[0]?.id ?? ''): Snapshot {
  return {
    me,
    members: [me, ana, bo],
    workspaces: [
      { id: 'w1', name: 'One', initials: 'O' },
      { id: 'w2', name: 'Two', initials: 'T' },
    ],
    channels,
    activeChannelId: active,
  };
}

let serial = 0;
function msg(channelId: string, extra: Partial<Message> = {}): Message {
  serial++;
  return {
    id: 'm' + serial,
    clientId: 'c' + serial,
    accountId: 'acct',
    channelId,
    authorId: ana.id,
    body: 'hello',
    sentAt: '2026-01-01T10:00:00Z',
    pending: false,
    failed: false,
    ...extra,
  };
}

function control(channelId: string, c: MessageControl, extra: Partial<Message> = {}): Message {
  return msg(channelId, { body: '', control: c, ...extra });
}

interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (reason: unknown) => void;
}

function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** A source whose answers the test scripts; every call is recorded. */
class Scripted {
  calls: Array<{ name: string; args: unknown[] }> = [];
  snapshots: Array<Snapshot | Deferred<Snapshot> | Error> = [];
  histories = new Map<string, Message[]>();
  answers = new Map<string, (...args: unknown[]) => Promise<unknown>>();
  handler: ((m: Message) => void) | null = null;
  notified: NotificationRequest[] = [];
  unread: number[] = [];
  live = true;

  source(): WorkspaceSource {
    const call = (name: string, fallback: (...args: unknown[]) => unknown) => (...args: unknown[]) => {
      this.calls.push({ name, args });
      const answer = this.answers.get(name);
      return answer ? answer(...args) : Promise.resolve(fallback(...args));
    };
    const self = this;
    return {
      get live() {
        return self.live;
      },
      snapshot: (() => {
        this.calls.push({ name: 'snapshot', args: [] });
        const next = this.snapshots.length > 1 ? this.snapshots.shift()! : this.snapshots[0]!;
        if (next instanceof Error) return Promise.reject(next);
        if ('promise' in next) return next.promise;
        return Promise.resolve(next);
      }) as WorkspaceSource['snapshot'],
      history: call('history', (ch) => this.histories.get(ch as string) ?? []) as WorkspaceSource['history'],
      send: call('send', (ch, body) => msg(ch as string, { authorId: me.id, body: body as string, id: 'sent-1' })) as WorkspaceSource['send'],
      react: call('react', () => undefined) as WorkspaceSource['react'],
      screen: call('screen', () => 'req-1') as WorkspaceSource['screen'],
      deleteMessage: call('deleteMessage', () => undefined) as WorkspaceSource['deleteMessage'],
      forwardMessage: call('forwardMessage', (_c, _id, target) => msg(target as string, { id: 'fwd' })) as WorkspaceSource['forwardMessage'],
      setMuted: call('setMuted', (ch, muted) => channel(ch as string, { muted: muted as boolean })) as WorkspaceSource['setMuted'],
      createChannel: call('createChannel', () => channel('new')) as WorkspaceSource['createChannel'],
      createCustomer: call('createCustomer', () => ({ id: 'k', name: 'K' })) as WorkspaceSource['createCustomer'],
      createDM: call('createDM', () => channel('dm', { kind: 'dm' })) as WorkspaceSource['createDM'],
      joinChannel: call('joinChannel', (ch) => channel(ch as string)) as WorkspaceSource['joinChannel'],
      deleteChannel: call('deleteChannel', () => undefined) as WorkspaceSource['deleteChannel'],
      acceptInvite: call('acceptInvite', () => ({ id: 'w2', name: 'Two', initials: 'T' })) as WorkspaceSource['acceptInvite'],
      joinByLink: call('joinByLink', () => ({ id: 'w2', name: 'Two', initials: 'T' })) as WorkspaceSource['joinByLink'],
      channelMembers: call('channelMembers', () => [me, ana]) as WorkspaceSource['channelMembers'],
      requestHistorySync: call('requestHistorySync', (ch) => msg(ch as string)) as WorkspaceSource['requestHistorySync'],
      offerHistorySync: call('offerHistorySync', (ch) => msg(ch as string)) as WorkspaceSource['offerHistorySync'],
      declineHistorySync: call('declineHistorySync', (ch) => msg(ch as string)) as WorkspaceSource['declineHistorySync'],
      acceptHistorySync: call('acceptHistorySync', () => 0) as WorkspaceSource['acceptHistorySync'],
      notificationsAvailable: () => Promise.resolve(true),
      requestNotificationPermission: () => Promise.resolve(true),
      notify: (request) => this.notified.push(request),
      setUnread: (count) => this.unread.push(count),
      subscribe: (handler) => {
        this.handler = handler;
        return () => {
          this.handler = null;
        };
      },
      subscribePresence: () => () => {},
      subscribeNooks: () => () => {},
    };
  }

  named(name: string) {
    return this.calls.filter((c) => c.name === name);
  }
}

let lines: string[] = [];

async function open(script: Scripted, focus = false): Promise<WorkspaceStore> {
  const store = new WorkspaceStore(script.source(), { accountId: 'acct', debug: (l) => lines.push(l), hasFocus: () => focus });
  await vi.runAllTimersAsync();
  return store;
}

function standard(): Scripted {
  const script = new Scripted();
  script.snapshots = [snapshot([channel('general'), channel('random'), channel('other', { workspaceId: 'w2' })])];
  script.histories.set('general', [msg('general', { id: 'h1', clientId: 'hc1', sentAt: '2026-01-01T09:00:00Z' }), msg('general', { id: 'h2', clientId: 'hc2', sentAt: '2026-01-01T11:00:00Z' })]);
  return script;
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date('2026-01-01T12:00:00Z'));
  lines = [];
});

afterEach(() => {
  vi.useRealTimers();
});

function ids(store: WorkspaceStore, channelId = 'general'): string[] {
  return (store.get().messages[channelId] ?? []).map((m) => m.id);
}

describe('loading', () => {
  it('opens the snapshot channel, loads its history once and its members', async () => {
    const script = standard();
    script.snapshots = [snapshot([channel('general'), channel('random')], 'random')];
    const store = await open(script);
    expect(store.get().channelId).toBe('random');
    expect(store.get().workspaceId).toBe('w1');
    store.selectChannel('general');
    store.selectChannel('random');
    await vi.runAllTimersAsync();
    expect(script.named('history').map((c) => c.args)).toEqual([
      ['random', '', 50],
      ['general', '', 50],
    ]);
    expect(script.named('channelMembers').map((c) => c.args[0])).toEqual(['random', 'general', 'random']);
  });

  it('tells the screens of the first snapshot, history and members together, or of what came in time', async () => {
    const cases: Array<{ name: string; history: 'answer' | 'fail' | 'hang'; members: 'answer' | 'fail' | 'hang'; wait: boolean }> = [
      { name: 'all answered', history: 'answer', members: 'answer', wait: false },
      { name: 'history failed', history: 'fail', members: 'answer', wait: false },
      { name: 'members failed', history: 'answer', members: 'fail', wait: false },
      { name: 'members never answer', history: 'answer', members: 'hang', wait: true },
      { name: 'history never answers', history: 'hang', members: 'answer', wait: true },
    ];
    for (const c of cases) {
      {
        const script = standard();
        const snap = deferred<Snapshot>();
        script.snapshots = [snap];
        const answer = (kind: 'answer' | 'fail' | 'hang', value: unknown) => () =>
          kind === 'answer' ? Promise.resolve(value) : kind === 'fail' ? Promise.reject(new Error('down')) : new Promise(() => {});
        script.answers.set('history', answer(c.history, script.histories.get('general')));
        script.answers.set('channelMembers', answer(c.members, [me, ana]));
        const store = new WorkspaceStore(script.source(), { accountId: 'acct', debug: () => {}, hasFocus: () => false });
        const seen: Array<{ loading: boolean; messages: number; members: number }> = [];
        store.subscribeState(() => {
          const s = store.get();
          seen.push({ loading: s.loading, messages: s.messages.general?.length ?? -1, members: s.channelMembers.length });
        });
        snap.resolve(snapshot([channel('general'), channel('random')]));
        await vi.advanceTimersByTimeAsync(c.wait ? 999 : 0);
        if (c.wait) {
          expect(seen, c.name).toEqual([]);
          await vi.advanceTimersByTimeAsync(1);
        }
        const messages = c.history === 'answer' ? 2 : -1;
        expect(seen, c.name).toEqual([{ loading: false, messages, members: c.members === 'answer' ? 2 : 0 }]);
        // After the first screen, every change is told at once.
        script.handler!(msg('random'));
        expect(seen.length, c.name).toBe(2);
        store.close();
      }
    }
  });

  it('keeps a channel whose counters did not change as the same object', async () => {
    const script = standard();
    const store = await open(script);
    const before = store.get().channels;
    script.handler!(msg('random'));
    const after = store.get().channels;
    expect(after.find((c) => c.id === 'random')!.unread).toBe(1);
    expect(after.find((c) => c.id === 'random')).not.toBe(before.find((c) => c.id === 'random'));
    for (const id of ['general', 'other']) expect(after.find((c) => c.id === id), id).toBe(before.find((c) => c.id === id));
  });

  it('shows a failed snapshot in the banner and stops loading', async () => {
    const script = new Scripted();
    script.snapshots = [new Error('offline')];
    const store = await open(script);
    expect(store.get()).toMatchObject({ loading: false, error: 'offline', channelId: '' });
  });
});

describe('chat:message', () => {
  it('applies each kind of message to the loaded list', async () => {
    const cases: Array<{ name: string; events: (c: { target: Message }) => Message[]; check: (list: Message[], store: WorkspaceStore) => void }> = [
      {
        name: 'another account is dropped',
        events: () => [msg('general', { id: 'x', accountId: 'other' })],
        check: (list) => expect(list.map((m) => m.id)).not.toContain('x'),
      },
      {
        name: 'a reaction is added, then removed',
        events: ({ target }) => [
          control('general', { kind: 'reaction', targetMessageId: target.clientId, emoji: '👍' }),
          control('general', { kind: 'reaction', targetMessageId: target.clientId, emoji: '🎉' }, { authorId: bo.id }),
          control('general', { kind: 'reaction', targetMessageId: target.clientId, emoji: '🎉', removed: true }, { authorId: bo.id }),
        ],
        check: (list) => expect(list[0]!.reactions).toEqual([{ emoji: '👍', userIds: [ana.id] }]),
      },
      {
        name: 'deletion by the author clears the message',
        events: ({ target }) => [control('general', { kind: 'message_deleted', targetMessageId: target.clientId }, { authorId: target.authorId })],
        check: (list) => expect(list[0]).toMatchObject({ deleted: true, body: '', attachments: [], reactions: [] }),
      },
      {
        name: 'deletion by somebody else changes nothing',
        events: ({ target }) => [control('general', { kind: 'message_deleted', targetMessageId: target.clientId }, { authorId: bo.id })],
        check: (list) => expect(list[0]!.deleted).toBeUndefined(),
      },
      {
        name: 'insertion by sent time, equal times after the held one',
        events: () => [
          msg('general', { id: 'mid', sentAt: '2026-01-01T10:00:00Z' }),
          msg('general', { id: 'same', sentAt: '2026-01-01T09:00:00Z' }),
          msg('general', { id: 'last', sentAt: '2026-01-01T11:30:00Z' }),
        ],
        check: (list) => expect(list.map((m) => m.id)).toEqual(['h1', 'same', 'mid', 'h2', 'last']),
      },
      {
        name: 'a duplicate id leaves the list unchanged',
        events: () => [msg('general', { id: 'h2', body: 'again', sentAt: '2026-01-01T08:00:00Z' })],
        check: (list) => expect(list.map((m) => [m.id, m.body])).toEqual([['h1', 'hello'], ['h2', 'hello']]),
      },
      {
        name: 'a listed channel that was never opened keeps no list',
        events: () => [msg('random', { id: 'r1' })],
        check: (_list, store) => {
          expect(store.get().messages.random).toBeUndefined();
          expect(lines).toContain('dropped: no cache for channel random cached=[general]');
          expect(store.get().channels.find((c) => c.id === 'random')!.unread).toBe(1);
        },
      },
    ];
    for (const c of cases) {
      lines = [];
      const script = standard();
      const store = await open(script);
      const target = store.get().messages.general![0]!;
      for (const event of c.events({ target })) script.handler!(event);
      await vi.runAllTimersAsync();
      try {
        c.check(store.get().messages.general!, store);
      } catch (error) {
        throw new Error(c.name + ': ' + String(error));
      }
      store.close();
    }
  });

  it('writes the debug lines without the text', async () => {
    const script = standard();
    const store = await open(script);
    script.handler!(msg('general', { id: 'm-a', body: 'secret words' }));
    script.handler!(msg('general', { id: 'm-b', accountId: 'acct-2' }));
    expect(lines).toEqual([
      'event chat:message received account=acct channel=general id=m-a',
      'appended to general',
      'event chat:message received account=acct-2 channel=general id=m-b',
      'dropped: account mismatch msg=acct-2 hook=acct',
    ]);
    expect(lines.join('\n')).not.toContain('secret');
    expect(store.get().messages.general!.map((m) => m.id)).toContain('m-a');
  });

  it('keeps progress lines by author and time, and sweeps the stale ones', async () => {
    const script = standard();
    const store = await open(script);
    const progress = (status: string, sentAt: string, extra: Partial<MessageControl> = {}, author = ana.id) =>
      control('general', { kind: 'progress', targetMessageId: 'hc1', status, ...extra }, { sentAt, authorId: author });
    const lineOf = () => store.get().progress.general?.hc1 ?? [];

    script.handler!(progress('reading', '2026-01-01T11:00:00Z'));
    script.handler!(progress('older', '2026-01-01T10:59:00Z'));
    expect(lineOf().map((l) => l.status)).toEqual(['reading']);
    script.handler!(progress('writing', '2026-01-01T11:01:00Z'));
    script.handler!(progress('thinking', '2026-01-01T11:01:00Z', {}, bo.id));
    expect(lineOf().map((l) => [l.authorId, l.status])).toEqual([
      [ana.id, 'writing'],
      [bo.id, 'thinking'],
    ]);
    script.handler!(progress('done', '2026-01-01T11:02:00Z', { finished: true }));
    expect(lineOf().map((l) => l.authorId)).toEqual([bo.id]);
    expect(store.get().channels.find((c) => c.id === 'general')!.unread).toBe(0);

    await vi.advanceTimersByTimeAsync(kSeenLimitMs - 1000);
    expect(lineOf()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(kSweepIntervalMs + 1000);
    expect(store.get().progress).toEqual({});
    expect(vi.getTimerCount()).toBe(0);
  });

  it('keeps screen offers and hands answers to their waiter', async () => {
    const script = standard();
    const store = await open(script);
    const screen = (action: string, sentAt: string, author = ana.id, extra: Partial<MessageControl> = {}) =>
      control('general', { kind: 'screen', screen: { action: action as 'offer', control: true }, ...extra }, { sentAt, authorId: author });
    script.handler!(screen('offer', '2026-01-01T11:00:00Z'));
    script.handler!(screen('end', '2026-01-01T10:00:00Z'));
    script.handler!(screen('end', '2026-01-01T11:05:00Z', bo.id));
    expect(store.get().offers.general!.map((o) => [o.authorId, o.control])).toEqual([[ana.id, true]]);
    script.handler!(screen('end', '2026-01-01T11:05:00Z'));
    expect(store.get().offers.general).toBeUndefined();

    // An answer that comes before its waiter is kept for 30 seconds.
    script.handler!(screen('link', '2026-01-01T11:06:00Z', ana.id, { requestId: 'req-1' }));
    const answered = await store.screen('watch');
    expect(answered.screen!.action).toBe('link');

    script.answers.set('screen', () => Promise.resolve('req-2'));
    script.handler!(screen('refused', '2026-01-01T11:06:00Z', ana.id, { requestId: 'req-2' }));
    await vi.advanceTimersByTimeAsync(31_000);
    let late: MessageControl | null = null;
    void store.screen('watch').then((c) => (late = c));
    await vi.runAllTimersAsync();
    expect(late).toBeNull();
    script.handler!(screen('refused', '2026-01-01T11:07:00Z', ana.id, { requestId: 'req-2' }));
    await vi.runAllTimersAsync();
    expect(late!.screen!.action).toBe('refused');
  });

  it('takes screen answers only from the member asked', async () => {
    const script = standard();
    const store = await open(script);
    const answer = (action: string, author: string, requestId: string) =>
      control('general', { kind: 'screen', requestId, screen: { action: action as 'link', url: 'wss://' + author } }, { authorId: author });
    // Waiting: another member's answer is ignored, the right one is taken.
    script.answers.set('screen', () => Promise.resolve('req-1'));
    let got: MessageControl | null = null;
    void store.screen('watch', ana.id).then((c) => (got = c));
    await vi.advanceTimersByTimeAsync(0);
    script.handler!(answer('link', bo.id, 'req-1'));
    await vi.advanceTimersByTimeAsync(0);
    expect(got).toBeNull();
    script.handler!(answer('link', ana.id, 'req-1'));
    await vi.advanceTimersByTimeAsync(0);
    expect(got!.screen!.url).toBe('wss://' + ana.id);

    // Early: another member's answer is not claimed; the right one is, even when it came first.
    script.answers.set('screen', () => Promise.resolve('req-2'));
    script.handler!(answer('link', ana.id, 'req-2'));
    script.handler!(answer('refused', bo.id, 'req-2'));
    const early = await store.screen('watch', ana.id);
    expect([early.screen!.action, early.screen!.url]).toEqual(['link', 'wss://' + ana.id]);

    script.answers.set('screen', () => Promise.resolve('req-3'));
    script.handler!(answer('link', bo.id, 'req-3'));
    let none: MessageControl | null = null;
    void store.screen('watch', ana.id).then((c) => (none = c));
    await vi.advanceTimersByTimeAsync(31_000);
    expect(none).toBeNull();
  });

  it('refreshes once for a burst of an unknown channel and counts every message of it', async () => {
    const script = standard();
    const store = await open(script);
    const refresh = deferred<Snapshot>();
    script.snapshots = [refresh, snapshot([channel('general'), channel('random'), channel('fresh', { kind: 'dm', name: 'Ana' })])];
    for (let i = 0; i < 3; i++) script.handler!(msg('fresh', { id: 'f' + i }));
    expect(script.named('snapshot')).toHaveLength(2);
    expect(store.get().refreshing).toBe(true);
    refresh.resolve(snapshot([channel('general'), channel('random'), channel('fresh', { kind: 'dm', name: 'Ana', unread: 0 })]));
    await vi.runAllTimersAsync();
    expect(store.get().channels.find((c) => c.id === 'fresh')!.unread).toBe(3);
    expect(script.notified.map((n) => n.messageId)).toEqual(['f0', 'f1', 'f2']);
    expect(script.unread.at(-1)).toBe(3);

    // A later snapshot keeps the counters the view holds.
    script.handler!(msg('unknown-2', { id: 'g1' }));
    await vi.runAllTimersAsync();
    expect(store.get().channels.find((c) => c.id === 'fresh')!.unread).toBe(3);
  });

  it('drops a burst whose refresh fails and shows the error', async () => {
    const script = standard();
    const store = await open(script);
    script.snapshots = [new Error('refresh failed')];
    script.handler!(msg('fresh', { id: 'f0' }));
    await vi.runAllTimersAsync();
    expect(store.get()).toMatchObject({ refreshing: false, error: 'refresh failed' });
    expect(script.notified).toEqual([]);
  });
});

describe('actions', () => {
  it('replaces a pending send with the answer', async () => {
    const script = standard();
    const store = await open(script);
    const answer = deferred<Message>();
    script.answers.set('send', () => answer.promise);
    void store.send('hi', [], { format: 'markdown', quoteMessageId: 'hc1' });
    const pending = store.get().messages.general!.at(-1)!;
    expect(pending).toMatchObject({ id: 'pending-' + Date.now(), pending: true, body: 'hi' });
    expect(script.named('send')[0]!.args).toEqual(['general', 'hi', [], { format: 'markdown', quoteMessageId: 'hc1' }]);
    answer.resolve(msg('general', { id: 'real', authorId: me.id, body: 'hi', sentAt: '2026-01-01T12:00:00Z' }));
    await vi.runAllTimersAsync();
    expect(ids(store)).toEqual(['h1', 'h2', 'real']);
  });

  it('keeps a failed send for Retry with the same arguments, or Discard', async () => {
    const script = standard();
    const store = await open(script);
    const file = { name: 'a.txt', mime: 'text/plain', data: 'YQ==' };
    script.answers.set('send', () => Promise.reject(new Error('not connected')));
    await store.send('hi', [file], { format: 'markdown', threadParentId: 'hc1' });
    const failed = store.get().messages.general!.at(-1)!;
    expect(failed).toMatchObject({ failed: true, pending: false });
    expect(store.get().error).toBe('not connected');
    expect(store.canRetry(failed.id)).toBe(true);

    script.answers.delete('send');
    await store.retry(failed.id);
    expect(script.named('send').map((c) => c.args)).toEqual([
      ['general', 'hi', [file], { format: 'markdown', threadParentId: 'hc1' }],
      ['general', 'hi', [file], { format: 'markdown', threadParentId: 'hc1' }],
    ]);
    expect(ids(store)).toEqual(['h1', 'h2', 'sent-1']);
    expect(store.canRetry(failed.id)).toBe(false);

    script.answers.set('send', () => Promise.reject(new Error('down')));
    await store.send('again', [], {});
    const second = store.get().messages.general!.at(-1)!.id;
    store.discard(second);
    expect(ids(store)).toEqual(['h1', 'h2', 'sent-1']);
  });

  it('shows a reaction at once and undoes it on failure', async () => {
    const script = standard();
    const store = await open(script);
    const answer = deferred<void>();
    script.answers.set('react', () => answer.promise);
    const done = store.react('hc1', '👍', true);
    expect(store.get().messages.general![0]!.reactions).toEqual([{ emoji: '👍', userIds: [me.id] }]);
    answer.reject(new Error('no'));
    await done;
    expect(store.get().messages.general![0]!.reactions).toEqual([]);
    expect(store.get().error).toBe('no');
  });

  it('shows a message deleted only once the call returns', async () => {
    const script = standard();
    const store = await open(script);
    const answer = deferred<void>();
    script.answers.set('deleteMessage', () => answer.promise);
    const done = store.deleteMessage('hc2');
    expect(store.get().messages.general![1]!.deleted).toBeUndefined();
    answer.resolve();
    await done;
    expect(store.get().messages.general![1]).toMatchObject({ deleted: true, body: '' });
  });

  it('selects the next channel after deleting the active one, and none after the last', async () => {
    const script = standard();
    const store = await open(script);
    script.snapshots = [snapshot([channel('random'), channel('other', { workspaceId: 'w2' })])];
    await store.deleteChannel('general');
    expect(store.get().channelId).toBe('random');
    script.snapshots = [snapshot([channel('other', { workspaceId: 'w2' })])];
    await store.deleteChannel('random');
    expect(store.get()).toMatchObject({ channelId: '', workspaceId: 'w1' });
  });

  it('makes a created channel active and selects a workspace with its first channel', async () => {
    const script = standard();
    const store = await open(script);
    script.snapshots = [snapshot([channel('general'), channel('new'), channel('other', { workspaceId: 'w2' })])];
    await store.createChannel('new', 'topic', true, [ana.id]);
    expect(script.named('createChannel')[0]!.args).toEqual(['w1', 'new', 'topic', true, [ana.id], '']);
    expect(store.get().channelId).toBe('new');
    store.selectWorkspace('w2');
    expect(store.get()).toMatchObject({ workspaceId: 'w2', channelId: 'other' });
    await store.joinByLink('https://x/join');
    expect(store.get()).toMatchObject({ workspaceId: 'w2', channelId: 'other' });
  });

  it('refuses workspace and channel actions without one', async () => {
    const script = new Scripted();
    script.snapshots = [{ ...snapshot([]), workspaces: [] }];
    const store = await open(script);
    const cases: Array<[string, () => Promise<unknown>, string]> = [
      ['create channel', () => store.createChannel('a', '', false, []), kJoinFirst],
      ['add organization', () => store.createCustomer('a'), kJoinFirst],
      ['open dm', () => store.openDM(ana.id), kJoinFirst],
      ['ask for history', () => store.requestHistorySync(), kOpenChannelFirst],
      ['accept history', () => store.acceptHistorySync('r'), kOpenChannelFirst],
    ];
    for (const [name, run, want] of cases) {
      await expect(Promise.resolve().then(run), name).rejects.toThrow(want);
    }
    expect(script.calls.filter((c) => c.name !== 'snapshot')).toEqual([]);
  });

  it('reloads the history after accepting shared messages, only when some were added', async () => {
    const script = standard();
    const store = await open(script);
    script.answers.set('acceptHistorySync', () => Promise.resolve(0));
    await store.acceptHistorySync('r1');
    expect(script.named('history')).toHaveLength(1);
    script.answers.set('acceptHistorySync', () => Promise.resolve(2));
    script.histories.set('general', [msg('general', { id: 'old' })]);
    await store.acceptHistorySync('r1');
    expect(ids(store)).toEqual(['old']);
  });

  it('takes the muted flag of the answer and counts the badge from it', async () => {
    const script = standard();
    script.snapshots = [snapshot([channel('general'), channel('random', { unread: 4 })])];
    const store = await open(script);
    expect(script.unread.at(-1)).toBe(4);
    await store.setMuted('random', true);
    expect(store.get().channels.find((c) => c.id === 'random')!.muted).toBe(true);
    expect(script.unread.at(-1)).toBe(0);
    store.selectChannel('random');
    expect(store.get().channels.find((c) => c.id === 'random')!.unread).toBe(0);
  });

  it('drops answers that come after the view has gone', async () => {
    const script = standard();
    const answer = deferred<Message[]>();
    script.answers.set('history', () => answer.promise);
    const store = await open(script);
    const seen = vi.fn();
    store.subscribeState(seen);
    store.close();
    answer.resolve([msg('general')]);
    await vi.runAllTimersAsync();
    expect(seen).not.toHaveBeenCalled();
    expect(store.get().messages.general).toBeUndefined();
  });
});

describe('paging back through history', () => {
  /** `count` messages one minute apart, up to 11:00, with ids p<first>.. in time order. */
  function page(count: number, first: number): Message[] {
    const end = Date.parse('2026-01-01T11:00:00Z');
    return Array.from({ length: count }, (_, i) =>
      msg('general', { id: 'p' + (first + i), clientId: 'pc' + (first + i), sentAt: new Date(end - (count - i) * 60_000).toISOString() }),
    );
  }

  /** A script whose history answers come from `pages`, in order. */
  function paged(pages: Array<Message[] | Error | Deferred<Message[]>>): Scripted {
    const script = standard();
    script.answers.set('history', () => {
      const next = pages.shift() ?? [];
      if (next instanceof Error) return Promise.reject(next);
      if ('promise' in next) return next.promise;
      return Promise.resolve(next);
    });
    return script;
  }

  it('asks for the page before the oldest message of the last page and keeps the list in order', async () => {
    const first = page(50, 100);
    const older = page(50, 0).map((m, i) => ({ ...m, sentAt: new Date(Date.parse('2026-01-01T08:00:00Z') + i * 1000).toISOString() }));
    const script = paged([first, older, page(3, 500).map((m) => ({ ...m, sentAt: '2026-01-01T07:00:00Z' }))]);
    const store = await open(script);
    expect(store.get().older.general).toBe('more');

    // An event brings a message older than anything loaded: it is shown, but paging goes on from
    // the oldest message of the last page, so nothing between the two is skipped.
    script.handler!(msg('general', { id: 'late', accountId: 'acct', sentAt: '2026-01-01T06:00:00Z' }));
    await store.loadOlder();
    const bounds = script.named('history').map((c) => c.args[1]);
    expect(bounds[1]).toBe(first[0]!.sentAt);
    expect(ids(store).slice(0, 3)).toEqual(['late', 'p0', 'p1']);
    expect(ids(store)).toHaveLength(101);

    await store.loadOlder();
    expect(script.named('history').at(-1)!.args).toEqual(['general', older[0]!.sentAt, 50]);
    expect(ids(store).slice(0, 4)).toEqual(['late', 'p500', 'p501', 'p502']);
    expect(store.get().older.general).toBe('end');
    await store.loadOlder();
    expect(script.named('history')).toHaveLength(3);
  });

  it('pages from the exact millisecond when the native side gives it, and skips messages it holds', async () => {
    // The first page ends with three messages of one millisecond inside a second; an event has
    // already brought one of the older messages.
    const at = Date.parse('2026-01-01T09:00:00Z') + 250;
    const same = [0, 1, 2].map((i) => msg('general', { id: 's' + i, sentAt: '2026-01-01T09:00:00Z', sentAtMs: at }));
    const first = [...same, ...page(47, 10)];
    const earlier = [0, 1].map((i) => msg('general', { id: 'e' + i, sentAt: '2026-01-01T08:00:00Z', sentAtMs: at - 3_600_000 + i }));
    const script = paged([first, earlier]);
    const store = await open(script);
    script.handler!(earlier[1]!);
    await store.loadOlder();
    expect(script.named('history')[1]!.args[1]).toBe('2026-01-01T09:00:00.250Z');
    expect(ids(store).slice(0, 5)).toEqual(['e0', 'e1', 's0', 's1', 's2']);
    expect(ids(store)).toHaveLength(52);
    expect(store.get().older.general).toBe('end');
  });

  it('stops at a short first page, after a page of nothing new, and with an empty channel', async () => {
    const cases: Array<{ name: string; pages: Message[][]; calls: number }> = [
      { name: 'short first page', pages: [page(49, 1)], calls: 1 },
      { name: 'empty channel', pages: [[]], calls: 1 },
      { name: 'nothing new', pages: [page(50, 1), page(50, 1)], calls: 2 },
    ];
    for (const c of cases) {
      const script = paged([...c.pages]);
      const store = await open(script);
      await store.loadOlder();
      await store.loadOlder();
      expect(script.named('history'), c.name).toHaveLength(c.calls);
      expect(store.get().older.general, c.name).toBe('end');
    }
  });

  it('runs one page at a time, shows a failure and lets the reader try again', async () => {
    const slow = deferred<Message[]>();
    const script = paged([page(50, 100), new Error('store: locked'), slow]);
    const store = await open(script);
    await store.loadOlder();
    expect(store.get()).toMatchObject({ error: 'store: locked', older: { general: 'more' } });
    expect(ids(store)).toHaveLength(50);

    const pending = store.loadOlder();
    expect(store.get().older.general).toBe('loading');
    await store.loadOlder();
    expect(script.named('history')).toHaveLength(3);
    slow.resolve(page(10, 0).map((m) => ({ ...m, sentAt: '2026-01-01T05:00:00Z' })));
    await pending;
    expect(ids(store)).toHaveLength(60);
    expect(store.get().older.general).toBe('end');
  });

  it('drops a page that arrives after the view has gone', async () => {
    const slow = deferred<Message[]>();
    const script = paged([page(50, 100), slow]);
    const store = await open(script);
    const pending = store.loadOlder();
    store.close();
    slow.resolve(page(5, 0));
    await pending;
    expect(ids(store)).toHaveLength(50);
  });
});
