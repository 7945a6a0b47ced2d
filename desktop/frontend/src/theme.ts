// The light and dark themes. The choice is stored under "theme" ("light", "dark" or "system"; the
// default is "system") and applied as the class "dark" on the document.

export type ThemeChoice = 'light' | 'dark' | 'system';
export type Theme = 'light' | 'dark';

export const kThemeKey = 'theme';

export function parseThemeChoice(stored: string | null): ThemeChoice {
  return stored === 'light' || stored === 'dark' ? stored : 'system';
}

export function resolveTheme(choice: ThemeChoice, systemDark: boolean): Theme {
  if (choice === 'system') return systemDark ? 'dark' : 'light';
  return choice;
}

export function readThemeChoice(): ThemeChoice {
  try {
    return parseThemeChoice(window.localStorage.getItem(kThemeKey));
  } catch {
    return 'system';
  }
}

function systemDark(): boolean {
  return window.matchMedia?.('(prefers-color-scheme: dark)').matches ?? false;
}

export function currentTheme(): Theme {
  return resolveTheme(readThemeChoice(), systemDark());
}

/** Puts the theme on the document with transitions switched off during the change. */
export function applyTheme(theme: Theme): void {
  const root = document.documentElement;
  root.classList.add('no-transitions');
  root.classList.toggle('dark', theme === 'dark');
  // Reading a layout value flushes the style change before transitions come back.
  void root.offsetHeight;
  requestAnimationFrame(() => root.classList.remove('no-transitions'));
}

/** Stores and applies the user's pick. */
export function chooseTheme(theme: Theme): void {
  try {
    window.localStorage.setItem(kThemeKey, theme);
  } catch {
    // Failing local storage leaves the choice for this page only.
  }
  applyTheme(theme);
  window.dispatchEvent(new CustomEvent('vostrel:theme', { detail: theme }));
}

/** Whether a key press switches the theme: a plain "d" outside anything that takes text. */
export function isThemeKey(event: {
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  repeat: boolean;
  defaultPrevented: boolean;
  target: EventTarget | null;
}): boolean {
  if (event.key.toLowerCase() !== 'd') return false;
  if (event.metaKey || event.ctrlKey || event.altKey || event.repeat || event.defaultPrevented) {
    return false;
  }
  const target = event.target as HTMLElement | null;
  if (target === null || typeof target.tagName !== 'string') return true;
  const tag = target.tagName.toLowerCase();
  if (tag === 'input' || tag === 'textarea' || tag === 'select') return false;
  if (target.isContentEditable || target.getAttribute?.('role') === 'listbox') return false;
  return true;
}

/** Follows the system until the user picks, and switches on the theme key. */
export function installTheme(): void {
  applyTheme(currentTheme());
  window.matchMedia?.('(prefers-color-scheme: dark)').addEventListener('change', () => {
    if (readThemeChoice() === 'system') applyTheme(currentTheme());
  });
  window.addEventListener('keydown', (event) => {
    if (!isThemeKey(event)) return;
    chooseTheme(currentTheme() === 'dark' ? 'light' : 'dark');
  });
}
