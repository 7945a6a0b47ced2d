// The workspace view of one account, without React: it loads and keeps the caches, applies
// "chat:message" events, runs the actions and keeps the counters, the badge and notifications in
// step. Screens read its state and call its actions; answers that arrive after `close` are
// dropped.

import { accountTotal, badgeTotal, type Counters, countMessage, fromSnapshot, openChannel } from '../rules/counters';
import { Notifier } from '../rules/notify';
import { messageOf } from '../source/errors';
import type { Source } from '../source/source';
import type {
  AccountState,
  Channel,
  Message,
  MessageControl,
  OutgoingFile,
  PresenceUpdate,
  HuddleUpdate,
  SendOptions,
  Snapshot,
  User,
  Workspace,
} from '../source/types';

export const kSweepIntervalMs = 15_000;
export const kSeenLimitMs = 180_000;
export const kScreenReplyKeepMs = 30_000;
export const kHistoryLimit = 50;
/**
 * How long the first snapshot's screen waits for the open channel's history and members before it
 * is shown without them.
 */
export const kStartHoldMs = 1_000;

export const kJoinFirst = 'join a workspace first';
export const kOpenChannelFirst = 'open a channel first';

export interface ProgressLine {
  authorId: string;
  status: string;
  sentAt: number;
  seenAt: number;
}

export interface ScreenOffer {
  authorId: string;
  control: boolean;
  sentAt: number;
  seenAt: number;
}

/** What a send needs again for Retry. */
interface HeldSend {
  channelId: string;
  body: string;
  files: OutgoingFile[];
  options: SendOptions;
}

/** Whether older messages of a loaded channel may exist and whether a page is on its way. */
export type OlderState = 'more' | 'loading' | 'end';

export interface WorkspaceState {
  loading: boolean;
  snapshot: Snapshot | null;
  /** Every channel of the account, with the counters the view holds. */
  channels: Channel[];
  workspaceId: string;
  channelId: string;
  messages: Readonly<Record<string, Message[]>>;
  /** Paging back through history, by loaded channel. */
  older: Readonly<Record<string, OlderState>>;
  /** Progress lines by channel, then by target message. */
  progress: Readonly<Record<string, Readonly<Record<string, ProgressLine[]>>>>;
  /** Screen offers by channel. */
  offers: Readonly<Record<string, ScreenOffer[]>>;
  presence: Readonly<Record<string, string>>;
  nooks: Readonly<Record<string, string[]>>;
  channelMembers: User[];
  error: string;
  refreshing: boolean;
}

/** The parts of the source the view uses. */
export type WorkspaceSource = Pick<
  Source,
  | 'live'
  | 'snapshot'
  | 'history'
  | 'send'
  | 'react'
  | 'screen'
  | 'deleteMessage'
  | 'forwardMessage'
  | 'setMuted'
  | 'createChannel'
  | 'createCustomer'
  | 'createDM'
  | 'joinChannel'
  | 'deleteChannel'
  | 'acceptInvite'
  | 'joinByLink'
  | 'channelMembers'
  | 'requestHistorySync'
  | 'offerHistorySync'
  | 'declineHistorySync'
  | 'acceptHistorySync'
  | 'notificationsAvailable'
  | 'requestNotificationPermission'
  | 'notify'
  | 'setUnread'
  | 'subscribe'
  | 'subscribePresence'
  | 'subscribeNooks'
>;

export interface WorkspaceOptions {
  /** The view's account; messages of any other account are dropped. */
  accountId: string;
  debug: (line: string) => void;
  hasFocus: () => boolean;
}

function time(iso: string): number {
  const ms = Date.parse(iso);
  return Number.isNaN(ms) ? 0 : ms;
}

/** A message's sent time in milliseconds: the exact figure when the native side gave one. */
export function sentMs(message: Message): number {
  return typeof message.sentAtMs === 'number' && message.sentAtMs > 0 ? message.sentAtMs : time(message.sentAt);
}

/**
 * The bound for the page before `oldest`: its sent time to the millisecond. History returns the
 * messages strictly before the bound and never ends a page inside a millisecond, so nothing of
 * that millisecond is left behind; a bound cut to the second would skip the rest of its second.
 */
export function olderBound(oldest: Message): string {
  return new Date(sentMs(oldest)).toISOString();
}

/** Older messages placed by time among the held ones (an event may have brought an older one). */
export function mergeOlder(older: readonly Message[], held: readonly Message[]): Message[] {
  const out: Message[] = [];
  let i = 0;
  for (const m of held) {
    const at = sentMs(m);
    while (i < older.length && sentMs(older[i]!) <= at) out.push(older[i++]!);
    out.push(m);
  }
  while (i < older.length) out.push(older[i++]!);
  return out;
}

/** After a full page there may be more; a short page is the channel's beginning. */
function pageState(page: readonly Message[]): OlderState {
  return page.length < kHistoryLimit ? 'end' : 'more';
}

/** Inserts after every message whose sent time is not later than its own; null for a duplicate. */
export function insertByTime(list: readonly Message[], message: Message): Message[] | null {
  if (list.some((m) => m.id === message.id)) return null;
  const at = time(message.sentAt);
  let index = list.length;
  while (index > 0 && time(list[index - 1]!.sentAt) > at) index--;
  return [...list.slice(0, index), message, ...list.slice(index)];
}

/** A reaction by `userId` added or removed; an emoji left with nobody is dropped. */
export function applyReaction(message: Message, emoji: string, userId: string, add: boolean): Message {
  const reactions = (message.reactions ?? []).map((r) => ({ ...r, userIds: [...r.userIds] }));
  let entry = reactions.find((r) => r.emoji === emoji);
  if (add) {
    if (entry === undefined) {
      entry = { emoji, userIds: [] };
      reactions.push(entry);
    }
    if (!entry.userIds.includes(userId)) entry.userIds.push(userId);
  } else if (entry !== undefined) {
    entry.userIds = entry.userIds.filter((id) => id !== userId);
  }
  return { ...message, reactions: reactions.filter((r) => r.userIds.length > 0) };
}

function deletedCopy(message: Message): Message {
  const { quote: _quote, ...rest } = message;
  return { ...rest, deleted: true, body: '', attachments: [], reactions: [] };
}

type Listener = () => void;

export class WorkspaceStore {
  private state: WorkspaceState = {
    loading: true,
    snapshot: null,
    channels: [],
    workspaceId: '',
    channelId: '',
    messages: {},
    older: {},
    progress: {},
    offers: {},
    presence: {},
    nooks: {},
    channelMembers: [],
    error: '',
    refreshing: false,
  };
  private counters: Counters = {};
  /** The last copy of each snapshot channel with the view's counters. */
  private withCounters = new WeakMap<Channel, Channel>();
  private readonly listeners = new Set<Listener>();
  private readonly unsubscribe: Array<() => void> = [];
  private readonly requested = new Set<string>();
  /**
   * The oldest message of the last history page by channel: paging goes on from there, not from
   * the list's first row, which may be an older message that an event brought in.
   */
  private readonly pageStart = new Map<string, Message>();
  private readonly held = new Map<string, HeldSend>();
  private readonly notifier: Notifier;
  /** Waiters by request id, with the member whose answer counts ('' for anybody). */
  private readonly waiters = new Map<string, { from: string; resolve: (control: MessageControl) => void }>();
  /** Answers that came before their waiter, by request id, each kept for 30 seconds. */
  private readonly early = new Map<string, Array<{ control: MessageControl; authorId: string; timer: ReturnType<typeof setTimeout> }>>();
  /** Messages of unknown channels that arrived while the refresh ran; applied after it. */
  private burst: Message[] = [];
  private sweeper: ReturnType<typeof setInterval> | null = null;
  private membersAsked = '';
  private accounts: readonly AccountState[] | null = null;
  private lastBadge: number | null = null;
  private closed = false;
  /**
   * While the start-up answers (snapshot, the open channel's history and members) come in, the
   * screens are told once, when the last of them is applied: each answer would otherwise lay out
   * the whole page again.
   */
  private starting: { waiting: number; timer: ReturnType<typeof setTimeout> | null } | null = { waiting: 0, timer: null };

  constructor(
    private readonly source: WorkspaceSource,
    private readonly options: WorkspaceOptions,
  ) {
    this.notifier = new Notifier(source, options.debug, options.hasFocus);
    this.unsubscribe.push(source.subscribe((m) => this.receive(m)));
    this.unsubscribe.push(source.subscribePresence((u) => this.presence(u)));
    this.unsubscribe.push(source.subscribeNooks((u) => this.nook(u)));
    source.snapshot().then(
      (snap) => {
        if (this.closed) return;
        const channels = snap.channels ?? [];
        const active = channels.find((c) => c.id === snap.activeChannelId) ?? channels[0];
        this.counters = fromSnapshot({}, channels);
        this.state = {
          ...this.state,
          snapshot: snap,
          workspaceId: active?.workspaceId ?? snap.workspaces?.[0]?.id ?? '',
          loading: false,
        };
        this.activate(active?.id ?? '');
        this.snapshotApplied();
      },
      (reason) => {
        if (this.closed) return;
        this.update({ error: messageOf(reason) || String(reason), loading: false });
        this.started();
      },
    );
  }

  /** The snapshot applied: the screens hear of it with the answers it asked for, or after a while. */
  private snapshotApplied(): void {
    const starting = this.starting;
    if (starting === null) return;
    if (starting.waiting === 0) this.started();
    else starting.timer = setTimeout(() => this.started(), kStartHoldMs);
  }

  /** One of the answers the first screen waits for has been applied. */
  private startStep(): void {
    const starting = this.starting;
    if (starting === null) return;
    starting.waiting--;
    if (starting.waiting <= 0) this.started();
  }

  private started(): void {
    if (this.starting === null) return;
    if (this.starting.timer !== null) clearTimeout(this.starting.timer);
    this.starting = null;
    if (!this.closed) this.notify();
  }

  // ---- reading

  get(): WorkspaceState {
    return this.state;
  }

  subscribeState = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getState = (): WorkspaceState => this.state;

  /** The held send behind a failed row, when Retry is possible. */
  canRetry(messageId: string): boolean {
    return this.held.has(messageId);
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    for (const off of this.unsubscribe) off();
    if (this.sweeper !== null) clearInterval(this.sweeper);
    if (this.starting?.timer) clearTimeout(this.starting.timer);
    this.starting = null;
    for (const list of this.early.values()) for (const { timer } of list) clearTimeout(timer);
    this.early.clear();
    this.waiters.clear();
    this.listeners.clear();
  }

  /** The accounts of the session, for the badge. */
  setAccounts(accounts: readonly AccountState[] | null): void {
    this.accounts = accounts;
    this.publishBadge();
  }

  // ---- events

  receive(message: Message): void {
    if (this.closed) return;
    const { debug, accountId } = this.options;
    debug(
      'event chat:message received account=' + message.accountId + ' channel=' + message.channelId + ' id=' + message.id,
    );
    if (message.accountId !== accountId) {
      debug('dropped: account mismatch msg=' + message.accountId + ' hook=' + accountId);
      return;
    }
    const control = message.control;
    if (control?.kind === 'reaction' || control?.kind === 'message_deleted') {
      this.applyControl(message, control);
      return;
    }
    if (control?.kind === 'progress') {
      this.applyProgress(message, control);
      return;
    }
    if (control?.kind === 'screen') {
      this.applyScreen(message, control);
      return;
    }
    const list = this.state.messages[message.channelId];
    if (list !== undefined) {
      const next = insertByTime(list, message);
      if (next !== null) {
        this.setMessages(message.channelId, next);
        debug('appended to ' + message.channelId);
      }
    } else {
      debug(
        'dropped: no cache for channel ' + message.channelId + ' cached=[' + Object.keys(this.state.messages).join(',') + ']',
      );
    }
    if (!this.state.channels.some((c) => c.id === message.channelId)) {
      this.burst.push(message);
      if (!this.state.refreshing) this.refreshForUnknown();
      return;
    }
    this.count(message);
  }

  private refreshForUnknown(): void {
    this.update({ refreshing: true });
    this.source.snapshot().then(
      (snap) => {
        if (this.closed) return;
        this.applySnapshot(snap);
        const burst = this.burst;
        this.burst = [];
        this.update({ refreshing: false });
        for (const m of burst) this.count(m);
      },
      (reason) => {
        if (this.closed) return;
        this.burst = [];
        this.update({ refreshing: false, error: messageOf(reason) });
      },
    );
  }

  private count(message: Message): void {
    const me = this.state.snapshot?.me.id ?? '';
    this.counters = countMessage(this.counters, message, this.state.channelId, me);
    this.refreshChannels();
    void this.notifier.consider(message, {
      userId: me,
      accountId: this.options.accountId,
      members: this.state.snapshot?.members ?? [],
      channel: (id) => Promise.resolve(this.state.channels.find((c) => c.id === id)),
    });
  }

  private applyControl(message: Message, control: MessageControl): void {
    const list = this.state.messages[message.channelId];
    if (list === undefined || !control.targetMessageId) return;
    const index = list.findIndex((m) => m.clientId === control.targetMessageId);
    if (index < 0) return;
    const target = list[index]!;
    let changed: Message;
    if (control.kind === 'message_deleted') {
      if (message.authorId !== target.authorId) return;
      changed = deletedCopy(target);
    } else {
      if (!control.emoji) return;
      changed = applyReaction(target, control.emoji, message.authorId, control.removed !== true);
    }
    const next = [...list];
    next[index] = changed;
    this.setMessages(message.channelId, next);
  }

  private applyProgress(message: Message, control: MessageControl): void {
    const target = control.targetMessageId ?? '';
    const byChannel = this.state.progress[message.channelId] ?? {};
    const lines = byChannel[target] ?? [];
    const held = lines.find((l) => l.authorId === message.authorId);
    const sentAt = time(message.sentAt);
    if (held !== undefined && sentAt < held.sentAt) return;
    let next = lines.filter((l) => l.authorId !== message.authorId);
    if (!control.finished && control.status) {
      next = [...next, { authorId: message.authorId, status: control.status, sentAt, seenAt: Date.now() }];
    }
    const channel = { ...byChannel, [target]: next };
    if (next.length === 0) delete channel[target];
    const progress = { ...this.state.progress, [message.channelId]: channel };
    if (Object.keys(channel).length === 0) delete progress[message.channelId];
    this.update({ progress });
    this.armSweep();
  }

  private applyScreen(message: Message, control: MessageControl): void {
    const screen = control.screen;
    if (screen === undefined) return;
    if (screen.action === 'link' || screen.action === 'refused') {
      const id = control.requestId ?? '';
      const waiter = this.waiters.get(id);
      if (waiter !== undefined) {
        // Only the member whose offer the request was made for answers it.
        if (waiter.from !== '' && waiter.from !== message.authorId) return;
        this.waiters.delete(id);
        waiter.resolve(control);
      } else {
        const list = (this.early.get(id) ?? []).filter((e) => {
          if (e.authorId !== message.authorId) return true;
          clearTimeout(e.timer);
          return false;
        });
        const entry = { control, authorId: message.authorId, timer: setTimeout(() => this.dropEarly(id, entry), kScreenReplyKeepMs) };
        this.early.set(id, [...list, entry]);
      }
      return;
    }
    if (screen.action !== 'offer' && screen.action !== 'end') return;
    const offers = this.state.offers[message.channelId] ?? [];
    const sentAt = time(message.sentAt);
    const mine = offers.find((o) => o.authorId === message.authorId);
    if (mine !== undefined && sentAt < mine.sentAt) return;
    let next: ScreenOffer[];
    if (screen.action === 'end') {
      if (mine === undefined) return;
      next = offers.filter((o) => o.authorId !== message.authorId);
    } else {
      next = [
        ...offers.filter((o) => o.authorId !== message.authorId),
        { authorId: message.authorId, control: screen.control === true, sentAt, seenAt: Date.now() },
      ];
    }
    const all = { ...this.state.offers, [message.channelId]: next };
    if (next.length === 0) delete all[message.channelId];
    this.update({ offers: all });
    this.armSweep();
  }

  private armSweep(): void {
    const any = Object.keys(this.state.progress).length > 0 || Object.keys(this.state.offers).length > 0;
    if (any && this.sweeper === null) {
      this.sweeper = setInterval(() => this.sweep(), kSweepIntervalMs);
    } else if (!any && this.sweeper !== null) {
      clearInterval(this.sweeper);
      this.sweeper = null;
    }
  }

  private sweep(): void {
    const cutoff = Date.now() - kSeenLimitMs;
    const progress: Record<string, Record<string, ProgressLine[]>> = {};
    for (const [channel, targets] of Object.entries(this.state.progress)) {
      for (const [target, lines] of Object.entries(targets)) {
        const kept = lines.filter((l) => l.seenAt >= cutoff);
        if (kept.length > 0) (progress[channel] ??= {})[target] = kept;
      }
    }
    const offers: Record<string, ScreenOffer[]> = {};
    for (const [channel, list] of Object.entries(this.state.offers)) {
      const kept = list.filter((o) => o.seenAt >= cutoff);
      if (kept.length > 0) offers[channel] = kept;
    }
    this.update({ progress, offers });
    this.armSweep();
  }

  private presence(update: PresenceUpdate): void {
    if (this.closed || update.accountId !== this.options.accountId) return;
    this.update({ presence: { ...this.state.presence, ...update.presence } });
  }

  private nook(update: HuddleUpdate): void {
    if (this.closed || update.accountId !== this.options.accountId) return;
    const nooks = { ...this.state.nooks };
    const users = update.userIds ?? [];
    if (update.active && users.length > 0) nooks[update.channelId] = users;
    else delete nooks[update.channelId];
    this.update({ nooks });
  }

  /** A member's presence: the presence map when it differs from the snapshot, else the snapshot. */
  presenceOf(user: User): string {
    return this.state.presence[user.id] ?? user.presence;
  }

  // ---- snapshot and selection

  private applySnapshot(snap: Snapshot): void {
    this.counters = fromSnapshot(this.counters, snap.channels ?? []);
    const workspaces = snap.workspaces ?? [];
    const workspaceId = workspaces.some((w) => w.id === this.state.workspaceId)
      ? this.state.workspaceId
      : (workspaces[0]?.id ?? '');
    this.state = { ...this.state, snapshot: snap, workspaceId };
    this.refreshChannels();
  }

  private refreshChannels(): void {
    const channels = (this.state.snapshot?.channels ?? []).map((c) => {
      const held = this.counters[c.id];
      if (!held) return c;
      // A channel whose counters did not change stays the same object, so its row is not drawn again.
      const last = this.withCounters.get(c);
      if (last !== undefined && last.unread === held.unread && last.mentions === held.mentions && last.muted === held.muted) return last;
      const next = { ...c, unread: held.unread, mentions: held.mentions, muted: held.muted };
      this.withCounters.set(c, next);
      return next;
    });
    this.update({ channels });
    this.publishBadge();
  }

  private publishBadge(): void {
    if (this.state.loading || this.closed) return;
    const badge = badgeTotal(accountTotal(this.counters), this.accounts, this.options.accountId);
    if (badge === this.lastBadge) return;
    this.lastBadge = badge;
    this.source.setUnread(badge);
  }

  private activate(channelId: string): void {
    this.counters = openChannel(this.counters, channelId);
    const changed = channelId !== this.state.channelId;
    this.state = { ...this.state, channelId };
    if (changed) this.state = { ...this.state, channelMembers: [] };
    this.refreshChannels();
    if (channelId === '') return;
    // Answers that make up the first screen: the screens wait for them (see `starting`).
    const first = this.starting !== null && !this.state.loading ? this.starting : null;
    const step = first !== null ? () => this.startStep() : () => {};
    if (!this.requested.has(channelId)) {
      this.requested.add(channelId);
      if (first !== null) first.waiting++;
      this.source.history(channelId, '', kHistoryLimit).then(
        (list) => {
          if (this.closed) return;
          this.paged(channelId, list ?? []);
          this.setMessages(channelId, list ?? []);
          step();
        },
        (reason) => {
          if (this.closed) return;
          this.requested.delete(channelId);
          this.update({ error: messageOf(reason) });
          step();
        },
      );
    }
    if (changed || this.membersAsked !== channelId) {
      this.membersAsked = channelId;
      if (first !== null) first.waiting++;
      this.source.channelMembers(channelId).then(
        (members) => {
          if (!this.closed && this.state.channelId === channelId) this.update({ channelMembers: members ?? [] });
          if (!this.closed) step();
        },
        () => {
          if (!this.closed && this.state.channelId === channelId) this.update({ channelMembers: [] });
          if (!this.closed) step();
        },
      );
    }
  }

  selectWorkspace(workspaceId: string): void {
    const first = this.state.channels.find((c) => c.workspaceId === workspaceId);
    this.state = { ...this.state, workspaceId };
    this.activate(first?.id ?? '');
  }

  selectChannel(channelId: string): void {
    const channel = this.state.channels.find((c) => c.id === channelId);
    if (channel !== undefined && channel.workspaceId !== this.state.workspaceId) {
      this.state = { ...this.state, workspaceId: channel.workspaceId };
    }
    this.activate(channelId);
  }

  // ---- actions

  /** Sends to the active channel; resolves once the answer or failure is shown. */
  async send(body: string, files: OutgoingFile[], options: SendOptions): Promise<void> {
    const channelId = this.state.channelId;
    if (channelId === '') return;
    const id = 'pending-' + Date.now();
    const pending: Message = {
      id,
      accountId: this.options.accountId,
      channelId,
      authorId: this.state.snapshot?.me.id ?? '',
      body,
      sentAt: new Date().toISOString(),
      pending: true,
      failed: false,
      ...(options.threadParentId ? { threadParentId: options.threadParentId } : {}),
      ...(options.mentions ? { mentions: options.mentions } : {}),
      ...(options.format ? { format: options.format } : {}),
    };
    this.held.set(id, { channelId, body, files, options });
    this.append(channelId, pending);
    await this.deliver(id);
  }

  /** Sends a failed message again, with the same body, files and options. */
  async retry(messageId: string): Promise<void> {
    const held = this.held.get(messageId);
    if (held === undefined) return;
    this.replace(held.channelId, messageId, (m) => ({ ...m, pending: true, failed: false }));
    await this.deliver(messageId);
  }

  /** Drops a failed message that will not be sent. */
  discard(messageId: string): void {
    const held = this.held.get(messageId);
    if (held === undefined) return;
    this.held.delete(messageId);
    const list = this.state.messages[held.channelId];
    if (list) this.setMessages(held.channelId, list.filter((m) => m.id !== messageId));
  }

  private async deliver(id: string): Promise<void> {
    const held = this.held.get(id)!;
    try {
      const sent = await this.source.send(held.channelId, held.body, held.files, held.options);
      if (this.closed) return;
      this.held.delete(id);
      // The answer takes the pending copy's place; an event may have brought it already.
      const list = this.state.messages[held.channelId];
      if (list === undefined) return;
      const arrived = list.some((m) => m.id === sent.id);
      const next = arrived ? list.filter((m) => m.id !== id) : list.map((m) => (m.id === id ? sent : m));
      this.setMessages(held.channelId, next);
    } catch (reason) {
      if (this.closed) return;
      this.replace(held.channelId, id, (m) => ({ ...m, pending: false, failed: true }));
      this.update({ error: messageOf(reason) });
    }
  }

  async react(clientId: string, emoji: string, add: boolean): Promise<void> {
    const channelId = this.state.channelId;
    const me = this.state.snapshot?.me.id ?? '';
    const byClient = (m: Message) => m.clientId === clientId;
    this.replaceWhere(channelId, byClient, (m) => applyReaction(m, emoji, me, add));
    try {
      await this.source.react(channelId, clientId, emoji, add);
    } catch (reason) {
      if (this.closed) return;
      this.replaceWhere(channelId, byClient, (m) => applyReaction(m, emoji, me, !add));
      this.update({ error: messageOf(reason) });
    }
  }

  /** Deletes after the screen's confirmation; the message shows deleted once the call returns. */
  async deleteMessage(clientId: string): Promise<void> {
    const channelId = this.state.channelId;
    try {
      await this.source.deleteMessage(channelId, clientId);
    } catch (reason) {
      if (!this.closed) this.update({ error: messageOf(reason) });
      return;
    }
    if (!this.closed) this.replaceWhere(channelId, (m) => m.clientId === clientId, deletedCopy);
  }

  async forward(clientId: string, target: string): Promise<void> {
    const copy = await this.source.forwardMessage(this.state.channelId, clientId, target);
    if (!this.closed) this.append(target, copy);
  }

  private requireWorkspace(): string {
    if (this.state.workspaceId === '') throw new Error(kJoinFirst);
    return this.state.workspaceId;
  }

  private async refresh(): Promise<void> {
    const snap = await this.source.snapshot();
    if (!this.closed) this.applySnapshot(snap);
  }

  async createChannel(name: string, topic: string, isPrivate: boolean, memberIds: string[], customerId = ''): Promise<Channel> {
    const workspace = this.requireWorkspace();
    const channel = await this.source.createChannel(workspace, name, topic, isPrivate, memberIds, customerId);
    await this.refresh();
    if (!this.closed) this.selectChannel(channel.id);
    return channel;
  }

  async createCustomer(name: string): Promise<void> {
    const workspace = this.requireWorkspace();
    await this.source.createCustomer(workspace, name);
    await this.refresh();
  }

  async openDM(userId: string): Promise<void> {
    const workspace = this.requireWorkspace();
    const channel = await this.source.createDM(workspace, userId);
    await this.refresh();
    if (!this.closed) this.selectChannel(channel.id);
  }

  async joinChannel(channelId: string): Promise<void> {
    const channel = await this.source.joinChannel(channelId);
    await this.refresh();
    if (!this.closed) this.selectChannel(channel.id || channelId);
  }

  async deleteChannel(channelId: string): Promise<void> {
    await this.source.deleteChannel(channelId);
    await this.refresh();
    if (this.closed || this.state.channelId !== channelId) return;
    const next = this.state.channels.find((c) => c.workspaceId === this.state.workspaceId && c.id !== channelId);
    this.activate(next?.id ?? '');
  }

  async acceptInvite(token: string): Promise<void> {
    await this.joined(await this.source.acceptInvite(token));
  }

  async joinByLink(link: string): Promise<void> {
    await this.joined(await this.source.joinByLink(link));
  }

  /** After joining: the returned workspace and its first channel become active. */
  private async joined(workspace: Workspace): Promise<void> {
    await this.refresh();
    if (!this.closed) this.selectWorkspace(workspace.id);
  }

  async setMuted(channelId: string, muted: boolean): Promise<void> {
    try {
      const channel = await this.source.setMuted(channelId, muted);
      if (this.closed) return;
      const before = this.counters[channelId] ?? { unread: 0, mentions: 0, muted: false };
      this.counters = { ...this.counters, [channelId]: { ...before, muted: channel.muted } };
      this.refreshChannels();
    } catch (reason) {
      if (!this.closed) this.update({ error: messageOf(reason) });
    }
  }

  private openChannelId(): string {
    if (this.state.channelId === '') throw new Error(kOpenChannelFirst);
    return this.state.channelId;
  }

  requestHistorySync(): Promise<Message> {
    return this.source.requestHistorySync(this.openChannelId());
  }

  offerHistorySync(requestId: string): Promise<Message> {
    return this.source.offerHistorySync(this.openChannelId(), requestId);
  }

  declineHistorySync(requestId: string): Promise<Message> {
    return this.source.declineHistorySync(this.openChannelId(), requestId);
  }

  /** Adds shared messages; with any added, the channel's history is loaded again. */
  async acceptHistorySync(requestId: string): Promise<number> {
    const channelId = this.openChannelId();
    const added = await this.source.acceptHistorySync(channelId, requestId);
    if (added > 0 && !this.closed) {
      const list = await this.source.history(channelId, '', kHistoryLimit);
      if (!this.closed) {
        this.paged(channelId, list ?? []);
        this.setMessages(channelId, list ?? []);
      }
    }
    return added;
  }

  /**
   * Loads the page of messages before the oldest loaded one of the open channel, once at a time.
   * Resolves once it is applied (or nothing was to be done); a failure goes to the banner and
   * leaves paging possible again.
   */
  async loadOlder(): Promise<void> {
    const channelId = this.state.channelId;
    const oldest = this.pageStart.get(channelId);
    if (this.state.messages[channelId] === undefined || this.state.older[channelId] !== 'more' || oldest === undefined) return;
    this.setOlder(channelId, 'loading');
    let page: Message[];
    try {
      page = (await this.source.history(channelId, olderBound(oldest), kHistoryLimit)) ?? [];
    } catch (reason) {
      if (this.closed) return;
      this.setOlder(channelId, 'more');
      this.update({ error: messageOf(reason) });
      return;
    }
    if (this.closed) return;
    const now = this.state.messages[channelId] ?? [];
    const held = new Set(now.map((m) => m.id));
    const fresh = page.filter((m) => !held.has(m.id));
    // A page of nothing new (every message of it held already) would ask for the same page again.
    if (fresh.length === 0) this.setOlder(channelId, 'end');
    else this.paged(channelId, page);
    if (fresh.length > 0) this.setMessages(channelId, mergeOlder(fresh, now));
  }

  /**
   * Asks for a co-worker's screen; resolves with the "link" or "refused" answer. With `from`, only
   * that member's answer counts; anybody else's is ignored.
   */
  async screen(action: string, from = ''): Promise<MessageControl> {
    const requestId = await this.source.screen(this.state.channelId, action);
    const list = this.early.get(requestId) ?? [];
    const early = list.find((e) => from === '' || e.authorId === from);
    if (early !== undefined) {
      for (const e of list) clearTimeout(e.timer);
      this.early.delete(requestId);
      return early.control;
    }
    return new Promise((resolve) => this.waiters.set(requestId, { from, resolve }));
  }

  private dropEarly(id: string, entry: { timer: ReturnType<typeof setTimeout> }): void {
    const list = (this.early.get(id) ?? []).filter((e) => e !== entry);
    if (list.length === 0) this.early.delete(id);
    else this.early.set(id, list);
  }

  // ---- helpers

  private update(patch: Partial<WorkspaceState>): void {
    this.state = { ...this.state, ...patch };
    if (this.starting === null) this.notify();
  }

  private notify(): void {
    for (const listener of [...this.listeners]) listener();
  }

  private setOlder(channelId: string, older: OlderState): void {
    this.update({ older: { ...this.state.older, [channelId]: older } });
  }

  /** A page from history: where the next page back starts, and whether there may be one. */
  private paged(channelId: string, page: readonly Message[]): void {
    if (page.length > 0) this.pageStart.set(channelId, page[0]!);
    this.setOlder(channelId, page.length === 0 ? 'end' : pageState(page));
  }

  private setMessages(channelId: string, list: Message[]): void {
    this.update({ messages: { ...this.state.messages, [channelId]: list } });
  }

  private append(channelId: string, message: Message): void {
    const list = this.state.messages[channelId];
    if (list === undefined) return;
    const next = insertByTime(list, message);
    if (next !== null) this.setMessages(channelId, next);
  }

  private replace(channelId: string, id: string, change: (m: Message) => Message): void {
    this.replaceWhere(channelId, (m) => m.id === id, change);
  }

  private replaceWhere(channelId: string, match: (m: Message) => boolean, change: (m: Message) => Message): void {
    const list = this.state.messages[channelId];
    if (list === undefined || !list.some(match)) return;
    this.setMessages(channelId, list.map((m) => (match(m) ? change(m) : m)));
  }
}
