// The handle on the sidebar's right edge (and the panel's left edge) that changes its width.

import { useRef } from 'react';

import { dragWidth, keyWidth, kPanel, kSidebar, type Side } from '../rules/layout';
import { cn } from '../ui/cn';

const kLabels: Record<Side, string> = { sidebar: 'Resize sidebar', panel: 'Resize panel' };

export function ResizeHandle({ side, width, onWidth }: { side: Side; width: number; onWidth: (width: number) => void }) {
  const drag = useRef<{ x: number; width: number } | null>(null);
  const bounds = side === 'sidebar' ? kSidebar : kPanel;
  const label = kLabels[side];
  return (
    <div
      role="separator"
      aria-orientation="vertical"
      aria-label={label}
      aria-valuemin={bounds.min}
      aria-valuemax={bounds.max}
      aria-valuenow={width}
      title={label + ' — double-click to reset'}
      tabIndex={0}
      onPointerDown={(event) => {
        event.preventDefault();
        event.currentTarget.setPointerCapture(event.pointerId);
        drag.current = { x: event.clientX, width };
      }}
      onPointerMove={(event) => {
        if (drag.current === null) return;
        onWidth(dragWidth(side, drag.current.width, drag.current.x, event.clientX));
      }}
      onPointerUp={() => {
        drag.current = null;
      }}
      onPointerCancel={() => {
        drag.current = null;
      }}
      onDoubleClick={() => onWidth(bounds.initial)}
      onKeyDown={(event) => {
        const next = keyWidth(side, width, event.key, event.shiftKey);
        if (next === null) return;
        event.preventDefault();
        onWidth(next);
      }}
      className={cn(
        'group relative z-10 w-1.5 shrink-0 cursor-col-resize outline-none',
        side === 'sidebar' ? '-ml-1.5' : '-mr-1.5',
      )}
    >
      <span className="absolute inset-y-0 left-1/2 w-px -translate-x-1/2 bg-transparent transition-colors group-hover:bg-primary/60 group-focus-visible:bg-primary" />
    </div>
  );
}
