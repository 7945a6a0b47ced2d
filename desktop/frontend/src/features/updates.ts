// What the update panel shows for a state of the self-updater, and what a check from the menu
// leaves as its notice.

import type { PlaceWords } from './words';

export interface UpdateFields {
  supported?: boolean;
  current?: string;
  status?: string;
  available?: string;
  canInstall?: boolean;
  canMove?: boolean;
  moveTo?: string;
  download?: string;
  error?: string;
}

export type UpdateAction = 'install' | 'move' | 'download';

export interface UpdateCard {
  title: string;
  /** The sentence under the title (the error's, after a failure). */
  text: string;
  buttons: { label: string; action: UpdateAction }[];
  /** The line about moving, when it applies. */
  note: string;
}

/** The card for a state; null while idle. */
export function updateCard(state: UpdateFields, words: PlaceWords): UpdateCard | null {
  const available = state.available ?? '';
  if (state.status === 'installing') return { title: 'Updating to ' + available + '…', text: '', buttons: [], note: '' };
  if (state.status !== 'available' && state.status !== 'error') return null;
  const failed = state.status === 'error';
  const buttons: UpdateCard['buttons'] = [];
  if (state.canInstall === true) buttons.push({ label: failed ? 'Try again' : 'Restart to update', action: 'install' });
  else if (state.canMove === true) buttons.push({ label: failed ? 'Try again' : 'Move to Applications', action: 'move' });
  if ((state.download ?? '') !== '' && (buttons.length === 0 || failed)) buttons.push({ label: 'Download', action: 'download' });
  let note = '';
  if (state.canInstall !== true && !failed) {
    if (state.canMove === true) {
      const place = (state.moveTo ?? '').startsWith(words.applicationsPrefix) ? words.applicationsFolder : words.homeApplicationsFolder;
      note = 'Installs ' + available + ' in your ' + place + ' and reopens Vostrel from there, so later updates are one click.';
    } else {
      note = 'Move Vostrel to your ' + words.applicationsFolder + ' to update in place.';
    }
  }
  return {
    title: failed ? 'Update failed' : 'Update available',
    text: failed ? (state.error ?? '') : 'Vostrel ' + available + ' is ready. You have ' + (state.current ?? '') + '.',
    buttons,
    note,
  };
}

/** A failed check's text: what follows the last ": " of the error, or all of it. */
export function checkFailureText(message: string): string {
  const at = message.lastIndexOf(': ');
  return at < 0 ? message : message.slice(at + 2);
}

export interface Notice {
  kind: 'checking' | 'current' | 'error';
  text: string;
}

export function noticeOf(kind: string, version = '', message = ''): Notice | null {
  switch (kind) {
    case 'checking':
      return { kind, text: 'Checking for updates…' };
    case 'current':
      return { kind, text: 'Vostrel is up to date (' + version + ').' };
    case 'error':
      return { kind, text: message };
    default:
      return null;
  }
}

/** The notice a finished check leaves: none when it found an update, else the version running. */
export function checkedNotice(state: UpdateFields): Notice | null {
  if (state.status === 'available' || state.status === 'installing') return null;
  return noticeOf('current', state.current ?? '');
}

export const kNoticeMs = 6000;
