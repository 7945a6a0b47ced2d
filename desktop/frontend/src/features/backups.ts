// What the backup screens decide: the organisation's name, the settings' notes, when a recovery
// code can be used, and the check that the user wrote the code down.

import type { BackupNotice } from '../source/types';

export function orgName(notice: Pick<BackupNotice, 'orgName'> | undefined): string {
  const name = notice?.orgName ?? '';
  return name.trim() !== '' ? name : 'Your organisation';
}

/** The note under the settings: raising the retention shows everybody the notice again. */
export function retentionNote(savedDays: number, chosenDays: number): string {
  return chosenDays > savedDays ? 'Everybody will be shown the notice again.' : '';
}

export const kRecoveryCodeMinLength = 50;

export function canUseCode(typed: string): boolean {
  return typed.trim().length >= kRecoveryCodeMinLength;
}

/** The groups of a recovery code: its parts between "-". */
export function codeGroups(code: string): string[] {
  return code.split('-');
}

export const kCheckedGroups = 3;

/**
 * Which groups the user types back: three different ones (all of them for a shorter code),
 * drawn with `random` (values in [0, 1)) and listed in order.
 */
export function pickGroups(count: number, random: () => number = Math.random): number[] {
  const left = Array.from({ length: count }, (_, i) => i);
  const picked: number[] = [];
  while (picked.length < kCheckedGroups && left.length > 0) {
    const at = Math.min(left.length - 1, Math.floor(random() * left.length));
    picked.push(...left.splice(at, 1));
  }
  return picked.sort((a, b) => a - b);
}

export function groupMatches(typed: string, group: string): boolean {
  return typed.trim().toUpperCase() === group.toUpperCase();
}

/** Whether every asked group was typed back. */
export function checkPasses(code: string, asked: readonly number[], typed: readonly string[]): boolean {
  const groups = codeGroups(code);
  return asked.length > 0 && asked.every((group, i) => groupMatches(typed[i] ?? '', groups[group] ?? ''));
}

/** Someone as the lists show them: the name, else the e-mail. */
export function personName(person: { name?: string; email?: string }): string {
  return person.name?.trim() ? person.name : (person.email ?? '');
}
