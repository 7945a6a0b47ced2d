import { describe, expect, it } from 'vitest';

import { isThemeKey, parseThemeChoice, resolveTheme } from './theme';

describe('theme choice', () => {
  it.each<[string | null, boolean, 'light' | 'dark']>([
    [null, false, 'light'],
    [null, true, 'dark'],
    ['system', true, 'dark'],
    ['light', true, 'light'],
    ['dark', false, 'dark'],
    ['DARK', false, 'light'],
    ['garbage', true, 'dark'],
  ])('stored %s, system dark %s', (stored, systemDark, want) => {
    expect(resolveTheme(parseThemeChoice(stored), systemDark)).toBe(want);
  });
});

describe('isThemeKey', () => {
  const plain = { key: 'd', metaKey: false, ctrlKey: false, altKey: false, repeat: false, defaultPrevented: false };
  const element = (tagName: string, extra: Record<string, unknown> = {}) =>
    ({ tagName, isContentEditable: false, getAttribute: () => null, ...extra }) as unknown as EventTarget;
  it.each<[string, Partial<typeof plain> & { target?: EventTarget | null }, boolean]>([
    ['plain d on the page', { target: element('DIV') }, true],
    ['capital D', { key: 'D', target: element('DIV') }, true],
    ['another key', { key: 'e', target: element('DIV') }, false],
    ['with Control', { ctrlKey: true, target: element('DIV') }, false],
    ['with Command', { metaKey: true, target: element('DIV') }, false],
    ['with Option', { altKey: true, target: element('DIV') }, false],
    ['held down', { repeat: true, target: element('DIV') }, false],
    ['already handled', { defaultPrevented: true, target: element('DIV') }, false],
    ['in a text field', { target: element('INPUT') }, false],
    ['in a text area', { target: element('TEXTAREA') }, false],
    ['in an editable area', { target: element('DIV', { isContentEditable: true }) }, false],
    ['in a list box', { target: element('DIV', { getAttribute: (n: string) => (n === 'role' ? 'listbox' : null) }) }, false],
  ])('%s', (_name, over, want) => {
    expect(isThemeKey({ ...plain, target: null, ...over })).toBe(want);
  });
});
