// The composer's editor state: its mention ranges, its own undo and redo, and the decorations
// drawn from our markdown reader. Everything here works on an EditorState, with or without a view.

import {
  Annotation,
  EditorSelection,
  type EditorState,
  type Extension,
  Facet,
  StateEffect,
  StateField,
  type Transaction,
  type TransactionSpec,
} from '@codemirror/state';
import { Decoration, type DecorationSet, EditorView } from '@codemirror/view';

import type { Mention } from '../source/types';
import { type Picked, shiftRanges, validRanges } from '../text/mentions';
import { type Analysis, analyse, markers, touched } from './decorate';
import { type FormatName, formatEdit } from './format';

/** A text with its mention ranges: what undo and redo keep. */
export interface Pair {
  text: string;
  mentions: Mention[];
}

export const kUndoLimit = 200;
export const kTypingStepMs = 600;

/** The clock that groups typing into undo steps (milliseconds). */
export const composerClock = Facet.define<() => number, () => number>({
  combine: (values) => values[0] ?? (() => Date.now()),
});

export const setMentions = StateEffect.define<Mention[]>();
const clearHistory = StateEffect.define<null>();
const historyMove = Annotation.define<'undo' | 'redo'>();
/** Marks a change that is always an undo step of its own (formatting, a picked mention). */
export const ownStep = Annotation.define<boolean>();

export const mentionsField = StateField.define<Mention[]>({
  create: () => [],
  update(value, tr) {
    let out = value;
    if (tr.docChanged) {
      const changes: Array<[number, number, number]> = [];
      tr.changes.iterChanges((fromA, toA, _fromB, _toB, inserted) => {
        changes.push([fromA, toA - fromA, inserted.length]);
      });
      // Later changes first, so earlier positions still hold.
      for (let i = changes.length - 1; i >= 0; i--) {
        const [from, removed, added] = changes[i]!;
        out = shiftRanges(out, from, removed, added);
      }
    }
    for (const effect of tr.effects) if (effect.is(setMentions)) out = effect.value;
    return out === value ? value : validRanges(out, tr.newDoc.length);
  },
});

interface History {
  undo: Pair[];
  redo: Pair[];
  /** When the last step was pushed; null makes the next change a new step. */
  lastPush: number | null;
  composing: boolean;
}

function pairOf(state: EditorState): Pair {
  return { text: state.doc.toString(), mentions: state.field(mentionsField) };
}

/** Whether a transaction only inserts one character (one code point). */
function insertsOneCharacter(tr: Transaction): boolean {
  let count = 0;
  let ok = true;
  tr.changes.iterChanges((fromA, toA, _fromB, _toB, inserted) => {
    count++;
    const text = inserted.toString();
    if (fromA !== toA || [...text].length !== 1) ok = false;
  });
  return ok && count === 1;
}

function push(stack: Pair[], pair: Pair): Pair[] {
  const next = [...stack, pair];
  return next.length > kUndoLimit ? next.slice(next.length - kUndoLimit) : next;
}

export const historyField = StateField.define<History>({
  create: () => ({ undo: [], redo: [], lastPush: null, composing: false }),
  update(value, tr) {
    if (tr.effects.some((e) => e.is(clearHistory))) return { undo: [], redo: [], lastPush: null, composing: false };
    const move = tr.annotation(historyMove);
    if (move !== undefined) {
      const current = pairOf(tr.startState);
      if (move === 'undo') {
        return { undo: value.undo.slice(0, -1), redo: push(value.redo, current), lastPush: null, composing: false };
      }
      return { undo: push(value.undo, current), redo: value.redo.slice(0, -1), lastPush: null, composing: false };
    }
    if (!tr.docChanged) return value;
    const composing = tr.isUserEvent('input.type.compose');
    // The updates of one input-method composition are one step.
    if (composing && value.composing) return value;
    const now = tr.startState.facet(composerClock)();
    const own = tr.annotation(ownStep) === true;
    const single = !own && insertsOneCharacter(tr);
    if (single && !composing && value.lastPush !== null && now - value.lastPush < kTypingStepMs) {
      return value.composing ? { ...value, composing: false } : value;
    }
    return {
      undo: push(value.undo, pairOf(tr.startState)),
      redo: [],
      // A step of its own is followed by a new step.
      lastPush: own || !single ? null : now,
      composing,
    };
  },
});

/** The smallest change from one text to another, keeping the caret near the edit. */
function replaceAll(state: EditorState, pair: Pair, move: 'undo' | 'redo'): TransactionSpec {
  const old = state.doc.toString();
  const next = pair.text;
  let start = 0;
  while (start < old.length && start < next.length && old[start] === next[start]) start++;
  let endOld = old.length;
  let endNew = next.length;
  while (endOld > start && endNew > start && old[endOld - 1] === next[endNew - 1]) {
    endOld--;
    endNew--;
  }
  return {
    changes: { from: start, to: endOld, insert: next.slice(start, endNew) },
    selection: EditorSelection.cursor(endNew),
    effects: setMentions.of(pair.mentions),
    annotations: [historyMove.of(move), ownStep.of(true)],
    scrollIntoView: true,
  };
}

export function undoSpec(state: EditorState): TransactionSpec | null {
  const pair = state.field(historyField).undo.at(-1);
  return pair === undefined ? null : replaceAll(state, pair, 'undo');
}

export function redoSpec(state: EditorState): TransactionSpec | null {
  const pair = state.field(historyField).redo.at(-1);
  return pair === undefined ? null : replaceAll(state, pair, 'redo');
}

export function formatSpec(state: EditorState, name: FormatName): TransactionSpec {
  const main = state.selection.main;
  const edit = formatEdit(name, state.doc.toString(), { from: main.from, to: main.to });
  return {
    changes: edit.changes,
    selection: EditorSelection.single(edit.anchor, edit.head),
    annotations: [ownStep.of(true)],
    userEvent: 'input.format',
    scrollIntoView: true,
  };
}

export function pickSpec(picked: Picked): TransactionSpec {
  return {
    changes: { from: picked.from, to: picked.to, insert: picked.insert },
    selection: EditorSelection.cursor(picked.caret),
    effects: setMentions.of(picked.mentions),
    annotations: [ownStep.of(true)],
    userEvent: 'input.complete',
  };
}

/** Empties the composer: text, ranges, undo and redo. */
export function clearSpec(state: EditorState): TransactionSpec {
  return {
    changes: { from: 0, to: state.doc.length, insert: '' },
    effects: [setMentions.of([]), clearHistory.of(null)],
  };
}

// ---- decorations ----

interface Drawn {
  analysis: Analysis;
  key: string;
  decorations: DecorationSet;
}

function touchedKey(analysis: Analysis, state: EditorState): string {
  return touched(
    analysis,
    state.selection.ranges.map((r) => ({ from: r.from, to: r.to })),
  ).join(',');
}

const kHide = Decoration.replace({});
const kDim = Decoration.mark({ class: 'cm-marker' });

function draw(analysis: Analysis, key: string): DecorationSet {
  const ranges = [];
  for (const style of analysis.styles) {
    if (style.kind === 'line') ranges.push(Decoration.line({ class: style.cls }).range(style.from));
    else if (style.to > style.from) ranges.push(Decoration.mark({ class: style.cls }).range(style.from, style.to));
  }
  const shown = key === '' ? [] : key.split(',').map(Number);
  for (const m of markers(analysis, shown)) ranges.push((m.hidden ? kHide : kDim).range(m.from, m.to));
  return Decoration.set(ranges, true);
}

/**
 * Decorations are drawn again only when the text, the mention ranges or the set of constructs
 * that the selection touches change.
 */
export const drawnField = StateField.define<Drawn>({
  create(state) {
    const analysis = analyse(state.doc.toString(), state.field(mentionsField));
    const key = touchedKey(analysis, state);
    return { analysis, key, decorations: draw(analysis, key) };
  },
  update(value, tr) {
    const state = tr.state;
    let analysis = value.analysis;
    const remeasure = tr.docChanged || state.field(mentionsField) !== tr.startState.field(mentionsField);
    if (remeasure) analysis = analyse(state.doc.toString(), state.field(mentionsField));
    const key = touchedKey(analysis, state);
    if (!remeasure && key === value.key) return value;
    return { analysis, key, decorations: draw(analysis, key) };
  },
  provide: (field) => EditorView.decorations.from(field, (drawn) => drawn.decorations),
});

/** The composer's state extensions; `clock` drives undo grouping. */
export function composerState(clock?: () => number): Extension {
  return [clock ? composerClock.of(clock) : [], mentionsField, historyField, drawnField];
}

export function currentPair(state: EditorState): Pair {
  return pairOf(state);
}
