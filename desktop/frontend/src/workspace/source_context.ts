// The workspace view's source, for screens deep in the tree (attachments).

import { createContext, useContext } from 'react';

import type { Source } from '../source/source';

export const WorkspaceSourceContext = createContext<Pick<Source, 'attachment'> | null>(null);

export function useBackendSource(): Pick<Source, 'attachment'> {
  const source = useContext(WorkspaceSourceContext);
  if (source === null) throw new Error('attachments outside the workspace view');
  return source;
}
