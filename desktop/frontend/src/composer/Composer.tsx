// The composer: a CodeMirror editor that shows the markdown source with our own formatting drawn
// over it, the mention list, the formatting buttons, files, emojis and the formatted preview.

import { EditorState, Prec } from '@codemirror/state';
import { EditorView, type KeyBinding, keymap, placeholder as placeholderText } from '@codemirror/view';
import {
  Bold,
  Code,
  Eye,
  EyeOff,
  FileIcon,
  Italic,
  Link as LinkIcon,
  List,
  ListOrdered,
  Paperclip,
  Quote,
  SendHorizontal,
  Smile,
  SquareCode,
  Strikethrough,
  Underline,
  X,
} from 'lucide-react';
import { type ReactNode, useCallback, useEffect, useMemo, useRef, useState } from 'react';

import { messageOf } from '../source/errors';
import type { Mention, OutgoingFile, SendOptions, User } from '../source/types';
import { waitingFileSize } from '../rules/formats';
import { MessageBody } from '../text/Body';
import {
  findTrigger,
  kPickerTitle,
  type PickerEntry,
  pickEntry,
  pickerEntries,
  prepareBody,
  type Trigger,
} from '../text/mentions';
import { cn } from '../ui/cn';
import { kEmojiGroups, searchEmoji } from './emoji';
import { admit, base64Size, encode, type WaitingFile } from './files';
import { buttonTitle, type FormatName, kFormatButtons } from './format';
import { clearSpec, composerState, currentPair, formatSpec, mentionsField, pickSpec, redoSpec, undoSpec } from './state';

export const kHelpLine =
  'Enter to send, Shift + Enter for a new line — @ to mention someone, drop a file here to attach it';

export interface ComposerProps {
  /** The open channel's members, for the mention list. */
  members: readonly User[];
  placeholder?: string;
  /** Hands the prepared message to the workspace view. */
  onSend: (body: string, files: OutgoingFile[], options: SendOptions) => void;
  /** The shell's file picker; without it the web view's own chooser is used. */
  pickFiles?: () => Promise<OutgoingFile[]>;
  /** Undo grouping's clock (milliseconds). */
  clock?: () => number;
}

const kIcons: Record<FormatName, ReactNode> = {
  bold: <Bold className="h-4 w-4" />,
  italic: <Italic className="h-4 w-4" />,
  underline: <Underline className="h-4 w-4" />,
  strike: <Strikethrough className="h-4 w-4" />,
  code: <Code className="h-4 w-4" />,
  codeBlock: <SquareCode className="h-4 w-4" />,
  link: <LinkIcon className="h-4 w-4" />,
  numbered: <ListOrdered className="h-4 w-4" />,
  bulleted: <List className="h-4 w-4" />,
  quote: <Quote className="h-4 w-4" />,
};

const kApple = typeof navigator !== 'undefined' && /Mac|iPhone|iPad/.test(navigator.platform || navigator.userAgent);

const kTheme = EditorView.theme({
  '&': { fontSize: '14px', backgroundColor: 'transparent' },
  '&.cm-focused': { outline: 'none' },
  '.cm-scroller': { maxHeight: '200px', overflowY: 'auto', fontFamily: 'inherit', lineHeight: '1.55' },
  '.cm-content': { padding: '10px 12px', caretColor: 'var(--color-foreground)' },
  '.cm-line': { padding: '0' },
  '.cm-placeholder': { color: 'var(--color-muted-foreground)' },
});

let fileKeys = 0;

export function Composer({ members, placeholder, onSend, pickFiles, clock }: ComposerProps) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const [text, setText] = useState('');
  const [mentions, setMentions] = useState<Mention[]>([]);
  const [trigger, setTrigger] = useState<Trigger | null>(null);
  const [highlight, setHighlight] = useState(0);
  const [closedAt, setClosedAt] = useState<number | null>(null);
  const [files, setFiles] = useState<WaitingFile[]>([]);
  const [problem, setProblem] = useState('');
  const [picking, setPicking] = useState(false);
  const [dragging, setDragging] = useState(false);
  const [showPreview, setShowPreview] = useState(false);
  const [emojiOpen, setEmojiOpen] = useState(false);
  const chooser = useRef<HTMLInputElement>(null);

  // A picked mention's own "@" opens no list again.
  const entries = useMemo(
    () =>
      trigger === null || closedAt === trigger.at || mentions.some((m) => m.start === trigger.at)
        ? []
        : pickerEntries(members, trigger.query),
    [trigger, members, closedAt, mentions],
  );
  const query = trigger?.query;
  useEffect(() => setHighlight(0), [query]);

  // The latest values for the editor's key handlers, which are made once.
  const live = useRef({ entries, highlight, trigger, files });
  live.current = { entries, highlight, trigger, files };

  const addFiles = useCallback((incoming: WaitingFile[]) => {
    const { accepted, refusal } = admit(incoming);
    setProblem(refusal);
    if (accepted.length > 0) setFiles((f) => [...f, ...accepted]);
  }, []);

  const fromPage = useCallback(
    (list: FileList | File[]) => {
      addFiles(
        [...list].map((file) => ({
          key: `f${++fileKeys}`,
          name: file.name,
          mime: file.type,
          size: file.size,
          file,
          thumbnail: file.type.startsWith('image/') ? URL.createObjectURL(file) : undefined,
        })),
      );
    },
    [addFiles],
  );

  const pick = useCallback((entry: PickerEntry) => {
    const v = view.current;
    const t = live.current.trigger;
    if (v === null || t === null) return;
    const state = v.state;
    const caret = state.selection.main.head;
    const picked = pickEntry(state.doc.toString(), caret, state.field(mentionsField), t, entry);
    v.dispatch(pickSpec(picked));
    v.focus();
  }, []);

  const send = useCallback(async () => {
    const v = view.current;
    if (v === null) return;
    const pair = currentPair(v.state);
    const { body, mentions: ranges } = prepareBody(pair.text, pair.mentions);
    const waiting = live.current.files;
    if (body === '' && waiting.length === 0) return;
    const encoded = await Promise.all(waiting.map(encode)).catch((reason: unknown) => {
      setProblem(messageOf(reason));
      return null;
    });
    if (encoded === null) return;
    v.dispatch(clearSpec(v.state));
    for (const f of waiting) if (f.thumbnail?.startsWith('blob:')) URL.revokeObjectURL(f.thumbnail);
    setFiles([]);
    setProblem('');
    setClosedAt(null);
    onSend(body, encoded, { mentions: ranges, format: 'markdown' });
  }, [onSend]);
  const sendRef = useRef(send);
  sendRef.current = send;

  useEffect(() => {
    if (host.current === null) return;
    const listKeys: KeyBinding[] = [
      { key: 'ArrowDown', run: () => moveHighlight(1) },
      { key: 'ArrowUp', run: () => moveHighlight(-1) },
      { key: 'Enter', run: () => pickHighlighted() },
      { key: 'Tab', run: () => pickHighlighted() },
      {
        key: 'Escape',
        run: () => {
          const { entries: e, trigger: t } = live.current;
          if (e.length === 0 || t === null) return false;
          setClosedAt(t.at);
          return true;
        },
      },
    ];
    function moveHighlight(step: number): boolean {
      const count = live.current.entries.length;
      if (count === 0) return false;
      setHighlight((h) => (h + step + count) % count);
      return true;
    }
    function pickHighlighted(): boolean {
      const { entries: e, highlight: h } = live.current;
      if (e.length === 0) return false;
      pick(e[Math.min(h, e.length - 1)]!);
      return true;
    }
    const run = (spec: ReturnType<typeof undoSpec>) => (v: EditorView) => {
      if (spec !== null) v.dispatch(spec);
      return true;
    };
    const editorKeys: KeyBinding[] = [
      { key: 'Enter', run: () => (void sendRef.current(), true) },
      {
        key: 'Shift-Enter',
        run: (v) => {
          v.dispatch(v.state.replaceSelection('\n'), { scrollIntoView: true, userEvent: 'input' });
          return true;
        },
      },
      { key: 'Mod-z', run: (v) => run(undoSpec(v.state))(v) },
      { key: 'Mod-Shift-z', run: (v) => run(redoSpec(v.state))(v) },
      ...kFormatButtons
        .filter((b) => b.key !== '')
        .map((b) => ({
          key: b.key,
          run: (v: EditorView) => {
            v.dispatch(formatSpec(v.state, b.name));
            return true;
          },
        })),
    ];
    const editor = new EditorView({
      parent: host.current,
      state: EditorState.create({
        doc: '',
        extensions: [
          composerState(clock),
          Prec.highest(keymap.of(listKeys)),
          Prec.high(keymap.of(editorKeys)),
          EditorView.lineWrapping,
          kTheme,
          placeholderText(placeholder ?? 'Write a message'),
          EditorView.contentAttributes.of({ 'aria-label': 'Message', 'aria-multiline': 'true', role: 'textbox' }),
          EditorView.domEventHandlers({
            // The web view's own formatting commands would bypass our markdown.
            beforeinput: (event) => {
              if (event.inputType.startsWith('format') || event.inputType === 'historyUndo' || event.inputType === 'historyRedo') {
                event.preventDefault();
                return true;
              }
              return false;
            },
            paste: (event) => {
              const pasted = event.clipboardData?.files;
              if (pasted && pasted.length > 0) {
                event.preventDefault();
                fromPage(pasted);
                return true;
              }
              return false;
            },
          }),
          EditorView.updateListener.of((update) => {
            if (!update.docChanged && !update.selectionSet) return;
            const state = update.state;
            const doc = state.doc.toString();
            setText(doc);
            setMentions(state.field(mentionsField));
            const main = state.selection.main;
            setTrigger(main.empty ? findTrigger(doc, main.head) : null);
          }),
        ],
      }),
    });
    view.current = editor;
    return () => {
      editor.destroy();
      view.current = null;
    };
    // The editor is made once; its handlers read the latest values through refs.
  }, []);

  const format = (name: FormatName) => {
    const v = view.current;
    if (v === null) return;
    v.dispatch(formatSpec(v.state, name));
    v.focus();
  };

  const insertEmoji = (char: string) => {
    const v = view.current;
    if (v === null) return;
    v.dispatch(v.state.replaceSelection(char), { userEvent: 'input.type', scrollIntoView: true });
    setEmojiOpen(false);
    v.focus();
  };

  const attach = async () => {
    if (pickFiles === undefined) {
      chooser.current?.click();
      return;
    }
    setPicking(true);
    try {
      const picked = await pickFiles();
      addFiles(
        picked.map((f) => ({
          key: `f${++fileKeys}`,
          name: f.name,
          mime: f.mime,
          size: base64Size(f.data),
          encoded: f,
          thumbnail: f.mime.startsWith('image/') ? `data:${f.mime};base64,${f.data}` : undefined,
        })),
      );
    } catch (reason) {
      setProblem(messageOf(reason));
    } finally {
      setPicking(false);
    }
  };

  const prepared = prepareBody(text, mentions);
  const people = useMemo(() => new Map(members.map((m) => [m.id, m])), [members]);
  const canSend = prepared.body !== '' || files.length > 0;

  return (
    <div
      className="relative px-5 pb-4"
      data-testid="composer"
      onDragOver={(event) => {
        if (!event.dataTransfer.types.includes('Files')) return;
        event.preventDefault();
        setDragging(true);
      }}
      onDragLeave={(event) => {
        if (!event.currentTarget.contains(event.relatedTarget as Node | null)) setDragging(false);
      }}
      onDrop={(event) => {
        if (event.dataTransfer.files.length === 0) return;
        event.preventDefault();
        setDragging(false);
        fromPage(event.dataTransfer.files);
      }}
    >
      {entries.length > 0 && (
        <div className="absolute right-5 bottom-full left-5 z-20 mb-1 overflow-hidden rounded-lg border border-border bg-popover text-popover-foreground shadow-lg">
          <p className="border-b border-border px-3 py-1.5 font-mono text-[11px] tracking-wide text-muted-foreground uppercase" id="mention-title">
            {kPickerTitle}
          </p>
          <ul role="listbox" aria-labelledby="mention-title" className="max-h-72 overflow-y-auto py-1">
            {entries.map((entry, index) => (
              <li
                key={entry.id}
                role="option"
                aria-selected={index === highlight}
                onMouseDown={(event) => {
                  event.preventDefault();
                  pick(entry);
                }}
                className={cn('flex cursor-pointer items-baseline gap-2 px-3 py-1.5 text-sm', index === highlight && 'bg-accent text-accent-foreground')}
              >
                <span className="font-medium">{entry.label}</span>
                <span className="truncate text-xs text-muted-foreground">{entry.hint}</span>
              </li>
            ))}
          </ul>
        </div>
      )}
      {showPreview && (
        <section className="mb-2 rounded-lg border border-dashed border-border px-3 py-2" aria-label="Preview">
          <h4 className="mb-1 font-mono text-[11px] tracking-wide text-muted-foreground uppercase">Preview</h4>
          <MessageBody body={prepared.body} format="markdown" mentions={prepared.mentions} people={people} />
        </section>
      )}
      <div className={cn('rounded-xl border border-input bg-card shadow-sm focus-within:ring-2 focus-within:ring-ring/40', dragging && 'ring-2 ring-primary')}>
        <div className="flex items-center gap-0.5 border-b border-border px-2 py-1" role="toolbar" aria-label="Formatting">
          {kFormatButtons.map((b) => (
            <button
              key={b.name}
              type="button"
              title={buttonTitle(b, kApple)}
              aria-label={b.label}
              onMouseDown={(event) => event.preventDefault()}
              onClick={() => format(b.name)}
              className="rounded p-1.5 text-muted-foreground hover:bg-accent hover:text-accent-foreground"
            >
              {kIcons[b.name]}
            </button>
          ))}
          <div className="flex-1" />
          <button
            type="button"
            onClick={() => setShowPreview((p) => !p)}
            className="flex items-center gap-1 rounded px-2 py-1 text-xs text-muted-foreground hover:bg-accent"
          >
            {showPreview ? <EyeOff className="h-3.5 w-3.5" /> : <Eye className="h-3.5 w-3.5" />}
            {showPreview ? 'Hide preview' : 'Preview formatting'}
          </button>
        </div>
        <div ref={host} className="composer-editor" />
        {files.length > 0 && (
          <ul className="flex flex-wrap gap-2 px-3 pb-2" aria-label="Files to send">
            {files.map((f) => (
              <li key={f.key} className="flex items-center gap-2 rounded-md border border-border bg-background px-2 py-1 text-xs">
                {f.thumbnail ? (
                  <img src={f.thumbnail} alt="" className="h-8 w-8 rounded object-cover" />
                ) : (
                  <FileIcon className="h-4 w-4 text-muted-foreground" />
                )}
                <span className="max-w-40 truncate font-medium">{f.name}</span>
                <span className="text-muted-foreground">{waitingFileSize(f.size)}</span>
                <button
                  type="button"
                  aria-label={'Remove ' + f.name}
                  onClick={() => setFiles((all) => all.filter((x) => x.key !== f.key))}
                  className="rounded p-0.5 hover:bg-accent"
                >
                  <X className="h-3 w-3" />
                </button>
              </li>
            ))}
          </ul>
        )}
        <div className="flex items-center gap-1 px-2 pb-2">
          <button
            type="button"
            aria-label="Attach files"
            title="Attach files"
            disabled={picking}
            onClick={() => void attach()}
            className="rounded p-1.5 text-muted-foreground hover:bg-accent disabled:opacity-50"
          >
            <Paperclip className="h-4 w-4" />
          </button>
          <input
            ref={chooser}
            type="file"
            multiple
            hidden
            data-testid="file-chooser"
            onChange={(event) => {
              if (event.target.files) fromPage(event.target.files);
              event.target.value = '';
            }}
          />
          <EmojiButton open={emojiOpen} setOpen={setEmojiOpen} onPick={insertEmoji} />
          <div className="flex-1" />
          <button
            type="button"
            aria-label="Send"
            disabled={!canSend}
            onClick={() => void send()}
            className="flex h-8 w-8 items-center justify-center rounded-md bg-primary text-primary-foreground disabled:opacity-40"
          >
            <SendHorizontal className="h-4 w-4" />
          </button>
        </div>
      </div>
      <p className={cn('mt-1.5 text-[11px]', problem ? 'text-destructive' : 'text-muted-foreground')} data-testid="composer-help">
        {dragging ? 'Drop to attach' : problem || kHelpLine}
      </p>
    </div>
  );
}

function EmojiButton({ open, setOpen, onPick }: { open: boolean; setOpen: (open: boolean) => void; onPick: (char: string) => void }) {
  const [search, setSearch] = useState('');
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const outside = (event: PointerEvent) => {
      if (box.current && !box.current.contains(event.target as Node)) setOpen(false);
    };
    const escape = (event: KeyboardEvent) => {
      if (event.key === 'Escape') setOpen(false);
    };
    document.addEventListener('pointerdown', outside);
    document.addEventListener('keydown', escape);
    return () => {
      document.removeEventListener('pointerdown', outside);
      document.removeEventListener('keydown', escape);
    };
  }, [open, setOpen]);
  useEffect(() => {
    if (!open) setSearch('');
  }, [open]);
  const found = search.trim() === '' ? null : searchEmoji(search);
  const grid = (chars: string[]) => (
    <div className="grid grid-cols-8 gap-0.5">
      {chars.map((char) => (
        <button key={char} type="button" onClick={() => onPick(char)} className="rounded p-1 text-lg hover:bg-accent">
          {char}
        </button>
      ))}
    </div>
  );
  return (
    <div className="relative" ref={box}>
      <button
        type="button"
        aria-label="Add an emoji"
        title="Add an emoji"
        onClick={() => setOpen(!open)}
        className="rounded p-1.5 text-muted-foreground hover:bg-accent"
      >
        <Smile className="h-4 w-4" />
      </button>
      {open && (
        <div className="absolute bottom-full left-0 z-30 mb-2 w-80 rounded-lg border border-border bg-popover p-2 shadow-lg">
          <input
            autoFocus
            value={search}
            onChange={(event) => setSearch(event.target.value)}
            placeholder="Search emoji"
            aria-label="Search emoji"
            className="mb-2 w-full rounded-md border border-input bg-background px-2 py-1 text-sm"
          />
          <div className="max-h-64 overflow-y-auto">
            {found === null ? (
              kEmojiGroups.map((g) => (
                <section key={g.name} className="mb-1">
                  <h5 className="px-1 py-0.5 text-[11px] text-muted-foreground">{g.name}</h5>
                  {grid(g.emojis.map((x) => x.char))}
                </section>
              ))
            ) : found.length === 0 ? (
              <p className="px-1 py-2 text-sm text-muted-foreground">{'No emoji match “' + search + '”'}</p>
            ) : (
              <section>
                <h5 className="px-1 py-0.5 text-[11px] text-muted-foreground">Results</h5>
                {grid(found.map((x) => x.char))}
              </section>
            )}
          </div>
        </div>
      )}
    </div>
  );
}
