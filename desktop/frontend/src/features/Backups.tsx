// The organisation's backups as members and admins see them: the banner over every conversation,
// its details, the first-time notice, the admins' dialog and the recovery code screen.

import { TriangleAlert } from 'lucide-react';
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';

import { backupNoticeKey, confirmNotice, noticeConfirmed } from '../rules/backup_notice';
import { backupDate, backupSize, kRetentionChoices, retention } from '../rules/formats';
import { messageOf } from '../source/errors';
import type { Backups } from '../source/source';
import type { BackupNotice, Workspace } from '../source/types';
import { Button } from '../ui/button';
import { Dialog, DialogContent } from '../ui/dialog';
import { Spinner } from '../ui/spinner';
import { canUseCode, checkPasses, codeGroups, orgName, personName, pickGroups, retentionNote } from './backups';

function dateOf(ms: number): string {
  return backupDate(new Date(ms));
}

function localDateTime(ms: number): string {
  return new Date(ms).toLocaleString();
}

function failureText(reason: unknown): string {
  return messageOf(reason) || 'Something went wrong. Please try again.';
}

function RedBox({ text }: { text: string }) {
  if (text === '') return null;
  return (
    <p role="alert" data-testid="backup-error" className="rounded-md border border-destructive/30 bg-destructive/10 px-3 py-2 text-sm text-destructive">
      {text}
    </p>
  );
}

// ---- What every member sees ----

export function BackupBanner({ workspaceId, notice, backups, live }: { workspaceId: string; notice: BackupNotice; backups?: Backups; live: boolean }) {
  const [details, setDetails] = useState(false);
  const org = orgName(notice);
  return (
    <div data-testid="backup-banner" className="flex items-center gap-3 border-b border-border bg-muted/40 px-5 py-2 text-xs text-muted-foreground">
      <p className="min-w-0 flex-1">
        {org + ' keeps a backup of this conversation.'}
        {' ' + org + "'s admins can read it, including messages that are later edited or deleted, for" + ' ' + retention(notice.retentionDays) + '.'}
      </p>
      <Button size="sm" variant="ghost" onClick={() => setDetails(true)}>
        {notice.keyProblem ? <TriangleAlert role="img" aria-label="Key problem" className="h-3.5 w-3.5 text-destructive" /> : null}
        Details
      </Button>
      {details && <BackupDetails workspaceId={workspaceId} notice={notice} backups={live ? backups : undefined} onClose={() => setDetails(false)} />}
    </div>
  );
}

function Point({ label, children }: { label: string; children: ReactNode }) {
  return (
    <li>
      <span className="font-semibold">{label}</span> {children}
    </li>
  );
}

export function BackupDetails({ workspaceId, notice, backups, onClose }: { workspaceId: string; notice: BackupNotice; backups?: Backups; onClose: () => void }) {
  const org = orgName(notice);
  const since = dateOf(notice.sinceMs);
  const [asked, setAsked] = useState(false);
  const [failure, setFailure] = useState('');
  const [busy, setBusy] = useState(false);
  const ask = () => {
    if (backups === undefined || busy) return;
    setBusy(true);
    setFailure('');
    backups.requestRestore(workspaceId).then(
      () => {
        setBusy(false);
        setAsked(true);
      },
      (reason: unknown) => {
        setBusy(false);
        setFailure(failureText(reason));
      },
    );
  };
  return (
    <Dialog open onOpenChange={(open) => !open && onClose()}>
      <DialogContent title={org + ' backs up Vostrel'} className="w-[min(34rem,calc(100vw-2rem))]">
        <div className="flex flex-col gap-3 text-sm" data-testid="backup-details">
          {notice.keyProblem ? <RedBox text={notice.keyProblem} /> : null}
          <p>
            {'Since ' + since + ', every channel and direct message in ' + org + "'s Vostrel is copied into a backup the organisation holds. It is encrypted with a key that " + org + "'s admins keep on their own devices. Zav cannot read it."}
          </p>
          <ul className="flex list-disc flex-col gap-1 pl-5">
            <Point label="Who can read it:">{org + "'s admins who hold the backup key. They can read any conversation in it, direct messages included."}</Point>
            <Point label="Edits and deletions:">deleting or editing a message changes it here, not in the backup.</Point>
            <Point label="How long:">{retention(notice.retentionDays) + (notice.includeFiles ? ', files included.' : '. Files are not kept.')}</Point>
            <Point label={'Before ' + since + ':'}>nothing from before backups were switched on is in them.</Point>
          </ul>
          <div>
            <p className="font-mono text-xs break-all" data-testid="backup-fingerprint">
              {notice.fingerprint}
            </p>
            <p className="text-xs text-muted-foreground">The backup key&apos;s fingerprint. An admin can show you theirs to check it is the same.</p>
          </div>
          {(notice.restores ?? []).length > 0 && (
            <div>
              <p className="font-semibold">Restores of your history</p>
              <ul>
                {(notice.restores ?? []).map((r) => (
                  <li key={r.atMs + r.grantedBy}>{dateOf(r.atMs) + ' — by ' + (r.grantedBy || 'an admin')}</li>
                ))}
              </ul>
            </div>
          )}
          {backups !== undefined && notice.hasBackup === true && (
            <div className="flex flex-col gap-1">
              <p>New device? An admin can restore your backed-up history to it.</p>
              <div>
                <Button size="sm" variant="outline" disabled={asked || busy} onClick={ask}>
                  {asked ? 'Asked — an admin will see it' : 'Ask for my history'}
                </Button>
              </div>
              {failure !== '' && (
                <p role="alert" className="text-destructive">
                  {failure}
                </p>
              )}
            </div>
          )}
          <div className="flex justify-end">
            <Button onClick={onClose}>Done</Button>
          </div>
        </div>
      </DialogContent>
    </Dialog>
  );
}

/** The notice a member confirms once per workspace, start date and retention; it cannot be dismissed. */
export function FirstTimeNotice({ workspace }: { workspace: Workspace | undefined }) {
  const notice = workspace?.backups;
  const key = notice && workspace ? backupNoticeKey(workspace.id, notice.sinceMs, notice.retentionDays) : '';
  const [confirmed, setConfirmed] = useState<string[]>([]);
  if (notice === undefined || key === '' || confirmed.includes(key) || noticeConfirmed(key)) return null;
  const org = orgName(notice);
  return (
    <Dialog open>
      <DialogContent title={org + ' now keeps backups of Vostrel'} dismissable={false}>
        <div className="flex flex-col gap-3 text-sm" data-testid="backup-first-notice">
          <p>
            {'From ' + dateOf(notice.sinceMs) + ', every channel and direct message in ' + org + "'s workspace is kept in an encrypted backup that " + org + "'s admins can read — including messages that are later edited or deleted — for " + retention(notice.retentionDays) + '.'}
          </p>
          <p>Nothing from before that date is included. Zav cannot read the backup. Each conversation shows this notice at the top.</p>
          <div className="flex justify-end">
            <Button
              onClick={() => {
                confirmNotice(key);
                setConfirmed((old) => [...old, key]);
              }}
            >
              I understand
            </Button>
          </div>
        </div>
      </DialogContent>
    </Dialog>
  );
}

// ---- The admins' dialog ----

interface KeyHolder {
  user_id: string;
  device_id: number;
  email?: string;
  name?: string;
  device_name?: string;
}
interface HolderRequest {
  id: string;
  email?: string;
  name?: string;
  device_name?: string;
}
interface RestoreRequest extends HolderRequest {
  device_created_at_ms?: number;
}
interface BackupMember {
  user_id: string;
  email?: string;
  name?: string;
  bytes?: number;
  last_commit_ms?: number;
  is_member?: boolean;
  held?: boolean;
}
export interface Overview {
  enabled: boolean;
  notice?: BackupNotice;
  rotationRecommended?: boolean;
  keyHolders?: KeyHolder[];
  holderRequests?: HolderRequest[];
  restoreRequests?: RestoreRequest[];
  members?: BackupMember[];
}

const kIntro =
  'Every channel and direct message in your workspace will be kept in a backup encrypted to a key your admins hold. Everybody — colleagues and guests — will be told, in every conversation, that admins can read it. Nothing from before today is included.';
const kKeyMadeHere =
  'The key is made on this device. You will get a recovery code to write down: it is the only way back in if every admin device is lost. Zav cannot recover it.';
const kHoldNote =
  '“Keep” holds a person\'s backup past the retention period — for someone who has left, or a dispute. Every export and restore is recorded where every admin can see it.';

function RetentionChoice({ days, onDays }: { days: number; onDays: (days: number) => void }) {
  const choices = kRetentionChoices.includes(days) ? kRetentionChoices : [...kRetentionChoices, days].sort((a, b) => a - b);
  return (
    <label className="flex items-center gap-2">
      <span>Keep for</span>
      <select className="rounded-md border border-border bg-background px-2 py-1" value={days} onChange={(e) => onDays(Number(e.target.value))}>
        {choices.map((d) => (
          <option key={d} value={d}>
            {retention(d)}
          </option>
        ))}
      </select>
    </label>
  );
}

function FilesChoice({ files, onFiles }: { files: boolean; onFiles: (files: boolean) => void }) {
  return (
    <label className="flex items-center gap-2">
      <input type="checkbox" checked={files} onChange={(e) => onFiles(e.target.checked)} />
      <span>Keep files too (up to 5 GB per person)</span>
    </label>
  );
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="flex flex-col gap-2 border-t border-border pt-3" aria-label={title}>
      <h3 className="font-semibold">{title}</h3>
      {children}
    </section>
  );
}

export function BackupAdminDialog({ workspace, backups, onClose }: { workspace: Workspace | undefined; backups?: Backups; onClose: () => void }) {
  const workspaceId = workspace?.id ?? '';
  const [overview, setOverview] = useState<Overview | null>(null);
  const [failure, setFailure] = useState('');
  const [busy, setBusy] = useState(false);
  // The recovery code lives only while its screen is open.
  const [code, setCode] = useState('');
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const reload = useCallback(() => {
    if (backups === undefined) return;
    backups.overview(workspaceId).then(
      (o) => alive.current && setOverview(o as unknown as Overview),
      (reason: unknown) => alive.current && setFailure(failureText(reason)),
    );
  }, [backups, workspaceId]);
  useEffect(reload, [reload]);

  /** One action at a time; the overview is read again after each, whatever its outcome. */
  const act = <T,>(call: () => Promise<T>, then?: (result: T) => void) => {
    if (busy) return;
    setBusy(true);
    setFailure('');
    call().then(
      (result) => {
        if (!alive.current) return;
        setBusy(false);
        then?.(result);
        reload();
      },
      (reason: unknown) => {
        if (!alive.current) return;
        setBusy(false);
        setFailure(failureText(reason));
        reload();
      },
    );
  };

  const showingCode = code !== '';
  return (
    <Dialog open onOpenChange={(open) => !open && !showingCode && onClose()}>
      <DialogContent title="Organisation backups" description={workspace?.name ?? ''} dismissable={!showingCode} className="w-[min(38rem,calc(100vw-2rem))]">
        <div className="flex max-h-[70vh] flex-col gap-3 overflow-y-auto text-sm" data-testid="backup-admin">
          {backups === undefined ? (
            <p>Backups are managed from the Vostrel desktop app.</p>
          ) : showingCode ? (
            <RecoveryCodeScreen code={code} onDone={() => setCode('')} />
          ) : (
            <>
              <RedBox text={failure} />
              {overview === null ? (
                failure === '' && (
                  <p className="flex items-center gap-2 text-muted-foreground">
                    <Spinner /> Loading…
                  </p>
                )
              ) : !overview.enabled ? (
                <EnableView busy={busy} onEnable={(days, files) => act(() => backups.enable(workspaceId, days, files), setCode)} />
              ) : (
                <EnabledView overview={overview} busy={busy} act={act} backups={backups} workspaceId={workspaceId} setCode={setCode} />
              )}
            </>
          )}
        </div>
      </DialogContent>
    </Dialog>
  );
}

function EnableView({ busy, onEnable }: { busy: boolean; onEnable: (days: number, files: boolean) => void }) {
  const [days, setDays] = useState(365);
  const [files, setFiles] = useState(true);
  return (
    <>
      <p>{kIntro}</p>
      <RetentionChoice days={days} onDays={setDays} />
      <FilesChoice files={files} onFiles={setFiles} />
      <p className="text-muted-foreground">{kKeyMadeHere}</p>
      <div className="flex justify-end">
        <Button disabled={busy} onClick={() => onEnable(days, files)}>
          Switch on backups
        </Button>
      </div>
    </>
  );
}

type Act = <T>(call: () => Promise<T>, then?: (result: T) => void) => void;

function EnabledView({
  overview,
  busy,
  act,
  backups,
  workspaceId,
  setCode,
}: {
  overview: Overview;
  busy: boolean;
  act: Act;
  backups: Backups;
  workspaceId: string;
  setCode: (code: string) => void;
}) {
  const notice = overview.notice;
  const holder = notice?.keyHolder === true;
  const [typed, setTyped] = useState('');
  const [saved, setSaved] = useState('');
  const holders = overview.keyHolders ?? [];
  const restores = overview.restoreRequests ?? [];
  const holderRequests = overview.holderRequests ?? [];
  const members = overview.members ?? [];
  return (
    <>
      {!holder && (
        <Section title="This device does not hold the key">
          <p>Ask an admin whose device holds it to approve this one, or enter the recovery code.</p>
          <div>
            <Button size="sm" variant="outline" disabled={busy} onClick={() => act(() => backups.requestKey(workspaceId))}>
              Ask a key holder
            </Button>
          </div>
          <div className="flex gap-2">
            <input
              aria-label="Recovery code"
              className="min-w-0 flex-1 rounded-md border border-border bg-background px-2 py-1 font-mono"
              placeholder="XXXX-XXXX-…"
              autoComplete="off"
              spellCheck={false}
              value={typed}
              onChange={(e) => setTyped(e.target.value)}
            />
            <Button size="sm" disabled={busy || !canUseCode(typed)} onClick={() => act(() => backups.adoptRecoveryCode(workspaceId, typed.trim()), () => setTyped(''))}>
              Use code
            </Button>
          </div>
        </Section>
      )}
      {holder && overview.rotationRecommended === true && (
        <Section title="Replace the backup key">
          <p>Somebody who held the key is no longer an admin. They may have kept a copy, so replace the key. Backups from before stay readable with the new recovery code.</p>
          <div>
            <Button size="sm" disabled={busy} onClick={() => act(() => backups.rotate(workspaceId), setCode)}>
              Replace the key
            </Button>
          </div>
        </Section>
      )}
      {restores.length > 0 && (
        <Section title="Asking for their history">
          {restores.map((r) => (
            <div key={r.id} data-testid="restore-request" className="flex items-start gap-2">
              <div className="min-w-0 flex-1">
                <p>{personName(r) + ' — ' + (r.device_name || 'a new device')}</p>
                <p className="text-xs text-muted-foreground">{'Device added ' + localDateTime(r.device_created_at_ms ?? 0) + '. You will not see their messages; their device will.'}</p>
              </div>
              <Button size="sm" disabled={busy} onClick={() => act(() => backups.answerRestore(workspaceId, r.id, true))}>
                Restore
              </Button>
              <Button size="sm" variant="ghost" disabled={busy} onClick={() => act(() => backups.answerRestore(workspaceId, r.id, false))}>
                Decline
              </Button>
            </div>
          ))}
        </Section>
      )}
      {holderRequests.length > 0 && (
        <Section title="Asking to hold the key">
          {holderRequests.map((r) => (
            <div key={r.id} data-testid="holder-request" className="flex items-start gap-2">
              <div className="min-w-0 flex-1">
                <p>{personName(r) + ' — ' + (r.device_name || 'a device')}</p>
                <p className="text-xs text-muted-foreground">Holding the key means being able to read every backed-up conversation.</p>
              </div>
              <Button size="sm" disabled={busy} onClick={() => act(() => backups.answerKeyRequest(workspaceId, r.id, true))}>
                Approve
              </Button>
              <Button size="sm" variant="ghost" disabled={busy} onClick={() => act(() => backups.answerKeyRequest(workspaceId, r.id, false))}>
                Decline
              </Button>
            </div>
          ))}
        </Section>
      )}
      <Section title="Who holds the key">
        {holders.length < 2 && <p className="text-amber-700 dark:text-amber-300">Fewer than two devices hold the key. If this one is lost, only the recovery code can open the backups.</p>}
        <ul>
          {holders.map((h) => (
            <li key={h.user_id + ':' + h.device_id}>{personName(h) + ' — ' + (h.device_name || 'device ' + h.device_id)}</li>
          ))}
        </ul>
        {notice?.fingerprint ? <p className="font-mono text-xs break-all">{notice.fingerprint}</p> : null}
      </Section>
      {notice !== undefined && <SettingsSection key={notice.retentionDays + ':' + notice.includeFiles} notice={notice} busy={busy} onSave={(days, files) => act(() => backups.setSettings(workspaceId, days, files))} />}
      <Section title="People">
        {members.length === 0 ? (
          <p className="text-muted-foreground">Nothing has been backed up yet.</p>
        ) : (
          members.map((m) => (
            <div key={m.user_id} data-testid="backup-member" className="flex items-center gap-2">
              <div className="min-w-0 flex-1">
                <p>
                  {personName(m)}
                  {m.is_member === false ? ' (left)' : ''}
                  {m.held === true ? ' · held' : ''}
                </p>
                <p className="text-xs text-muted-foreground">
                  {backupSize(m.bytes ?? 0) + ' · last backed up ' + (m.last_commit_ms ? localDateTime(m.last_commit_ms) : 'never')}
                </p>
              </div>
              <Button size="sm" variant="outline" disabled={busy} onClick={() => act(() => backups.hold(workspaceId, m.user_id, m.held !== true, m.held === true ? '' : 'kept by an admin'))}>
                {m.held === true ? 'Release' : 'Keep'}
              </Button>
              {holder && (
                <Button size="sm" variant="outline" disabled={busy} onClick={() => act(() => backups.exportMember(workspaceId, m.user_id), (folder) => setSaved('Saved to ' + folder))}>
                  Export
                </Button>
              )}
            </div>
          ))
        )}
        {saved !== '' && <p data-testid="backup-saved">{saved}</p>}
        <p className="text-xs text-muted-foreground">{kHoldNote}</p>
      </Section>
    </>
  );
}

function SettingsSection({ notice, busy, onSave }: { notice: BackupNotice; busy: boolean; onSave: (days: number, files: boolean) => void }) {
  const [days, setDays] = useState(notice.retentionDays);
  const [files, setFiles] = useState(notice.includeFiles);
  const changed = days !== notice.retentionDays || files !== notice.includeFiles;
  const note = retentionNote(notice.retentionDays, days);
  return (
    <Section title="Settings">
      <RetentionChoice days={days} onDays={setDays} />
      <FilesChoice files={files} onFiles={setFiles} />
      {note !== '' && <p className="text-amber-700 dark:text-amber-300">{note}</p>}
      <div>
        <Button size="sm" disabled={busy || !changed} onClick={() => onSave(days, files)}>
          Save
        </Button>
      </div>
    </Section>
  );
}

/** Shows a new recovery code once and checks that it was written down; only "Done" leaves it. */
export function RecoveryCodeScreen({ code, onDone, random }: { code: string; onDone: () => void; random?: () => number }) {
  const [asked] = useState(() => pickGroups(codeGroups(code).length, random));
  const [checking, setChecking] = useState(false);
  const [typed, setTyped] = useState<string[]>(() => asked.map(() => ''));
  if (!checking) {
    return (
      <div className="flex flex-col gap-3" data-testid="recovery-code">
        <p>This is your organisation&apos;s recovery code. Write it down or print it and keep it somewhere safe. It opens every backup; anyone who has it can read them. It will not be shown again.</p>
        <code data-testid="recovery-code-text" className="block rounded-md bg-muted px-3 py-2 font-mono text-sm break-all select-all">
          {code}
        </code>
        <div className="flex justify-end">
          <Button onClick={() => setChecking(true)}>I have written it down</Button>
        </div>
      </div>
    );
  }
  return (
    <div className="flex flex-col gap-3" data-testid="recovery-check">
      <p>To check, type these groups from the code.</p>
      {asked.map((group, i) => (
        <label key={group} className="flex items-center gap-2">
          <span className="w-20">{'Group ' + (group + 1)}</span>
          <input
            aria-label={'Group ' + (group + 1)}
            className="w-24 rounded-md border border-border bg-background px-2 py-1 font-mono uppercase"
            maxLength={4}
            autoComplete="off"
            spellCheck={false}
            value={typed[i]}
            onChange={(e) => setTyped((old) => old.map((t, j) => (j === i ? e.target.value : t)))}
          />
        </label>
      ))}
      <div className="flex justify-end gap-2">
        <Button variant="ghost" onClick={() => setChecking(false)}>
          Show the code again
        </Button>
        <Button disabled={!checkPasses(code, asked, typed)} onClick={onDone}>
          Done
        </Button>
      </div>
    </div>
  );
}
