/*
 * Runs the C protocol interface from both ends in memory, so that two devices can hold a
 * conversation inside one test. One device's NewBundle produces BundleParts, the peer feeds them
 * to ProcessBundle, and from then on Encrypt on one side yields a Sealed that Decrypt on the other
 * side opens. Each of these operations builds fresh addresses and store records whose ctx is the
 * device, and the library's callbacks read and write that device's public maps during the call.
 * Handles cross the C boundary in Obj and bytes through Lend and TakeBuffer, while errors become
 * Result values. Tests steer a device through its failure set and trust flag and read its logs and
 * maps afterwards.
 */
#pragma once
// A test device that uses the library only through its C interface: an identity, pre-keys,
// and the five store-callback records over in-memory maps of serialized records (the way the
// account's key store keeps them). Callbacks can be made to fail, identities distrusted, and
// every callback is logged. Header-only; for test, fuzz and benchmark binaries.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/result.h"
#include "client/sigproto/signal_ffi.h"

namespace vostrel::sigproto::testing {

// The error text of a C call, released; success gives Ok.
inline Result<> FfiResult(SignalFfiError* err) {
  // A null error pointer is the C interface's success value; everything below runs only for a real
  // error object, which this function owns and releases.
  if (err == nullptr) return Ok();
  const char* msg = nullptr;
  std::string text = "(message unavailable)";
  // Reading the message is itself a C call that can fail. In that case the second error is
  // released too and the placeholder text stands, so the caller still gets an Error.
  if (SignalFfiError* e2 = signal_error_get_message(err, &msg); e2 == nullptr) {
    // The text is copied before the C string is released, because msg must not be read after
    // signal_free_string.
    text = msg;
    signal_free_string(msg);
  } else {
    signal_error_free(e2);
  }
  signal_error_free(err);
  return Error(text);
}

// Copies a buffer the library allocated and hands the original back to it. Base and length go back
// exactly as received. The caller's struct still holds the old pointer afterwards, so it may only
// be used as the target of another call, which is how the methods below reuse one buf.
inline Bytes TakeBuffer(SignalOwnedBuffer b) {
  Bytes out(b.base, b.base + b.length);
  signal_free_buffer(b.base, b.length);
  return out;
}

// A view without a copy: the bytes must outlive the C call it is passed to. An empty span is
// always sent as null with length 0, whatever pointer the span itself carried.
inline SignalBorrowedBuffer Lend(std::span<const uint8_t> b) {
  return SignalBorrowedBuffer{b.empty() ? nullptr : b.data(), b.size()};
}

// Owns a C object and destroys it with its destroy function.
template <typename T, SignalFfiError* (*DestroyFn)(T*)>
class Obj {
 public:
  Obj() = default;
  // Takes ownership of p, so nothing else may destroy it afterwards.
  explicit Obj(T* p) : p_(p) {}
  // The source is left null, so only one of the two objects runs the destroy function.
  Obj(Obj&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Obj& operator=(Obj&& o) noexcept {
    // The source is emptied before reset runs. On self-move p_ is therefore already null when
    // reset looks at it, nothing is destroyed, and the pointer is put back.
    reset(std::exchange(o.p_, nullptr));
    return *this;
  }
  ~Obj() { reset(); }
  T* get() const { return p_; }
  // For out-parameters of C calls: the object held so far is destroyed first, so one Obj can be
  // filled repeatedly without losing a handle. The result points into this Obj, which must stay in
  // place until the call has written to it.
  T** out() {
    reset();
    return &p_;
  }
  // Gives up ownership: the caller must destroy the object or pass it to something that does.
  T* release() { return std::exchange(p_, nullptr); }
  void reset(T* p = nullptr) {
    // The destroy function returns an error object like other C calls. It is released without
    // being looked at, since a destructor has no way to report it.
    if (p_ != nullptr) signal_error_free(DestroyFn(p_));
    p_ = p;
  }

 private:
  T* p_ = nullptr;
};

using Address = Obj<SignalProtocolAddress, signal_address_destroy>;
using PrivKey = Obj<SignalPrivateKey, signal_privatekey_destroy>;
using PubKey = Obj<SignalPublicKey, signal_publickey_destroy>;
using KyberPair = Obj<SignalKyberKeyPair, signal_kyber_key_pair_destroy>;
using KyberPub = Obj<SignalKyberPublicKey, signal_kyber_public_key_destroy>;
using Bundle = Obj<SignalPreKeyBundle, signal_pre_key_bundle_destroy>;
using Ciphertext = Obj<SignalCiphertextMessage, signal_ciphertext_message_destroy>;
using WhisperMsg = Obj<SignalMessage, signal_message_destroy>;
using PreKeyMsg = Obj<SignalPreKeySignalMessage, signal_pre_key_signal_message_destroy>;
using SessionRec = Obj<SignalSessionRecord, signal_session_record_destroy>;
using PreKeyRec = Obj<SignalPreKeyRecord, signal_pre_key_record_destroy>;
using SignedPreKeyRec = Obj<SignalSignedPreKeyRecord, signal_signed_pre_key_record_destroy>;
using KyberPreKeyRec = Obj<SignalKyberPreKeyRecord, signal_kyber_pre_key_record_destroy>;

// The name travels as a NUL-terminated string, so it ends at its first NUL byte.
inline Result<Address> NewAddress(const std::string& name, uint32_t device_id) {
  Address a;
  VOSTREL_RETURN_IF_ERROR(FfiResult(signal_address_new(a.out(), name.c_str(), device_id)));
  return a;
}

// The public parts of a bundle as bytes, for building one or handing it to the reference peer.
struct BundleParts {
  uint32_t registration_id = 0;
  uint32_t device_id = 0;
  // Unset means the bundle offers no one-time pre-key; MakeBundle then ignores pre_key.
  std::optional<uint32_t> pre_key_id;
  Bytes pre_key;
  uint32_t signed_pre_key_id = 0;
  Bytes signed_pre_key;
  Bytes signed_pre_key_signature;
  Bytes identity_key;
  uint32_t kyber_pre_key_id = 0;
  Bytes kyber_pre_key;
  Bytes kyber_pre_key_signature;
};

// Turns the byte form into a C bundle. Key bytes that fail to deserialize are reported here,
// whereas the two signatures are only passed along: they are checked when the bundle is processed.
// A test can thus alter a signature in BundleParts and still reach that check.
inline Result<Bundle> MakeBundle(const BundleParts& p) {
  PubKey pre_key, signed_pre_key, identity;
  KyberPub kyber;
  if (p.pre_key_id) {
    VOSTREL_RETURN_IF_ERROR(
        FfiResult(signal_publickey_deserialize(pre_key.out(), Lend(p.pre_key))));
  }
  VOSTREL_RETURN_IF_ERROR(
      FfiResult(signal_publickey_deserialize(signed_pre_key.out(), Lend(p.signed_pre_key))));
  VOSTREL_RETURN_IF_ERROR(
      FfiResult(signal_publickey_deserialize(identity.out(), Lend(p.identity_key))));
  VOSTREL_RETURN_IF_ERROR(
      FfiResult(signal_kyber_public_key_deserialize(kyber.out(), Lend(p.kyber_pre_key))));
  Bundle b;
  // Without a one-time pre-key, pre_key was never filled and get() gives null, which is what marks
  // it as absent for the library; the id is then only the conventional filler.
  VOSTREL_RETURN_IF_ERROR(FfiResult(signal_pre_key_bundle_new(
      b.out(), p.registration_id, p.device_id, p.pre_key_id.value_or(SIGNAL_NO_PRE_KEY_ID),
      pre_key.get(), p.signed_pre_key_id, signed_pre_key.get(), Lend(p.signed_pre_key_signature),
      identity.get(), p.kyber_pre_key_id, kyber.get(), Lend(p.kyber_pre_key_signature))));
  return b;
}

// An encrypted message as it would travel: the type has to go along with the bytes, because
// Decrypt picks the parser by it. The default 0 matches neither message type and is refused there.
struct Sealed {
  uint8_t type = 0;
  Bytes bytes;
};

// Move-only, since declaring the move operations suppresses copying. The store records point at
// the device itself, so a record made before a move would still refer to the old object; the
// methods here avoid that by making new records for every operation.
class MemoryDevice {
 public:
  // A device with a new identity and registration id.
  static Result<MemoryDevice> New(std::string name, uint32_t device_id,
                                  uint32_t registration_id) {
    MemoryDevice d;
    d.name_ = std::move(name);
    d.device_id_ = device_id;
    d.registration_id_ = registration_id;
    PrivKey key;
    VOSTREL_RETURN_IF_ERROR(FfiResult(signal_privatekey_generate(key.out())));
    // One buf serves both serializations: TakeBuffer has released the first result before the
    // second call overwrites the struct.
    SignalOwnedBuffer buf{};
    VOSTREL_RETURN_IF_ERROR(FfiResult(signal_privatekey_serialize(&buf, key.get())));
    d.identity_private_ = TakeBuffer(buf);
    PubKey pub;
    VOSTREL_RETURN_IF_ERROR(FfiResult(signal_privatekey_get_public_key(pub.out(), key.get())));
    VOSTREL_RETURN_IF_ERROR(FfiResult(signal_publickey_serialize(&buf, pub.get())));
    d.identity_public_ = TakeBuffer(buf);
    return d;
  }

  MemoryDevice() = default;
  MemoryDevice(MemoryDevice&&) = default;
  MemoryDevice& operator=(MemoryDevice&&) = default;

  const std::string& name() const { return name_; }
  uint32_t device_id() const { return device_id_; }
  const Bytes& identity_public() const { return identity_public_; }

  // Makes and stores a signed pre-key, a Kyber pre-key and (when with_one_time) a one-time
  // pre-key under the given ids, and returns the bundle's public parts.
  Result<BundleParts> NewBundle(uint32_t pre_key_id, uint32_t signed_pre_key_id,
                                uint32_t kyber_pre_key_id, bool with_one_time = true) {
    // The identity is kept as bytes, so the signing key is rebuilt here; it signs both the signed
    // pre-key and the Kyber pre-key below.
    PrivKey identity;
    VOSTREL_RETURN_IF_ERROR(
        FfiResult(signal_privatekey_deserialize(identity.out(), Lend(identity_private_))));
    BundleParts p;
    p.registration_id = registration_id_;
    p.device_id = device_id_;
    p.identity_key = identity_public_;
    SignalOwnedBuffer buf{};
    // The one-time pre-key carries no signature, unlike the other two. Its private half stays in
    // pre_keys while only the public bytes go into the parts. Each store is made as soon as its
    // record is ready, so a later failure leaves the earlier records in the maps.
    if (with_one_time) {
      PrivKey priv;
      PubKey pub;
      VOSTREL_RETURN_IF_ERROR(FfiResult(signal_privatekey_generate(priv.out())));
      VOSTREL_RETURN_IF_ERROR(FfiResult(signal_privatekey_get_public_key(pub.out(), priv.get())));
      PreKeyRec rec;
      VOSTREL_RETURN_IF_ERROR(
          FfiResult(signal_pre_key_record_new(rec.out(), pre_key_id, pub.get(), priv.get())));
      VOSTREL_RETURN_IF_ERROR(FfiResult(signal_pre_key_record_serialize(&buf, rec.get())));
      // Assignment replaces a record under the same id, after which the private key of an earlier
      // bundle with that id is gone. The map is written directly, so store_pre_key does not show
      // up in calls.
      pre_keys[pre_key_id] = TakeBuffer(buf);
      VOSTREL_RETURN_IF_ERROR(FfiResult(signal_publickey_serialize(&buf, pub.get())));
      p.pre_key_id = pre_key_id;
      p.pre_key = TakeBuffer(buf);
    }
    {
      PrivKey priv;
      PubKey pub;
      VOSTREL_RETURN_IF_ERROR(FfiResult(signal_privatekey_generate(priv.out())));
      VOSTREL_RETURN_IF_ERROR(FfiResult(signal_privatekey_get_public_key(pub.out(), priv.get())));
      VOSTREL_RETURN_IF_ERROR(FfiResult(signal_publickey_serialize(&buf, pub.get())));
      p.signed_pre_key = TakeBuffer(buf);
      // The signature covers the serialized public key, exactly the bytes published in the parts,
      // so the public key has to be serialized before it can be signed.
      VOSTREL_RETURN_IF_ERROR(
          FfiResult(signal_privatekey_sign(&buf, identity.get(), Lend(p.signed_pre_key))));
      p.signed_pre_key_signature = TakeBuffer(buf);
      p.signed_pre_key_id = signed_pre_key_id;
      SignedPreKeyRec rec;
      // The fixed creation time equals the `now` given to bundle processing and encryption, which
      // keeps runs independent of the clock and makes the difference between the two 0.
      VOSTREL_RETURN_IF_ERROR(FfiResult(signal_signed_pre_key_record_new(
          rec.out(), signed_pre_key_id, 1700000000000, pub.get(), priv.get(),
          Lend(p.signed_pre_key_signature))));
      VOSTREL_RETURN_IF_ERROR(FfiResult(signal_signed_pre_key_record_serialize(&buf, rec.get())));
      signed_pre_keys[signed_pre_key_id] = TakeBuffer(buf);
    }
    {
      KyberPair pair;
      KyberPub pub;
      VOSTREL_RETURN_IF_ERROR(FfiResult(signal_kyber_key_pair_generate(pair.out())));
      VOSTREL_RETURN_IF_ERROR(
          FfiResult(signal_kyber_key_pair_get_public_key(pub.out(), pair.get())));
      VOSTREL_RETURN_IF_ERROR(FfiResult(signal_kyber_public_key_serialize(&buf, pub.get())));
      p.kyber_pre_key = TakeBuffer(buf);
      // Same scheme as the signed pre-key: the identity key signs the serialized Kyber public key.
      // The record takes the whole key pair, because the device needs the secret half to answer a
      // pre-key message.
      VOSTREL_RETURN_IF_ERROR(
          FfiResult(signal_privatekey_sign(&buf, identity.get(), Lend(p.kyber_pre_key))));
      p.kyber_pre_key_signature = TakeBuffer(buf);
      p.kyber_pre_key_id = kyber_pre_key_id;
      KyberPreKeyRec rec;
      VOSTREL_RETURN_IF_ERROR(FfiResult(signal_kyber_pre_key_record_new(
          rec.out(), kyber_pre_key_id, 1700000000000, pair.get(),
          Lend(p.kyber_pre_key_signature))));
      VOSTREL_RETURN_IF_ERROR(FfiResult(signal_kyber_pre_key_record_serialize(&buf, rec.get())));
      kyber_pre_keys[kyber_pre_key_id] = TakeBuffer(buf);
    }
    return p;
  }

  // Parts that cannot be turned into a bundle fail before any callback runs, so calls, sessions
  // and identities stay as they were.
  Result<> ProcessBundle(const std::string& peer, uint32_t peer_device, const BundleParts& parts) {
    auto bundle = MakeBundle(parts);
    if (!bundle) return bundle.error();
    return ProcessBundle(peer, peer_device, *bundle);
  }

  // Takes a finished bundle, which is only read and can be processed again, for example by another
  // device or to replace the current session.
  Result<> ProcessBundle(const std::string& peer, uint32_t peer_device, const Bundle& bundle) {
    auto remote = NewAddress(peer, peer_device);
    if (!remote) return remote.error();
    auto local = NewAddress(name_, device_id_);
    if (!local) return local.error();
    auto ss = SessionStoreRecord();
    auto is = IdentityStoreRecord();
    return FfiResult(signal_process_prekey_bundle(bundle.get(), remote->get(), local->get(), &ss,
                                                  &is, 1700000000000));
  }

  // Needs a session with the peer, made either by ProcessBundle or by decrypting a pre-key message
  // from it. The type in the result changes over time: an initiator sends type 3 until it has
  // decrypted an answer in that session, then type 2.
  Result<Sealed> Encrypt(const std::string& peer, uint32_t peer_device,
                         std::span<const uint8_t> plaintext) {
    auto remote = NewAddress(peer, peer_device);
    if (!remote) return remote.error();
    auto local = NewAddress(name_, device_id_);
    if (!local) return local.error();
    auto ss = SessionStoreRecord();
    auto is = IdentityStoreRecord();
    Ciphertext c;
    VOSTREL_RETURN_IF_ERROR(FfiResult(signal_encrypt_message(
        c.out(), Lend(plaintext), remote->get(), local->get(), &ss, &is, 1700000000000)));
    Sealed out;
    VOSTREL_RETURN_IF_ERROR(FfiResult(signal_ciphertext_message_type(&out.type, c.get())));
    SignalOwnedBuffer buf{};
    VOSTREL_RETURN_IF_ERROR(FfiResult(signal_ciphertext_message_serialize(&buf, c.get())));
    out.bytes = TakeBuffer(buf);
    return out;
  }

  Result<Bytes> Decrypt(const std::string& peer, uint32_t peer_device, const Sealed& sealed) {
    auto remote = NewAddress(peer, peer_device);
    if (!remote) return remote.error();
    auto local = NewAddress(name_, device_id_);
    if (!local) return local.error();
    auto ss = SessionStoreRecord();
    auto is = IdentityStoreRecord();
    SignalOwnedBuffer buf{};
    // A type 2 message needs only the session and identity stores, because its session must
    // already exist; the pre-key stores come in only for type 3.
    if (sealed.type == SIGNAL_CIPHERTEXT_MESSAGE_TYPE_WHISPER) {
      WhisperMsg m;
      VOSTREL_RETURN_IF_ERROR(FfiResult(signal_message_deserialize(m.out(), Lend(sealed.bytes))));
      VOSTREL_RETURN_IF_ERROR(FfiResult(
          signal_decrypt_message(&buf, m.get(), remote->get(), local->get(), &ss, &is)));
      return TakeBuffer(buf);
    }
    if (sealed.type == SIGNAL_CIPHERTEXT_MESSAGE_TYPE_PRE_KEY) {
      PreKeyMsg m;
      VOSTREL_RETURN_IF_ERROR(
          FfiResult(signal_pre_key_signal_message_deserialize(m.out(), Lend(sealed.bytes))));
      // Setting up the responder's session looks up the private halves that NewBundle stored,
      // hence the three extra stores. A newly used one-time pre-key disappears from pre_keys
      // during this call.
      auto ps = PreKeyStoreRecord();
      auto sps = SignedPreKeyStoreRecord();
      auto ks = KyberPreKeyStoreRecord();
      VOSTREL_RETURN_IF_ERROR(FfiResult(signal_decrypt_pre_key_message(
          &buf, m.get(), remote->get(), local->get(), &ss, &is, &ps, &sps, &ks)));
      return TakeBuffer(buf);
    }
    return Error("test: unknown message type");
  }

  // The store-callback records, with this device as ctx.
  SignalSessionStore SessionStoreRecord() {
    // The ctx is a plain pointer to this device, so the device must neither move nor go away while
    // the record is in use. Values are positional and must follow the field order of the C struct.
    return {this, &LoadSession, &StoreSession, &DestroyCtx};
  }
  SignalIdentityKeyStore IdentityStoreRecord() {
    return {this,          &GetIdentityKeyPair, &GetRegistrationId, &GetIdentity,
            &SaveIdentity, &IsTrusted,          &DestroyCtx};
  }
  SignalPreKeyStore PreKeyStoreRecord() {
    return {this, &LoadPreKey, &StorePreKey, &RemovePreKey, &DestroyCtx};
  }
  SignalSignedPreKeyStore SignedPreKeyStoreRecord() {
    return {this, &LoadSignedPreKey, &StoreSignedPreKey, &DestroyCtx};
  }
  SignalKyberPreKeyStore KyberPreKeyStoreRecord() {
    return {this, &LoadKyberPreKey, &StoreKyberPreKey, &MarkKyberUsed, &DestroyCtx};
  }

  // Builds the map key from name and device id: "peer" with device 2 gives "peer.2". The part
  // after the last dot is always the device number, so a name with dots stays unambiguous: "a.1"
  // with device 2 gives "a.1.2". If the name cannot be read the key is "?", which has no dot and
  // so equals no regular key.
  static std::string Key(const SignalProtocolAddress* a) {
    const char* name = nullptr;
    uint32_t device = 0;
    if (signal_address_get_name(&name, a) != nullptr) return "?";
    std::string out = name;
    signal_free_string(name);
    signal_error_free(signal_address_get_device_id(&device, a));
    return out + "." + std::to_string(device);
  }

  // State, open to tests.
  std::map<std::string, Bytes> sessions;    // by "name.device"
  std::map<std::string, Bytes> identities;  // by "name.device"
  // Serialized records by pre-key id, one map for each kind, so the same id may be used in all
  // three.
  std::map<uint32_t, Bytes> pre_keys, signed_pre_keys, kyber_pre_keys;
  struct KyberUse {
    uint32_t id, signed_pre_key_id;
    Bytes base_key;
  };
  // One entry for each successful mark_kyber_pre_key_used call, with the base key in serialized
  // form.
  std::vector<KyberUse> kyber_used;
  // The names are those of the C struct's slots, such as "load_session", and fail uses the same
  // spelling. A call that is made to fail is logged as well.
  std::vector<std::string> calls;      // callback names in call order
  std::set<std::string> fail;          // callbacks that return 1
  bool trust = true;                   // is_trusted_identity's answer
  // SIGNAL_DIRECTION_SENDING or SIGNAL_DIRECTION_RECEIVING for each is_trusted_identity call, in
  // call order; calls forced to fail add nothing.
  std::vector<uint32_t> trust_directions;

 private:
  static MemoryDevice& Self(void* ctx) { return *static_cast<MemoryDevice*>(ctx); }
  // Logs the call; true when the callback is to fail.
  bool Enter(const char* name) {
    calls.emplace_back(name);
    return fail.count(name) != 0;
  }

  // Does nothing because ctx is the device, which belongs to the test and not to the store record.
  static void DestroyCtx(void*) {}

  static int LoadSession(void* ctx, SignalSessionRecord** out, const SignalProtocolAddress* a) {
    auto& d = Self(ctx);
    if (d.Enter("load_session")) return 1;
    auto it = d.sessions.find(Key(a));
    *out = nullptr;
    // Null together with 0 means "no session", a normal answer and not a failure. Using find keeps
    // the lookup from adding an empty entry.
    if (it == d.sessions.end()) return 0;
    // Each load builds a new object from the stored bytes and the library destroys it, so the map
    // never shares an object with the library.
    return signal_session_record_deserialize(out, Lend(it->second)) == nullptr ? 0 : 2;
  }
  static int StoreSession(void* ctx, const SignalProtocolAddress* a,
                          const SignalSessionRecord* r) {
    auto& d = Self(ctx);
    if (d.Enter("store_session")) return 1;
    SignalOwnedBuffer buf{};
    if (signal_session_record_serialize(&buf, r) != nullptr) return 2;
    // The record stays the library's, so only its serialized bytes are kept, replacing the
    // previous state for this address.
    d.sessions[Key(a)] = TakeBuffer(buf);
    return 0;
  }
  static int GetIdentityKeyPair(void* ctx, SignalIdentityKeyPairOut* out) {
    auto& d = Self(ctx);
    if (d.Enter("get_local_identity_key_pair")) return 1;
    if (signal_privatekey_deserialize(&out->private_key, Lend(d.identity_private_)) != nullptr) {
      return 2;
    }
    // The public key is derived from the private one, so the two always match. Both objects belong
    // to the library once this returns.
    return signal_privatekey_get_public_key(&out->public_key, out->private_key) == nullptr ? 0
                                                                                           : 2;
  }
  static int GetRegistrationId(void* ctx, uint32_t* out) {
    auto& d = Self(ctx);
    if (d.Enter("get_local_registration_id")) return 1;
    *out = d.registration_id_;
    return 0;
  }
  static int GetIdentity(void* ctx, SignalPublicKey** out, const SignalProtocolAddress* a) {
    auto& d = Self(ctx);
    if (d.Enter("get_identity_key")) return 1;
    *out = nullptr;
    auto it = d.identities.find(Key(a));
    if (it == d.identities.end()) return 0;
    return signal_publickey_deserialize(out, Lend(it->second)) == nullptr ? 0 : 2;
  }
  static Bytes Serialize(const SignalPublicKey* k) {
    SignalOwnedBuffer buf{};
    if (signal_publickey_serialize(&buf, k) != nullptr) return {};
    return TakeBuffer(buf);
  }
  static int SaveIdentity(void* ctx, uint8_t* replaced, const SignalProtocolAddress* a,
                          const SignalPublicKey* k) {
    auto& d = Self(ctx);
    if (d.Enter("save_identity_key")) return 1;
    Bytes key = Serialize(k);
    // Indexing creates an empty slot for a new peer, and empty counts as "no earlier key". A first
    // save therefore reports 0, saving the same key again reports 0, and saving a different key
    // reports 1. The comparison has to come before the assignment.
    auto& slot = d.identities[Key(a)];
    *replaced = (!slot.empty() && slot != key) ? 1 : 0;
    slot = key;
    return 0;
  }
  static int IsTrusted(void* ctx, bool* out, const SignalProtocolAddress*,
                       const SignalPublicKey*, uint32_t direction) {
    auto& d = Self(ctx);
    if (d.Enter("is_trusted_identity")) return 1;
    // Address and key are ignored: the one trust flag answers for every peer in both directions,
    // and the logged direction shows which check was being made.
    d.trust_directions.push_back(direction);
    *out = d.trust;
    return 0;
  }
  static int LoadPreKey(void* ctx, SignalPreKeyRecord** out, uint32_t id) {
    auto& d = Self(ctx);
    if (d.Enter("load_pre_key")) return 1;
    *out = nullptr;
    auto it = d.pre_keys.find(id);
    // An unknown id is answered like an unknown session, null with 0, but here the library turns
    // it into a failed call. The signed and Kyber loads below follow the same pattern.
    if (it == d.pre_keys.end()) return 0;
    return signal_pre_key_record_deserialize(out, Lend(it->second)) == nullptr ? 0 : 2;
  }
  static int StorePreKey(void* ctx, uint32_t id, const SignalPreKeyRecord* r) {
    auto& d = Self(ctx);
    if (d.Enter("store_pre_key")) return 1;
    SignalOwnedBuffer buf{};
    if (signal_pre_key_record_serialize(&buf, r) != nullptr) return 2;
    d.pre_keys[id] = TakeBuffer(buf);
    return 0;
  }
  static int RemovePreKey(void* ctx, uint32_t id) {
    auto& d = Self(ctx);
    if (d.Enter("remove_pre_key")) return 1;
    // Erasing an id that is not in the map changes nothing and still counts as success.
    d.pre_keys.erase(id);
    return 0;
  }
  static int LoadSignedPreKey(void* ctx, SignalSignedPreKeyRecord** out, uint32_t id) {
    auto& d = Self(ctx);
    if (d.Enter("load_signed_pre_key")) return 1;
    *out = nullptr;
    auto it = d.signed_pre_keys.find(id);
    if (it == d.signed_pre_keys.end()) return 0;
    return signal_signed_pre_key_record_deserialize(out, Lend(it->second)) == nullptr ? 0 : 2;
  }
  static int StoreSignedPreKey(void* ctx, uint32_t id, const SignalSignedPreKeyRecord* r) {
    auto& d = Self(ctx);
    if (d.Enter("store_signed_pre_key")) return 1;
    SignalOwnedBuffer buf{};
    if (signal_signed_pre_key_record_serialize(&buf, r) != nullptr) return 2;
    d.signed_pre_keys[id] = TakeBuffer(buf);
    return 0;
  }
  static int LoadKyberPreKey(void* ctx, SignalKyberPreKeyRecord** out, uint32_t id) {
    auto& d = Self(ctx);
    if (d.Enter("load_kyber_pre_key")) return 1;
    *out = nullptr;
    auto it = d.kyber_pre_keys.find(id);
    if (it == d.kyber_pre_keys.end()) return 0;
    return signal_kyber_pre_key_record_deserialize(out, Lend(it->second)) == nullptr ? 0 : 2;
  }
  static int StoreKyberPreKey(void* ctx, uint32_t id, const SignalKyberPreKeyRecord* r) {
    auto& d = Self(ctx);
    if (d.Enter("store_kyber_pre_key")) return 1;
    SignalOwnedBuffer buf{};
    if (signal_kyber_pre_key_record_serialize(&buf, r) != nullptr) return 2;
    d.kyber_pre_keys[id] = TakeBuffer(buf);
    return 0;
  }
  static int MarkKyberUsed(void* ctx, uint32_t id, uint32_t signed_id,
                           const SignalPublicKey* base_key) {
    auto& d = Self(ctx);
    if (d.Enter("mark_kyber_pre_key_used")) return 1;
    // Only the use is recorded; the record stays in kyber_pre_keys, so the same Kyber pre-key can
    // be loaded again for another message. The base key is serialized because the object remains
    // the library's.
    d.kyber_used.push_back(KyberUse{id, signed_id, Serialize(base_key)});
    return 0;
  }

  std::string name_;
  uint32_t device_id_ = 0;
  uint32_t registration_id_ = 0;
  // Both halves are kept as bytes from New onwards; key objects are rebuilt from them whenever a
  // call needs one.
  Bytes identity_private_;
  Bytes identity_public_;
};

}  // namespace vostrel::sigproto::testing
