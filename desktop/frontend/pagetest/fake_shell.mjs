// A stand-in for the native side's runtime, installed into the page before its scripts run. It
// plays the sign-in stages so the sign-in screens can be driven without an app behind them.
// Only the served build is driven this way; through the native bridge the real runtime answers.

/** Runs inside the page (serialised by the browser driver): keep it self-contained. */
export function installFakeShell(config) {
  const calls = [];
  const listeners = new Map();
  const state = JSON.parse(JSON.stringify(config.state));
  const control = {
    calls,
    stateFailures: config.stateFailures ?? 0,
    healed: false,
    resolveLink: null,
    held: new Map(),
    /** Lets a held call (config.hold lists their methods) answer. */
    release(method) {
      const pending = control.held.get(method) ?? [];
      control.held.delete(method);
      for (const go of pending) go();
    },
  };
  const hold = new Set(config.hold ?? []);
  const fail = (method, sentence) =>
    Promise.reject(new Error(`error calling method: ChatService.${method}: ${sentence}`));
  const copy = () => JSON.parse(JSON.stringify(state));
  const snapshot = {
    me: { id: 'u1', name: 'Ada Park', handle: 'ada', initials: 'AP', presence: 'active' },
    workspaces: [{ id: 'w1', name: 'Harbor', initials: 'HA' }],
    channels: [
      { id: 'c1', workspaceId: 'w1', name: 'general', kind: 'public', topic: 'Hello', memberCount: 2, unread: 0, mentions: 0, muted: false },
    ],
    members: [],
    activeChannelId: 'c1',
  };
  const handlers = {
    State: () => {
      if (control.stateFailures > 0 && !control.healed) {
        control.stateFailures--;
        return fail('State', 'The app is still starting.');
      }
      return copy();
    },
    ZavEnabled: () => config.zav === true,
    AdminURL: () => '',
    Unlock: (passphrase) => {
      if (passphrase === 'wrong') return fail('Unlock', 'That passphrase does not open this device.');
      state.stage = 'signed-out';
      state.hasAccount = true;
      return copy();
    },
    StartSignIn: (server, email) => {
      state.stage = 'awaiting-code';
      state.serverUrl = server;
      state.email = email;
      return copy();
    },
    CompleteSignIn: () => {
      state.stage = 'ready';
      state.connected = true;
      return copy();
    },
    CancelSignIn: () => {
      state.stage = 'signed-out';
      return copy();
    },
    StartLinkSignIn: () => ({
      linkId: 'link-1',
      secret: 'secret-1',
      uri: 'vostrel-link://v1/link-1?secret=secret-1',
      expiresAt: '2030-01-01T00:00:00Z',
    }),
    CompleteLinkSignIn: () =>
      new Promise((resolve) => {
        control.resolveLink = () => resolve(copy());
      }),
    CancelLinkSignIn: () => {
      control.resolveLink?.();
      return copy();
    },
    SwitchAccount: (id) => {
      state.activeId = id;
      for (const a of state.accounts ?? []) a.active = a.id === id;
      const active = (state.accounts ?? []).find((a) => a.id === id);
      if (active) state.stage = active.stage;
      return copy();
    },
    SignInWithZav: (server) => {
      state.serverUrl = server;
      state.stage = 'ready';
      state.connected = true;
      return copy();
    },
    SignOut: () => {
      state.stage = 'signed-out';
      for (const a of state.accounts ?? []) if (a.id === state.activeId) a.stage = 'signed-out';
      return copy();
    },
    Snapshot: () => snapshot,
    History: () => [],
    Debug: () => undefined,
  };
  window.__fakeShell = control;
  window.vostrel = {
    call(name, ...args) {
      calls.push({ name, args });
      const method = name.replace(/^ChatService\./, '');
      const handler = handlers[method];
      if (handler === undefined) return fail(method, '');
      const answer = () => {
        try {
          return Promise.resolve(handler(...args));
        } catch (error) {
          return Promise.reject(error);
        }
      };
      if (!hold.has(method)) return answer();
      return new Promise((resolve) => {
        const pending = control.held.get(method) ?? [];
        pending.push(() => resolve(answer()));
        control.held.set(method, pending);
      });
    },
    on(eventName, handler) {
      if (!listeners.has(eventName)) listeners.set(eventName, new Set());
      listeners.get(eventName).add(handler);
      return () => listeners.get(eventName).delete(handler);
    },
  };
}
