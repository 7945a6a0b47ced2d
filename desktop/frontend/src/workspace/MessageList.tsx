// The open channel's messages, windowed: only rows near the view are in the page. The list stays
// pinned to the bottom while the reader is within 80 pixels of it, jumps there when the channel
// changes, and scrolls to a quoted message on request. Near the top it asks for older messages;
// rows added or measured above the view leave the rows in view where they were.

import { CornerUpLeft, Forward, MessageSquare, SmilePlus, Trash2 } from 'lucide-react';
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';

import { dayDivider, fullDateTime, joinsPrevious, messageTime, replyAge } from '../rules/formats';
import type { Channel, Message, User } from '../source/types';
import { MessageBody } from '../text/Body';
import { flatten } from '../text/markdown';
import { Avatar, PersonChip } from '../ui/avatar';
import { Button } from '../ui/button';
import { cn } from '../ui/cn';
import { Spinner } from '../ui/spinner';
import { Attachments } from './Attachments';
import { acceptedText, controlLine, type LineAction, type LineButton } from './lines';
import type { ProgressLine } from './store';

export const kPinDistance = 80;
export const kEstimatedRow = 64;
export const kOverscanPx = 800;
export const kHighlightMs = 1200;
/** How close to the top the reader comes before older messages are asked for. */
export const kOlderPx = 600;
export const kQuickReactions = ['👍', '🎉', '❤️', '😄', '👀', '🙏'];
const kNone: never[] = [];

export interface RowActions {
  meId: string;
  people: ReadonlyMap<string, User>;
  onReact: (clientId: string, emoji: string, add: boolean) => void;
  onThread?: (message: Message) => void;
  onQuote: (message: Message) => void;
  onForward: (message: Message) => void;
  onDelete: (message: Message) => void;
  onProfile: (userId: string) => void;
  onRetry: (id: string) => void;
  onDiscard: (id: string) => void;
  canRetry: (id: string) => boolean;
  onLineAction: (action: LineAction, message: Message) => Promise<string>;
  onScrollToQuote?: (messageId: string) => void;
}

/** Replies whose parent is in the list are counted under it instead of shown. */
export function topLevel(list: readonly Message[]): { rows: Message[]; replies: Map<string, Message[]> } {
  const byClient = new Set(list.map((m) => m.clientId).filter((id): id is string => !!id));
  const replies = new Map<string, Message[]>();
  const rows: Message[] = [];
  for (const m of list) {
    if (m.threadParentId && byClient.has(m.threadParentId)) {
      const held = replies.get(m.threadParentId) ?? [];
      held.push(m);
      replies.set(m.threadParentId, held);
    } else {
      rows.push(m);
    }
  }
  return { rows, replies };
}

function date(iso: string): Date {
  return new Date(iso);
}

/** A message's send time, read once per message object: the list compares neighbours' times on every render. */
const sentTimes = new WeakMap<Message, Date>();
function sentDate(m: Message): Date {
  let at = sentTimes.get(m);
  if (at === undefined) {
    at = new Date(m.sentAt);
    sentTimes.set(m, at);
  }
  return at;
}

/** Where each row starts, and (last) where the list ends: measured heights, else the estimate. */
function offsetsOf(rows: readonly Message[], heights: ReadonlyMap<string, number>): number[] {
  const out = new Array<number>(rows.length + 1);
  out[0] = 0;
  for (let i = 0; i < rows.length; i++) out[i + 1] = out[i]! + (heights.get(rows[i]!.id) ?? kEstimatedRow);
  return out;
}

/** The first index whose offset is at or past `y` (offsets ascend); `offsets.length` when none is. */
function firstAtOrPast(offsets: readonly number[], y: number): number {
  let lo = 0;
  let hi = offsets.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid]! >= y) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

export function MessageList({
  channel,
  messages,
  progress,
  actions,
  scrollTarget,
  header,
  older = 'end',
  onOlder,
}: {
  channel: Channel;
  messages: Message[] | null;
  progress: Readonly<Record<string, ProgressLine[]>>;
  actions: RowActions;
  /** A quoted message to scroll to; a new object each time. */
  scrollTarget: { id: string } | null;
  header: ReactNode;
  /** Whether older messages may be asked for, or are on their way. */
  older?: 'more' | 'loading' | 'end';
  onOlder?: () => void;
}) {
  const box = useRef<HTMLDivElement>(null);
  const heights = useRef(new Map<string, number>());
  const pinned = useRef(true);
  /** The row at the top of the view and how far into it the view starts, while not pinned. */
  const anchor = useRef<{ id: string; delta: number } | null>(null);
  const [view, setView] = useState({ top: 0, height: 800 });
  const [measured, remeasured] = useState(0);
  const [highlight, setHighlight] = useState('');

  const { rows, replies } = useMemo(() => topLevel(messages ?? []), [messages]);
  // Heights are kept in a ref; `measured` counts their changes. A scroll alone changes no offset.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const offsets = useMemo(() => offsetsOf(rows, heights.current), [rows, measured, channel.id]);
  /** Where each row is in `rows`, for keeping the top row in place without a scan per render. */
  const indexOf = useMemo(() => new Map(rows.map((m, i) => [m.id, i])), [rows]);
  const total = offsets[rows.length] ?? 0;
  const layout = useRef({ rows, offsets, indexOf });
  layout.current = { rows, offsets, indexOf };
  /** The page as the last layout left it: what a scroll that came since was made against. */
  const laidOut = useRef({ top: 0, scrollHeight: 0, rows: [] as Message[], offsets: [] as number[] });

  const anchorAt = useCallback((top: number, against: { rows: readonly Message[]; offsets: readonly number[] } = layout.current) => {
    const { rows: all, offsets: at } = against;
    let lo = 0;
    let hi = all.length - 1;
    if (hi < 0) {
      anchor.current = null;
      return;
    }
    // The last row that starts at or above the top of the view.
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (at[mid]! <= top) lo = mid;
      else hi = mid - 1;
    }
    anchor.current = { id: all[lo]!.id, delta: top - at[lo]! };
  }, []);

  // While pinned, the view is the bottom of the list even before the first scroll event says so,
  // so a new list renders the rows at its end first instead of those at its top.
  const viewTop = pinned.current ? Math.max(0, total - view.height) : view.top;
  // The rows in the page: from the first that ends at or below the top of the overscan to the last
  // that starts above its bottom.
  const first = Math.min(rows.length, Math.max(0, firstAtOrPast(offsets, viewTop - kOverscanPx) - 1));
  const last = Math.max(first, Math.min(rows.length, firstAtOrPast(offsets, viewTop + view.height + kOverscanPx)));

  const onScroll = useCallback(() => {
    const el = box.current;
    if (el === null) return;
    pinned.current = el.scrollHeight - el.scrollTop - el.clientHeight <= kPinDistance;
    anchorAt(el.scrollTop);
    setView({ top: el.scrollTop, height: el.clientHeight });
  }, [anchorAt]);

  // A new channel starts at the bottom.
  useLayoutEffect(() => {
    pinned.current = true;
    anchor.current = null;
    laidOut.current = { top: 0, scrollHeight: 0, rows: [], offsets: [] };
    heights.current = new Map();
    tracked.current = new Map();
  }, [channel.id]);

  useLayoutEffect(() => {
    const el = box.current;
    if (el === null) return;
    const before = laidOut.current;
    const gap = el.scrollHeight - el.scrollTop - el.clientHeight;
    if (before.scrollHeight > 0 && Math.abs(el.scrollTop - before.top) > 1 && gap > 1) {
      // The reader scrolled since the last layout and the scroll event has not come yet: take the
      // new position, read against the rows as they were, instead of putting the old one back.
      // (A list that got shorter than the view's position leaves it at the bottom instead.)
      pinned.current = before.scrollHeight - el.scrollTop - el.clientHeight <= kPinDistance;
      anchorAt(el.scrollTop, before);
    }
    if (pinned.current) {
      el.scrollTop = el.scrollHeight;
    } else if (anchor.current !== null) {
      // Rows added or measured above the view would push it down: keep its top row in place.
      const index = indexOf.get(anchor.current.id) ?? -1;
      if (index >= 0) {
        const want = offsets[index]! + anchor.current.delta;
        if (Math.abs(el.scrollTop - want) > 1) el.scrollTop = want;
      }
      anchorAt(el.scrollTop);
    }
    if (Math.abs(el.scrollTop - view.top) > 1 || el.clientHeight !== view.height) {
      setView({ top: el.scrollTop, height: el.clientHeight });
    }
    // Near the top (or with rows that do not fill the view), older messages are asked for. This
    // reads the laid-out position, not the view state, which lags a render behind on a new list.
    laidOut.current = { top: el.scrollTop, scrollHeight: el.scrollHeight, rows, offsets };
    if (rows.length > 0 && older === 'more' && el.scrollTop < kOlderPx) onOlder?.();
  });

  useEffect(() => {
    const el = box.current;
    if (el === null) return;
    // A resize (the window, a banner, the composer) is not the reader scrolling: a list pinned to
    // the bottom stays there before the frame is drawn.
    const observer = new ResizeObserver(() => {
      if (pinned.current) el.scrollTop = el.scrollHeight;
      onScroll();
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, [onScroll]);

  // Rows in the page are measured by a ResizeObserver, which reports their sizes after the
  // browser's own layout and before the frame is drawn, so no render forces a layout to read them.
  // It reports each row as it enters and whenever its size changes. Rows above the view that come
  // out taller or shorter than estimated would move the view: the report puts the view's top row
  // back where it was (or keeps a pinned list at the bottom) before that frame is drawn, and the
  // list renders again with the new heights afterwards.
  const sizes = useRef<ResizeObserver | null>(null);
  const onSizes = useCallback((entries: ResizeObserverEntry[]) => {
    let changed = false;
    for (const entry of entries) {
      const id = (entry.target as HTMLElement).dataset.messageId;
      if (id === undefined) continue;
      const h = entry.borderBoxSize?.[0]?.blockSize ?? entry.target.getBoundingClientRect().height;
      if (h > 0 && Math.abs((heights.current.get(id) ?? -1) - h) > 0.5) {
        heights.current.set(id, h);
        changed = true;
      }
    }
    const el = box.current;
    if (!changed || el === null) return;
    const before = laidOut.current;
    const gap = el.scrollHeight - el.scrollTop - el.clientHeight;
    if (before.scrollHeight > 0 && Math.abs(el.scrollTop - before.top) > 1 && gap > 1) {
      // The reader scrolled since the last layout and the scroll event has not come yet: keep the
      // new position, read against the rows as they were, rather than putting the old one back.
      // (Rows that came out shorter can leave the list shorter than the view's position, which
      // puts the view at the bottom: that is not the reader scrolling.)
      pinned.current = before.scrollHeight - el.scrollTop - el.clientHeight <= kPinDistance;
      anchorAt(el.scrollTop, before);
    }
    // Rows outside the page keep their heights, so the list's top padding still matches the new
    // offsets and a row's place in the page is its new offset.
    const { rows: all, indexOf: at } = layout.current;
    const next = offsetsOf(all, heights.current);
    layout.current = { ...layout.current, offsets: next };
    if (pinned.current) {
      el.scrollTop = el.scrollHeight;
    } else if (anchor.current !== null) {
      const index = at.get(anchor.current.id);
      if (index !== undefined) {
        const want = next[index]! + anchor.current.delta;
        if (Math.abs(el.scrollTop - want) > 1) el.scrollTop = want;
      }
    }
    laidOut.current = { top: el.scrollTop, scrollHeight: el.scrollHeight, rows: all, offsets: next };
    remeasured((n) => n + 1);
  }, [anchorAt]);
  useEffect(
    () => () => {
      sizes.current?.disconnect();
      sizes.current = null;
    },
    [],
  );
  // Each row keeps one ref callback, so a render of the list (every scrolled frame) does not
  // stop and start observing the rows in view.
  const tracked = useRef(new Map<string, (node: HTMLLIElement | null) => void>());
  const measure = useCallback(
    (id: string) => {
      let fn = tracked.current.get(id);
      if (fn === undefined) {
        let observed: HTMLLIElement | null = null;
        fn = (node) => {
          if (observed !== null) sizes.current?.unobserve(observed);
          observed = node;
          if (node === null) return;
          sizes.current ??= new ResizeObserver(onSizes);
          sizes.current.observe(node, { box: 'border-box' });
        };
        tracked.current.set(id, fn);
      }
      return fn;
    },
    [onSizes],
  );

  // Scroll to a quoted message and highlight it.
  useEffect(() => {
    if (scrollTarget === null) return;
    const index = rows.findIndex((m) => m.id === scrollTarget.id || m.clientId === scrollTarget.id);
    const el = box.current;
    if (index < 0 || el === null) return;
    pinned.current = false;
    el.scrollTop = Math.max(0, offsets[index]! - el.clientHeight / 3);
    anchorAt(el.scrollTop);
    laidOut.current = { ...laidOut.current, top: el.scrollTop };
    setView({ top: el.scrollTop, height: el.clientHeight });
    setHighlight(rows[index]!.id);
    const timer = setTimeout(() => setHighlight(''), kHighlightMs);
    return () => clearTimeout(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [scrollTarget]);

  if (messages === null) {
    return (
      <div className="flex flex-1 items-center justify-center">
        <Spinner className="text-muted-foreground" />
      </div>
    );
  }

  const now = new Date();
  const shown = rows.slice(first, last);
  return (
    <div ref={box} onScroll={onScroll} className="min-h-0 flex-1 overflow-y-auto [contain:strict] [overflow-anchor:none]" data-testid="message-scroll">
      {rows.length === 0 && header}
      {older === 'loading' && (
        <div className="sticky top-0 z-10 flex h-0 justify-center" role="status" aria-label="Loading earlier messages">
          <Spinner className="mt-2 text-muted-foreground" />
        </div>
      )}
      <ol aria-label="Messages" className="px-5" style={{ paddingTop: offsets[first], paddingBottom: total - (offsets[last] ?? total) }}>
        {shown.map((m, i) => {
          const index = first + i;
          const previous = index > 0 ? rows[index - 1]! : null;
          const divider = dayDivider(sentDate(m), previous ? sentDate(previous) : null, now);
          const joins =
            divider === null &&
            previous !== null &&
            joinsPrevious(
              { authorId: m.authorId, sentAt: sentDate(m), control: m.control !== undefined },
              { authorId: previous.authorId, sentAt: sentDate(previous), control: previous.control !== undefined },
            );
          return (
            <li key={m.id} ref={measure(m.id)} data-message-id={m.id} className={cn(highlight === m.id && 'bg-amber-200/40 dark:bg-amber-500/20')}>
              {divider !== null && (
                <div className="my-2 flex items-center gap-3 font-mono text-[11px] text-muted-foreground">
                  <span className="h-px flex-1 bg-border" />
                  {divider}
                  <span className="h-px flex-1 bg-border" />
                </div>
              )}
              <Row message={m} list={messages} joins={joins} replies={replies.get(m.clientId ?? '') ?? kNone} progress={progress[m.clientId ?? ''] ?? kNone} actions={actions} />
            </li>
          );
        })}
      </ol>
    </div>
  );
}

/** Rows render again only when their own message, list or neighbours change, not on scrolling. */
const Row = memo(function Row(props: Parameters<typeof MessageRow>[0]) {
  return <MessageRow {...props} />;
});

function nameOf(actions: RowActions, id: string): string {
  return id === actions.meId ? 'You' : (actions.people.get(id)?.name ?? 'Someone');
}

export function MessageRow({
  message: m,
  list,
  joins = false,
  replies = [],
  progress = [],
  actions,
}: {
  message: Message;
  list: readonly Message[];
  joins?: boolean;
  replies?: Message[];
  progress?: ProgressLine[];
  actions: RowActions;
}) {
  const [picking, setPicking] = useState(false);
  if (m.control) return <ControlRow message={m} list={list} actions={actions} />;
  const author = actions.people.get(m.authorId);
  const sent = date(m.sentAt);
  const dated = !Number.isNaN(sent.getTime());
  const canAct = !m.deleted && !!m.clientId && !m.pending && !m.failed;
  const react = (emoji: string) => {
    const mine = (m.reactions ?? []).some((r) => r.emoji === emoji && r.userIds.includes(actions.meId));
    actions.onReact(m.clientId!, emoji, !mine);
  };
  return (
    <div className={cn('group relative flex gap-3 rounded-md px-1', joins ? 'py-0.5' : 'pt-2 pb-0.5', m.pending && 'opacity-60')}>
      <div className="w-9 shrink-0">
        {!joins && (
          <button type="button" onClick={() => actions.onProfile(m.authorId)} aria-label={author?.name ?? 'Unknown'}>
            <Avatar user={author ?? { id: m.authorId, name: m.authorId, initials: '?' }} />
          </button>
        )}
      </div>
      <div className="min-w-0 flex-1">
        {!joins && (
          <p className="flex items-center gap-1.5 text-sm">
            <button type="button" className="font-semibold hover:underline" onClick={() => actions.onProfile(m.authorId)}>
              {author?.name ?? 'Unknown'}
            </button>
            {author && <PersonChip user={author} />}
            {dated && (
              <time dateTime={m.sentAt} title={fullDateTime(sent)} className="ml-1 font-mono text-[11px] text-muted-foreground">
                {messageTime(sent)}
              </time>
            )}
          </p>
        )}
        {m.deleted ? (
          <p className="text-sm text-muted-foreground italic">This message was deleted.</p>
        ) : (
          <>
            {m.forward && <p className="text-xs text-muted-foreground">Forwarded from {actions.people.get(m.forward.authorId)?.name ?? 'someone'}</p>}
            {m.quote && (
              <button
                type="button"
                data-testid="quote"
                onClick={() => m.quote?.messageId && actions.onScrollToQuote?.(m.quote.messageId)}
                className="my-1 block w-full border-l-2 border-primary/50 pl-2 text-left text-xs text-muted-foreground"
              >
                <span className="font-semibold">{actions.people.get(m.quote.authorId)?.name ?? 'Unknown'}</span> {flatten(m.quote.text, 'markdown')}
              </button>
            )}
            <MessageBody body={m.body} format={m.format} mentions={m.mentions} people={actions.people} meId={actions.meId} onOpenProfile={actions.onProfile} className="text-sm text-foreground/90" />
            {(m.attachments ?? []).length > 0 && <Attachments message={m} />}
            {(m.reactions ?? []).length > 0 && (
              <div className="mt-1 flex flex-wrap gap-1">
                {m.reactions!.map((r) => {
                  const mine = r.userIds.includes(actions.meId);
                  return (
                    <button
                      key={r.emoji}
                      type="button"
                      data-testid="reaction"
                      title={r.userIds.map((id) => nameOf(actions, id)).join(', ') + ' reacted with ' + r.emoji}
                      onClick={() => m.clientId && actions.onReact(m.clientId, r.emoji, !mine)}
                      className={cn('rounded-full border px-2 text-xs', mine ? 'border-primary bg-primary/10' : 'border-border')}
                    >
                      {r.emoji} {r.userIds.length}
                    </button>
                  );
                })}
              </div>
            )}
            {replies.length > 0 && actions.onThread && <ThreadSummary replies={replies} actions={actions} onOpen={() => actions.onThread!(m)} />}
          </>
        )}
        {progress.map((p) => (
          <p key={p.authorId} className="flex items-center gap-1.5 text-xs text-muted-foreground">
            <Spinner className="h-3 w-3" /> {actions.people.get(p.authorId)?.name ?? 'A co-worker'} · {p.status}
          </p>
        ))}
        {m.failed && (
          <p className="flex items-center gap-2 text-xs text-destructive">
            Not delivered. It stays here until it sends.
            {actions.canRetry(m.id) && (
              <>
                <Button size="sm" variant="ghost" onClick={() => actions.onRetry(m.id)}>
                  Retry
                </Button>
                <Button size="sm" variant="ghost" onClick={() => actions.onDiscard(m.id)}>
                  Discard
                </Button>
              </>
            )}
          </p>
        )}
        {m.partialDelivery && <p className="text-xs text-amber-700 dark:text-amber-300">Reached only some of the devices in this conversation.</p>}
      </div>
      {canAct && (
        <div className="absolute -top-3 right-2 hidden gap-0.5 rounded-md border border-border bg-popover p-0.5 shadow-sm group-focus-within:flex group-hover:flex">
          {kQuickReactions.slice(0, 3).map((emoji) => (
            <button key={emoji} type="button" aria-label={'React with ' + emoji} title={'React with ' + emoji} onClick={() => react(emoji)} className="rounded px-1 hover:bg-accent">
              {emoji}
            </button>
          ))}
          <IconAction label="Add a reaction" onClick={() => setPicking((v) => !v)}>
            <SmilePlus className="h-4 w-4" />
          </IconAction>
          {actions.onThread && (
            <IconAction label="Reply in thread" onClick={() => actions.onThread!(m)}>
              <MessageSquare className="h-4 w-4" />
            </IconAction>
          )}
          <IconAction label="Quote in a reply" onClick={() => actions.onQuote(m)}>
            <CornerUpLeft className="h-4 w-4" />
          </IconAction>
          <IconAction label="Forward to another channel" onClick={() => actions.onForward(m)}>
            <Forward className="h-4 w-4" />
          </IconAction>
          {m.authorId === actions.meId && (
            <IconAction label="Delete for everyone" onClick={() => actions.onDelete(m)}>
              <Trash2 className="h-4 w-4" />
            </IconAction>
          )}
          {picking && (
            <div role="listbox" aria-label="Emoji" className="absolute top-8 right-0 z-10 flex gap-1 rounded-md border border-border bg-popover p-1 shadow">
              {kQuickReactions.map((emoji) => (
                <button key={emoji} type="button" role="option" aria-selected={false} onClick={() => { setPicking(false); if (m.clientId) actions.onReact(m.clientId, emoji, true); }}>
                  {emoji}
                </button>
              ))}
            </div>
          )}
        </div>
      )}
    </div>
  );
}

function IconAction({ label, onClick, children }: { label: string; onClick: () => void; children: ReactNode }) {
  return (
    <button type="button" aria-label={label} title={label} onClick={onClick} className="rounded p-1 text-muted-foreground hover:bg-accent hover:text-foreground">
      {children}
    </button>
  );
}

function ThreadSummary({ replies, actions, onOpen }: { replies: Message[]; actions: RowActions; onOpen: () => void }) {
  const repliers = [...new Set(replies.map((r) => r.authorId))].slice(0, 3);
  const lastReply = replies[replies.length - 1]!;
  return (
    <button type="button" onClick={onOpen} className="mt-1 flex items-center gap-2 text-xs text-primary hover:underline">
      {repliers.map((id) => (
        <span key={id} className="rounded bg-muted px-1 font-semibold text-muted-foreground">
          {actions.people.get(id)?.initials ?? '?'}
        </span>
      ))}
      <span className="font-semibold">{replies.length === 1 ? '1 reply' : replies.length + ' replies'}</span>
      <span className="text-muted-foreground">Last reply {replyAge(date(lastReply.sentAt), new Date())}</span>
    </button>
  );
}

const kButtonText: Record<LineButton, Array<[LineAction, string]>> = {
  ask: [['ask', 'Ask for earlier messages']],
  share: [
    ['share', 'Share history'],
    ['decline', 'Not from me'],
  ],
  accept: [['accept', 'Add them to this channel']],
};

function ControlRow({ message, list, actions }: { message: Message; list: readonly Message[]; actions: RowActions }) {
  const line = controlLine(message, actions.meId, actions.people, list);
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState('');
  const [done, setDone] = useState('');
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );
  if (line === null) return null;
  const sent = date(message.sentAt);
  const press = (action: LineAction) => {
    setBusy(true);
    setFailure('');
    actions.onLineAction(action, message).then(
      (text) => {
        if (!alive.current) return;
        setBusy(false);
        setDone(text || 'done');
      },
      (reason: unknown) => {
        if (!alive.current) return;
        setBusy(false);
        setFailure(reason instanceof Error ? reason.message : String(reason));
      },
    );
  };
  return (
    <div className="my-2 text-center text-xs text-muted-foreground">
      <p>
        {line.text}{' '}
        {!Number.isNaN(sent.getTime()) && <time className="font-mono text-[11px]">{messageTime(sent)}</time>}
      </p>
      {done === '' &&
        line.buttons.map((button) => (
          <span key={button} className="mt-1 inline-flex gap-2">
            {kButtonText[button].map(([action, text]) => (
              <Button key={text} size="sm" variant="outline" disabled={busy} onClick={() => press(action)}>
                {busy && <Spinner className="h-3 w-3" />} {text}
              </Button>
            ))}
          </span>
        ))}
      {done !== '' && done !== 'done' && <p>{done}</p>}
      {failure !== '' && <p className="text-destructive">{failure}</p>}
    </div>
  );
}

export { acceptedText };
