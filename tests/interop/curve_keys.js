// Reference peer for the Curve25519 interop tests (client/sigproto/curve_interop_test.cc).
// Reads one request per line on stdin and writes one answer line per request on stdout.
// Byte strings are lower-case hex; "-" stands for an empty byte string.
//
//   verify <public key> <message> <signature>  -> true | false | error <text>
//   sign <message>                             -> <public key> <signature> (fresh key)
//   agree <their public key>                   -> <our public key> <shared secret> (fresh key)
//   pubkey <private key>                       -> <public key> | error <text>
//   roundtrip <public key>                     -> <serialized public key> | error <text>
'use strict';

const { PrivateKey, PublicKey } = require('@signalapp/libsignal-client');

const fromHex = (s) => Buffer.from(s === '-' ? '' : s, 'hex');
const toHex = (b) => (b.length === 0 ? '-' : Buffer.from(b).toString('hex'));

function answer(fields) {
  const [cmd, ...args] = fields;
  switch (cmd) {
    case 'verify': {
      const key = PublicKey.deserialize(fromHex(args[0]));
      return key.verify(fromHex(args[1]), fromHex(args[2])) ? 'true' : 'false';
    }
    case 'sign': {
      const key = PrivateKey.generate();
      return `${toHex(key.getPublicKey().serialize())} ${toHex(key.sign(fromHex(args[0])))}`;
    }
    case 'agree': {
      const key = PrivateKey.generate();
      const shared = key.agree(PublicKey.deserialize(fromHex(args[0])));
      return `${toHex(key.getPublicKey().serialize())} ${toHex(shared)}`;
    }
    case 'pubkey':
      return toHex(PrivateKey.deserialize(fromHex(args[0])).getPublicKey().serialize());
    case 'roundtrip':
      return toHex(PublicKey.deserialize(fromHex(args[0])).serialize());
    default:
      throw new Error(`unknown request ${cmd}`);
  }
}

const lines = require('fs').readFileSync(0, 'utf8').split('\n').filter((l) => l.trim() !== '');
const out = [];
for (const line of lines) {
  try {
    out.push(answer(line.trim().split(/\s+/)));
  } catch (e) {
    out.push(`error ${String(e.message).replace(/\s+/g, ' ')}`);
  }
}
process.stdout.write(out.join('\n') + (out.length ? '\n' : ''));
