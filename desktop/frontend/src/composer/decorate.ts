// What the composer draws over its text: our own reading of the markdown, so that what is shown
// is what is sent. Markers of a construct are hidden unless the selection touches it.

import type { Mention } from '../source/types';
import { type Block, type Inline, type Span, readMarkdown } from '../text/markdown';
import { validRanges } from '../text/mentions';

export interface Construct extends Span {
  markers: Span[];
}

export interface Style {
  kind: 'mark' | 'line';
  from: number;
  to: number;
  cls: string;
}

export interface Analysis {
  constructs: Construct[];
  styles: Style[];
}

function lineStarts(text: string, from: number, to: number): number[] {
  const starts: number[] = [];
  let at = text.lastIndexOf('\n', from - 1) + 1;
  while (at <= to) {
    starts.push(at);
    const cut = text.indexOf('\n', at);
    if (cut < 0) break;
    at = cut + 1;
  }
  return starts;
}

const kMarkClass = { bold: 'cm-bold', italic: 'cm-italic', underline: 'cm-underline', strike: 'cm-strike' } as const;

/** Reads the text once: the constructs with their markers, and the styles that never change. */
export function analyse(text: string, mentions: readonly Mention[]): Analysis {
  const constructs: Construct[] = [];
  const styles: Style[] = [];
  const lines = (from: number, to: number, cls: string) => {
    for (const at of lineStarts(text, from, to)) styles.push({ kind: 'line', from: at, to: at, cls });
  };
  const inline = (nodes: Inline[]) => {
    for (const n of nodes) {
      if (n.type === 'text') continue;
      if (n.type === 'code') {
        constructs.push({ from: n.start, to: n.end, markers: [{ from: n.start, to: n.start + 1 }, { from: n.end - 1, to: n.end }] });
        styles.push({ kind: 'mark', from: n.start + 1, to: n.end - 1, cls: 'cm-code' });
      } else if (n.type === 'mark') {
        const m = n.marker.length;
        constructs.push({ from: n.start, to: n.end, markers: [{ from: n.start, to: n.start + m }, { from: n.end - m, to: n.end }] });
        styles.push({ kind: 'mark', from: n.start + m, to: n.end - m, cls: kMarkClass[n.mark] });
        inline(n.children);
      } else if (n.label) {
        constructs.push({ from: n.start, to: n.end, markers: [{ from: n.start, to: n.label.from }, { from: n.label.to, to: n.end }] });
        styles.push({ kind: 'mark', from: n.label.from, to: n.label.to, cls: 'cm-link' });
        inline(n.children);
      } else {
        styles.push({ kind: 'mark', from: n.start, to: n.end, cls: 'cm-link' });
      }
    }
  };
  const blocks = (list: Block[]) => {
    for (const b of list) {
      switch (b.type) {
        case 'paragraph':
          inline(b.children);
          break;
        case 'quote':
          constructs.push({ from: b.start, to: b.end, markers: b.markers });
          lines(b.start, b.end, 'cm-quote-line');
          blocks(b.blocks);
          break;
        case 'code':
          constructs.push({ from: b.start, to: b.end, markers: b.fences });
          lines(b.start, b.end, 'cm-code-line');
          break;
        case 'list':
          for (const marker of b.markers) {
            const cut = text.indexOf('\n', marker.to);
            constructs.push({ from: marker.from, to: cut < 0 ? text.length : cut, markers: [marker] });
          }
          lines(b.start, b.end, 'cm-list-line');
          b.items.forEach(inline);
          break;
        case 'table':
          lines(b.start, b.end, 'cm-table-line');
          [b.header, ...b.rows].forEach((row) => row.forEach(inline));
          break;
      }
    }
  };
  blocks(readMarkdown(text));
  for (const m of validRanges(mentions, text.length)) {
    styles.push({ kind: 'mark', from: m.start, to: m.start + m.length, cls: 'cm-mention' });
  }
  return { constructs, styles };
}

/** The constructs that a selection touches (edges included), by index. */
export function touched(analysis: Analysis, selections: readonly Span[]): number[] {
  const out: number[] = [];
  analysis.constructs.forEach((c, index) => {
    if (selections.some((s) => s.from <= c.to && s.to >= c.from)) out.push(index);
  });
  return out;
}

export interface Marker extends Span {
  hidden: boolean;
}

/** Every marker, hidden or shown dimmed. */
export function markers(analysis: Analysis, touchedIndexes: readonly number[]): Marker[] {
  const shown = new Set(touchedIndexes);
  const out: Marker[] = [];
  analysis.constructs.forEach((c, index) => {
    for (const m of c.markers) if (m.to > m.from) out.push({ from: m.from, to: m.to, hidden: !shown.has(index) });
  });
  return out.sort((a, b) => a.from - b.from);
}
