import { describe, expect, it } from 'vitest';

import type { Channel, Workspace } from '../source/types';
import { sidebarSections } from './Sidebar';

function channel(id: string, extra: Partial<Channel> = {}): Channel {
  return { id, workspaceId: 'w1', name: id, kind: 'public', topic: '', memberCount: 2, unread: 0, mentions: 0, muted: false, ...extra };
}

const channels = [
  channel('general'),
  channel('acme-launch', { customerId: 'k-acme', customer: 'Acme' }),
  channel('globex-room', { customerId: 'k-gone', customer: 'Globex' }),
  channel('stray-room', { customerId: 'k-stray' }),
  channel('Ana', { kind: 'dm' }),
];
const workspace: Workspace = {
  id: 'w1',
  name: 'Harbor',
  initials: 'HA',
  customers: [
    { id: 'k-acme', name: 'Acme' },
    { id: 'k-zeta', name: 'Zeta' },
  ],
};

describe('sidebar sections', () => {
  it('sorts rooms into the workspace customers and the customers rooms name, by name', () => {
    const cases: Array<{ name: string; workspace: Workspace; search: string; channels: string[]; groups: Array<[string, string, string[]]>; dms: string[] }> = [
      {
        name: 'every customer, the unknown ones by their text or "External"',
        workspace,
        search: '',
        channels: ['general'],
        groups: [
          ['Acme', 'k-acme', ['acme-launch']],
          ['External', '', ['stray-room']],
          ['Globex', '', ['globex-room']],
          ['Zeta', 'k-zeta', []],
        ],
        dms: ['Ana'],
      },
      {
        name: 'searching leaves out customers with no matching room',
        workspace,
        search: 'ROOM',
        channels: [],
        groups: [
          ['External', '', ['stray-room']],
          ['Globex', '', ['globex-room']],
        ],
        dms: [],
      },
      {
        name: "a guest's workspace lists its rooms among the channels",
        workspace: { ...workspace, outsider: true },
        search: '',
        channels: ['general', 'acme-launch', 'globex-room', 'stray-room'],
        groups: [],
        dms: ['Ana'],
      },
    ];
    for (const c of cases) {
      const got = sidebarSections(channels, c.workspace, c.search);
      expect(got.channels.map((x) => x.id), c.name).toEqual(c.channels);
      expect(
        got.external.map((g) => [g.name, g.customerId, g.rooms.map((r) => r.id)]),
        c.name,
      ).toEqual(c.groups);
      expect(got.dms.map((x) => x.id), c.name).toEqual(c.dms);
    }
  });
});
