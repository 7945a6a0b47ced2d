// What the "Link a device" screen decides: the fingerprint as it is read out, when the code
// expires, and what a poll's answer means.

import type { LinkRequest } from '../source/types';

/** The first 16 characters of a fingerprint in groups of four, separated by spaces. */
export function fingerprintGroups(fingerprint: string): string {
  const head = fingerprint.slice(0, 16);
  const groups: string[] = [];
  for (let i = 0; i < head.length; i += 4) groups.push(head.slice(i, i + 4));
  return groups.join(' ');
}

/**
 * A ticket's expiry in Unix ms, or null when it is not known: the native side writes the zero
 * time when the server's value did not parse.
 */
export function linkExpiry(expiresAt: string): number | null {
  const ms = Date.parse(expiresAt);
  if (!Number.isFinite(ms) || ms <= 0) return null;
  return ms;
}

export const kLinkClaimed = 2;
export const kLinkApproved = 3;
export const kLinkRefused = 4;

/** Whether polling stops at this answer: a device claimed the link, or it was decided. */
export function pollEnds(request: LinkRequest): boolean {
  return request.claimed || request.status === kLinkApproved || request.status === kLinkRefused;
}

export function deviceName(request: LinkRequest): string {
  return request.name.trim() !== '' ? request.name : 'An unnamed device';
}
