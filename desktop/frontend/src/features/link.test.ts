import { describe, expect, it } from 'vitest';

import type { LinkRequest } from '../source/types';
import { deviceName, fingerprintGroups, linkExpiry, pollEnds } from './link';

function request(over: Partial<LinkRequest>): LinkRequest {
  return { status: 1, name: '', platform: 'Linux', fingerprint: '', claimed: false, ...over };
}

describe('fingerprintGroups', () => {
  it.each([
    ['a1b2c3d4e5f60718293a4b5c6d7e8f90', 'a1b2 c3d4 e5f6 0718'],
    ['a1b2c3d4e5f60718', 'a1b2 c3d4 e5f6 0718'],
    ['a1b2c3d4e5', 'a1b2 c3d4 e5'],
    ['', ''],
  ])('%s reads %s', (fingerprint, shown) => {
    expect(fingerprintGroups(fingerprint)).toBe(shown);
  });
});

describe('linkExpiry', () => {
  it.each([
    ['2030-01-01T09:02:00Z', Date.UTC(2030, 0, 1, 9, 2, 0)],
    // The zero time that stands for an expiry the server's answer did not give.
    ['0001-01-01T00:00:00Z', null],
    ['', null],
    ['soon', null],
  ])('%s', (text, expected) => {
    expect(linkExpiry(text)).toBe(expected);
  });
});

describe('a poll answer', () => {
  it.each([
    { status: 0, claimed: false, ends: false },
    { status: 1, claimed: false, ends: false },
    { status: 2, claimed: true, ends: true },
    { status: 3, claimed: false, ends: true },
    { status: 4, claimed: false, ends: true },
  ])('status $status ends polling: $ends', ({ status, claimed, ends }) => {
    expect(pollEnds(request({ status, claimed }))).toBe(ends);
  });

  it.each([
    ['Kai’s laptop', 'Kai’s laptop'],
    ['', 'An unnamed device'],
    ['   ', 'An unnamed device'],
  ])('names %j as %j', (name, shown) => {
    expect(deviceName(request({ name }))).toBe(shown);
  });
});
