import { afterEach, describe, expect, it, vi } from 'vitest';

import { openScreen, registerScreen } from './screens';

describe('screen registry', () => {
  const offs: Array<() => void> = [];
  afterEach(() => {
    for (const off of offs.splice(0)) off();
  });

  it('hands the request to the registered opener, and reports a screen nobody hooked up', () => {
    const opener = vi.fn();
    offs.push(registerScreen('newChannel', opener));
    expect(openScreen('newChannel', { workspaceId: 'w1', customerId: 'k1', customerName: 'Acme' })).toBe(true);
    expect(opener).toHaveBeenCalledWith({ workspaceId: 'w1', customerId: 'k1', customerName: 'Acme' });
    expect(openScreen('backups')).toBe(false);
  });

  it('lets a later registration replace an earlier one, whose removal then leaves the later in place', () => {
    const first = vi.fn();
    const second = vi.fn();
    const offFirst = registerScreen('join', first);
    offs.push(registerScreen('join', second));
    offFirst();
    expect(openScreen('join')).toBe(true);
    expect(second).toHaveBeenCalledTimes(1);
    expect(first).not.toHaveBeenCalled();
    offs.splice(0).forEach((off) => off());
    expect(openScreen('join')).toBe(false);
  });
});
