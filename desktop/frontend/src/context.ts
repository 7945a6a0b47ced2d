// The source found for this page load, shared by every screen below the root.

import { createContext, useContext } from 'react';

import type { Direct } from './source/direct';
import type { Source } from './source/source';

export interface Backend {
  source: Source;
  direct: Direct;
}

export const BackendContext = createContext<Backend | null>(null);

export function useBackend(): Backend {
  const backend = useContext(BackendContext);
  if (backend === null) throw new Error('useBackend outside the root screen');
  return backend;
}
