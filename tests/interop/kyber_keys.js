// Reference peer for the Kyber-1024 interop tests (client/sigproto/kyber_interop_test.cc) and
// benchmark (bench/sigproto_kyber). Reads one request per line on stdin and writes one answer line
// per request on stdout. Byte strings are lower-case hex; "-" stands for an empty byte string.
//
// libsignal's node API has no direct encapsulation or decapsulation, so shared secrets are
// checked through a PQXDH pre-key message, whose keys hang on the KEM secret: the message only
// authenticates and decrypts when both sides hold the same KEM shared secret.
//
//   generate                         -> <public key> <secret key>          (libsignal's keygen)
//   roundtrip_public <public key>    -> <public key as libsignal re-serializes it> | error <text>
//   roundtrip_secret <secret key>    -> <secret key as libsignal re-serializes it> | error <text>
//   encapsulate <public key>         -> <ciphertext> <state>
//       libsignal starts a session with a bundle carrying this Kyber pre-key and sends one
//       pre-key message; <ciphertext> is the KEM ciphertext it carries, <state> what `check`
//       needs to finish the receiving side.
//   check <state> <shared secret>    -> true | false
//       derives the receiver's message keys with this KEM secret and verifies the message's MAC
//       and plaintext.
//   responder                        -> <public key> <state>
//       a fresh libsignal responder (identity, signed pre-key, Kyber pre-key) for `deliver`.
//   deliver <state> <ciphertext> <shared secret>
//                                    -> true | error <text>
//       builds a pre-key message to that responder with the given KEM ciphertext and secret and
//       has libsignal decrypt it: it succeeds only when libsignal decapsulates the same secret.
//   bench_generate <n>               -> <milliseconds for n key generations>
'use strict';

const crypto = require('crypto');
const S = require('@signalapp/libsignal-client');
const { makeStores } = require('./session_peer');

const fromHex = (s) => Buffer.from(s === '-' ? '' : s, 'hex');
const toHex = (b) => (b.length === 0 ? '-' : Buffer.from(b).toString('hex'));
const PLAINTEXT = Buffer.from('kyber interop message');
const PQXDH_INFO = Buffer.from('WhisperText_X25519_SHA-256_CRYSTALS-KYBER-1024');

// ---- minimal protobuf reading and writing ----

function readVarint(buf, pos) {
  let value = 0n;
  let shift = 0n;
  for (;;) {
    if (pos >= buf.length) throw new Error('truncated varint');
    const b = buf[pos++];
    value |= BigInt(b & 0x7f) << shift;
    if ((b & 0x80) === 0) return [value, pos];
    shift += 7n;
  }
}

// Field number -> last value (Buffer for length-delimited fields, BigInt for varints).
function parseFields(buf) {
  const fields = new Map();
  let pos = 0;
  while (pos < buf.length) {
    let key;
    [key, pos] = readVarint(buf, pos);
    const field = Number(key >> 3n);
    const wire = Number(key & 7n);
    if (wire === 0) {
      let v;
      [v, pos] = readVarint(buf, pos);
      fields.set(field, v);
    } else if (wire === 2) {
      let len;
      [len, pos] = readVarint(buf, pos);
      fields.set(field, buf.subarray(pos, pos + Number(len)));
      pos += Number(len);
    } else {
      throw new Error(`unexpected wire type ${wire}`);
    }
  }
  return fields;
}

function varint(n) {
  const out = [];
  let v = BigInt(n);
  while (v >= 0x80n) {
    out.push(Number((v & 0x7fn) | 0x80n));
    v >>= 7n;
  }
  out.push(Number(v));
  return Buffer.from(out);
}
const uintField = (field, n) => Buffer.concat([varint(field << 3), varint(n)]);
const bytesField = (field, b) => Buffer.concat([varint((field << 3) | 2), varint(b.length), b]);

// ---- in-memory stores ----

const { Sessions, Identities, PreKeys, SignedPreKeys, KyberPreKeys } = makeStores(S);

// ---- key schedule of the first message (PQXDH, then one ratchet step) ----

function messageKeys(rootKey, ratchetShared) {
  const step = S.hkdf(64, ratchetShared, Buffer.from('WhisperRatchet'), rootKey);
  const chainKey = Buffer.from(step.subarray(32, 64));
  const seed = crypto.createHmac('sha256', chainKey).update(Buffer.from([1])).digest();
  const keys = Buffer.from(S.hkdf(80, seed, Buffer.from('WhisperMessageKeys'), null));
  return { cipherKey: keys.subarray(0, 32), macKey: keys.subarray(32, 64), iv: keys.subarray(64, 80) };
}

function rootKey(dhs, kemSecret) {
  const master = Buffer.concat([Buffer.alloc(32, 0xff), ...dhs, kemSecret]);
  return Buffer.from(S.hkdf(64, master, PQXDH_INFO, null).subarray(0, 32));
}

// ---- requests ----

async function encapsulate(kyberPublicHex) {
  const bobIdentity = S.PrivateKey.generate();
  const bobSigned = S.PrivateKey.generate();
  const kyberPublic = S.KEMPublicKey.deserialize(fromHex(kyberPublicHex));
  const bundle = S.PreKeyBundle.new(
      4321, 1, null, null, 7, bobSigned.getPublicKey(),
      bobIdentity.sign(bobSigned.getPublicKey().serialize()), bobIdentity.getPublicKey(), 9,
      kyberPublic, bobIdentity.sign(kyberPublic.serialize()));
  const aliceIdentity = S.PrivateKey.generate();
  const bob = S.ProtocolAddress.new('bob', 1);
  const sessions = new Sessions();
  const identities = new Identities(aliceIdentity, 1234);
  await S.processPreKeyBundle(bundle, bob, sessions, identities);
  const msg = await S.signalEncrypt(PLAINTEXT, bob, sessions, identities);
  if (msg.type() !== S.CiphertextMessageType.PreKey) throw new Error('not a pre-key message');
  const wire = Buffer.from(msg.serialize());
  const fields = parseFields(wire.subarray(1));
  const state = {
    bobIdentity: toHex(bobIdentity.serialize()),
    bobSigned: toHex(bobSigned.serialize()),
    message: toHex(wire),
  };
  return `${toHex(fields.get(8))} ${toHex(Buffer.from(JSON.stringify(state)))}`;
}

function check(stateHex, kemSecretHex) {
  const state = JSON.parse(fromHex(stateHex).toString());
  const bobIdentity = S.PrivateKey.deserialize(fromHex(state.bobIdentity));
  const bobSigned = S.PrivateKey.deserialize(fromHex(state.bobSigned));
  const fields = parseFields(fromHex(state.message).subarray(1));
  const baseKey = S.PublicKey.deserialize(fields.get(2));
  const aliceIdentity = S.PublicKey.deserialize(fields.get(3));
  const inner = fields.get(4);
  const innerFields = parseFields(inner.subarray(1, inner.length - 8));
  const ratchetKey = S.PublicKey.deserialize(innerFields.get(1));

  const rk = rootKey([bobSigned.agree(aliceIdentity), bobIdentity.agree(baseKey),
                      bobSigned.agree(baseKey)], fromHex(kemSecretHex));
  const keys = messageKeys(rk, bobSigned.agree(ratchetKey));
  const signalMessage = S.SignalMessage.deserialize(inner);
  if (!signalMessage.verifyMac(aliceIdentity, bobIdentity.getPublicKey(), keys.macKey)) {
    return 'false';
  }
  const decipher = crypto.createDecipheriv('aes-256-cbc', keys.cipherKey, keys.iv);
  const plain = Buffer.concat([decipher.update(signalMessage.body()), decipher.final()]);
  return plain.equals(PLAINTEXT) ? 'true' : 'false';
}

function responder() {
  const identity = S.PrivateKey.generate();
  const signed = S.PrivateKey.generate();
  const signedRecord = S.SignedPreKeyRecord.new(
      7, Date.now(), signed.getPublicKey(), signed,
      identity.sign(signed.getPublicKey().serialize()));
  const kyber = S.KEMKeyPair.generate();
  const kyberRecord = S.KyberPreKeyRecord.new(
      9, Date.now(), kyber, identity.sign(kyber.getPublicKey().serialize()));
  const state = {
    identity: toHex(identity.serialize()),
    signed: toHex(signedRecord.serialize()),
    kyber: toHex(kyberRecord.serialize()),
  };
  return `${toHex(kyber.getPublicKey().serialize())} ${toHex(Buffer.from(JSON.stringify(state)))}`;
}

async function deliver(stateHex, kemCiphertextHex, kemSecretHex) {
  const state = JSON.parse(fromHex(stateHex).toString());
  const bobIdentity = S.PrivateKey.deserialize(fromHex(state.identity));
  const signedRecord = S.SignedPreKeyRecord.deserialize(fromHex(state.signed));
  const kyberRecord = S.KyberPreKeyRecord.deserialize(fromHex(state.kyber));
  const bobSigned = signedRecord.publicKey();

  const aliceIdentity = S.PrivateKey.generate();
  const base = S.PrivateKey.generate();
  const ratchet = S.PrivateKey.generate();
  const rk = rootKey([aliceIdentity.agree(bobSigned), base.agree(bobIdentity.getPublicKey()),
                      base.agree(bobSigned)], fromHex(kemSecretHex));
  const keys = messageKeys(rk, ratchet.agree(bobSigned));
  const cipher = crypto.createCipheriv('aes-256-cbc', keys.cipherKey, keys.iv);
  const body = Buffer.concat([cipher.update(PLAINTEXT), cipher.final()]);
  const signalMessage = S.SignalMessage._new(
      4, keys.macKey, ratchet.getPublicKey(), 0, 0, body, aliceIdentity.getPublicKey(),
      bobIdentity.getPublicKey(), new Uint8Array(0));
  const proto = Buffer.concat([
    uintField(5, 1234),
    uintField(6, signedRecord.id()),
    uintField(7, kyberRecord.id()),
    bytesField(8, fromHex(kemCiphertextHex)),
    bytesField(2, Buffer.from(base.getPublicKey().serialize())),
    bytesField(3, Buffer.from(aliceIdentity.getPublicKey().serialize())),
    bytesField(4, Buffer.from(signalMessage.serialize())),
  ]);
  const message = S.PreKeySignalMessage.deserialize(Buffer.concat([Buffer.from([0x44]), proto]));
  const signedPreKeys = new SignedPreKeys();
  await signedPreKeys.saveSignedPreKey(signedRecord.id(), signedRecord);
  const kyberPreKeys = new KyberPreKeys();
  await kyberPreKeys.saveKyberPreKey(kyberRecord.id(), kyberRecord);
  const plain = await S.signalDecryptPreKey(
      message, S.ProtocolAddress.new('alice', 1), new Sessions(),
      new Identities(bobIdentity, 4321), new PreKeys(), signedPreKeys, kyberPreKeys);
  if (!Buffer.from(plain).equals(PLAINTEXT)) throw new Error('wrong plaintext');
  return 'true';
}

async function answer(fields) {
  const [cmd, ...args] = fields;
  switch (cmd) {
    case 'generate': {
      const kp = S.KEMKeyPair.generate();
      return `${toHex(kp.getPublicKey().serialize())} ${toHex(kp.getSecretKey().serialize())}`;
    }
    case 'roundtrip_public':
      return toHex(S.KEMPublicKey.deserialize(fromHex(args[0])).serialize());
    case 'roundtrip_secret':
      return toHex(S.KEMSecretKey.deserialize(fromHex(args[0])).serialize());
    case 'encapsulate':
      return encapsulate(args[0]);
    case 'check':
      return check(args[0], args[1]);
    case 'responder':
      return responder();
    case 'deliver':
      return deliver(args[0], args[1], args[2]);
    case 'bench_generate': {
      const n = Number(args[0]);
      const start = process.hrtime.bigint();
      for (let i = 0; i < n; ++i) S.KEMKeyPair.generate();
      return String(Number(process.hrtime.bigint() - start) / 1e6);
    }
    default:
      throw new Error(`unknown request ${cmd}`);
  }
}

async function main() {
  const lines = require('fs').readFileSync(0, 'utf8').split('\n').filter((l) => l.trim() !== '');
  const out = [];
  for (const line of lines) {
    try {
      out.push(await answer(line.trim().split(/\s+/)));
    } catch (e) {
      out.push(`error ${String(e.message).replace(/\s+/g, ' ')}`);
    }
  }
  process.stdout.write(out.join('\n') + (out.length ? '\n' : ''));
}

main().catch((e) => {
  process.stderr.write(`${e.stack}\n`);
  process.exit(1);
});
