import { KeyRound, Link2, Lock, Mail, ShieldCheck } from 'lucide-react';
import { useEffect, useRef, useState, type FormEvent } from 'react';

import { accountStatus, leadSentence, offerDiscard, otherAccounts, type Session } from '../session';
import type { LinkTicket, State } from '../source/types';
import { Button } from '../ui/button';
import { Field } from '../ui/field';
import { Spinner } from '../ui/spinner';
import { Illustration } from './Illustration';
import { LinkView } from './LinkView';

/** How long "Finished waiting." stays before the link view closes. */
const kLinkCloseDelayMs = 1500;

export function SignIn({ session, state }: { session: Session; state: State }) {
  const [ticket, setTicket] = useState<LinkTicket | null>(null);
  const linking = ticket !== null && state.stage === 'signed-out';

  return (
    <div className="flex h-full w-full bg-background text-foreground">
      <main className="flex flex-1 items-center justify-center overflow-y-auto px-6 py-10">
        <div className="w-full max-w-sm">
          <div className="mb-8">
            <div className="mb-5 flex h-10 w-10 items-center justify-center rounded-xl bg-primary text-primary-foreground">
              <ShieldCheck className="h-5 w-5" />
            </div>
            <h1 className="text-3xl font-semibold tracking-tight">Vostrel</h1>
            <p className="mt-2 text-base text-foreground/90">Team chat nobody else can read.</p>
            <p className="text-base text-muted-foreground">The keys never leave your devices.</p>
          </div>
          <p className="mb-5 text-sm font-medium" data-testid="lead">
            {leadSentence(state, linking)}
          </p>

          {state.stage === 'locked' && <LockedForm session={session} state={state} />}
          {state.stage === 'signed-out' && !linking && (
            <SignedOutForm session={session} state={state} onTicket={setTicket} />
          )}
          {linking && (
            <LinkSection
              session={session}
              ticket={ticket}
              onClose={() => setTicket(null)}
            />
          )}
          {state.stage === 'awaiting-code' && <CodeForm session={session} />}

          {session.error !== '' && (
            <div
              role="alert"
              className="mt-4 rounded-md border border-destructive/40 bg-destructive/10 px-3 py-2 text-sm text-destructive"
            >
              {session.error}
            </div>
          )}

          <OtherAccounts session={session} state={state} />

          <p className="mt-10 font-mono text-[11px] tracking-wide text-muted-foreground">
            End-to-end encrypted · Keys stay on this device
          </p>
        </div>
      </main>
      <aside className="hidden w-[46%] max-w-2xl border-l border-border bg-muted/40 lg:flex">
        <Illustration />
      </aside>
    </div>
  );
}

function LockedForm({ session, state }: { session: Session; state: State }) {
  const [passphrase, setPassphrase] = useState('');
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (passphrase === '' || session.busy) return;
    void session.run((s) => s.unlock(passphrase));
  };
  return (
    <form onSubmit={submit} className="flex flex-col gap-4">
      <Field
        label="Passphrase"
        type="password"
        autoComplete={state.hasAccount ? 'current-password' : 'new-password'}
        autoFocus
        value={passphrase}
        onChange={(e) => setPassphrase(e.target.value)}
      />
      <Button type="submit" size="lg" disabled={passphrase === '' || session.busy}>
        {session.busy ? <Spinner /> : <Lock className="h-4 w-4" />}
        {state.hasAccount ? 'Unlock' : 'Create local database'}
      </Button>
      {!state.hasAccount && (
        <p className="text-xs leading-relaxed text-muted-foreground">
          There is no recovery. The messages on this device are encrypted under this passphrase and
          nobody else holds a copy — not even the server.
        </p>
      )}
    </form>
  );
}

function SignedOutForm({
  session,
  state,
  onTicket,
}: {
  session: Session;
  state: State;
  onTicket: (ticket: LinkTicket) => void;
}) {
  const [server, setServer] = useState(state.serverUrl);
  const [email, setEmail] = useState(state.email);
  const serverFilled = server.trim() !== '';
  const canSend = serverFilled && email.trim() !== '' && !session.busy;
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (!canSend) return;
    void session.run((s) => s.startSignIn(server.trim(), email.trim()));
  };
  const link = async () => {
    const ticket = await session.startLink(server.trim());
    if (ticket !== null) onTicket(ticket);
  };
  return (
    <form onSubmit={submit} className="flex flex-col gap-4">
      <Field
        label="Server"
        type="url"
        autoComplete="url"
        value={server}
        onChange={(e) => setServer(e.target.value)}
      />
      <Field
        label="Email"
        type="email"
        autoComplete="email"
        value={email}
        onChange={(e) => setEmail(e.target.value)}
      />
      <Button type="submit" size="lg" disabled={!canSend}>
        {session.busy ? <Spinner /> : <Mail className="h-4 w-4" />}
        Send me a code
      </Button>
      <Button variant="outline" disabled={!serverFilled || session.busy} onClick={link}>
        <Link2 className="h-4 w-4" />
        Link this device from one you are signed in on
      </Button>
      {session.zavEnabled === true && (
        <Button
          variant="ghost"
          disabled={session.busy}
          onClick={() => void session.run((s) => s.signInWithZav(server.trim()))}
        >
          <KeyRound className="h-4 w-4" />
          Sign in with Zav instead
        </Button>
      )}
    </form>
  );
}

function LinkSection({
  session,
  ticket,
  onClose,
}: {
  session: Session;
  ticket: LinkTicket;
  onClose: () => void;
}) {
  const [waiting, setWaiting] = useState(true);
  const started = useRef<string | null>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  useEffect(() => {
    // completeLinkSignIn runs once per ticket; it returns when the link is approved, refused or
    // expired.
    if (started.current === ticket.linkId) return;
    started.current = ticket.linkId;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let gone = false;
    void session
      .run((s) => s.completeLinkSignIn())
      .then(() => {
        if (gone) return;
        setWaiting(false);
        timer = setTimeout(() => closeRef.current(), kLinkCloseDelayMs);
      });
    return () => {
      gone = true;
      if (timer !== undefined) clearTimeout(timer);
    };
    // The session object changes on every answer; only a new ticket starts a new wait.
  }, [ticket.linkId]);

  return (
    <LinkView
      uri={ticket.uri}
      waiting={waiting}
      onCancel={() => {
        onClose();
        void session.run((s) => s.cancelLinkSignIn());
      }}
    />
  );
}

function CodeForm({ session }: { session: Session }) {
  const [code, setCode] = useState('');
  const canSend = code.trim() !== '' && !session.busy;
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (!canSend) return;
    void session.run((s) => s.completeSignIn(code.trim()));
  };
  return (
    <form onSubmit={submit} className="flex flex-col gap-4">
      <Field
        label="Code"
        inputMode="numeric"
        autoComplete="one-time-code"
        placeholder="123456"
        autoFocus
        value={code}
        onChange={(e) => setCode(e.target.value)}
      />
      <Button type="submit" size="lg" disabled={!canSend}>
        {session.busy && <Spinner />}
        Sign in
      </Button>
      <Button
        variant="ghost"
        disabled={session.busy}
        onClick={() => void session.run((s) => s.cancelSignIn())}
      >
        Use a different email
      </Button>
      <p className="text-xs leading-relaxed text-muted-foreground">
        Signing in registers this device and publishes its public keys. Its private keys are
        generated here and never leave.
      </p>
    </form>
  );
}

function OtherAccounts({ session, state }: { session: Session; state: State }) {
  const others = otherAccounts(state);
  if (others.length === 0) return null;
  return (
    <section className="mt-8" aria-labelledby="other-accounts">
      <h2 id="other-accounts" className="mb-2 font-mono text-xs tracking-wide text-muted-foreground uppercase">
        Other accounts on this device
      </h2>
      <ul className="flex flex-col gap-1">
        {others.map((account) => (
          <li key={account.id}>
            <button
              type="button"
              disabled={session.busy}
              onClick={() => void session.run((s) => s.switchAccount(account.id))}
              className="flex w-full items-center gap-3 rounded-md px-2 py-2 text-left hover:bg-accent disabled:opacity-50"
            >
              <span className="flex h-8 w-8 shrink-0 items-center justify-center rounded-md bg-secondary text-xs font-semibold">
                {account.initials || '?'}
              </span>
              <span className="min-w-0 flex-1">
                <span className="block truncate text-sm font-medium">{account.label}</span>
                <span className="block text-xs text-muted-foreground">{accountStatus(account)}</span>
              </span>
            </button>
          </li>
        ))}
      </ul>
      {offerDiscard(state) && (
        <Button
          variant="link"
          size="sm"
          className="mt-2 px-2"
          disabled={session.busy}
          onClick={() => void session.run((s) => s.removeAccount(state.activeId))}
        >
          Discard this empty account
        </Button>
      )}
    </section>
  );
}
