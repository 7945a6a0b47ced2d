import { describe, expect, it } from 'vitest';

import { canUseCode, checkPasses, codeGroups, orgName, pickGroups, retentionNote } from './backups';

const kCode = 'K7QP-3MZT-W9XD-4FHB-R2NC-8VYJ-6GMA-TE5V-PQ4M-ZK3W-1BC0-HJ7N-SX2Y-9DRT';

describe('retentionNote', () => {
  it.each([
    ['raised', 365, 730, 'Everybody will be shown the notice again.'],
    ['lowered', 365, 180, ''],
    ['unchanged', 365, 365, ''],
  ])('%s', (_, saved, chosen, note) => {
    expect(retentionNote(saved, chosen)).toBe(note);
  });
});

describe('canUseCode', () => {
  it.each([
    ['49 characters', 'A'.repeat(49), false],
    ['50 characters', 'A'.repeat(50), true],
    ['49 characters padded with blanks', '  ' + 'A'.repeat(49) + ' \n', false],
    ['50 characters padded with blanks', '  ' + 'A'.repeat(50) + '  ', true],
    ['a whole code of 69 characters', kCode, true],
  ])('%s', (_, typed, usable) => {
    expect(canUseCode(typed)).toBe(usable);
  });
});

describe('orgName', () => {
  it.each([
    [{ orgName: 'Harbor Ltd' }, 'Harbor Ltd'],
    [{ orgName: '' }, 'Your organisation'],
    [undefined, 'Your organisation'],
  ])('%j', (notice, name) => {
    expect(orgName(notice)).toBe(name);
  });
});

describe('the recovery code check', () => {
  const asked = [1, 4, 8];
  const groups = codeGroups(kCode);

  it.each([
    ['as shown', groups[1], groups[4], groups[8], true],
    ['in small letters', groups[1].toLowerCase(), groups[4].toLowerCase(), groups[8], true],
    ['with spaces around', ' ' + groups[1] + ' ', '\t' + groups[4], groups[8] + '  ', true],
    ['one group wrong', groups[1], groups[5], groups[8], false],
    ['groups in another order', groups[4], groups[1], groups[8], false],
    ['one left empty', groups[1], '', groups[8], false],
    ['a space inside a group', groups[1], groups[4].slice(0, 2) + ' ' + groups[4].slice(2, 3), groups[8], false],
  ])('%s', (_, a, b, c, passes) => {
    expect(checkPasses(kCode, asked, [a, b, c])).toBe(passes);
  });

  it('draws three different groups once and lists them in order', () => {
    const draws = [0.95, 0.95, 0.1];
    let next = 0;
    const picked = pickGroups(10, () => draws[next++]);
    expect(next).toBe(3);
    // 0.95 of 10 is group 9; 0.95 of the nine left is group 8; 0.1 of eight is group 0.
    expect(picked).toEqual([0, 8, 9]);
    for (let seed = 0; seed < 50; seed++) {
      const groupsPicked = pickGroups(groups.length);
      expect(new Set(groupsPicked).size).toBe(3);
      expect([...groupsPicked].sort((a, b) => a - b)).toEqual(groupsPicked);
    }
  });

  it('asks for every group of a code with fewer than three', () => {
    expect(pickGroups(2, () => 0)).toEqual([0, 1]);
    expect(checkPasses('AB-CD', [0, 1], ['ab', 'cd'])).toBe(true);
    expect(checkPasses('AB-CD', [], [])).toBe(false);
  });
});
