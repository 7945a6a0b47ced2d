// @vitest-environment happy-dom
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, describe, expect, it } from 'vitest';

import type { Mention, User } from '../source/types';
import { type BodyProps, MessageBody } from './Body';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let cleanup: (() => void) | null = null;
afterEach(() => {
  cleanup?.();
  cleanup = null;
});

function render(props: BodyProps): HTMLElement {
  const host = document.createElement('div');
  document.body.appendChild(host);
  const root = createRoot(host);
  act(() => root.render(<MessageBody {...props} />));
  cleanup = () => {
    act(() => root.unmount());
    host.remove();
  };
  return host;
}

const ada: User = { id: 'u1', name: 'Ada Park', handle: 'ada', initials: 'AP', presence: 'active' };

describe('MessageBody', () => {
  it.each([undefined, 'markdown'])('shows markup as written and makes no element of it (format %s)', (format) => {
    const body = '<img src=x onerror="alert(1)"> <script>alert(2)</script> &amp; &lt;b&gt;';
    const host = render({ body, format });
    expect(host.querySelectorAll('img, script, b').length).toBe(0);
    expect(host.textContent).toBe(body);
    expect(host.querySelector('[onerror]')).toBeNull();
  });

  it('reads a text shown again by its own format each time', () => {
    // Bodies already read are kept; the same text in another format must not come back as the first.
    const cases: Array<{ format: string | undefined; strong: number; text: string }> = [
      { format: 'markdown', strong: 1, text: 'ship it now' },
      { format: undefined, strong: 0, text: 'ship **it** now' },
      { format: 'plain', strong: 0, text: 'ship **it** now' },
      { format: 'markdown', strong: 1, text: 'ship it now' },
    ];
    for (const c of cases) {
      const host = render({ body: 'ship **it** now', format: c.format });
      expect(host.querySelectorAll('strong').length, String(c.format)).toBe(c.strong);
      expect(host.textContent, String(c.format)).toBe(c.text);
      cleanup?.();
      cleanup = null;
    }
  });

  it('links only to resolved addresses', () => {
    const body = [
      '[a](https://ok.test/x)',
      '[b](www.site.test)',
      '[c](/etc/passwd)',
      '[d](javascript:alert(1))',
      '[e](JaVaScRiPt:alert(1))',
      '[f](data:text/html,x)',
      'www.bare.test.',
    ].join(' ');
    const host = render({ body, format: 'markdown' });
    const links = [...host.querySelectorAll('a')].map((a) => [a.textContent, a.getAttribute('href')]);
    expect(links).toEqual([
      ['a', 'https://ok.test/x'],
      ['b', 'https://www.site.test'],
      ['www.bare.test', 'https://www.bare.test'],
    ]);
    // The unopened bracket link keeps its text; the refused schemes stay as written.
    expect(host.textContent).toContain(' c ');
    expect(host.textContent).toContain('[d](javascript:alert(1))');
    expect(host.textContent).toContain('[f](data:text/html,x)');
    for (const a of host.querySelectorAll('a')) expect(a.getAttribute('rel')).toBe('noopener noreferrer');
  });

  it('opens links through the opener unless a modifier is held', () => {
    const opened: string[] = [];
    const host = render({ body: 'go https://ok.test', onOpenLink: (a) => opened.push(a) });
    // Records whether the page took the click, then keeps the test browser from following it.
    const taken: boolean[] = [];
    const stop = (event: Event) => {
      taken.push(event.defaultPrevented);
      event.preventDefault();
    };
    document.addEventListener('click', stop);
    const link = host.querySelector('a')!;
    act(() => link.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true })));
    act(() => link.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, metaKey: true })));
    document.removeEventListener('click', stop);
    expect(opened).toEqual(['https://ok.test']);
    expect(taken).toEqual([true, false]);
  });

  it('draws mentions over text, inside marks, never inside code', () => {
    const body = '**@Ada** `@x` @here @old';
    const mentions: Mention[] = [
      { start: 2, length: 4, userId: 'u1' },
      { start: 10, length: 2, userId: 'u9' },
      { start: 14, length: 5, userId: '@here' },
      { start: 20, length: 4, userId: 'gone' },
      { start: 22, length: 40, userId: 'bad' },
    ];
    const host = render({ body, format: 'markdown', mentions, people: new Map([[ada.id, ada]]), meId: 'me' });
    const chips = [...host.querySelectorAll('[data-mention]')].map((el) => [
      el.getAttribute('data-mention'),
      el.textContent,
      el.getAttribute('title'),
      el.parentElement?.tagName,
    ]);
    expect(chips).toEqual([
      ['u1', '@Ada Park', 'ada', 'STRONG'],
      ['@here', '@here', 'Everyone here right now', 'P'],
      ['gone', '@old', null, 'P'],
    ]);
    expect(host.querySelector('code')?.textContent).toBe('@x');
  });

  it('keeps line breaks, list numbers and column alignment', () => {
    const body = 'one\ntwo\n\n7. seven\n8. eight\n\n| name | note |\n|:-:|--:|\n| a | ' + 'long '.repeat(6) + '|';
    const host = render({ body, format: 'markdown' });
    expect(host.querySelector('p')?.textContent).toBe('one\ntwo');
    expect(host.querySelector('ol')?.getAttribute('start')).toBe('7');
    const cells = [...host.querySelectorAll('th, td')];
    expect(cells.map((c) => (c as HTMLElement).style.textAlign)).toEqual(['center', 'right', 'center', 'right']);
    expect(cells.map((c) => c.classList.contains('whitespace-nowrap'))).toEqual([true, false, true, false]);
  });
});
