// Page tests of the feature screens (device linking, backups, the local agent and updates), with
// the bridge's calls scripted here and its events injected, against the served dist/. Every
// scenario also watches the console, the debug log's calls and local storage for the secrets the
// screens handle.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { routeBridge } from './bridge.mjs';
import { external, startHarness, until } from './harness.mjs';

let harness;

before(async () => {
  if (!external) harness = await startHarness();
});

after(async () => {
  await harness?.stop();
});

const kMe = { id: 'u1', name: 'Ada Park', handle: 'ada', initials: 'AP', presence: 'active', email: 'ada@harbor.test' };
const kStart = new Date('2030-01-01T09:00:00Z');

// Secrets that must never leave the screen that shows or takes them.
const kRecoveryCode = 'K7QP-3MZT-W9XD-4FHB-R2NC-8VYJ-6GLA-TE5U-PQ4M-ZK3W';
const kCredential = 'vca_live_Zq8wX3nB7mK2pL9sR4tV6yH1jF5dG0cE';
const kVoiceKey = 'sk_3f9a7c2e1b8d4f6a0e5c9b7d2a1f8e3c';
const kSecrets = [kRecoveryCode, kCredential, kVoiceKey];

function readyState() {
  return {
    accounts: [{ id: 'a1', label: 'Work', initials: 'WO', email: kMe.email, serverUrl: '', stage: 'ready', connected: true, unread: 0, active: true }],
    activeId: 'a1',
    stage: 'ready',
    email: kMe.email,
    serverUrl: 'https://chat.harbor.test',
    connected: true,
    preview: false,
    hasAccount: true,
  };
}

/**
 * A workspace scripted through the bridge, on a paused page clock; `over` replaces or adds
 * answers, `workspace` adds to the workspace record. `close` also checks that no secret reached
 * the console, the debug log or local storage.
 */
async function workspace({ theme, over = {}, workspace: extra = {}, clock = true } = {}) {
  const { page, close } = await harness.openPage({ theme });
  const console = [];
  page.on('console', (m) => console.push(m.text()));
  if (clock) {
    await page.clock.install({ time: kStart });
    await page.clock.pauseAt(new Date(kStart.getTime() + 1000));
  }
  const answers = {
    State: readyState,
    Snapshot: () => ({
      me: kMe,
      workspaces: [{ id: 'w1', name: 'Harbor', initials: 'HA', admin: true, ...extra }],
      channels: [{ id: 'c1', workspaceId: 'w1', name: 'general', kind: 'public', topic: '', memberCount: 3, unread: 0, mentions: 0, muted: false }],
      members: [kMe],
      activeChannelId: 'c1',
    }),
    History: () => [],
    ChannelMembers: () => [kMe],
    Members: () => [kMe],
    SetUnread: () => null,
    Debug: () => null,
    NotificationsAvailable: () => false,
    AdminURL: () => '',
    ...over,
  };
  const bridge = await routeBridge(page, { answers, external: false });
  await page.goto(harness.url);
  await page.getByTestId('workspace').waitFor();
  return {
    page,
    bridge,
    close: async () => {
      const stored = await page.evaluate(() => JSON.stringify(Object.entries(localStorage)));
      const debug = JSON.stringify(bridge.calls.filter((c) => c.name.endsWith('.Debug')));
      for (const secret of kSecrets) {
        assert.ok(!stored.includes(secret), 'a secret in local storage');
        assert.ok(!debug.includes(secret), 'a secret in the debug log');
        assert.ok(!console.some((line) => line.includes(secret)), 'a secret on the console');
      }
      await close();
    },
  };
}

const called = (bridge, method) => bridge.calls.filter((c) => c.name.endsWith('.' + method)).map((c) => c.args);

async function openFromMenu(page, item) {
  await page.getByRole('button', { name: 'Your account' }).click();
  await page.getByRole('menuitem', { name: item }).click();
}

const kMismatch = 'That code does not describe the device it claims to. Do not approve it.';

function ticket(expiresAt = '2030-01-01T09:02:00Z') {
  return { linkId: 'L1', secret: 'link-secret', uri: 'vostrel://link/L1#link-secret', expiresAt };
}

/** Poll answers in order; the last one repeats. Functions are called (to throw). */
function polls(...answers) {
  let next = 0;
  return () => {
    const answer = answers[Math.min(next++, answers.length - 1)];
    return typeof answer === 'function' ? answer() : answer;
  };
}

const waiting = { status: 1, name: '', platform: '', fingerprint: '', claimed: false };
const claimed = { status: 2, name: 'Kai’s laptop', platform: 'Linux', fingerprint: 'a1b2c3d4e5f60718293a4b5c', claimed: true };

/** Moves the page clock a second and waits for the next poll to be answered. */
async function nextPoll(page, bridge, count) {
  await page.clock.runFor(1000);
  await bridge.seen('PendingDeviceLink', count);
}

describe('linking a device', { skip: external && 'scripts every call' }, () => {
  it('goes from the code to "Linked." after a few polls, showing a failed poll until one succeeds', async () => {
    const { page, bridge, close } = await workspace({
      over: {
        OpenDeviceLink: () => ticket(),
        PendingDeviceLink: polls(
          () => {
            throw new Error(kMismatch);
          },
          waiting,
          claimed,
        ),
        ApproveDeviceLink: () => 1,
      },
    });
    await openFromMenu(page, 'Link a device');
    const dialog = page.getByRole('dialog', { name: 'Link a device' });
    await dialog.getByText('Waiting for a device to scan it…').waitFor();
    assert.equal(await dialog.getByTestId('link-uri').textContent(), ticket().uri);
    assert.equal(await dialog.getByRole('img', { name: 'QR code' }).getAttribute('data-qr-text'), ticket().uri);

    await nextPoll(page, bridge, 1);
    await dialog.getByText(kMismatch).waitFor();
    await nextPoll(page, bridge, 2);
    await until(async () => (await dialog.getByText(kMismatch).count()) === 0);
    await nextPoll(page, bridge, 3);
    await dialog.getByText('Kai’s laptop').waitFor();
    assert.equal(await dialog.getByTestId('link-fingerprint').textContent(), 'a1b2 c3d4 e5f6 0718');
    await dialog.getByText('Linux').waitFor();

    // A claim ends the polling.
    await page.clock.runFor(5000);
    assert.equal(called(bridge, 'PendingDeviceLink').length, 3);
    assert.deepEqual(called(bridge, 'PendingDeviceLink')[0], ['L1', 'link-secret']);

    await dialog.getByRole('button', { name: 'Link it' }).click();
    await dialog.getByText('Linked.').waitFor();
    assert.deepEqual(called(bridge, 'ApproveDeviceLink'), [['L1', 'link-secret', '']]);
    await dialog.getByRole('button', { name: 'Done' }).click();
    await until(async () => (await page.getByRole('dialog').count()) === 0);
    await close();
  });

  it('"Not mine" refuses the device and closes; a failed decision shows above the buttons', async () => {
    const { page, bridge, close } = await workspace({
      over: {
        OpenDeviceLink: () => ticket(),
        PendingDeviceLink: () => ({ ...claimed, name: '' }),
        RejectDeviceLink: polls(() => {
          throw new Error('The link is gone.');
        }, null),
      },
    });
    await openFromMenu(page, 'Link a device');
    const dialog = page.getByRole('dialog', { name: 'Link a device' });
    await dialog.getByText('Waiting for a device to scan it…').waitFor();
    await nextPoll(page, bridge, 1);
    await dialog.getByText('An unnamed device').waitFor();
    await dialog.getByRole('button', { name: 'Not mine' }).click();
    await dialog.getByRole('alert').filter({ hasText: 'The link is gone.' }).waitFor();
    await dialog.getByRole('button', { name: 'Not mine' }).click();
    await until(async () => (await page.getByRole('dialog').count()) === 0);
    assert.deepEqual(called(bridge, 'RejectDeviceLink'), [
      ['L1', 'link-secret'],
      ['L1', 'link-secret'],
    ]);
    assert.equal(called(bridge, 'ApproveDeviceLink').length, 0);
    await close();
  });

  const kStops = [
    {
      name: 'closing the screen',
      expiresAt: '2030-01-01T09:02:00Z',
      end: async (page, dialog) => {
        await page.keyboard.press('Escape');
        await until(async () => (await dialog.count()) === 0);
      },
      polls: 2,
    },
    {
      name: 'the code expiring',
      expiresAt: '2030-01-01T09:00:03.500Z',
      end: async (page, dialog) => {
        await page.clock.runFor(1000);
        await dialog.getByText('The code has expired', { exact: false }).waitFor();
        assert.equal(await dialog.getByText('Waiting for a device to scan it…').count(), 0);
        await dialog.getByTestId('link-device').getByRole('button', { name: 'Close' }).click();
        await until(async () => (await dialog.count()) === 0);
      },
      polls: 2,
    },
    {
      // The zero time: the expiry is not known, so only closing stops it.
      name: 'closing, with no known expiry',
      expiresAt: '0001-01-01T00:00:00Z',
      end: async (page, dialog, bridge) => {
        await nextPoll(page, bridge, 3);
        await dialog.getByRole('button', { name: 'Close' }).click();
        await until(async () => (await dialog.count()) === 0);
      },
      polls: 3,
    },
  ];
  for (const c of kStops) {
    it(`stops polling at ${c.name}`, async () => {
      const { page, bridge, close } = await workspace({
        over: { OpenDeviceLink: () => ticket(c.expiresAt), PendingDeviceLink: () => waiting },
      });
      await openFromMenu(page, 'Link a device');
      const dialog = page.getByRole('dialog', { name: 'Link a device' });
      await dialog.getByText('Waiting for a device to scan it…').waitFor();
      await nextPoll(page, bridge, 1);
      await nextPoll(page, bridge, 2);
      await c.end(page, dialog, bridge);
      const seen = called(bridge, 'PendingDeviceLink').length;
      assert.equal(seen, c.polls);
      await page.clock.runFor(10000);
      await new Promise((r) => setTimeout(r, 100));
      assert.equal(called(bridge, 'PendingDeviceLink').length, seen);
      await close();
    });
  }

  it('shows why no code could be had, with "Close"', async () => {
    const { page, bridge, close } = await workspace({
      over: {
        OpenDeviceLink: () => {
          throw new Error('Sign in again to link a device.');
        },
      },
    });
    await openFromMenu(page, 'Link a device');
    const dialog = page.getByRole('dialog', { name: 'Link a device' });
    await dialog.getByText('Sign in again to link a device.').waitFor();
    await dialog.getByTestId('link-device').getByRole('button', { name: 'Close' }).click();
    await until(async () => (await dialog.count()) === 0);
    await page.clock.runFor(3000);
    assert.equal(called(bridge, 'PendingDeviceLink').length, 0);
    await close();
  });
});
