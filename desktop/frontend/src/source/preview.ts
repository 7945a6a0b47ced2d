// The page's own preview: answers every operation from the sample, keeps changes in memory, and
// refuses what needs a signed-in account.

import { kBrowseOnly, kMe, kPeople, sampleMessages, sampleSnapshot } from './sample';
import type { Source } from './source';
import { base64Size, excerpt, kindFor, rfc3339, shiftMentions } from './text';
import type {
  Attachment,
  Channel,
  FileRecord,
  LocalAgentState,
  Message,
  Quote,
  Reaction,
  State,
} from './types';

export const kPreviewRefusal = 'This is a preview — sign in to a server to do that.';

export function previewState(): State {
  return {
    accounts: [
      {
        id: 'preview',
        label: 'Preview',
        initials: 'PR',
        email: '',
        serverUrl: '',
        stage: 'ready',
        connected: true,
        unread: 0,
        active: true,
      },
    ],
    activeId: 'preview',
    stage: 'ready',
    email: '',
    serverUrl: '',
    connected: true,
    preview: true,
    hasAccount: true,
  };
}

function emptyAgent(): LocalAgentState {
  return { pending: [] };
}

function refuse(): Promise<never> {
  return Promise.reject(new Error(kPreviewRefusal));
}

function fail(sentence: string): never {
  throw new Error(sentence);
}

const clone = <T>(value: T): T => structuredClone(value);

export interface PreviewOptions {
  /** When the page loaded, in Unix milliseconds; the sample is timed from it. */
  loadedAt?: number;
  /** The clock for new messages. */
  now?: () => number;
}

export function newPreviewSource(options: PreviewOptions = {}): Source {
  const loadedAt = options.loadedAt ?? Date.now();
  const now = options.now ?? Date.now;
  const snapshot = sampleSnapshot(loadedAt);
  const channels = snapshot.channels ?? [];
  const messages = sampleMessages(loadedAt, channels);
  const files = new Map<string, FileRecord>();
  let seq = 0;

  function listOf(channel: string): Message[] {
    return messages.get(channel) ?? fail('That channel is not available.');
  }

  function quoteOf(list: Message[], clientId: string | undefined): Quote | undefined {
    if (clientId === undefined || clientId === '') return undefined;
    const quoted = list.find((m) => m.clientId === clientId);
    if (quoted === undefined) return undefined;
    return {
      messageId: clientId,
      authorId: quoted.authorId,
      sentAt: quoted.sentAt,
      text: excerpt(quoted.body, 240),
    };
  }

  function append(channel: string, fill: (message: Message) => void): Message {
    const list = listOf(channel);
    seq += 1;
    const id = `local-${seq}`;
    const message: Message = {
      id,
      clientId: id,
      accountId: '',
      channelId: channel,
      authorId: kMe,
      body: '',
      sentAt: rfc3339(now()),
      pending: false,
      failed: false,
    };
    fill(message);
    list.push(message);
    return clone(message);
  }

  const source: Source = {
    live: false,
    snapshot: async () => clone(snapshot),
    history: async (channel, before = '', limit = 50) => {
      let list = listOf(channel);
      if (before !== '') {
        const end = Date.parse(before);
        if (Number.isNaN(end)) fail(`cannot parse time ${JSON.stringify(before)}`);
        list = list.filter((m) => Date.parse(m.sentAt) < end);
      }
      const count = limit > 0 ? limit : 50;
      return clone(list.slice(Math.max(0, list.length - count)));
    },
    send: async (channel, text, outgoing = [], options = {}) => {
      const list = listOf(channel);
      const body = text.trim();
      if (body === '' && outgoing.length === 0) fail('There is nothing to send.');
      const shift = text.length - text.trimStart().length;
      return append(channel, (message) => {
        message.body = body;
        const mentions = shiftMentions(options.mentions, shift, body.length);
        if (mentions !== undefined) message.mentions = mentions;
        if (options.threadParentId) message.threadParentId = options.threadParentId;
        if (options.format) message.format = options.format;
        const quote = quoteOf(list, options.quoteMessageId);
        if (quote !== undefined) message.quote = quote;
        if (outgoing.length > 0) {
          message.attachments = outgoing.map((file, k): Attachment => {
            const id = `${message.id}-${k}`;
            files.set(id, { name: file.name, mime: file.mime, data: file.data });
            const attachment: Attachment = {
              id,
              kind: kindFor(file.mime),
              name: file.name,
              mime: file.mime,
              size: base64Size(file.data),
            };
            if (file.width) attachment.width = file.width;
            if (file.height) attachment.height = file.height;
            if (file.preview) {
              const type = file.previewMime || 'application/octet-stream';
              attachment.preview = `data:${type};base64,${file.preview}`;
            }
            return attachment;
          });
        }
      });
    },
    react: async (channel, clientId, emoji, add) => {
      if (clientId === '' || emoji === '') fail('That message cannot be reacted to.');
      const message = listOf(channel).find((m) => m.clientId === clientId);
      if (message === undefined) return;
      const reactions: Reaction[] = message.reactions ?? [];
      const existing = reactions.find((r) => r.emoji === emoji);
      if (existing === undefined) {
        if (add) reactions.push({ emoji, userIds: [kMe] });
      } else {
        existing.userIds = existing.userIds.filter((u) => u !== kMe);
        if (add) existing.userIds.push(kMe);
      }
      const kept = reactions.filter((r) => r.userIds.length > 0);
      if (kept.length > 0) message.reactions = kept;
      else delete message.reactions;
    },
    screen: async () => fail('There is no computer to watch in the preview.'),
    deleteMessage: async (channel, clientId) => {
      const message = listOf(channel).find((m) => m.clientId === clientId);
      if (message === undefined) return;
      if (message.authorId !== kMe) fail('Only the person who wrote a message can delete it.');
      message.deleted = true;
      message.body = '';
      delete message.attachments;
      delete message.reactions;
      delete message.quote;
    },
    forwardMessage: async (channel, clientId, target) => {
      const original = messages.get(channel)?.find((m) => m.clientId === clientId);
      if (original === undefined) fail('That message is no longer available.');
      const body = original.body.trim();
      if (body === '') fail('There is nothing to send.');
      return append(target, (message) => {
        message.body = body;
        message.forward = { authorId: original.authorId, sentAt: original.sentAt };
      });
    },
    attachment: async (_messageId, attachmentId) => {
      const file = files.get(attachmentId);
      if (file === undefined) fail(`no such attachment: ${attachmentId}`);
      return clone(file);
    },
    setMuted: async (channel, muted) => {
      const found = channels.find((c) => c.id === channel);
      if (found === undefined) fail(`no such channel: ${channel}`);
      found.muted = muted;
      return clone(found);
    },
    logCall: async (channel, record) => {
      append(channel, (message) => {
        message.control = {
          kind: 'call',
          callMedia: record.media,
          callOutcome: record.outcome,
        };
        if (record.durationMs) message.control.callDurationMs = record.durationMs;
      });
    },
    nook: async (channel) =>
      fail(`Nooks need a signed-in account; this is preview data (${channel})`),
    inviteToNook: async () =>
      fail('Inviting a co-worker needs a signed-in account; this is preview data'),

    notificationsAvailable: async () => false,
    requestNotificationPermission: async () => false,
    notify: () => {},
    setUnread: () => {},
    present: () => {},

    state: async () => previewState(),
    unlock: async () => previewState(),
    startSignIn: async () => previewState(),
    completeSignIn: async () => previewState(),
    cancelSignIn: async () => previewState(),
    signInWithZav: async () => previewState(),
    zavEnabled: async () => false,
    adminUrl: async () => '',
    signOut: async () => previewState(),

    localAgent: async () => emptyAgent(),
    setUpLocalAgent: refuse,
    setLocalAgentEnabled: async () => emptyAgent(),
    updateLocalAgent: async () => emptyAgent(),
    setLocalAgentVoiceKey: async () => emptyAgent(),
    removeLocalAgent: async () => emptyAgent(),
    answerAgentPermission: async () => emptyAgent(),
    chooseAgentFolder: refuse,

    openDeviceLink: refuse,
    pendingDeviceLink: refuse,
    approveDeviceLink: refuse,
    rejectDeviceLink: refuse,
    startLinkSignIn: refuse,
    completeLinkSignIn: async () => previewState(),
    cancelLinkSignIn: async () => previewState(),

    addAccount: refuse,
    switchAccount: async () => previewState(),
    removeAccount: refuse,
    renameAccount: refuse,

    createChannel: refuse,
    createCustomer: refuse,
    createDM: refuse,
    joinByLink: refuse,
    previewJoinLink: refuse,
    browseChannels: async (workspace) => {
      const open = channels.filter((c) => c.workspaceId === workspace && c.kind === 'public');
      const extra = kBrowseOnly.filter((c) => c.workspaceId === workspace);
      return clone([...open, ...extra].sort((a, b) => a.name.localeCompare(b.name)));
    },
    joinChannel: refuse,
    deleteChannel: refuse,
    acceptInvite: refuse,
    members: async () => clone(kPeople),
    channelMembers: async (channel) => {
      const found: Channel | undefined = channels.find((c) => c.id === channel);
      if (found?.kind === 'dm') {
        return clone(kPeople.filter((p) => p.id === kMe || p.name === found.name));
      }
      return clone(kPeople);
    },

    requestHistorySync: refuse,
    offerHistorySync: refuse,
    declineHistorySync: refuse,
    acceptHistorySync: refuse,

    subscribe: () => () => {},
    subscribePresence: () => () => {},
    subscribeNooks: () => () => {},
    subscribeOpen: () => () => {},
    subscribeLocalAgent: () => () => {},
    subscribeAgentOpen: () => () => {},
  };
  return source;
}
