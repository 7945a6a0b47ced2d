// Reference peer for the session interop tests (client/sigproto/session_interop_test.cc): one
// libsignal device with in-memory stores, driven by one JSON request per line on stdin and
// answering one JSON line per request on stdout. Byte strings are lower-case hex.
//
//   {"op":"init","name":N,"device":D,"registration_id":R}
//       -> {"identity":hex}                 makes this device's identity
//   {"op":"bundle","pre_key_id":P|null,"signed_pre_key_id":S,"kyber_pre_key_id":K}
//       -> bundle                           makes and stores pre-keys (P null: no one-time key)
//   {"op":"process_bundle","peer":N,"device":D,"bundle":bundle}
//       -> {}                               starts a session with the bundle's device
//   {"op":"encrypt","peer":N,"device":D,"plaintext":hex}
//       -> {"type":2|3,"ciphertext":hex}
//   {"op":"decrypt","peer":N,"device":D,"type":2|3,"ciphertext":hex}
//       -> {"plaintext":hex}
//   {"op":"state","peer":N,"device":D}
//       -> {"has_session":bool,"pre_keys":[ids],"kyber_used":[ids],"identity":hex|null}
// A bundle is {"registration_id","device_id","pre_key_id"|null,"pre_key"|null,
// "signed_pre_key_id","signed_pre_key","signed_pre_key_signature","identity_key",
// "kyber_pre_key_id","kyber_pre_key","kyber_pre_key_signature"}.
// A request that fails answers {"error":text}; the peer keeps running.
'use strict';

const readline = require('readline');
const S = require('@signalapp/libsignal-client');

const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (s) => Uint8Array.from(Buffer.from(s, 'hex'));
const addrKey = (a) => `${a.name()}.${a.deviceId()}`;

// One device's in-memory stores, as classes on the base classes of the libsignal module `S`
// (each release has its own). Identities trust only the key saved for a peer, or any key before
// one is saved; the pre-key stores fail on an unknown id; KyberPreKeys lists the ids marked used.
function makeStores(S) {
  class Sessions extends S.SessionStore {
    constructor() {
      super();
      this.map = new Map();
    }
    async saveSession(a, r) {
      this.map.set(addrKey(a), r.serialize());
    }
    async getSession(a) {
      const b = this.map.get(addrKey(a));
      return b ? S.SessionRecord.deserialize(b) : null;
    }
    async getExistingSessions(as) {
      return as.map((a) => S.SessionRecord.deserialize(this.map.get(addrKey(a))));
    }
  }

  class Identities extends S.IdentityKeyStore {
    constructor(priv, registrationId) {
      super();
      this.priv = priv;
      this.registrationId = registrationId;
      this.map = new Map();
    }
    async getIdentityKey() {
      return this.priv;
    }
    async getLocalRegistrationId() {
      return this.registrationId;
    }
    async saveIdentity(a, key) {
      const old = this.map.get(addrKey(a));
      this.map.set(addrKey(a), key.serialize());
      return old && !Buffer.from(old).equals(key.serialize())
        ? S.IdentityChange.ReplacedExisting
        : S.IdentityChange.NewOrUnchanged;
    }
    async isTrustedIdentity(a, key) {
      const old = this.map.get(addrKey(a));
      return !old || Buffer.from(old).equals(key.serialize());
    }
    async getIdentity(a) {
      const b = this.map.get(addrKey(a));
      return b ? S.PublicKey.deserialize(b) : null;
    }
  }

  class PreKeys extends S.PreKeyStore {
    constructor() {
      super();
      this.map = new Map();
    }
    async savePreKey(id, r) {
      this.map.set(id, r.serialize());
    }
    async getPreKey(id) {
      const b = this.map.get(id);
      if (!b) throw new Error(`no pre-key ${id}`);
      return S.PreKeyRecord.deserialize(b);
    }
    async removePreKey(id) {
      this.map.delete(id);
    }
  }

  class SignedPreKeys extends S.SignedPreKeyStore {
    constructor() {
      super();
      this.map = new Map();
    }
    async saveSignedPreKey(id, r) {
      this.map.set(id, r.serialize());
    }
    async getSignedPreKey(id) {
      const b = this.map.get(id);
      if (!b) throw new Error(`no signed pre-key ${id}`);
      return S.SignedPreKeyRecord.deserialize(b);
    }
  }

  class KyberPreKeys extends S.KyberPreKeyStore {
    constructor() {
      super();
      this.map = new Map();
      this.used = [];
    }
    async saveKyberPreKey(id, r) {
      this.map.set(id, r.serialize());
    }
    async getKyberPreKey(id) {
      const b = this.map.get(id);
      if (!b) throw new Error(`no kyber pre-key ${id}`);
      return S.KyberPreKeyRecord.deserialize(b);
    }
    async markKyberPreKeyUsed(id) {
      this.used.push(id);
    }
  }

  return { Sessions, Identities, PreKeys, SignedPreKeys, KyberPreKeys };
}

const { Sessions, Identities, PreKeys, SignedPreKeys, KyberPreKeys } = makeStores(S);

let dev = null;

async function handle(req) {
  switch (req.op) {
    case 'init': {
      const priv = S.PrivateKey.generate();
      dev = {
        name: req.name,
        device: req.device,
        priv,
        sessions: new Sessions(),
        identities: new Identities(priv, req.registration_id),
        preKeys: new PreKeys(),
        signedPreKeys: new SignedPreKeys(),
        kyberPreKeys: new KyberPreKeys(),
      };
      return { identity: hex(priv.getPublicKey().serialize()) };
    }
    case 'bundle': {
      const out = {
        registration_id: dev.identities.registrationId,
        device_id: dev.device,
        pre_key_id: null,
        pre_key: null,
        identity_key: hex(dev.priv.getPublicKey().serialize()),
      };
      if (req.pre_key_id !== null && req.pre_key_id !== undefined) {
        const k = S.PrivateKey.generate();
        await dev.preKeys.savePreKey(
          req.pre_key_id,
          S.PreKeyRecord.new(req.pre_key_id, k.getPublicKey(), k),
        );
        out.pre_key_id = req.pre_key_id;
        out.pre_key = hex(k.getPublicKey().serialize());
      }
      const spk = S.PrivateKey.generate();
      const spkSig = dev.priv.sign(spk.getPublicKey().serialize());
      await dev.signedPreKeys.saveSignedPreKey(
        req.signed_pre_key_id,
        S.SignedPreKeyRecord.new(req.signed_pre_key_id, Date.now(), spk.getPublicKey(), spk, spkSig),
      );
      out.signed_pre_key_id = req.signed_pre_key_id;
      out.signed_pre_key = hex(spk.getPublicKey().serialize());
      out.signed_pre_key_signature = hex(spkSig);
      const kyber = S.KEMKeyPair.generate();
      const kyberSig = dev.priv.sign(kyber.getPublicKey().serialize());
      await dev.kyberPreKeys.saveKyberPreKey(
        req.kyber_pre_key_id,
        S.KyberPreKeyRecord.new(req.kyber_pre_key_id, Date.now(), kyber, kyberSig),
      );
      out.kyber_pre_key_id = req.kyber_pre_key_id;
      out.kyber_pre_key = hex(kyber.getPublicKey().serialize());
      out.kyber_pre_key_signature = hex(kyberSig);
      return out;
    }
    case 'process_bundle': {
      const b = req.bundle;
      const bundle = S.PreKeyBundle.new(
        b.registration_id,
        b.device_id,
        b.pre_key_id,
        b.pre_key ? S.PublicKey.deserialize(unhex(b.pre_key)) : null,
        b.signed_pre_key_id,
        S.PublicKey.deserialize(unhex(b.signed_pre_key)),
        unhex(b.signed_pre_key_signature),
        S.PublicKey.deserialize(unhex(b.identity_key)),
        b.kyber_pre_key_id,
        S.KEMPublicKey.deserialize(unhex(b.kyber_pre_key)),
        unhex(b.kyber_pre_key_signature),
      );
      await S.processPreKeyBundle(
        bundle,
        S.ProtocolAddress.new(req.peer, req.device),
        dev.sessions,
        dev.identities,
      );
      return {};
    }
    case 'encrypt': {
      const m = await S.signalEncrypt(
        unhex(req.plaintext),
        S.ProtocolAddress.new(req.peer, req.device),
        dev.sessions,
        dev.identities,
      );
      return { type: m.type(), ciphertext: hex(m.serialize()) };
    }
    case 'decrypt': {
      const addr = S.ProtocolAddress.new(req.peer, req.device);
      const bytes = unhex(req.ciphertext);
      let plaintext;
      if (req.type === S.CiphertextMessageType.PreKey) {
        plaintext = await S.signalDecryptPreKey(
          S.PreKeySignalMessage.deserialize(bytes),
          addr,
          dev.sessions,
          dev.identities,
          dev.preKeys,
          dev.signedPreKeys,
          dev.kyberPreKeys,
        );
      } else {
        plaintext = await S.signalDecrypt(
          S.SignalMessage.deserialize(bytes),
          addr,
          dev.sessions,
          dev.identities,
        );
      }
      return { plaintext: hex(plaintext) };
    }
    case 'state': {
      const addr = S.ProtocolAddress.new(req.peer, req.device);
      const identity = await dev.identities.getIdentity(addr);
      return {
        has_session: (await dev.sessions.getSession(addr)) !== null,
        pre_keys: [...dev.preKeys.map.keys()],
        kyber_used: dev.kyberPreKeys.used,
        identity: identity ? hex(identity.serialize()) : null,
      };
    }
    default:
      throw new Error(`unknown op ${req.op}`);
  }
}

// Answers each JSON request line on stdin with one JSON line on stdout: what `handle` returns,
// or {"error":text} when it throws. A failure of the loop itself ends the process, under `name`.
function serveLines(name, handle) {
  const serve = async () => {
    const rl = readline.createInterface({ input: process.stdin, terminal: false });
    for await (const line of rl) {
      if (!line.trim()) continue;
      let answer;
      try {
        answer = await handle(JSON.parse(line));
      } catch (e) {
        answer = { error: String(e && e.message ? e.message : e) };
      }
      process.stdout.write(JSON.stringify(answer) + '\n');
    }
  };
  serve().catch((e) => {
    process.stderr.write(`${name}: ${e && e.stack ? e.stack : e}\n`);
    process.exit(1);
  });
}

module.exports = { makeStores, serveLines };

if (require.main === module) serveLines('session_peer', handle);
