// Checks the running program's loopback bridge from outside: a call without the token or from
// another Origin is refused; with both, ChatService.State answers the preview State.
//   node bridge_check.mjs <bridge address with token>
import assert from 'node:assert/strict';

const open = new URL(process.argv[2]);
const token = open.searchParams.get('token');
const origin = open.origin;
const callUrl = `${origin}/__vostrel/call`;
const body = JSON.stringify({ name: 'ChatService.State', args: [] });

async function call(headers) {
  const response = await fetch(callUrl, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', ...headers },
    body,
  });
  return { status: response.status, text: await response.text() };
}

const cases = [
  ['no token', { Origin: origin }, 403],
  ['wrong token', { Origin: origin, 'X-Vostrel-Token': '0'.repeat(token.length) }, 403],
  ['other origin', { Origin: 'https://elsewhere.example', 'X-Vostrel-Token': token }, 403],
  ['no origin', { 'X-Vostrel-Token': token }, 403],
];
for (const [name, headers, status] of cases) {
  const got = await call(headers);
  assert.equal(got.status, status, `${name}: ${got.text}`);
  assert.ok(!got.text.includes('"stage"'), `${name} answered the state: ${got.text}`);
}

const ok = await call({ Origin: origin, 'X-Vostrel-Token': token });
assert.equal(ok.status, 200, ok.text);
assert.deepEqual(JSON.parse(ok.text).result, {
  accounts: null,
  activeId: '',
  connected: true,
  email: '',
  hasAccount: false,
  preview: true,
  serverUrl: '',
  stage: 'ready',
});
console.log('bridge: token and Origin checks hold; State answers the preview State');
