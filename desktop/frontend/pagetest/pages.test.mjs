// Page tests: Debian's chromium, driven by playwright-core, against the built page.
//
// VOSTREL_PAGE_URL names the page to test (through the native bridge, say); without it the
// built dist/ is served on 127.0.0.1 and the scenarios that need a stand-in for the native
// side install one. Screenshots go to VOSTREL_SCREENSHOT_DIR (default: test-output/).

import assert from 'node:assert/strict';
import { readdir } from 'node:fs/promises';
import { dirname, join, resolve } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

import { routeBridge } from './bridge.mjs';
import { installFakeShell } from './fake_shell.mjs';
import { external, startHarness, until } from './harness.mjs';

const kDist = resolve(dirname(fileURLToPath(import.meta.url)), '..', 'dist');
const kPreviewBanner = 'Preview data — nothing here has been sent or received.';

let harness;
let target;

before(async () => {
  harness = await startHarness({ serve: !external });
  target = external ? process.env.VOSTREL_PAGE_URL : harness.url;
});

after(async () => {
  await harness?.stop();
});

/** The target page with extra query keys, keeping the ones it has (a bridge token). */
function pageUrl(extra = {}) {
  const url = new URL(target);
  for (const [key, value] of Object.entries(extra)) url.searchParams.set(key, value);
  return url.toString();
}

/** A fresh page from the harness; `shell` installs the stand-in native side before any script. */
async function openPage({ theme, shell, width, height } = {}) {
  const opened = await harness.openPage({ theme, width, height });
  if (shell) await opened.page.context().addInitScript(installFakeShell, shell);
  return opened;
}

const shot = (page, name) => harness.shot(page, name);

function account(id, label, stage, extra = {}) {
  return { id, label, initials: label.slice(0, 2).toUpperCase(), email: '', serverUrl: '', stage, connected: stage === 'ready', unread: 0, active: false, ...extra };
}

function stateOf(stage, extra = {}) {
  return {
    accounts: [account('a1', 'Work', stage, { active: true })],
    activeId: 'a1',
    stage,
    email: '',
    serverUrl: 'https://chat.example.test',
    connected: false,
    preview: false,
    hasAccount: false,
    ...extra,
  };
}

const lead = (page) => page.getByTestId('lead');

const stateCalls = (page) =>
  page.evaluate(() => window.__fakeShell.calls.filter((c) => c.name === 'ChatService.State').length);

describe("the page's own preview", () => {
  it('opens the workspace frame with the preview banner, in light and dark', async () => {
    for (const theme of ['light', 'dark']) {
      const { page, close } = await openPage({ theme });
      await page.goto(pageUrl({ preview: '1' }));
      await page.getByTestId('workspace').waitFor();
      await page.getByText(kPreviewBanner).waitFor();
      assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), 'engineering');
      // The page's own sample; the native preview has a sample of its own.
      if (!external) await page.getByText('Release checklist', { exact: false }).waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), theme === 'dark');
      await shot(page, `workspace-${theme}`);
      await close();
    }
  });

  it('switches channels and toggles the stored theme with the d key', async () => {
    const { page, close } = await openPage();
    await page.goto(pageUrl({ preview: '1' }));
    await page.getByRole('button', { name: 'general' }).click();
    await page.getByRole('heading', { level: 1, name: 'general' }).waitFor();
    if (!external) await page.getByText('Coffee machine', { exact: false }).waitFor();
    await page.keyboard.press('d');
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), true);
    assert.equal(await page.evaluate(() => localStorage.getItem('theme')), 'dark');
    await close();
  });
});

describe('sign-in screens', { skip: external && 'needs the stand-in shell' }, () => {
  it('creates a local database when locked without an account, then asks to sign in', async () => {
    const { page, close } = await openPage({ shell: { state: stateOf('locked') } });
    await page.goto(pageUrl());
    await lead(page).waitFor();
    assert.equal(await lead(page).textContent(), 'Choose a passphrase. It encrypts everything this device keeps.');
    const create = page.getByRole('button', { name: 'Create local database' });
    assert.equal(await create.isDisabled(), true);
    await page.getByText('There is no recovery.', { exact: false }).waitFor();
    assert.equal(await page.getByText('Other accounts on this device').count(), 0);
    await page.getByLabel('Passphrase').fill('correct horse');
    assert.equal(await create.isEnabled(), true);
    await create.click();
    await page.getByText('Sign in to your workspace.').waitFor();
    assert.equal(await page.getByLabel('Server').inputValue(), 'https://chat.example.test');
    await close();
  });

  it('unlocks an existing account and shows a refusal in the red box', async () => {
    const { page, close } = await openPage({ shell: { state: stateOf('locked', { hasAccount: true }) } });
    await page.goto(pageUrl());
    await page.getByText('Unlock this device to carry on.').waitFor();
    assert.equal(await page.getByText('There is no recovery.', { exact: false }).count(), 0);
    await page.getByLabel('Passphrase').fill('wrong');
    await page.getByRole('button', { name: 'Unlock' }).click();
    await page.getByRole('alert').waitFor();
    assert.equal(await page.getByRole('alert').textContent(), 'That passphrase does not open this device.');
    await close();
  });

  it('signs in by e-mail code, without Zav while it is not enabled', async () => {
    for (const theme of ['light', 'dark']) {
      const { page, close } = await openPage({ theme, shell: { state: stateOf('signed-out') } });
      await page.goto(pageUrl());
      await page.getByText('Sign in to your workspace.').waitFor();
      await page.getByRole('button', { name: 'Send me a code' }).waitFor();
      assert.equal(await page.getByRole('button', { name: 'Sign in with Zav instead' }).count(), 0);
      assert.equal(await page.getByRole('button', { name: 'Send me a code' }).isDisabled(), true);
      await shot(page, `signin-${theme}`);
      if (theme === 'dark') {
        await close();
        continue;
      }
      await page.getByLabel('Email').fill('ada@example.test');
      await page.getByRole('button', { name: 'Send me a code' }).click();
      await page.getByText('We sent a code to ada@example.test.').waitFor();
      const code = page.getByLabel('Code');
      assert.equal(await code.getAttribute('placeholder'), '123456');
      assert.equal(await code.getAttribute('autocomplete'), 'one-time-code');
      await page.getByText('Signing in registers this device', { exact: false }).waitFor();
      await code.fill('424242');
      await page.getByRole('button', { name: 'Sign in', exact: true }).click();
      await page.getByTestId('workspace').waitFor();
      assert.equal(await page.getByText(kPreviewBanner).count(), 0);
      await close();
    }
  });

  it('offers Zav when it is enabled', async () => {
    const { page, close } = await openPage({ shell: { state: stateOf('signed-out'), zav: true } });
    await page.goto(pageUrl());
    await page.getByRole('button', { name: 'Sign in with Zav instead' }).click();
    await page.getByTestId('workspace').waitFor();
    const calls = await page.evaluate(() => window.__fakeShell.calls);
    assert.deepEqual(
      calls.filter((c) => c.name === 'ChatService.SignInWithZav'),
      [{ name: 'ChatService.SignInWithZav', args: ['https://chat.example.test'] }],
    );
    await close();
  });

  it('holds the controls while a session operation runs', async () => {
    const { page, close } = await openPage({
      shell: { state: stateOf('locked', { hasAccount: true }), hold: ['Unlock'] },
    });
    await page.goto(pageUrl());
    await page.getByLabel('Passphrase').fill('secret');
    const unlock = page.getByRole('button', { name: 'Unlock' });
    await unlock.click();
    await page.waitForFunction(() => window.__fakeShell.held.has('Unlock'));
    assert.equal(await unlock.isDisabled(), true);
    await page.getByRole('status', { name: 'Loading' }).waitFor();
    await page.evaluate(() => window.__fakeShell.release('Unlock'));
    await page.getByText('Sign in to your workspace.').waitFor();
    await close();
  });

  it('shows the link view with a QR code, and goes back to e-mail', async () => {
    const { page, close } = await openPage({ shell: { state: stateOf('signed-out') } });
    await page.goto(pageUrl());
    await page.getByRole('button', { name: 'Link this device from one you are signed in on' }).click();
    const qr = page.getByRole('img', { name: 'QR code' });
    await qr.waitFor();
    assert.equal(await qr.getAttribute('data-qr-text'), 'vostrel-link://v1/link-1?secret=secret-1');
    assert.equal(await lead(page).textContent(), 'Scan this with a device you are already signed in on.');
    await page.getByText('Waiting to be approved…').waitFor();
    await page.getByText('Link a device', { exact: true }).waitFor();
    await shot(page, 'signin-link-light');
    await page.getByRole('button', { name: 'Sign in with an email instead' }).click();
    await page.getByText('Sign in to your workspace.').waitFor();
    const calls = await page.evaluate(() => window.__fakeShell.calls.map((c) => c.name));
    assert.deepEqual(
      calls.filter((n) => /LinkSignIn/.test(n)),
      ['ChatService.StartLinkSignIn', 'ChatService.CompleteLinkSignIn', 'ChatService.CancelLinkSignIn'],
    );
    await close();
  });

  it('closes the link view by itself once the wait for approval ends', async () => {
    const { page, close } = await openPage({ shell: { state: stateOf('signed-out') } });
    await page.clock.install({ time: new Date('2030-01-01T09:00:00Z') });
    await page.clock.pauseAt(new Date('2030-01-01T09:00:01Z'));
    await page.goto(pageUrl());
    await page.getByRole('button', { name: 'Link this device from one you are signed in on' }).click();
    await page.getByText('Waiting to be approved…').waitFor();
    // The link was refused or expired: the session stays signed out.
    await page.evaluate(() => window.__fakeShell.resolveLink());
    await page.getByText('Finished waiting.').waitFor();
    await page.clock.runFor(1500);
    await page.getByText('Sign in to your workspace.').waitFor();
    assert.equal(await page.getByRole('img', { name: 'QR code' }).count(), 0);
    const calls = await page.evaluate(() => window.__fakeShell.calls.map((c) => c.name));
    assert.equal(calls.filter((n) => n === 'ChatService.CompleteLinkSignIn').length, 1);
    await close();
  });

  it('lists the other accounts and offers to discard an empty one', async () => {
    const state = stateOf('signed-out', {
      email: '',
      accounts: [
        account('a1', 'New account', 'signed-out', { active: true }),
        account('a2', 'Harbor', 'ready', { connected: true }),
        account('a3', 'Old job', 'locked'),
      ],
    });
    const { page, close } = await openPage({ shell: { state } });
    await page.goto(pageUrl());
    await page.getByText('Other accounts on this device').waitFor();
    const list = page.getByRole('listitem');
    assert.deepEqual(await list.allTextContents(), ['HAHarborsigned in', 'OLOld joblocked']);
    await page.getByRole('button', { name: 'Discard this empty account' }).waitFor();
    await page.getByRole('button', { name: /Harbor/ }).click();
    await page.getByTestId('workspace').waitFor();
    const calls = await page.evaluate(() => window.__fakeShell.calls);
    assert.deepEqual(
      calls.filter((c) => c.name === 'ChatService.SwitchAccount'),
      [{ name: 'ChatService.SwitchAccount', args: ['a2'] }],
    );
    await close();
  });
});

describe('session polling', { skip: external && 'needs the stand-in shell' }, () => {
  it('asks for state every 5 seconds while ready, and stops once signed out', async () => {
    const ready = stateOf('ready', { connected: true, hasAccount: true });
    ready.accounts[0].connected = true;
    const { page, close } = await openPage({ shell: { state: ready } });
    // Time stands still from the start, so only runFor moves the page's timers.
    await page.clock.install({ time: new Date('2030-01-01T09:00:00Z') });
    await page.clock.pauseAt(new Date('2030-01-01T09:00:01Z'));
    await page.goto(pageUrl());
    await page.getByTestId('workspace').waitFor();
    const first = await stateCalls(page);
    await page.clock.runFor(4900);
    assert.equal(await stateCalls(page), first);
    await page.clock.runFor(200);
    assert.equal(await stateCalls(page), first + 1);
    await page.clock.runFor(10000);
    assert.equal(await stateCalls(page), first + 3);

    await page.getByRole('button', { name: 'Your account' }).click();
    await page.getByRole('menuitem', { name: 'Sign out' }).click();
    await page.getByText('Sign in to your workspace.').waitFor();
    const afterSignOut = await stateCalls(page);
    await page.clock.runFor(20000);
    assert.equal(await stateCalls(page), afterSignOut);
    await close();
  });
});

describe('finding the native side', { skip: external && 'needs the stand-in shell' }, () => {
  it('waits for a shell whose first state fails, then signs in against it', async () => {
    const { page, close } = await openPage({ shell: { state: stateOf('signed-out'), stateFailures: 2 } });
    await page.clock.install({ time: new Date('2030-01-01T09:00:00Z') });
    await page.clock.pauseAt(new Date('2030-01-01T09:00:01Z'));
    // Even asked for the preview, a page with a shell waits for the shell.
    await page.goto(pageUrl({ preview: '1' }));
    await until(async () => (await stateCalls(page)) >= 1);
    await page.clock.runFor(500);
    await until(async () => (await stateCalls(page)) >= 2);
    assert.equal(await page.getByTestId('loading').count(), 1);
    await page.clock.runFor(1000);
    await page.getByText('Sign in to your workspace.').waitFor();
    assert.equal(await page.getByText(kPreviewBanner).count(), 0);
    await close();
  });

  it('shows the error screen when the shell never answers, and Retry tries again', async () => {
    const { page, close } = await openPage({ shell: { state: stateOf('signed-out'), stateFailures: 1000 } });
    await page.clock.install({ time: new Date('2030-01-01T09:00:00Z') });
    await page.clock.pauseAt(new Date('2030-01-01T09:00:01Z'));
    await page.goto(pageUrl());
    // The pauses between attempts grow: 0.5, 1 and 2 seconds, then the page gives up.
    for (const [attempts, pause] of [[1, 500], [2, 1000], [3, 2000]]) {
      await until(async () => (await stateCalls(page)) >= attempts);
      assert.equal(await stateCalls(page), attempts);
      await page.clock.runFor(pause - 1);
      assert.equal(await stateCalls(page), attempts);
      await page.clock.runFor(1);
    }
    await page.getByText('Vostrel could not start').waitFor();
    assert.equal(await stateCalls(page), 4);
    assert.equal(await page.getByTestId('start-error').textContent(), 'The app is still starting.');
    assert.equal(await page.getByTestId('workspace').count(), 0);
    await page.evaluate(() => {
      window.__fakeShell.healed = true;
    });
    await page.getByRole('button', { name: 'Retry' }).click();
    await page.getByText('Sign in to your workspace.').waitFor();
    await close();
  });
});

// ---- the composer ----

const composerBox = (page) => page.getByRole('textbox', { name: 'Message' });
/** The editor's text as drawn (hidden markers are not in it). */
const drawn = (page) =>
  composerBox(page).evaluate((el) =>
    [...el.querySelectorAll('.cm-line')].map((l) => (l.querySelector('.cm-placeholder') ? '' : l.textContent)).join('\n'),
  );
/** Waits until the editor draws this text (it redraws after the key events have been handled). */
async function drawnAs(page, text) {
  let last;
  try {
    await until(async () => (last = await drawn(page)) === text);
  } catch {
    assert.equal(last, text);
  }
}
const isDark = (page) => page.evaluate(() => document.documentElement.classList.contains('dark'));

describe('the composer on the preview', () => {
  it('hides markers unless the caret touches them, keeping the caret put', async () => {
    const { page, close } = await openPage();
    await page.goto(pageUrl({ preview: '1' }));
    await composerBox(page).click();
    await page.keyboard.type('say **bold** now');
    await drawnAs(page, 'say bold now');
    assert.equal(await page.locator('.cm-bold').textContent(), 'bold');
    // Back into the word: the markers show, dimmed, and the caret is where the arrows left it.
    for (let i = 0; i < 6; i++) await page.keyboard.press('ArrowLeft');
    await drawnAs(page, 'say **bold** now');
    assert.equal(await page.locator('.cm-marker').count(), 2);
    await page.keyboard.type('X');
    await drawnAs(page, 'say **boldX** now');
    await page.keyboard.press('End');
    await drawnAs(page, 'say boldX now');
    await close();
  });

  it('switches the theme with d except while typing, and keeps theme and sidebar width over a reload', async () => {
    // The context's system theme is light; nothing is stored yet.
    const { page, close } = await openPage();
    await page.goto(pageUrl({ preview: '1' }));
    await composerBox(page).click();
    await page.keyboard.type('d');
    assert.equal(await isDark(page), false);
    assert.equal(await drawn(page), 'd');
    await page.getByRole('heading', { level: 1 }).click();
    await page.keyboard.press('d');
    assert.equal(await isDark(page), true);

    const handle = page.getByRole('separator', { name: 'Resize sidebar' });
    assert.equal(await handle.getAttribute('title'), 'Resize sidebar — double-click to reset');
    await handle.focus();
    await page.keyboard.press('Shift+ArrowRight');
    await page.keyboard.press('ArrowRight');
    const width = async () => Math.round((await page.getByTestId('sidebar').boundingBox()).width);
    assert.equal(await width(), 256 + 64 + 16);
    // A key on the handle is not typing: "d" there still switches.
    await page.keyboard.press('d');
    assert.equal(await isDark(page), false);
    await page.keyboard.press('d');

    await page.reload();
    await page.getByTestId('workspace').waitFor();
    assert.equal(await isDark(page), true);
    assert.equal(await width(), 336);
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('vostrel.layout'))), { sidebar: 336, panel: 384 });
    await handle.dblclick();
    assert.equal(await width(), 256);
    await close();
  });

  it('shows formatting and the mention list, in light and dark', async () => {
    for (const theme of ['light', 'dark']) {
      const { page, close } = await openPage({ theme });
      await page.goto(pageUrl({ preview: '1' }));
      await composerBox(page).click();
      await page.keyboard.type('**Release** is _close_, see `v0.9` and ~~old~~ [notes](https://example.test)');
      await page.keyboard.press('Shift+Enter');
      await page.keyboard.type('> ask @');
      await page.getByRole('listbox').waitFor();
      await page.getByText('Mention someone', { exact: true }).waitFor();
      assert.ok((await page.getByRole('option').count()) > 0);
      await shot(page, `composer-${theme}`);
      await close();
    }
  });
});

const kMembers = [
  { id: 'u1', name: 'Ada Park', handle: 'ada', initials: 'AP', presence: 'active' },
  { id: 'u2', name: 'Hana Kim', handle: 'hk', initials: 'HK', presence: 'active' },
  { id: 'u3', name: 'Noah Hill', handle: 'noah', initials: 'NH', presence: 'away' },
  { id: 'u4', name: 'Zoe Brandt', handle: 'zoeh', initials: 'ZB', presence: 'offline' },
];

/** The calls a bridged workspace needs; through the program's bridge only the last three are ours. */
function bridgeAnswers(sent) {
  const ready = stateOf('ready', { connected: true, hasAccount: true });
  ready.accounts[0].connected = true;
  const own = {
    ChannelMembers: () => kMembers,
    Send: (channel, body, files, options) => {
      sent.push({ channel, body, files, options });
      return { id: 'sent-' + sent.length, accountId: 'a1', channelId: channel, authorId: 'u1', body, sentAt: new Date().toISOString(), pending: false, failed: false, format: options?.format, mentions: options?.mentions };
    },
    PickFiles: () => sent.pickedFiles ?? [],
  };
  if (external) return own;
  return {
    ...own,
    State: () => ready,
    Snapshot: () => ({
      me: kMembers[0],
      workspaces: [{ id: 'w1', name: 'Harbor', initials: 'HA' }],
      channels: [
        { id: 'c1', workspaceId: 'w1', name: 'general', kind: 'public', topic: 'Hello', memberCount: 4, unread: 0, mentions: 0, muted: false },
        { id: 'c2', workspaceId: 'w1', name: 'random', kind: 'public', topic: '', memberCount: 4, unread: 0, mentions: 0, muted: false },
      ],
      members: kMembers,
      activeChannelId: 'c1',
    }),
    History: () => [],
    SetUnread: () => null,
    Debug: () => null,
    NotificationsAvailable: () => false,
  };
}

/** A JPEG's width and height, from its first frame header. */
function jpegSize(bytes) {
  assert.equal(bytes.readUInt16BE(0), 0xffd8, 'not a JPEG');
  let at = 2;
  while (at < bytes.length) {
    const marker = bytes.readUInt16BE(at);
    const length = bytes.readUInt16BE(at + 2);
    if (marker >= 0xffc0 && marker <= 0xffc2) return { height: bytes.readUInt16BE(at + 5), width: bytes.readUInt16BE(at + 7) };
    at += 2 + length;
  }
  throw new Error('no frame header');
}

describe('the composer through the bridge', () => {
  it('picks a member with "@", the arrows and Enter, and sends body, range, format and an image preview', async () => {
    const { page, close } = await openPage();
    const sent = [];
    const bridge = await routeBridge(page, { answers: bridgeAnswers(sent), external });
    await page.goto(pageUrl());
    await page.getByTestId('workspace').waitFor();
    await bridge.seen('ChannelMembers');
    // An 800 × 400 picture comes from the shell's file picker.
    sent.pickedFiles = [
      {
        name: 'wide.png',
        mime: 'image/png',
        data: await page.evaluate(() => {
          const canvas = document.createElement('canvas');
          canvas.width = 800;
          canvas.height = 400;
          const g = canvas.getContext('2d');
          g.fillStyle = '#3366cc';
          g.fillRect(0, 0, 800, 400);
          return canvas.toDataURL('image/png').split(',')[1];
        }),
      },
    ];
    await page.getByRole('button', { name: 'Attach files' }).click();
    await page.getByRole('button', { name: 'Remove wide.png' }).waitFor();

    await composerBox(page).click();
    await page.keyboard.type('  hi @h');
    const options = page.getByRole('option');
    await page.getByRole('listbox').waitFor();
    assert.deepEqual(await options.allTextContents(), ['Hana Kim@hk', 'Noah Hill@noah', 'Zoe Brandt@zoeh', 'here' + 'Notify everyone who is around']);
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowUp');
    assert.equal(await page.getByRole('option', { selected: true }).textContent(), 'Noah Hill@noah');
    await page.keyboard.press('Enter');
    assert.equal(await page.getByRole('listbox').count(), 0);
    await page.keyboard.type('look  ');
    assert.equal(await page.locator('.cm-mention').textContent(), '@Noah Hill');
    await page.keyboard.press('Enter');

    const [send] = await bridge.seen('Send');
    const [channel, body, files, opts] = send.args;
    if (!external) assert.equal(channel, 'c1');
    assert.equal(body, 'hi @Noah Hill look');
    assert.deepEqual(opts, { mentions: [{ start: 3, length: 10, userId: 'u3' }], format: 'markdown' });
    assert.equal(files.length, 1);
    assert.equal(files[0].name, 'wide.png');
    assert.equal(files[0].mime, 'image/png');
    assert.deepEqual([files[0].width, files[0].height, files[0].previewMime], [800, 400, 'image/jpeg']);
    assert.deepEqual(jpegSize(Buffer.from(files[0].preview, 'base64')), { width: 320, height: 160 });
    // The composer emptied itself and the sent message shows.
    assert.equal(await drawn(page), '');
    assert.equal(await page.getByRole('button', { name: 'Remove wide.png' }).count(), 0);
    await page.locator('[data-message-id="sent-1"]').getByText('@Noah Hill').waitFor();
    await close();
  });

  it('counts an injected message in another channel, updates the badge and clears it on opening', async () => {
    const { page, close } = await openPage();
    const bridge = await routeBridge(page, { answers: bridgeAnswers([]), external });
    await page.goto(pageUrl());
    await page.getByTestId('workspace').waitFor();
    // The channels and account as the bridge gives them, asked through the page's own runtime.
    const [snap, state] = await page.evaluate(() =>
      Promise.all([window.vostrel.call('ChatService.Snapshot'), window.vostrel.call('ChatService.State')]),
    );
    const open = snap.channels.find((c) => c.id === snap.activeChannelId) ?? snap.channels[0];
    const target = snap.channels.find((c) => c.workspaceId === open.workspaceId && c.id !== open.id && !c.muted && c.kind !== 'dm');
    const lastUnread = () => bridge.calls.filter((c) => c.name === 'ChatService.SetUnread').at(-1)?.args[0];
    await bridge.seen('SetUnread');
    const before = lastUnread();
    bridge.emit('chat:message', {
      id: 'injected-1', accountId: state.activeId, channelId: target.id, authorId: 'someone-else', body: 'ping @me',
      sentAt: new Date().toISOString(), pending: false, failed: false, mentions: [{ start: 5, length: 3, userId: snap.me.id }],
    });
    const row = page.getByRole('button', { name: target.name, exact: false }).first();
    await until(async () => (await row.getByTestId('channel-badge').textContent().catch(() => '')) === '@' + (target.mentions + 1));
    await until(async () => lastUnread() === before + 1);
    await row.click();
    assert.equal(await row.getByTestId('channel-badge').count(), 0);
    await until(async () => lastUnread() === before - target.unread);
    await close();
  });
});

// ---- the workspace screens ----

const kReconnecting =
  'Reconnecting. Messages you send now will fail until the connection is back; anything sent to you is held by the server until it is.';
const kDot = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==';
const kAt = (minute) => new Date(Date.UTC(2026, 0, 5, 9, minute)).toISOString();

function row(id, extra = {}) {
  return { id, clientId: 'c-' + id, accountId: 'a1', channelId: 'c1', authorId: 'u2', body: 'message ' + id, sentAt: kAt(0), pending: false, failed: false, ...extra };
}

/** A channel with markdown, a mention, reactions, a thread and a picture. */
function richHistory() {
  return [
    row('m1', { body: '**Release** notes are _ready_, see `v0.9`', format: 'markdown', sentAt: kAt(1), reactions: [{ emoji: '🎉', userIds: ['u2', 'u3'] }] }),
    row('m2', { authorId: 'u3', body: 'thanks @Ada Park', mentions: [{ start: 7, length: 9, userId: 'u1' }], sentAt: kAt(2) }),
    row('m3', { authorId: 'u2', body: 'looks good', threadParentId: 'c-m1', sentAt: kAt(3) }),
    row('m4', { authorId: 'u3', body: 'the board', sentAt: kAt(4), attachments: [{ id: 'f1', kind: 'image', name: 'board.png', mime: 'image/png', size: 2048, preview: 'data:image/png;base64,' + kDot, width: 320, height: 200 }] }),
  ];
}

/** A workspace scripted through the bridge; `over` replaces answers. */
async function bridgedWorkspace({ theme, over = {}, history = richHistory, state } = {}) {
  const { page, close } = await openPage({ theme });
  const sent = [];
  const base = bridgeAnswers(sent);
  const answers = { ...base, Send: (...args) => ({ ...base.Send(...args), clientId: 'c-sent-' + (sent.length) }), History: (channel) => (channel === 'c1' ? history() : []), React: () => null, DeleteMessage: () => null, ...over };
  if (state) answers.State = () => state;
  const bridge = await routeBridge(page, { answers, external: false });
  await page.goto(pageUrl());
  await page.getByTestId('workspace').waitFor();
  return { page, close, bridge, sent };
}

const messageRow = (page, id) => page.locator(`[data-message-id="${id}"]`);

describe('the workspace screens through the bridge', { skip: external }, () => {
  it('paints the first screen of a large workspace without loading the call or remote-screen code', async () => {
    // The code for nooks and for watching a screen comes in chunks of its own, fetched on first use.
    const chunks = (await readdir(join(kDist, 'assets'))).filter((f) => /^(calls|remote-screen)-.*\.js$/.test(f));
    assert.deepEqual(chunks.map((f) => f.split('-').slice(0, -1).join('-')).sort(), ['calls', 'remote-screen']);

    const channels = Array.from({ length: 300 }, (_, i) => ({ id: 'c' + (i + 1), workspaceId: 'w1', name: i === 0 ? 'general' : 'channel-' + i, kind: i % 10 === 9 ? 'dm' : 'public', topic: '', memberCount: 4, unread: i % 7, mentions: 0, muted: false }));
    const history = () => Array.from({ length: 3000 }, (_, i) => row('n' + i, { body: (i % 5 === 0 ? '**note** ' : '') + 'line ' + i, sentAt: new Date(Date.UTC(2026, 0, 5, 0, 0, i)).toISOString(), authorId: i % 3 === 0 ? 'u2' : 'u3' }));
    const snapshot = () => ({ me: kMembers[0], workspaces: [{ id: 'w1', name: 'Harbor', initials: 'HA' }], channels, members: kMembers, activeChannelId: 'c1' });
    const { page, close } = await bridgedWorkspace({ history, over: { Snapshot: snapshot } });
    await messageRow(page, 'n2999').waitFor();
    const loaded = await page.evaluate(() => ({
      scripts: performance.getEntriesByType('resource').filter((e) => e.name.endsWith('.js')).map((e) => new URL(e.name).pathname),
      paints: performance.getEntriesByType('paint').map((e) => e.name),
    }));
    assert.ok(loaded.paints.includes('first-contentful-paint'));
    assert.ok(loaded.scripts.some((p) => /\/assets\/index-.*\.js$/.test(p)), 'the page script is seen');
    assert.deepEqual(loaded.scripts.filter((p) => /\/assets\/(calls|remote-screen)-/.test(p)), []);
    await close();
  });

  it('loads each history once, reacts, quotes, replies in a thread and deletes with confirmation', async () => {
    const { page, close, bridge } = await bridgedWorkspace();
    await messageRow(page, 'm1').getByText('Release').waitFor();
    // The thread reply is counted under its parent, not shown in the list.
    assert.equal(await messageRow(page, 'm3').count(), 0);
    await messageRow(page, 'm1').getByText('1 reply').waitFor();
    await page.getByRole('button', { name: 'random' }).click();
    await page.getByRole('heading', { level: 1, name: 'random' }).waitFor();
    await page.getByRole('button', { name: 'general' }).click();
    await messageRow(page, 'm1').waitFor();
    assert.deepEqual((await bridge.seen('History', 2)).map((c) => c.args[0]), ['c1', 'c2']);

    await messageRow(page, 'm2').hover();
    await messageRow(page, 'm2').getByRole('button', { name: 'React with 👍' }).click();
    const [react] = await bridge.seen('React');
    assert.deepEqual(react.args, ['c1', 'c-m2', '👍', true]);
    assert.equal(await messageRow(page, 'm2').getByTestId('reaction').getAttribute('title'), 'You reacted with 👍');

    await messageRow(page, 'm2').hover();
    await messageRow(page, 'm2').getByRole('button', { name: 'Quote in a reply' }).click();
    await page.getByTestId('reply-banner').getByText('Replying to Noah Hill').waitFor();
    await composerBox(page).click();
    await page.keyboard.type('agreed');
    await page.keyboard.press('Enter');
    const [quoted] = await bridge.seen('Send');
    assert.deepEqual([quoted.args[1], quoted.args[3].quoteMessageId], ['agreed', 'c-m2']);
    assert.equal(await page.getByTestId('reply-banner').count(), 0);

    await messageRow(page, 'm1').getByText('1 reply').click();
    const thread = page.getByRole('complementary', { name: 'Thread' });
    await thread.getByText('looks good').waitFor();
    await thread.getByRole('textbox').click();
    await page.keyboard.type('in the thread');
    await page.keyboard.press('Enter');
    const sends = await bridge.seen('Send', 2);
    assert.deepEqual([sends[1].args[1], sends[1].args[3].threadParentId, sends[1].args[3].quoteMessageId], ['in the thread', 'c-m1', undefined]);

    await messageRow(page, 'sent-1').hover();
    await messageRow(page, 'sent-1').getByRole('button', { name: 'Delete for everyone' }).click();
    await page.getByText('Delete this message for everyone? This cannot be undone.').waitFor();
    await page.getByRole('dialog').getByRole('button', { name: 'Delete for everyone' }).click();
    await messageRow(page, 'sent-1').getByText('This message was deleted.').waitFor();
    assert.deepEqual((await bridge.seen('DeleteMessage'))[0].args, ['c1', 'c-sent-1']);
    await close();
  });

  it('searches with Mod+K, deletes channels in two steps and shows the empty state, in light and dark', async () => {
    for (const theme of ['light', 'dark']) {
      let channels = [
        { id: 'c1', workspaceId: 'w1', name: 'general', kind: 'public', topic: 'Hello', memberCount: 4, unread: 0, mentions: 0, muted: false },
        { id: 'c2', workspaceId: 'w1', name: 'random', kind: 'public', topic: '', memberCount: 4, unread: 0, mentions: 0, muted: false },
      ];
      const snapshot = () => ({ me: kMembers[0], workspaces: [{ id: 'w1', name: 'Harbor', initials: 'HA' }], channels, members: kMembers, activeChannelId: 'c1' });
      let refuse = true;
      const { page, close, bridge } = await bridgedWorkspace({
        theme,
        over: {
          Snapshot: snapshot,
          DeleteChannel: (id) => {
            if (refuse) {
              refuse = false;
              throw new Error('only admins can delete this channel');
            }
            channels = channels.filter((c) => c.id !== id);
            return null;
          },
        },
      });
      await page.getByRole('heading', { level: 1, name: 'general' }).waitFor();
      await page.keyboard.press('Control+k');
      const search = page.getByRole('textbox', { name: 'Search' });
      assert.equal(await search.evaluate((el) => el === document.activeElement), true);
      await page.keyboard.type('RAN');
      await until(async () => (await page.getByRole('button', { name: 'general' }).count()) === 0);
      await page.getByRole('button', { name: 'random' }).waitFor();
      await page.keyboard.type('zz');
      await page.getByText('No conversations match your search.').waitFor();
      await page.keyboard.press('Escape');
      assert.equal(await search.inputValue(), '');
      await page.getByRole('button', { name: 'general' }).waitFor();

      await page.getByRole('button', { name: 'Channel details' }).click();
      const dialog = page.getByRole('dialog');
      await dialog.getByText('Deleting removes the channel for everyone in it.').waitFor();
      if (theme === 'light') await shot(page, 'workspace-details-light');
      else await shot(page, 'workspace-details-dark');
      await dialog.getByRole('button', { name: 'Delete channel' }).click();
      await dialog.getByText('It cannot be undone.', { exact: false }).waitFor();
      assert.equal(bridge.calls.filter((c) => c.name.endsWith('.DeleteChannel')).length, 0);
      await dialog.getByRole('button', { name: 'Yes, delete it' }).click();
      // A failure is shown under it and the two steps start again.
      await dialog.getByText('only admins can delete this channel').waitFor();
      await dialog.getByRole('button', { name: 'Delete channel' }).click();
      await dialog.getByRole('button', { name: 'Yes, delete it' }).click();
      await page.getByRole('heading', { level: 1, name: 'random' }).waitFor();
      assert.equal(await page.getByRole('dialog').count(), 0);

      await page.getByRole('button', { name: 'Channel details' }).click();
      await page.getByRole('dialog').getByRole('button', { name: 'Delete channel' }).click();
      await page.getByRole('dialog').getByRole('button', { name: 'Yes, delete it' }).click();
      await page.getByText('No channels here').waitFor();
      await page.getByText('This workspace has nothing you are a member of. Create a channel and pick who is in it.').waitFor();
      await page.getByTestId('empty-state').getByRole('button', { name: 'New channel' }).waitFor();
      assert.deepEqual((await bridge.seen('DeleteChannel', 3)).map((c) => c.args[0]), ['c1', 'c1', 'c2']);
      await shot(page, `workspace-empty-${theme}`);
      await close();
    }
  });

  it('shows the banners, and arms, deletes and disarms an account on the rail', async () => {
    const state = stateOf('ready', { connected: false, hasAccount: true });
    state.accounts.push(account('a2', 'Home', 'locked', { unread: 120 }));
    state.accounts.push(account('a3', 'Lab', 'ready', { connected: true }));
    const { page, close, bridge } = await bridgedWorkspace({
      state,
      over: { History: () => { throw new Error('history is not available'); }, RemoveAccount: () => state },
    });
    await page.getByText(kReconnecting).waitFor();
    await page.getByText('Home is not connected and is receiving nothing. Switch to it to unlock it.').waitFor();
    assert.equal(await page.getByRole('alert').textContent(), 'history is not available');
    assert.equal(await page.getByText(kPreviewBanner).count(), 0);

    const home = page.locator('[data-account="a2"]');
    assert.equal(await home.getAttribute('title'), 'Home — locked');
    assert.equal(await home.textContent(), 'HO99+');
    await home.click({ button: 'right' });
    assert.equal(await home.getAttribute('title'), 'Click again to delete Home and its history');
    // Losing focus disarms.
    await page.getByRole('heading', { level: 1 }).click();
    assert.equal(await home.getAttribute('title'), 'Home — locked');
    assert.equal(bridge.calls.filter((c) => c.name.endsWith('.RemoveAccount')).length, 0);
    await home.click({ button: 'right' });
    await home.click();
    assert.deepEqual((await bridge.seen('RemoveAccount'))[0].args, ['a2']);
    await close();
  });

  it('opens the viewer, zooms with keys and closes with Escape or a click beside the picture', async () => {
    for (const theme of ['light', 'dark']) {
      const { page, close, bridge } = await bridgedWorkspace({
        theme,
        over: { Attachment: () => ({ name: 'board.png', mime: 'image/png', data: kDot }) },
      });
      const open = page.getByRole('button', { name: 'Open board.png' });
      await open.click();
      const viewer = page.getByRole('dialog', { name: 'board.png' });
      await viewer.getByText('320 × 200', { exact: false }).waitFor();
      await viewer.locator('img').waitFor();
      const percent = () => viewer.getByTestId('zoom-percent').textContent();
      const fitted = await percent();
      await page.keyboard.press('+');
      await until(async () => (await percent()) !== fitted);
      await page.keyboard.press('0');
      await until(async () => (await percent()) === fitted);
      await shot(page, `workspace-viewer-${theme}`);
      await page.keyboard.press('Escape');
      assert.equal(await viewer.count(), 0);
      await open.click();
      await viewer.locator('img').waitFor();
      await viewer.locator('img').locator('..').click({ position: { x: 5, y: 5 } });
      assert.equal(await viewer.count(), 0);
      // The full picture was fetched once for the attachment's view.
      assert.deepEqual(bridge.calls.filter((c) => c.name.endsWith('.Attachment')).map((c) => c.args), [['m4', 'f1']]);
      await close();
    }
  });

  it('keeps only rows near the view with 10,000 messages, pins to the bottom and scrolls to a quote', async () => {
    const many = () =>
      Array.from({ length: 10000 }, (_, i) => row('n' + i, { body: 'line ' + i, sentAt: new Date(Date.UTC(2026, 0, 5, 0, 0, i)).toISOString(), authorId: i % 3 === 0 ? 'u2' : 'u3' }));
    const { page, close, bridge } = await bridgedWorkspace({ history: many });
    await messageRow(page, 'n9999').waitFor();
    const rows = () => page.locator('[data-message-id]').count();
    assert.ok((await rows()) < 200, `rows in the page: ${await rows()}`);
    const gap = () => page.getByTestId('message-scroll').evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
    assert.ok((await gap()) <= 1);

    const [state] = await page.evaluate(() => Promise.all([window.vostrel.call('ChatService.State')]));
    bridge.emit('chat:message', row('q1', { accountId: state.activeId, body: 'about that', sentAt: new Date(Date.UTC(2026, 0, 6)).toISOString(), quote: { messageId: 'c-n5', authorId: 'u2', sentAt: kAt(0), text: 'line 5' } }));
    await messageRow(page, 'q1').waitFor();
    assert.ok((await gap()) <= 1);
    await messageRow(page, 'q1').getByTestId('quote').click();
    const target = messageRow(page, 'n5');
    await target.waitFor();
    assert.ok(await target.isVisible());
    const box = await target.boundingBox();
    const view = await page.getByTestId('message-scroll').boundingBox();
    assert.ok(box.y >= view.y && box.y + box.height <= view.y + view.height, 'quoted row in view');
    assert.ok((await rows()) < 200);
    await close();
  });

  it('keeps a pinned list at the bottom, and the rows in view in place, when a drawn row changes size', async () => {
    const history = () => Array.from({ length: 300 }, (_, i) => row('g' + i, { body: 'line ' + i, sentAt: new Date(Date.UTC(2026, 0, 5, 0, 0, i)).toISOString(), authorId: i % 3 === 0 ? 'u2' : 'u3' }));
    const { page, close } = await bridgedWorkspace({ history });
    await messageRow(page, 'g299').waitFor();
    await composerBox(page).waitFor();
    const scroller = page.getByTestId('message-scroll');
    const frames = () => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    // A size change the list did not render itself, as when a picture in a row finishes loading.
    const grow = (id) => messageRow(page, id).evaluate((el) => (el.style.paddingTop = '240px'));
    const gap = () => scroller.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);

    await grow('g298');
    await frames();
    assert.ok((await gap()) <= 1, `pinned list left ${await gap()} px from the bottom`);

    // Scrolled up a frame at a time, as a wheel does: rows measured as they come in never put the
    // view back where an earlier frame had it.
    const walked = await scroller.evaluate(async (el) => {
      const topRow = () => {
        const edge = el.getBoundingClientRect().top;
        const li = [...el.querySelectorAll('[data-message-id]')].find((r) => r.getBoundingClientRect().bottom > edge + 1);
        return Number(li.dataset.messageId.slice(1));
      };
      const seen = [topRow()];
      for (let i = 0; i < 15; i++) {
        el.scrollTop -= 400;
        await new Promise((done) => requestAnimationFrame(done));
        seen.push(topRow());
      }
      return seen;
    });
    for (let i = 1; i < walked.length; i++) assert.ok(walked[i] < walked[i - 1], `top rows while scrolling up: ${walked.join(' ')}`);

    // Scrolled up: a row above the view grows; the row at the top of the view stays where it was.
    const [top, above] = await scroller.evaluate((el) => {
      const edge = el.getBoundingClientRect().top;
      const drawn = [...el.querySelectorAll('[data-message-id]')];
      const i = drawn.findIndex((li) => li.getBoundingClientRect().bottom > edge + 1);
      return [drawn[i].dataset.messageId, drawn[i - 2].dataset.messageId];
    });
    const offsetInView = async () => (await messageRow(page, top).boundingBox()).y - (await scroller.boundingBox()).y;
    const before = await offsetInView();
    await grow(above);
    await frames();
    const after = await offsetInView();
    assert.ok(Math.abs(after - before) < 2, `row ${top} moved from ${before} to ${after} px in the view when ${above} grew`);
    await close();
  });

  it('pages back through history at the top, keeps the rows in view where they were, and still scrolls to a quote', async () => {
    const at = (i) => Date.UTC(2026, 0, 5, 0, i);
    const all = Array.from({ length: 120 }, (_, i) => row('o' + i, { body: 'older line ' + i, sentAt: new Date(at(i)).toISOString(), sentAtMs: at(i) }));
    const History = (channel, before, limit) => {
      if (channel !== 'c1') return [];
      const end = before ? Date.parse(before) : Infinity;
      const list = all.filter((m) => m.sentAtMs < end);
      return list.slice(Math.max(0, list.length - limit));
    };
    const { page, close, bridge } = await bridgedWorkspace({ over: { History } });
    await messageRow(page, 'o119').waitFor();
    assert.equal(bridge.calls.filter((c) => c.name.endsWith('.History')).length, 1, 'no page before the reader reaches the top');
    const scroller = page.getByTestId('message-scroll');
    const toTop = () => scroller.evaluate((el) => el.scrollTo(0, 0));
    const offsetInView = async (id) => (await messageRow(page, id).boundingBox()).y - (await scroller.boundingBox()).y;

    // The first page ends at o70; at the top the page before it comes, asked from o70's millisecond.
    await toTop();
    await messageRow(page, 'o69').waitFor({ state: 'attached' });
    const calls = await bridge.seen('History', 2);
    assert.deepEqual(calls[1].args, ['c1', new Date(at(70)).toISOString(), 50]);
    // The row that was at the top stays there rather than jumping down by the rows added above it.
    await until(async () => Math.abs(await offsetInView('o70')) < 4);

    await toTop();
    await messageRow(page, 'o0').waitFor({ state: 'attached' });
    await bridge.seen('History', 3);
    await toTop();
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    assert.equal(bridge.calls.filter((c) => c.name.endsWith('.History')).length, 3, 'a short page is the beginning');

    // A quote of the oldest message still lands in view from the bottom.
    const [state] = await page.evaluate(() => Promise.all([window.vostrel.call('ChatService.State')]));
    bridge.emit('chat:message', row('q2', { accountId: state.activeId, body: 'about the start', sentAt: new Date(at(200)).toISOString(), quote: { messageId: 'c-o1', authorId: 'u2', sentAt: kAt(0), text: 'older line 1' } }));
    await scroller.evaluate((el) => el.scrollTo(0, el.scrollHeight));
    await messageRow(page, 'q2').getByTestId('quote').click();
    await until(async () => {
      const y = await offsetInView('o1').catch(() => -1);
      return y >= 0 && y < (await scroller.boundingBox()).height;
    });
    await close();
  });

  it('shows the workspace menu, the section menus, collapsible external groups and the user menu, in light and dark', async () => {
    const room = (id, name, customerId, customer, unread, muted = false) => ({ id, workspaceId: 'w1', name, kind: 'public', topic: '', memberCount: 3, unread, mentions: 0, muted, customerId, customer });
    const snapshot = () => ({
      me: kMembers[0],
      workspaces: [
        { id: 'w1', name: 'Harbor', initials: 'HA', admin: true, customers: [{ id: 'k1', name: 'Acme' }, { id: 'k2', name: 'Zeta' }] },
        { id: 'w2', name: 'Quay', initials: 'QU' },
      ],
      channels: [
        { id: 'c1', workspaceId: 'w1', name: 'general', kind: 'public', topic: 'Hello', memberCount: 4, unread: 0, mentions: 0, muted: false },
        room('r1', 'acme-launch', 'k1', 'Acme', 2),
        room('r2', 'acme-support', 'k1', 'Acme', 3),
        room('r3', 'acme-quiet', 'k1', 'Acme', 7, true),
        { id: 'c9', workspaceId: 'w2', name: 'docks', kind: 'public', topic: '', memberCount: 2, unread: 0, mentions: 0, muted: false },
      ],
      members: kMembers,
      activeChannelId: 'c1',
    });
    for (const theme of ['light', 'dark']) {
      const { page, close } = await bridgedWorkspace({ theme, over: { Snapshot: snapshot, AdminURL: () => 'https://admin.example.test/', History: () => [] } });
      const sidebar = page.getByTestId('sidebar');
      await sidebar.getByRole('button', { name: 'general' }).waitFor();

      await page.getByRole('button', { name: 'Workspace menu' }).click();
      const menu = page.getByRole('menu');
      assert.deepEqual(await menu.getByRole('menuitem').allInnerTexts(), ['HA\nHarbor', 'QU\nQuay', 'Join a workspace']);
      assert.equal(await menu.getByRole('menuitem', { name: /Harbor/ }).getByLabel('Active').count(), 1);
      await shot(page, `workspace-menu-${theme}`);
      await page.keyboard.press('Escape');

      await sidebar.getByRole('button', { name: 'Add a channel' }).click();
      assert.deepEqual(await page.getByRole('menu').getByRole('menuitem').allInnerTexts(), ['Browse channels', 'Create channel']);
      await page.keyboard.press('Escape');

      // Acme holds its three rooms; Zeta has none and offers a first one. Collapsed, Acme counts
      // the unread messages of its rooms that are not muted.
      const acme = sidebar.getByRole('group', { name: 'Acme' });
      const zeta = sidebar.getByRole('group', { name: 'Zeta' });
      await zeta.getByRole('button', { name: 'New room', exact: true }).waitFor();
      await zeta.getByRole('button', { name: 'New room for Zeta' }).waitFor();
      await sidebar.getByRole('button', { name: 'New external organization' }).waitFor();
      assert.equal(await acme.getByRole('button', { name: /^acme-/ }).count(), 3);
      await acme.getByRole('button', { name: 'Acme', exact: false }).first().click();
      assert.equal(await acme.getByRole('button', { name: /^acme-/ }).count(), 0);
      assert.equal(await acme.getByTestId('group-badge').textContent(), '5');

      await page.getByRole('button', { name: 'Your account' }).click();
      const items = await page.getByRole('menu').getByRole('menuitem').allInnerTexts();
      assert.deepEqual(items, [theme === 'dark' ? 'Light mode' : 'Dark mode', 'Link a device', 'Local agent', 'Organisation backups', 'Open Admin Console', 'Sign out']);
      await page.getByRole('menu').getByText('Connected').waitFor();
      await shot(page, `workspace-user-menu-${theme}`);
      await close();
    }
  });

  it('shows a channel with markdown, mentions, reactions and an open thread, in light and dark', async () => {
    for (const theme of ['light', 'dark']) {
      const { page, close } = await bridgedWorkspace({ theme });
      await messageRow(page, 'm1').getByText('1 reply').click();
      await page.getByRole('complementary', { name: 'Thread' }).getByText('looks good').waitFor();
      await page.mouse.move(0, 0);
      await shot(page, `workspace-thread-${theme}`);
      await close();
    }
  });
});

describe('the workspace screens on the preview', { skip: external && "needs the page's own sample" }, () => {
  it('searches with Mod+K and replies in a thread', async () => {
    const { page, close } = await openPage();
    await page.goto(pageUrl({ preview: '1' }));
    await page.getByTestId('workspace').waitFor();
    await page.keyboard.press('Control+k');
    await page.keyboard.type('desi');
    await page.getByRole('button', { name: 'design' }).click();
    await page.getByRole('heading', { level: 1, name: 'design' }).waitFor();
    await page.getByText('New sidebar mocks are up', { exact: false }).waitFor();

    await composerBox(page).click();
    await page.keyboard.type('first thought');
    await page.keyboard.press('Enter');
    const mine = page.locator('[data-message-id]').filter({ hasText: 'first thought' });
    await mine.waitFor();
    await mine.hover();
    await mine.getByRole('button', { name: 'Reply in thread' }).click();
    const thread = page.getByRole('complementary', { name: 'Thread' });
    await thread.getByText('No replies yet').waitFor();
    await thread.getByRole('textbox').click();
    await page.keyboard.type('second thought');
    await page.keyboard.press('Enter');
    await thread.getByText('second thought').waitFor();
    await thread.getByText('1 reply').waitFor();
    await mine.getByText('1 reply').waitFor();
    await page.getByRole('button', { name: 'Close thread' }).click();
    assert.equal(await thread.count(), 0);
    await close();
  });
});
