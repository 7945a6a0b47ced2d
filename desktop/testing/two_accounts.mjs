// Signs two running vostrel programs in, each through its own loopback bridge (per-run token and
// Origin), with the e-mail codes the local chat server prints, waits until both accounts are
// "ready" and connected, then runs the message exchange between them.
//   node two_accounts.mjs <chat server URL> <chat server output file> <bridge URL A> <bridge URL B>
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { setTimeout as delay } from 'node:timers/promises';

const [server, serverLog, bridgeA, bridgeB] = process.argv.slice(2);
if (!bridgeB) {
  console.error('usage: node two_accounts.mjs <server URL> <server output> <bridge A> <bridge B>');
  process.exit(2);
}

const kWaitMs = 60_000;
const kStepMs = 100;

// One program's bridge: its calls, with the token and the bridge's own Origin.
function bridge(address) {
  const open = new URL(address);
  const token = open.searchParams.get('token');
  return async function call(name, ...args) {
    const response = await fetch(`${open.origin}/__vostrel/call`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Origin: open.origin, 'X-Vostrel-Token': token },
      body: JSON.stringify({ name: `ChatService.${name}`, args }),
    });
    const text = await response.text();
    assert.equal(response.status, 200, `${name}: HTTP ${response.status}`);
    const answer = JSON.parse(text);
    if ('error' in answer) throw new Error(`${name}: ${answer.error}`);
    return answer.result;
  };
}

async function until(what, check) {
  const deadline = Date.now() + kWaitMs;
  for (;;) {
    const got = await check();
    if (got) return got;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await delay(kStepMs);
  }
}

// The code the server printed for this address (the last one, should it have sent more).
async function printedCode(email) {
  const marker = `sign-in code for ${email}: `;
  return until(`the sign-in code for ${email}`, async () => {
    const lines = (await readFile(serverLog, 'utf8')).split('\n');
    const line = lines.filter((l) => l.includes(marker)).pop();
    return line ? line.slice(line.indexOf(marker) + marker.length).trim() : '';
  });
}

async function signIn(call, email) {
  let state = await call('State');
  assert.equal(state.preview, false, 'the program runs in preview mode');
  assert.equal(state.stage, 'locked');
  state = await call('Unlock', `passphrase of ${email}`);
  state = await call('StartSignIn', server, email);
  assert.equal(state.stage, 'awaiting-code');
  state = await call('CompleteSignIn', await printedCode(email));
  assert.equal(state.stage, 'ready');
  state = await until(`${email} to connect`, async () => {
    const s = await call('State');
    return s.connected ? s : null;
  });
  console.log(`two accounts: ${email} is ready and connected`);
  return state;
}

// The first account sends a message to the second, which must receive it decrypted. This needs
// the live core's sending (ChatService.Send through the App) and a conversation the two share;
// neither is in this build yet, so the step only says so. Once they are: find or create the
// shared conversation from `a('Snapshot')`, send with `a('Send', channelId, text, null, null)`,
// and wait (with `until`) for the text in `b('History', channelId, '', 50)`.
async function exchangeMessage(_from, _to) {
  console.log('two accounts: sending is not in this build yet; the message exchange is skipped');
}

const a = bridge(bridgeA);
const b = bridge(bridgeB);
await signIn(a, 'ana@vostrel.test');
await signIn(b, 'ben@vostrel.test');
console.log('two accounts: both signed in');
await exchangeMessage(a, b);
