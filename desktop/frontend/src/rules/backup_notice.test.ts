import { describe, expect, it } from 'vitest';

import { backupNoticeKey, confirmNotice, noticeConfirmed } from './backup_notice';

describe('backup notice confirmation', () => {
  it('is kept per workspace, start and retention', () => {
    const store = new Map<string, string>();
    const storage = { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v) };
    const key = backupNoticeKey('w1', 1_900_000_000_000, 365);
    expect(key).toBe('vostrel:backup-notice:w1:1900000000000:365');
    expect(noticeConfirmed(key, storage)).toBe(false);
    confirmNotice(key, storage);
    expect([...store]).toEqual([[key, '1']]);
    expect(noticeConfirmed(key, storage)).toBe(true);
    expect(noticeConfirmed(backupNoticeKey('w1', 1_900_000_000_000, 730), storage)).toBe(false);
  });

  it('ignores failing storage', () => {
    const broken = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('denied');
      },
    };
    expect(noticeConfirmed('k', broken)).toBe(false);
    expect(() => confirmNotice('k', broken)).not.toThrow();
  });
});
