// Whether the user confirmed a workspace's first-time backup notice, kept in local storage under
// "vostrel:backup-notice:" + workspace id + ":" + the notice's start (Unix ms) + ":" + retention
// days, holding "1". A changed start or retention is a new notice.

export function backupNoticeKey(workspaceId: string, sinceMs: number, retentionDays: number): string {
  return `vostrel:backup-notice:${workspaceId}:${sinceMs}:${retentionDays}`;
}

export function noticeConfirmed(
  key: string,
  storage: Pick<Storage, 'getItem'> | undefined = globalThis.localStorage,
): boolean {
  try {
    return storage?.getItem(key) === '1';
  } catch {
    return false;
  }
}

export function confirmNotice(key: string, storage: Pick<Storage, 'setItem'> | undefined = globalThis.localStorage): void {
  try {
    storage?.setItem(key, '1');
  } catch {
    // Failing local storage shows the notice again next time.
  }
}
