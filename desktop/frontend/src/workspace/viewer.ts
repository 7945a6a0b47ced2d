// The image viewer's zoom rules and the rules for saving an attachment.

import type { FileRecord } from '../source/types';

export const kZoomIn = 1.25;
export const kZoomOut = 0.8;
export const kZoomTransitionMs = 180;
export const kDragThreshold = 3;

/** The largest zoom: 4, or twice the natural width over the shown width when larger, at most 64. */
export function maxZoom(naturalWidth: number, shownWidth: number): number {
  const natural = naturalWidth > 0 && shownWidth > 0 ? (2 * naturalWidth) / shownWidth : 0;
  return Math.min(64, Math.max(4, natural));
}

export function clampZoom(zoom: number, naturalWidth: number, shownWidth: number): number {
  return Math.min(maxZoom(naturalWidth, shownWidth), Math.max(1, zoom));
}

/** The zoom factor of one Command- or Control-scroll; `mode` is the wheel event's delta mode. */
export function wheelFactor(deltaY: number, mode: number): number {
  const pixels = mode === 1 ? deltaY * 16 : mode === 2 ? deltaY * 400 : deltaY;
  const clamped = Math.max(-50, Math.min(50, pixels));
  return Math.exp(-0.01 * clamped);
}

export interface Point {
  x: number;
  y: number;
}

/**
 * The zoom factor of a two-finger pinch step: how much farther apart the fingers are than before.
 * Fingers that were on one spot give no change rather than an infinite one.
 */
export function pinchFactor(before: readonly [Point, Point], after: readonly [Point, Point]): number {
  const was = Math.hypot(before[0].x - before[1].x, before[0].y - before[1].y);
  const now = Math.hypot(after[0].x - after[1].x, after[0].y - after[1].y);
  return was < 1 || now < 1 ? 1 : now / was;
}

/** A double-click's zoom: back to fit, else the natural size when it is clearly larger, else 2.5. */
export function doubleClickZoom(current: number, naturalWidth: number, shownWidth: number): number {
  if (current !== 1) return 1;
  const natural = naturalWidth > 0 && shownWidth > 0 ? naturalWidth / shownWidth : 0;
  return natural >= 1.25 ? clampZoom(natural, naturalWidth, shownWidth) : 2.5;
}

/** The figure on "Fit to window": per cent of the natural size when known, else of the fitted size. */
export function zoomPercent(zoom: number, naturalWidth: number, shownWidth: number): number {
  if (naturalWidth > 0 && shownWidth > 0) return Math.round((zoom * shownWidth * 100) / naturalWidth);
  return Math.round(zoom * 100);
}

/** A plain base name for saving: no folders, control characters or leading dots. */
export function saveName(name: string | undefined): string {
  const base = (name ?? '').split(/[/\\]/).pop() ?? '';
  // eslint-disable-next-line no-control-regex
  const plain = base.replace(/[\u0000-\u001f\u007f-\u009f]/g, '').replace(/^[.\s]+/, '').trim();
  return plain === '' ? 'attachment' : plain;
}

/** Image types the viewer shows; anything else is saved, never shown. */
export function viewable(mime: string): boolean {
  return /^image\/(png|jpeg|gif|webp|bmp|avif)$/i.test(mime);
}

/** Previews show only from image data addresses. */
export function previewAddress(preview: string | undefined): string | null {
  if (!preview) return null;
  return preview.startsWith('data:image/') ? preview : null;
}

function bytesOf(data: string): Uint8Array<ArrayBuffer> {
  const raw = atob(data);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

/** An object address for saving: always typed as plain bytes, so the page never renders it. */
export function saveBlob(record: FileRecord): Blob {
  return new Blob([bytesOf(record.data)], { type: 'application/octet-stream' });
}

/** An object address for showing in the viewer, only for image types. */
export function imageBlob(record: FileRecord): Blob | null {
  if (!viewable(record.mime)) return null;
  return new Blob([bytesOf(record.data)], { type: record.mime.toLowerCase() });
}
