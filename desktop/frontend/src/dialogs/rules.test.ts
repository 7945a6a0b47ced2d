import { describe, expect, it } from 'vitest';

import type { Channel, User } from '../source/types';
import {
  browseFilter,
  channelExplanation,
  chooseCustomer,
  chooseVisibility,
  eligibleMembers,
  emptyMembersText,
  forwardTargets,
  joinHint,
  joinWith,
  nameHint,
  peopleFilter,
  preselection,
} from './rules';

describe('joining a workspace', () => {
  type Case = {
    name: string;
    text: string;
    link: 'ok' | 'fail';
    invite: 'ok' | 'fail';
    tries: string[];
    error?: string;
  };
  const cases: Case[] = [
    { name: 'capital HTTPS link, link works', text: 'HTTPS://chat.test/j/abc', link: 'ok', invite: 'fail', tries: ['link'] },
    { name: 'http link falls back to invite', text: ' http://x/j ', link: 'fail', invite: 'ok', tries: ['link', 'invite'] },
    { name: 'plain token, invite works', text: 'tok-123', link: 'fail', invite: 'ok', tries: ['invite'] },
    { name: 'plain token falls back to link', text: 'tok-123', link: 'ok', invite: 'fail', tries: ['invite', 'link'] },
    { name: 'link, both fail: the link error', text: 'https://x/j', link: 'fail', invite: 'fail', tries: ['link', 'invite'], error: 'link refused' },
    { name: 'token, both fail: the invite error', text: 'tok', link: 'fail', invite: 'fail', tries: ['invite', 'link'], error: 'invite refused' },
    { name: 'a link-like text without the scheme is a token', text: 'chat.test/https://', link: 'ok', invite: 'fail', tries: ['invite', 'link'] },
  ];
  it.each(cases)('$name', async (c) => {
    const tries: string[] = [];
    const seen: string[] = [];
    const calls = {
      joinByLink: async (v: string) => {
        tries.push('link');
        seen.push(v);
        if (c.link === 'fail') throw new Error('link refused');
      },
      acceptInvite: async (v: string) => {
        tries.push('invite');
        seen.push(v);
        if (c.invite === 'fail') throw new Error('invite refused');
      },
    };
    const run = joinWith(c.text, calls);
    if (c.error !== undefined) await expect(run).rejects.toThrow(c.error);
    else await run;
    expect(tries).toEqual(c.tries);
    // Every attempt gets the trimmed text.
    for (const v of seen) expect(v).toBe(c.text.trim());
  });

  it('hints by the kind of text', () => {
    expect(joinHint('hTTp://a')).toMatch(/^A join link admits you as a guest/);
    expect(joinHint('token')).toBe('An invite works once, and only for the address it was sent to.');
  });
});

const user = (id: string, extra: Partial<User> = {}): User => ({
  id,
  name: id,
  handle: id,
  initials: id.slice(0, 2),
  presence: 'active',
  ...extra,
});

describe('new channel', () => {
  const members = [
    user('me'),
    user('ann'),
    user('bob'),
    user('gx1', { outsider: true, customerId: 'x' }),
    user('gx2', { outsider: true, customerId: 'x' }),
    user('gy1', { outsider: true, customerId: 'y' }),
  ];

  it.each<[string, string, string[], string[]]>([
    ['organization only', '', ['ann', 'bob'], ['ann', 'bob']],
    ['customer x', 'x', ['ann', 'bob', 'gx1', 'gx2'], ['gx1', 'gx2']],
    ['customer y', 'y', ['ann', 'bob', 'gy1'], ['gy1']],
  ])('eligibility and preselection for %s', (_, customer, wantEligible, wantTicked) => {
    expect(eligibleMembers(members, 'me', customer).map((m) => m.id)).toEqual(wantEligible);
    expect(preselection(members, 'me', customer)).toEqual(wantTicked);
  });

  it('empties on Private and restores on Public', () => {
    let choice = { isPrivate: false, customerId: 'x', ticked: ['gx1', 'ann'] };
    choice = chooseVisibility(choice, true, members, 'me');
    expect(choice.ticked).toEqual([]);
    choice = chooseVisibility(choice, false, members, 'me');
    expect(choice.ticked).toEqual(['gx1', 'gx2']);
  });

  it.each<[string, boolean, string[], string, string[]]>([
    ['Public takes the new preselection', false, ['ann'], 'x', ['gx1', 'gx2']],
    ['Public back to the organization', false, ['gx1'], '', ['ann', 'bob']],
    ['Private keeps the still eligible ticks', true, ['ann', 'gx1', 'gy1'], 'x', ['ann', 'gx1']],
    ['Private drops guests when back to the organization', true, ['bob', 'gx2'], '', ['bob']],
  ])('changing the customer: %s', (_, isPrivate, ticked, customer, want) => {
    const next = chooseCustomer({ isPrivate, customerId: 'y', ticked }, customer, members, 'me');
    expect(next).toEqual({ isPrivate, customerId: customer, ticked: want });
  });

  it.each<[string, User[], string]>([
    ['nobody but me', [user('me')], 'Nobody else is in this workspace yet.'],
    ['nobody at all', [], 'Nobody else is in this workspace yet.'],
    [
      'only guests',
      [user('me'), user('g', { outsider: true, customerId: 'x' })],
      'Everyone else here is a guest from an external organization. Choose who the channel is for to include them.',
    ],
  ])('empty list text: %s', (_, list, want) => {
    expect(emptyMembersText(list, 'me')).toBe(want);
  });

  it.each<[boolean, string, string]>([
    [true, 'Acme', 'Only these people will see the channel or receive what is sent to it. Nobody from another external organization can be added.'],
    [true, '', 'Only these people will see the channel or receive what is sent to it. They cannot add themselves later.'],
    [
      false,
      'Acme',
      'Everyone from Acme is added, now and when they join later. Colleagues you pick are added too; any other colleague can find it under Browse. Other external organizations cannot see that it exists.',
    ],
    [
      false,
      '',
      'Only these people will receive what is sent to it. Anyone else in this organization can find it under Browse and join; guests from external organizations cannot see that it exists.',
    ],
  ])('explanation: private=%s customer=%j', (isPrivate, customer, want) => {
    expect(channelExplanation(isPrivate, customer)).toBe(want);
  });

  it.each<[string, string]>([
    ['release-notes', ''],
    ['  release-notes  ', ''],
    ['  ##Release Notes ', 'Will be created as #release-notes.'],
    ['Q3  plans', 'Will be created as #q3-plans.'],
    ['###', 'Will be created as #.'],
  ])('name hint for %j', (typed, want) => {
    expect(nameHint(typed)).toBe(want);
  });
});

const channel = (id: string, name: string, topic = ''): Channel => ({
  id,
  workspaceId: 'w',
  name,
  kind: 'public',
  topic,
  memberCount: 1,
  unread: 0,
  mentions: 0,
  muted: false,
});

describe('filters', () => {
  const channels = [channel('1', 'general', 'Company news'), channel('2', 'Release-Notes'), channel('3', 'random', 'release chatter')];

  it.each<[string, string[]]>([
    ['', ['1', '2', '3']],
    ['##RELEASE', ['2', '3']],
    ['news', ['1']],
    ['#', ['1', '2', '3']],
    ['zzz', []],
  ])('browse %j', (text, want) => {
    expect(browseFilter(channels, text).map((c) => c.id)).toEqual(want);
  });

  it.each<[string, string[]]>([
    ['', ['u2', 'u3']],
    ['NOAH', ['u2']],
    ['hk', ['u3']],
    ['ada', []],
  ])('people %j', (text, want) => {
    const people = [user('me', { name: 'Ada Park', handle: 'ada' }), user('u2', { name: 'Noah Hill', handle: 'noah' }), user('u3', { name: 'Hana Kim', handle: 'hk' })];
    expect(peopleFilter(people, 'me', text).map((m) => m.id)).toEqual(want);
  });

  it.each<[string, string[]]>([
    ['', ['2', '3']],
    ['GEN', []],
    ['notes', ['2']],
  ])('forward targets %j leave out the current channel', (text, want) => {
    expect(forwardTargets(channels, '1', text).map((c) => c.id)).toEqual(want);
  });
});
