// Screens that the workspace's menus open but that live elsewhere (device linking, backups, the
// local agent, updates, and the join, channel, conversation, browse and external-organisation
// dialogs). Each registers its opener here once mounted; until one is registered, its menu entry
// does nothing.

export type ScreenName =
  | 'join'
  | 'newChannel'
  | 'newConversation'
  | 'browse'
  | 'newCustomer'
  | 'linkDevice'
  | 'backups'
  | 'localAgent'
  | 'updates';

/** What an entry knows about where it was opened. */
export interface ScreenRequest {
  workspaceId?: string;
  /** For a new room of an external organisation. */
  customerId?: string;
  customerName?: string;
}

type Opener = (request: ScreenRequest) => void;

const openers = new Map<ScreenName, Opener>();

/** Hooks a screen up; the returned function takes it off again (not a later registration). */
export function registerScreen(name: ScreenName, opener: Opener): () => void {
  openers.set(name, opener);
  return () => {
    if (openers.get(name) === opener) openers.delete(name);
  };
}

/** Opens a screen; false when none is hooked up under that name. */
export function openScreen(name: ScreenName, request: ScreenRequest = {}): boolean {
  const opener = openers.get(name);
  if (opener === undefined) return false;
  opener(request);
  return true;
}
