// Records exchanged with the native side, with the JSON keys it writes and reads. Keys that the
// native side omits when empty are optional here.

export interface User {
  id: string;
  name: string;
  handle: string;
  initials: string;
  presence: string;
  picture?: string;
  email?: string;
  title?: string;
  phone?: string;
  agent?: boolean;
  outsider?: boolean;
  customerId?: string;
  company?: string;
}

export interface Customer {
  id: string;
  name: string;
}

export interface BackupRestoreNote {
  atMs: number;
  grantedBy: string;
}

export interface BackupNotice {
  orgName: string;
  sinceMs: number;
  retentionDays: number;
  includeFiles: boolean;
  fingerprint: string;
  keyProblem?: string;
  restores?: BackupRestoreNote[];
  admin?: boolean;
  keyHolder?: boolean;
  hasBackup?: boolean;
}

export interface Workspace {
  id: string;
  name: string;
  initials: string;
  outsider?: boolean;
  customer?: string;
  customers?: Customer[];
  admin?: boolean;
  backups?: BackupNotice;
}

export type ChannelKind = 'public' | 'private' | 'dm';

export interface Channel {
  id: string;
  workspaceId: string;
  name: string;
  kind: ChannelKind;
  topic: string;
  memberCount: number;
  unread: number;
  mentions: number;
  muted: boolean;
  open?: boolean;
  customerId?: string;
  customer?: string;
}

export interface Snapshot {
  me: User;
  workspaces: Workspace[] | null;
  channels: Channel[] | null;
  members: User[] | null;
  activeChannelId: string;
}

export interface Attachment {
  id: string;
  kind: 'image' | 'video' | 'voice_note' | 'file';
  name: string;
  mime: string;
  size: number;
  preview?: string;
  width?: number;
  height?: number;
}

export interface ScreenControl {
  action: 'offer' | 'end' | 'watch' | 'take_control' | 'hand_back' | 'link' | 'refused';
  url?: string;
  expiresAtMs?: number;
  control?: boolean;
  reason?: string;
}

export type ControlKind =
  | 'member_joined'
  | 'history_sync_requested'
  | 'history_sync_delivered'
  | 'history_sync_declined'
  | 'reaction'
  | 'message_deleted'
  | 'call'
  | 'progress'
  | 'screen'
  | 'undecryptable';

export interface MessageControl {
  kind: ControlKind;
  requestId?: string;
  messageCount?: number;
  targetMessageId?: string;
  emoji?: string;
  removed?: boolean;
  callMedia?: 'audio' | 'video';
  callOutcome?: 'answered' | 'missed';
  callDurationMs?: number;
  status?: string;
  finished?: boolean;
  screen?: ScreenControl;
}

export interface Quote {
  messageId?: string;
  authorId: string;
  sentAt: string;
  text: string;
}

export interface Forward {
  authorId: string;
  sentAt: string;
}

export interface Reaction {
  emoji: string;
  userIds: string[];
}

export interface Mention {
  start: number;
  length: number;
  userId: string;
}

export interface Message {
  id: string;
  accountId: string;
  channelId: string;
  authorId: string;
  body: string;
  sentAt: string;
  pending: boolean;
  failed: boolean;
  attachments?: Attachment[];
  control?: MessageControl;
  clientId?: string;
  threadParentId?: string;
  quote?: Quote;
  forward?: Forward;
  reactions?: Reaction[];
  deleted?: boolean;
  mentions?: Mention[];
  format?: string;
  /** The sent time in Unix milliseconds, when the native side knows it to the millisecond. */
  sentAtMs?: number;
  /** Set on a sent message that reached only some of the channel's devices. */
  partialDelivery?: boolean;
}

/** A file handed over for sending; byte fields are standard base64 with padding. */
export interface OutgoingFile {
  name: string;
  mime: string;
  data: string;
  width?: number;
  height?: number;
  preview?: string;
  previewMime?: string;
}

export interface SendOptions {
  quoteMessageId?: string;
  threadParentId?: string;
  mentions?: Mention[];
  format?: string;
}

/** An attachment's content; `data` is standard base64 with padding. */
export interface FileRecord {
  name: string;
  mime: string;
  data: string;
}

export interface CallRecord {
  media: 'audio' | 'video';
  outcome: 'answered' | 'missed';
  durationMs: number;
}

export interface PresenceUpdate {
  accountId: string;
  presence: Record<string, string>;
}

export interface HuddleUpdate {
  accountId: string;
  channelId: string;
  active: boolean;
  userIds: string[] | null;
}

export interface HuddleGrant {
  token: string;
  url: string;
  room: string;
  e2ee: boolean;
}

export type Stage = 'locked' | 'ready' | 'awaiting-code' | 'signed-out';

export interface AccountState {
  id: string;
  label: string;
  initials: string;
  email: string;
  serverUrl: string;
  stage: Stage;
  connected: boolean;
  unread: number;
  active: boolean;
}

export interface State {
  accounts: AccountState[] | null;
  activeId: string;
  stage: Stage;
  email: string;
  serverUrl: string;
  connected: boolean;
  preview: boolean;
  hasAccount: boolean;
}

export interface LinkTicket {
  linkId: string;
  secret: string;
  uri: string;
  expiresAt: string;
}

export interface LinkRequest {
  status: number;
  name: string;
  platform: string;
  fingerprint: string;
  claimed: boolean;
}

/** Records whose screens come later; they pass through the source untouched. */
export type BackupOverview = Record<string, unknown>;
export type LocalAgentState = Record<string, unknown>;

export interface OpenRequest {
  channelId: string;
  accountId: string;
}
