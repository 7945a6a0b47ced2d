// Mention ranges: validating them, keeping them in place while text is edited, the picker that
// adds them, and whether a message mentions the user. Offsets count UTF-16 code units.

import type { Mention, Message, User } from '../source/types';

export const kChannel = '@channel';
export const kHere = '@here';

export function isSpecial(userId: string): boolean {
  return userId === kChannel || userId === kHere;
}

function validRange(m: Mention, bodyLength: number): boolean {
  return (
    Number.isInteger(m.start) &&
    Number.isInteger(m.length) &&
    m.length > 0 &&
    m.start >= 0 &&
    m.start + m.length <= bodyLength &&
    typeof m.userId === 'string' &&
    m.userId !== ''
  );
}

/** The valid ranges for a body of this length, sorted by start. */
export function validRanges(ranges: readonly Mention[] | null | undefined, bodyLength: number): Mention[] {
  return (ranges ?? []).filter((m) => validRange(m, bodyLength)).sort((a, b) => a.start - b.start);
}

/** The text and ranges to send: trimmed, ranges moved back by the white space removed in front. */
export function prepareBody(text: string, ranges: readonly Mention[]): { body: string; mentions: Mention[] } {
  const leading = text.length - text.trimStart().length;
  const body = text.trim();
  const moved = ranges.map((m) => ({ ...m, start: m.start - leading }));
  return { body, mentions: validRanges(moved, body.length) };
}

/** Whether the message mentions the user (never for the user's own messages). */
export function mentionsUser(message: Pick<Message, 'authorId' | 'mentions'>, userId: string): boolean {
  if (userId === '' || message.authorId === userId) return false;
  return (message.mentions ?? []).some((m) => m.userId === userId || isSpecial(m.userId));
}

/**
 * Keeps ranges in place across an edit that replaced `removed` code units at `from` with
 * `inserted` ones: ranges before the change stay, ranges after it move, ranges it touches go.
 */
export function shiftRanges(ranges: readonly Mention[], from: number, removed: number, inserted: number): Mention[] {
  const out: Mention[] = [];
  for (const m of ranges) {
    if (m.start + m.length <= from) out.push(m);
    else if (m.start >= from + removed) out.push({ ...m, start: m.start + inserted - removed });
  }
  return out;
}

// ---- the picker ----

export const kPickerTitle = 'Mention someone';
export const kMaxEntries = 8;
const kMaxQuery = 40;

export interface Trigger {
  /** Where the "@" is. */
  at: number;
  query: string;
}

/** The picker's trigger for this text and caret, or null when there is no picker. */
export function findTrigger(text: string, caret: number): Trigger | null {
  if (caret <= 0) return null;
  const at = text.lastIndexOf('@', caret - 1);
  if (at < 0 || caret - at > kMaxQuery + 1) return null;
  const before = text[at - 1];
  if (before !== undefined && !/\s/.test(before) && !'([{<'.includes(before)) return null;
  const query = text.slice(at + 1, caret);
  if (query.length > kMaxQuery || query.includes('\n') || query.includes('@')) return null;
  return { at, query };
}

export interface PickerEntry {
  /** A member's id, "@channel" or "@here". */
  id: string;
  label: string;
  hint: string;
}

const byName = (a: User, b: User) => a.name.localeCompare(b.name);

function score(member: User, query: string): number {
  const name = member.name.toLowerCase();
  const handle = member.handle.toLowerCase();
  if (name.startsWith(query) || handle.startsWith(query)) return 0;
  if (name.split(/\s+/).some((word) => word.startsWith(query))) return 1;
  if (name.includes(query) || handle.includes(query)) return 2;
  return -1;
}

/** The picker's entries for a query among the open channel's members. */
export function pickerEntries(members: readonly User[], rawQuery: string): PickerEntry[] {
  const query = rawQuery.trim().toLowerCase();
  let ranked: User[];
  if (query === '') {
    ranked = [...members].sort(byName);
  } else {
    ranked = members
      .map((m) => ({ m, s: score(m, query) }))
      .filter((x) => x.s >= 0)
      .sort((a, b) => a.s - b.s || byName(a.m, b.m))
      .map((x) => x.m);
  }
  const entries: PickerEntry[] = ranked.map((m) => ({ id: m.id, label: m.name, hint: '@' + m.handle }));
  if (query !== '') {
    if ('channel'.startsWith(query)) {
      entries.push({ id: kChannel, label: 'channel', hint: 'Notify everyone in this channel' });
    }
    if ('here'.startsWith(query)) {
      entries.push({ id: kHere, label: 'here', hint: 'Notify everyone who is around' });
    }
  }
  return entries.slice(0, kMaxEntries);
}

export interface Picked {
  text: string;
  caret: number;
  mentions: Mention[];
  /** The replaced part, for editors that apply the change themselves. */
  from: number;
  to: number;
  insert: string;
}

/** Replaces "@" + query with "@" + label + " " and records the new range. */
export function pickEntry(
  text: string,
  caret: number,
  mentions: readonly Mention[],
  trigger: Trigger,
  entry: PickerEntry,
): Picked {
  const insert = '@' + entry.label + ' ';
  const from = trigger.at;
  const next = text.slice(0, from) + insert + text.slice(caret);
  const kept = shiftRanges(mentions, from, caret - from, insert.length);
  kept.push({ start: from, length: entry.label.length + 1, userId: entry.id });
  return {
    text: next,
    caret: from + insert.length,
    mentions: validRanges(kept, next.length),
    from,
    to: caret,
    insert,
  };
}
