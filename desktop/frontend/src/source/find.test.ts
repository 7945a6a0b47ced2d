import { describe, expect, it } from 'vitest';

import { findSource, kNoBrowserEdition, type FindEnvironment } from './find';
import { kPreviewRefusal } from './preview';
import { FakeRuntime } from './testing';

function environment(over: Partial<FindEnvironment>): FindEnvironment & { slept: number[]; lines: string[] } {
  const slept: number[] = [];
  const lines: string[] = [];
  return {
    shell: undefined,
    search: '',
    apiAddress: '',
    sleep: async (ms) => {
      slept.push(ms);
    },
    log: (line) => lines.push(line),
    ...over,
    slept,
    lines,
  };
}

const kReady = { stage: 'ready' };

describe('findSource', () => {
  it('uses the desktop source when the shell answers state', async () => {
    const runtime = new FakeRuntime();
    runtime.answers.set('ChatService.State', kReady);
    const env = environment({ shell: runtime, search: '?preview=1' });
    const found = await findSource(env);
    expect(found.kind).toBe('source');
    if (found.kind !== 'source') return;
    expect(found.source.live).toBe(true);
    expect(found.direct.updates).toBeDefined();
    expect(env.slept).toEqual([]);
  });

  it('asks again with growing pauses when the first state fails, then uses the shell', async () => {
    const runtime = new FakeRuntime();
    let answers = 0;
    runtime.answers.set('ChatService.State', () => {
      answers++;
      if (answers < 3) throw new Error('error calling method: ChatService.State: not yet');
      return kReady;
    });
    const env = environment({ shell: runtime });
    const found = await findSource(env, [10, 20, 40]);
    expect(found.kind).toBe('source');
    if (found.kind !== 'source') return;
    expect(found.source.live).toBe(true);
    expect(env.slept).toEqual([10, 20]);
    expect(env.lines).toHaveLength(2);
    // The source found is the shell's: a change goes to the native side, not into sample data.
    runtime.answers.set('ChatService.Send', { id: 'from-shell' });
    await expect(found.source.send('c', 'x')).resolves.toEqual({ id: 'from-shell' });
  });

  it('fails with the last reshaped error when the shell never answers, never using the sample', async () => {
    const runtime = new FakeRuntime();
    runtime.failures.set('ChatService.State', new Error('error calling method: ChatService.State: The app is still starting.'));
    const env = environment({ shell: runtime, search: '?preview=1' });
    const found = await findSource(env, [1, 2, 3]);
    expect(found).toEqual({ kind: 'failed', message: 'The app is still starting.' });
    expect(env.slept).toEqual([1, 2, 3]);
    expect(runtime.calls.filter((c) => c.name === 'ChatService.State')).toHaveLength(4);
  });

  it('a fresh search after failing for good can succeed (Retry)', async () => {
    const runtime = new FakeRuntime();
    runtime.failures.set('ChatService.State', new Error('down'));
    expect((await findSource(environment({ shell: runtime }), [1])).kind).toBe('failed');
    runtime.failures.clear();
    runtime.answers.set('ChatService.State', kReady);
    const found = await findSource(environment({ shell: runtime }), [1]);
    expect(found.kind === 'source' && found.source.live).toBe(true);
  });

  it('chooses by page and build without a shell', async () => {
    const cases: Array<{ name: string; over: Partial<FindEnvironment>; want: 'preview' | 'failed' }> = [
      { name: 'no address configured', over: {}, want: 'preview' },
      { name: 'preview=1 with an address', over: { search: '?preview=1', apiAddress: 'https://api' }, want: 'preview' },
      { name: 'preview=1 among other keys', over: { search: '?token=abc&preview=1', apiAddress: 'https://api' }, want: 'preview' },
      { name: 'preview=0 with an address', over: { search: '?preview=0', apiAddress: 'https://api' }, want: 'failed' },
      { name: 'malformed shell object', over: { shell: { call: 1 }, search: '?preview=1', apiAddress: 'https://api' }, want: 'preview' },
    ];
    for (const c of cases) {
      const env = environment(c.over);
      const found = await findSource(env);
      if (c.want === 'preview') {
        expect(found.kind, c.name).toBe('source');
        if (found.kind !== 'source') continue;
        expect(found.source.live, c.name).toBe(false);
        expect(found.direct.updates, c.name).toBeUndefined();
        await expect(found.source.createDM('w', 'u'), c.name).rejects.toThrow(kPreviewRefusal);
      } else {
        expect(found, c.name).toEqual({ kind: 'failed', message: kNoBrowserEdition });
      }
    }
  });

  it('says in the console when the shell object is not a runtime', async () => {
    const env = environment({ shell: { on: () => {} } });
    await findSource(env);
    expect(env.lines).toEqual(['vostrel: the shell runtime could not be loaded; continuing without it']);
  });
});
