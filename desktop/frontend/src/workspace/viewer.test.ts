import { describe, expect, it } from 'vitest';

import { doubleClickZoom, imageBlob, maxZoom, pinchFactor, previewAddress, saveBlob, saveName, wheelFactor, zoomPercent } from './viewer';

describe('viewer zoom', () => {
  it('bounds, scroll factors and double-click targets', () => {
    const cases: Array<{ name: string; got: () => number; want: number }> = [
      { name: 'small picture allows 4', got: () => maxZoom(400, 400), want: 4 },
      { name: 'large picture allows twice its natural size', got: () => maxZoom(4000, 400), want: 20 },
      { name: 'huge picture stops at 64', got: () => maxZoom(100_000, 400), want: 64 },
      { name: 'unknown size allows 4', got: () => maxZoom(0, 400), want: 4 },
      { name: 'pixel scroll', got: () => wheelFactor(20, 0), want: Math.exp(-0.2) },
      { name: 'pixel scroll is clamped', got: () => wheelFactor(-500, 0), want: Math.exp(0.5) },
      { name: 'a line is 16 pixels', got: () => wheelFactor(2, 1), want: Math.exp(-0.32) },
      { name: 'a page is 400 pixels, clamped', got: () => wheelFactor(1, 2), want: Math.exp(-0.5) },
      { name: 'double-click to natural size', got: () => doubleClickZoom(1, 1200, 400), want: 3 },
      { name: 'double-click at exactly 1.25 times', got: () => doubleClickZoom(1, 500, 400), want: 1.25 },
      { name: 'double-click on a picture barely larger', got: () => doubleClickZoom(1, 450, 400), want: 2.5 },
      { name: 'double-click without a natural size', got: () => doubleClickZoom(1, 0, 400), want: 2.5 },
      { name: 'double-click when zoomed goes back to fit', got: () => doubleClickZoom(3, 2000, 400), want: 1 },
      { name: 'per cent of the natural size', got: () => zoomPercent(2, 1600, 400), want: 50 },
      { name: 'per cent of the fitted size', got: () => zoomPercent(1.25, 0, 400), want: 125 },
      { name: 'fingers spreading to twice the distance', got: () => pinchFactor([{ x: 0, y: 0 }, { x: 30, y: 40 }], [{ x: -30, y: -40 }, { x: 30, y: 40 }]), want: 2 },
      { name: 'fingers closing to a quarter', got: () => pinchFactor([{ x: 0, y: 0 }, { x: 0, y: 200 }], [{ x: 0, y: 75 }, { x: 0, y: 125 }]), want: 0.25 },
      { name: 'fingers starting on one spot', got: () => pinchFactor([{ x: 5, y: 5 }, { x: 5, y: 5 }], [{ x: 0, y: 0 }, { x: 90, y: 0 }]), want: 1 },
    ];
    for (const c of cases) expect(c.got(), c.name).toBeCloseTo(c.want, 10);
  });
});

describe('saving', () => {
  it('cuts the suggested name to a plain base name', () => {
    const cases: Array<[string | undefined, string]> = [
      ['report.pdf', 'report.pdf'],
      ['../../etc/passwd', 'passwd'],
      ['C:\\Users\\x\\evil.exe', 'evil.exe'],
      ['.bashrc', 'bashrc'],
      ['...', 'attachment'],
      ['a\u0000b\u001b\u0085.txt', 'ab.txt'],
      ['dir/', 'attachment'],
      ['', 'attachment'],
      [undefined, 'attachment'],
    ];
    for (const [name, want] of cases) expect(saveName(name), String(name)).toBe(want);
  });

  it('types saved data as plain bytes and shows only images', async () => {
    const html = { name: 'x.html', mime: 'text/html', data: btoa('<script>1</script>') };
    const saved = saveBlob(html);
    expect(saved.type).toBe('application/octet-stream');
    expect(await saved.text()).toBe('<script>1</script>');
    expect(imageBlob(html)).toBeNull();
    expect(imageBlob({ name: 'x.svg', mime: 'image/svg+xml', data: '' })).toBeNull();
    expect(imageBlob({ name: 'x.png', mime: 'image/PNG', data: btoa('png') })!.type).toBe('image/png');
    expect(previewAddress('data:image/jpeg;base64,AAAA')).toBe('data:image/jpeg;base64,AAAA');
    expect(previewAddress('data:text/html;base64,AAAA')).toBeNull();
    expect(previewAddress('https://example.com/a.png')).toBeNull();
  });
});
