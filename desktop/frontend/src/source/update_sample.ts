// The self-updater's stand-in for the page outside the window shell, asked for with the page
// query "update" ("update=move" for a copy that has to move to update): a sample update is
// available, installing only marks it as under way, and a check reports "preview" as the
// version running.

import type { Updates, UpdateState } from './direct';

export function sampleUpdates(move: boolean): Updates {
  let state: UpdateState = {
    supported: true,
    current: 'preview',
    status: 'available',
    available: '1.5.0',
    canInstall: !move,
    canMove: move,
    ...(move ? { moveTo: '/opt' } : {}),
  };
  const stateHandlers = new Set<(s: UpdateState) => void>();
  const mark = async () => {
    state = { ...state, status: 'installing' };
    for (const h of stateHandlers) h(state);
    return state;
  };
  return {
    state: async () => state,
    check: async () => ({ ...state, current: 'preview', status: 'idle' }),
    install: mark,
    moveToApplications: mark,
    onState: (handler) => {
      stateHandlers.add(handler);
      return () => stateHandlers.delete(handler);
    },
    onNote: () => () => {},
  };
}

/** The stand-in when the page's query asks for it, else nothing. */
export function sampleUpdatesFor(search: string): Updates | undefined {
  const params = new URLSearchParams(search);
  if (!params.has('update')) return undefined;
  return sampleUpdates(params.get('update') === 'move');
}
