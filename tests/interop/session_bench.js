// Reference timings for the session benchmark (bench/sigproto_session): libsignal devices with
// in-memory stores, timed inside this process by its own clock, so Node's start-up is not
// counted. One JSON request per line on stdin, one JSON answer per line on stdout:
//
//   {"op":"setup","iterations":N,"version":V}
//       -> {"ms":total}   N session set-ups: process a bundle, encrypt the first message,
//                         decrypt it as a pre-key message (bundle generation not counted)
//   {"op":"messages","iterations":N,"size":B,"version":V}
//       -> {"ms":total}   N times encrypt and decrypt a B-byte message on an established session
//
// V picks the libsignal release: "0.86.16" (the default, the interop tests' peer) or "0.72.1",
// the release before the post-quantum ratchet, which speaks exactly our protocol. Every timed
// loop runs untimed first (kWarmUp rounds) so the JIT and libsignal's own lazy set-up are done.
'use strict';

const { makeStores, serveLines } = require('./session_peer');

const kLibraries = {
  '0.86.16': '@signalapp/libsignal-client',
  '0.72.1': 'libsignal-client-0721',
};
const kWarmUp = { setup: 50, messages: 500 };

// The in-memory stores, made once per libsignal release (each has its own base classes).
const stores = new Map();
function storesOf(version) {
  if (stores.has(version)) return stores.get(version);
  const name = kLibraries[version];
  if (!name) throw new Error(`unknown libsignal version ${version}`);
  const S = require(name);
  const loaded = require(`${name}/package.json`).version;
  if (loaded !== version) throw new Error(`${name} is ${loaded}, not ${version}`);
  const made = benchOf(S);
  stores.set(version, made);
  return made;
}

// Devices with the reference peer's in-memory stores, and the steps the timed loops repeat.
function benchOf(S) {
  const { Sessions, Identities, PreKeys, SignedPreKeys, KyberPreKeys } = makeStores(S);

  function device(name, deviceId, regId) {
    const priv = S.PrivateKey.generate();
    return {
      address: S.ProtocolAddress.new(name, deviceId),
      priv,
      regId,
      deviceId,
      sessions: new Sessions(),
      identities: new Identities(priv, regId),
      preKeys: new PreKeys(),
      signedPreKeys: new SignedPreKeys(),
      kyberPreKeys: new KyberPreKeys(),
    };
  }

  // Bob's pre-keys and the bundle that publishes them.
  async function bundleOf(bob) {
    const pre = S.PrivateKey.generate();
    const spk = S.PrivateKey.generate();
    const spkSig = bob.priv.sign(spk.getPublicKey().serialize());
    const kyber = S.KEMKeyPair.generate();
    const kyberSig = bob.priv.sign(kyber.getPublicKey().serialize());
    const preRecord = S.PreKeyRecord.new(1, pre.getPublicKey(), pre);
    await bob.preKeys.savePreKey(1, preRecord);
    await bob.signedPreKeys.saveSignedPreKey(
      2,
      S.SignedPreKeyRecord.new(2, Date.now(), spk.getPublicKey(), spk, spkSig),
    );
    await bob.kyberPreKeys.saveKyberPreKey(3, S.KyberPreKeyRecord.new(3, Date.now(), kyber, kyberSig));
    const bundle = S.PreKeyBundle.new(
      bob.regId, bob.deviceId, 1, pre.getPublicKey(), 2, spk.getPublicKey(), spkSig,
      bob.priv.getPublicKey(), 3, kyber.getPublicKey(), kyberSig,
    );
    return { bundle, preRecord };
  }

  async function setupOnce(alice, bob, bundle) {
    await S.processPreKeyBundle(bundle, bob.address, alice.sessions, alice.identities);
    const m = await S.signalEncrypt(Buffer.from('hello'), bob.address, alice.sessions, alice.identities);
    await S.signalDecryptPreKey(
      S.PreKeySignalMessage.deserialize(m.serialize()), alice.address, bob.sessions,
      bob.identities, bob.preKeys, bob.signedPreKeys, bob.kyberPreKeys,
    );
  }

  return { S, device, bundleOf, setupOnce };
}

async function handle(req) {
  const { S, device, bundleOf, setupOnce } = storesOf(req.version || '0.86.16');
  const alice = device('alice', 1, 11);
  const bob = device('bob', 2, 22);
  const { bundle, preRecord } = await bundleOf(bob);
  if (req.op === 'setup') {
    const once = async () => {
      alice.sessions.map.clear();
      bob.sessions.map.clear();
      await bob.preKeys.savePreKey(1, preRecord);
      const t0 = process.hrtime.bigint();
      await setupOnce(alice, bob, bundle);
      return process.hrtime.bigint() - t0;
    };
    for (let i = 0; i < kWarmUp.setup; i++) await once();
    let total = 0n;
    for (let i = 0; i < req.iterations; i++) total += await once();
    return { ms: Number(total) / 1e6 };
  }
  if (req.op === 'messages') {
    await setupOnce(alice, bob, bundle);
    const reply = await S.signalEncrypt(Buffer.from('hi'), alice.address, bob.sessions, bob.identities);
    await S.signalDecrypt(S.SignalMessage.deserialize(reply.serialize()), bob.address,
      alice.sessions, alice.identities);
    const payload = Buffer.alloc(req.size, 0x61);
    const once = async () => {
      const m = await S.signalEncrypt(payload, bob.address, alice.sessions, alice.identities);
      await S.signalDecrypt(S.SignalMessage.deserialize(m.serialize()), alice.address,
        bob.sessions, bob.identities);
    };
    for (let i = 0; i < kWarmUp.messages; i++) await once();
    const t0 = process.hrtime.bigint();
    for (let i = 0; i < req.iterations; i++) await once();
    return { ms: Number(process.hrtime.bigint() - t0) / 1e6 };
  }
  throw new Error(`unknown op ${req.op}`);
}

serveLines('session_bench', handle);
