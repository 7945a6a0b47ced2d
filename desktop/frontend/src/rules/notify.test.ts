import { describe, expect, it } from 'vitest';

import type { NotificationRequest } from '../source/source';
import type { Attachment, Channel, Message } from '../source/types';
import { Notifier, type NotifyContext, type NotifyPort, notificationBody } from './notify';

const dm: Channel = { id: 'd1', workspaceId: 'w', name: 'Hana Kim', kind: 'dm', topic: '', memberCount: 2, unread: 0, mentions: 0, muted: false };
const general: Channel = { ...dm, id: 'c1', name: 'general', kind: 'public' };
const mutedDm: Channel = { ...dm, id: 'd2', muted: true };
const late: Channel = { ...general, id: 'c9', name: 'late' };

function message(channelId: string, extra: Partial<Message> = {}): Message {
  return { id: 'm1', accountId: 'a1', channelId, authorId: 'u2', body: 'hello', sentAt: '', pending: false, failed: false, ...extra };
}

class Port implements NotifyPort {
  live = true;
  available = true;
  permitted = true;
  asked: string[] = [];
  sent: NotificationRequest[] = [];
  notificationsAvailable() {
    this.asked.push('available');
    return Promise.resolve(this.available);
  }
  requestNotificationPermission() {
    this.asked.push('permission');
    return Promise.resolve(this.permitted);
  }
  notify(request: NotificationRequest) {
    this.sent.push(request);
  }
}

function setup(focus = false) {
  const port = new Port();
  const log: string[] = [];
  const notifier = new Notifier(port, (line) => log.push(line), () => focus);
  const known = new Map([dm, general, mutedDm].map((c) => [c.id, c]));
  const context: NotifyContext = {
    userId: 'me',
    accountId: 'a1',
    // c9 is not in the list; the refreshed snapshot has it.
    channel: (id) => Promise.resolve(known.get(id) ?? (id === 'c9' ? late : undefined)),
    members: [{ id: 'u2', name: 'Hana Kim', handle: 'hk', initials: 'HK', presence: 'active' }],
  };
  return { port, log, notifier, context };
}

const mentionMe = [{ start: 0, length: 3, userId: 'me' }];

describe('Notifier', () => {
  it.each<[string, Message, boolean]>([
    ['direct message', message('d1'), true],
    ['channel without mention', message('c1'), false],
    ['channel with mention', message('c1', { mentions: mentionMe }), true],
    ['channel with @here', message('c1', { mentions: [{ start: 0, length: 5, userId: '@here' }] }), true],
    ['muted direct message', message('d2'), false],
    ['muted direct message with mention', message('d2', { mentions: mentionMe }), true],
    ['own message', message('d1', { authorId: 'me' }), false],
    ['control message', message('d1', { control: { kind: 'call' } }), false],
    ['deleted', message('d1', { deleted: true }), false],
    ['unknown channel', message('nowhere'), false],
    ['channel from the refreshed snapshot', message('c9', { mentions: mentionMe }), true],
  ])('%s', async (_name, m, want) => {
    const { port, notifier, context } = setup();
    expect(await notifier.consider(m, context)).toBe(want);
    expect(port.sent).toHaveLength(want ? 1 : 0);
  });

  it('sends nothing with focus or from the preview', async () => {
    const focused = setup(true);
    expect(await focused.notifier.consider(message('d1'), focused.context)).toBe(false);
    const preview = setup();
    preview.port.live = false;
    expect(await preview.notifier.consider(message('d1'), preview.context)).toBe(false);
    expect([...focused.port.asked, ...preview.port.asked]).toEqual([]);
  });

  it('writes the texts for a channel and a direct message', async () => {
    const { port, log, notifier, context } = setup();
    await notifier.consider(message('c1', { id: 'm7', body: '**hi** you', format: 'markdown', mentions: mentionMe }), context);
    await notifier.consider(message('d1', { id: 'm8', body: '', attachments: [] }), context);
    await notifier.consider(message('c1', { id: 'm9', authorId: 'stranger', mentions: mentionMe }), context);
    expect(port.sent).toEqual([
      { title: '#general', subtitle: 'Hana Kim', body: 'hi you', channelId: 'c1', accountId: 'a1', messageId: 'm7' },
      { title: 'Hana Kim', subtitle: '', body: 'Sent a message', channelId: 'd1', accountId: 'a1', messageId: 'm8' },
      { title: '#general', subtitle: '', body: 'hello', channelId: 'c1', accountId: 'a1', messageId: 'm9' },
    ]);
    expect(log).toEqual(['notify: m7 in c1', 'notify: m8 in d1', 'notify: m9 in c1']);
    expect(port.asked).toEqual(['available', 'permission']);
  });

  it.each<[string, boolean, boolean, string[], string]>([
    ['unavailable', false, true, ['available'], 'notify: unavailable'],
    ['refused', true, false, ['available', 'permission'], 'notify: permission refused'],
  ])('drops the first when %s and asks no more', async (_name, available, permitted, asked, line) => {
    const { port, log, notifier, context } = setup();
    port.available = available;
    port.permitted = permitted;
    expect(await notifier.consider(message('d1', { id: 'a' }), context)).toBe(false);
    expect(await notifier.consider(message('d1', { id: 'b' }), context)).toBe(true);
    expect(port.asked).toEqual(asked);
    expect(log).toEqual([line, 'notify: b in d1']);
  });

  it('asks once when two messages come together', async () => {
    const { port, notifier, context } = setup();
    await Promise.all([notifier.consider(message('d1'), context), notifier.consider(message('d1'), context)]);
    expect(port.asked).toEqual(['available', 'permission']);
    expect(port.sent).toHaveLength(2);
  });
});

describe('notificationBody', () => {
  const file = (name: string): Attachment => ({ id: 'f', kind: 'file', name, mime: '', size: 1 });
  it.each<[string, Attachment[] | undefined, string]>([
    ['  \n ', undefined, 'Sent a message'],
    ['', [file('plan.pdf')], 'Sent plan.pdf'],
    ['', [file('')], 'Sent a file'],
    ['', [file('a'), file('b')], 'Sent 2 files'],
    ['words', [file('a'), file('b')], 'words'],
  ])('%j with %j', (body, attachments, want) => {
    expect(notificationBody({ body, attachments })).toBe(want);
  });
});
