// The frame of the workspace view: the workspace rail, the sidebar, and the main column with the
// conversation header, banners and messages. The full workspace screens build on this frame.

import { Hash, Lock, LogOut, Moon, Sun, Users, VolumeX } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';

import { Composer } from '../composer/Composer';
import { useBackend } from '../context';
import { accountTotal, badgeTotal, channelBadge, type Counter, type Counters, countMessage, fromSnapshot, openChannel } from '../rules/counters';
import { messageTime, fullDateTime } from '../rules/formats';
import { readLayout, writeLayout } from '../rules/layout';
import { Notifier } from '../rules/notify';
import type { Session } from '../session';
import { messageOf } from '../source/errors';
import type { Source } from '../source/source';
import type { Channel, Message, OutgoingFile, SendOptions, Snapshot, User } from '../source/types';
import { MessageBody } from '../text/Body';
import { currentTheme, chooseTheme, type Theme } from '../theme';
import { Avatar, PersonChip } from '../ui/avatar';
import { Button } from '../ui/button';
import { cn } from '../ui/cn';
import { Menu, MenuContent, MenuItem, MenuLabel, MenuSeparator, MenuTrigger } from '../ui/menu';
import { Spinner } from '../ui/spinner';
import { Tooltip } from '../ui/tooltip';
import { ResizeHandle } from './ResizeHandle';

export const kPreviewBanner = 'Preview data — nothing here has been sent or received.';

function useTheme(): Theme {
  const [theme, setTheme] = useState<Theme>(currentTheme);
  useEffect(() => {
    const changed = () => setTheme(currentTheme());
    window.addEventListener('vostrel:theme', changed);
    return () => window.removeEventListener('vostrel:theme', changed);
  }, []);
  return theme;
}

export function WorkspaceFrame({ source, session }: { source: Source; session: Session }) {
  const [snapshot, setSnapshot] = useState<Snapshot | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState('');
  const [workspaceId, setWorkspaceId] = useState('');
  const [channelId, setChannelId] = useState('');
  const [messages, setMessages] = useState<Record<string, Message[]>>({});
  const [counters, setCounters] = useState<Counters>({});
  const [sidebarWidth, setSidebarWidth] = useState(() => readLayout().sidebar);
  const [channelMembers, setChannelMembers] = useState<User[] | null>(null);
  const { direct } = useBackend();

  useEffect(() => {
    let gone = false;
    source.snapshot().then(
      (snap) => {
        if (gone) return;
        const channels = snap.channels ?? [];
        const first =
          channels.find((c) => c.id === snap.activeChannelId) ?? channels[0] ?? undefined;
        setSnapshot(snap);
        setCounters((held) => fromSnapshot(held, channels));
        setChannelId(first?.id ?? '');
        setWorkspaceId(first?.workspaceId ?? snap.workspaces?.[0]?.id ?? '');
        setLoading(false);
      },
      (reason) => {
        if (gone) return;
        setError(messageOf(reason));
        setLoading(false);
      },
    );
    return () => {
      gone = true;
    };
  }, [source]);

  // Each channel's messages are loaded once for the life of the view.
  const requested = useRef(new Set<string>());
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  useEffect(() => {
    if (channelId === '' || requested.current.has(channelId)) return;
    requested.current.add(channelId);
    source.history(channelId).then(
      (list) => {
        if (alive.current) setMessages((m) => ({ ...m, [channelId]: list }));
      },
      (reason) => {
        if (!alive.current) return;
        setError(messageOf(reason));
        setMessages((m) => ({ ...m, [channelId]: [] }));
      },
    );
  }, [source, channelId]);

  // Opening a channel clears its counters (locally).
  useEffect(() => {
    if (channelId !== '') setCounters((held) => openChannel(held, channelId));
  }, [channelId]);

  // The open channel's members, for mentions; the snapshot's members until they come.
  useEffect(() => {
    if (channelId === '') return;
    let gone = false;
    setChannelMembers(null);
    source.channelMembers(channelId).then(
      (list) => {
        if (!gone) setChannelMembers(list ?? []);
      },
      () => {},
    );
    return () => {
      gone = true;
    };
  }, [source, channelId]);

  // New messages: shown, counted, then considered for a notification.
  const latest = useRef({ snapshot, channelId, session });
  latest.current = { snapshot, channelId, session };
  const notifier = useMemo(
    () => new Notifier(source, (line) => direct.debug(line), () => document.hasFocus()),
    [source, direct],
  );
  useEffect(() => {
    return source.subscribe((message) => {
      const { snapshot: snap, channelId: open, session: current } = latest.current;
      if (snap === null) return;
      const active = current.state?.activeId ?? '';
      if (active !== '' && message.accountId !== '' && message.accountId !== active) return;
      setMessages((all) => {
        const list = all[message.channelId];
        if (list === undefined || list.some((m) => m.id === message.id)) return all;
        return { ...all, [message.channelId]: [...list, message] };
      });
      setCounters((held) => countMessage(held, message, open, snap.me.id));
      void notifier.consider(message, {
        userId: snap.me.id,
        accountId: message.accountId,
        members: snap.members ?? [],
        channel: async (id) => {
          const known = (latest.current.snapshot?.channels ?? []).find((c) => c.id === id);
          if (known) return known;
          const fresh = await source.snapshot().catch(() => null);
          if (fresh === null) return undefined;
          setSnapshot(fresh);
          setCounters((held) => fromSnapshot(held, fresh.channels ?? []));
          return (fresh.channels ?? []).find((c) => c.id === id);
        },
      });
    });
  }, [source, notifier]);

  // The dock and tray badge: this account's total plus the other accounts' unread messages.
  const badge = badgeTotal(accountTotal(counters), session.state?.accounts ?? null, session.state?.activeId ?? '');
  useEffect(() => {
    if (!loading) source.setUnread(badge);
  }, [source, badge, loading]);

  const changeSidebar = useCallback((width: number) => {
    setSidebarWidth(width);
    writeLayout({ ...readLayout(), sidebar: width });
  }, []);

  const sendMessage = useCallback(
    (target: string, body: string, files: OutgoingFile[], options: SendOptions) => {
      source.send(target, body, files, options).then(
        (sent) => {
          if (!alive.current) return;
          setMessages((all) => {
            const list = all[target] ?? [];
            if (list.some((m) => m.id === sent.id)) return all;
            return { ...all, [target]: [...list, sent] };
          });
        },
        (reason) => {
          if (alive.current) setError(messageOf(reason));
        },
      );
    },
    [source],
  );

  const people = useMemo(() => {
    const map = new Map<string, User>();
    for (const member of snapshot?.members ?? []) map.set(member.id, member);
    if (snapshot) map.set(snapshot.me.id, snapshot.me);
    return map;
  }, [snapshot]);

  if (loading) {
    return (
      <div className="flex h-full items-center justify-center">
        <Spinner className="h-6 w-6 text-muted-foreground" />
      </div>
    );
  }

  const workspaces = snapshot?.workspaces ?? [];
  const workspace = workspaces.find((w) => w.id === workspaceId);
  const channels = (snapshot?.channels ?? []).filter((c) => c.workspaceId === workspaceId);
  const channel = channels.find((c) => c.id === channelId);
  const preview = session.state?.preview === true || !source.live;

  return (
    <div className="flex h-full w-full overflow-hidden bg-background text-foreground" data-testid="workspace">
      <nav aria-label="Workspaces" className="flex w-16 shrink-0 flex-col items-center gap-2 bg-rail py-3">
        {workspaces.map((w) => (
          <Tooltip key={w.id} label={w.name} side="right">
            <button
              type="button"
              aria-label={w.name}
              aria-current={w.id === workspaceId}
              onClick={() => {
                setWorkspaceId(w.id);
                setChannelId((snapshot?.channels ?? []).find((c) => c.workspaceId === w.id)?.id ?? '');
              }}
              className={cn(
                'flex h-10 w-10 items-center justify-center rounded-xl text-sm font-semibold transition-all',
                w.id === workspaceId
                  ? 'bg-primary text-primary-foreground'
                  : 'bg-white/10 text-white/80 hover:rounded-lg hover:bg-white/20',
              )}
            >
              {w.initials}
            </button>
          </Tooltip>
        ))}
        <div className="flex-1" />
        <AccountMenu session={session} me={snapshot?.me} />
      </nav>

      <aside
        style={{ width: sidebarWidth }}
        data-testid="sidebar"
        className="flex shrink-0 flex-col border-r border-border bg-sidebar text-sidebar-foreground"
      >
        <header className="flex h-14 items-center border-b border-border px-4">
          <h2 className="truncate text-sm font-semibold">{workspace?.name ?? 'No workspaces yet'}</h2>
        </header>
        <div className="flex-1 overflow-y-auto px-2 py-3">
          <ChannelGroup title="Channels" channels={channels.filter((c) => c.kind !== 'dm' && !c.customerId)} counters={counters} active={channelId} onPick={setChannelId} />
          <ChannelGroup title="Customers" channels={channels.filter((c) => c.kind !== 'dm' && c.customerId)} counters={counters} active={channelId} onPick={setChannelId} />
          <ChannelGroup title="Direct messages" channels={channels.filter((c) => c.kind === 'dm')} counters={counters} active={channelId} onPick={setChannelId} />
        </div>
      </aside>
      <ResizeHandle side="sidebar" width={sidebarWidth} onWidth={changeSidebar} />

      <main className="flex min-w-0 flex-1 flex-col">
        <header className="flex h-14 shrink-0 items-center gap-3 border-b border-border px-5">
          {channel && <ChannelIcon channel={channel} className="h-4 w-4 text-muted-foreground" />}
          <h1 className="truncate text-sm font-semibold">{channel?.name ?? ''}</h1>
          {channel?.topic && (
            <p className="truncate text-sm text-muted-foreground">{channel.topic}</p>
          )}
          <div className="flex-1" />
          {channel && channel.kind !== 'dm' && (
            <span className="flex items-center gap-1 text-xs text-muted-foreground">
              <Users className="h-3.5 w-3.5" />
              {channel.memberCount}
            </span>
          )}
        </header>
        {preview && (
          <div role="status" className="border-b border-amber-300/60 bg-amber-100 px-5 py-2 text-xs text-amber-900 dark:border-amber-500/30 dark:bg-amber-500/15 dark:text-amber-200">
            {kPreviewBanner}
          </div>
        )}
        {error !== '' && (
          <div role="alert" className="border-b border-destructive/30 bg-destructive/10 px-5 py-2 text-xs text-destructive">
            {error}
          </div>
        )}
        <MessageList messages={channel ? (messages[channel.id] ?? null) : []} people={people} meId={snapshot?.me.id ?? ''} />
        {channel && (
          <Composer
            key={channel.id}
            members={channelMembers ?? snapshot?.members ?? []}
            placeholder={channel.kind === 'dm' ? `Message ${channel.name}` : `Message #${channel.name}`}
            pickFiles={source.live ? () => direct.pickFiles() : undefined}
            onSend={(body, files, options) => sendMessage(channel.id, body, files, options)}
          />
        )}
      </main>
    </div>
  );
}

function ChannelIcon({ channel, className }: { channel: Channel; className?: string }) {
  if (channel.kind === 'private') return <Lock className={className} />;
  if (channel.kind === 'dm') return <span className={cn('inline-block h-2 w-2 rounded-full bg-emerald-500', className && 'mx-1')} />;
  return <Hash className={className} />;
}

function ChannelGroup({
  title,
  channels,
  counters,
  active,
  onPick,
}: {
  title: string;
  channels: Channel[];
  counters: Counters;
  active: string;
  onPick: (id: string) => void;
}) {
  if (channels.length === 0) return null;
  return (
    <section className="mb-4">
      <h3 className="px-2 pb-1 font-mono text-[11px] tracking-wide text-muted-foreground uppercase">{title}</h3>
      <ul>
        {channels.map((c) => {
          const counter: Counter = counters[c.id] ?? { unread: c.unread, mentions: c.mentions, muted: c.muted };
          const badge = channelBadge(counter);
          return (
          <li key={c.id}>
            <button
              type="button"
              onClick={() => onPick(c.id)}
              aria-current={c.id === active}
              className={cn(
                'flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left text-sm',
                c.id === active ? 'bg-sidebar-accent font-medium text-foreground' : 'hover:bg-sidebar-accent/60',
                c.muted && 'opacity-60',
              )}
            >
              <ChannelIcon channel={c} className="h-3.5 w-3.5 shrink-0 text-muted-foreground" />
              <span className={cn('min-w-0 flex-1 truncate', counter.unread > 0 && !counter.muted && 'font-semibold text-foreground')}>
                {c.name}
              </span>
              {c.muted && <VolumeX className="h-3.5 w-3.5 text-muted-foreground" />}
              {badge !== null && (
                <span
                  data-testid="channel-badge"
                  className={cn(
                    'rounded-full px-1.5 text-[10px] font-semibold',
                    counter.mentions > 0 ? 'bg-destructive text-destructive-foreground' : 'bg-primary/15 text-primary',
                  )}
                >
                  {badge}
                </span>
              )}
            </button>
          </li>
          );
        })}
      </ul>
    </section>
  );
}

function MessageList({ messages, people, meId }: { messages: Message[] | null; people: Map<string, User>; meId: string }) {
  if (messages === null) {
    return (
      <div className="flex flex-1 items-center justify-center">
        <Spinner className="text-muted-foreground" />
      </div>
    );
  }
  return (
    <ol className="flex-1 overflow-y-auto px-5 py-4" aria-label="Messages">
      {messages.map((m) => {
        const author = people.get(m.authorId);
        if (m.control) {
          return (
            <li key={m.id} className="my-2 text-center font-mono text-[11px] text-muted-foreground">
              {author?.name ?? 'Someone'} · {m.control.kind.replace(/_/g, ' ')}
            </li>
          );
        }
        const sent = new Date(m.sentAt);
        const dated = !Number.isNaN(sent.getTime());
        return (
          <li key={m.id} className="flex gap-3 py-2" data-message-id={m.id}>
            <Avatar user={author ?? { id: m.authorId, name: m.authorId, initials: '?' }} />
            <div className="min-w-0 flex-1">
              <p className="flex items-center gap-1.5 text-sm">
                <span className="font-semibold">{author?.name ?? m.authorId}</span>
                {author && <PersonChip user={author} />}
                {dated && (
                  <time dateTime={m.sentAt} title={fullDateTime(sent)} className="ml-1 font-mono text-[11px] text-muted-foreground">
                    {messageTime(sent)}
                  </time>
                )}
              </p>
              <MessageBody body={m.body} format={m.format} mentions={m.mentions} people={people} meId={meId} className="text-foreground/90" />
            </div>
          </li>
        );
      })}
    </ol>
  );
}

function AccountMenu({ session, me }: { session: Session; me: User | undefined }) {
  const theme = useTheme();
  const state = session.state;
  const others = (state?.accounts ?? []).filter((a) => a.id !== state?.activeId);
  return (
    <Menu>
      <MenuTrigger asChild>
        <Button
          variant="ghost"
          size="icon"
          aria-label="Your account"
          className="h-10 w-10 rounded-xl bg-white/10 text-xs font-semibold text-white hover:bg-white/20 hover:text-white"
        >
          {me?.initials ?? '?'}
        </Button>
      </MenuTrigger>
      <MenuContent side="right" align="end">
        <MenuLabel>{me?.name ?? 'Account'}</MenuLabel>
        {theme === 'dark' ? (
          <MenuItem onSelect={() => chooseTheme('light')}>
            <Sun className="h-4 w-4" /> Light mode
          </MenuItem>
        ) : (
          <MenuItem onSelect={() => chooseTheme('dark')}>
            <Moon className="h-4 w-4" /> Dark mode
          </MenuItem>
        )}
        {others.length > 0 && <MenuSeparator />}
        {others.map((a) => (
          <MenuItem key={a.id} onSelect={() => void session.run((s) => s.switchAccount(a.id))}>
            <span className="font-semibold">{a.initials || '?'}</span> {a.label}
          </MenuItem>
        ))}
        <MenuSeparator />
        <MenuItem destructive onSelect={() => void session.run((s) => s.signOut())}>
          <LogOut className="h-4 w-4" /> Sign out
        </MenuItem>
      </MenuContent>
    </Menu>
  );
}
