import { describe, expect, it } from 'vitest';

import { tintOf } from './tint';

describe('tintOf', () => {
  it.each([
    // 'a' = 97; 97 mod 5 = 2.
    ['a', 'emerald'],
    // 31 × 97 + 98 = 3105; mod 5 = 0.
    ['ab', 'sky'],
    // 31 × 117 + 49 = 3676; mod 5 = 1.
    ['u1', 'violet'],
    // Passes 2^31 at the fifth step and wraps: h = -836031819; |h| mod 5 = 4.
    ['user-7', 'rose'],
    // 609662147 after wrapping twice; mod 5 = 2.
    ['@channel', 'emerald'],
    ['', 'sky'],
  ])('%j is %s', (id, tint) => {
    expect(tintOf(id)).toBe(tint);
  });
});
