// The rules behind the everyday dialogs, without React: the order of join attempts, who may be
// in a new channel and who is ticked at first, the texts that explain the choice, and the filters.

import { channelName } from '../rules/formats';
import type { Channel, User } from '../source/types';

// ---- joining a workspace

/** True for a join link: text starting with "http://" or "https://", in any case. */
export function isJoinLink(text: string): boolean {
  return /^https?:\/\//i.test(text.trim());
}

export function joinSubtitle(email: string): string {
  return email !== ''
    ? 'Paste the invite that was sent to ' + email + ', or a join link.'
    : 'Paste the invite you were sent, or a join link.';
}

export function joinHint(text: string): string {
  return isJoinLink(text)
    ? 'A join link admits you as a guest from the company it was made for: you will see that company\'s channels here, and no others.'
    : 'An invite works once, and only for the address it was sent to.';
}

export interface JoinCalls {
  joinByLink(link: string): Promise<void>;
  acceptInvite(token: string): Promise<void>;
}

/**
 * Joins with the pasted text: a link is tried as a join link first, anything else as an invite
 * first; the other way is tried when the first fails. When both fail, the first failure is thrown.
 */
export async function joinWith(text: string, calls: JoinCalls): Promise<void> {
  const value = text.trim();
  const link = () => calls.joinByLink(value);
  const invite = () => calls.acceptInvite(value);
  const [first, second] = isJoinLink(value) ? [link, invite] : [invite, link];
  try {
    await first();
  } catch (firstFailure) {
    try {
      await second();
    } catch {
      throw firstFailure;
    }
  }
}

// ---- a new channel

/** Who may be added: anybody who is not a guest, or a guest of the chosen customer. */
export function eligible(member: User, customerId: string): boolean {
  if (member.outsider !== true) return true;
  return customerId !== '' && member.customerId === customerId;
}

/** The members other than the user that may be added. */
export function eligibleMembers(members: readonly User[], meId: string, customerId: string): User[] {
  return members.filter((m) => m.id !== meId && eligible(m, customerId));
}

/** Ticked at first: every non-guest for the organisation, or every guest of the chosen customer. */
export function preselection(members: readonly User[], meId: string, customerId: string): string[] {
  return members
    .filter((m) => m.id !== meId)
    .filter((m) => (customerId === '' ? m.outsider !== true : m.outsider === true && m.customerId === customerId))
    .map((m) => m.id);
}

export interface ChannelChoice {
  isPrivate: boolean;
  customerId: string;
  ticked: string[];
}

/** Public restores the preselection; Private empties it. */
export function chooseVisibility(
  choice: ChannelChoice,
  isPrivate: boolean,
  members: readonly User[],
  meId: string,
): ChannelChoice {
  return { ...choice, isPrivate, ticked: isPrivate ? [] : preselection(members, meId, choice.customerId) };
}

/** Public restores the new customer's preselection; Private keeps the ticks still eligible. */
export function chooseCustomer(
  choice: ChannelChoice,
  customerId: string,
  members: readonly User[],
  meId: string,
): ChannelChoice {
  if (!choice.isPrivate) return { ...choice, customerId, ticked: preselection(members, meId, customerId) };
  const allowed = new Set(eligibleMembers(members, meId, customerId).map((m) => m.id));
  return { ...choice, customerId, ticked: choice.ticked.filter((id) => allowed.has(id)) };
}

/** Shown in place of an empty member list. */
export function emptyMembersText(members: readonly User[], meId: string): string {
  return members.some((m) => m.id !== meId)
    ? 'Everyone else here is a guest from an external organization. Choose who the channel is for to include them.'
    : 'Nobody else is in this workspace yet.';
}

/** The line under the member list; `customer` is the chosen customer's name, or ''. */
export function channelExplanation(isPrivate: boolean, customer: string): string {
  if (isPrivate) {
    return customer !== ''
      ? 'Only these people will see the channel or receive what is sent to it. Nobody from another external organization can be added.'
      : 'Only these people will see the channel or receive what is sent to it. They cannot add themselves later.';
  }
  return customer !== ''
    ? 'Everyone from ' +
        customer +
        ' is added, now and when they join later. Colleagues you pick are added too; any other colleague can find it under Browse. Other external organizations cannot see that it exists.'
    : 'Only these people will receive what is sent to it. Anyone else in this organization can find it under Browse and join; guests from external organizations cannot see that it exists.';
}

/** The hint under the name, or '' when the name is created as typed. */
export function nameHint(typed: string): string {
  const normalised = channelName(typed);
  return normalised !== typed.trim() ? 'Will be created as #' + normalised + '.' : '';
}

export function publicLabel(customer: string): string {
  return customer !== '' ? 'Everyone from ' + customer : 'Everyone in the organization';
}

export function inWorkspace(name: string | undefined): string {
  return name !== undefined && name !== '' ? name : 'this workspace';
}

// ---- filters

/** Browse: lower case, leading "#" signs dropped; matches names or topics. */
export function browseFilter(channels: readonly Channel[], text: string): Channel[] {
  const needle = text.toLowerCase().replace(/^#+/, '');
  if (needle === '') return [...channels];
  return channels.filter((c) => c.name.toLowerCase().includes(needle) || c.topic.toLowerCase().includes(needle));
}

/** New conversation: names or handles that contain the text, ignoring case; the user left out. */
export function peopleFilter(members: readonly User[], meId: string, text: string): User[] {
  const needle = text.toLowerCase();
  return members
    .filter((m) => m.id !== meId)
    .filter((m) => m.name.toLowerCase().includes(needle) || m.handle.toLowerCase().includes(needle));
}

/** Forward: every channel of the account but the current one, by name, ignoring case. */
export function forwardTargets(channels: readonly Channel[], currentId: string, text: string): Channel[] {
  const needle = text.toLowerCase();
  return channels.filter((c) => c.id !== currentId && c.name.toLowerCase().includes(needle));
}
