import jsQR from 'jsqr';
import { describe, expect, it } from 'vitest';

import { drawQr, kQuietZone } from './qr';

/** Paints the drawing's path (unit squares) black on white, `scale` pixels per module. */
function paint(size: number, path: string, scale: number): { pixels: Uint8ClampedArray; dark: Array<[number, number]> } {
  const side = size * scale;
  const pixels = new Uint8ClampedArray(side * side * 4).fill(255);
  const dark: Array<[number, number]> = [];
  for (const m of path.matchAll(/M(\d+) (\d+)h1v1h-1z/g)) {
    const x = Number(m[1]);
    const y = Number(m[2]);
    dark.push([x, y]);
    for (let dy = 0; dy < scale; dy++) {
      for (let dx = 0; dx < scale; dx++) {
        const at = ((y * scale + dy) * side + x * scale + dx) * 4;
        pixels[at] = pixels[at + 1] = pixels[at + 2] = 0;
      }
    }
  }
  return { pixels, dark };
}

describe('QR codes read back', () => {
  it.each([
    ['a'.repeat(14), 1],
    ['vostrel-link://v1/link-1?secret=secret-1', 3],
    ['vostrel://link?id=5f0c2a&secret=' + 'k'.repeat(43), 5],
  ])('%s at version %d', (text, version) => {
    const drawing = drawQr(text);
    const { pixels, dark } = paint(drawing.size, drawing.path, 4);
    const read = jsQR(pixels, drawing.size * 4, drawing.size * 4);
    expect(read?.data).toBe(text);
    expect(read?.version).toBe(version);
    expect(drawing.size).toBe(17 + 4 * version + 2 * kQuietZone);
    // Nothing dark in the quiet zone, and the code reaches its inner edge on both sides.
    const xs = dark.map(([x]) => x);
    const ys = dark.map(([, y]) => y);
    expect([Math.min(...xs), Math.min(...ys)]).toEqual([kQuietZone, kQuietZone]);
    expect([Math.max(...xs), Math.max(...ys)]).toEqual([drawing.size - kQuietZone - 1, drawing.size - kQuietZone - 1]);
  });
});
