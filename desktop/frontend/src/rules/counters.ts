// Unread and mention counters per channel, the account's total and the dock and tray badge.

import { mentionsUser } from '../text/mentions';
import type { AccountState, Channel, Message } from '../source/types';

export interface Counter {
  unread: number;
  mentions: number;
  muted: boolean;
}

export type Counters = Record<string, Counter>;

const kUncounted = new Set(['reaction', 'message_deleted', 'progress', 'screen']);

/** Whether a new message counts at all (reactions, deletions, progress and screen notes do not). */
export function counts(message: Pick<Message, 'control'>): boolean {
  return message.control === undefined || !kUncounted.has(message.control.kind);
}

/** Counters from a snapshot, keeping the ones held locally for channels already known. */
export function fromSnapshot(held: Counters, channels: readonly Channel[]): Counters {
  const out: Counters = {};
  for (const c of channels) {
    const known = held[c.id];
    out[c.id] = known
      ? { unread: known.unread, mentions: known.mentions, muted: c.muted }
      : { unread: c.unread, mentions: c.mentions, muted: c.muted };
  }
  return out;
}

/** The counters after a new message of the view's account. */
export function countMessage(held: Counters, message: Message, openChannelId: string, userId: string): Counters {
  if (!counts(message) || message.channelId === openChannelId || message.authorId === userId) return held;
  const before = held[message.channelId] ?? { unread: 0, mentions: 0, muted: false };
  const after: Counter = {
    unread: before.unread + (before.muted ? 0 : 1),
    mentions: before.mentions + (mentionsUser(message, userId) ? 1 : 0),
    muted: before.muted,
  };
  return { ...held, [message.channelId]: after };
}

/** Opening a channel clears its counters (nothing is sent). */
export function openChannel(held: Counters, channelId: string): Counters {
  const before = held[channelId];
  if (before === undefined || (before.unread === 0 && before.mentions === 0)) return held;
  return { ...held, [channelId]: { ...before, unread: 0, mentions: 0 } };
}

/** The account's total: mentions of muted channels, unread messages of the others. */
export function accountTotal(held: Counters): number {
  let total = 0;
  for (const c of Object.values(held)) total += c.muted ? c.mentions : c.unread;
  return total;
}

/** The badge: the account's total plus every other, inactive account's unread count. */
export function badgeTotal(total: number, accounts: readonly AccountState[] | null, activeId: string): number {
  let sum = total;
  for (const a of accounts ?? []) if (a.id !== activeId && !a.active) sum += a.unread;
  return sum;
}

/** What the sidebar shows beside a channel, or null. */
export function channelBadge(c: Counter): string | null {
  if (c.mentions > 0) return '@' + c.mentions;
  if (c.unread > 0 && !c.muted) return String(c.unread);
  return null;
}

/** A collapsed customer group's count: its unmuted rooms' unread messages. */
export function groupUnread(rooms: readonly Counter[]): number {
  return rooms.reduce((sum, c) => sum + (c.muted ? 0 : c.unread), 0);
}

/** An inactive account's count on the rail. */
export function railCount(unread: number): string {
  return unread > 99 ? '99+' : String(unread);
}
