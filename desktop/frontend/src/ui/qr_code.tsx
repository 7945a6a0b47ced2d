import { useMemo } from 'react';

import { drawQr } from './qr';

export function QrCode({ text, pixels = 208 }: { text: string; pixels?: number }) {
  const drawing = useMemo(() => drawQr(text), [text]);
  return (
    <svg
      role="img"
      aria-label="QR code"
      data-qr-text={text}
      width={pixels}
      height={pixels}
      viewBox={`0 0 ${drawing.size} ${drawing.size}`}
      shapeRendering="crispEdges"
      className="rounded-md"
    >
      <rect width={drawing.size} height={drawing.size} fill="#ffffff" />
      <path d={drawing.path} fill="#000000" />
    </svg>
  );
}
