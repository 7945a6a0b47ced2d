// The widths of the sidebar and the right-hand panel, kept under "vostrel.layout".

export const kLayoutKey = 'vostrel.layout';

export interface Bounds {
  min: number;
  max: number;
  initial: number;
}

export const kSidebar: Bounds = { min: 180, max: 480, initial: 256 };
export const kPanel: Bounds = { min: 280, max: 640, initial: 384 };

export interface Layout {
  sidebar: number;
  panel: number;
}

export function clampWidth(width: number, bounds: Bounds): number {
  return Math.min(bounds.max, Math.max(bounds.min, Math.round(width)));
}

/** The stored layout; missing, broken or non-finite values give the defaults. */
export function parseLayout(stored: string | null): Layout {
  const layout: Layout = { sidebar: kSidebar.initial, panel: kPanel.initial };
  if (stored === null) return layout;
  let value: unknown;
  try {
    value = JSON.parse(stored);
  } catch {
    return layout;
  }
  if (value === null || typeof value !== 'object') return layout;
  const record = value as Record<string, unknown>;
  if (typeof record.sidebar === 'number' && Number.isFinite(record.sidebar)) {
    layout.sidebar = clampWidth(record.sidebar, kSidebar);
  }
  if (typeof record.panel === 'number' && Number.isFinite(record.panel)) {
    layout.panel = clampWidth(record.panel, kPanel);
  }
  return layout;
}

export function readLayout(storage: Pick<Storage, 'getItem'> | undefined = globalThis.localStorage): Layout {
  try {
    return parseLayout(storage?.getItem(kLayoutKey) ?? null);
  } catch {
    return parseLayout(null);
  }
}

export function writeLayout(layout: Layout, storage: Pick<Storage, 'setItem'> | undefined = globalThis.localStorage): void {
  try {
    storage?.setItem(kLayoutKey, JSON.stringify(layout));
  } catch {
    // Failing local storage keeps the widths for this page only.
  }
}

export type Side = 'sidebar' | 'panel';

/**
 * The width after a key on a handle, or null for keys that do nothing. The right arrow widens the
 * sidebar and the left arrow widens the panel; Home and Enter reset.
 */
export function keyWidth(side: Side, width: number, key: string, shift: boolean): number | null {
  const bounds = side === 'sidebar' ? kSidebar : kPanel;
  if (key === 'Home' || key === 'Enter') return bounds.initial;
  const step = shift ? 64 : 16;
  const grow = side === 'sidebar' ? 'ArrowRight' : 'ArrowLeft';
  const shrink = side === 'sidebar' ? 'ArrowLeft' : 'ArrowRight';
  if (key === grow) return clampWidth(width + step, bounds);
  if (key === shrink) return clampWidth(width - step, bounds);
  return null;
}

/** The width while dragging: the sidebar grows to the right, the panel to the left. */
export function dragWidth(side: Side, startWidth: number, startX: number, x: number): number {
  const bounds = side === 'sidebar' ? kSidebar : kPanel;
  const delta = side === 'sidebar' ? x - startX : startX - x;
  return clampWidth(startWidth + delta, bounds);
}
