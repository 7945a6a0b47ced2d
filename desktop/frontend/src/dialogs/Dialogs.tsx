// The everyday dialogs of the workspace view: joining a workspace, browsing channels, a new channel
// or customer room, a new external organisation, a new conversation and forwarding a message. Each
// calls the view's actions and is built on the shared form.

import { useEffect, useMemo, useState } from 'react';

import { channelName } from '../rules/formats';
import { messageOf } from '../source/errors';
import type { Source } from '../source/source';
import type { Channel, Message, User, Workspace } from '../source/types';
import { flatten } from '../text/markdown';
import { Avatar } from '../ui/avatar';
import { Button } from '../ui/button';
import { cn } from '../ui/cn';
import { Field } from '../ui/field';
import { Spinner } from '../ui/spinner';
import { Tooltip } from '../ui/tooltip';
import type { WorkspaceStore } from '../workspace/store';
import { DialogForm, useRunner } from './Form';
import {
  browseFilter,
  channelExplanation,
  chooseCustomer,
  chooseVisibility,
  eligibleMembers,
  emptyMembersText,
  forwardTargets,
  inWorkspace,
  joinHint,
  joinSubtitle,
  joinWith,
  nameHint,
  peopleFilter,
  preselection,
  publicLabel,
} from './rules';

export type DialogRequest =
  | { kind: 'join' }
  | { kind: 'browse' }
  | { kind: 'channel'; customerId?: string }
  | { kind: 'customer' }
  | { kind: 'conversation' }
  | { kind: 'forward'; message: Message };

export type DialogSource = Pick<Source, 'members' | 'browseChannels'>;

export interface DialogHostProps {
  request: DialogRequest | null;
  onClose: () => void;
  store: WorkspaceStore;
  source: DialogSource;
  workspace: Workspace | undefined;
  channels: readonly Channel[];
  currentChannelId: string;
  meId: string;
  email: string;
}

/** Shows the requested dialog, if any. */
export function DialogHost({ request, ...props }: DialogHostProps) {
  if (request === null) return null;
  switch (request.kind) {
    case 'join':
      return <JoinDialog {...props} />;
    case 'browse':
      return <BrowseDialog {...props} />;
    case 'channel':
      return <ChannelDialog {...props} initialCustomer={request.customerId ?? ''} />;
    case 'customer':
      return <CustomerDialog {...props} />;
    case 'conversation':
      return <ConversationDialog {...props} />;
    case 'forward':
      return <ForwardDialog {...props} message={request.message} />;
  }
}

type Props = Omit<DialogHostProps, 'request'>;

const kListClass = 'max-h-56 overflow-y-auto rounded-md border border-border';

/** Members of the workspace, asked once on opening; a failure leaves the list empty. */
function useMembers(source: DialogSource, workspaceId: string): User[] | null {
  const [members, setMembers] = useState<User[] | null>(null);
  useEffect(() => {
    let live = true;
    source.members(workspaceId).then(
      (list) => live && setMembers(list ?? []),
      () => live && setMembers([]),
    );
    return () => {
      live = false;
    };
  }, [source, workspaceId]);
  return members;
}

export function JoinDialog({ store, email, onClose }: Props) {
  const [text, setText] = useState('');
  return (
    <DialogForm
      title="Join a workspace"
      description={joinSubtitle(email)}
      submit="Join"
      canSubmit={text.trim() !== ''}
      onSubmit={() => joinWith(text, { joinByLink: (v) => store.joinByLink(v), acceptInvite: (v) => store.acceptInvite(v) })}
      onClose={onClose}
    >
      <div>
        <Field label="Invite or join link" placeholder="Paste the token or link you were sent" value={text} autoFocus onChange={(e) => setText(e.target.value)} />
        <p className="mt-1.5 text-xs text-muted-foreground">{joinHint(text)}</p>
      </div>
    </DialogForm>
  );
}

export function BrowseDialog({ store, source, workspace, channels, onClose }: Props) {
  const [list, setList] = useState<Channel[] | null>(null);
  const [loadError, setLoadError] = useState('');
  const [filter, setFilter] = useState('');
  const [joining, setJoining] = useState('');
  const { error, run } = useRunner();
  const workspaceId = workspace?.id ?? '';
  useEffect(() => {
    let live = true;
    source.browseChannels(workspaceId).then(
      (found) => live && setList(found ?? []),
      (reason) => {
        if (!live) return;
        setList([]);
        setLoadError(messageOf(reason));
      },
    );
    return () => {
      live = false;
    };
  }, [source, workspaceId]);
  const mine = new Set(channels.map((c) => c.id));
  const shown = browseFilter(list ?? [], filter);
  const join = (id: string) => {
    if (joining !== '') return;
    setJoining(id);
    run(
      () => store.joinChannel(id).finally(() => setJoining('')),
      onClose,
    );
  };
  return (
    <DialogForm title="Browse channels" description={'Public channels in ' + inWorkspace(workspace?.name) + '.'} onClose={onClose} failure={error || loadError} wide>
      <Field label="Find a channel" placeholder="Name or topic" value={filter} autoFocus onChange={(e) => setFilter(e.target.value)} />
      <div className={kListClass}>
        {list === null ? (
          <p className="flex items-center gap-2 p-3 text-sm text-muted-foreground">
            <Spinner /> Loading channels…
          </p>
        ) : list.length === 0 ? (
          <p className="p-3 text-sm text-muted-foreground">This workspace has no public channels yet.</p>
        ) : shown.length === 0 ? (
          <p className="p-3 text-sm text-muted-foreground">No channel matches that.</p>
        ) : (
          <ul>
            {shown.map((c) => (
              <li key={c.id} data-testid="browse-row" className="flex items-center gap-3 border-b border-border px-3 py-2 last:border-b-0">
                <div className="min-w-0 flex-1">
                  <p className="flex items-center gap-2 text-sm font-medium">
                    #{c.name}
                    {c.customer && <span className="rounded border border-border px-1 text-[10px]">{c.customer}</span>}
                  </p>
                  {c.topic && <p className="truncate text-xs text-muted-foreground">{c.topic}</p>}
                </div>
                <Tooltip label={c.memberCount + ' members'}>
                  <span className="text-xs text-muted-foreground">{c.memberCount}</span>
                </Tooltip>
                {mine.has(c.id) ? (
                  <span className="text-xs text-muted-foreground">Joined</span>
                ) : (
                  <Button size="sm" variant="outline" disabled={joining !== ''} onClick={() => join(c.id)}>
                    {joining === c.id && <Spinner label="Joining" />}
                    Join
                  </Button>
                )}
              </li>
            ))}
          </ul>
        )}
      </div>
      <p className="text-xs text-muted-foreground">
        A channel you join opens from that moment on. What was said before you arrived was never encrypted for this device and cannot be handed over afterwards.
      </p>
    </DialogForm>
  );
}

export function ChannelDialog({ store, source, workspace, meId, onClose, initialCustomer }: Props & { initialCustomer: string }) {
  const members = useMembers(source, workspace?.id ?? '');
  const customers = workspace?.customers ?? [];
  const [name, setName] = useState('');
  const [topic, setTopic] = useState('');
  const [choice, setChoice] = useState({ isPrivate: false, customerId: initialCustomer, ticked: [] as string[] });
  // The preselection once the members are known.
  useEffect(() => {
    if (members !== null) setChoice((c) => ({ ...c, ticked: c.isPrivate ? [] : preselection(members, meId, c.customerId) }));
  }, [members, meId]);
  const all = members ?? [];
  const customerName = customers.find((c) => c.id === choice.customerId)?.name ?? '';
  const openedFor = customers.find((c) => c.id === initialCustomer)?.name ?? '';
  const eligibleList = eligibleMembers(all, meId, choice.customerId);
  const hint = nameHint(name);
  const toggle = (id: string) =>
    setChoice((c) => ({ ...c, ticked: c.ticked.includes(id) ? c.ticked.filter((t) => t !== id) : [...c.ticked, id] }));
  return (
    <DialogForm
      title={openedFor !== '' ? 'New room for ' + openedFor : 'New channel'}
      description={'In ' + inWorkspace(workspace?.name) + '.'}
      submit="Create channel"
      canSubmit={channelName(name) !== ''}
      onSubmit={async () => {
        await store.createChannel(name, topic, choice.isPrivate, choice.ticked, choice.customerId);
      }}
      onClose={onClose}
      wide
    >
      <div>
        <Field label="Name" placeholder="release-notes" value={name} autoFocus onChange={(e) => setName(e.target.value)} />
        {hint !== '' && <p className="mt-1.5 text-xs text-muted-foreground">{hint}</p>}
      </div>
      <Field label="Topic (optional)" placeholder="What this channel is for" value={topic} onChange={(e) => setTopic(e.target.value)} />
      <fieldset className="flex gap-4 text-sm">
        <legend className="sr-only">Who can see it</legend>
        <label className="flex items-center gap-2">
          <input type="radio" name="visibility" checked={!choice.isPrivate} onChange={() => setChoice((c) => chooseVisibility(c, false, all, meId))} />
          <span>
            <span className="font-medium">Public</span> <span className="text-muted-foreground">{publicLabel(customerName)}</span>
          </span>
        </label>
        <label className="flex items-center gap-2">
          <input type="radio" name="visibility" checked={choice.isPrivate} onChange={() => setChoice((c) => chooseVisibility(c, true, all, meId))} />
          <span>
            <span className="font-medium">Private</span> <span className="text-muted-foreground">Only who you pick</span>
          </span>
        </label>
      </fieldset>
      {customers.length > 0 && (
        <label className="flex flex-col gap-1.5 text-sm">
          <span className="font-mono text-xs tracking-wide text-muted-foreground uppercase">Who is it for</span>
          <select
            className="h-9 rounded-md border border-input bg-background px-2"
            value={choice.customerId}
            onChange={(e) => setChoice((c) => chooseCustomer(c, e.target.value, all, meId))}
          >
            <option value="">This organization only</option>
            {customers.map((c) => (
              <option key={c.id} value={c.id}>
                {c.name}
              </option>
            ))}
          </select>
        </label>
      )}
      <div>
        <p className="mb-1.5 font-mono text-xs tracking-wide text-muted-foreground uppercase">{'Members (' + (choice.ticked.length + 1) + ')'}</p>
        <div className={kListClass}>
          {members === null ? (
            <p className="p-3">
              <Spinner />
            </p>
          ) : eligibleList.length === 0 ? (
            <p className="p-3 text-sm text-muted-foreground">{emptyMembersText(all, meId)}</p>
          ) : (
            <ul>
              {eligibleList.map((m) => (
                <li key={m.id}>
                  <label className="flex items-center gap-2 px-3 py-1.5 text-sm hover:bg-accent">
                    <input type="checkbox" checked={choice.ticked.includes(m.id)} onChange={() => toggle(m.id)} />
                    <Avatar user={m} size={20} />
                    <span className="flex-1">{m.name}</span>
                    {m.company && <span className="text-xs text-muted-foreground">{m.company}</span>}
                  </label>
                </li>
              ))}
            </ul>
          )}
        </div>
        <p className="mt-1.5 text-xs text-muted-foreground">{channelExplanation(choice.isPrivate, customerName)}</p>
      </div>
    </DialogForm>
  );
}

export function CustomerDialog({ store, workspace, onClose }: Props) {
  const [name, setName] = useState('');
  return (
    <DialogForm
      title="New external organization"
      description={
        'A company or group ' +
        inWorkspace(workspace?.name) +
        ' works with. Its people see only its rooms, and no other external organization can see it exists.'
      }
      submit="Add organization"
      canSubmit={name.trim() !== ''}
      onSubmit={() => store.createCustomer(name.trim())}
      onClose={onClose}
    >
      <Field label="Organization name" placeholder="Northwind Traders" maxLength={64} value={name} autoFocus onChange={(e) => setName(e.target.value)} />
    </DialogForm>
  );
}

export function ConversationDialog({ store, source, workspace, meId, onClose }: Props) {
  const members = useMembers(source, workspace?.id ?? '');
  const [filter, setFilter] = useState('');
  const [picked, setPicked] = useState('');
  const shown = useMemo(() => peopleFilter(members ?? [], meId, filter), [members, meId, filter]);
  return (
    <DialogForm
      title="New conversation"
      description="Pick somebody in this workspace."
      submit="Open conversation"
      canSubmit={picked !== ''}
      onSubmit={() => store.openDM(picked)}
      onClose={onClose}
    >
      <Field label="Find somebody" placeholder="Name or handle" value={filter} autoFocus onChange={(e) => setFilter(e.target.value)} />
      <div className={kListClass} role="listbox" aria-label="People">
        {members === null ? (
          <p className="p-3">
            <Spinner />
          </p>
        ) : members.length <= 1 ? (
          <p className="p-3 text-sm text-muted-foreground">Nobody else is in this workspace yet.</p>
        ) : shown.length === 0 ? (
          <p className="p-3 text-sm text-muted-foreground">Nobody matches that.</p>
        ) : (
          shown.map((m) => (
            <button
              key={m.id}
              type="button"
              role="option"
              aria-selected={picked === m.id}
              onClick={() => setPicked(m.id)}
              className={cn('flex w-full items-center gap-2 px-3 py-1.5 text-left text-sm hover:bg-accent', picked === m.id && 'bg-accent font-medium')}
            >
              <Avatar user={m} size={20} />
              <span className="flex-1">{m.name}</span>
              <span className="text-xs text-muted-foreground">@{m.handle}</span>
            </button>
          ))
        )}
      </div>
    </DialogForm>
  );
}

export function ForwardDialog({ store, channels, currentChannelId, message, onClose }: Props & { message: Message }) {
  const [filter, setFilter] = useState('');
  const [picked, setPicked] = useState('');
  const shown = forwardTargets(channels, currentChannelId, filter);
  const clientId = message.clientId ?? '';
  return (
    <DialogForm
      title="Forward message"
      description="A copy goes to the channel you pick, attributed to whoever wrote it."
      submit="Forward"
      canSubmit={picked !== '' && clientId !== ''}
      onSubmit={() => store.forward(clientId, picked)}
      onClose={onClose}
    >
      <blockquote className="max-h-24 overflow-hidden border-l-2 border-border pl-3 text-sm text-muted-foreground">
        {flatten(message.body, message.format) || '(no text)'}
      </blockquote>
      <Field label="Find a conversation" value={filter} autoFocus onChange={(e) => setFilter(e.target.value)} />
      <div className={kListClass} role="listbox" aria-label="Conversations">
        {shown.length === 0 ? (
          <p className="p-3 text-sm text-muted-foreground">Nothing matches.</p>
        ) : (
          shown.map((c) => (
            <button
              key={c.id}
              type="button"
              role="option"
              aria-selected={picked === c.id}
              onClick={() => setPicked(c.id)}
              className={cn('flex w-full px-3 py-1.5 text-left text-sm hover:bg-accent', picked === c.id && 'bg-accent font-medium')}
            >
              {c.kind === 'dm' ? c.name : '#' + c.name}
            </button>
          ))
        )}
      </div>
    </DialogForm>
  );
}
