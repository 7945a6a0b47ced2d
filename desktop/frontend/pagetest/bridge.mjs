// The loopback bridge's traffic, seen and scripted from the test browser: calls (POST
// /__vostrel/call) are recorded and the scripted ones answered here; events are pushed down the
// events WebSocket. Through the vostrel program's own bridge, unscripted calls and events pass
// through to it. Against the served dist/, the test stands in for the bridge itself: pages get
// the program's own runtime script (read from its source), and every call must be scripted.

import { readFile } from 'node:fs/promises';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const kRuntimeSource = resolve(here, '..', '..', 'internal', 'webshell', 'runtime.cc');

async function runtimeScript() {
  const source = await readFile(kRuntimeSource, 'utf8');
  const start = source.indexOf('R"js(');
  const end = source.indexOf(')js"', start);
  if (start < 0 || end < 0) throw new Error('no runtime script in ' + kRuntimeSource);
  return source.slice(start + 'R"js('.length, end);
}

/**
 * Routes the page's bridge traffic. `answers` maps method names (without the service) to
 * functions of the call's arguments. Returns the recorded calls and a way to push events.
 */
export async function routeBridge(page, { answers, external }) {
  const calls = [];
  const sockets = [];
  if (!external) {
    const script = await runtimeScript();
    await page.route(
      (url) => url.pathname === '/' || url.pathname.endsWith('.html'),
      async (route) => {
        const response = await route.fetch();
        const html = (await response.text()).replace('<head>', '<head><script src="/__vostrel/runtime.js"></script>');
        await route.fulfill({ response, body: html });
      },
    );
    await page.route('**/__vostrel/runtime.js', (route) =>
      route.fulfill({ contentType: 'text/javascript; charset=utf-8', body: script }),
    );
  }
  await page.route('**/__vostrel/call', async (route) => {
    const { name, args } = JSON.parse(route.request().postData() ?? '{}');
    calls.push({ name, args });
    const method = String(name).replace(/^[A-Za-z]+\./, '');
    const answer = answers[method];
    if (answer === undefined) {
      if (external) return route.continue();
      return route.fulfill({ json: { error: `error calling method: ${name}: not scripted in this test` } });
    }
    try {
      return route.fulfill({ json: { result: (await answer(...args)) ?? null } });
    } catch (error) {
      return route.fulfill({ json: { error: String(error?.message ?? error) } });
    }
  });
  await page.routeWebSocket('**/__vostrel/events', (ws) => {
    if (external) ws.connectToServer();
    sockets.push(ws);
  });
  return {
    calls,
    /** Pushes an event to every events socket of the page. */
    emit(name, payload) {
      for (const ws of sockets) ws.send(JSON.stringify({ name, payload }));
    },
    /** Waits until a call of this method was seen, and returns the calls of it. */
    async seen(method, count = 1) {
      const deadline = Date.now() + 10000;
      for (;;) {
        const found = calls.filter((c) => c.name.endsWith('.' + method));
        if (found.length >= count) return found;
        if (Date.now() > deadline) throw new Error(`no ${method} call seen`);
        await new Promise((r) => setTimeout(r, 20));
      }
    },
  };
}
