import { beforeEach, describe, expect, it } from 'vitest';

import { kPreviewRefusal, newPreviewSource } from './preview';
import type { Source } from './source';
import type { Message } from './types';

const kLoaded = Date.UTC(2026, 2, 4, 15, 30, 20);

async function allMessages(source: Source): Promise<Message[]> {
  const snap = await source.snapshot();
  const lists = await Promise.all((snap.channels ?? []).map((c) => source.history(c.id, '', 1000)));
  return lists.flat();
}

describe('preview sample', () => {
  it('holds the people, workspaces, channels and messages the screens expect', async () => {
    const source = newPreviewSource({ loadedAt: kLoaded });
    const snap = await source.snapshot();
    expect(snap.members).toHaveLength(7);
    expect(snap.members!.filter((m) => m.outsider).map((m) => m.customerId).sort()).toEqual(['cu-helio', 'cu-northwind']);
    expect(snap.workspaces).toHaveLength(2);
    expect(snap.workspaces![0]!.admin).toBe(true);
    expect(snap.workspaces![0]!.backups).toBeDefined();
    expect(snap.workspaces![0]!.customers).toHaveLength(3);
    const channels = snap.channels!;
    expect(channels).toHaveLength(8);
    expect(channels.filter((c) => c.kind === 'dm')).toHaveLength(2);
    expect(channels.filter((c) => c.customerId)).toHaveLength(2);
    expect(channels.some((c) => c.unread > 0 && c.mentions > 0)).toBe(true);
    expect(channels.some((c) => c.muted)).toBe(true);
    expect(channels.find((c) => c.id === snap.activeChannelId)).toBeDefined();

    const messages = await allMessages(source);
    const ordinary = messages.filter((m) => !m.control);
    expect(ordinary).toHaveLength(18);
    expect(ordinary.filter((m) => m.format === 'markdown')).toHaveLength(3);
    expect(ordinary.filter((m) => m.mentions?.length)).toHaveLength(2);
    expect(messages.filter((m) => m.control).map((m) => m.control!.kind).sort()).toEqual([
      'history_sync_requested',
      'member_joined',
    ]);
    const earliest = Math.min(...messages.map((m) => Date.parse(m.sentAt)));
    expect(earliest).toBe(Date.UTC(2026, 2, 4, 9, 30, 0));
    for (const m of messages) {
      expect(m.sentAt).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
      for (const mention of m.mentions ?? []) {
        expect(mention.start + mention.length).toBeLessThanOrEqual(m.body.length);
      }
    }
  });
});

describe('preview operations', () => {
  let source: Source;
  let clock: number;
  beforeEach(() => {
    clock = kLoaded + 60_000;
    source = newPreviewSource({ loadedAt: kLoaded, now: () => clock });
  });

  it('pages history by time and limit', async () => {
    const all = await source.history('c-eng');
    expect(all.length).toBeGreaterThan(3);
    const last3 = await source.history('c-eng', '', 3);
    expect(last3).toEqual(all.slice(-3));
    const before = await source.history('c-eng', all[2]!.sentAt);
    expect(before).toEqual(all.slice(0, 2));
    expect(await source.history('c-eng', '', 0)).toEqual(all);
    await expect(source.history('c-nope')).rejects.toThrow('That channel is not available.');
  });

  it('sends with local ids, a trimmed body, re-based mentions and a quote', async () => {
    const [first] = await source.history('c-eng');
    const long = 'x'.repeat(300);
    await source.send('c-eng', long);
    const quoted = (await source.history('c-eng')).at(-1)!;
    const sent = await source.send('c-eng', '  hello @You  ', [], {
      quoteMessageId: quoted.clientId,
      mentions: [
        { start: 8, length: 4, userId: 'u-me' },
        { start: 10, length: 9, userId: 'u-x' },
      ],
      threadParentId: first!.clientId,
    });
    expect(quoted.id).toBe('local-1');
    expect(sent).toMatchObject({ id: 'local-2', clientId: 'local-2', body: 'hello @You', authorId: 'u-me', channelId: 'c-eng' });
    expect(sent.sentAt).toBe('2026-03-04T15:31:20Z');
    expect(sent.mentions).toEqual([{ start: 6, length: 4, userId: 'u-me' }]);
    expect(sent.threadParentId).toBe(first!.clientId);
    expect(sent.quote!.text).toBe('x'.repeat(240) + '…');
    expect(sent.quote!.messageId).toBe('local-1');
    expect((await source.history('c-eng')).at(-1)).toEqual(sent);
    await expect(source.send('c-eng', '  \n')).rejects.toThrow('There is nothing to send.');
  });

  it('keeps sent attachments with their kind and size', async () => {
    const sent = await source.send('c-general', '', [
      { name: 'a.png', mime: 'IMAGE/PNG; q=1', data: 'YWJj', preview: 'eHk=', previewMime: 'image/jpeg', width: 4, height: 3 },
      { name: 'memo.ogg', mime: 'audio/ogg', data: 'YQ==' },
      { name: 'notes', mime: '', data: '' },
    ]);
    expect(sent.attachments).toEqual([
      { id: 'local-1-0', kind: 'image', name: 'a.png', mime: 'IMAGE/PNG; q=1', size: 3, width: 4, height: 3, preview: 'data:image/jpeg;base64,eHk=' },
      { id: 'local-1-1', kind: 'voice_note', name: 'memo.ogg', mime: 'audio/ogg', size: 1 },
      { id: 'local-1-2', kind: 'file', name: 'notes', mime: '', size: 0 },
    ]);
    await expect(source.attachment(sent.id, 'local-1-1')).resolves.toEqual({ name: 'memo.ogg', mime: 'audio/ogg', data: 'YQ==' });
    await expect(source.attachment(sent.id, 'nope')).rejects.toThrow('no such attachment: nope');
  });

  it('toggles the user reaction and drops an emptied one', async () => {
    const target = (await source.history('c-general'))[0]!;
    await source.react('c-general', target.clientId!, '🎉', true);
    await source.react('c-general', target.clientId!, '👀', true);
    expect((await source.history('c-general'))[0]!.reactions).toEqual([
      { emoji: '🎉', userIds: ['u-me'] },
      { emoji: '👀', userIds: ['u-me'] },
    ]);
    await source.react('c-general', target.clientId!, '🎉', false);
    expect((await source.history('c-general'))[0]!.reactions).toEqual([{ emoji: '👀', userIds: ['u-me'] }]);
    await source.react('c-general', target.clientId!, '👀', false);
    expect((await source.history('c-general'))[0]!.reactions).toBeUndefined();
  });

  it('deletes only the user own messages', async () => {
    const list = await source.history('c-general');
    const theirs = list.find((m) => m.authorId !== 'u-me')!;
    const mine = list.find((m) => m.authorId === 'u-me')!;
    await expect(source.deleteMessage('c-general', theirs.clientId!)).rejects.toThrow(
      'Only the person who wrote a message can delete it.',
    );
    await source.deleteMessage('c-general', mine.clientId!);
    const after = (await source.history('c-general')).find((m) => m.id === mine.id)!;
    expect(after).toMatchObject({ deleted: true, body: '' });
    expect(await source.history('c-general')).toHaveLength(list.length);
  });

  it('forwards a copy with its origin, and refuses a missing or empty one', async () => {
    const original = (await source.history('c-general'))[0]!;
    const copy = await source.forwardMessage('c-general', original.clientId!, 'c-design');
    expect(copy).toMatchObject({ id: 'local-1', channelId: 'c-design', body: original.body, forward: { authorId: original.authorId, sentAt: original.sentAt } });
    await expect(source.forwardMessage('c-general', 'gone', 'c-design')).rejects.toThrow('That message is no longer available.');
    await source.logCall('c-general', { media: 'audio', outcome: 'missed', durationMs: 0 });
    const call = (await source.history('c-general')).at(-1)!;
    expect(call).toMatchObject({ id: 'local-2', control: { kind: 'call', callMedia: 'audio', callOutcome: 'missed' } });
    await expect(source.forwardMessage('c-general', call.clientId!, 'c-design')).rejects.toThrow('There is nothing to send.');
  });

  it('mutes known channels only', async () => {
    await expect(source.setMuted('c-general', true)).resolves.toMatchObject({ id: 'c-general', muted: true });
    expect((await source.snapshot()).channels!.find((c) => c.id === 'c-general')!.muted).toBe(true);
    await expect(source.setMuted('c-x', true)).rejects.toThrow('no such channel: c-x');
  });

  it('answers the session calls with a ready preview session', async () => {
    for (const call of [
      () => source.state(),
      () => source.unlock('pw'),
      () => source.startSignIn('s', 'e'),
      () => source.completeSignIn('123456'),
      () => source.cancelSignIn(),
      () => source.signInWithZav('s'),
      () => source.signOut(),
      () => source.completeLinkSignIn(),
      () => source.cancelLinkSignIn(),
      () => source.switchAccount('x'),
    ]) {
      const state = await call();
      expect(state).toMatchObject({ stage: 'ready', preview: true, hasAccount: true, connected: true });
      expect(state.accounts).toEqual([expect.objectContaining({ label: 'Preview', initials: 'PR', connected: true })]);
    }
    await expect(source.zavEnabled()).resolves.toBe(false);
    await expect(source.adminUrl()).resolves.toBe('');
    await expect(source.notificationsAvailable()).resolves.toBe(false);
  });

  it('refuses what needs an account with the exact sentences', async () => {
    const cases: Array<[string, () => Promise<unknown>, string]> = [
      ['openDeviceLink', () => source.openDeviceLink(), kPreviewRefusal],
      ['startLinkSignIn', () => source.startLinkSignIn('s'), kPreviewRefusal],
      ['addAccount', () => source.addAccount(), kPreviewRefusal],
      ['createChannel', () => source.createChannel('w-1', 'n', '', false, []), kPreviewRefusal],
      ['joinChannel', () => source.joinChannel('c-random'), kPreviewRefusal],
      ['acceptHistorySync', () => source.acceptHistorySync('c', 'r'), kPreviewRefusal],
      ['setUpLocalAgent', () => source.setUpLocalAgent('k', '/tmp', []), kPreviewRefusal],
      ['screen', () => source.screen('c-eng', 'watch'), 'There is no computer to watch in the preview.'],
      ['nook', () => source.nook('c-eng'), 'Nooks need a signed-in account; this is preview data (c-eng)'],
      ['inviteToNook', () => source.inviteToNook('c-eng', 'u'), 'Inviting a co-worker needs a signed-in account; this is preview data'],
    ];
    for (const [name, call, sentence] of cases) {
      await expect(call(), name).rejects.toThrow(sentence);
    }
  });

  it('lists browsable channels and members', async () => {
    const browse = await source.browseChannels('w-1');
    const names = browse.map((c) => c.name);
    expect(names).toEqual([...names].sort());
    expect(names).toEqual(expect.arrayContaining(['general', 'engineering', 'random', 'releases']));
    expect(browse.every((c) => c.kind === 'public')).toBe(true);
    expect(await source.members('w-1')).toHaveLength(7);
    expect(await source.channelMembers('c-eng')).toHaveLength(7);
    expect((await source.channelMembers('c-dm-mara')).map((u) => u.id)).toEqual(['u-me', 'u-mara']);
  });
});
