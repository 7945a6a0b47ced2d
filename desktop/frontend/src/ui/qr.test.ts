import QRCode from 'qrcode';
import { describe, expect, it } from 'vitest';

import { drawQr, kQuietZone } from './qr';

describe('drawQr', () => {
  it('uses level M at the smallest version and a four-module quiet zone', () => {
    const cases: Array<{ text: string; version: number }> = [
      // Version 1 at level M holds 14 bytes; 15 need version 2.
      { text: 'a'.repeat(14), version: 1 },
      { text: 'a'.repeat(15), version: 2 },
      { text: 'vostrel://link?id=5f0c2a&secret=' + 'k'.repeat(43), version: 5 },
    ];
    for (const c of cases) {
      const drawing = drawQr(c.text);
      expect(drawing.version, c.text).toBe(c.version);
      expect(drawing.size, c.text).toBe(17 + 4 * c.version + 2 * kQuietZone);
      const code = QRCode.create(c.text, { errorCorrectionLevel: 'M' });
      let dark = 0;
      for (let i = 0; i < code.modules.data.length; i++) dark += code.modules.data[i] ? 1 : 0;
      expect(drawing.path.split('z').length - 1, c.text).toBe(dark);
      // The finder pattern's corner sits just inside the quiet zone.
      expect(drawing.path.startsWith(`M${kQuietZone} ${kQuietZone}h1v1h-1z`), c.text).toBe(true);
    }
  });
});
