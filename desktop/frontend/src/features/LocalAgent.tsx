// The local AI co-worker: its dialog (setting it up, its status and settings) and the strip that
// asks for a pending permission while the dialog is closed. The dialog follows "agent:state", and
// "agent:open" opens it.

import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';

import { messageOf } from '../source/errors';
import { openExternal } from '../source/runtime';
import type { Source } from '../source/source';
import { Button } from '../ui/button';
import { cn } from '../ui/cn';
import { Dialog, DialogContent } from '../ui/dialog';
import { Spinner } from '../ui/spinner';
import { agentStatus, computerLine, formChanged, formOf, settingsOf, type AgentForm, type AgentPermission, type AgentState } from './agent';
import { kWords } from './words';

export type AgentSource = Pick<
  Source,
  | 'localAgent'
  | 'setUpLocalAgent'
  | 'setLocalAgentEnabled'
  | 'updateLocalAgent'
  | 'setLocalAgentVoiceKey'
  | 'removeLocalAgent'
  | 'answerAgentPermission'
  | 'chooseAgentFolder'
  | 'subscribeLocalAgent'
  | 'subscribeAgentOpen'
>;

function failureText(reason: unknown): string {
  return messageOf(reason) || 'Something went wrong. Please try again.';
}

interface Agent {
  state: AgentState | null;
  busy: boolean;
  failure: string;
  /** Runs one change; its answer replaces the state, its failure reloads it. */
  change: (call: () => Promise<unknown>, then?: () => void) => void;
  load: () => void;
}

function useAgent(source: AgentSource): Agent {
  const [state, setState] = useState<AgentState | null>(null);
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState('');
  const busyRef = useRef(false);
  const alive = useRef(true);
  const loaded = useRef(false);
  useEffect(() => {
    alive.current = true;
    const off = source.subscribeLocalAgent((s) => {
      loaded.current = true;
      if (alive.current) setState(s as AgentState);
    });
    return () => {
      alive.current = false;
      off();
    };
  }, [source]);
  const reload = useCallback(() => {
    source.localAgent().then(
      (s) => {
        loaded.current = true;
        if (alive.current) setState(s as AgentState);
      },
      (reason: unknown) => alive.current && setFailure(failureText(reason)),
    );
  }, [source]);
  const load = useCallback(() => {
    if (!loaded.current) reload();
  }, [reload]);
  const change = (call: () => Promise<unknown>, then?: () => void) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setFailure('');
    call().then(
      (s) => {
        busyRef.current = false;
        if (!alive.current) return;
        setBusy(false);
        setState(s as AgentState);
        then?.();
      },
      (reason: unknown) => {
        busyRef.current = false;
        if (!alive.current) return;
        setBusy(false);
        setFailure(failureText(reason));
        reload();
      },
    );
  };
  return { state, busy, failure, change, load };
}

/** `adminUrl` is the session's admin console address ('' while unknown or when there is none). */
export function LocalAgentHost({
  source,
  open,
  onOpen,
  onClose,
  email,
  adminUrl,
}: {
  source: AgentSource;
  open: boolean;
  onOpen: () => void;
  onClose: () => void;
  email: string;
  adminUrl: string;
}) {
  const agent = useAgent(source);
  const { load } = agent;
  useEffect(() => load(), [load]);
  useEffect(() => source.subscribeAgentOpen(() => onOpen()), [source, onOpen]);
  const pending = agent.state?.pending ?? [];
  return (
    <>
      {!open && pending.length > 0 && (
        // Under the header, clear of the composer and its send button.
        <div data-testid="agent-strip" className="fixed top-16 right-4 z-30 flex max-h-[calc(100vh-5rem)] w-[min(26rem,calc(100vw-2rem))] flex-col gap-2 overflow-y-auto">
          {pending.map((p) => (
            <div key={p.id} className="rounded-lg border border-border bg-popover p-3 text-sm shadow-lg">
              <PermissionPrompt permission={p} agent={agent} source={source} />
            </div>
          ))}
        </div>
      )}
      {open && <LocalAgentDialog source={source} agent={agent} onClose={onClose} email={email} adminUrl={adminUrl} />}
    </>
  );
}

function PermissionPrompt({ permission, agent, source }: { permission: AgentPermission; agent: Agent; source: AgentSource }) {
  const [failure, setFailure] = useState('');
  const answer = (allow: boolean) => {
    setFailure('');
    agent.change(() =>
      source.answerAgentPermission(permission.id, allow).catch((reason: unknown) => {
        setFailure(failureText(reason));
        throw reason;
      }),
    );
  };
  return (
    <div className="flex flex-col gap-2" data-testid="agent-permission">
      <p>{'Your agent wants to use' + ' ' + permission.tool}</p>
      {/* The preview is shown whole and as it is: never cut, never interpreted. */}
      <pre data-testid="agent-preview" className="max-h-48 overflow-auto rounded-md bg-muted px-2 py-1 font-mono text-xs whitespace-pre">
        <code>{permission.preview}</code>
      </pre>
      {failure !== '' && (
        <p role="alert" className="text-destructive">
          {failure}
        </p>
      )}
      <div className="flex justify-end gap-2">
        <Button size="sm" variant="outline" disabled={agent.busy} onClick={() => answer(false)}>
          Deny
        </Button>
        <Button size="sm" disabled={agent.busy} onClick={() => answer(true)}>
          Allow
        </Button>
      </div>
    </div>
  );
}

function LocalAgentDialog({ source, agent, onClose, email, adminUrl }: { source: AgentSource; agent: Agent; onClose: () => void; email: string; adminUrl: string }) {
  const state = agent.state;
  return (
    <Dialog open onOpenChange={(o) => !o && onClose()}>
      <DialogContent title="Local agent" description="An AI co-worker that answers your colleagues in Vostrel with Claude Code on this computer." className="w-[min(36rem,calc(100vw-2rem))]">
        <div className="flex max-h-[70vh] flex-col gap-3 overflow-y-auto text-sm" data-testid="local-agent">
          {state === null ? (
            <>
              <p className="flex items-center gap-2 text-muted-foreground">
                <Spinner /> Loading…
              </p>
              <Failure text={agent.failure} />
            </>
          ) : state.configured === true ? (
            <SetUp state={state} agent={agent} source={source} />
          ) : (
            <NotSetUp state={state} agent={agent} source={source} email={email} adminUrl={adminUrl} />
          )}
        </div>
      </DialogContent>
    </Dialog>
  );
}

function Failure({ text }: { text: string }) {
  if (text === '') return null;
  return (
    <p role="alert" data-testid="agent-error" className="rounded-md border border-destructive/30 bg-destructive/10 px-3 py-2 text-destructive">
      {text}
    </p>
  );
}

function Labelled({ label, hint, children }: { label: string; hint?: string; children: ReactNode }) {
  return (
    <div className="flex flex-col gap-1">
      <span className="font-semibold">{label}</span>
      {children}
      {hint !== undefined && <span className="text-xs text-muted-foreground">{hint}</span>}
    </div>
  );
}

const kInput = 'rounded-md border border-border bg-background px-2 py-1';

function FolderChoice({ folder, onFolder, source, busy }: { folder: string; onFolder: (folder: string) => void; source: AgentSource; busy: boolean }) {
  const [failure, setFailure] = useState('');
  return (
    <div className="flex flex-col gap-1">
      <div className="flex items-center gap-2">
        <span className="min-w-0 flex-1 truncate font-mono text-xs" data-testid="agent-folder">
          {folder !== '' ? folder : 'No folder chosen'}
        </span>
        <Button
          size="sm"
          variant="outline"
          disabled={busy}
          onClick={() =>
            source.chooseAgentFolder().then(
              (chosen) => {
                setFailure('');
                if (chosen) onFolder(chosen);
              },
              (reason: unknown) => setFailure(failureText(reason)),
            )
          }
        >
          Choose…
        </Button>
      </div>
      <span className="text-xs text-muted-foreground">Anybody who can message the co-worker can ask about what is in it. Pick a project, not your home folder.</span>
      {failure !== '' && <span className="text-destructive">{failure}</span>}
    </div>
  );
}

function NotSetUp({ state, agent, source, email, adminUrl }: { state: AgentState; agent: Agent; source: AgentSource; email: string; adminUrl: string }) {
  const [credential, setCredential] = useState('');
  const [folder, setFolder] = useState('');
  const [owners, setOwners] = useState(email);
  const claude = state.claudePath ?? '';
  const ready = credential.trim() !== '' && folder !== '' && claude !== '';
  return (
    <>
      <ul className="flex list-disc flex-col gap-1 pl-5">
        <li>It answers direct messages, and @-mentions in channels — as its own account, badged as an AI.</li>
        <li>It works in the folder you choose, and asks before running a command or changing a file.</li>
        <li>It answers its own email too — from the senders you allow for it in the admin console, and nobody else.</li>
        <li>{'It answers while Vostrel is running. Closing the window keeps it in the ' + kWords.menuBar + '.'}</li>
      </ul>
      {claude !== '' ? (
        <p className="text-muted-foreground">{'Uses Claude Code at ' + claude + ', signed in as you.'}</p>
      ) : (
        <p role="status" className="text-amber-700 dark:text-amber-300">
          Claude Code isn’t installed on this computer, or isn’t where Vostrel can find it. Install it and sign in, then reopen this.
        </p>
      )}
      <Labelled label="1. Create a co-worker">
        <span>In the admin console, add an AI co-worker and copy the credential it shows you.</span>
        {adminUrl !== '' && (
          <div>
            <Button size="sm" variant="link" className="px-0" onClick={() => openExternal(adminUrl)}>
              Open the admin console
            </Button>
          </div>
        )}
      </Labelled>
      <Labelled label="2. Paste its credential">
        <input
          type="password"
          aria-label="Credential"
          autoComplete="off"
          spellCheck={false}
          className={kInput}
          placeholder="vca_…"
          value={credential}
          onChange={(e) => setCredential(e.target.value)}
        />
      </Labelled>
      <Labelled label="3. Choose the folder it works in">
        <FolderChoice folder={folder} onFolder={setFolder} source={source} busy={agent.busy} />
      </Labelled>
      <Labelled label="Who can approve what it does" hint="Comma-separated addresses. Only these people can allow a command or an edit.">
        <input aria-label="Who can approve what it does" className={kInput} value={owners} onChange={(e) => setOwners(e.target.value)} />
      </Labelled>
      <Failure text={agent.failure} />
      <div className="flex justify-end">
        <Button
          disabled={!ready || agent.busy}
          onClick={() =>
            agent.change(
              () =>
                source.setUpLocalAgent(
                  credential.trim(),
                  folder,
                  owners
                    .split(',')
                    .map((o) => o.trim())
                    .filter((o) => o !== ''),
                ),
              () => setCredential(''),
            )
          }
        >
          {agent.busy && <Spinner label="Working" />}
          Turn it on
        </Button>
      </div>
    </>
  );
}

const kDots = { answering: 'bg-emerald-500', connecting: 'bg-amber-400', stopped: 'bg-destructive', off: 'bg-muted-foreground/50' };

function Check({ label, hint, checked, onChecked, children }: { label: string; hint: string; checked: boolean; onChecked: (c: boolean) => void; children?: ReactNode }) {
  return (
    <div className="flex flex-col gap-1">
      <label className="flex items-center gap-2 font-semibold">
        <input type="checkbox" checked={checked} onChange={(e) => onChecked(e.target.checked)} />
        {label}
      </label>
      <span className="text-xs text-muted-foreground">{hint}</span>
      {children}
    </div>
  );
}

function SetUp({ state, agent, source }: { state: AgentState; agent: Agent; source: AgentSource }) {
  const settings = state.settings;
  const [form, setForm] = useState<AgentForm>(() => formOf(settings));
  const [voiceKey, setVoiceKey] = useState('');
  const [removing, setRemoving] = useState(false);
  // A new state from outside (an event, a change) resets the form to what is saved.
  const [shown, setShown] = useState(settings);
  if (shown !== settings) {
    setShown(settings);
    setForm(formOf(settings));
  }
  const set = (patch: Partial<AgentForm>) => setForm((old) => ({ ...old, ...patch }));
  const status = agentStatus(state);
  const enabled = settings?.enabled === true;
  const name = settings?.name || settings?.email || 'Your co-worker';
  return (
    <>
      <div className="flex items-center gap-3">
        <div className="min-w-0 flex-1">
          <p className="font-semibold">{name}</p>
          <p className="flex items-center gap-2 text-muted-foreground" data-testid="agent-status">
            <span className={cn('inline-block h-2 w-2 rounded-full', kDots[status.dot])} />
            {status.line}
          </p>
        </div>
        <Button size="sm" variant="outline" disabled={agent.busy} onClick={() => agent.change(() => source.setLocalAgentEnabled(!enabled))}>
          {enabled ? 'Turn off' : 'Turn on'}
        </Button>
      </div>
      {(state.error ?? '') !== '' && <p className="text-destructive">{state.error}</p>}
      {(state.pending ?? []).length > 0 && (
        <Labelled label="Waiting for you">
          {(state.pending ?? []).map((p) => (
            <PermissionPrompt key={p.id} permission={p} agent={agent} source={source} />
          ))}
        </Labelled>
      )}
      <Labelled label="Works in">
        <FolderChoice folder={form.folder} onFolder={(folder) => set({ folder })} source={source} busy={agent.busy} />
      </Labelled>
      <Labelled label="Who can approve what it does" hint="Comma-separated addresses.">
        <input aria-label="Who can approve what it does" className={kInput} value={form.owners} onChange={(e) => set({ owners: e.target.value })} />
      </Labelled>
      <Labelled label="Only answer these people" hint="Comma-separated addresses. Empty answers anybody who can message it.">
        <input aria-label="Only answer these people" className={kInput} value={form.from} onChange={(e) => set({ from: e.target.value })} />
      </Labelled>
      <Check label="Answer its email" hint="Only from senders allowed for it in the admin console. Colleagues can also ask it in a chat what is in its inbox." checked={form.answerMail} onChecked={(answerMail) => set({ answerMail })} />
      {state.callsAvailable === true && (
        <Check
          label="Join voice calls when asked"
          hint="A colleague asks it to join a channel's call. While it is in one, what's said is transcribed by ElevenLabs, and it says so in the channel. It answers aloud when somebody says its name and posts notes when the call ends."
          checked={form.joinCalls}
          onChecked={(joinCalls) => set({ joinCalls })}
        >
          {form.joinCalls && (
            <div className="flex flex-col gap-1 pl-6">
              <div className="flex gap-2">
                <input
                  type="password"
                  aria-label="ElevenLabs API key"
                  autoComplete="off"
                  spellCheck={false}
                  className={cn(kInput, 'min-w-0 flex-1')}
                  placeholder={state.hasVoiceKey === true ? '••••••••' : 'sk_…'}
                  value={voiceKey}
                  onChange={(e) => setVoiceKey(e.target.value)}
                />
                <Button size="sm" variant="outline" disabled={agent.busy || voiceKey.trim() === ''} onClick={() => agent.change(() => source.setLocalAgentVoiceKey(voiceKey.trim()), () => setVoiceKey(''))}>
                  Save key
                </Button>
              </div>
              <span className="text-xs text-muted-foreground">
                {state.hasVoiceKey === true
                  ? 'A key is saved in the ' + kWords.keychain + '. Paste a new one to replace it.'
                  : "It can't join calls until a key is saved. The key is kept in the " + kWords.keychain + ', never in the settings file.'}
              </span>
            </div>
          )}
        </Check>
      )}
      <Check
        label="Use its own computer"
        hint={'A desktop with a web browser in the cloud, for work that needs one. Tasks run apart from its folder and ' + kWords.thisMachine + ', and screenshots are posted while it works.'}
        checked={form.ownComputer}
        onChecked={(ownComputer) => set({ ownComputer })}
      >
        {form.ownComputer && enabled && state.running === true && <span className="pl-6 text-xs">{computerLine(state)}</span>}
      </Check>
      <Failure text={agent.failure} />
      {removing ? (
        <div className="flex items-center justify-end gap-2">
          <span className="flex-1">Remove it from this computer?</span>
          <Button variant="ghost" disabled={agent.busy} onClick={() => setRemoving(false)}>
            Cancel
          </Button>
          <Button variant="destructive" disabled={agent.busy} onClick={() => agent.change(() => source.removeLocalAgent(), () => setRemoving(false))}>
            {agent.busy ? 'Removing…' : 'Remove'}
          </Button>
        </div>
      ) : (
        <div className="flex justify-end gap-2">
          <Button variant="ghost" disabled={agent.busy} onClick={() => setRemoving(true)}>
            Remove from this computer
          </Button>
          <Button disabled={agent.busy || !formChanged(settings, form)} onClick={() => agent.change(() => source.updateLocalAgent(settingsOf(settings, form)))}>
            Save
          </Button>
        </div>
      )}
      <p className="text-xs text-muted-foreground">Removing it here stops it answering from this computer and deletes its keys. Its account stays until you delete it in the admin console.</p>
    </>
  );
}
