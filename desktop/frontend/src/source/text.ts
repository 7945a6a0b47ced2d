// Small rules shared by the sources: attachment kinds, excerpts, mention re-basing, times.

import type { Attachment, Mention } from './types';

/** The attachment kind for a MIME type. */
export function kindFor(mime: string): Attachment['kind'] {
  let type = mime.trim().toLowerCase();
  const semicolon = type.indexOf(';');
  if (semicolon >= 0) type = type.slice(0, semicolon).trim();
  if (type.startsWith('image/')) return 'image';
  if (type.startsWith('video/')) return 'video';
  if (type.startsWith('audio/')) return 'voice_note';
  return 'file';
}

/** The trimmed text cut to `limit` code points, with "…" when it was longer. */
export function excerpt(text: string, limit: number): string {
  const points = Array.from(text.trim());
  if (points.length <= limit) return points.join('');
  return points.slice(0, limit).join('') + '…';
}

/**
 * Re-bases mentions measured on a text onto a part of it that starts `shift` UTF-16 units later
 * and is `length` units long; mentions that fall outside it or are empty are dropped.
 */
export function shiftMentions(
  mentions: Mention[] | undefined,
  shift: number,
  length: number,
): Mention[] | undefined {
  const kept: Mention[] = [];
  for (const mention of mentions ?? []) {
    const start = mention.start - shift;
    if (start >= 0 && mention.length > 0 && start + mention.length <= length) {
      kept.push({ ...mention, start });
    }
  }
  return kept.length > 0 ? kept : undefined;
}

/** RFC 3339 in UTC with whole seconds and the zone letter Z. */
export function rfc3339(ms: number): string {
  return new Date(Math.floor(ms / 1000) * 1000).toISOString().replace('.000Z', 'Z');
}

/** The number of bytes that standard base64 text (with padding) encodes. */
export function base64Size(data: string): number {
  const clean = data.replace(/\s/g, '');
  if (clean.length === 0) return 0;
  const padding = clean.endsWith('==') ? 2 : clean.endsWith('=') ? 1 : 0;
  return Math.floor((clean.length * 3) / 4) - padding;
}
