import { describe, expect, it } from 'vitest';

import type { AccountState, Channel, Message, MessageControl } from '../source/types';
import {
  accountTotal,
  badgeTotal,
  channelBadge,
  countMessage,
  type Counters,
  fromSnapshot,
  groupUnread,
  openChannel,
  railCount,
} from './counters';

const me = 'me';

function message(channelId: string, extra: Partial<Message> = {}): Message {
  return { id: 'm', accountId: 'a1', channelId, authorId: 'other', body: 'hi', sentAt: '', pending: false, failed: false, ...extra };
}

const control = (kind: MessageControl['kind']): MessageControl => ({ kind });
const mention = [{ start: 0, length: 2, userId: me }];

describe('countMessage', () => {
  const start: Counters = {
    loud: { unread: 1, mentions: 0, muted: false },
    quiet: { unread: 0, mentions: 0, muted: true },
    open: { unread: 0, mentions: 0, muted: false },
  };
  it.each<[string, Message, Counters[string] | undefined, string]>([
    ['plain message', message('loud'), { unread: 2, mentions: 0, muted: false }, 'loud'],
    ['mention', message('loud', { mentions: mention }), { unread: 2, mentions: 1, muted: false }, 'loud'],
    ['muted, no mention', message('quiet'), { unread: 0, mentions: 0, muted: true }, 'quiet'],
    ['muted, mention', message('quiet', { mentions: mention }), { unread: 0, mentions: 1, muted: true }, 'quiet'],
    ['open channel', message('open', { mentions: mention }), { unread: 0, mentions: 0, muted: false }, 'open'],
    ['own message', message('loud', { authorId: me }), { unread: 1, mentions: 0, muted: false }, 'loud'],
    ['member joined counts', message('loud', { control: control('member_joined') }), { unread: 2, mentions: 0, muted: false }, 'loud'],
    ['call record counts', message('loud', { control: control('call') }), { unread: 2, mentions: 0, muted: false }, 'loud'],
    ['reaction', message('loud', { control: control('reaction') }), { unread: 1, mentions: 0, muted: false }, 'loud'],
    ['deletion', message('loud', { control: control('message_deleted') }), { unread: 1, mentions: 0, muted: false }, 'loud'],
    ['progress', message('loud', { control: control('progress') }), { unread: 1, mentions: 0, muted: false }, 'loud'],
    ['screen', message('loud', { control: control('screen') }), { unread: 1, mentions: 0, muted: false }, 'loud'],
    ['channel not loaded', message('new', { mentions: mention }), { unread: 1, mentions: 1, muted: false }, 'new'],
  ])('%s', (_name, m, want, channel) => {
    const after = countMessage(start, m, 'open', me);
    expect(after[channel]).toEqual(want);
  });
});

describe('opening, snapshots and totals', () => {
  const channel = (id: string, unread: number, mentions: number, muted: boolean): Channel => ({
    id,
    workspaceId: 'w',
    name: id,
    kind: 'public',
    topic: '',
    memberCount: 2,
    unread,
    mentions,
    muted,
  });

  it('opening clears, a snapshot keeps local counts of known channels', () => {
    let held = fromSnapshot({}, [channel('a', 3, 1, false), channel('b', 5, 2, true)]);
    held = countMessage(held, message('a'), '', me);
    held = openChannel(held, 'b');
    expect(held).toEqual({
      a: { unread: 4, mentions: 1, muted: false },
      b: { unread: 0, mentions: 0, muted: true },
    });
    const again = fromSnapshot(held, [channel('a', 9, 9, false), channel('b', 9, 9, true), channel('c', 2, 0, false)]);
    expect(again).toEqual({ ...held, c: { unread: 2, mentions: 0, muted: false } });
  });

  it('totals count mentions of muted channels and unread of the others', () => {
    const held: Counters = {
      a: { unread: 4, mentions: 1, muted: false },
      b: { unread: 7, mentions: 2, muted: true },
      c: { unread: 0, mentions: 0, muted: false },
    };
    expect(accountTotal(held)).toBe(6);
    const account = (id: string, unread: number, active: boolean): AccountState => ({
      id, label: id, initials: '', email: '', serverUrl: '', stage: 'ready', connected: true, unread, active,
    });
    expect(badgeTotal(6, [account('x', 100, true), account('y', 3, false), account('z', 4, false)], 'x')).toBe(13);
    expect(badgeTotal(6, null, 'x')).toBe(6);
  });

  it('writes the sidebar and rail counts', () => {
    expect(channelBadge({ unread: 4, mentions: 2, muted: false })).toBe('@2');
    expect(channelBadge({ unread: 4, mentions: 0, muted: false })).toBe('4');
    expect(channelBadge({ unread: 4, mentions: 0, muted: true })).toBeNull();
    expect(groupUnread([
      { unread: 4, mentions: 0, muted: false },
      { unread: 9, mentions: 1, muted: true },
      { unread: 1, mentions: 0, muted: false },
    ])).toBe(5);
    expect([railCount(99), railCount(100)]).toEqual(['99', '99+']);
  });
});
