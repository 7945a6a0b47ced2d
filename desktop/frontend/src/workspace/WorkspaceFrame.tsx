// The workspace view: the workspace rail, the sidebar, and the main column with the conversation
// header, banners, messages, composer and the thread and profile panels. It reads the workspace
// store and calls its actions.

import { Plus, Search, Users, X } from 'lucide-react';
import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';

import type { DialogRequest } from '../dialogs/Dialogs';
import { IncomingCall, NookBanner, NookBar, NookButton, useNook } from '../nook/NookViews';
import type { Nook, NookState } from '../nook/nook';
import { ScreenWatch } from '../screen/ScreenWatch';
import { useBackend } from '../context';
import { railCount } from '../rules/counters';
import { readLayout, writeLayout } from '../rules/layout';
import type { Session } from '../session';
import { messageOf } from '../source/errors';
import type { Source } from '../source/source';
import type { AccountState, Channel, Message, SendOptions, User } from '../source/types';
import { flatten } from '../text/markdown';
import { Avatar, PersonChip, PresenceDot } from '../ui/avatar';
import { Button } from '../ui/button';
import { cn } from '../ui/cn';
import { Dialog, DialogContent } from '../ui/dialog';
import { Spinner } from '../ui/spinner';
import { Tooltip } from '../ui/tooltip';
import { acceptedText, type LineAction } from './lines';
import { MessageList, MessageRow, type RowActions } from './MessageList';
import { ResizeHandle } from './ResizeHandle';
import { openScreen, registerScreen, type ScreenName } from './screens';
import { ChannelIcon, Sidebar, SidebarHeader, UserMenu } from './Sidebar';
import { WorkspaceSourceContext } from './source_context';
import { WorkspaceStore, type WorkspaceState } from './store';

// Not needed for the first paint: the composer's editor, the dialogs and the feature screens come
// in chunks of their own, fetched while the first screen is drawn.
const Composer = lazy(() => import('../composer/Composer').then((m) => ({ default: m.Composer })));
const DialogHost = lazy(() => import('../dialogs/Dialogs').then((m) => ({ default: m.DialogHost })));
const BackupBanner = lazy(() => import('../features/Backups').then((m) => ({ default: m.BackupBanner })));
const FeatureScreens = lazy(() => import('../features/FeatureScreens').then((m) => ({ default: m.FeatureScreens })));
const UpdatePanel = lazy(() => import('../features/UpdatePanel').then((m) => ({ default: m.UpdatePanel })));

/**
 * Where the composer will be while its editor loads: the same place and height (an empty composer
 * is 143 pixels high), so the message list does not move when it comes.
 */
function ComposerSlot({ placeholder }: { placeholder: string }) {
  return (
    <div className="px-5 pb-4" aria-hidden="true">
      <div className="h-[143px] rounded-xl border border-input bg-card px-3 py-12 text-sm text-muted-foreground/70 shadow-sm">{placeholder}</div>
    </div>
  );
}

export const kPreviewBanner = 'Preview data — nothing here has been sent or received.';

export const kReconnectingBanner =
  'Reconnecting. Messages you send now will fail until the connection is back; anything sent to you is held by the server until it is.';
export const kDeleteMessageConfirm = 'Delete this message for everyone? This cannot be undone.';
const kEncryptedTooltip =
  'Every message in this conversation is encrypted end to end. The server never holds the plaintext. Nook audio and video are not covered by this.';

/** The banner about other accounts that are not ready, or ''. */
export function othersBanner(accounts: readonly AccountState[] | null, activeId: string): string {
  const others = (accounts ?? []).filter((a) => a.id !== activeId && a.stage !== 'ready');
  if (others.length === 0) return '';
  if (others.length === 1) {
    const a = others[0]!;
    return (a.label || a.email || 'Another account') + ' is not connected and is receiving nothing. Switch to it to unlock it.';
  }
  return others.length + ' other accounts are not connected and are receiving nothing. Switch to each one to unlock it.';
}

/** One store per mounted view; it is closed when the view goes. */
function useWorkspaceStore(source: Source, accountId: string): [WorkspaceStore, WorkspaceState] {
  const { direct } = useBackend();
  const [store] = useState(
    () => new WorkspaceStore(source, { accountId, debug: (line) => direct.debug(line), hasFocus: () => document.hasFocus() }),
  );
  useEffect(() => () => store.close(), [store]);
  const state = useSyncExternalStore(store.subscribeState, store.getState);
  return [store, state];
}

function composerPlaceholder(channel: Channel): string {
  return channel.kind === 'dm' ? `Message ${channel.name}` : `Message #${channel.name}`;
}

function channelTitle(channel: Channel): string {
  return channel.kind === 'dm' ? channel.name : '#' + channel.name;
}

export function WorkspaceFrame({ source, session }: { source: Source; session: Session }) {
  const accountId = source.live ? (session.state?.activeId ?? '') : '';
  const [store, view] = useWorkspaceStore(source, accountId);
  const [nook, nookState] = useNook(source, view.snapshot?.me.id ?? '', view.channels, view.nooks);
  const { direct } = useBackend();
  const [sidebarWidth, setSidebarWidth] = useState(() => readLayout().sidebar);
  const [panelWidth] = useState(() => readLayout().panel);
  const [reply, setReply] = useState<Message | null>(null);
  const [thread, setThread] = useState<string>('');
  const [profile, setProfile] = useState<string>('');
  const [scrollTarget, setScrollTarget] = useState<{ id: string } | null>(null);
  const [confirmDelete, setConfirmDelete] = useState<Message | null>(null);
  const [dialog, setDialog] = useState<DialogRequest | null>(null);
  const [search, setSearch] = useState('');
  const searchBox = useRef<HTMLInputElement>(null);

  useEffect(() => store.setAccounts(session.state?.accounts ?? null), [store, session.state]);

  // The menus, the rail and the empty states open the everyday dialogs through the screen registry.
  useEffect(() => {
    const off = [
      registerScreen('join', () => setDialog({ kind: 'join' })),
      registerScreen('browse', () => setDialog({ kind: 'browse' })),
      registerScreen('newChannel', (r) => setDialog({ kind: 'channel', customerId: r.customerId })),
      registerScreen('newConversation', () => setDialog({ kind: 'conversation' })),
      registerScreen('newCustomer', () => setDialog({ kind: 'customer' })),
    ];
    return () => off.forEach((f) => f());
  }, []);

  // Command-K or Control-K focuses the search field.
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if ((e.metaKey || e.ctrlKey) && e.key.toLowerCase() === 'k') {
        e.preventDefault();
        searchBox.current?.focus();
        searchBox.current?.select();
      }
    };
    window.addEventListener('keydown', key);
    return () => window.removeEventListener('keydown', key);
  }, []);

  // Panels and the reply belong to a channel.
  useEffect(() => {
    setThread('');
    setReply(null);
  }, [view.channelId]);

  const changeSidebar = useCallback((width: number) => {
    setSidebarWidth(width);
    writeLayout({ ...readLayout(), sidebar: width });
  }, []);

  const snapshot = view.snapshot;
  const people = useMemo(() => {
    const map = new Map<string, User>();
    for (const member of snapshot?.members ?? []) map.set(member.id, member);
    for (const member of view.channelMembers) if (!map.has(member.id)) map.set(member.id, member);
    if (snapshot) map.set(snapshot.me.id, snapshot.me);
    return map;
  }, [snapshot, view.channelMembers]);
  const meId = snapshot?.me.id ?? '';

  const messages = view.channelId ? (view.messages[view.channelId] ?? null) : null;
  const loadOlder = useCallback(() => void store.loadOlder(), [store]);
  // One object for as long as the people do not change: the rows of the message list render again
  // only when their own message does.
  const actions = useMemo((): RowActions => ({
    meId,
    people,
    onReact: (clientId, emoji, add) => void store.react(clientId, emoji, add),
    onThread: (m) => {
      setProfile('');
      setThread(m.clientId ?? '');
    },
    onQuote: (m) => setReply(m),
    onForward: (m) => setDialog({ kind: 'forward', message: m }),
    onDelete: (m) => setConfirmDelete(m),
    onProfile: (id) => {
      setThread('');
      setProfile(id);
    },
    onRetry: (id) => void store.retry(id),
    onDiscard: (id) => store.discard(id),
    canRetry: (id) => store.canRetry(id),
    onLineAction: (action: LineAction, m: Message) => lineAction(store, action, m),
    onScrollToQuote: (id) => setScrollTarget({ id }),
  }), [meId, people, store]);

  if (view.loading) {
    return (
      <div className="flex h-full items-center justify-center">
        <Spinner className="h-6 w-6 text-muted-foreground" />
      </div>
    );
  }

  const workspaces = snapshot?.workspaces ?? [];
  const workspace = workspaces.find((w) => w.id === view.workspaceId);
  const channels = view.channels.filter((c) => c.workspaceId === view.workspaceId);
  const channel = view.channels.find((c) => c.id === view.channelId);
  const preview = session.state?.preview === true || !source.live;
  const banners: Array<[string, string]> = [];
  if (preview) banners.push(['status', kPreviewBanner]);
  else if (session.state?.connected === false) banners.push(['status', kReconnectingBanner]);
  const others = othersBanner(session.state?.accounts ?? null, session.state?.activeId ?? '');
  if (others !== '') banners.push(['status', others]);
  if (view.error !== '') banners.push(['alert', view.error]);

  const threadParent = thread !== '' ? (messages ?? []).find((m) => m.clientId === thread) : undefined;
  const profileUser = profile !== '' ? people.get(profile) : undefined;
  const sendMain = (body: string, files: Parameters<WorkspaceStore['send']>[1], options: SendOptions) => {
    const withReply = reply?.clientId ? { ...options, quoteMessageId: reply.clientId } : options;
    setReply(null);
    void store.send(body, files, withReply);
  };
  const replyShown = reply !== null && (messages ?? []).some((m) => m.id === reply.id);

  return (
    <WorkspaceSourceContext.Provider value={source}>
      <div className="flex h-full w-full overflow-hidden bg-background text-foreground" data-testid="workspace">
        <Rail session={session} view={view} store={store} me={snapshot?.me} />

        <aside style={{ width: sidebarWidth }} data-testid="sidebar" className="flex shrink-0 flex-col border-r border-border bg-sidebar text-sidebar-foreground">
          <SidebarHeader view={view} store={store} workspace={workspace} />
          <div className="px-3 pt-3">
            <label className="flex items-center gap-2 rounded-md border border-border bg-background px-2 py-1 text-sm">
              <Search className="h-3.5 w-3.5 text-muted-foreground" />
              <input
                ref={searchBox}
                aria-label="Search"
                value={search}
                placeholder={workspace ? 'Search ' + workspace.name : 'Search'}
                onChange={(e) => setSearch(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === 'Escape') {
                    setSearch('');
                    e.currentTarget.blur();
                  }
                }}
                className="min-w-0 flex-1 bg-transparent outline-none"
              />
            </label>
          </div>
          <Sidebar channels={channels} view={view} store={store} search={search} workspace={workspace} people={people} />
          <Suspense fallback={null}>
            <UpdatePanel />
          </Suspense>
          <UserMenu session={session} source={source} me={snapshot?.me} workspace={workspace} />
        </aside>
        <ResizeHandle side="sidebar" width={sidebarWidth} onWidth={changeSidebar} />

        <main className="flex min-w-0 flex-1 flex-col">
          {channel && <ConversationHeader channel={channel} store={store} view={view} onProfile={actions.onProfile} nook={nook} nookState={nookState} />}
          <NookBar nook={nook} state={nookState} />
          <NookBanner nook={nook} state={nookState} channels={view.channels} />
          {channel && (
            <ScreenWatch
              key={channel.id}
              channel={channel}
              meId={meId}
              members={view.channelMembers}
              offers={view.offers[channel.id] ?? []}
              calls={(from) => ({ ask: (action) => store.screen(action, from), tell: (action) => source.screen(channel.id, action) })}
            />
          )}
          {!channel && <header className="h-14 shrink-0 border-b border-border" />}
          {banners.map(([role, text]) => (
            <div
              key={text}
              role={role}
              className={cn(
                'border-b px-5 py-2 text-xs',
                role === 'alert'
                  ? 'border-destructive/30 bg-destructive/10 text-destructive'
                  : 'border-amber-300/60 bg-amber-100 text-amber-900 dark:border-amber-500/30 dark:bg-amber-500/15 dark:text-amber-200',
              )}
            >
              {text}
            </div>
          ))}
          {channel && workspace?.backups && (
            <Suspense fallback={null}>
              <BackupBanner workspaceId={workspace.id} notice={workspace.backups} backups={source.backups} live={source.live} />
            </Suspense>
          )}
          <div className="flex min-h-0 flex-1">
            <div className="flex min-w-0 flex-1 flex-col">
              {workspaces.length === 0 ? (
                <EmptyState title="No workspaces yet" text="You are signed in, but this device has not joined a workspace. Redeem the invite you were sent." action="Join a workspace" screen="join" workspaceId="" />
              ) : channels.length === 0 ? (
                workspace?.outsider ? (
                  <EmptyState title="Nothing open yet" text="You are a guest in this workspace. Nothing has been opened to people outside this organization for you to join." action="Browse channels" screen="browse" workspaceId={view.workspaceId} />
                ) : (
                  <EmptyState title="No channels here" text="This workspace has nothing you are a member of. Create a channel and pick who is in it." action="New channel" screen="newChannel" workspaceId={view.workspaceId} />
                )
              ) : channel ? (
                <MessageList
                  channel={channel}
                  messages={messages}
                  progress={view.progress[channel.id] ?? {}}
                  actions={actions}
                  scrollTarget={scrollTarget}
                  header={<ChannelStart channel={channel} store={store} />}
                  older={view.older[channel.id] ?? 'end'}
                  onOlder={loadOlder}
                />
              ) : (
                <div className="flex-1" />
              )}
              {replyShown && reply && (
                <div className="flex items-center gap-2 border-t border-border px-5 py-1.5 text-xs" data-testid="reply-banner">
                  <span className="font-semibold">Replying to {people.get(reply.authorId)?.name ?? 'someone'}</span>
                  <span className="min-w-0 flex-1 truncate text-muted-foreground">{flatten(reply.body, reply.format) || '(no text)'}</span>
                  <button type="button" aria-label="Cancel reply" onClick={() => setReply(null)}>
                    <X className="h-3.5 w-3.5" />
                  </button>
                </div>
              )}
              {channel ? (
                <Suspense fallback={<ComposerSlot placeholder={composerPlaceholder(channel)} />}>
                  <Composer
                    key={channel.id}
                    members={view.channelMembers.length > 0 ? view.channelMembers : (snapshot?.members ?? [])}
                    placeholder={composerPlaceholder(channel)}
                    pickFiles={source.live ? () => direct.pickFiles() : undefined}
                    onSend={sendMain}
                  />
                </Suspense>
              ) : (
                <div className="border-t border-border px-5 py-3 text-sm text-muted-foreground">Pick a conversation</div>
              )}
            </div>
            {threadParent && channel && (
              <aside style={{ width: panelWidth }} className="flex shrink-0 flex-col border-l border-border" aria-label="Thread">
                <header className="flex h-12 items-center gap-2 border-b border-border px-4 text-sm">
                  <span className="font-semibold">Thread</span>
                  <span className="text-muted-foreground">{channelTitle(channel)}</span>
                  <div className="flex-1" />
                  <button type="button" aria-label="Close thread" onClick={() => setThread('')}>
                    <X className="h-4 w-4" />
                  </button>
                </header>
                <ThreadBody parent={threadParent} list={messages ?? []} actions={{ ...actions, onThread: undefined }} />
                <Suspense fallback={<ComposerSlot placeholder="Reply in thread" />}>
                  <Composer
                    key={'thread-' + threadParent.id}
                    members={view.channelMembers.length > 0 ? view.channelMembers : (snapshot?.members ?? [])}
                    placeholder="Reply in thread"
                    pickFiles={source.live ? () => direct.pickFiles() : undefined}
                    onSend={(body, files, options) => void store.send(body, files, { ...options, threadParentId: threadParent.clientId })}
                  />
                </Suspense>
              </aside>
            )}
            {profileUser && (
              <ProfilePanel
                user={profileUser}
                me={meId}
                email={profileUser.id === meId ? (session.state?.email || profileUser.email) : profileUser.email}
                presence={store.presenceOf(profileUser)}
                width={panelWidth}
                onClose={() => setProfile('')}
                onMessage={() => {
                  setProfile('');
                  void store.openDM(profileUser.id).catch(() => {});
                }}
              />
            )}
          </div>
        </main>
      </div>
      <Dialog open={confirmDelete !== null} onOpenChange={(open) => !open && setConfirmDelete(null)}>
        <DialogContent title="Delete message" description={kDeleteMessageConfirm}>
          <div className="mt-4 flex justify-end gap-2">
            <Button variant="ghost" onClick={() => setConfirmDelete(null)}>
              Cancel
            </Button>
            <Button
              variant="destructive"
              onClick={() => {
                const m = confirmDelete;
                setConfirmDelete(null);
                if (m?.clientId) void store.deleteMessage(m.clientId);
              }}
            >
              Delete for everyone
            </Button>
          </div>
        </DialogContent>
      </Dialog>
      {/* The dialogs' code is fetched when the first one opens. */}
      {dialog !== null && (
        <Suspense fallback={null}>
          <DialogHost
            request={dialog}
            onClose={() => setDialog(null)}
            store={store}
            source={source}
            workspace={workspace}
            channels={view.channels}
            currentChannelId={view.channelId}
            meId={meId}
            email={session.state?.email ?? ''}
          />
        </Suspense>
      )}
      <Suspense fallback={null}>
        <FeatureScreens source={source} workspaces={workspaces} workspace={workspace} email={session.state?.email ?? ''} adminUrl={session.adminUrl} />
      </Suspense>
      <IncomingCall nook={nook} state={nookState} channels={view.channels} people={people} onOpen={(id) => store.selectChannel(id)} />
    </WorkspaceSourceContext.Provider>
  );
}

async function lineAction(store: WorkspaceStore, action: LineAction, m: Message): Promise<string> {
  const request = m.control?.requestId ?? '';
  switch (action) {
    case 'ask':
      await store.requestHistorySync();
      return '';
    case 'share':
      await store.offerHistorySync(request);
      return '';
    case 'decline':
      await store.declineHistorySync(request);
      return '';
    case 'accept':
      return acceptedText(await store.acceptHistorySync(request));
  }
}

function EmptyState({ title, text, action, screen, workspaceId }: { title: string; text: string; action: string; screen: ScreenName; workspaceId: string }) {
  return (
    <div className="flex flex-1 flex-col items-center justify-center gap-2 p-8 text-center" data-testid="empty-state">
      <h2 className="text-base font-semibold">{title}</h2>
      <p className="max-w-sm text-sm text-muted-foreground">{text}</p>
      <Button size="sm" variant="outline" onClick={() => openScreen(screen, { workspaceId })}>
        {action}
      </Button>
    </div>
  );
}

function ChannelStart({ channel, store }: { channel: Channel; store: WorkspaceStore }) {
  const [asked, setAsked] = useState(false);
  const [failure, setFailure] = useState('');
  const dm = channel.kind === 'dm';
  return (
    <div className="px-5 pt-8 pb-4">
      <h2 className="text-lg font-semibold">{channelTitle(channel)}</h2>
      <p className="text-sm text-muted-foreground">
        {dm
          ? 'This conversation is just the two of you. Messages are encrypted end to end.'
          : 'This is the very beginning of #' + channel.name + ' as far as this device knows.' + (channel.topic ? ' ' + channel.topic + '.' : '')}
      </p>
      {!dm && channel.memberCount > 1 && !asked && (
        <div className="mt-3 text-sm">
          <Button
            size="sm"
            variant="outline"
            onClick={() =>
              store.requestHistorySync().then(
                () => setAsked(true),
                (reason) => setFailure(messageOf(reason)),
              )
            }
          >
            Ask for earlier messages
          </Button>
          <p className="mt-1 text-xs text-muted-foreground">
            Anything sent before you joined was encrypted for devices that did not include yours. Somebody who was here has to share it.
          </p>
          {failure !== '' && <p className="text-xs text-destructive">{failure}</p>}
        </div>
      )}
    </div>
  );
}

function ThreadBody({ parent, list, actions }: { parent: Message; list: readonly Message[]; actions: RowActions }) {
  const replies = list.filter((m) => m.threadParentId === parent.clientId);
  return (
    <div className="min-h-0 flex-1 overflow-y-auto px-3 py-2" data-testid="thread">
      <MessageRow message={parent} list={list} actions={actions} />
      <div className="my-2 flex items-center gap-2 text-xs text-muted-foreground">
        <span>{replies.length === 0 ? 'No replies yet' : replies.length === 1 ? '1 reply' : replies.length + ' replies'}</span>
        <span className="h-px flex-1 bg-border" />
      </div>
      {replies.map((m) => (
        <div key={m.id} data-message-id={m.id}>
          <MessageRow message={m} list={list} actions={actions} />
        </div>
      ))}
    </div>
  );
}

function ProfilePanel({
  user,
  me,
  email,
  presence,
  width,
  onClose,
  onMessage,
}: {
  user: User;
  me: string;
  email: string | undefined;
  presence: string;
  width: number;
  onClose: () => void;
  onMessage: () => void;
}) {
  const presenceText = presence === 'active' ? 'Active' : presence === 'away' ? 'Away' : 'Offline';
  return (
    <aside style={{ width }} className="flex shrink-0 flex-col gap-3 overflow-y-auto border-l border-border p-4" aria-label="Profile">
      <header className="flex items-center">
        <span className="flex-1 text-sm font-semibold">Profile</span>
        <button type="button" aria-label="Close profile" onClick={onClose}>
          <X className="h-4 w-4" />
        </button>
      </header>
      <Avatar user={user} size={72} />
      <p className="flex items-center gap-2 text-lg font-semibold">
        {user.name} <PersonChip user={user} />
      </p>
      {user.title && <p className="text-sm text-muted-foreground">{user.title}</p>}
      <p className="text-sm text-muted-foreground">@{user.handle}</p>
      <p className="flex items-center gap-1.5 text-sm">
        <PresenceDot presence={presence} /> {presenceText}
        {user.id === me ? ' — you' : ''}
      </p>
      {user.agent && (
        <div className="rounded-md border border-violet-400/40 p-3 text-xs">
          <p className="font-semibold">AI co-worker</p>
          <p>Not a person. Messages it can read are decrypted inside its own process and sent to a model provider, along with any files attached to them.</p>
          <p className="mt-1">In a channel it only reads messages that mention it by name. Everything in a direct message with it is addressed to it.</p>
        </div>
      )}
      {user.id !== me && (
        <Button size="sm" onClick={onMessage}>
          Message
        </Button>
      )}
      <h3 className="mt-2 text-sm font-semibold">Contact information</h3>
      <dl className="text-sm">
        <dt className="text-muted-foreground">Email address</dt>
        <dd>{email ?? ''}</dd>
        <dt className="text-muted-foreground">Phone</dt>
        <dd>{user.phone ?? ''}</dd>
        <dt className="text-muted-foreground">Handle</dt>
        <dd>@{user.handle}</dd>
      </dl>
    </aside>
  );
}

function ConversationHeader({
  channel,
  store,
  view,
  onProfile,
  nook,
  nookState,
}: {
  channel: Channel;
  store: WorkspaceStore;
  view: WorkspaceState;
  onProfile: (id: string) => void;
  nook: Nook;
  nookState: NookState;
}) {
  const [membersOpen, setMembersOpen] = useState(false);
  const [detailsOpen, setDetailsOpen] = useState(false);
  const members = view.channelMembers;
  const count = channel.memberCount || members.length;
  const agents = members.filter((m) => m.agent || m.outsider).map((m) => m.name);
  const room = channel.customerId !== undefined && channel.customerId !== '';
  const customer = channel.customer ?? '';
  const chipTooltip = room
    ? customer
      ? 'Shared with ' + customer + '. People from ' + customer + ' can be in this channel; nobody from any other external organization can see it.'
      : 'Shared with an external organization. People from it can be in this channel; nobody from any other external organization can see it.'
    : kEncryptedTooltip;
  const people = count === 1 ? '1 person' : count + ' people';
  return (
    <header className="flex h-14 shrink-0 items-center gap-3 border-b border-border px-5">
      <ChannelIcon channel={channel} className="h-4 w-4 text-muted-foreground" />
      <h1 className="truncate text-sm font-semibold">{channel.name}</h1>
      {room && <span className="rounded border border-border px-1 text-[10px]">{customer || 'Shared'}</span>}
      {channel.topic && <p className="truncate text-sm text-muted-foreground">{channel.topic}</p>}
      <div className="flex-1" />
      <Tooltip label={chipTooltip}>
        <span className="rounded-full border border-emerald-500/40 px-2 text-[11px] text-emerald-700 dark:text-emerald-300">
          {room ? customer || 'Shared' : 'Encrypted' + (agents.length > 0 ? ' · ' + agents.join(', ') : '')}
        </span>
      </Tooltip>
      <div className="flex -space-x-2">
        {members.slice(0, 4).map((m) => (
          <Avatar key={m.id} user={m} size={24} className="ring-2 ring-background" />
        ))}
      </div>
      <Button size="sm" variant="ghost" aria-label="Members" onClick={() => setMembersOpen(true)}>
        <Users className="h-3.5 w-3.5" /> {count}
      </Button>
      <NookButton nook={nook} state={nookState} channelId={channel.id} />
      <Button size="sm" variant="ghost" onClick={() => setDetailsOpen(true)}>
        Channel details
      </Button>
      <Dialog open={membersOpen} onOpenChange={setMembersOpen}>
        <DialogContent title="Members" description={people + ' in ' + channelTitle(channel)}>
          {members.length === 0 ? (
            <p className="mt-3 text-sm text-muted-foreground">No one else is in this conversation yet.</p>
          ) : (
            <ul className="mt-3 max-h-72 overflow-y-auto">
              {members.map((m) => {
                const presence = store.presenceOf(m);
                return (
                  <li key={m.id}>
                    <button
                      type="button"
                      className="flex w-full items-center gap-2 rounded px-2 py-1 text-left text-sm hover:bg-accent"
                      onClick={() => {
                        setMembersOpen(false);
                        onProfile(m.id);
                      }}
                    >
                      <Avatar user={m} size={24} /> <span className="flex-1">{m.name}</span>
                      <span className="text-xs text-muted-foreground">{presence === 'active' ? 'Active' : presence === 'away' ? 'Away' : 'Offline'}</span>
                    </button>
                  </li>
                );
              })}
            </ul>
          )}
          <div className="mt-4 flex justify-end">
            <Button onClick={() => setMembersOpen(false)}>Done</Button>
          </div>
        </DialogContent>
      </Dialog>
      {detailsOpen && <DetailsDialog channel={channel} count={count} store={store} onClose={() => setDetailsOpen(false)} />}
    </header>
  );
}

function DetailsDialog({ channel, count, store, onClose }: { channel: Channel; count: number; store: WorkspaceStore; onClose: () => void }) {
  const [armed, setArmed] = useState(false);
  const [failure, setFailure] = useState('');
  const [busy, setBusy] = useState(false);
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );
  const kind = channel.kind === 'dm' ? 'Direct message' : channel.kind === 'private' ? 'Private channel' : 'Public channel';
  const remove = () => {
    if (!armed) {
      setArmed(true);
      setFailure('');
      return;
    }
    setBusy(true);
    store.deleteChannel(channel.id).then(
      () => {
        if (alive.current) onClose();
      },
      (reason) => {
        if (!alive.current) return;
        setBusy(false);
        setArmed(false);
        setFailure(messageOf(reason));
      },
    );
  };
  return (
    <Dialog open onOpenChange={(open) => !open && onClose()}>
      <DialogContent title={channelTitle(channel)} description={kind}>
        <dl className="mt-4 space-y-3 text-sm">
          <div>
            <dt className="font-semibold">Topic</dt>
            <dd className="text-muted-foreground">{channel.topic || 'No topic set.'}</dd>
          </div>
          <div>
            <dt className="font-semibold">Members</dt>
            <dd className="text-muted-foreground">{count === 1 ? '1 person' : count + ' people'}</dd>
          </div>
          <div>
            <dt className="font-semibold">Encryption</dt>
            <dd className="text-muted-foreground">End to end. The server never holds the plaintext.</dd>
          </div>
          <div>
            <dt className="font-semibold">Notifications</dt>
            <dd className="flex items-center gap-2 text-muted-foreground">
              <span className="flex-1">{channel.muted ? 'Muted — new messages arrive without raising the badge.' : 'All new messages raise the unread badge.'}</span>
              <Button size="sm" variant="outline" onClick={() => void store.setMuted(channel.id, !channel.muted)}>
                {channel.muted ? 'Unmute' : 'Mute'}
              </Button>
            </dd>
          </div>
          {channel.kind !== 'dm' && (
            <div>
              <dt className="font-semibold">Delete</dt>
              <dd className="flex items-center gap-2 text-muted-foreground">
                <span className="flex-1">
                  {armed ? 'This removes the channel for everyone in it, and its messages from this device. It cannot be undone.' : 'Deleting removes the channel for everyone in it.'}
                </span>
                <Button size="sm" variant="destructive" disabled={busy} onClick={remove}>
                  {armed ? 'Yes, delete it' : 'Delete channel'}
                </Button>
              </dd>
              {failure !== '' && <p className="mt-1 text-xs text-destructive">{failure}</p>}
            </div>
          )}
        </dl>
      </DialogContent>
    </Dialog>
  );
}

function accountTooltip(a: AccountState): string {
  if (a.stage === 'ready') return a.connected ? a.label : a.label + ' — reconnecting';
  if (a.stage === 'locked') return a.label + ' — locked';
  if (a.stage === 'awaiting-code') return a.label + ' — waiting for a code';
  return a.label + ' — signed out';
}

function Rail({ session, view, store, me: _me }: { session: Session; view: WorkspaceState; store: WorkspaceStore; me: User | undefined }) {
  const [armed, setArmed] = useState('');
  const workspaces = view.snapshot?.workspaces ?? [];
  const accounts = session.state?.accounts ?? [];
  const activeId = session.state?.activeId ?? '';
  return (
    <nav aria-label="Workspaces" className="flex w-16 shrink-0 flex-col items-center gap-2 bg-rail py-3">
      {workspaces.map((w) => (
        <Tooltip key={w.id} label={w.name} side="right">
          <button
            type="button"
            aria-label={w.name}
            aria-current={w.id === view.workspaceId}
            onClick={() => store.selectWorkspace(w.id)}
            className={cn(
              'flex h-10 w-10 items-center justify-center rounded-xl text-sm font-semibold transition-all',
              w.id === view.workspaceId ? 'bg-primary text-primary-foreground' : 'bg-white/10 text-white/80 hover:rounded-lg hover:bg-white/20',
            )}
          >
            {w.initials}
          </button>
        </Tooltip>
      ))}
      <Tooltip label="Join a workspace" side="right">
        <button type="button" aria-label="Join a workspace" onClick={() => openScreen('join')} className="flex h-10 w-10 items-center justify-center rounded-xl bg-white/5 text-white/70 hover:bg-white/15">
          <Plus className="h-4 w-4" />
        </button>
      </Tooltip>
      <div className="flex-1" />
      {accounts.map((a) => {
        const isArmed = armed === a.id;
        const label = isArmed ? 'Click again to delete ' + a.label + ' and its history' : accountTooltip(a);
        return (
          <button
            key={a.id}
            type="button"
            aria-label={label}
            title={label}
            data-account={a.id}
            onClick={() => {
              if (isArmed) {
                setArmed('');
                void session.run((s) => s.removeAccount(a.id));
              } else if (a.id !== activeId) {
                void session.run((s) => s.switchAccount(a.id));
              }
            }}
            onContextMenu={(e) => {
              e.preventDefault();
              if (a.id !== activeId) setArmed(a.id);
            }}
            onBlur={() => isArmed && setArmed('')}
            className={cn(
              'relative flex h-9 w-9 items-center justify-center rounded-full text-xs font-semibold',
              isArmed ? 'bg-destructive text-destructive-foreground' : a.id === activeId ? 'bg-primary text-primary-foreground' : 'bg-white/10 text-white/80',
            )}
          >
            {isArmed ? '✕' : a.initials || '?'}
            {a.stage !== 'ready' && <span className="absolute -right-0.5 -bottom-0.5 h-2.5 w-2.5 rounded-full bg-zinc-400" />}
            {a.stage === 'ready' && !a.connected && <span className="absolute -right-0.5 -bottom-0.5 h-2.5 w-2.5 rounded-full bg-amber-400" />}
            {a.id !== activeId && a.unread > 0 && (
              <span className="absolute -top-1 -right-1 rounded-full bg-destructive px-1 text-[9px] text-destructive-foreground">{railCount(a.unread)}</span>
            )}
          </button>
        );
      })}
      <Tooltip label="Add an account" side="right">
        <button type="button" aria-label="Add an account" onClick={() => void session.run((s) => s.addAccount())} className="flex h-9 w-9 items-center justify-center rounded-full bg-white/5 text-white/70 hover:bg-white/15">
          <Plus className="h-4 w-4" />
        </button>
      </Tooltip>
    </nav>
  );
}
