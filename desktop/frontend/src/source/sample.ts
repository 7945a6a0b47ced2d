// The sample model that the page's own preview serves: a signed-in user in an admin workspace
// with customers, guests, channels, direct messages and a few hours of conversation.

import { rfc3339 } from './text';
import type { Channel, Message, MessageControl, Mention, Snapshot, User } from './types';

export const kMe = 'u-me';

export const kPeople: User[] = [
  {
    id: kMe,
    name: 'You',
    handle: 'you',
    initials: 'YO',
    presence: 'active',
    title: 'Engineer',
    email: 'you@example.com',
  },
  {
    id: 'u-mara',
    name: 'Mara Lindqvist',
    handle: 'mara',
    initials: 'ML',
    presence: 'active',
    title: 'Protocol lead',
    email: 'mara@example.com',
    phone: '+46 8 555 0142',
  },
  {
    id: 'u-tomas',
    name: 'Tomas Beran',
    handle: 'tomas',
    initials: 'TB',
    presence: 'away',
    title: 'Server engineer',
    email: 'tomas@example.com',
  },
  {
    id: 'u-ines',
    name: 'Ines Duarte',
    handle: 'ines',
    initials: 'ID',
    presence: 'active',
    title: 'Product designer',
    email: 'ines@example.com',
    phone: '+351 21 555 0188',
  },
  {
    id: 'u-kofi',
    name: 'Kofi Mensah',
    handle: 'kofi',
    initials: 'KM',
    presence: 'offline',
    email: 'kofi@example.com',
  },
  {
    id: 'u-hana',
    name: 'Hana Sato',
    handle: 'hana',
    initials: 'HS',
    presence: 'active',
    title: 'Logistics manager',
    email: 'hana@northwind.example',
    outsider: true,
    customerId: 'cu-northwind',
    company: 'Northwind Freight',
  },
  {
    id: 'u-lars',
    name: 'Lars Eberhardt',
    handle: 'lars',
    initials: 'LE',
    presence: 'away',
    email: 'lars@heliograph.example',
    outsider: true,
    customerId: 'cu-helio',
    company: 'Heliograph Labs',
  },
];

const kDay = 24 * 60 * 60 * 1000;

function channel(
  id: string,
  name: string,
  kind: Channel['kind'],
  topic: string,
  memberCount: number,
  unread: number,
  mentions: number,
  muted: boolean,
  extra: Partial<Channel> = {},
): Channel {
  return { id, workspaceId: 'w-1', name, kind, topic, memberCount, unread, mentions, muted, ...extra };
}

/** Public channels that only browsing offers. */
export const kBrowseOnly: Channel[] = [
  channel('c-random', 'random', 'public', 'Links, lunch, and the rest', 6, 0, 0, false),
  channel('c-releases', 'releases', 'public', 'Release notes and rollout status', 5, 0, 0, false),
];

export function sampleSnapshot(loadedAt: number): Snapshot {
  return {
    me: { ...kPeople[0]! },
    workspaces: [
      {
        id: 'w-1',
        name: 'Vostrel Labs',
        initials: 'VL',
        admin: true,
        customers: [
          { id: 'cu-northwind', name: 'Northwind Freight' },
          { id: 'cu-helio', name: 'Heliograph Labs' },
          { id: 'cu-quarry', name: 'Quarry & Co' },
        ],
        backups: {
          orgName: 'Vostrel Labs',
          sinceMs: loadedAt - 30 * kDay,
          retentionDays: 90,
          includeFiles: true,
          fingerprint: '3F2A 91C0 7D44 E8B1 0A6F 52D9',
          admin: true,
          keyHolder: true,
          hasBackup: true,
        },
      },
      { id: 'w-2', name: 'Side Project', initials: 'SP' },
    ],
    channels: [
      channel('c-general', 'general', 'public', 'Anything and everything', 5, 0, 0, false),
      channel('c-eng', 'engineering', 'public', 'Client, server, protocol', 5, 3, 1, false),
      channel('c-crypto', 'crypto-review', 'private', 'Ratchets, prekeys, and what we got wrong', 3, 1, 0, false),
      channel('c-design', 'design', 'public', 'Shell, sidebar, everything visible', 4, 4, 0, true),
      channel('c-northwind', 'northwind-freight', 'private', 'Rollout for Northwind Freight', 4, 2, 1, false, {
        open: true,
        customerId: 'cu-northwind',
        customer: 'Northwind Freight',
      }),
      channel('c-helio', 'heliograph-labs', 'private', 'Pilot with Heliograph Labs', 3, 0, 0, false, {
        open: true,
        customerId: 'cu-helio',
        customer: 'Heliograph Labs',
      }),
      channel('c-dm-mara', 'Mara Lindqvist', 'dm', '', 2, 0, 0, false),
      channel('c-dm-tomas', 'Tomas Beran', 'dm', '', 2, 2, 0, false),
    ],
    members: kPeople.map((p) => ({ ...p })),
    activeChannelId: 'c-eng',
  };
}

interface Line {
  channel: string;
  author: string;
  minutes: number;
  body: string;
  format?: 'markdown';
  mentions?: Mention[];
  control?: MessageControl;
}

const kLines: Line[] = [
  { channel: 'c-general', author: 'u-mara', minutes: 0, body: 'Morning all. Coffee machine on floor two is fixed.' },
  { channel: 'c-general', author: 'u-tomas', minutes: 4, body: 'Finally. Standup moves to 10:15 today.' },
  { channel: 'c-general', author: kMe, minutes: 9, body: 'Thanks, I will be a few minutes late.' },
  { channel: 'c-eng', author: 'u-tomas', minutes: 12, body: 'The queue drain is back under 40 ms after the index change.' },
  {
    channel: 'c-eng',
    author: 'u-mara',
    minutes: 20,
    body: '**Release checklist** for 0.9:\n\n- prekey rotation soak\n- backup restore drill\n- `sigproto` interop run',
    format: 'markdown',
  },
  { channel: 'c-eng', author: kMe, minutes: 22, body: 'I can take the interop run this afternoon.' },
  {
    channel: 'c-eng',
    author: 'u-kofi',
    minutes: 96,
    body: '@You the websocket reconnect test flaked twice on CI, can you look?',
    mentions: [{ start: 0, length: 4, userId: kMe }],
  },
  { channel: 'c-eng', author: kMe, minutes: 101, body: 'On it. Looks like the ping timer again.' },
  {
    channel: 'c-eng',
    author: 'u-tomas',
    minutes: 104,
    body: 'Try with `--gtest_repeat=50`; it shows up in about one run in twenty.',
    format: 'markdown',
  },
  { channel: 'c-crypto', author: 'u-mara', minutes: 45, body: 'Signed prekeys now rotate every seven days; old ones stay for a grace period.' },
  {
    channel: 'c-crypto',
    author: kMe,
    minutes: 48,
    body: '',
    control: { kind: 'history_sync_requested', requestId: 'hs-preview-1' },
  },
  { channel: 'c-crypto', author: 'u-mara', minutes: 55, body: 'Please double-check the one-time prekey top-up before Friday.' },
  {
    channel: 'c-design',
    author: 'u-ines',
    minutes: 60,
    body: '> Fewer borders, more spacing.\n\nNew sidebar mocks are up, comments welcome.',
    format: 'markdown',
  },
  { channel: 'c-northwind', author: 'u-hana', minutes: 64, body: '', control: { kind: 'member_joined' } },
  {
    channel: 'c-northwind',
    author: 'u-hana',
    minutes: 66,
    body: 'Hi! @Mara Lindqvist, can our drivers use the app on shared tablets?',
    mentions: [{ start: 4, length: 15, userId: 'u-mara' }],
  },
  { channel: 'c-northwind', author: 'u-mara', minutes: 71, body: 'Yes, each tablet links as its own device. I will send the steps.' },
  { channel: 'c-helio', author: 'u-lars', minutes: 80, body: 'Pilot group is set for Monday, twelve people.' },
  { channel: 'c-dm-mara', author: 'u-mara', minutes: 70, body: 'Got a minute for the key backup review?' },
  { channel: 'c-dm-mara', author: kMe, minutes: 74, body: 'Sure, after lunch.' },
  { channel: 'c-dm-tomas', author: 'u-tomas', minutes: 88, body: 'Can you review my change to the attachment uploader?' },
];

/** The sample's messages by channel, oldest first, timed from six hours before `loadedAt`. */
export function sampleMessages(loadedAt: number, channels: Channel[]): Map<string, Message[]> {
  const base = Math.floor((loadedAt - 6 * 60 * 60 * 1000) / 60000) * 60000;
  const byChannel = new Map<string, Message[]>(channels.map((c) => [c.id, []]));
  kLines.forEach((line, index) => {
    const id = `m-${index + 1}`;
    const message: Message = {
      id,
      clientId: id,
      accountId: '',
      channelId: line.channel,
      authorId: line.author,
      body: line.body,
      sentAt: rfc3339(base + line.minutes * 60000),
      pending: false,
      failed: false,
    };
    if (line.format !== undefined) message.format = line.format;
    if (line.mentions !== undefined) message.mentions = line.mentions;
    if (line.control !== undefined) message.control = line.control;
    byChannel.get(line.channel)?.push(message);
  });
  for (const list of byChannel.values()) list.sort((a, b) => a.sentAt.localeCompare(b.sentAt));
  return byChannel;
}
