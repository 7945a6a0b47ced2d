// Times libsignal's Curve25519 operations under Node for bench/sigproto_curve: XEdDSA signing
// and verification of a 33-byte message (a serialized public key, as signed pre-keys are) and
// X25519 agreement. Reads the seconds to spend on each operation from stdin (default 1) and
// prints two lines per operation: <name> <operations per second of wall-clock time>, and
// <name>_cpu <operations per second of the process's CPU time> (what a loaded machine moves
// less).
'use strict';

const { PrivateKey } = require('@signalapp/libsignal-client');

const input = require('fs').readFileSync(0, 'utf8').trim();
const seconds = input === '' ? 1 : Number(input);
if (!(seconds > 0)) throw new Error(`bad duration ${input}`);

function rate(fn) {
  for (let i = 0; i < 200; i++) fn();  // warm-up
  const budget = BigInt(Math.round(seconds * 1e9));
  const start = process.hrtime.bigint();
  const cpuStart = process.cpuUsage();
  let ops = 0;
  let elapsed = 0n;
  do {
    for (let i = 0; i < 100; i++) fn();
    ops += 100;
    elapsed = process.hrtime.bigint() - start;
  } while (elapsed < budget);
  const cpu = process.cpuUsage(cpuStart);
  return { wall: ops / (Number(elapsed) / 1e9), cpu: ops / ((cpu.user + cpu.system) / 1e6) };
}

const key = PrivateKey.generate();
const peer = PrivateKey.generate().getPublicKey();
const message = peer.serialize();
const signature = key.sign(message);
const pub = key.getPublicKey();
if (!pub.verify(message, signature)) throw new Error('self-check failed');

const out = [];
for (const [name, fn] of [
  ['sign', () => key.sign(message)],
  ['verify', () => pub.verify(message, signature)],
  ['agree', () => key.agree(peer)],
]) {
  const r = rate(fn);
  out.push(`${name} ${r.wall.toFixed(1)}`, `${name}_cpu ${r.cpu.toFixed(1)}`);
}
process.stdout.write(out.join('\n') + '\n');
