// Page tests of the feature screens (device linking, backups, the local agent and updates), with
// the bridge's calls scripted here and its events injected, against the served dist/. Every
// scenario also watches the console, the debug log's calls and local storage for the secrets the
// screens handle.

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

const kStart = new Date('2030-01-01T09:00:00Z');

// Secrets that must never leave the screen that shows or takes them.
const kRecoveryCode = 'K7QP-3MZT-W9XD-4FHB-R2NC-8VYJ-6GMA-TE5V-PQ4M-ZK3W-1BC0-HJ7N-SX2Y-9DRT';
const kCredential = 'vca_live_Zq8wX3nB7mK2pL9sR4tV6yH1jF5dG0cE';
const kVoiceKey = 'sk_3f9a7c2e1b8d4f6a0e5c9b7d2a1f8e3c';
const kSecrets = [kRecoveryCode, kCredential, kVoiceKey];

/**
 * A workspace scripted through the bridge, on a paused page clock; `over` replaces or adds
 * answers, `workspace` adds to the workspace record. `close` also checks that no secret reached
 * the console, the debug log or local storage.
 */
async function workspace({ theme, over = {}, workspace: extra = {}, clock = true, init, updates } = {}) {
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
      workspaces: [{ id: 'w1', name: 'Harbor', initials: 'HA', admin: true, ...(typeof extra === 'function' ? extra() : extra) }],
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
  if (init) await page.addInitScript(init);
  // The updater's calls share method names with the chat service's, so they are answered apart.
  const updateCalls = [];
  if (updates) {
    await page.route('**/__vostrel/call', async (route) => {
      const { name, args } = JSON.parse(route.request().postData() ?? '{}');
      if (!String(name).startsWith('UpdateService.')) return route.fallback();
      updateCalls.push(name.slice('UpdateService.'.length));
      const answer = updates[name.slice('UpdateService.'.length)];
      try {
        return route.fulfill({ json: { result: (await answer?.(...args)) ?? null } });
      } catch (error) {
        return route.fulfill({ json: { error: String(error?.message ?? error) } });
      }
    });
  }
  await page.goto(harness.url);
  await page.getByTestId('workspace').waitFor();
  return {
    page,
    bridge,
    updateCalls,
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

/** Moves the page clock a second and waits for the next poll to be answered and taken in. */
async function nextPoll(page, bridge, count) {
  const answered = page.waitForResponse((r) => r.url().endsWith('/__vostrel/call') && (r.request().postData() ?? '').includes('PendingDeviceLink'));
  await page.clock.runFor(1000);
  await bridge.seen('PendingDeviceLink', count);
  await answered;
  await new Promise((r) => setTimeout(r, 50));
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

const kSince = Date.UTC(2029, 11, 1, 12, 0, 0);
function notice(extra = {}) {
  return { orgName: 'Harbor Ltd', sinceMs: kSince, retentionDays: 365, includeFiles: true, fingerprint: '9f3ab21c 77e0d4a5', ...extra };
}
/** Marks a notice as confirmed before the page loads, as an earlier "I understand" would have. */
const confirmed = (n) => `localStorage.setItem('vostrel:backup-notice:w1:${n.sinceMs}:${n.retentionDays}', '1')`;

describe('backups as members see them', { skip: external && 'scripts every call' }, () => {
  it('shows the first-time notice until "I understand", and again for a new retention', async () => {
    let current = notice();
    const { page, close } = await workspace({ workspace: () => ({ backups: current }) });
    const dialog = page.getByRole('dialog', { name: 'Harbor Ltd now keeps backups of Vostrel' });
    await dialog.getByText("in Harbor Ltd's workspace is kept in an encrypted backup", { exact: false }).waitFor();
    await dialog.getByText('for 1 year.', { exact: false }).waitFor();
    // It cannot be dismissed.
    await page.keyboard.press('Escape');
    await page.mouse.click(5, 5);
    assert.equal(await dialog.getByRole('button', { name: 'Close' }).count(), 0);
    await new Promise((r) => setTimeout(r, 100));
    assert.ok(await dialog.isVisible());

    await dialog.getByRole('button', { name: 'I understand' }).click();
    await until(async () => (await dialog.count()) === 0);
    assert.equal(await page.evaluate((k) => localStorage.getItem(k), `vostrel:backup-notice:w1:${kSince}:365`), '1');

    await page.reload();
    await page.getByTestId('backup-banner').waitFor();
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(await page.getByRole('dialog').count(), 0);

    current = notice({ retentionDays: 730 });
    await page.reload();
    await page.getByRole('dialog', { name: 'Harbor Ltd now keeps backups of Vostrel' }).getByText('for 2 years.', { exact: false }).waitFor();
    await close();
  });

  it('shows the banner and its details, and asks for the history', async () => {
    const n = notice({ keyProblem: 'The organisation\'s backup key changed in a way this device cannot verify.', hasBackup: true, restores: [{ atMs: kSince + 86400000, grantedBy: 'Hana Kim' }, { atMs: kSince + 2 * 86400000, grantedBy: '' }] });
    const { page, bridge, close } = await workspace({
      workspace: { backups: n },
      init: confirmed(n),
      over: {
        RequestHistoryRestore: polls(() => {
          throw new Error('error calling method: ChatService.RequestHistoryRestore: No admin holds the key right now.');
        }, null),
      },
    });
    const banner = page.getByTestId('backup-banner');
    await banner.getByText("Harbor Ltd keeps a backup of this conversation. Harbor Ltd's admins can read it, including messages that are later edited or deleted, for 1 year.").waitFor();
    await banner.getByRole('img', { name: 'Key problem' }).waitFor();
    await banner.getByRole('button', { name: 'Details' }).click();
    const dialog = page.getByRole('dialog', { name: 'Harbor Ltd backs up Vostrel' });
    await dialog.getByRole('alert').filter({ hasText: 'cannot verify' }).waitFor();
    await dialog.getByText('1 year, files included.').waitFor();
    await dialog.getByText('— by Hana Kim', { exact: false }).waitFor();
    await dialog.getByText('— by an admin', { exact: false }).waitFor();
    await dialog.getByRole('button', { name: 'Ask for my history' }).click();
    await dialog.getByText('No admin holds the key right now.').waitFor();
    await dialog.getByRole('button', { name: 'Ask for my history' }).click();
    await dialog.getByRole('button', { name: 'Asked — an admin will see it' }).waitFor();
    assert.deepEqual(called(bridge, 'RequestHistoryRestore'), [['w1'], ['w1']]);
    await close();
  });
});

function overview(extra = {}) {
  return { enabled: true, notice: notice({ admin: true, keyHolder: true }), rotationRecommended: false, keyHolders: [], holderRequests: [], restoreRequests: [], members: [], ...extra };
}

const kHolders = [
  { user_id: 'u1', device_id: 3, email: 'ada@harbor.test', name: 'Ada Park', device_name: 'desk', since_ms: kSince },
  { user_id: 'u2', device_id: 7, email: 'hk@harbor.test', name: '', device_name: '', since_ms: kSince },
];

async function openAdmin(page) {
  await openFromMenu(page, 'Organisation backups');
  const dialog = page.getByRole('dialog', { name: 'Organisation backups' });
  await dialog.getByText('Harbor', { exact: true }).waitFor();
  return dialog;
}

describe('the admins\' backup dialog', { skip: external && 'scripts every call' }, () => {
  const kStates = [
    {
      name: 'backups off',
      overview: { enabled: false },
      texts: ['Nothing from before today is included.', 'Keep files too (up to 5 GB per person)', 'Zav cannot recover it.'],
      absent: ['Who holds the key'],
      act: async (dialog) => dialog.getByRole('button', { name: 'Switch on backups' }).click(),
      method: 'EnableBackups',
      args: ['w1', 365, true],
    },
    {
      name: 'no key on this device',
      overview: {
        notice: notice({ admin: true, keyHolder: false }),
        rotationRecommended: true,
        keyHolders: kHolders,
        members: [{ user_id: 'u2', email: 'hk@harbor.test', name: 'Hana Kim', bytes: 10, last_commit_ms: 0, is_member: true, held: false }],
      },
      texts: ['This device does not hold the key', 'Ask an admin whose device holds it to approve this one, or enter the recovery code.', 'Ada Park — desk', 'hk@harbor.test — device 7'],
      absent: ['Replace the backup key', 'Fewer than two devices hold the key.'],
      // Only a device that holds the key can export.
      absentButtons: ['Export', 'Replace the key'],
      act: async (dialog) => {
        const field = dialog.getByLabel('Recovery code');
        assert.equal(await field.getAttribute('placeholder'), 'XXXX-XXXX-…');
        const use = dialog.getByRole('button', { name: 'Use code' });
        await field.fill('  ' + 'A'.repeat(49) + '  ');
        assert.ok(await use.isDisabled());
        await field.fill('  ' + kRecoveryCode + '  ');
        await use.click();
      },
      method: 'AdoptBackupRecoveryCode',
      args: ['w1', kRecoveryCode],
    },
    {
      name: 'a rotation recommended',
      overview: { rotationRecommended: true, keyHolders: kHolders.slice(0, 1) },
      texts: ['Somebody who held the key is no longer an admin.', 'Fewer than two devices hold the key. If this one is lost, only the recovery code can open the backups.', 'Nothing has been backed up yet.'],
      absent: ['This device does not hold the key'],
      act: async (dialog) => dialog.getByRole('button', { name: 'Replace the key' }).click(),
      method: 'RotateBackupKey',
      args: ['w1'],
    },
    {
      name: 'requests and members',
      overview: {
        keyHolders: kHolders,
        restoreRequests: [{ id: 'r1', user_id: 'u3', email: 'noah@harbor.test', name: '', device_name: '', device_created_at_ms: kSince, created_at_ms: kSince }],
        holderRequests: [{ id: 'h1', email: 'hk@harbor.test', name: 'Hana Kim', device_name: '', created_at_ms: kSince }],
        members: [
          { user_id: 'u3', email: 'noah@harbor.test', name: 'Noah Hill', bytes: 1536, last_commit_ms: 0, is_member: false, held: true },
          { user_id: 'u2', email: 'hk@harbor.test', name: '', bytes: 3 * 1024 * 1024, last_commit_ms: kSince, is_member: true, held: false },
        ],
      },
      texts: ['noah@harbor.test — a new device', 'Hana Kim — a device', 'Holding the key means being able to read every backed-up conversation.', 'Noah Hill (left) · held', '2 KB · last backed up never', '“Keep” holds a person'],
      absent: ['Fewer than two devices hold the key.', 'Nothing has been backed up yet.'],
      act: async (dialog) => dialog.getByTestId('backup-member').filter({ hasText: 'Noah Hill' }).getByRole('button', { name: 'Release' }).click(),
      method: 'HoldBackup',
      args: ['w1', 'u3', false, ''],
    },
  ];
  for (const c of kStates) {
    it(`shows ${c.name}, with a failed action in its red box and the overview read again`, async () => {
      const { page, bridge, close } = await workspace({
        over: {
          BackupOverview: () => overview(c.overview),
          [c.method]: () => {
            throw new Error(`error calling method: ChatService.${c.method}: The server refused it.`);
          },
        },
      });
      const dialog = await openAdmin(page);
      for (const text of c.texts) await dialog.getByText(text, { exact: false }).first().waitFor();
      for (const text of c.absent) assert.equal(await dialog.getByText(text, { exact: false }).count(), 0, text);
      for (const name of c.absentButtons ?? []) assert.equal(await dialog.getByRole('button', { name }).count(), 0, name);
      await c.act(dialog);
      await dialog.getByTestId('backup-error').filter({ hasText: 'The server refused it.' }).waitFor();
      assert.deepEqual(called(bridge, c.method), [c.args]);
      await until(async () => called(bridge, 'BackupOverview').length === 2);
      await close();
    });
  }

  it('saves settings, noting a raised retention, and exports a member', async () => {
    const { page, bridge, close } = await workspace({
      over: {
        BackupOverview: () => overview({ keyHolders: kHolders, members: [{ user_id: 'u2', email: 'hk@harbor.test', bytes: 10, last_commit_ms: kSince, is_member: true, held: false }] }),
        SetBackupSettings: () => null,
        ExportMemberBackup: () => '/home/ada/Downloads/Vostrel backup u2',
        HoldBackup: () => null,
      },
    });
    const dialog = await openAdmin(page);
    const settings = dialog.getByRole('region', { name: 'Settings' });
    const save = settings.getByRole('button', { name: 'Save' });
    assert.ok(await save.isDisabled());
    await settings.getByRole('combobox').selectOption({ label: '180 days' });
    assert.equal(await settings.getByText('Everybody will be shown the notice again.').count(), 0);
    await settings.getByRole('combobox').selectOption({ label: '2 years' });
    await settings.getByText('Everybody will be shown the notice again.').waitFor();
    await settings.getByRole('checkbox').uncheck();
    await save.click();
    await until(async () => called(bridge, 'SetBackupSettings').length === 1);
    assert.deepEqual(called(bridge, 'SetBackupSettings'), [['w1', 730, false]]);

    const row = dialog.getByTestId('backup-member');
    await row.getByRole('button', { name: 'Keep' }).click();
    await until(async () => called(bridge, 'HoldBackup').length === 1);
    assert.deepEqual(called(bridge, 'HoldBackup'), [['w1', 'u2', true, 'kept by an admin']]);
    await row.getByRole('button', { name: 'Export' }).click();
    await dialog.getByText('Saved to /home/ada/Downloads/Vostrel backup u2').waitFor();
    await close();
  });

  it('switches backups on, shows the code once and checks three groups of it before "Done"', async () => {
    let enabled = false;
    const { page, bridge, close } = await workspace({
      over: {
        BackupOverview: () => (enabled ? overview({ keyHolders: kHolders }) : { enabled: false }),
        EnableBackups: () => {
          enabled = true;
          return kRecoveryCode;
        },
      },
    });
    const dialog = await openAdmin(page);
    await dialog.getByRole('combobox').selectOption({ label: '2 years' });
    await dialog.getByRole('checkbox').uncheck();
    await dialog.getByRole('button', { name: 'Switch on backups' }).click();
    assert.equal(await dialog.getByTestId('recovery-code-text').textContent(), kRecoveryCode);
    assert.deepEqual(called(bridge, 'EnableBackups'), [['w1', 730, false]]);

    // Only "Done" leaves the code's screen.
    await page.keyboard.press('Escape');
    await page.mouse.click(5, 5);
    assert.equal(await dialog.getByRole('button', { name: 'Close' }).count(), 0);
    await new Promise((r) => setTimeout(r, 100));
    assert.ok(await dialog.getByTestId('recovery-code-text').isVisible());

    await dialog.getByRole('button', { name: 'I have written it down' }).click();
    await dialog.getByText('To check, type these groups from the code.').waitFor();
    const groups = kRecoveryCode.split('-');
    const fields = dialog.getByRole('textbox', { name: /^Group \d+$/ });
    assert.equal(await fields.count(), 3);
    const numbers = [];
    for (let i = 0; i < 3; i++) numbers.push(Number((await fields.nth(i).getAttribute('aria-label')).split(' ')[1]));
    assert.equal(new Set(numbers).size, 3);
    assert.deepEqual([...numbers].sort((a, b) => a - b), numbers);
    assert.equal(await fields.nth(0).getAttribute('maxlength'), '4');

    const done = dialog.getByRole('button', { name: 'Done' });
    await fields.nth(0).fill(groups[numbers[0] - 1].toLowerCase());
    await fields.nth(1).fill(groups[numbers[1] - 1]);
    await fields.nth(2).fill(groups[(numbers[2] % groups.length)]);
    assert.ok(await done.isDisabled());
    // Going back to the code keeps the same groups to check.
    await dialog.getByRole('button', { name: 'Show the code again' }).click();
    await dialog.getByRole('button', { name: 'I have written it down' }).click();
    for (let i = 0; i < 3; i++) assert.equal(await fields.nth(i).getAttribute('aria-label'), `Group ${numbers[i]}`);
    for (let i = 0; i < 3; i++) await fields.nth(i).fill(groups[numbers[i] - 1].toLowerCase());
    await done.click();
    await dialog.getByRole('region', { name: 'Who holds the key' }).waitFor();
    assert.equal(await page.getByText(kRecoveryCode).count(), 0);
    assert.ok(!(await page.content()).includes(kRecoveryCode));
    await close();
  });
});

const kPreview = ['#!/bin/sh', 'rm -rf ./build && make <all> "&" \'quoted\'', ...Array.from({ length: 60 }, (_, i) => `echo line ${i} ${'x'.repeat(120)}`)].join('\n');

function agentState(extra = {}, settings = {}) {
  return {
    configured: true,
    settings: { enabled: true, folder: '/work/app', owners: ['ada@harbor.test'], from: [], ignoreMail: false, joinCalls: false, noComputer: true, email: 'bot@harbor.test', name: 'Harbor bot', ...settings },
    running: true,
    connected: true,
    error: '',
    claudePath: '/usr/local/bin/claude',
    pending: [],
    callsAvailable: true,
    hasVoiceKey: false,
    ...extra,
  };
}

describe('the local agent', { skip: external && 'scripts every call' }, () => {
  it('goes from not set up to answering, and follows "agent:state"', async () => {
    const { page, bridge, close } = await workspace({
      over: {
        LocalAgent: () => ({ configured: false, claudePath: '/usr/local/bin/claude', pending: [] }),
        AdminURL: () => 'https://admin.harbor.test/',
        ChooseAgentFolder: polls('', '/work/app'),
        SetUpLocalAgent: () => agentState(),
        SetLocalAgentVoiceKey: () => agentState({ hasVoiceKey: true }, { joinCalls: true }),
      },
    });
    await openFromMenu(page, 'Local agent');
    const dialog = page.getByRole('dialog', { name: 'Local agent' });
    await dialog.getByText('Closing the window keeps it in the system tray.').waitFor();
    await dialog.getByText('Uses Claude Code at /usr/local/bin/claude, signed in as you.').waitFor();
    await dialog.getByRole('button', { name: 'Open the admin console' }).waitFor();
    const turnOn = dialog.getByRole('button', { name: 'Turn it on' });
    assert.equal(await dialog.getByLabel('Who can approve what it does').inputValue(), kMe.email);
    await dialog.getByLabel('Credential').fill(kCredential);
    assert.equal(await dialog.getByLabel('Credential').getAttribute('type'), 'password');
    assert.ok(await turnOn.isDisabled());
    // An empty answer from the folder dialog changes nothing.
    await dialog.getByRole('button', { name: 'Choose…' }).click();
    await bridge.seen('ChooseAgentFolder');
    await dialog.getByText('No folder chosen').waitFor();
    await dialog.getByRole('button', { name: 'Choose…' }).click();
    await dialog.getByText('/work/app').waitFor();
    await dialog.getByLabel('Who can approve what it does').fill('ada@harbor.test, , hk@harbor.test ');
    await turnOn.click();
    await dialog.getByTestId('agent-status').getByText('Answering · bot@harbor.test').waitFor();
    assert.deepEqual(called(bridge, 'SetUpLocalAgent'), [[kCredential, '/work/app', ['ada@harbor.test', 'hk@harbor.test']]]);

    bridge.emit('agent:state', agentState({ running: false, connected: false, error: 'Claude Code stopped.' }));
    await dialog.getByTestId('agent-status').getByText('Stopped').waitFor();
    await dialog.getByText('Claude Code stopped.').waitFor();

    // The voice key goes to the system keyring and leaves the field.
    await dialog.getByLabel('Join voice calls when asked').check();
    await dialog.getByText("It can't join calls until a key is saved. The key is kept in the system keyring, never in the settings file.").waitFor();
    await dialog.getByLabel('ElevenLabs API key').fill('  ' + kVoiceKey + ' ');
    await dialog.getByRole('button', { name: 'Save key' }).click();
    await dialog.getByText('A key is saved in the system keyring. Paste a new one to replace it.').waitFor();
    assert.deepEqual(called(bridge, 'SetLocalAgentVoiceKey'), [[kVoiceKey]]);
    assert.equal(await dialog.getByLabel('ElevenLabs API key').inputValue(), '');
    assert.equal(await dialog.getByLabel('ElevenLabs API key').getAttribute('placeholder'), '••••••••');
    await close();
  });

  it('answers a permission from the strip, its preview shown whole; "agent:open" opens the dialog', async () => {
    const permission = { id: 'p1', channelId: 'c1', tool: 'Bash', preview: kPreview, expires: '2030-01-01T09:05:00Z' };
    const { page, bridge, close } = await workspace({
      over: {
        LocalAgent: () => agentState({ pending: [permission] }),
        AnswerAgentPermission: polls(() => {
          throw new Error('error calling method: ChatService.AnswerAgentPermission: That request has expired.');
        }, agentState()),
      },
    });
    const strip = page.getByTestId('agent-strip');
    await strip.getByText('Your agent wants to use Bash').waitFor();
    assert.equal(await strip.getByTestId('agent-preview').textContent(), kPreview);
    const box = await strip.getByTestId('agent-preview').evaluate((e) => ({ scroll: e.scrollHeight > e.clientHeight, overflow: getComputedStyle(e).overflow }));
    assert.ok(box.scroll, 'a long preview scrolls in its box');
    assert.equal(box.overflow, 'auto');
    await strip.getByRole('button', { name: 'Allow' }).click();
    await strip.getByText('That request has expired.').waitFor();
    // The failed change read the state again.
    await until(async () => called(bridge, 'LocalAgent').length === 2);
    await strip.getByRole('button', { name: 'Allow' }).click();
    await until(async () => (await strip.count()) === 0);
    assert.deepEqual(called(bridge, 'AnswerAgentPermission'), [
      ['p1', true],
      ['p1', true],
    ]);

    bridge.emit('agent:open', 'p2');
    const dialog = page.getByRole('dialog', { name: 'Local agent' });
    await dialog.getByTestId('agent-status').getByText('Answering · bot@harbor.test').waitFor();
    await close();
  });

  it('reloads the state after a failed change and shows the failure', async () => {
    let enabled = true;
    const { page, bridge, close } = await workspace({
      over: {
        LocalAgent: () => agentState({ running: enabled, connected: enabled }, { enabled, email: '' }),
        SetLocalAgentEnabled: () => {
          enabled = false;
          throw new Error('error calling method: ChatService.SetLocalAgentEnabled: The agent could not stop cleanly.');
        },
        UpdateLocalAgent: (settings) => agentState({}, settings),
      },
    });
    await openFromMenu(page, 'Local agent');
    const dialog = page.getByRole('dialog', { name: 'Local agent' });
    // Without an e-mail the line has no separator.
    await dialog.getByTestId('agent-status').getByText('Answering', { exact: true }).waitFor();
    await dialog.getByRole('button', { name: 'Turn off' }).click();
    await dialog.getByTestId('agent-error').getByText('The agent could not stop cleanly.').waitFor();
    await dialog.getByRole('button', { name: 'Turn on' }).waitFor();
    await dialog.getByTestId('agent-status').getByText('Off').waitFor();
    assert.equal(called(bridge, 'LocalAgent').length, 2);

    const save = dialog.getByRole('button', { name: 'Save' });
    assert.ok(await save.isDisabled());
    await dialog.getByLabel('Only answer these people').fill(' hk@harbor.test ,noah@harbor.test,, ');
    await dialog.getByLabel('Answer its email').uncheck();
    await dialog.getByLabel('Use its own computer').check();
    await save.click();
    await until(async () => called(bridge, 'UpdateLocalAgent').length === 1);
    const [sent] = called(bridge, 'UpdateLocalAgent')[0];
    assert.deepEqual({ from: sent.from, ignoreMail: sent.ignoreMail, noComputer: sent.noComputer, folder: sent.folder }, { from: ['hk@harbor.test', 'noah@harbor.test'], ignoreMail: true, noComputer: false, folder: '/work/app' });
    await until(async () => await save.isDisabled());
    await close();
  });
});

function updateState(extra = {}) {
  return { supported: true, current: '1.4.0', status: 'idle', canInstall: false, canMove: false, ...extra };
}

describe('the update panel', { skip: external && 'scripts every call' }, () => {
  const kSamples = [
    { query: 'update', button: 'Restart to update', note: null, check: true },
    { query: 'update=move', button: 'Move to Applications', note: 'Installs 1.5.0 in your applications folder and reopens Vostrel from there, so later updates are one click.' },
  ];
  for (const c of kSamples) {
    it(`shows the sample update of ?${c.query}, marks it installing, and checks to "preview"`, async () => {
      const { page, close } = await harness.openPage();
      await page.clock.install({ time: kStart });
      await page.goto(harness.url + '?' + c.query);
      const card = page.getByTestId('update-card');
      await card.getByText('Update available').waitFor();
      await card.getByText('Vostrel 1.5.0 is ready. You have preview.').waitFor();
      if (c.note) await card.getByText(c.note).waitFor();
      else assert.equal(await card.getByText('Installs', { exact: false }).count(), 0);
      await card.getByRole('button', { name: c.button }).click();
      await card.getByText('Updating to 1.5.0…').waitFor();

      if (!c.check) return close();
      // The menu's check waits while an install is under way; a new page has the sample again.
      await page.reload();
      await card.getByText('Update available').waitFor();
      // The preview's backups start when the page loads, so its notice is a new one.
      const understand = page.getByRole('button', { name: 'I understand' });
      await new Promise((r) => setTimeout(r, 200));
      if ((await understand.count()) > 0) await understand.click();
      // The page's clock stands still from here, so that how long the notice stays is measured
      // on it alone, however slowly the page runs.
      await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
      await openFromMenu(page, 'Check for updates');
      const notice = page.getByTestId('update-notice');
      await notice.getByText('Vostrel is up to date (preview).').waitFor();
      assert.equal(await card.count(), 0);
      await page.clock.runFor(5900);
      assert.equal(await notice.count(), 1);
      await page.clock.runFor(200);
      await until(async () => (await notice.count()) === 0);
      await close();
    });
  }

  it('takes events over a late first answer, ignores a failed install, and shows a failed check\'s sentence', async () => {
    let answerState;
    const late = new Promise((resolve) => (answerState = resolve));
    const { page, bridge, updateCalls, close } = await workspace({
      clock: false,
      updates: {
        State: () => late,
        Install: () => {
          throw new Error('error calling method: UpdateService.Install: busy');
        },
        Check: () => {
          throw new Error('error calling method: UpdateService.Check: Could not reach the update server.');
        },
      },
    });
    await page.clock.install({ time: kStart });
    await until(async () => updateCalls.filter((n) => n === 'State').length >= 2);
    bridge.emit('update:state', updateState({ status: 'available', available: '1.5.0', canInstall: true, download: 'https://downloads.harbor.test/v.tar.gz' }));
    const card = page.getByTestId('update-card');
    await card.getByText('Vostrel 1.5.0 is ready. You have 1.4.0.').waitFor();
    assert.equal(await card.getByRole('button', { name: 'Download' }).count(), 0);
    // The first answer, arriving after the event, is not taken.
    answerState(updateState());
    await new Promise((r) => setTimeout(r, 200));
    await card.getByText('Update available').waitFor();

    await card.getByRole('button', { name: 'Restart to update' }).click();
    await until(async () => updateCalls.includes('Install'));
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(await page.getByText('busy').count(), 0);
    bridge.emit('update:state', updateState({ status: 'error', available: '1.5.0', canInstall: true, download: 'https://downloads.harbor.test/v.tar.gz', error: 'The new copy could not be started.' }));
    await card.getByText('Update failed').waitFor();
    await card.getByText('The new copy could not be started.').waitFor();
    await card.getByRole('button', { name: 'Try again' }).waitFor();
    await card.getByRole('button', { name: 'Download' }).waitFor();

    bridge.emit('update:state', updateState());
    await until(async () => (await card.count()) === 0);
    await openFromMenu(page, 'Check for updates');
    const notice = page.getByTestId('update-notice');
    await notice.getByText('Could not reach the update server.', { exact: true }).waitFor();
    await page.clock.runFor(6100);
    await until(async () => (await notice.count()) === 0);
    await close();
  });
});

// Each scene opens a screen in the state a screenshot should show and saves it with `snap`, once
// per theme. A scene waits for the texts that mark its state, so a screen that breaks fails here
// instead of saving a picture of something else.
const kScenes = [
  {
    name: 'link',
    // A function, so that each theme's page starts its polls afresh.
    over: () => ({ OpenDeviceLink: () => ticket(), PendingDeviceLink: polls(waiting, claimed) }),
    show: async (page, snap, bridge) => {
      await openFromMenu(page, 'Link a device');
      const dialog = page.getByRole('dialog', { name: 'Link a device' });
      await dialog.getByText('Waiting for a device to scan it…').waitFor();
      await dialog.getByRole('img', { name: 'QR code' }).waitFor();
      await snap('link-code');
      await nextPoll(page, bridge, 1);
      await nextPoll(page, bridge, 2);
      await dialog.getByTestId('link-fingerprint').waitFor();
      await snap('link-claimed');
    },
  },
  {
    name: 'backup notice',
    workspace: { backups: notice() },
    show: async (page, snap) => {
      await page.getByRole('dialog', { name: 'Harbor Ltd now keeps backups of Vostrel' }).getByRole('button', { name: 'I understand' }).waitFor();
      await snap('backup-notice');
    },
  },
  {
    name: 'backup banner and details',
    workspace: { backups: notice({ hasBackup: true, restores: [{ atMs: kSince + 86400000, grantedBy: 'Hana Kim' }] }) },
    init: confirmed(notice()),
    show: async (page, snap) => {
      await page.getByTestId('backup-banner').getByRole('button', { name: 'Details' }).waitFor();
      await snap('backup-banner');
      await page.getByTestId('backup-banner').getByRole('button', { name: 'Details' }).click();
      await page.getByRole('dialog', { name: 'Harbor Ltd backs up Vostrel' }).getByText('1 year, files included.').waitFor();
      await snap('backup-details');
    },
  },
  {
    name: 'backup admin dialog',
    over: {
      BackupOverview: () =>
        overview({
          keyHolders: kHolders,
          holderRequests: [{ id: 'h1', email: 'hk@harbor.test', name: 'Hana Kim', device_name: '', created_at_ms: kSince }],
          members: [
            { user_id: 'u3', email: 'noah@harbor.test', name: 'Noah Hill', bytes: 1536, last_commit_ms: 0, is_member: false, held: true },
            { user_id: 'u2', email: 'hk@harbor.test', name: '', bytes: 3 * 1024 * 1024, last_commit_ms: kSince, is_member: true, held: false },
          ],
        }),
    },
    show: async (page, snap) => {
      const dialog = await openAdmin(page);
      await dialog.getByRole('region', { name: 'Who holds the key' }).waitFor();
      await snap('backup-admin');
    },
  },
  {
    name: 'recovery code and its check',
    over: { BackupOverview: () => ({ enabled: false }), EnableBackups: () => kRecoveryCode },
    show: async (page, snap) => {
      const dialog = await openAdmin(page);
      await dialog.getByRole('button', { name: 'Switch on backups' }).click();
      await dialog.getByTestId('recovery-code-text').waitFor();
      await snap('backup-recovery-code');
      await dialog.getByRole('button', { name: 'I have written it down' }).click();
      await dialog.getByText('To check, type these groups from the code.').waitFor();
      await snap('backup-code-check');
    },
  },
  {
    name: 'the local agent',
    over: {
      LocalAgent: () => agentState({ pending: [{ id: 'p1', channelId: 'c1', tool: 'Bash', preview: kPreview, expires: '2030-01-01T09:05:00Z' }] }),
    },
    show: async (page, snap) => {
      const strip = page.getByTestId('agent-strip');
      await strip.getByText('Your agent wants to use Bash').waitFor();
      // The strip leaves the composer usable.
      const [a, b] = [await strip.boundingBox(), await page.getByTestId('composer').boundingBox()];
      assert.ok(a.y + a.height <= b.y || b.y + b.height <= a.y || a.x + a.width <= b.x || b.x + b.width <= a.x, 'the strip covers the composer');
      await snap('agent-permission');
      await openFromMenu(page, 'Local agent');
      await page.getByRole('dialog', { name: 'Local agent' }).getByTestId('agent-status').waitFor();
      await snap('agent-dialog');
    },
  },
  {
    name: 'the local agent not set up',
    over: { LocalAgent: () => ({ configured: false, claudePath: '/usr/local/bin/claude', pending: [] }), AdminURL: () => 'https://admin.harbor.test/' },
    show: async (page, snap) => {
      await openFromMenu(page, 'Local agent');
      await page.getByRole('dialog', { name: 'Local agent' }).getByRole('button', { name: 'Open the admin console' }).waitFor();
      await snap('agent-setup');
    },
  },
  {
    name: 'the update card',
    updates: { State: () => updateState({ status: 'available', available: '1.5.0', canInstall: true, download: 'https://downloads.harbor.test/v.tar.gz' }) },
    show: async (page, snap) => {
      await page.getByTestId('update-card').getByRole('button', { name: 'Restart to update' }).waitFor();
      await snap('update-card');
    },
  },
];

describe('the feature screens in light and dark', { skip: external && 'scripts every call' }, () => {
  for (const scene of kScenes) {
    it(`saves ${scene.name}`, async () => {
      for (const theme of ['light', 'dark']) {
        const over = typeof scene.over === 'function' ? scene.over() : scene.over;
        const { page, bridge, close } = await workspace({ theme, over, workspace: scene.workspace, init: scene.init, updates: scene.updates });
        await scene.show(page, (name) => harness.shot(page, `${name}-${theme}`), bridge);
        await close();
      }
    });
  }
});
