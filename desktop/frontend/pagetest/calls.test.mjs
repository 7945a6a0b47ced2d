// Page tests of the dialogs, nooks and screen watching, with the bridge's calls scripted here and
// its events injected, against the served dist/.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { routeBridge } from './bridge.mjs';
import { kMe, readyState } from './fixtures.mjs';
import { external, startHarness, until } from './harness.mjs';

let harness;

before(async () => {
  if (!external) harness = await startHarness();
});

after(async () => {
  await harness?.stop();
});

const kMembers = [
  kMe,
  { id: 'u2', name: 'Hana Kim', handle: 'hk', initials: 'HK', presence: 'active' },
  { id: 'u3', name: 'Noah Hill', handle: 'noah', initials: 'NH', presence: 'away' },
  { id: 'g1', name: 'Gus Mohr', handle: 'gus', initials: 'GM', presence: 'active', outsider: true, customerId: 'k1', company: 'Acme' },
];

function channel(id, name, extra = {}) {
  return { id, workspaceId: 'w1', name, kind: 'public', topic: '', memberCount: 3, unread: 0, mentions: 0, muted: false, ...extra };
}

const kChannels = [
  channel('c1', 'general', { topic: 'Hello' }),
  channel('c2', 'random'),
  channel('d1', 'Noah Hill', { kind: 'dm', memberCount: 2 }),
];

/** A workspace scripted through the bridge; `over` replaces or adds answers. */
async function workspace({ theme, over = {}, channels = kChannels, history = () => [] } = {}) {
  const { page, close } = await harness.openPage({ theme });
  const answers = {
    State: readyState,
    Snapshot: () => ({
      me: kMe,
      workspaces: [{ id: 'w1', name: 'Harbor', initials: 'HA', admin: true, customers: [{ id: 'k1', name: 'Acme' }] }],
      channels,
      members: kMembers,
      activeChannelId: 'c1',
    }),
    History: (id) => (id === 'c1' ? history() : []),
    ChannelMembers: () => kMembers,
    Members: () => kMembers,
    SetUnread: () => null,
    Debug: () => null,
    NotificationsAvailable: () => false,
    ...over,
  };
  const bridge = await routeBridge(page, { answers, external: false });
  await page.goto(harness.url);
  await page.getByTestId('workspace').waitFor();
  return { page, close, bridge };
}

/** Answers with a failure the first time, then with `value`. */
function failOnce(message, value) {
  let failed = false;
  return () => {
    if (!failed) {
      failed = true;
      throw new Error(message);
    }
    return typeof value === 'function' ? value() : value;
  };
}

const called = (bridge, method) => bridge.calls.filter((c) => c.name.endsWith('.' + method)).map((c) => c.args);

describe('the everyday dialogs', { skip: external && 'scripts every call' }, () => {
  const kCases = [
    {
      name: 'join',
      title: 'Join a workspace',
      over: () => ({
        // The link is tried first and its failure is the one shown; the second time it works.
        JoinByLink: failOnce('That join link has expired.', { id: 'w1', name: 'Harbor', initials: 'HA' }),
        AcceptInvite: () => {
          throw new Error('That invite is not for this address.');
        },
      }),
      open: (page) => page.getByRole('button', { name: 'Join a workspace' }).click(),
      fill: async (dialog) => {
        await dialog.getByText('Paste the invite that was sent to ada@harbor.test, or a join link.').waitFor();
        await dialog.getByLabel('Invite or join link').fill('HTTPS://harbor.test/j/abc');
        await dialog.getByText('A join link admits you as a guest', { exact: false }).waitFor();
      },
      submit: 'Join',
      failure: 'That join link has expired.',
      check: (bridge) => {
        assert.deepEqual(
          bridge.calls.filter((c) => /\.(JoinByLink|AcceptInvite)$/.test(c.name)).map((c) => [c.name.split('.').at(-1), ...c.args]),
          [
            ['JoinByLink', 'HTTPS://harbor.test/j/abc'],
            ['AcceptInvite', 'HTTPS://harbor.test/j/abc'],
            ['JoinByLink', 'HTTPS://harbor.test/j/abc'],
          ],
        );
      },
    },
    {
      name: 'browse',
      title: 'Browse channels',
      over: () => ({
        BrowseChannels: () => [channel('c2', 'random', { topic: 'Off topic' }), channel('c9', 'design', { topic: 'Pixels', memberCount: 7 })],
        JoinChannel: failOnce('That channel is no longer public.', () => channel('c9', 'design')),
      }),
      open: async (page) => {
        await page.getByRole('button', { name: 'Add a channel' }).click();
        await page.getByRole('menuitem', { name: 'Browse channels' }).click();
      },
      fill: async (dialog) => {
        await dialog.getByText('Public channels in Harbor.').waitFor();
        await dialog.getByTestId('browse-row').filter({ hasText: 'random' }).getByText('Joined').waitFor();
        await dialog.getByLabel('Find a channel').fill('#PIX');
        await until(async () => (await dialog.getByTestId('browse-row').count()) === 1);
      },
      submitRow: (dialog) => dialog.getByTestId('browse-row').filter({ hasText: 'design' }).getByRole('button', { name: 'Join' }),
      failure: 'That channel is no longer public.',
      check: (bridge) => assert.deepEqual(called(bridge, 'JoinChannel'), [['c9'], ['c9']]),
    },
    {
      name: 'channel',
      title: 'New channel',
      over: () => ({ CreateChannel: failOnce('A channel with that name exists.', () => channel('c5', 'release-notes')) }),
      open: async (page) => {
        await page.getByRole('button', { name: 'Add a channel' }).click();
        await page.getByRole('menuitem', { name: 'Create channel' }).click();
      },
      fill: async (dialog) => {
        await dialog.getByText('In Harbor.').waitFor();
        await dialog.getByLabel('Name').fill('  #Release Notes');
        await dialog.getByText('Will be created as #release-notes.').waitFor();
        // The organisation's own people are ticked, the guest is not offered.
        await dialog.getByText('Members (3)').waitFor();
        assert.equal(await dialog.getByText('Gus Mohr').count(), 0);
        await dialog.getByLabel('Private').check();
        await dialog.getByText('Members (1)').waitFor();
        await dialog.getByRole('combobox').selectOption('k1');
        await dialog.getByText('Gus Mohr').click();
        await dialog.getByText('Members (2)').waitFor();
        await dialog.getByText('Nobody from another external organization can be added.', { exact: false }).waitFor();
      },
      submit: 'Create channel',
      failure: 'A channel with that name exists.',
      check: (bridge) => assert.deepEqual(called(bridge, 'CreateChannel').at(-1), ['w1', '  #Release Notes', '', true, ['g1'], 'k1']),
    },
    {
      name: 'customer',
      title: 'New external organization',
      over: () => ({ CreateCustomer: failOnce('Only admins can add organizations.', { id: 'k2', name: 'Globex' }) }),
      open: (page) => page.getByRole('button', { name: 'New external organization' }).click(),
      fill: (dialog) => dialog.getByLabel('Organization name').fill('  Globex  '),
      submit: 'Add organization',
      failure: 'Only admins can add organizations.',
      check: (bridge) => assert.deepEqual(called(bridge, 'CreateCustomer'), [['w1', 'Globex'], ['w1', 'Globex']]),
    },
    {
      name: 'conversation',
      title: 'New conversation',
      over: () => ({ CreateDM: failOnce('Noah has left the workspace.', () => channel('d1', 'Noah Hill', { kind: 'dm' })) }),
      open: (page) => page.getByTestId('sidebar-sections').getByRole('button', { name: 'New conversation' }).click(),
      fill: async (dialog) => {
        await dialog.getByLabel('Find somebody').fill('NOA');
        await until(async () => (await dialog.getByRole('option').count()) === 1);
        await dialog.getByRole('option', { name: 'Noah Hill' }).click();
      },
      submit: 'Open conversation',
      failure: 'Noah has left the workspace.',
      check: (bridge) => assert.deepEqual(called(bridge, 'CreateDM').at(-1), ['w1', 'u3']),
    },
    {
      name: 'forward',
      title: 'Forward message',
      over: () => ({
        ForwardMessage: failOnce('You can no longer post there.', () => ({ id: 'f1', accountId: 'a1', channelId: 'c2', authorId: 'u2', body: 'ship it', sentAt: new Date().toISOString(), pending: false, failed: false })),
      }),
      history: () => [{ id: 'm1', clientId: 'c-m1', accountId: 'a1', channelId: 'c1', authorId: 'u2', body: 'ship it', sentAt: '2026-01-05T09:00:00Z', pending: false, failed: false }],
      open: async (page) => {
        const row = page.locator('[data-message-id="m1"]');
        await row.hover();
        await row.getByRole('button', { name: 'Forward to another channel' }).click();
      },
      fill: async (dialog) => {
        await dialog.locator('blockquote').getByText('ship it').waitFor();
        assert.equal(await dialog.getByRole('option', { name: '#general' }).count(), 0);
        await dialog.getByLabel('Find a conversation').fill('RAND');
        await dialog.getByRole('option', { name: '#random' }).click();
      },
      submit: 'Forward',
      failure: 'You can no longer post there.',
      check: (bridge) => assert.deepEqual(called(bridge, 'ForwardMessage').at(-1), ['c1', 'c-m1', 'c2']),
    },
  ];

  for (const c of kCases) {
    it(`${c.name}: a failure stays in the box with the dialog open, then success closes it`, async () => {
      for (const theme of ['light', 'dark']) {
        const { page, close, bridge } = await workspace({ theme, over: c.over(), history: c.history });
        await c.open(page);
        page.setDefaultTimeout(10000);
        const dialog = page.getByRole('dialog', { name: c.title });
        await dialog.waitFor();
        await c.fill(dialog);
        await harness.shot(page, `dialog-${c.name}-${theme}`);
        const press = () => (c.submitRow ? c.submitRow(dialog).click() : dialog.getByRole('button', { name: c.submit, exact: true }).click());
        await press();
        await dialog.getByTestId('dialog-error').filter({ hasText: c.failure }).waitFor();
        assert.equal(await dialog.getByTestId('dialog-error').textContent(), c.failure);
        assert.equal(await dialog.count(), 1);
        await press();
        await until(async () => (await dialog.count()) === 0);
        c.check(bridge);
        await close();
      }
    });
  }
});

// ---- nooks ----

/** A loopback server that refuses every request and every WebSocket upgrade. */
async function refusingServer() {
  const { createServer } = await import('node:http');
  const server = createServer((req, res) => {
    res.writeHead(403, { 'content-type': 'text/plain', 'access-control-allow-origin': '*' }).end('join refused');
  });
  server.on('upgrade', (req, socket) => {
    socket.end('HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\n\r\n');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `ws://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => {
      server.closeAllConnections();
      server.close(r);
    }) };
}

describe('nooks', { skip: external && 'scripts every call' }, () => {
  it('raises an injected incoming call with Present, and Decline keeps it away until that nook ends', async () => {
    for (const theme of ['light', 'dark']) {
      const { page, close, bridge } = await workspace({ theme, over: { Present: () => null } });
      await page.getByRole('heading', { level: 1, name: 'general' }).waitFor();
      const huddle = (channelId, userIds) => bridge.emit('chat:huddle', { accountId: 'a1', channelId, active: userIds.length > 0, userIds });
      huddle('c2', ['u2', 'u3']);
      const dialog = page.getByRole('dialog', { name: '#random' });
      await dialog.getByText('Hana Kim and 1 other started a nook').waitFor();
      await dialog.getByText('Not end-to-end encrypted').waitFor();
      await bridge.seen('Present');
      await harness.shot(page, `nook-incoming-${theme}`);
      await dialog.getByRole('button', { name: 'Decline' }).click();
      await until(async () => (await dialog.count()) === 0);
      // Still declined while that nook goes on; a new one after it ended rings again.
      huddle('c2', ['u2']);
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(await page.getByRole('dialog').count(), 0);
      huddle('c2', []);
      huddle('c2', ['u3']);
      await page.getByRole('dialog', { name: '#random' }).getByText('Noah Hill started a nook').waitFor();
      // The dialog can be drawn before the bridge has taken the call that raises the window.
      await until(async () => called(bridge, 'Present').length >= 2);
      assert.equal(called(bridge, 'Present').length, 2);
      await close();
    }
  });

  it('leaves the bar in error when the media server refuses the join', async () => {
    const refusing = await refusingServer();
    try {
      for (const theme of ['light', 'dark']) {
        const { page, close, bridge } = await workspace({
          theme,
          over: { Huddle: () => ({ url: refusing.url, token: 'not-a-real-token', room: 'r', e2ee: true }) },
        });
        const logged = [];
        page.on('console', (m) => logged.push(m.text()));
        await page.getByRole('heading', { level: 1, name: 'general' }).waitFor();
        await page.getByRole('button', { name: 'Nook', exact: true }).click();
        const bar = page.getByTestId('nook-bar');
        await until(async () => (await bar.getAttribute('data-status').catch(() => null)) === 'error');
        assert.deepEqual(called(bridge, 'Huddle'), [['c1']]);
        assert.ok(logged.some((line) => line.includes(refusing.url + '/rtc')), 'the room adapter tried the loopback server');
        assert.notEqual((await bar.getByRole('alert').textContent()).trim(), '');
        await bar.getByText('Not end-to-end encrypted').waitFor();
        // The header offers the nook again; nobody was in it, so nothing is logged.
        await page.getByRole('button', { name: 'Nook', exact: true }).waitFor();
        assert.equal(called(bridge, 'LogCall').length, 0);
        await harness.shot(page, `nook-bar-error-${theme}`);
        await close();
      }
    } finally {
      await refusing.close();
    }
  });
});

// ---- screen watching ----

describe('screen watching', { skip: external && 'scripts every call' }, () => {
  it('shows an injected offer, asks to watch, and takes the answer only from the offering member', async () => {
    const dmChannels = [channel('c1', 'general'), channel('d9', 'Zed', { kind: 'dm', memberCount: 2 })];
    const zed = { id: 'z1', name: 'Zed', handle: 'zed', initials: 'ZE', presence: 'active', agent: true };
    const { page, close, bridge } = await workspace({
      channels: dmChannels,
      over: { ChannelMembers: (id) => (id === 'd9' ? [kMe, zed] : kMembers), Screen: () => 'req-7' },
    });
    await page.getByRole('button', { name: 'Zed' }).click();
    await page.getByRole('heading', { level: 1, name: 'Zed' }).waitFor();
    const control = (authorId, screen, requestId) =>
      bridge.emit('chat:message', {
        id: 'x' + Math.random(), accountId: 'a1', channelId: 'd9', authorId, body: '', sentAt: new Date().toISOString(), pending: false, failed: false,
        control: { kind: 'screen', requestId, screen },
      });
    control('z1', { action: 'offer', control: false });
    const banner = page.getByTestId('screen-offer');
    await banner.getByText('Zed is working on its computer.').waitFor();
    await banner.getByRole('button', { name: 'Watch live' }).click();
    const viewer = page.getByRole('dialog', { name: "Zed's computer" });
    await viewer.getByText('Asking Zed for its screen…').waitFor();
    assert.deepEqual((await bridge.seen('Screen'))[0].args, ['d9', 'watch']);
    // Somebody else's answer to the request is ignored.
    control('u2', { action: 'link', url: 'ws://10.0.0.9:5900' }, 'req-7');
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await viewer.getByTestId('screen-line').textContent(), 'Asking Zed for its screen…');
    control('z1', { action: 'refused', reason: 'I am entering a password.' }, 'req-7');
    await viewer.getByText('I am entering a password.').waitFor();
    await viewer.getByRole('button', { name: 'Reconnect' }).waitFor();
    await close();
  });
});
