// Page measurements (not tests): 10,000 injected messages scrolled end to end with long frames
// recorded, and navigation to the workspace's first paint with messages, on the preview and
// through a scripted bridge (a workspace of 300 channels whose open one holds 3,000 messages):
// the time to the first message row, the browser's first contentful paint and the long tasks
// until then. Prints the figures for docs/performance.md. Run after a build:
//   node pagetest/measure.mjs [built page folder ...]
// With several folders (say an earlier build beside dist/), their runs take turns, so a loaded
// machine weighs on each the same.
// With VOSTREL_PROFILE=preview or =bridge, it instead samples the CPU (through the DevTools
// protocol) during one navigation of that page to its first message row, per folder, and prints
// the functions with the most time of their own. Build with `npx vite build --minify false
// --outDir <folder>` first to read names instead of minified ones.

import { resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

import { routeBridge } from './bridge.mjs';
import { serveStatic } from './static_server.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const roots = process.argv.length > 2 ? process.argv.slice(2) : [resolve(here, '..', 'dist')];
const servers = await Promise.all(roots.map((root) => serveStatic(resolve(root))));
const browser = await chromium.launch({ executablePath: process.env.VOSTREL_CHROMIUM ?? '/usr/bin/chromium', headless: true, args: ['--headless', '--no-sandbox', '--disable-gpu'] });

const me = { id: 'u1', name: 'Ada Park', handle: 'ada', initials: 'AP', presence: 'active' };
const other = { id: 'u2', name: 'Hana Kim', handle: 'hk', initials: 'HK', presence: 'active' };
const state = { accounts: [{ id: 'a1', label: 'Work', initials: 'WO', email: '', serverUrl: '', stage: 'ready', connected: true, unread: 0, active: true }], activeId: 'a1', stage: 'ready', email: '', serverUrl: '', connected: true, preview: false, hasAccount: true };
const history = (count) =>
  Array.from({ length: count }, (_, i) => ({ id: 'n' + i, clientId: 'c' + i, accountId: 'a1', channelId: 'c1', authorId: i % 3 ? 'u2' : 'u1', body: (i % 7 === 0 ? '**note** ' : '') + 'message number ' + i + ' with a little text to wrap', format: 'markdown', sentAt: new Date(Date.UTC(2026, 0, 5, 0, 0, i)).toISOString(), pending: false, failed: false }));

const kChannels = Array.from({ length: 300 }, (_, i) => ({ id: 'c' + (i + 1), workspaceId: 'w1', name: i === 0 ? 'general' : 'channel-' + i, kind: i % 10 === 9 ? 'dm' : 'public', topic: '', memberCount: 2, unread: i % 7, mentions: 0, muted: false }));

function answers(count) {
  return {
    State: () => state,
    Snapshot: () => ({ me, workspaces: [{ id: 'w1', name: 'Harbor', initials: 'HA' }], channels: kChannels, members: [me, other], activeChannelId: 'c1' }),
    History: (channel) => (channel === 'c1' ? history(count) : []),
    ChannelMembers: () => [me, other],
    SetUnread: () => null,
    Debug: () => null,
    NotificationsAvailable: () => false,
  };
}

async function paintOnce(server, bridged) {
  {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    await page.addInitScript(() => {
      window.__longTasks = [];
      new PerformanceObserver((list) => window.__longTasks.push(...list.getEntries().map((e) => e.duration))).observe({ type: 'longtask', buffered: true });
    });
    if (bridged) await routeBridge(page, { answers: answers(3000), external: false });
    const started = Date.now();
    await page.goto(new URL(bridged ? '/' : '/?preview=1', server.url).toString());
    await page.locator('[data-message-id]').first().waitFor();
    const ms = Date.now() - started;
    const seen = await page.evaluate(() => ({
      fcp: Math.round(performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint')?.startTime ?? -1),
      longTasks: window.__longTasks.length,
      longTaskMs: Math.round(window.__longTasks.reduce((a, b) => a + b, 0)),
    }));
    await context.close();
    return { ms, ...seen };
  }
}

/** Five navigations per page folder, the folders taking turns; median and worst of each figure. */
async function firstPaint(bridged) {
  const runs = servers.map(() => []);
  for (let run = 0; run < 5; run++) {
    for (const [i, server] of servers.entries()) runs[i].push(await paintOnce(server, bridged));
  }
  return runs.map((list) => {
    const figure = (key) => {
      const values = list.map((r) => r[key]).sort((a, b) => a - b);
      return { median: values[2], worst: values[4] };
    };
    return { firstRow: figure('ms'), firstContentfulPaint: figure('fcp'), longTasks: figure('longTasks'), longTaskMs: figure('longTaskMs') };
  });
}

async function scroll(server) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  await routeBridge(page, { answers: answers(10000), external: false });
  await page.goto(new URL('/', server.url).toString());
  await page.locator('[data-message-id="n9999"]').waitFor();
  return page.evaluate(async () => {
    const frames = [];
    const observer = new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) frames.push(entry.duration);
    });
    observer.observe({ type: 'long-animation-frame', buffered: false });
    const box = document.querySelector('[data-testid="message-scroll"]');
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
    let count = 0;
    let worstRows = 0;
    const started = performance.now();
    for (const direction of [-1, 1]) {
      for (;;) {
        const before = box.scrollTop;
        box.scrollTop += direction * 400;
        await frame();
        count++;
        worstRows = Math.max(worstRows, document.querySelectorAll('[data-message-id]').length);
        if (Math.abs(box.scrollTop - before) < 1) break;
      }
    }
    await frame();
    observer.disconnect();
    return { steps: count, ms: Math.round(performance.now() - started), longFrames: frames.length, longest: Math.round(Math.max(0, ...frames)), worstRows };
  });
}

/** One navigation to the first message row with the CPU sampled; the top functions by self time. */
async function profileOnce(server, bridged) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  if (bridged) await routeBridge(page, { answers: answers(3000), external: false });
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
  await cdp.send('Profiler.start');
  await page.goto(new URL(bridged ? '/' : '/?preview=1', server.url).toString());
  await page.locator('[data-message-id]').first().waitFor();
  const { profile } = await cdp.send('Profiler.stop');
  await context.close();
  const nodes = new Map(profile.nodes.map((n) => [n.id, n]));
  const self = new Map();
  profile.samples.forEach((id, i) => {
    const { functionName, url, lineNumber } = nodes.get(id).callFrame;
    const key = (functionName || '(anonymous)') + ' ' + (url.split('/').pop() || '') + ':' + (lineNumber + 1);
    self.set(key, (self.get(key) ?? 0) + (profile.timeDeltas[i + 1] ?? 0));
  });
  return [...self].sort((a, b) => b[1] - a[1]).slice(0, 20).map(([key, us]) => Math.round(us / 1000) + ' ms  ' + key);
}

if (process.env.VOSTREL_PROFILE) {
  for (const [i, server] of servers.entries()) {
    console.log(roots[i]);
    for (const line of await profileOnce(server, process.env.VOSTREL_PROFILE === 'bridge')) console.log('  ' + line);
  }
  await browser.close();
  for (const server of servers) await server.close();
  process.exit(0);
}

const preview = await firstPaint(false);
const bridged = await firstPaint(true);
const scrolled = [];
for (const server of servers) scrolled.push(await scroll(server));
for (const [i, root] of roots.entries()) {
  console.log(root);
  console.log('  first paint, preview:', preview[i]);
  console.log('  first paint, bridge:', bridged[i]);
  console.log('  scroll 10,000 end to end:', scrolled[i]);
}
await browser.close();
for (const server of servers) await server.close();
