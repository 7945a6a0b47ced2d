// QR codes for device linking: error-correction level M, the smallest version that holds the
// text, drawn with a quiet zone of four modules, dark modules black on white.

import QRCode from 'qrcode';

export const kQuietZone = 4;

export interface QrDrawing {
  /** Modules across, quiet zone included. */
  size: number;
  version: number;
  /** An SVG path of unit squares, one per dark module, in module coordinates. */
  path: string;
}

export function drawQr(text: string): QrDrawing {
  const code = QRCode.create(text, { errorCorrectionLevel: 'M' });
  const modules = code.modules;
  const parts: string[] = [];
  for (let row = 0; row < modules.size; row++) {
    for (let col = 0; col < modules.size; col++) {
      if (modules.get(row, col)) parts.push(`M${col + kQuietZone} ${row + kQuietZone}h1v1h-1z`);
    }
  }
  return { size: modules.size + 2 * kQuietZone, version: code.version, path: parts.join('') };
}
