import { describe, expect, it } from 'vitest';

import { dragWidth, keyWidth, kLayoutKey, parseLayout, readLayout, writeLayout } from './layout';

describe('stored layout', () => {
  it.each<[string | null, { sidebar: number; panel: number }]>([
    [null, { sidebar: 256, panel: 384 }],
    ['not json', { sidebar: 256, panel: 384 }],
    ['[1,2]', { sidebar: 256, panel: 384 }],
    ['{"sidebar":300.6,"panel":500}', { sidebar: 301, panel: 500 }],
    ['{"sidebar":10,"panel":9000}', { sidebar: 180, panel: 640 }],
    ['{"sidebar":"300","panel":null}', { sidebar: 256, panel: 384 }],
    ['{"sidebar":1e999}', { sidebar: 256, panel: 384 }],
  ])('%s', (stored, want) => {
    expect(parseLayout(stored)).toEqual(want);
  });

  it('ignores failing storage', () => {
    const broken = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('denied');
      },
    };
    expect(readLayout(broken)).toEqual({ sidebar: 256, panel: 384 });
    expect(() => writeLayout({ sidebar: 200, panel: 300 }, broken)).not.toThrow();
    const kept = new Map<string, string>();
    writeLayout({ sidebar: 200, panel: 300 }, { setItem: (k, v) => kept.set(k, v) });
    expect(kept.get(kLayoutKey)).toBe('{"sidebar":200,"panel":300}');
  });
});

describe('handles', () => {
  it.each<['sidebar' | 'panel', number, string, boolean, number | null]>([
    ['sidebar', 256, 'ArrowRight', false, 272],
    ['sidebar', 256, 'ArrowRight', true, 320],
    ['sidebar', 256, 'ArrowLeft', true, 192],
    ['sidebar', 190, 'ArrowLeft', false, 180],
    ['sidebar', 400, 'Home', false, 256],
    ['panel', 384, 'ArrowLeft', false, 400],
    ['panel', 384, 'ArrowRight', true, 320],
    ['panel', 630, 'ArrowLeft', true, 640],
    ['panel', 300, 'Enter', false, 384],
    ['panel', 300, 'a', false, null],
  ])('%s at %d, %s shift %s', (side, width, key, shift, want) => {
    expect(keyWidth(side, width, key, shift)).toBe(want);
  });

  it('drags the sidebar to the right and the panel to the left', () => {
    expect(dragWidth('sidebar', 256, 100, 140.4)).toBe(296);
    expect(dragWidth('panel', 384, 800, 760)).toBe(424);
    expect(dragWidth('sidebar', 256, 100, -500)).toBe(180);
  });
});
