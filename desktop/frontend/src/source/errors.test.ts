import { describe, expect, it } from 'vitest';

import { kGenericFailure, messageOf, reshapeMessage } from './errors';

describe('reshapeMessage', () => {
  const cases: Array<{ name: string; message: string; method: string; want: string }> = [
    { name: 'plain sentence stays', message: 'You are not signed in.', method: 'Send', want: 'You are not signed in.' },
    { name: 'surrounding space trimmed', message: '  That channel is not available.\n', method: 'Send', want: 'That channel is not available.' },
    { name: 'prefix and qualified name dropped', message: 'error calling method: ChatService.Send: That channel is not available.', method: 'Send', want: 'That channel is not available.' },
    { name: 'prefix in other case, no colon', message: 'Error Calling Method ChatService.Send That channel is not available.', method: 'Send', want: 'That channel is not available.' },
    { name: 'qualified name in other case', message: 'error calling method: chatservice.SEND: The server could not be reached.', method: 'Send', want: 'The server could not be reached.' },
    { name: 'service part optional', message: 'error calling method: Unlock: Wrong passphrase.', method: 'Unlock', want: 'Wrong passphrase.' },
    { name: 'package path before the service', message: 'error calling method: main.ChatService.Unlock: Wrong passphrase.', method: 'Unlock', want: 'Wrong passphrase.' },
    { name: 'last prefix wins', message: 'error calling method: ChatService.Send: error calling method: ChatService.Send: inner', method: 'Send', want: 'inner' },
    { name: 'only the prefix gives the generic sentence', message: 'error calling method: ', method: 'Send', want: kGenericFailure },
    { name: 'prefix and name only gives the generic sentence', message: 'error calling method: ChatService.Send', method: 'Send', want: kGenericFailure },
    { name: 'prefix and name in other case only', message: 'ERROR CALLING METHOD: CHATSERVICE.SEND:  ', method: 'Send', want: kGenericFailure },
    { name: 'empty message gives the generic sentence', message: '   ', method: 'Send', want: kGenericFailure },
    { name: 'another method name is kept', message: 'error calling method: ChatService.History: boom', method: 'Send', want: 'ChatService.History: boom' },
    { name: 'a longer word starting with the name is kept', message: 'error calling method: Sending stalled.', method: 'Send', want: 'Sending stalled.' },
    { name: 'name without the prefix is kept', message: 'Send: refused', method: 'Send', want: 'Send: refused' },
    { name: 'text before the prefix dropped', message: 'bridge: error calling method: ChatService.State: offline', method: 'State', want: 'offline' },
  ];
  for (const c of cases) {
    it(c.name, () => {
      expect(reshapeMessage(c.message, 'ChatService', c.method)).toBe(c.want);
    });
  }
});

describe('messageOf', () => {
  it.each([
    [new Error('from an Error'), 'from an Error'],
    ['from a string', 'from a string'],
    [{ message: 'from an object' }, 'from an object'],
    [{ message: 42 }, ''],
    [undefined, ''],
    [null, ''],
  ])('%o', (reason, want) => {
    expect(messageOf(reason)).toBe(want);
  });
});
