// The sidebar's parts: the workspace menu, the channel sections with their menus and the external
// organisations' groups, and the user's menu. Entries whose screens live elsewhere open them
// through the screen registry.

import { Building2, Check, ChevronDown, ChevronRight, Hash, Lock, LogOut, Moon, Plus, SquarePen, Sun, VolumeX } from 'lucide-react';
import { forwardRef, memo, useCallback, useEffect, useMemo, useState, type ButtonHTMLAttributes, type ReactNode } from 'react';

import { useBackend } from '../context';
import { channelBadge, groupUnread } from '../rules/counters';
import type { Session } from '../session';
import { openExternal } from '../source/runtime';
import type { Source } from '../source/source';
import type { Channel, User, Workspace } from '../source/types';
import { currentTheme, chooseTheme, type Theme } from '../theme';
import { Avatar, PresenceDot } from '../ui/avatar';
import { Button } from '../ui/button';
import { cn } from '../ui/cn';
import { Menu, MenuContent, MenuItem, MenuLabel, MenuSeparator, MenuTrigger } from '../ui/menu';
import { openScreen } from './screens';
import type { WorkspaceState, WorkspaceStore } from './store';

export const kNoCustomers = 'No external organizations yet. Add the companies you work with to give each their own rooms.';
export const kNoMatches = 'No conversations match your search.';

export interface CustomerGroup {
  /** The customer's id when the workspace knows it, else ''. */
  customerId: string;
  name: string;
  rooms: Channel[];
}

export interface Sections {
  channels: Channel[];
  /** Empty for a guest's workspace, where customer rooms are listed among the channels. */
  external: CustomerGroup[];
  dms: Channel[];
}

/**
 * The active workspace's channels by section, filtered by the search text (case-insensitive,
 * contained in the name). The external groups are the workspace's customers (not while
 * searching) and every customer a room names, sorted by name; a room of an unknown customer goes
 * under its customer text, else "External".
 */
export function sidebarSections(channels: readonly Channel[], workspace: Workspace | undefined, search: string): Sections {
  const guest = workspace?.outsider === true;
  const needle = search.trim().toLowerCase();
  const shown = needle === '' ? channels : channels.filter((c) => c.name.toLowerCase().includes(needle));
  const isRoom = (c: Channel) => c.kind !== 'dm' && !!(c.customerId || c.customer);
  const groups = new Map<string, CustomerGroup>();
  const known = new Map((workspace?.customers ?? []).map((k) => [k.id, k.name]));
  if (!guest) {
    if (needle === '') for (const [id, name] of known) groups.set('id:' + id, { customerId: id, name, rooms: [] });
    for (const c of shown.filter(isRoom)) {
      const id = c.customerId ?? '';
      const name = known.get(id);
      const key = name !== undefined ? 'id:' + id : 'name:' + (c.customer || 'External');
      const group = groups.get(key) ?? { customerId: name !== undefined ? id : '', name: name ?? (c.customer || 'External'), rooms: [] };
      group.rooms.push(c);
      groups.set(key, group);
    }
  }
  return {
    channels: shown.filter((c) => c.kind !== 'dm' && (guest || !isRoom(c))),
    external: [...groups.values()].sort((a, b) => a.name.localeCompare(b.name)),
    dms: shown.filter((c) => c.kind === 'dm'),
  };
}

/** The workspace menu and the "New conversation" button at the top of the sidebar. */
export function SidebarHeader({ view, store, workspace }: { view: WorkspaceState; store: WorkspaceStore; workspace: Workspace | undefined }) {
  const workspaces = view.snapshot?.workspaces ?? [];
  return (
    <header className="flex h-14 items-center gap-1 border-b border-border px-2">
      <Menu>
        <MenuTrigger asChild>
          <button type="button" aria-label="Workspace menu" className="flex min-w-0 flex-1 items-center gap-1 rounded-md px-2 py-1 text-left hover:bg-sidebar-accent/60">
            <span className="min-w-0 truncate text-sm font-semibold">{workspace?.name ?? 'No workspaces yet'}</span>
            <ChevronDown className="h-3.5 w-3.5 shrink-0 text-muted-foreground" />
          </button>
        </MenuTrigger>
        <MenuContent>
          <MenuLabel>Workspaces</MenuLabel>
          {workspaces.length === 0 && <MenuItem disabled>No workspaces yet</MenuItem>}
          {workspaces.map((w) => (
            <MenuItem key={w.id} onSelect={() => store.selectWorkspace(w.id)}>
              <span className="flex h-5 w-5 items-center justify-center rounded bg-muted text-[10px] font-semibold">{w.initials}</span>
              <span className="flex-1">{w.name}</span>
              {w.id === view.workspaceId && <Check className="h-4 w-4" aria-label="Active" />}
            </MenuItem>
          ))}
          <MenuSeparator />
          <MenuItem onSelect={() => openScreen('join')}>
            <Plus className="h-4 w-4" /> Join a workspace
          </MenuItem>
        </MenuContent>
      </Menu>
      <button
        type="button"
        aria-label="New conversation"
        title="New conversation"
        onClick={() => openScreen('newConversation', { workspaceId: view.workspaceId })}
        className="rounded-md p-1.5 text-muted-foreground hover:bg-sidebar-accent/60 hover:text-foreground"
      >
        <SquarePen className="h-4 w-4" />
      </button>
    </header>
  );
}

export function Sidebar({
  channels,
  view,
  store,
  search,
  workspace,
  people,
}: {
  channels: Channel[];
  view: WorkspaceState;
  store: WorkspaceStore;
  search: string;
  workspace: Workspace | undefined;
  people: Map<string, User>;
}) {
  const sections = sidebarSections(channels, workspace, search);
  const guest = workspace?.outsider === true;
  const searching = search.trim() !== '';
  const workspaceId = view.workspaceId;
  const pick = useCallback((id: string) => store.selectChannel(id), [store]);
  // A direct message shows the member whose name is the channel's.
  const byName = useMemo(() => {
    const map = new Map<string, User>();
    for (const u of people.values()) if (!map.has(u.name)) map.set(u.name, u);
    return map;
  }, [people]);
  const rows = (list: Channel[], dm = false) => (
    <ChannelRows channels={list} active={view.channelId} nooks={view.nooks} onPick={pick} people={dm ? byName : undefined} presenceOf={dm ? (u) => store.presenceOf(u) : undefined} />
  );
  const roomCount = sections.external.reduce((n, g) => n + g.rooms.length, 0);
  return (
    <div className="flex-1 overflow-y-auto px-2 py-3 [contain:strict]" data-testid="sidebar-sections">
      {searching && sections.channels.length + roomCount + sections.dms.length === 0 && <p className="px-2 text-sm text-muted-foreground">{kNoMatches}</p>}
      <Section
        title="Channels"
        count={sections.channels.length}
        menu={
          <Menu>
            <MenuTrigger asChild>
              <SectionAction label="Add a channel" />
            </MenuTrigger>
            <MenuContent>
              <MenuItem onSelect={() => openScreen('browse', { workspaceId })}>
                <Hash className="h-4 w-4" /> Browse channels
              </MenuItem>
              {!guest && (
                <MenuItem onSelect={() => openScreen('newChannel', { workspaceId })}>
                  <Plus className="h-4 w-4" /> Create channel
                </MenuItem>
              )}
            </MenuContent>
          </Menu>
        }
      >
        {rows(sections.channels)}
      </Section>
      {!guest && (
        <Section
          title="External"
          count={roomCount}
          menu={workspace?.admin === true ? <SectionAction label="New external organization" onClick={() => openScreen('newCustomer', { workspaceId })} /> : null}
        >
          {sections.external.length === 0 && !searching && <p className="px-2 py-1 text-xs text-muted-foreground">{kNoCustomers}</p>}
          {sections.external.map((g) => (
            <CustomerRooms key={g.customerId || 'name:' + g.name} group={g} workspaceId={workspaceId}>
              {rows(g.rooms)}
            </CustomerRooms>
          ))}
        </Section>
      )}
      <Section title="Direct messages" count={sections.dms.length} menu={<SectionAction label="New conversation" onClick={() => openScreen('newConversation', { workspaceId })} />}>
        {rows(sections.dms, true)}
      </Section>
    </div>
  );
}

/** A small "+" button; as a menu trigger it takes the trigger's props and ref. */
const SectionAction = forwardRef<HTMLButtonElement, { label: string } & ButtonHTMLAttributes<HTMLButtonElement>>(function SectionAction(
  { label, ...props },
  ref,
) {
  return (
    <button ref={ref} type="button" aria-label={label} title={label} className="rounded p-0.5 text-muted-foreground hover:bg-sidebar-accent hover:text-foreground" {...props}>
      <Plus className="h-3.5 w-3.5" />
    </button>
  );
});

function Section({ title, count, menu, children }: { title: string; count: number; menu: ReactNode; children: ReactNode }) {
  const [collapsed, setCollapsed] = useState(false);
  return (
    <section className="mb-4" aria-label={title}>
      <div className="flex items-center px-2 pb-1">
        <button
          type="button"
          aria-expanded={!collapsed}
          onClick={() => setCollapsed((v) => !v)}
          className="flex flex-1 items-center gap-1 font-mono text-[11px] tracking-wide text-muted-foreground uppercase"
        >
          {collapsed ? <ChevronRight className="h-3 w-3" /> : <ChevronDown className="h-3 w-3" />}
          <span className="flex-1 text-left">{title}</span>
          <span className="pr-1">{count}</span>
        </button>
        {menu}
      </div>
      {!collapsed && children}
    </section>
  );
}

/** One external organisation's rooms; collapsed, it shows their unread count (muted rooms left out). */
function CustomerRooms({ group, workspaceId, children }: { group: CustomerGroup; workspaceId: string; children: ReactNode }) {
  const [collapsed, setCollapsed] = useState(false);
  const unread = groupUnread(group.rooms);
  const newRoom = () => openScreen('newChannel', { workspaceId, customerId: group.customerId, customerName: group.name });
  return (
    <div className="mb-1" role="group" aria-label={group.name}>
      <div className="flex items-center gap-1 px-2 text-sm">
        <button type="button" aria-expanded={!collapsed} onClick={() => setCollapsed((v) => !v)} className="flex min-w-0 flex-1 items-center gap-1.5 py-1 text-left text-muted-foreground">
          {collapsed ? <ChevronRight className="h-3 w-3 shrink-0" /> : <ChevronDown className="h-3 w-3 shrink-0" />}
          <Building2 className="h-3.5 w-3.5 shrink-0" />
          <span className="min-w-0 flex-1 truncate">{group.name}</span>
          {collapsed && unread > 0 && (
            <span data-testid="group-badge" className="rounded-full bg-primary/15 px-1.5 text-[10px] font-semibold text-primary">
              {unread}
            </span>
          )}
        </button>
        <SectionAction label={'New room for ' + group.name} onClick={newRoom} />
      </div>
      {!collapsed && (
        <div className="pl-3">
          {group.rooms.length === 0 ? (
            <button type="button" onClick={newRoom} className="px-2 py-1 text-xs text-muted-foreground hover:text-foreground">
              New room
            </button>
          ) : (
            children
          )}
        </div>
      )}
    </div>
  );
}

export function ChannelIcon({ channel, className }: { channel: Channel; className?: string }) {
  if (channel.kind === 'private') return <Lock className={className} />;
  if (channel.kind === 'dm') return <span className={cn('inline-block h-2 w-2 rounded-full bg-emerald-500', className && 'mx-1')} />;
  return <Hash className={className} />;
}

function ChannelRows({
  channels,
  active,
  nooks,
  onPick,
  people,
  presenceOf,
}: {
  channels: Channel[];
  active: string;
  nooks: Readonly<Record<string, string[]>>;
  onPick: (id: string) => void;
  /** For direct messages: the members by name. */
  people?: ReadonlyMap<string, User>;
  presenceOf?: (user: User) => string;
}) {
  if (channels.length === 0) return null;
  return (
    <ul>
      {channels.map((c) => {
        const partner = people && presenceOf ? people.get(c.name) : undefined;
        return (
          <ChannelRow
            key={c.id}
            channel={c}
            active={c.id === active}
            inNook={nooks[c.id]?.length ?? 0}
            onPick={onPick}
            partner={partner}
            presence={partner && presenceOf ? presenceOf(partner) : ''}
          />
        );
      })}
    </ul>
  );
}

/**
 * One row; it renders again only when its own channel, state or partner changes, so a workspace
 * of hundreds of channels is not drawn again for every message.
 */
const ChannelRow = memo(function ChannelRow({
  channel: c,
  active,
  inNook,
  onPick,
  partner,
  presence,
}: {
  channel: Channel;
  active: boolean;
  inNook: number;
  onPick: (id: string) => void;
  partner: User | undefined;
  presence: string;
}) {
  const badge = channelBadge(c);
  // Rows out of view are not laid out or drawn until they come near it. Nothing is drawn outside
  // a row then, so the focus ring is drawn inside the button.
  return (
    <li className="[contain-intrinsic-size:auto_32px] [content-visibility:auto]">
      <button
        type="button"
        onClick={() => onPick(c.id)}
        aria-current={active}
        className={cn(
          'flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left text-sm focus-visible:-outline-offset-2',
          active ? 'bg-sidebar-accent font-medium text-foreground' : 'hover:bg-sidebar-accent/60',
          c.muted && 'opacity-60',
        )}
      >
        {partner ? (
          <span className="relative">
            <Avatar user={partner} size={18} />
            <PresenceDot presence={presence} className="absolute -right-0.5 -bottom-0.5" />
          </span>
        ) : (
          <ChannelIcon channel={c} className="h-3.5 w-3.5 shrink-0 text-muted-foreground" />
        )}
        <span className={cn('min-w-0 flex-1 truncate', (c.unread > 0 || c.mentions > 0) && !active && 'font-semibold text-foreground')}>{c.name}</span>
        {inNook > 0 && (
          <span title={inNook === 1 ? '1 person is in a nook here' : inNook + ' people are in a nook here'} className="text-[10px] text-emerald-600">
            {inNook}
          </span>
        )}
        {c.muted && <VolumeX className="h-3.5 w-3.5 text-muted-foreground" />}
        {badge !== null && (
          <span
            data-testid="channel-badge"
            title={c.mentions > 0 ? c.mentions + ' ' + (c.mentions === 1 ? 'message mentions' : 'messages mention') + ' you' : undefined}
            className={cn('rounded-full px-1.5 text-[10px] font-semibold', c.mentions > 0 ? 'bg-destructive text-destructive-foreground' : 'bg-primary/15 text-primary')}
          >
            {badge}
          </span>
        )}
      </button>
    </li>
  );
});

function useTheme(): Theme {
  const [theme, setTheme] = useState<Theme>(currentTheme);
  useEffect(() => {
    const changed = () => setTheme(currentTheme());
    window.addEventListener('vostrel:theme', changed);
    return () => window.removeEventListener('vostrel:theme', changed);
  }, []);
  return theme;
}

/** Whether an update check is running or an install is under way, and whether updates exist here. */
function useUpdates(): { supported: boolean; busy: boolean } {
  const { direct } = useBackend();
  const [state, setState] = useState({ supported: false, installing: false, checking: false });
  useEffect(() => {
    const updates = direct.updates;
    if (updates === undefined) return;
    let alive = true;
    const take = (s: Record<string, unknown>) => {
      if (alive) setState((old) => ({ ...old, supported: s.supported === true, installing: s.status === 'installing' }));
    };
    updates.state().then(take, () => {});
    const offState = updates.onState(take);
    const offNote = updates.onNote((note) => alive && setState((old) => ({ ...old, checking: note.kind === 'checking' })));
    return () => {
      alive = false;
      offState();
      offNote();
    };
  }, [direct]);
  return { supported: state.supported, busy: state.checking || state.installing };
}

/** Only web addresses leave the app for the system browser. */
function isWebAddress(url: string): boolean {
  try {
    const { protocol } = new URL(url);
    return protocol === 'https:' || protocol === 'http:';
  } catch {
    return false;
  }
}

export function UserMenu({ session, source, me, workspace }: { session: Session; source: Source; me: User | undefined; workspace: Workspace | undefined }) {
  const theme = useTheme();
  const updates = useUpdates();
  const { adminUrl } = session;
  const state = session.state;
  const desktop = source.live;
  const guest = workspace?.outsider === true;
  const others = (state?.accounts ?? []).filter((a) => a.id !== state?.activeId);
  const status = state == null ? (me ? '@' + me.handle : '') : state.connected ? 'Connected' : 'Reconnecting…';
  return (
    <div className="flex items-center gap-2 border-t border-border px-3 py-2">
      <Menu>
        <MenuTrigger asChild>
          <Button variant="ghost" size="icon" aria-label="Your account" className="h-9 w-9 rounded-full bg-muted text-xs font-semibold text-foreground hover:bg-accent">
            {me?.initials ?? '?'}
          </Button>
        </MenuTrigger>
        <MenuContent side="right" align="end">
          <MenuLabel>{status}</MenuLabel>
          {theme === 'dark' ? (
            <MenuItem onSelect={() => chooseTheme('light')}>
              <Sun className="h-4 w-4" /> Light mode
            </MenuItem>
          ) : (
            <MenuItem onSelect={() => chooseTheme('dark')}>
              <Moon className="h-4 w-4" /> Dark mode
            </MenuItem>
          )}
          {updates.supported && (
            <MenuItem disabled={updates.busy} onSelect={() => openScreen('updates')}>
              Check for updates
            </MenuItem>
          )}
          <MenuItem onSelect={() => openScreen('linkDevice')}>Link a device</MenuItem>
          {desktop && <MenuItem onSelect={() => openScreen('localAgent')}>Local agent</MenuItem>}
          {desktop && workspace?.admin === true && !guest && (
            <MenuItem onSelect={() => openScreen('backups', { workspaceId: workspace.id })}>Organisation backups</MenuItem>
          )}
          {adminUrl !== '' && !guest && isWebAddress(adminUrl) && <MenuItem onSelect={() => openExternal(adminUrl)}>Open Admin Console</MenuItem>}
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
      <div className="min-w-0 text-xs">
        <p className="truncate font-semibold">{me?.name ?? ''}</p>
        <p className="truncate text-muted-foreground">{state?.email || (me ? '@' + me.handle : '')}</p>
      </div>
    </div>
  );
}
