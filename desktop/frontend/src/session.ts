// The root's session view: the last State, loading and busy flags, the error text, and what the
// sign-in screen offers.

import { useCallback, useEffect, useRef, useState } from 'react';

import { kGenericFailure, messageOf } from './source/errors';
import type { Source } from './source/source';
import type { AccountState, LinkTicket, State } from './source/types';

export const kPollIntervalMs = 5000;

/** `state` is polled while the session or any account is ready. */
export function shouldPoll(state: State | null): boolean {
  if (state === null) return false;
  return state.stage === 'ready' || (state.accounts ?? []).some((a) => a.stage === 'ready');
}

/** The lead sentence of the sign-in screen. */
export function leadSentence(state: State, linking: boolean): string {
  switch (state.stage) {
    case 'locked':
      return state.hasAccount
        ? 'Unlock this device to carry on.'
        : 'Choose a passphrase. It encrypts everything this device keeps.';
    case 'awaiting-code':
      return `We sent a code to ${state.email}.`;
    default:
      return linking
        ? 'Scan this with a device you are already signed in on.'
        : 'Sign in to your workspace.';
  }
}

/** How another account's line reads in the sign-in screen's list. */
export function accountStatus(account: AccountState): string {
  switch (account.stage) {
    case 'ready':
      return account.connected ? 'signed in' : 'reconnecting';
    case 'locked':
      return 'locked';
    default:
      return 'signed out';
  }
}

export function otherAccounts(state: State): AccountState[] {
  return (state.accounts ?? []).filter((a) => a.id !== state.activeId);
}

/** "Discard this empty account" is offered for a fresh active account beside others. */
export function offerDiscard(state: State): boolean {
  return otherAccounts(state).length > 0 && state.email === '' && !state.hasAccount;
}

function failureText(reason: unknown): string {
  return messageOf(reason).trim() || kGenericFailure;
}

export interface SessionView {
  state: State | null;
  loading: boolean;
  busy: boolean;
  error: string;
  /** Unknown (null) until answered; false when the question failed. */
  zavEnabled: boolean | null;
  adminUrl: string;
}

export interface Session extends SessionView {
  /** Runs a session operation: busy while it runs, its State becomes the session. */
  run: (operation: (source: Source) => Promise<State>) => Promise<void>;
  /** Starts a link sign-in; the ticket, or null on failure. */
  startLink: (server: string) => Promise<LinkTicket | null>;
}

export function useSession(source: Source): Session {
  const [view, setView] = useState<SessionView>({
    state: null,
    loading: true,
    busy: false,
    error: '',
    zavEnabled: null,
    adminUrl: '',
  });
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  const update = useCallback((change: Partial<SessionView>) => {
    if (alive.current) setView((v) => ({ ...v, ...change }));
  }, []);

  useEffect(() => {
    source.state().then(
      (state) => update({ state, loading: false }),
      (reason) => update({ error: failureText(reason), loading: false }),
    );
    source.zavEnabled().then(
      (enabled) => update({ zavEnabled: enabled === true }),
      () => update({ zavEnabled: false }),
    );
    source.adminUrl().then(
      (url) => update({ adminUrl: typeof url === 'string' ? url : '' }),
      () => {},
    );
  }, [source, update]);

  const poll = shouldPoll(view.state);
  useEffect(() => {
    if (!poll) return;
    const timer = setInterval(() => {
      source.state().then(
        (state) => update({ state }),
        () => {},
      );
    }, kPollIntervalMs);
    return () => clearInterval(timer);
  }, [poll, source, update]);

  const run = useCallback(
    async (operation: (s: Source) => Promise<State>) => {
      update({ busy: true, error: '' });
      try {
        const state = await operation(source);
        update({ state, busy: false });
      } catch (reason) {
        update({ error: failureText(reason), busy: false });
      }
    },
    [source, update],
  );

  const startLink = useCallback(
    async (server: string) => {
      update({ busy: true, error: '' });
      try {
        const ticket = await source.startLinkSignIn(server);
        update({ busy: false });
        return ticket;
      } catch (reason) {
        update({ error: failureText(reason), busy: false });
        return null;
      }
    },
    [source, update],
  );

  return { ...view, run, startLink };
}
