import { describe, expect, it } from 'vitest';

import { accountStatus, leadSentence, offerDiscard, otherAccounts, shouldPoll } from './session';
import type { AccountState, Stage, State } from './source/types';

function account(id: string, stage: Stage, connected = false): AccountState {
  return { id, label: id, initials: '', email: '', serverUrl: '', stage, connected, unread: 0, active: false };
}

function state(stage: Stage, over: Partial<State> = {}): State {
  return {
    accounts: [account('a', stage)],
    activeId: 'a',
    stage,
    email: '',
    serverUrl: '',
    connected: false,
    preview: false,
    hasAccount: false,
    ...over,
  };
}

describe('shouldPoll', () => {
  it.each<[string, State | null, boolean]>([
    ['before the first answer', null, false],
    ['active account ready', state('ready'), true],
    ['another account ready', state('locked', { accounts: [account('a', 'locked'), account('b', 'ready')] }), true],
    ['nobody ready', state('signed-out', { accounts: [account('a', 'signed-out'), account('b', 'locked')] }), false],
    ['no accounts at all', state('locked', { accounts: null }), false],
  ])('%s', (_name, s, want) => {
    expect(shouldPoll(s)).toBe(want);
  });
});

describe('leadSentence', () => {
  it.each<[string, State, boolean, string]>([
    ['locked, no account', state('locked'), false, 'Choose a passphrase. It encrypts everything this device keeps.'],
    ['locked, account', state('locked', { hasAccount: true }), false, 'Unlock this device to carry on.'],
    ['awaiting code', state('awaiting-code', { email: 'a@b.c' }), false, 'We sent a code to a@b.c.'],
    ['signed out', state('signed-out'), false, 'Sign in to your workspace.'],
    ['signed out, linking', state('signed-out'), true, 'Scan this with a device you are already signed in on.'],
  ])('%s', (_name, s, linking, want) => {
    expect(leadSentence(s, linking)).toBe(want);
  });
});

describe('other accounts', () => {
  it('reads each stage', () => {
    expect(accountStatus(account('x', 'ready', true))).toBe('signed in');
    expect(accountStatus(account('x', 'ready', false))).toBe('reconnecting');
    expect(accountStatus(account('x', 'locked'))).toBe('locked');
    expect(accountStatus(account('x', 'signed-out'))).toBe('signed out');
    expect(accountStatus(account('x', 'awaiting-code'))).toBe('signed out');
  });

  it('lists none with one account, and offers discarding only a fresh account beside others', () => {
    expect(otherAccounts(state('signed-out'))).toEqual([]);
    expect(offerDiscard(state('signed-out'))).toBe(false);
    const two = { accounts: [account('a', 'signed-out'), account('b', 'ready')] };
    expect(otherAccounts(state('signed-out', two)).map((a) => a.id)).toEqual(['b']);
    expect(offerDiscard(state('signed-out', two))).toBe(true);
    expect(offerDiscard(state('signed-out', { ...two, email: 'a@b.c' }))).toBe(false);
    expect(offerDiscard(state('locked', { ...two, hasAccount: true }))).toBe(false);
  });
});
