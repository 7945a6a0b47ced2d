// How times, durations, sizes and periods are written, in the user's locale.

const kFiveMinutesMs = 300_000;

// Building a locale formatter is far slower than using one, and lists format a time for every
// row, so each format's formatter is made once and kept. The results are those of the matching
// toLocale… calls, "Invalid Date" included.
const kTime: Intl.DateTimeFormatOptions = { hour: 'numeric', minute: '2-digit' };
const kFullDateTime: Intl.DateTimeFormatOptions = { dateStyle: 'full', timeStyle: 'short' };
const kMonthDay: Intl.DateTimeFormatOptions = { month: 'long', day: 'numeric' };
const kShortMonthDay: Intl.DateTimeFormatOptions = { month: 'short', day: 'numeric' };
const kLongDate: Intl.DateTimeFormatOptions = { day: 'numeric', month: 'long', year: 'numeric' };
const formatters = new Map<Intl.DateTimeFormatOptions, Intl.DateTimeFormat>();

function local(options: Intl.DateTimeFormatOptions, date: Date): string {
  if (Number.isNaN(date.getTime())) return 'Invalid Date';
  let formatter = formatters.get(options);
  if (formatter === undefined) {
    formatter = new Intl.DateTimeFormat(undefined, options);
    formatters.set(options, formatter);
  }
  return formatter.format(date);
}

export function messageTime(date: Date): string {
  return local(kTime, date);
}

export function fullDateTime(date: Date): string {
  return local(kFullDateTime, date);
}

function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

/** The day divider before a message, or null when the previous visible one is on the same day. */
export function dayDivider(sent: Date, previous: Date | null, now: Date): string | null {
  if (previous !== null && sameDay(sent, previous)) return null;
  if (sameDay(sent, now)) return 'Today';
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (sameDay(sent, yesterday)) return 'Yesterday';
  return local(kMonthDay, sent);
}

export interface Groupable {
  authorId: string;
  sentAt: Date;
  control: boolean;
}

/** Whether a message joins the previous visible one (no avatar, name or time of its own). */
export function joinsPrevious(message: Groupable, previous: Groupable | null): boolean {
  if (previous === null || previous.control || previous.authorId !== message.authorId) return false;
  const gap = message.sentAt.getTime() - previous.sentAt.getTime();
  return gap >= 0 && gap < kFiveMinutesMs && sameDay(message.sentAt, previous.sentAt);
}

/** The age of a thread's last reply. */
export function replyAge(sent: Date, now: Date): string {
  const minutes = Math.round((now.getTime() - sent.getTime()) / 60_000);
  if (minutes < 1) return 'just now';
  if (minutes < 60) return minutes + 'm ago';
  const hours = Math.round(minutes / 60);
  if (hours < 24) return hours + 'h ago';
  return local(kShortMonthDay, sent);
}

/** A call's duration, or '' for none. */
export function callDuration(ms: number): string {
  if (!(ms > 0)) return '';
  const total = Math.max(1, Math.round(ms / 1000));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const seconds = total % 60;
  if (hours > 0) return hours + 'h ' + minutes + 'm';
  if (minutes > 0) return minutes + 'm ' + seconds + 's';
  return seconds + 's';
}

const KB = 1024;
const MB = 1024 * 1024;
const GB = 1024 * 1024 * 1024;

/** An attachment's size. */
export function fileSize(bytes: number): string {
  if (bytes < KB) return bytes + ' B';
  if (bytes < MB) return Math.round(bytes / KB) + ' KB';
  if (bytes < GB) return (bytes / MB).toFixed(1) + ' MB';
  return (bytes / GB).toFixed(1) + ' GB';
}

/** A file waiting in the composer: the same without the gigabyte step. */
export function waitingFileSize(bytes: number): string {
  if (bytes < KB) return bytes + ' B';
  if (bytes < MB) return Math.round(bytes / KB) + ' KB';
  return (bytes / MB).toFixed(1) + ' MB';
}

/** A person's backup size. */
export function backupSize(bytes: number): string {
  if (bytes < KB) return bytes + ' B';
  if (bytes < MB) return (bytes / KB).toFixed(0) + ' KB';
  if (bytes < GB) return (bytes / MB).toFixed(1) + ' MB';
  return (bytes / GB).toFixed(2) + ' GB';
}

export function backupDate(date: Date): string {
  return local(kLongDate, date);
}

export const kRetentionChoices = [90, 180, 365, 730, 1095, 1825, 2555];

/** A retention period. */
export function retention(days: number): string {
  if (days >= 365 && days % 365 === 0) {
    const years = days / 365;
    return years === 1 ? '1 year' : years + ' years';
  }
  if (days >= 365) return (days / 365).toFixed(1) + ' years';
  return days + ' days';
}

/** A channel name as it will be created. */
export function channelName(typed: string): string {
  return typed.trim().toLowerCase().replace(/^#+/, '').replace(/\s+/g, '-');
}
