// The composer's formatting commands as plain edits of text and selection.

export interface Change {
  from: number;
  to: number;
  insert: string;
}

/** Changes in the old text's positions (sorted, not overlapping) and the selection afterwards. */
export interface Edit {
  changes: Change[];
  anchor: number;
  head: number;
}

export interface Selection {
  from: number;
  to: number;
}

export type InlineFormat = 'bold' | 'italic' | 'underline' | 'strike' | 'code';
export type LineFormat = 'numbered' | 'bulleted' | 'quote';
export type FormatName = InlineFormat | LineFormat | 'codeBlock' | 'link';

export const kInlineMarkers: Record<InlineFormat, string> = {
  bold: '**',
  italic: '_',
  underline: '__',
  strike: '~~',
  code: '`',
};

export interface FormatButton {
  name: FormatName;
  label: string;
  /** The shortcut as CodeMirror writes keys ("Mod" is Command or Control). */
  key: string;
}

export const kFormatButtons: FormatButton[] = [
  { name: 'bold', label: 'Bold', key: 'Mod-b' },
  { name: 'italic', label: 'Italic', key: 'Mod-i' },
  { name: 'underline', label: 'Underline', key: 'Mod-u' },
  { name: 'strike', label: 'Strikethrough', key: 'Mod-Shift-x' },
  { name: 'code', label: 'Code', key: 'Mod-Shift-c' },
  { name: 'codeBlock', label: 'Code block', key: 'Mod-Alt-Shift-c' },
  { name: 'link', label: 'Link', key: 'Mod-k' },
  { name: 'numbered', label: 'Numbered list', key: '' },
  { name: 'bulleted', label: 'Bulleted list', key: '' },
  { name: 'quote', label: 'Blockquote', key: '' },
];

/** A button's title: the label and its shortcut, with "⌘" on Apple systems and "Ctrl" elsewhere. */
export function buttonTitle(button: FormatButton, apple: boolean): string {
  if (button.key === '') return button.label;
  const keys = button.key
    .split('-')
    .map((k) => (k === 'Mod' ? (apple ? '⌘' : 'Ctrl') : k === 'Alt' ? (apple ? '⌥' : 'Alt') : k === 'Shift' ? (apple ? '⇧' : 'Shift') : k.toUpperCase()));
  return `${button.label} (${keys.join(apple ? '' : '+')})`;
}

/** Wraps the selection in a marker, or unwraps it when it already carries the marker. */
export function wrapInline(text: string, sel: Selection, marker: string): Edit {
  const { from, to } = sel;
  const m = marker.length;
  const selected = text.slice(from, to);
  if (from === to) {
    return { changes: [{ from, to, insert: marker + marker }], anchor: from + m, head: from + m };
  }
  if (selected.length >= 2 * m && selected.startsWith(marker) && selected.endsWith(marker)) {
    const inner = selected.slice(m, selected.length - m);
    return { changes: [{ from, to, insert: inner }], anchor: from, head: from + inner.length };
  }
  if (text.slice(from - m, from) === marker && text.slice(to, to + m) === marker && from - m >= 0) {
    return {
      changes: [
        { from: from - m, to: from, insert: '' },
        { from: to, to: to + m, insert: '' },
      ],
      anchor: from - m,
      head: to - m,
    };
  }
  return {
    changes: [
      { from, to: from, insert: marker },
      { from: to, to, insert: marker },
    ],
    anchor: from + m,
    head: to + m,
  };
}

const kFenced = /^```[^\n]*\n([\s\S]*)\n```$/;

/** Fences the selection on lines of its own, or unfences a selection that is a fenced block. */
export function codeBlock(text: string, sel: Selection): Edit {
  const { from, to } = sel;
  const selected = text.slice(from, to);
  const fenced = kFenced.exec(selected);
  if (fenced) {
    const inner = fenced[1]!;
    return { changes: [{ from, to, insert: inner }], anchor: from, head: from + inner.length };
  }
  const before = from > 0 && text[from - 1] !== '\n' ? '\n' : '';
  const after = to < text.length && text[to] !== '\n' ? '\n' : '';
  const open = before + '```\n';
  const insert = open + selected + '\n```' + after;
  return { changes: [{ from, to, insert }], anchor: from + open.length, head: from + open.length + selected.length };
}

const kAddressLike = /^(https?:\/\/|www\.|mailto:)\S*$/;

/** Makes a link of the selection: an address goes in the parentheses, other text in the brackets. */
export function makeLink(text: string, sel: Selection): Edit {
  const { from, to } = sel;
  const selected = text.slice(from, to);
  if (selected !== '' && kAddressLike.test(selected)) {
    return { changes: [{ from, to, insert: '[](' + selected + ')' }], anchor: from + 1, head: from + 1 };
  }
  const caret = from + 1 + selected.length + 2;
  return { changes: [{ from, to, insert: '[' + selected + ']()' }], anchor: caret, head: caret };
}

const kPrefixes: Record<LineFormat, RegExp> = {
  numbered: /^\d+\. /,
  bulleted: /^- /,
  quote: /^> /,
};

/** Adds or removes a line prefix on every line the selection touches. */
export function linePrefix(text: string, sel: Selection, kind: LineFormat): Edit {
  const start = text.lastIndexOf('\n', sel.from - 1) + 1;
  const cut = text.indexOf('\n', sel.to);
  const end = cut < 0 ? text.length : cut;
  const lines = text.slice(start, end).split('\n');
  const filled = lines.filter((l) => l.trim() !== '');
  const prefix = kPrefixes[kind];
  let out: string[];
  if (filled.length > 0 && filled.every((l) => prefix.test(l))) {
    out = lines.map((l) => (l.trim() === '' ? l : l.replace(prefix, '')));
  } else if (filled.length === 0) {
    // An empty line under the caret starts the list or quote.
    out = lines.map((l, i) => (i === 0 ? (kind === 'numbered' ? '1. ' : kind === 'bulleted' ? '- ' : '> ') + l : l));
  } else {
    out = lines.map((l, i) => {
      if (l.trim() === '') return l;
      if (kind === 'numbered') return `${i + 1}. ${l}`;
      return (kind === 'bulleted' ? '- ' : '> ') + l;
    });
  }
  const insert = out.join('\n');
  // One change per line keeps mention ranges on the lines themselves.
  const changes: Change[] = [];
  let at = start;
  lines.forEach((line, i) => {
    const next = out[i]!;
    if (next !== line) {
      // Prefixes only ever change at the start of a line.
      const grow = next.length - line.length;
      if (grow > 0) changes.push({ from: at, to: at, insert: next.slice(0, grow) });
      else changes.push({ from: at, to: at - grow, insert: '' });
    }
    at += line.length + 1;
  });
  if (changes.length === 0 || sel.from === sel.to) {
    const caret = mapPosition(sel.from, changes);
    return { changes, anchor: caret, head: caret };
  }
  return { changes, anchor: start, head: start + insert.length };
}

/** The edit of a formatting command. */
export function formatEdit(name: FormatName, text: string, sel: Selection): Edit {
  switch (name) {
    case 'codeBlock':
      return codeBlock(text, sel);
    case 'link':
      return makeLink(text, sel);
    case 'numbered':
    case 'bulleted':
    case 'quote':
      return linePrefix(text, sel, name);
    default:
      return wrapInline(text, sel, kInlineMarkers[name]);
  }
}

/** Where a position of the old text ends up after the changes. */
export function mapPosition(pos: number, changes: readonly Change[]): number {
  let shift = 0;
  for (const c of changes) {
    if (c.to <= pos) shift += c.insert.length - (c.to - c.from);
    else if (c.from < pos) return c.from + shift + c.insert.length;
  }
  return pos + shift;
}

/** Applies an edit to a text (for tests and the state's own checks). */
export function applyChanges(text: string, changes: readonly Change[]): string {
  let out = text;
  for (let i = changes.length - 1; i >= 0; i--) {
    const c = changes[i]!;
    out = out.slice(0, c.from) + c.insert + out.slice(c.to);
  }
  return out;
}
