// Texts of the centred control lines in a channel, and which buttons each one offers.

import { callDuration } from '../rules/formats';
import type { Message, User } from '../source/types';

export type LineButton = 'ask' | 'share' | 'accept';
/** What a line's button does; "share" offers two: share and decline. */
export type LineAction = LineButton | 'decline';

export interface ControlLine {
  text: string;
  buttons: LineButton[];
}

function plural(count: number): string {
  return count === 1 ? 'message' : 'messages';
}

/** The line for a control message; null for kinds that show no line. */
export function controlLine(
  message: Message,
  meId: string,
  people: ReadonlyMap<string, Pick<User, 'name'>>,
  list: readonly Message[],
): ControlLine | null {
  const control = message.control;
  if (control === undefined) return null;
  const mine = message.authorId === meId;
  const x = mine ? 'You' : (people.get(message.authorId)?.name ?? 'Somebody');
  const count = control.messageCount ?? 0;
  switch (control.kind) {
    case 'member_joined':
      return mine
        ? { text: 'You joined this channel.', buttons: ['ask'] }
        : { text: x + ' joined this channel.', buttons: [] };
    case 'history_sync_requested': {
      if (mine) return { text: 'You asked for the messages sent before you joined.', buttons: [] };
      const answered = list.some(
        (m) =>
          (m.control?.kind === 'history_sync_delivered' || m.control?.kind === 'history_sync_declined') &&
          m.control.requestId === control.requestId,
      );
      return { text: x + ' asked for the messages sent before they joined.', buttons: answered ? [] : ['share'] };
    }
    case 'history_sync_delivered':
      return {
        text: x + ' shared ' + count + ' ' + plural(count) + '.',
        buttons: mine ? [] : ['accept'],
      };
    case 'history_sync_declined':
      return { text: x + ' did not share history.', buttons: [] };
    case 'undecryptable':
      return { text: 'A message from ' + x + ' could not be read on this device.', buttons: [] };
    case 'call': {
      const kind = control.callMedia === 'video' ? 'video call' : 'call';
      const Kind = kind.charAt(0).toUpperCase() + kind.slice(1);
      if (control.callOutcome === 'missed') {
        return { text: mine ? 'You started a ' + kind + '. Nobody answered.' : 'Missed ' + kind + ' from ' + x + '.', buttons: [] };
      }
      const ms = control.callDurationMs ?? 0;
      const d = ms > 0 ? ' · ' + callDuration(ms) : '';
      return { text: mine ? 'You started a ' + kind + d + '.' : Kind + ' from ' + x + d + '.', buttons: [] };
    }
    default:
      return null;
  }
}

/** What the accepted line reads after "Add them to this channel". */
export function acceptedText(added: number): string {
  return added === 0 ? 'There was nothing left to collect.' : 'Added ' + added + ' ' + plural(added) + ' above.';
}
