// Finding the source once per page load.
//
// With the window shell present the desktop source is used, and its first `state` must answer:
// a shell that fails it is asked again with growing pauses, and when it never answers the page
// shows an error with a Retry button. It never falls back to sample data while a shell exists,
// so a live client can never "send" into the sample.

import { newDesktopSource } from './desktop';
import { newDirect, type Direct } from './direct';
import { messageOf } from './errors';
import { newPreviewSource } from './preview';
import { sampleUpdatesFor } from './update_sample';
import { isRuntime } from './runtime';
import type { Source } from './source';

/** Pauses before each further `state` attempt of a shell that did not answer. */
export const kRetryDelaysMs = [500, 1000, 2000];

export interface FindEnvironment {
  /** The window shell's global object (`window.vostrel`), undefined without a shell. */
  shell: unknown;
  /** The page's query text (`location.search`). */
  search: string;
  /** The web API address configured at build time; empty when none. */
  apiAddress: string;
  sleep: (ms: number) => Promise<void>;
  log: (line: string) => void;
}

export type Found =
  | { kind: 'source'; source: Source; direct: Direct }
  | { kind: 'failed'; message: string };

export const kNoBrowserEdition = 'This build has no browser edition; open it with ?preview=1.';

export async function findSource(
  env: FindEnvironment,
  delaysMs: readonly number[] = kRetryDelaysMs,
): Promise<Found> {
  if (env.shell !== undefined && env.shell !== null) {
    if (isRuntime(env.shell)) {
      const source = newDesktopSource(env.shell);
      let last = '';
      for (let attempt = 0; attempt <= delaysMs.length; attempt++) {
        if (attempt > 0) await env.sleep(delaysMs[attempt - 1]!);
        try {
          await source.state();
          return { kind: 'source', source, direct: newDirect(env.shell) };
        } catch (reason) {
          last = messageOf(reason);
          env.log(`vostrel: the shell did not answer state (attempt ${attempt + 1}): ${last}`);
        }
      }
      return { kind: 'failed', message: last };
    }
    env.log('vostrel: the shell runtime could not be loaded; continuing without it');
  }
  const preview = new URLSearchParams(env.search).get('preview') === '1';
  if (preview || env.apiAddress === '') {
    const updates = sampleUpdatesFor(env.search);
    const direct = newDirect(undefined);
    return { kind: 'source', source: newPreviewSource(), direct: updates === undefined ? direct : { ...direct, updates } };
  }
  return { kind: 'failed', message: kNoBrowserEdition };
}

/** The page's own environment. */
export function pageEnvironment(): FindEnvironment {
  return {
    shell: window.vostrel,
    search: window.location.search,
    apiAddress: String(import.meta.env.VITE_VOSTREL_API ?? ''),
    sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
    log: (line) => console.warn(line),
  };
}
