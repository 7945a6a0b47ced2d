import { EditorSelection, EditorState, type TransactionSpec } from '@codemirror/state';
import { describe, expect, it } from 'vitest';

import type { Mention } from '../source/types';
import { analyse, markers, touched } from './decorate';
import { type FormatName, applyChanges, buttonTitle, formatEdit, kFormatButtons } from './format';
import {
  clearSpec,
  currentPair,
  drawnField,
  formatSpec,
  historyField,
  kUndoLimit,
  mentionsField,
  redoSpec,
  setMentions,
  undoSpec,
  composerState,
} from './state';

/** An editor state on a fake clock. */
function editor(doc = '', mentions: Mention[] = []) {
  let now = 1_000_000;
  let state = EditorState.create({ doc, extensions: composerState(() => now) });
  if (mentions.length > 0) state = state.update({ effects: setMentions.of(mentions) }).state;
  const apply = (spec: TransactionSpec | null) => {
    if (spec !== null) state = state.update(spec).state;
  };
  return {
    get state() {
      return state;
    },
    text: () => state.doc.toString(),
    advance(ms: number) {
      now += ms;
    },
    type(ch: string) {
      const at = state.selection.main.head;
      apply({ changes: { from: at, insert: ch }, selection: { anchor: at + ch.length }, userEvent: 'input.type' });
    },
    paste(text: string) {
      const at = state.selection.main.head;
      apply({ changes: { from: at, insert: text }, selection: { anchor: at + text.length }, userEvent: 'input.paste' });
    },
    select(anchor: number, head = anchor) {
      apply({ selection: EditorSelection.single(anchor, head) });
    },
    undo: () => apply(undoSpec(state)),
    redo: () => apply(redoSpec(state)),
    apply,
  };
}

describe('undo and redo', () => {
  it('groups typing that comes within 600 ms of the step start, even without a pause', () => {
    const e = editor();
    for (const ch of 'abcdefg') {
      e.type(ch);
      e.advance(100); // the seventh character comes 600 ms after the first
    }
    expect(e.text()).toBe('abcdefg');
    e.undo();
    expect(e.text()).toBe('abcdef');
    e.undo();
    expect(e.text()).toBe('');
  });

  it('makes a paste a step of its own', () => {
    const e = editor();
    e.type('a');
    e.paste('xyz');
    e.type('b');
    expect(e.text()).toBe('axyzb');
    for (const want of ['axyz', 'a', '']) {
      e.undo();
      expect(e.text()).toBe(want);
    }
  });

  it('restores mention ranges with the text and lets the next typing start a new step', () => {
    const e = editor('hi @Ada', [{ start: 3, length: 4, userId: 'u1' }]);
    e.select(7);
    e.type(' ');
    e.select(4);
    e.type('x'); // inside the mention: it goes
    expect(e.state.field(mentionsField)).toEqual([]);
    e.undo();
    expect(currentPair(e.state)).toEqual({ text: 'hi @Ada', mentions: [{ start: 3, length: 4, userId: 'u1' }] });
    e.redo();
    expect(currentPair(e.state)).toEqual({ text: 'hi @xAda ', mentions: [] });
    e.undo();
    e.type('!'); // after undo, typing is a new step and clears redo
    expect(e.state.field(historyField).redo).toEqual([]);
    e.undo();
    expect(e.text()).toBe('hi @Ada');
  });

  it('keeps at most 200 steps, dropping the oldest', () => {
    const e = editor();
    for (let i = 0; i < kUndoLimit + 5; i++) {
      e.type('x');
      e.advance(700);
    }
    const history = e.state.field(historyField);
    expect(history.undo).toHaveLength(kUndoLimit);
    expect(history.undo[0]!.text).toBe('x'.repeat(5));
    for (let i = 0; i < kUndoLimit + 3; i++) e.undo();
    expect(e.text()).toBe('x'.repeat(5));
  });

  it('keeps one step across an input-method composition', () => {
    const e = editor('ab');
    e.select(2);
    const compose = (from: number, to: number, insert: string) =>
      e.apply({ changes: { from, to, insert }, selection: { anchor: from + insert.length }, userEvent: 'input.type.compose' });
    compose(2, 2, 'n');
    e.advance(800);
    compose(2, 3, 'に');
    e.advance(800);
    compose(2, 3, '日本');
    expect(e.text()).toBe('ab日本');
    e.undo();
    expect(e.text()).toBe('ab');
    expect(e.state.field(historyField).undo).toEqual([]);
  });

  it('empties everything on clear', () => {
    const e = editor('x', [{ start: 0, length: 1, userId: 'u' }]);
    e.type('y');
    e.apply(clearSpec(e.state));
    expect(currentPair(e.state)).toEqual({ text: '', mentions: [] });
    expect(e.state.field(historyField)).toMatchObject({ undo: [], redo: [] });
  });
});

describe('formatting commands', () => {
  // The selection is written into the text: [ and ] around it, | for a caret.
  function parse(marked: string): { text: string; from: number; to: number } {
    const caret = marked.indexOf('|');
    if (caret >= 0) return { text: marked.replace('|', ''), from: caret, to: caret };
    const from = marked.indexOf('[');
    const to = marked.indexOf(']') - 1;
    return { text: marked.replace('[', '').replace(']', ''), from, to };
  }
  function show(text: string, anchor: number, head: number): string {
    if (anchor === head) return text.slice(0, anchor) + '|' + text.slice(anchor);
    return text.slice(0, anchor) + '[' + text.slice(anchor, head) + ']' + text.slice(head);
  }
  it.each<[FormatName, string, string]>([
    ['bold', 'a [b] c', 'a **[b]** c'],
    ['bold', 'a [**b**] c', 'a [b] c'],
    ['bold', 'a **[b]** c', 'a [b] c'],
    ['bold', 'a |c', 'a **|**c'],
    ['italic', '[word]', '_[word]_'],
    ['underline', '__[x]__', '[x]'],
    ['strike', '[x]', '~~[x]~~'],
    ['code', '[x]', '`[x]`'],
    ['code', '`[x]`', '[x]'],
    ['codeBlock', 'see [a\nb] now', 'see \n```\n[a\nb]\n```\n now'],
    ['codeBlock', 'x\n[y]', 'x\n```\n[y]\n```'],
    ['codeBlock', '[```js\ncode\n```]', '[code]'],
    ['link', 'go [https://a.io]', 'go [|](https://a.io)'],
    ['link', 'go [www.a.io]', 'go [|](www.a.io)'],
    ['link', 'go [the site]', 'go [the site](|)'],
    ['link', 'go |', 'go []'.replace(']', '](|)')],
    ['bulleted', '[a\n\nb]', '[- a\n\n- b]'],
    ['bulleted', '[- a\n\n- b]', '[a\n\nb]'],
    ['bulleted', 'x\n- a\n[b]', 'x\n- a\n[- b]'],
    ['numbered', 'x[a\n\nb\nc]', '[1. xa\n\n3. b\n4. c]'],
    ['numbered', '[1. a\n2. b]', '[a\nb]'],
    ['quote', 'one\ntw|o', 'one\n> tw|o'],
    ['quote', '> tw|o', 'tw|o'],
    ['quote', '|', '> |'],
  ])('%s on %j', (name, before, after) => {
    const { text, from, to } = parse(before);
    const edit = formatEdit(name, text, { from, to });
    expect(show(applyChanges(text, edit.changes), edit.anchor, edit.head)).toBe(after);
  });

  it('is one undo step and keeps mentions on formatted lines', () => {
    const e = editor('hi @Ada', [{ start: 3, length: 4, userId: 'u1' }]);
    e.select(0, 7);
    e.apply(formatSpec(e.state, 'quote'));
    expect(currentPair(e.state)).toEqual({ text: '> hi @Ada', mentions: [{ start: 5, length: 4, userId: 'u1' }] });
    e.undo();
    expect(currentPair(e.state)).toEqual({ text: 'hi @Ada', mentions: [{ start: 3, length: 4, userId: 'u1' }] });
  });

  it('titles buttons with the shortcut for the system', () => {
    const bold = kFormatButtons.find((b) => b.name === 'bold')!;
    const block = kFormatButtons.find((b) => b.name === 'codeBlock')!;
    expect([buttonTitle(bold, false), buttonTitle(bold, true)]).toEqual(['Bold (Ctrl+B)', 'Bold (⌘B)']);
    expect(buttonTitle(block, false)).toBe('Code block (Ctrl+Alt+Shift+C)');
  });
});

describe('decorations', () => {
  const text = 'say **bold** and [site](https://a.io)\n> quoted `code`';
  it('hides markers unless the caret touches their construct', () => {
    const analysis = analyse(text, []);
    const shownAt = (caret: number) =>
      markers(analysis, touched(analysis, [{ from: caret, to: caret }]))
        .filter((m) => !m.hidden)
        .map((m) => text.slice(m.from, m.to));
    expect(shownAt(0)).toEqual([]);
    expect(shownAt(4)).toEqual(['**', '**']);
    expect(shownAt(20)).toEqual(['[', '](https://a.io)']);
    expect(shownAt(text.length)).toEqual(['> ', '`', '`']);
  });

  it('keeps the same decorations while the caret moves within one construct', () => {
    const e = editor(text);
    e.select(6);
    const before = e.state.field(drawnField);
    for (const caret of [7, 8, 10, 12]) {
      e.select(caret);
      expect(e.state.field(drawnField), `caret ${caret}`).toBe(before);
    }
    e.select(14);
    expect(e.state.field(drawnField)).not.toBe(before);
  });

  it('styles marks, links, lines and mentions from our own reading', () => {
    const analysis = analyse('~~x~~ @Ada\n- item\n```\nraw **no**\n```', [{ start: 6, length: 4, userId: 'u1' }]);
    const styles = analysis.styles.map((s) => `${s.cls}@${s.from}`);
    expect(styles).toEqual([
      'cm-strike@2',
      'cm-list-line@11',
      'cm-code-line@18',
      'cm-code-line@22',
      'cm-code-line@33',
      'cm-mention@6',
    ]);
  });
});
