// The source of the desktop window: every operation is a call of a bound native method.

import { reshapeError } from './errors';
import methods from './methods.json';
import { eventPayload, type ShellRuntime, type Unsubscribe } from './runtime';
import type { BackupOperationName, Backups, OperationName, Source } from './source';

export const kService = methods.service;
const kOperations: Record<string, string> = methods.operations;
const kBackups: Record<string, string> = methods.backups;
const kUnshaped = new Set<string>(methods.unshaped);
const kSubscriptions: Record<string, string> = methods.subscriptions;

/** The service method behind an operation of the source. */
export function methodOf(operation: OperationName): string {
  const method = kOperations[operation];
  if (method === undefined) throw new Error(`no service method for ${operation}`);
  return method;
}

export function backupMethodOf(operation: BackupOperationName): string {
  const method = kBackups[operation];
  if (method === undefined) throw new Error(`no service method for backups.${operation}`);
  return method;
}

/** The name under which the shell's runtime knows a bound method. */
export function qualifiedName(service: string, method: string): string {
  return `${service}.${method}`;
}

export function newDesktopSource(runtime: ShellRuntime): Source {
  async function invoke<T>(method: string, shaped: boolean, args: unknown[]): Promise<T> {
    try {
      return (await runtime.call(qualifiedName(kService, method), ...args)) as T;
    } catch (reason) {
      if (!shaped) throw reason;
      throw reshapeError(reason, kService, method);
    }
  }
  function op<T>(operation: OperationName, ...args: unknown[]): Promise<T> {
    return invoke<T>(methodOf(operation), !kUnshaped.has(operation), args);
  }
  function backup<T>(operation: BackupOperationName, ...args: unknown[]): Promise<T> {
    return invoke<T>(backupMethodOf(operation), true, args);
  }
  async function orFalse(operation: OperationName): Promise<boolean> {
    try {
      return (await op<boolean>(operation)) === true;
    } catch {
      return false;
    }
  }
  function fireAndForget(operation: OperationName, ...args: unknown[]): void {
    op(operation, ...args).catch(() => {});
  }
  function listen<T>(operation: OperationName, handler: (payload: T) => void): Unsubscribe {
    const eventName = kSubscriptions[operation];
    if (eventName === undefined) throw new Error(`no event for ${operation}`);
    return runtime.on(eventName, (data) => handler(eventPayload(data) as T));
  }

  const backups: Backups = {
    overview: (workspace) => backup('overview', workspace),
    enable: (workspace, days, files) => backup('enable', workspace, days, files),
    setSettings: (workspace, days, files) => backup('setSettings', workspace, days, files),
    requestKey: (workspace) => backup('requestKey', workspace),
    answerKeyRequest: (workspace, request, approve) =>
      backup('answerKeyRequest', workspace, request, approve),
    adoptRecoveryCode: (workspace, code) => backup('adoptRecoveryCode', workspace, code),
    rotate: (workspace) => backup('rotate', workspace),
    requestRestore: (workspace) => backup('requestRestore', workspace),
    answerRestore: (workspace, request, approve) =>
      backup('answerRestore', workspace, request, approve),
    hold: (workspace, user, hold, reason) => backup('hold', workspace, user, hold, reason),
    exportMember: (workspace, user) => backup('exportMember', workspace, user),
  };

  return {
    live: true,
    backups,
    snapshot: () => op('snapshot'),
    history: (channel, before = '', limit = 50) => op('history', channel, before, limit),
    send: (channel, body, files = [], options = {}) => op('send', channel, body, files, options),
    react: (channel, clientId, emoji, add) => op('react', channel, clientId, emoji, add),
    screen: (channel, action) => op('screen', channel, action),
    deleteMessage: (channel, clientId) => op('deleteMessage', channel, clientId),
    forwardMessage: (channel, clientId, target) =>
      op('forwardMessage', channel, clientId, target),
    attachment: (messageId, attachmentId) => op('attachment', messageId, attachmentId),
    setMuted: (channel, muted) => op('setMuted', channel, muted),
    logCall: (channel, record) => op('logCall', channel, record),
    nook: (channel) => op('nook', channel),
    inviteToNook: (channel, user) => op('inviteToNook', channel, user),

    notificationsAvailable: () => orFalse('notificationsAvailable'),
    requestNotificationPermission: () => orFalse('requestNotificationPermission'),
    notify: (request) => fireAndForget('notify', request),
    setUnread: (count) => fireAndForget('setUnread', count),
    present: () => fireAndForget('present'),

    state: () => op('state'),
    unlock: (passphrase) => op('unlock', passphrase),
    startSignIn: (server, email) => op('startSignIn', server, email),
    completeSignIn: (code) => op('completeSignIn', code),
    cancelSignIn: () => op('cancelSignIn'),
    signInWithZav: (server) => op('signInWithZav', server),
    zavEnabled: () => op('zavEnabled'),
    adminUrl: () => op('adminUrl'),
    signOut: () => op('signOut'),

    localAgent: () => op('localAgent'),
    setUpLocalAgent: (credential, folder, owners) =>
      op('setUpLocalAgent', credential, folder, owners),
    setLocalAgentEnabled: (enabled) => op('setLocalAgentEnabled', enabled),
    updateLocalAgent: (settings) => op('updateLocalAgent', settings),
    setLocalAgentVoiceKey: (key) => op('setLocalAgentVoiceKey', key),
    removeLocalAgent: () => op('removeLocalAgent'),
    answerAgentPermission: (id, allow) => op('answerAgentPermission', id, allow),
    chooseAgentFolder: () => op('chooseAgentFolder'),

    openDeviceLink: () => op('openDeviceLink'),
    pendingDeviceLink: (linkId, secret) => op('pendingDeviceLink', linkId, secret),
    approveDeviceLink: (linkId, secret, deviceName) =>
      op('approveDeviceLink', linkId, secret, deviceName),
    rejectDeviceLink: (linkId, secret) => op('rejectDeviceLink', linkId, secret),
    startLinkSignIn: (server) => op('startLinkSignIn', server),
    completeLinkSignIn: () => op('completeLinkSignIn'),
    cancelLinkSignIn: () => op('cancelLinkSignIn'),

    addAccount: () => op('addAccount'),
    switchAccount: (id) => op('switchAccount', id),
    removeAccount: (id) => op('removeAccount', id),
    renameAccount: (id, label) => op('renameAccount', id, label),

    createChannel: (workspace, name, topic, isPrivate, memberIds, customerId = '') =>
      op('createChannel', workspace, name, topic, isPrivate, memberIds, customerId),
    createCustomer: (workspace, name) => op('createCustomer', workspace, name),
    createDM: (workspace, user) => op('createDM', workspace, user),
    joinByLink: (link) => op('joinByLink', link),
    previewJoinLink: (link) => op('previewJoinLink', link),
    browseChannels: (workspace) => op('browseChannels', workspace),
    joinChannel: (channel) => op('joinChannel', channel),
    deleteChannel: (channel) => op('deleteChannel', channel),
    acceptInvite: (token) => op('acceptInvite', token),
    members: (workspace) => op('members', workspace),
    channelMembers: (channel) => op('channelMembers', channel),

    requestHistorySync: (channel) => op('requestHistorySync', channel),
    offerHistorySync: (channel, requestId) => op('offerHistorySync', channel, requestId),
    declineHistorySync: (channel, requestId) => op('declineHistorySync', channel, requestId),
    acceptHistorySync: (channel, requestId) => op('acceptHistorySync', channel, requestId),

    subscribe: (handler) => listen('subscribe', handler),
    subscribePresence: (handler) => listen('subscribePresence', handler),
    subscribeNooks: (handler) => listen('subscribeNooks', handler),
    subscribeOpen: (handler) => listen('subscribeOpen', handler),
    subscribeLocalAgent: (handler) => listen('subscribeLocalAgent', handler),
    subscribeAgentOpen: (handler) => listen('subscribeAgentOpen', handler),
  };
}

/** Writes one line to the native debug log and the browser console; failures are ignored. */
export function debugLine(runtime: ShellRuntime | undefined, line: string): void {
  console.log(line);
  if (runtime === undefined) return;
  try {
    runtime.call(qualifiedName(kService, 'Debug'), line).catch(() => {});
  } catch {
    // A runtime that throws instead of rejecting is ignored the same way.
  }
}
