import { describe, expect, it } from 'vitest';

import { admit, base64Size, previewSize, toBase64 } from './files';

describe('files', () => {
  it('refuses files over 104,856,576 bytes by name', () => {
    const f = (name: string, size: number) => ({ name, size });
    expect(admit([f('a', 104_856_576), f('b', 1)]).refusal).toBe('');
    expect(admit([f('a', 104_856_577), f('b', 1)])).toEqual({ accepted: [f('b', 1)], refusal: 'a is over 100 MB' });
    expect(admit([f('a', 2e8), f('c', 3e8)]).refusal).toBe('a, c are over 100 MB');
  });

  it.each([
    [640, 480, 320, 240],
    [100, 50, 100, 50],
    [1000, 1, 320, 1],
    [3, 2000, 1, 320],
    [481, 321, 320, 214],
  ])('previews %dx%d at %dx%d', (w, h, pw, ph) => {
    expect(previewSize(w, h)).toEqual({ width: pw, height: ph });
  });

  it('writes standard base64 over large inputs', () => {
    const bytes = new Uint8Array(70_000).map((_, i) => (i * 7) & 0xff);
    const data = toBase64(bytes);
    expect(data).toBe(Buffer.from(bytes).toString('base64'));
    expect(base64Size(data)).toBe(70_000);
  });
});
