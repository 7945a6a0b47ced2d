// Signs two running vostrel programs in, each through its own loopback bridge (per-run token and
// Origin), with the e-mail codes the local chat server prints, waits until both accounts are
// "ready" and connected, then sends a message from the first to the second and checks that it
// arrived decrypted.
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

// The first account sends a message to the second in the channel both share ("general" of the
// local server's workspace); the second must have it decrypted in its history, with the first
// account as its author.
async function exchangeMessage(from, to) {
  const shared = async (call) => {
    const snapshot = await call('Snapshot');
    return snapshot.channels.find((c) => c.name.replace(/^#/, '') === 'general');
  };
  const channel = await until('the shared channel', () => shared(from));
  const theirs = await until("the shared channel on the second account's side", () => shared(to));
  assert.equal(theirs.id, channel.id);
  const text = `Hello from the first account, ${new Date().toISOString()}`;
  const sent = await from('Send', channel.id, text, null, null);
  assert.equal(sent.body, text);
  assert.equal(sent.channelId, channel.id);
  assert.ok(!sent.partialDelivery, 'the message reached only some devices');
  const got = await until('the message on the second account', async () => {
    const page = await to('History', channel.id, '', 50);
    return page.find((m) => m.clientId === sent.clientId);
  });
  assert.equal(got.body, text);
  assert.equal(got.authorId, sent.authorId);
  console.log('two accounts: the message arrived decrypted on the second account');
}

const a = bridge(bridgeA);
const b = bridge(bridgeB);
await signIn(a, 'ana@vostrel.test');
await signIn(b, 'ben@vostrel.test');
console.log('two accounts: both signed in');
await exchangeMessage(a, b);
