// Files waiting in the composer and how they are encoded for sending.

import type { OutgoingFile } from '../source/types';

export const kMaxFileBytes = 104_856_576;
export const kMaxPreviewSourceBytes = 41_943_040;
export const kPreviewSide = 320;
export const kPreviewQuality = 0.7;

/** A file waiting to be sent: picked in the page (a File) or by the shell (already encoded). */
export interface WaitingFile {
  key: string;
  name: string;
  mime: string;
  size: number;
  file?: File;
  encoded?: OutgoingFile;
  thumbnail?: string;
}

/** Splits files into the accepted ones and the refusal line for the others ('' when none). */
export function admit<T extends { name: string; size: number }>(files: readonly T[]): { accepted: T[]; refusal: string } {
  const accepted = files.filter((f) => f.size <= kMaxFileBytes);
  const refused = files.filter((f) => f.size > kMaxFileBytes).map((f) => f.name);
  if (refused.length === 0) return { accepted, refusal: '' };
  return { accepted, refusal: refused.join(', ') + (refused.length === 1 ? ' is over 100 MB' : ' are over 100 MB') };
}

/** The preview's size: scaled by the smaller of 1 and 320 over the longer side, at least 1 pixel. */
export function previewSize(width: number, height: number): { width: number; height: number } {
  const scale = Math.min(1, kPreviewSide / Math.max(width, height));
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

export function toBase64(bytes: Uint8Array): string {
  let binary = '';
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) {
    binary += String.fromCharCode(...bytes.subarray(i, i + chunk));
  }
  return btoa(binary);
}

function fromBase64(data: string): Uint8Array<ArrayBuffer> {
  const binary = atob(data);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/** A JPEG preview of an image, or null when one cannot be made. */
async function makePreview(blob: Blob): Promise<{ preview: string; width: number; height: number } | null> {
  try {
    const bitmap = await createImageBitmap(blob);
    const size = previewSize(bitmap.width, bitmap.height);
    const canvas = document.createElement('canvas');
    canvas.width = size.width;
    canvas.height = size.height;
    const context = canvas.getContext('2d');
    if (context === null) return null;
    context.drawImage(bitmap, 0, 0, size.width, size.height);
    const url = canvas.toDataURL('image/jpeg', kPreviewQuality);
    const comma = url.indexOf(',');
    if (!url.startsWith('data:image/jpeg') || comma < 0) return null;
    const result = { preview: url.slice(comma + 1), width: bitmap.width, height: bitmap.height };
    bitmap.close();
    return result;
  } catch {
    return null;
  }
}

/** Encodes a waiting file for sending, with a preview for an image of at most 40 MB. */
export async function encode(waiting: WaitingFile): Promise<OutgoingFile> {
  let out: OutgoingFile;
  let blob: Blob;
  if (waiting.encoded) {
    out = { ...waiting.encoded, mime: waiting.encoded.mime || 'application/octet-stream' };
    blob = new Blob([fromBase64(waiting.encoded.data)], { type: out.mime });
  } else {
    const file = waiting.file!;
    out = { name: file.name, mime: file.type || 'application/octet-stream', data: toBase64(new Uint8Array(await file.arrayBuffer())) };
    blob = file;
  }
  if (out.mime.startsWith('image/') && waiting.size <= kMaxPreviewSourceBytes && out.preview === undefined) {
    const preview = await makePreview(blob);
    if (preview !== null) {
      out.preview = preview.preview;
      out.previewMime = 'image/jpeg';
      out.width = preview.width;
      out.height = preview.height;
    }
  }
  return out;
}

/** The decoded size of standard base64 text. */
export function base64Size(data: string): number {
  const padding = data.endsWith('==') ? 2 : data.endsWith('=') ? 1 : 0;
  return Math.floor((data.length * 3) / 4) - padding;
}
