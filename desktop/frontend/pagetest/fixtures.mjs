// Records shared by the page tests that script the bridge: the signed-in user and the session
// state of one ready, connected account.

export const kMe = { id: 'u1', name: 'Ada Park', handle: 'ada', initials: 'AP', presence: 'active', email: 'ada@harbor.test' };

/** The answer to `State` for one ready, connected account signed in as `kMe`. */
export function readyState() {
  return {
    accounts: [{ id: 'a1', label: 'Work', initials: 'WO', email: kMe.email, serverUrl: '', stage: 'ready', connected: true, unread: 0, active: true }],
    activeId: 'a1',
    stage: 'ready',
    email: kMe.email,
    serverUrl: 'https://chat.harbor.test',
    connected: true,
    preview: false,
    hasAccount: true,
  };
}
