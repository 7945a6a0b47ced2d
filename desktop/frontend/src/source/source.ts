// The one object the screens talk to. The desktop source forwards every operation to the native
// side; the preview source answers from sample data held in the page.

import type { Unsubscribe } from './runtime';
import type {
  BackupOverview,
  CallRecord,
  Channel,
  Customer,
  FileRecord,
  HuddleGrant,
  HuddleUpdate,
  LinkRequest,
  LinkTicket,
  LocalAgentState,
  Message,
  OpenRequest,
  OutgoingFile,
  PresenceUpdate,
  SendOptions,
  Snapshot,
  State,
  User,
  Workspace,
} from './types';

export interface NotificationRequest {
  title: string;
  subtitle?: string;
  body: string;
  channelId: string;
  accountId?: string;
  messageId?: string;
}

export interface Backups {
  overview(workspace: string): Promise<BackupOverview>;
  enable(workspace: string, days: number, files: boolean): Promise<string>;
  setSettings(workspace: string, days: number, files: boolean): Promise<void>;
  requestKey(workspace: string): Promise<void>;
  answerKeyRequest(workspace: string, request: string, approve: boolean): Promise<void>;
  adoptRecoveryCode(workspace: string, code: string): Promise<void>;
  rotate(workspace: string): Promise<string>;
  requestRestore(workspace: string): Promise<void>;
  answerRestore(workspace: string, request: string, approve: boolean): Promise<number>;
  hold(workspace: string, user: string, hold: boolean, reason: string): Promise<void>;
  exportMember(workspace: string, user: string): Promise<string>;
}

export interface Source {
  /** True for the desktop source, false for the page's own preview. */
  readonly live: boolean;
  /** Absent where organisation backups are not offered (the preview). */
  readonly backups?: Backups;

  snapshot(): Promise<Snapshot>;
  history(channel: string, before?: string, limit?: number): Promise<Message[]>;
  send(
    channel: string,
    body: string,
    files?: OutgoingFile[],
    options?: SendOptions,
  ): Promise<Message>;
  react(channel: string, clientId: string, emoji: string, add: boolean): Promise<void>;
  screen(channel: string, action: string): Promise<string>;
  deleteMessage(channel: string, clientId: string): Promise<void>;
  forwardMessage(channel: string, clientId: string, target: string): Promise<Message>;
  attachment(messageId: string, attachmentId: string): Promise<FileRecord>;
  setMuted(channel: string, muted: boolean): Promise<Channel>;
  logCall(channel: string, record: CallRecord): Promise<void>;
  nook(channel: string): Promise<HuddleGrant>;
  inviteToNook(channel: string, user: string): Promise<void>;

  notificationsAvailable(): Promise<boolean>;
  requestNotificationPermission(): Promise<boolean>;
  notify(request: NotificationRequest): void;
  setUnread(count: number): void;
  present(): void;

  state(): Promise<State>;
  unlock(passphrase: string): Promise<State>;
  startSignIn(server: string, email: string): Promise<State>;
  completeSignIn(code: string): Promise<State>;
  cancelSignIn(): Promise<State>;
  signInWithZav(server: string): Promise<State>;
  zavEnabled(): Promise<boolean>;
  adminUrl(): Promise<string>;
  signOut(): Promise<State>;

  localAgent(): Promise<LocalAgentState>;
  setUpLocalAgent(credential: string, folder: string, owners: string[]): Promise<LocalAgentState>;
  setLocalAgentEnabled(enabled: boolean): Promise<LocalAgentState>;
  updateLocalAgent(settings: Record<string, unknown>): Promise<LocalAgentState>;
  setLocalAgentVoiceKey(key: string): Promise<LocalAgentState>;
  removeLocalAgent(): Promise<LocalAgentState>;
  answerAgentPermission(id: string, allow: boolean): Promise<LocalAgentState>;
  chooseAgentFolder(): Promise<string>;

  openDeviceLink(): Promise<LinkTicket>;
  pendingDeviceLink(linkId: string, secret: string): Promise<LinkRequest>;
  approveDeviceLink(linkId: string, secret: string, deviceName: string): Promise<number>;
  rejectDeviceLink(linkId: string, secret: string): Promise<void>;
  startLinkSignIn(server: string): Promise<LinkTicket>;
  completeLinkSignIn(): Promise<State>;
  cancelLinkSignIn(): Promise<State>;

  addAccount(): Promise<State>;
  switchAccount(id: string): Promise<State>;
  removeAccount(id: string): Promise<State>;
  renameAccount(id: string, label: string): Promise<State>;

  createChannel(
    workspace: string,
    name: string,
    topic: string,
    isPrivate: boolean,
    memberIds: string[],
    customerId?: string,
  ): Promise<Channel>;
  createCustomer(workspace: string, name: string): Promise<Customer>;
  createDM(workspace: string, user: string): Promise<Channel>;
  joinByLink(link: string): Promise<Workspace>;
  previewJoinLink(link: string): Promise<string>;
  browseChannels(workspace: string): Promise<Channel[]>;
  joinChannel(channel: string): Promise<Channel>;
  deleteChannel(channel: string): Promise<void>;
  acceptInvite(token: string): Promise<Workspace>;
  members(workspace: string): Promise<User[]>;
  channelMembers(channel: string): Promise<User[]>;

  requestHistorySync(channel: string): Promise<Message>;
  offerHistorySync(channel: string, requestId: string): Promise<Message>;
  declineHistorySync(channel: string, requestId: string): Promise<Message>;
  acceptHistorySync(channel: string, requestId: string): Promise<number>;

  subscribe(handler: (message: Message) => void): Unsubscribe;
  subscribePresence(handler: (update: PresenceUpdate) => void): Unsubscribe;
  subscribeNooks(handler: (update: HuddleUpdate) => void): Unsubscribe;
  subscribeOpen(handler: (request: OpenRequest) => void): Unsubscribe;
  subscribeLocalAgent(handler: (state: LocalAgentState) => void): Unsubscribe;
  subscribeAgentOpen(handler: (permissionId: string) => void): Unsubscribe;
}

/** Names of the source's operations, as the mapping table lists them. */
export type OperationName = Exclude<keyof Source, 'live' | 'backups'>;
export type BackupOperationName = keyof Backups;
