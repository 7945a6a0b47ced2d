import { describe, expect, it } from 'vitest';

import type { Message, MessageControl } from '../source/types';
import { acceptedText, controlLine } from './lines';

const people = new Map([['u-ana', { name: 'Ana' }]]);

function line(control: MessageControl, authorId = 'u-ana', list: Message[] = []) {
  const message: Message = { id: 'm', accountId: 'a', channelId: 'c', authorId, body: '', sentAt: '', pending: false, failed: false, control };
  return controlLine(message, 'u-me', people, list);
}

describe('control lines', () => {
  it('reads each kind for the user, a member and an unknown author', () => {
    const cases: Array<[string, MessageControl, string, string, string[]]> = [
      ['joined, me', { kind: 'member_joined' }, 'u-me', 'You joined this channel.', ['ask']],
      ['joined, other', { kind: 'member_joined' }, 'u-ana', 'Ana joined this channel.', []],
      ['joined, unknown', { kind: 'member_joined' }, 'u-x', 'Somebody joined this channel.', []],
      ['asked, me', { kind: 'history_sync_requested', requestId: 'r' }, 'u-me', 'You asked for the messages sent before you joined.', []],
      ['asked, other', { kind: 'history_sync_requested', requestId: 'r' }, 'u-ana', 'Ana asked for the messages sent before they joined.', ['share']],
      ['shared one', { kind: 'history_sync_delivered', messageCount: 1 }, 'u-me', 'You shared 1 message.', []],
      ['shared many', { kind: 'history_sync_delivered', messageCount: 3 }, 'u-ana', 'Ana shared 3 messages.', ['accept']],
      ['shared none', { kind: 'history_sync_delivered', messageCount: 0 }, 'u-ana', 'Ana shared 0 messages.', ['accept']],
      ['declined', { kind: 'history_sync_declined' }, 'u-ana', 'Ana did not share history.', []],
      ['declined, me', { kind: 'history_sync_declined' }, 'u-me', 'You did not share history.', []],
      ['undecryptable', { kind: 'undecryptable' }, 'u-ana', 'A message from Ana could not be read on this device.', []],
      ['missed, me', { kind: 'call', callOutcome: 'missed', callMedia: 'video' }, 'u-me', 'You started a video call. Nobody answered.', []],
      ['missed, other', { kind: 'call', callOutcome: 'missed', callMedia: 'audio' }, 'u-ana', 'Missed call from Ana.', []],
      ['answered, me', { kind: 'call', callOutcome: 'answered', callMedia: 'audio', callDurationMs: 65_000 }, 'u-me', 'You started a call · 1m 5s.', []],
      ['answered, other, no time', { kind: 'call', callOutcome: 'answered', callMedia: 'video', callDurationMs: 0 }, 'u-ana', 'Video call from Ana.', []],
    ];
    for (const [name, control, author, text, buttons] of cases) {
      expect(line(control, author), name).toEqual({ text, buttons });
    }
    expect(line({ kind: 'reaction' })).toBeNull();
  });

  it('stops offering to share once the request was answered', () => {
    const answer = (kind: 'history_sync_delivered' | 'history_sync_declined', requestId: string): Message => ({
      id: 'x', accountId: 'a', channelId: 'c', authorId: 'u-me', body: '', sentAt: '', pending: false, failed: false, control: { kind, requestId },
    });
    const ask: MessageControl = { kind: 'history_sync_requested', requestId: 'r1' };
    expect(line(ask, 'u-ana', [answer('history_sync_delivered', 'r2')])!.buttons).toEqual(['share']);
    expect(line(ask, 'u-ana', [answer('history_sync_delivered', 'r1')])!.buttons).toEqual([]);
    expect(line(ask, 'u-ana', [answer('history_sync_declined', 'r1')])!.buttons).toEqual([]);
    expect([acceptedText(0), acceptedText(1), acceptedText(4)]).toEqual([
      'There was nothing left to collect.',
      'Added 1 message above.',
      'Added 4 messages above.',
    ]);
  });
});
