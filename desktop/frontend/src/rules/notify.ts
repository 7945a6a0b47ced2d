// When a new message raises a system notification, and with which texts.

import { flatten } from '../text/markdown';
import { mentionsUser } from '../text/mentions';
import type { NotificationRequest } from '../source/source';
import type { Channel, Message, User } from '../source/types';

export interface NotifyPort {
  readonly live: boolean;
  notificationsAvailable(): Promise<boolean>;
  requestNotificationPermission(): Promise<boolean>;
  notify(request: NotificationRequest): void;
}

export interface NotifyContext {
  userId: string;
  accountId: string;
  /** The channel from the list, or from a refreshed snapshot when it was unknown. */
  channel(id: string): Promise<Channel | undefined>;
  members: readonly User[];
}

/** The body of a notification: the flattened text, else what was sent. */
export function notificationBody(message: Pick<Message, 'body' | 'format' | 'attachments'>): string {
  const text = flatten(message.body, message.format);
  if (text !== '') return text;
  const files = message.attachments ?? [];
  if (files.length === 0) return 'Sent a message';
  if (files.length === 1) return 'Sent ' + (files[0]!.name || 'a file');
  return 'Sent ' + files.length + ' files';
}

/** Decides notifications for one workspace view; the two questions are asked once in its life. */
export class Notifier {
  private asked: Promise<boolean> | null = null;

  constructor(
    private readonly port: NotifyPort,
    private readonly debug: (line: string) => void,
    private readonly hasFocus: () => boolean,
  ) {}

  /** Considers a new message (after it was counted); resolves to whether `Notify` was sent. */
  async consider(message: Message, context: NotifyContext): Promise<boolean> {
    if (!this.port.live || this.hasFocus()) return false;
    if (message.authorId === context.userId || message.control !== undefined || message.deleted) {
      return false;
    }
    const channel = await context.channel(message.channelId);
    if (channel === undefined) return false;
    const dm = channel.kind === 'dm';
    if (!mentionsUser(message, context.userId) && !(dm && !channel.muted)) return false;
    if (this.asked === null) {
      this.asked = this.ask();
      if (!(await this.asked)) return false;
    } else {
      await this.asked;
    }
    this.debug('notify: ' + message.id + ' in ' + channel.id);
    const author = context.members.find((m) => m.id === message.authorId);
    this.port.notify({
      title: dm ? channel.name : '#' + channel.name,
      subtitle: dm ? '' : (author?.name ?? ''),
      body: notificationBody(message),
      channelId: channel.id,
      accountId: context.accountId,
      messageId: message.id,
    });
    return true;
  }

  private async ask(): Promise<boolean> {
    if (!(await this.port.notificationsAvailable().catch(() => false))) {
      this.debug('notify: unavailable');
      return false;
    }
    if (!(await this.port.requestNotificationPermission().catch(() => false))) {
      this.debug('notify: permission refused');
      return false;
    }
    return true;
  }
}
