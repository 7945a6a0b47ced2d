// Times libsignal's Curve25519 operations under Node for bench/sigproto_curve: XEdDSA signing
// and verification of a 33-byte message (a serialized public key, as signed pre-keys are) and
// X25519 agreement. Reads the seconds to spend on each operation from stdin (default 1) and
// prints one line per operation: <name> <operations per second>.
'use strict';

const { PrivateKey } = require('@signalapp/libsignal-client');

const input = require('fs').readFileSync(0, 'utf8').trim();
const seconds = input === '' ? 1 : Number(input);
if (!(seconds > 0)) throw new Error(`bad duration ${input}`);

function rate(fn) {
  for (let i = 0; i < 200; i++) fn();  // warm-up
  const budget = BigInt(Math.round(seconds * 1e9));
  const start = process.hrtime.bigint();
  let ops = 0;
  let elapsed = 0n;
  do {
    for (let i = 0; i < 100; i++) fn();
    ops += 100;
    elapsed = process.hrtime.bigint() - start;
  } while (elapsed < budget);
  return ops / (Number(elapsed) / 1e9);
}

const key = PrivateKey.generate();
const peer = PrivateKey.generate().getPublicKey();
const message = peer.serialize();
const signature = key.sign(message);
const pub = key.getPublicKey();
if (!pub.verify(message, signature)) throw new Error('self-check failed');

const out = [
  `sign ${rate(() => key.sign(message)).toFixed(1)}`,
  `verify ${rate(() => pub.verify(message, signature)).toFixed(1)}`,
  `agree ${rate(() => key.agree(peer)).toFixed(1)}`,
];
process.stdout.write(out.join('\n') + '\n');
