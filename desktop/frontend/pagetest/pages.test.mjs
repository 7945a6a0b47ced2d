// Page tests: Debian's chromium, driven by playwright-core, against the built page.
//
// VOSTREL_PAGE_URL names the page to test (through the native bridge, say); without it the
// built dist/ is served on 127.0.0.1 and the scenarios that need a stand-in for the native
// side install one. Screenshots go to VOSTREL_SCREENSHOT_DIR (default: test-output/).

import assert from 'node:assert/strict';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

import { installFakeShell } from './fake_shell.mjs';
import { serveStatic } from './static_server.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const kDist = resolve(here, '..', 'dist');
const kShots = process.env.VOSTREL_SCREENSHOT_DIR ?? resolve(here, '..', 'test-output');
const kBrowser = process.env.VOSTREL_CHROMIUM ?? '/usr/bin/chromium';
const kArgs = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];
const kPreviewBanner = 'Preview data — nothing here has been sent or received.';

let browser;
let server;
let profile;
let target;
const external = process.env.VOSTREL_PAGE_URL !== undefined && process.env.VOSTREL_PAGE_URL !== '';

before(async () => {
  await mkdir(kShots, { recursive: true });
  if (external) {
    target = process.env.VOSTREL_PAGE_URL;
  } else {
    server = await serveStatic(kDist);
    target = server.url;
  }
  profile = await mkdtemp(join(tmpdir(), 'vostrel-chromium-'));
  browser = await chromium.launch({
    executablePath: kBrowser,
    headless: true,
    args: [...kArgs, `--disk-cache-dir=${join(profile, 'cache')}`],
  });
});

after(async () => {
  await browser?.close();
  await server?.close();
  if (profile) await rm(profile, { recursive: true, force: true });
});

/** The target page with extra query keys, keeping the ones it has (a bridge token). */
function pageUrl(extra = {}) {
  const url = new URL(target);
  for (const [key, value] of Object.entries(extra)) url.searchParams.set(key, value);
  return url.toString();
}

/**
 * A fresh, isolated browser context. Requests leaving 127.0.0.1 are refused and counted: the page
 * must fetch nothing from elsewhere.
 */
async function openPage({ theme, shell, width = 1280, height = 800 } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, colorScheme: 'light' });
  const outside = [];
  await context.route(
    (url) => url.hostname !== '127.0.0.1' && url.protocol !== 'data:',
    (route) => {
      outside.push(route.request().url());
      return route.abort();
    },
  );
  if (theme) await context.addInitScript((t) => localStorage.setItem('theme', t), theme);
  if (shell) await context.addInitScript(installFakeShell, shell);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  return {
    page,
    close: async () => {
      await context.close();
      assert.deepEqual(outside, [], 'requests outside the loopback host');
      assert.deepEqual(errors, [], 'errors thrown in the page');
    },
  };
}

async function shot(page, name) {
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: join(kShots, `${name}.png`) });
}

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

/** Waits until the check holds, asking again every few milliseconds; gives up after 10 s. */
async function until(check) {
  const deadline = Date.now() + 10000;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error('condition not reached');
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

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
