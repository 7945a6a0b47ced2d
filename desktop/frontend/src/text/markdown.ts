// Reading message bodies. Every node keeps the UTF-16 offsets of its characters in the body, so
// mention ranges apply inside formatted text; a text node's `text` is always the body's own slice
// from `start` (escapes give one-character nodes at the escaped character).

export type MarkKind = 'bold' | 'italic' | 'underline' | 'strike';
export type Align = 'left' | 'right' | 'center' | null;

export type Inline =
  | { type: 'text'; text: string; start: number }
  | { type: 'code'; text: string; start: number; end: number }
  | { type: 'link'; address: string; children: Inline[]; label?: Span; start: number; end: number }
  | { type: 'mark'; mark: MarkKind; marker: string; children: Inline[]; start: number; end: number };

/** A stretch of the body: [from, to). */
export interface Span {
  from: number;
  to: number;
}

export type Block =
  | { type: 'paragraph'; children: Inline[]; start: number; end: number }
  | { type: 'quote'; blocks: Block[]; markers: Span[]; start: number; end: number }
  | { type: 'code'; language: string; text: string; fences: Span[]; start: number; end: number }
  | { type: 'list'; ordered: boolean; first: number; items: Inline[][]; markers: Span[]; start: number; end: number }
  | { type: 'table'; header: Inline[][]; rows: Inline[][][]; align: Align[]; start: number; end: number };

/** A piece of text with the body offset of each of its characters (`at[length]` is its end). */
interface Src {
  text: string;
  at: number[];
}

function whole(text: string, base = 0): Src {
  const at: number[] = [];
  for (let i = 0; i <= text.length; i++) at.push(base + i);
  return { text, at };
}

function slice(src: Src, from: number, to: number): Src {
  const at = src.at.slice(from, to);
  at.push(to > from ? src.at[to - 1]! + 1 : src.at[from]!);
  return { text: src.text.slice(from, to), at };
}

function join(pieces: Src[]): Src {
  // Pieces are lines of the same body, in order: the break between two is the body's line break
  // that ends the first piece.
  let text = '';
  const at: number[] = [];
  pieces.forEach((piece, index) => {
    if (index > 0) {
      text += '\n';
      at.push(pieces[index - 1]!.at[pieces[index - 1]!.text.length]!);
    }
    text += piece.text;
    at.push(...piece.at.slice(0, piece.text.length));
  });
  const last = pieces[pieces.length - 1];
  at.push(last ? last.at[last.text.length]! : 0);
  return { text, at };
}

function lines(src: Src): Src[] {
  const out: Src[] = [];
  let from = 0;
  for (;;) {
    const cut = src.text.indexOf('\n', from);
    if (cut < 0) {
      out.push(slice(src, from, src.text.length));
      return out;
    }
    out.push(slice(src, from, cut));
    from = cut + 1;
  }
}

const kEscapable = new Set(['*', '_', '~', '`', '[', ']', '\\', '>', '|']);
const kWordChar = /[\p{L}\p{N}_]/u;
const kSpace = /\s/;

export function isWordChar(ch: string | undefined): boolean {
  return ch !== undefined && kWordChar.test(ch);
}

const isBlank = (line: string) => line.trim() === '';
const isFence = (line: string) => line.trimStart().startsWith('```');
const isQuoteLine = (line: string) => line.trimStart().startsWith('>');

const kOrdered = /^(\s*)(\d{1,9})[.)]\s+/;
const kBullet = /^(\s*)[-*+]\s+/;

function listItem(line: string): { ordered: boolean; number: number; skip: number } | null {
  const ordered = kOrdered.exec(line);
  if (ordered) return { ordered: true, number: Number(ordered[2]), skip: ordered[0].length };
  const bullet = kBullet.exec(line);
  if (bullet) return { ordered: false, number: 1, skip: bullet[0].length };
  return null;
}

/** The cells of a table row: pieces between unescaped "|" signs, outer empty pieces dropped. */
function cells(line: Src): Src[] {
  const pieces: Src[] = [];
  let from = 0;
  for (let i = 0; i < line.text.length; i++) {
    const ch = line.text[i];
    if (ch === '\\' && kEscapable.has(line.text[i + 1] ?? '')) {
      i++;
    } else if (ch === '|') {
      pieces.push(slice(line, from, i));
      from = i + 1;
    }
  }
  pieces.push(slice(line, from, line.text.length));
  if (pieces.length > 1 && pieces[0]!.text.trim() === '') pieces.shift();
  if (pieces.length > 1 && pieces[pieces.length - 1]!.text.trim() === '') pieces.pop();
  return pieces;
}

function alignOf(cell: string): Align | undefined {
  const t = cell.trim();
  if (!/^:?-+:?$/.test(t)) return undefined;
  const left = t.startsWith(':');
  const right = t.endsWith(':');
  if (left && right) return 'center';
  if (right) return 'right';
  if (left) return 'left';
  return null;
}

/** The delimiter row's alignments when `next` makes a table with `line`. */
function tableStart(line: Src, next: Src | undefined): Align[] | null {
  if (next === undefined || !line.text.includes('|') || !next.text.includes('|')) return null;
  const delimiters = cells(next);
  if (delimiters.length !== cells(line).length) return null;
  const align: Align[] = [];
  for (const cell of delimiters) {
    const a = alignOf(cell.text);
    if (a === undefined) return null;
    align.push(a);
  }
  return align;
}

function trimmed(src: Src): Src {
  let from = 0;
  let to = src.text.length;
  while (from < to && kSpace.test(src.text[from]!)) from++;
  while (to > from && kSpace.test(src.text[to - 1]!)) to--;
  return slice(src, from, to);
}

function rowCells(line: Src, width: number): Inline[][] {
  const row = cells(line).slice(0, width).map((cell) => readInline(trimmed(cell)));
  while (row.length < width) row.push([]);
  return row;
}

function lineSpan(line: Src): Span {
  return { from: line.at[0]!, to: line.at[line.text.length]! };
}

// Quotes, marks and links nest at most this deep; deeper markup stays as written, so that no body
// can exhaust the reader's stack.
const kMaxDepth = 32;

function readBlocks(src: Src, depth = 0): Block[] {
  const quotes = depth < kMaxDepth;
  const isQuote = (line: string) => quotes && isQuoteLine(line);
  const all = lines(src);
  const blocks: Block[] = [];
  let i = 0;
  while (i < all.length) {
    const line = all[i]!;
    if (isBlank(line.text)) {
      i++;
      continue;
    }
    const begin = line.at[0]!;
    if (isFence(line.text)) {
      const language = line.text.trimStart().slice(3).trim();
      const body: Src[] = [];
      let j = i + 1;
      while (j < all.length && all[j]!.text.trim() !== '```') body.push(all[j++]!);
      const last = all[Math.min(j, all.length - 1)]!;
      const end = last.at[last.text.length]!;
      const fences = [lineSpan(line)];
      if (j < all.length) fences.push(lineSpan(all[j]!));
      blocks.push({ type: 'code', language, text: body.map((l) => l.text).join('\n'), fences, start: begin, end });
      i = j + 1;
      continue;
    }
    if (isQuote(line.text)) {
      const inner: Src[] = [];
      const markers: Span[] = [];
      let j = i;
      while (j < all.length && isQuote(all[j]!.text)) {
        const l = all[j]!;
        let k = l.text.indexOf('>') + 1;
        if (k < l.text.length && kSpace.test(l.text[k]!)) k++;
        inner.push(slice(l, k, l.text.length));
        markers.push({ from: l.at[0]!, to: l.at[k]! });
        j++;
      }
      const last = all[j - 1]!;
      blocks.push({ type: 'quote', blocks: readBlocks(join(inner), depth + 1), markers, start: begin, end: last.at[last.text.length]! });
      i = j;
      continue;
    }
    const align = tableStart(line, all[i + 1]);
    if (align !== null) {
      const width = align.length;
      const header = rowCells(line, width);
      const rows: Inline[][][] = [];
      let j = i + 2;
      while (j < all.length) {
        const l = all[j]!.text;
        if (isBlank(l) || !l.includes('|') || isFence(l) || isQuote(l)) break;
        rows.push(rowCells(all[j]!, width));
        j++;
      }
      const last = all[j - 1]!;
      blocks.push({ type: 'table', header, rows, align, start: begin, end: last.at[last.text.length]! });
      i = j;
      continue;
    }
    const item = listItem(line.text);
    if (item !== null) {
      const items: Inline[][] = [];
      const markers: Span[] = [];
      let j = i;
      for (; j < all.length; j++) {
        const next = listItem(all[j]!.text);
        if (next === null || next.ordered !== item.ordered) break;
        items.push(readInline(slice(all[j]!, next.skip, all[j]!.text.length)));
        markers.push({ from: all[j]!.at[0]!, to: all[j]!.at[next.skip]! });
      }
      const last = all[j - 1]!;
      blocks.push({ type: 'list', ordered: item.ordered, first: item.number, items, markers, start: begin, end: last.at[last.text.length]! });
      i = j;
      continue;
    }
    let j = i + 1;
    while (j < all.length) {
      const l = all[j]!.text;
      if (isBlank(l) || isFence(l) || isQuote(l) || listItem(l) !== null) break;
      if (tableStart(all[j]!, all[j + 1]) !== null) break;
      j++;
    }
    const last = all[j - 1]!;
    const end = last.at[last.text.length]!;
    blocks.push({ type: 'paragraph', children: readInline(join(all.slice(i, j))), start: begin, end });
    i = j;
  }
  return blocks;
}

// ---- inline content ----

const kMarkers: Array<{ marker: string; mark: MarkKind }> = [
  { marker: '***', mark: 'bold' },
  { marker: '**', mark: 'bold' },
  { marker: '__', mark: 'underline' },
  { marker: '~~', mark: 'strike' },
  { marker: '*', mark: 'italic' },
  { marker: '_', mark: 'italic' },
];

const kAllowedSchemes = new Set(['http', 'https', 'mailto', 'tel']);
const kScheme = /^([A-Za-z][A-Za-z0-9+.-]*):/;

/** The closing backtick of a code span opening at `i`, or -1. */
function codeCloser(text: string, i: number): number {
  const j = text.indexOf('`', i + 1);
  return j > i + 1 ? j : -1;
}

function emphasisCloser(text: string, from: number, marker: string): number {
  for (let j = from; j < text.length; ) {
    const ch = text[j]!;
    if (ch === '\\' && kEscapable.has(text[j + 1] ?? '')) {
      j += 2;
      continue;
    }
    if (ch === '`') {
      const close = codeCloser(text, j);
      if (close >= 0) {
        j = close + 1;
        continue;
      }
    }
    if (marker === '*' && text.startsWith('**', j)) {
      j += 2;
      continue;
    }
    if (marker === '_' && text.startsWith('__', j)) {
      j += 2;
      continue;
    }
    if (text.startsWith(marker, j)) return j;
    j++;
  }
  return -1;
}

function linkCloser(text: string, i: number): number {
  let depth = 0;
  for (let j = i; j < text.length; j++) {
    const ch = text[j]!;
    if (ch === '\\' && kEscapable.has(text[j + 1] ?? '')) {
      j++;
    } else if (ch === '[') {
      depth++;
    } else if (ch === ']') {
      depth--;
      if (depth === 0) return j;
    }
  }
  return -1;
}

/** Whether a bracket link's address is accepted: not empty, and any scheme is an allowed one. */
export function acceptedAddress(address: string): boolean {
  if (address === '') return false;
  const scheme = kScheme.exec(address);
  return scheme === null || kAllowedSchemes.has(scheme[1]!.toLowerCase());
}

const kBareStart = /^(https?:\/\/|www\.)/;
const kBareBody = /^[^\s<>()[\]]*/;
const kTrailing = new Set(['.', ',', ';', ':', '!', '?', "'", '"']);

/** The length of a bare address starting at `i`, or 0. */
export function bareAddressLength(text: string, i: number): number {
  const rest = text.slice(i);
  const prefix = kBareStart.exec(rest);
  if (prefix === null) return 0;
  let length = kBareBody.exec(rest)![0].length;
  while (length > 0 && kTrailing.has(rest[length - 1]!)) length--;
  return length > prefix[0].length ? length : 0;
}

/** A bare address's link target: "www." addresses go to https. */
export function bareTarget(address: string): string {
  return address.startsWith('www.') ? 'https://' + address : address;
}

function pushText(out: Inline[], src: Src, from: number, to: number): void {
  // One node per run that is contiguous in the body.
  let runStart = from;
  for (let k = from + 1; k <= to; k++) {
    if (k === to || src.at[k] !== src.at[k - 1]! + 1) {
      if (k > runStart) {
        const text = src.text.slice(runStart, k);
        const start = src.at[runStart]!;
        const last = out[out.length - 1];
        if (last?.type === 'text' && last.start + last.text.length === start) {
          out[out.length - 1] = { type: 'text', text: last.text + text, start: last.start };
        } else {
          out.push({ type: 'text', text, start });
        }
      }
      runStart = k;
    }
  }
}

function readInline(src: Src, depth = 0): Inline[] {
  const text = src.text;
  const out: Inline[] = [];
  if (depth >= kMaxDepth) {
    pushText(out, src, 0, text.length);
    return out;
  }
  let plain = 0;
  const flush = (to: number) => {
    pushText(out, src, plain, to);
  };
  let i = 0;
  while (i < text.length) {
    const ch = text[i]!;
    if (ch === '\\' && kEscapable.has(text[i + 1] ?? '')) {
      flush(i);
      pushText(out, src, i + 1, i + 2);
      i += 2;
      plain = i;
      continue;
    }
    if (ch === '`') {
      const close = codeCloser(text, i);
      if (close >= 0) {
        flush(i);
        out.push({ type: 'code', text: text.slice(i + 1, close), start: src.at[i]!, end: src.at[close]! + 1 });
        i = close + 1;
        plain = i;
        continue;
      }
    }
    if (ch === '[') {
      const close = linkCloser(text, i);
      if (close >= 0 && text[close + 1] === '(') {
        const paren = text.indexOf(')', close + 2);
        const address = paren >= 0 ? text.slice(close + 2, paren).trim() : '';
        if (paren >= 0 && acceptedAddress(address)) {
          flush(i);
          out.push({
            type: 'link',
            address,
            children: readInline(slice(src, i + 1, close), depth + 1),
            label: { from: src.at[i + 1]!, to: src.at[close]! },
            start: src.at[i]!,
            end: src.at[paren]! + 1,
          });
          i = paren + 1;
          plain = i;
          continue;
        }
      }
    }
    if (ch === 'h' || ch === 'w') {
      const length = bareAddressLength(text, i);
      if (length > 0) {
        flush(i);
        const address = text.slice(i, i + length);
        const inner: Inline[] = [];
        pushText(inner, src, i, i + length);
        out.push({ type: 'link', address: bareTarget(address), children: inner, start: src.at[i]!, end: src.at[i + length - 1]! + 1 });
        i += length;
        plain = i;
        continue;
      }
    }
    const emphasis = readEmphasis(src, i, depth);
    if (emphasis !== null) {
      flush(i);
      out.push(emphasis.node);
      i = emphasis.next;
      plain = i;
      continue;
    }
    i++;
  }
  flush(text.length);
  return out;
}

function readEmphasis(src: Src, i: number, depth: number): { node: Inline; next: number } | null {
  const text = src.text;
  for (const { marker, mark } of kMarkers) {
    if (!text.startsWith(marker, i)) continue;
    if (marker === '_' && isWordChar(text[i - 1])) continue;
    const open = i + marker.length;
    const close = emphasisCloser(text, open, marker);
    if (close < 0 || close === open) continue;
    if (marker === '_' && isWordChar(text[close + 1])) continue;
    const next = close + marker.length;
    return {
      node: {
        type: 'mark',
        mark,
        marker,
        children: readInline(slice(src, open, close), depth + 1),
        start: src.at[i]!,
        end: src.at[next - 1]! + 1,
      },
      next,
    };
  }
  return null;
}

/** Reads a markdown body into blocks. */
export function readMarkdown(body: string): Block[] {
  return readBlocks(whole(body));
}

/** Reads a plain-text body: text with bare addresses linked, except right after a word, "@" or ".". */
export function readPlain(body: string): Inline[] {
  const out: Inline[] = [];
  const src = whole(body);
  let plain = 0;
  let i = 0;
  while (i < body.length) {
    const ch = body[i]!;
    const before = body[i - 1];
    if ((ch === 'h' || ch === 'w') && !isWordChar(before) && before !== '@' && before !== '.') {
      const length = bareAddressLength(body, i);
      if (length > 0) {
        pushText(out, src, plain, i);
        const address = body.slice(i, i + length);
        out.push({ type: 'link', address: bareTarget(address), children: [{ type: 'text', text: address, start: i }], start: i, end: i + length });
        i += length;
        plain = i;
        continue;
      }
    }
    i++;
  }
  pushText(out, src, plain, body.length);
  return out;
}

export function isMarkdown(format: string | undefined): boolean {
  return format === 'markdown';
}

// ---- flattened text ----

export function inlineText(nodes: Inline[]): string {
  let out = '';
  for (const node of nodes) {
    if (node.type === 'text' || node.type === 'code') out += node.text;
    else out += inlineText(node.children);
  }
  return out;
}

function blockText(block: Block): string {
  switch (block.type) {
    case 'paragraph':
      return inlineText(block.children);
    case 'code':
      return block.text;
    case 'quote':
      return block.blocks.map(blockText).join('\n');
    case 'list':
      return block.items.map(inlineText).join('\n');
    case 'table':
      return [block.header, ...block.rows].map((row) => row.map(inlineText).join(' · ')).join('\n');
  }
}

/** The body as one plain text, for notifications, quotes and previews. */
export function flatten(body: string, format: string | undefined): string {
  const text = isMarkdown(format) ? readMarkdown(body).map(blockText).join('\n') : body;
  return text.replace(/\n+/g, '\n').trim();
}

// ---- where links go ----

/**
 * The address that a link opens, or null when it must not open: absolute http, https, mailto and
 * tel addresses as they are; an address without a scheme as "https://" + the address when it
 * starts with a letter or digit.
 */
export function resolveLink(address: string): string | null {
  const a = address.trim();
  const scheme = kScheme.exec(a);
  let target: string;
  if (scheme !== null) {
    const name = scheme[1]!.toLowerCase();
    if (name === 'http' || name === 'https') {
      if (!a.slice(scheme[0].length).startsWith('//')) return null;
    } else if (name !== 'mailto' && name !== 'tel') {
      return null;
    }
    if (a.length === scheme[0].length) return null;
    target = a;
  } else {
    if (!/^[\p{L}\p{N}]/u.test(a)) return null;
    target = 'https://' + a;
  }
  try {
    const url = new URL(target);
    const protocol = url.protocol.toLowerCase();
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(protocol)) return null;
  } catch {
    return null;
  }
  return target;
}
