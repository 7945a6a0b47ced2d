// The browser and page set-up shared by page test files that script the bridge themselves:
// Debian's chromium, the built dist/ served on 127.0.0.1, and pages whose requests to anywhere
// else are refused and counted.

import assert from 'node:assert/strict';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

import { serveStatic } from './static_server.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const kDist = resolve(here, '..', 'dist');
export const kShots = process.env.VOSTREL_SCREENSHOT_DIR ?? resolve(here, '..', 'test-output');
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

export const external = process.env.VOSTREL_PAGE_URL !== undefined && process.env.VOSTREL_PAGE_URL !== '';

/**
 * Starts the server and browser; `stop` ends both. With `serve` false no server is started (the
 * tests then open another page) and `url` is undefined.
 */
export async function startHarness({ serve = true } = {}) {
  await mkdir(kShots, { recursive: true });
  const server = serve ? await serveStatic(kDist) : undefined;
  const profile = await mkdtemp(join(tmpdir(), 'vostrel-chromium-'));
  const browser = await chromium.launch({
    executablePath: kBrowser,
    headless: true,
    args: [...kArgs, `--disk-cache-dir=${join(profile, 'cache')}`],
  });

  async function openPage({ theme, width = 1280, height = 800, allowed = () => false } = {}) {
    const context = await browser.newContext({ viewport: { width, height }, colorScheme: 'light' });
    const outside = [];
    await context.route(
      (url) => url.hostname !== '127.0.0.1' && url.protocol !== 'data:' && !allowed(url),
      (route) => {
        outside.push(route.request().url());
        return route.abort();
      },
    );
    if (theme) await context.addInitScript((t) => localStorage.setItem('theme', t), theme);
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

  return {
    url: server?.url,
    openPage,
    shot,
    stop: async () => {
      await browser.close();
      await server?.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

/** Waits until the check holds, asking again every few milliseconds; gives up after 10 s. */
export async function until(check) {
  const deadline = Date.now() + 10000;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error('condition not reached');
    await new Promise((r) => setTimeout(r, 20));
  }
}
