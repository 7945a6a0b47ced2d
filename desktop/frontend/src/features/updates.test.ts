import { describe, expect, it } from 'vitest';

import { checkFailureText, checkedNotice, updateCard, type UpdateFields } from './updates';
import { kLinuxWords } from './words';

const base: UpdateFields = { supported: true, current: '1.4.0', available: '1.5.0' };
const kLink = 'https://downloads.example.test/vostrel-1.5.0.tar.gz';

describe('updateCard', () => {
  it.each<[string, UpdateFields, ReturnType<typeof updateCard>]>([
    ['idle', { ...base, status: 'idle' }, null],
    ['installing', { ...base, status: 'installing', canInstall: true }, { title: 'Updating to 1.5.0…', text: '', buttons: [], note: '' }],
    [
      'available, can install',
      { ...base, status: 'available', canInstall: true, download: kLink },
      { title: 'Update available', text: 'Vostrel 1.5.0 is ready. You have 1.4.0.', buttons: [{ label: 'Restart to update', action: 'install' }], note: '' },
    ],
    [
      'available, can move to the system folder',
      { ...base, status: 'available', canMove: true, moveTo: '/opt', download: kLink },
      {
        title: 'Update available',
        text: 'Vostrel 1.5.0 is ready. You have 1.4.0.',
        buttons: [{ label: 'Move to Applications', action: 'move' }],
        note: 'Installs 1.5.0 in your applications folder and reopens Vostrel from there, so later updates are one click.',
      },
    ],
    [
      'available, can move to the home folder',
      { ...base, status: 'available', canMove: true, moveTo: '/home/ada/.local/opt' },
      {
        title: 'Update available',
        text: 'Vostrel 1.5.0 is ready. You have 1.4.0.',
        buttons: [{ label: 'Move to Applications', action: 'move' }],
        note: 'Installs 1.5.0 in your applications folder in your home folder and reopens Vostrel from there, so later updates are one click.',
      },
    ],
    [
      'available, neither, with a link',
      { ...base, status: 'available', download: kLink },
      { title: 'Update available', text: 'Vostrel 1.5.0 is ready. You have 1.4.0.', buttons: [{ label: 'Download', action: 'download' }], note: 'Move Vostrel to your applications folder to update in place.' },
    ],
    [
      'available, neither, no link',
      { ...base, status: 'available' },
      { title: 'Update available', text: 'Vostrel 1.5.0 is ready. You have 1.4.0.', buttons: [], note: 'Move Vostrel to your applications folder to update in place.' },
    ],
    [
      'failed, can install, with a link',
      { ...base, status: 'error', canInstall: true, download: kLink, error: 'The update could not be verified.' },
      {
        title: 'Update failed',
        text: 'The update could not be verified.',
        buttons: [
          { label: 'Try again', action: 'install' },
          { label: 'Download', action: 'download' },
        ],
        note: '',
      },
    ],
    [
      'failed, can move',
      { ...base, status: 'error', canMove: true, moveTo: '/opt', error: 'Could not relaunch.' },
      { title: 'Update failed', text: 'Could not relaunch.', buttons: [{ label: 'Try again', action: 'move' }], note: '' },
    ],
  ])('%s', (_, state, card) => {
    expect(updateCard(state, kLinuxWords)).toEqual(card);
  });
});

describe('the menu check', () => {
  it.each([
    ['error calling method: UpdateService.Check: Could not reach the update server.', 'Could not reach the update server.'],
    ['check: manifest: url must be https', 'url must be https'],
    ['Could not reach the update server.', 'Could not reach the update server.'],
    ['ends with a colon:', 'ends with a colon:'],
  ])('shows %j as %j', (message, shown) => {
    expect(checkFailureText(message)).toBe(shown);
  });

  it.each<[string, UpdateFields, string | null]>([
    ['available', { ...base, status: 'available' }, null],
    ['installing', { ...base, status: 'installing' }, null],
    ['idle', { ...base, status: 'idle' }, 'Vostrel is up to date (1.4.0).'],
    ['error', { ...base, status: 'error' }, 'Vostrel is up to date (1.4.0).'],
  ])('after a check that answers %s', (_, state, text) => {
    expect(checkedNotice(state)?.text ?? null).toBe(text);
  });
});
