import { describe, expect, it } from 'vitest';

import { agentStatus, computerLine, formChanged, formOf, settingsOf, type AgentState } from './agent';

describe('agentStatus', () => {
  it.each<[string, AgentState, string, string]>([
    ['answering with an e-mail', { running: true, connected: true, settings: { email: 'bot@harbor.test' } }, 'answering', 'Answering · bot@harbor.test'],
    ['answering without an e-mail', { running: true, connected: true, settings: { email: '' } }, 'answering', 'Answering'],
    ['answering without settings', { running: true, connected: true }, 'answering', 'Answering'],
    ['running, not connected', { running: true, connected: false, settings: { email: 'bot@harbor.test' } }, 'connecting', 'Connecting…'],
    ['enabled with an error', { running: false, error: 'Claude Code exited.', settings: { enabled: true } }, 'stopped', 'Stopped'],
    ['disabled with an error', { running: false, error: 'Claude Code exited.', settings: { enabled: false } }, 'off', 'Off'],
    ['enabled, no error, not running', { running: false, settings: { enabled: true } }, 'off', 'Off'],
  ])('%s', (_, state, dot, line) => {
    expect(agentStatus(state)).toEqual({ dot, line });
  });
});

describe('the settings a save sends', () => {
  const saved = { enabled: true, folder: '/work/app', owners: ['ada@harbor.test'], from: [], ignoreMail: false, joinCalls: false, noComputer: true, model: 'opus', email: 'bot@harbor.test' };

  it('splits addresses at commas, trims them and drops empties, and keeps what the form does not show', () => {
    const form = { ...formOf(saved), owners: ' ada@harbor.test ,, hk@harbor.test,', from: ' , ' };
    expect(settingsOf(saved, form)).toEqual({ ...saved, owners: ['ada@harbor.test', 'hk@harbor.test'], from: [] });
  });

  it.each([
    ['"Answer its email" off ignores mail', { answerMail: false }, { ignoreMail: true, noComputer: true }],
    ['"Answer its email" on reads it', { answerMail: true }, { ignoreMail: false, noComputer: true }],
    ['"Use its own computer" on clears no-computer', { ownComputer: true }, { ignoreMail: false, noComputer: false }],
    ['"Use its own computer" off sets no-computer', { ownComputer: false }, { ignoreMail: false, noComputer: true }],
  ])('%s', (_, change, expected) => {
    const sent = settingsOf(saved, { ...formOf(saved), ...change });
    expect({ ignoreMail: sent.ignoreMail, noComputer: sent.noComputer }).toEqual(expected);
  });

  it.each([
    ['nothing', {}, false],
    ['only blanks around the addresses', { owners: '  ada@harbor.test , ' }, false],
    ['the folder', { folder: '/work/other' }, true],
    ['an owner', { owners: 'ada@harbor.test, hk@harbor.test' }, true],
    ['a switch', { joinCalls: true }, true],
  ])('a form that changed %s differs: %s', (_, change, differs) => {
    expect(formChanged(saved, { ...formOf(saved), ...change })).toBe(differs);
  });
});

describe('computerLine', () => {
  it.each<[AgentState, string]>([
    [{ computer: true, computerReason: 'computer_off' }, 'It has its computer.'],
    [{ computer: false, computerReason: 'computer_off' }, 'An administrator switched its computer off in the admin console.'],
    [{ computer: false }, 'Checking for its computer…'],
    [{ computer: false, computerReason: 'no_capacity' }, "Zav isn't offering it a computer right now."],
  ])('%j', (state, line) => {
    expect(computerLine(state)).toBe(line);
  });
});
