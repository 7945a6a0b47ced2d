import { describe, expect, it } from 'vitest';

import type { Mention, User } from '../source/types';
import {
  findTrigger,
  mentionsUser,
  pickEntry,
  pickerEntries,
  prepareBody,
  shiftRanges,
  validRanges,
} from './mentions';

const member = (id: string, name: string, handle: string): User => ({
  id,
  name,
  handle,
  initials: '',
  presence: 'active',
});

const kMembers = [
  member('u1', 'Ada Park', 'ada'),
  member('u2', 'Hana Kim', 'hk'),
  member('u3', 'Noah Hill', 'noah'),
  member('u4', 'Zoe Brandt', 'zoeh'),
  member('u5', 'Bea Stone', 'bea'),
  member('u6', 'Hugo Roy', 'hugo'),
];

describe('validRanges', () => {
  it('drops invalid ranges and sorts the rest', () => {
    const ranges = [
      { start: 6, length: 3, userId: 'b' },
      { start: 0, length: 4, userId: 'a' },
      { start: -1, length: 2, userId: 'x' },
      { start: 1.5, length: 2, userId: 'x' },
      { start: 2, length: 0, userId: 'x' },
      { start: 8, length: 3, userId: 'x' },
      { start: 1, length: 2, userId: '' },
      { start: 1, length: Number.NaN, userId: 'x' },
    ];
    expect(validRanges(ranges, 10)).toEqual([
      { start: 0, length: 4, userId: 'a' },
      { start: 6, length: 3, userId: 'b' },
    ]);
    expect(validRanges(null, 10)).toEqual([]);
  });
});

describe('prepareBody', () => {
  it('trims and moves ranges back by the white space removed in front', () => {
    // "\n  @Ada hi 😀  " — the emoji is two code units.
    const text = '\n  @Ada hi 😀 @Bea  ';
    const ranges: Mention[] = [
      { start: 3, length: 4, userId: 'u1' },
      { start: 14, length: 4, userId: 'u5' },
      { start: 0, length: 2, userId: 'gone' },
      { start: 17, length: 4, userId: 'past-end' },
    ];
    expect(prepareBody(text, ranges)).toEqual({
      body: '@Ada hi 😀 @Bea',
      mentions: [
        { start: 0, length: 4, userId: 'u1' },
        { start: 11, length: 4, userId: 'u5' },
      ],
    });
  });
});

describe('mentionsUser', () => {
  it.each<[string, Mention[] | undefined, string, string, boolean]>([
    ['own id', [{ start: 0, length: 2, userId: 'me' }], 'other', 'me', true],
    ['channel', [{ start: 0, length: 2, userId: '@channel' }], 'other', 'me', true],
    ['here', [{ start: 0, length: 2, userId: '@here' }], 'other', 'me', true],
    ['someone else', [{ start: 0, length: 2, userId: 'u9' }], 'other', 'me', false],
    ['own message', [{ start: 0, length: 2, userId: '@channel' }], 'me', 'me', false],
    ['user unknown', [{ start: 0, length: 2, userId: '@here' }], 'other', '', false],
    ['no mentions', undefined, 'other', 'me', false],
  ])('%s', (_name, mentions, authorId, userId, want) => {
    expect(mentionsUser({ authorId, mentions }, userId)).toBe(want);
  });
});

describe('findTrigger', () => {
  it.each<[string, string, number | null, string?]>([
    ['at the start', '@', 0, ''],
    ['after a space', 'hi @ad', 3, 'ad'],
    ['after a bracket', '(@ad', 1, 'ad'],
    ['after a letter', 'mail@ad', null],
    ['with a line break', 'hi @a\nb', null],
    ['query of 40', '@' + 'x'.repeat(40), 0, 'x'.repeat(40)],
    ['query of 41', '@' + 'x'.repeat(41), null],
    ['query with a space', 'hi @Ada P', 3, 'Ada P'],
  ])('%s', (_name, text, at, query) => {
    const trigger = findTrigger(text, text.length);
    expect(trigger).toEqual(at === null ? null : { at, query });
  });

  it('looks only before the caret', () => {
    expect(findTrigger('@ad later', 3)).toEqual({ at: 0, query: 'ad' });
    expect(findTrigger('x @', 2)).toBeNull();
  });
});

describe('pickerEntries', () => {
  it.each<[string, string[]]>([
    // Nothing typed: every member by name, no special entries.
    ['', ['Ada Park', 'Bea Stone', 'Hana Kim', 'Hugo Roy', 'Noah Hill', 'Zoe Brandt']],
    // Name or handle starts with it, then a word of the name, then contains, then "here".
    ['h', ['Hana Kim', 'Hugo Roy', 'Noah Hill', 'Zoe Brandt', 'here']],
    ['  CH ', ['channel']],
    ['hil', ['Noah Hill']],
    ['zzz', []],
  ])('query %j', (query, labels) => {
    expect(pickerEntries(kMembers, query).map((e) => e.label)).toEqual(labels);
  });

  it('stops at eight entries and gives hints', () => {
    const many = Array.from({ length: 10 }, (_, i) => member(`m${i}`, `Cora ${i}`, `c${i}`));
    const entries = pickerEntries(many, 'c');
    expect(entries).toHaveLength(8);
    expect(entries[0]).toEqual({ id: 'm0', label: 'Cora 0', hint: '@c0' });
    expect(pickerEntries(kMembers, 'he').at(-1)).toEqual({ id: '@here', label: 'here', hint: 'Notify everyone who is around' });
  });
});

describe('pickEntry and shiftRanges', () => {
  it('replaces the query and records the range, moving later ones', () => {
    const text = 'hi @ha and @Bea';
    const ranges = [{ start: 11, length: 4, userId: 'u5' }];
    const trigger = findTrigger(text, 6)!;
    const picked = pickEntry(text, 6, ranges, trigger, { id: 'u2', label: 'Hana Kim', hint: '@hk' });
    expect(picked.text).toBe('hi @Hana Kim  and @Bea');
    expect(picked.caret).toBe(13);
    expect(picked.mentions).toEqual([
      { start: 3, length: 9, userId: 'u2' },
      { start: 18, length: 4, userId: 'u5' },
    ]);
  });

  it('keeps, moves or drops ranges around an edit', () => {
    const ranges = [
      { start: 0, length: 4, userId: 'a' },
      { start: 10, length: 4, userId: 'b' },
    ];
    const cases: Array<[string, number, number, number, Mention[]]> = [
      ['typing before moves', 5, 0, 2, [ranges[0]!, { start: 12, length: 4, userId: 'b' }]],
      ['typing right after stays', 4, 0, 1, [ranges[0]!, { start: 11, length: 4, userId: 'b' }]],
      ['typing at its start moves it', 10, 0, 1, [ranges[0]!, { start: 11, length: 4, userId: 'b' }]],
      ['deleting inside drops', 11, 1, 0, [ranges[0]!]],
      ['replacing across both drops both', 2, 10, 1, []],
    ];
    for (const [name, from, removed, inserted, want] of cases) {
      expect(shiftRanges(ranges, from, removed, inserted), name).toEqual(want);
    }
  });
});
