import { describe, expect, it } from 'vitest';

import {
  fullDateTime,
  backupDate,
  backupSize,
  callDuration,
  channelName,
  dayDivider,
  fileSize,
  joinsPrevious,
  messageTime,
  replyAge,
  retention,
  waitingFileSize,
} from './formats';

// The test run is fixed to en-US in America/New_York (see vite.config.ts).
const local = (iso: string) => new Date(iso);

describe('times', () => {
  it('writes a message time in the local zone', () => {
    expect(Intl.DateTimeFormat().resolvedOptions().timeZone).toBe('America/New_York');
    // 02:05 UTC is 21:05 the evening before in New York.
    expect(messageTime(local('2030-03-05T02:05:00Z'))).toBe('9:05 PM');
    expect(backupDate(local('2030-03-05T02:05:00Z'))).toBe('March 4, 2030');
  });

  it.each<[string, string | null, string | null]>([
    ['2030-03-04T23:30:00-05:00', null, 'Today'],
    ['2030-03-04T00:10:00-05:00', '2030-03-03T23:50:00-05:00', 'Today'],
    ['2030-03-04T09:00:00-05:00', '2030-03-04T00:00:00-05:00', null],
    ['2030-03-03T23:59:00-05:00', null, 'Yesterday'],
    ['2030-03-02T12:00:00-05:00', null, 'March 2'],
  ])('divider before %s after %s', (sent, previous, want) => {
    const now = local('2030-03-04T23:59:00-05:00');
    expect(dayDivider(local(sent), previous === null ? null : local(previous), now)).toBe(want);
  });

  it.each<[string, number, string, boolean, boolean]>([
    ['same author, 299,999 ms', 299_999, 'ada', false, true],
    ['same author, 300,000 ms', 300_000, 'ada', false, false],
    ['other author', 1000, 'bea', false, false],
    ['previous is a control message', 1000, 'ada', true, false],
  ])('grouping: %s', (_name, gap, author, control, want) => {
    const previous = { authorId: 'ada', sentAt: local('2030-03-04T10:00:00-05:00'), control };
    const next = { authorId: author, sentAt: new Date(previous.sentAt.getTime() + gap), control: false };
    expect(joinsPrevious(next, previous)).toBe(want);
  });

  it('does not group across local midnight', () => {
    const previous = { authorId: 'ada', sentAt: local('2030-03-04T23:59:00-05:00'), control: false };
    const next = { authorId: 'ada', sentAt: local('2030-03-05T00:01:00-05:00'), control: false };
    expect(joinsPrevious(next, previous)).toBe(false);
  });

  it.each<[number, string]>([
    [29_999, 'just now'],
    [30_000, '1m ago'],
    [59 * 60_000 + 29_000, '59m ago'],
    [59 * 60_000 + 30_000, '1h ago'],
    [23 * 3_600_000 + 29 * 60_000, '23h ago'],
    [23 * 3_600_000 + 30 * 60_000, 'Mar 3'],
  ])('reply age after %d ms', (ago, want) => {
    const now = local('2030-03-04T12:00:00-05:00');
    expect(replyAge(new Date(now.getTime() - ago), now)).toBe(want);
  });
});

describe('durations, sizes and periods', () => {
  it.each<[number, string]>([
    [0, ''],
    [-5, ''],
    [200, '1s'],
    [59_400, '59s'],
    [59_500, '1m 0s'],
    [61_000, '1m 1s'],
    [3_725_000, '1h 2m'],
  ])('call of %d ms', (ms, want) => {
    expect(callDuration(ms)).toBe(want);
  });

  it.each<[number, string, string, string]>([
    // bytes, attachment, waiting in the composer, backup
    [1023, '1023 B', '1023 B', '1023 B'],
    [1024, '1 KB', '1 KB', '1 KB'],
    [1_048_575, '1024 KB', '1024 KB', '1024 KB'],
    [1_048_576, '1.0 MB', '1.0 MB', '1.0 MB'],
    [1_073_741_823, '1024.0 MB', '1024.0 MB', '1024.0 MB'],
    [1_073_741_824, '1.0 GB', '1024.0 MB', '1.00 GB'],
    [5_905_580_032, '5.5 GB', '5632.0 MB', '5.50 GB'],
  ])('%d bytes', (bytes, attachment, waiting, backup) => {
    expect([fileSize(bytes), waitingFileSize(bytes), backupSize(bytes)]).toEqual([attachment, waiting, backup]);
  });

  it.each<[number, string]>([
    [90, '90 days'],
    [180, '180 days'],
    [364, '364 days'],
    [365, '1 year'],
    [400, '1.1 years'],
    [730, '2 years'],
    [2555, '7 years'],
  ])('retention of %d days', (days, want) => {
    expect(retention(days)).toBe(want);
  });

  it.each<[string, string]>([
    ['  ##Team  Plans\tQ3 ', 'team-plans-q3'],
    ['general', 'general'],
  ])('channel name %j', (typed, want) => {
    expect(channelName(typed)).toBe(want);
  });
});

describe('kept formatters', () => {
  it('write what the toLocale calls write, an invalid date included', () => {
    const dates = [new Date('2026-03-08T06:59:00Z'), new Date('2025-12-31T23:05:00Z'), new Date('not a date')];
    for (const d of dates) {
      expect(messageTime(d), String(d)).toBe(d.toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' }));
      expect(fullDateTime(d), String(d)).toBe(d.toLocaleString(undefined, { dateStyle: 'full', timeStyle: 'short' }));
    }
  });
});
