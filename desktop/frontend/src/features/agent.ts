// What the local agent's dialog decides: its status line and the settings a "Save" sends.

export interface AgentSettings {
  enabled?: boolean;
  folder?: string;
  owners?: string[] | null;
  from?: string[] | null;
  ignoreMail?: boolean;
  joinCalls?: boolean;
  noComputer?: boolean;
  email?: string;
  name?: string;
  [key: string]: unknown;
}

export interface AgentPermission {
  id: string;
  channelId?: string;
  tool: string;
  preview: string;
  expires?: string;
}

export interface AgentState {
  configured?: boolean;
  settings?: AgentSettings;
  running?: boolean;
  connected?: boolean;
  error?: string;
  claudePath?: string;
  pending?: AgentPermission[] | null;
  callsAvailable?: boolean;
  hasVoiceKey?: boolean;
  computer?: boolean;
  computerReason?: string;
}

export type AgentDot = 'answering' | 'connecting' | 'stopped' | 'off';

export function agentStatus(state: AgentState): { dot: AgentDot; line: string } {
  const email = state.settings?.email ?? '';
  if (state.running === true && state.connected === true) return { dot: 'answering', line: email !== '' ? 'Answering · ' + email : 'Answering' };
  if (state.running === true) return { dot: 'connecting', line: 'Connecting…' };
  if (state.settings?.enabled === true && (state.error ?? '') !== '') return { dot: 'stopped', line: 'Stopped' };
  return { dot: 'off', line: 'Off' };
}

/** Addresses typed as a comma-separated list: trimmed, empties dropped. */
export function splitAddresses(text: string): string[] {
  return text
    .split(',')
    .map((part) => part.trim())
    .filter((part) => part !== '');
}

/** The fields of the dialog's form. */
export interface AgentForm {
  folder: string;
  owners: string;
  from: string;
  answerMail: boolean;
  joinCalls: boolean;
  ownComputer: boolean;
}

export function formOf(settings: AgentSettings | undefined): AgentForm {
  return {
    folder: settings?.folder ?? '',
    owners: (settings?.owners ?? []).join(', '),
    from: (settings?.from ?? []).join(', '),
    answerMail: settings?.ignoreMail !== true,
    joinCalls: settings?.joinCalls === true,
    ownComputer: settings?.noComputer !== true,
  };
}

/** The saved settings with the form's fields put in; the switches the form shows inverted are turned back. */
export function settingsOf(saved: AgentSettings | undefined, form: AgentForm): AgentSettings {
  return {
    ...saved,
    folder: form.folder,
    owners: splitAddresses(form.owners),
    from: splitAddresses(form.from),
    ignoreMail: !form.answerMail,
    joinCalls: form.joinCalls,
    noComputer: !form.ownComputer,
  };
}

export function formChanged(saved: AgentSettings | undefined, form: AgentForm): boolean {
  const before = formOf(saved);
  const after = formOf(settingsOf(saved, form));
  return (Object.keys(before) as (keyof AgentForm)[]).some((key) => before[key] !== after[key]);
}

/** What the dialog says about the co-worker's own computer while it runs. */
export function computerLine(state: AgentState): string {
  if (state.computer === true) return 'It has its computer.';
  const reason = state.computerReason ?? '';
  if (reason === 'computer_off') return 'An administrator switched its computer off in the admin console.';
  if (reason === '') return 'Checking for its computer…';
  return "Zav isn't offering it a computer right now.";
}
