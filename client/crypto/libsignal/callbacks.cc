// The store callbacks and the record builders.

#include "client/crypto/libsignal/callbacks.h"

#include <exception>
#include <optional>
#include <utility>

#include "client/crypto/libsignal/internal.h"

namespace vostrel::libsignal::internal {
namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;

// Records `err` as the call's most recent callback failure.
int Fail(CallCtx& call, Error err) {
  call.err = std::move(err);
  return kFailed;
}

// Runs a callback body with the call in progress; no call gives failure with nothing recorded.
// Nothing thrown below (an allocation failure) may cross into the library.
template <typename F>
int WithCall(void* ctx, F&& body) {
  // Resolve reads the engine handle from the cell behind ctx and looks up that engine's open
  // frame. The pointer stays good for the whole body, because the library calls back while the
  // frame is still open.
  CallCtx* call = Resolve(ctx);
  if (call == nullptr) return kFailed;
  try {
    return body(*call);
  } catch (const std::exception& e) {
    return Fail(*call, Error(std::string("libsignal: store callback: ") + e.what()));
  } catch (...) {
    return Fail(*call, Error("libsignal: store callback failed"));
  }
}

// Deserializes stored bytes into a new library object; empty bytes reach the library as a null
// pointer and length 0.
template <typename O, typename DeserializeFn>
Result<O> Deserialize(DeserializeFn fn, std::span<const uint8_t> bytes) {
  // fn fills a raw out pointer and Make turns the outcome into a Result holding an O. The O owns
  // the object until a callback calls release() to pass it to the library, so every early return
  // before that frees it.
  return Make<O>([&](typename O::pointer* out) { return fn(out, Borrow(bytes)); });
}

template <typename T, typename SerializeFn>
Result<Bytes> Serialize(SerializeFn fn, const T* obj) {
  // TakeBytes supplies the buffer that fn fills and gives its contents back as Bytes; obj is only
  // read and stays the caller's.
  return TakeBytes([&](SignalOwnedBuffer* out) { return fn(out, obj); });
}

// Serialize for records that hold chain or private keys: the bytes live in wiped memory.
template <typename T, typename SerializeFn>
Result<Secret> SerializeSecret(SerializeFn fn, const T* obj) {
  auto bytes = Serialize(fn, obj);
  if (!bytes) return std::move(bytes).error();
  // The Bytes are moved in, so no extra plain copy of the key material is made at this step.
  return Secret(std::move(*bytes));
}

// ---- Forwarders: the exact slot types, passing on to the callbacks ----

int FwdLoadSession(void* ctx, SignalSessionRecord** recordp, const SignalProtocolAddress* address) {
  return chatLoadSession(ctx, recordp, address);
}
int FwdStoreSession(void* ctx, const SignalProtocolAddress* address,
                    const SignalSessionRecord* record) {
  return chatStoreSession(ctx, address, record);
}
int FwdGetIdentityKeyPair(void* ctx, SignalIdentityKeyPairOut* pairp) {
  return chatGetIdentityKeyPair(ctx, pairp);
}
int FwdGetLocalRegistrationId(void* ctx, uint32_t* idp) {
  return chatGetLocalRegistrationID(ctx, idp);
}
int FwdGetIdentityKey(void* ctx, SignalPublicKey** public_keyp,
                      const SignalProtocolAddress* address) {
  return chatGetIdentity(ctx, public_keyp, address);
}
int FwdSaveIdentityKey(void* ctx, uint8_t* replacedp, const SignalProtocolAddress* address,
                       const SignalPublicKey* public_key) {
  return chatSaveIdentity(ctx, replacedp, address, public_key);
}
int FwdIsTrustedIdentity(void* ctx, bool* trustedp, const SignalProtocolAddress* address,
                         const SignalPublicKey* public_key, uint32_t direction) {
  return chatIsTrustedIdentity(ctx, trustedp, address, public_key, direction);
}
int FwdLoadPreKey(void* ctx, SignalPreKeyRecord** recordp, uint32_t id) {
  return chatLoadPreKey(ctx, recordp, id);
}
int FwdStorePreKey(void* ctx, uint32_t id, const SignalPreKeyRecord* record) {
  return chatStorePreKey(ctx, id, record);
}
int FwdRemovePreKey(void* ctx, uint32_t id) { return chatRemovePreKey(ctx, id); }
int FwdLoadSignedPreKey(void* ctx, SignalSignedPreKeyRecord** recordp, uint32_t id) {
  return chatLoadSignedPreKey(ctx, recordp, id);
}
int FwdStoreSignedPreKey(void* ctx, uint32_t id, const SignalSignedPreKeyRecord* record) {
  return chatStoreSignedPreKey(ctx, id, record);
}
int FwdLoadKyberPreKey(void* ctx, SignalKyberPreKeyRecord** recordp, uint32_t id) {
  return chatLoadKyberPreKey(ctx, recordp, id);
}
int FwdStoreKyberPreKey(void* ctx, uint32_t id, const SignalKyberPreKeyRecord* record) {
  return chatStoreKyberPreKey(ctx, id, record);
}
int FwdMarkKyberPreKeyUsed(void* ctx, uint32_t id, uint32_t /*signed_pre_key_id*/,
                           const SignalPublicKey* /*base_key*/) {
  // The slot's signature carries two further arguments that the key store has no use for; they
  // stay unnamed above so that the function still matches the slot type.
  return chatMarkKyberPreKeyUsed(ctx, id);
}
void FwdDestroy(void* ctx) { chatDestroyStore(ctx); }

}  // namespace
}  // namespace vostrel::libsignal::internal

using namespace vostrel;                       // NOLINT(google-build-using-namespace)
using namespace vostrel::libsignal::internal;  // NOLINT(google-build-using-namespace)

extern "C" {

// Looks up the peer's session by address. Having no session is a normal answer here, given as
// success with a null record, while a failure means the store or the conversion went wrong.
int chatLoadSession(void* ctx, SignalSessionRecord** recordp,
                    const SignalProtocolAddress* address) {
  return WithCall(ctx, [&](CallCtx& call) {
    // The address belongs to the library; CallbackAddress copies the user id and device number
    // into a value of our own before the store sees them.
    auto addr = CallbackAddress(address);
    if (!addr) return Fail(call, std::move(addr).error());
    auto bytes = call.store->LoadSession(call.ctx, *addr);
    if (!bytes) return Fail(call, std::move(bytes).error());
    // Empty bytes are how the store says that it has no session. They must be caught before
    // Deserialize, which would try to parse them as a record.
    if (bytes->empty()) {
      *recordp = nullptr;
      return kOk;
    }
    // The wrapper owns the new record until release() below. Storing get() instead would leave the
    // library with a pointer to a record freed at the end of this body.
    auto record = Deserialize<SessionRecordObj>(signal_session_record_deserialize, bytes->view());
    if (!record) return Fail(call, std::move(record).error());
    *recordp = record->release();
    return kOk;
  });
}

// Writes the session as the library updated it back to the key store of the current call, which is
// the caller's transaction view when the frame was opened with one.
int chatStoreSession(void* ctx, const SignalProtocolAddress* address,
                     const SignalSessionRecord* record) {
  return WithCall(ctx, [&](CallCtx& call) {
    auto addr = CallbackAddress(address);
    if (!addr) return Fail(call, std::move(addr).error());
    auto bytes = SerializeSecret(signal_session_record_serialize, record);
    if (!bytes) return Fail(call, std::move(bytes).error());
    // The view points into the Secret, which goes away when this body returns, so a store has to
    // copy whatever it wants to keep.
    auto stored = call.store->StoreSession(call.ctx, *addr, bytes->view());
    if (!stored) return Fail(call, std::move(stored).error());
    return kOk;
  });
}

// Builds both key objects first and fills the pair last, so the library sees either a complete
// pair or an untouched one with a failure code.
int chatGetIdentityKeyPair(void* ctx, SignalIdentityKeyPairOut* pairp) {
  return WithCall(ctx, [&](CallCtx& call) {
    auto pair = call.store->GetIdentityKeyPair(call.ctx);
    if (!pair) return Fail(call, std::move(pair).error());
    // The public key is derived from the private key; the stored public key is not read.
    auto priv = Make<PrivateKeyObj>([&](SignalPrivateKey** out) {
      return signal_privatekey_deserialize(out, Borrow(pair->PrivateKey.view()));
    });
    if (!priv) return Fail(call, std::move(priv).error());
    // priv->get() only lends the private key for the derivation; the wrapper keeps ownership, and
    // frees the key if deriving the public half fails.
    auto pub = Make<PublicKeyObj>(
        [&](SignalPublicKey** out) { return signal_privatekey_get_public_key(out, priv->get()); });
    if (!pub) return Fail(call, std::move(pub).error());
    // Nothing can fail from here on, so both objects change owner together.
    pairp->private_key = priv->release();
    pairp->public_key = pub->release();
    return kOk;
  });
}

int chatGetLocalRegistrationID(void* ctx, uint32_t* idp) {
  return WithCall(ctx, [&](CallCtx& call) {
    auto id = call.store->GetLocalRegistrationID(call.ctx);
    // This tests whether the Result holds an error, not the number in it: an id of 0 would still
    // be passed on as a success.
    if (!id) return Fail(call, std::move(id).error());
    *idp = *id;
    return kOk;
  });
}

// Gives the library the identity key recorded for a peer, as opposed to this device's own pair
// from chatGetIdentityKeyPair.
int chatGetIdentity(void* ctx, SignalPublicKey** public_keyp,
                    const SignalProtocolAddress* address) {
  return WithCall(ctx, [&](CallCtx& call) {
    auto addr = CallbackAddress(address);
    if (!addr) return Fail(call, std::move(addr).error());
    auto bytes = call.store->GetIdentity(call.ctx, *addr);
    if (!bytes) return Fail(call, std::move(bytes).error());
    // No recorded identity is a success with a null key, in the same way as a missing session.
    if (bytes->empty()) {
      *public_keyp = nullptr;
      return kOk;
    }
    auto key = Deserialize<PublicKeyObj>(signal_publickey_deserialize, *bytes);
    if (!key) return Fail(call, std::move(key).error());
    *public_keyp = key->release();
    return kOk;
  });
}

int chatSaveIdentity(void* ctx, uint8_t* replacedp, const SignalProtocolAddress* address,
                     const SignalPublicKey* public_key) {
  return WithCall(ctx, [&](CallCtx& call) {
    auto addr = CallbackAddress(address);
    if (!addr) return Fail(call, std::move(addr).error());
    // A public key is not secret, so the plain Serialize is enough here and in
    // chatIsTrustedIdentity; wiped memory is kept for the records.
    auto bytes = Serialize(signal_publickey_serialize, public_key);
    if (!bytes) return Fail(call, std::move(bytes).error());
    auto replaced = call.store->SaveIdentity(call.ctx, *addr, *bytes);
    // Two different booleans meet here: !replaced means that the store failed, while *replaced is
    // its answer. A Result holding false passes this check, writes 0 to *replacedp and returns
    // kOk.
    if (!replaced) return Fail(call, std::move(replaced).error());
    *replacedp = *replaced ? 1 : 0;
    return kOk;
  });
}

// Leaves the trust decision entirely to the key store; this callback only converts the address,
// key and direction for it.
int chatIsTrustedIdentity(void* ctx, bool* trustedp, const SignalProtocolAddress* address,
                          const SignalPublicKey* public_key, uint32_t direction) {
  return WithCall(ctx, [&](CallCtx& call) {
    auto addr = CallbackAddress(address);
    if (!addr) return Fail(call, std::move(addr).error());
    auto bytes = Serialize(signal_publickey_serialize, public_key);
    if (!bytes) return Fail(call, std::move(bytes).error());
    // Only 0 counts as sending. Any other number is taken as receiving, so both 1 and an
    // unexpected 7 give kDirectionReceiving.
    const crypto::Direction dir =
        direction == 0 ? crypto::kDirectionSending : crypto::kDirectionReceiving;
    auto trusted = call.store->IsTrustedIdentity(call.ctx, *addr, *bytes, dir);
    // A refusal is not a callback failure: an untrusted key goes back as false in *trustedp with
    // kOk, which lets the library raise its own untrusted-identity error. Only a store error ends
    // here.
    if (!trusted) return Fail(call, std::move(trusted).error());
    *trustedp = *trusted;
    return kOk;
  });
}

// Unlike chatLoadSession, this has no branch for empty bytes and never answers with a null record.
// An absent pre-key has to surface as an error from the store or from the deserializer, and either
// one is recorded for the engine to report.
int chatLoadPreKey(void* ctx, SignalPreKeyRecord** recordp, uint32_t id) {
  return WithCall(ctx, [&](CallCtx& call) {
    auto bytes = call.store->LoadPreKey(call.ctx, id);
    if (!bytes) return Fail(call, std::move(bytes).error());
    auto record = Deserialize<PreKeyRecordObj>(signal_pre_key_record_deserialize, bytes->view());
    if (!record) return Fail(call, std::move(record).error());
    *recordp = record->release();
    return kOk;
  });
}

// The id from the library is the store's key for the record; it is passed on as given and is not
// compared with the id inside the record.
int chatStorePreKey(void* ctx, uint32_t id, const SignalPreKeyRecord* record) {
  return WithCall(ctx, [&](CallCtx& call) {
    auto bytes = SerializeSecret(signal_pre_key_record_serialize, record);
    if (!bytes) return Fail(call, std::move(bytes).error());
    auto stored = call.store->StorePreKey(call.ctx, id, bytes->view());
    if (!stored) return Fail(call, std::move(stored).error());
    return kOk;
  });
}

int chatRemovePreKey(void* ctx, uint32_t id) {
  return WithCall(ctx, [&](CallCtx& call) {
    // Whether removing an unknown id is an error is for the store to decide; its answer is passed
    // through unchanged.
    auto removed = call.store->RemovePreKey(call.ctx, id);
    if (!removed) return Fail(call, std::move(removed).error());
    return kOk;
  });
}

int chatLoadSignedPreKey(void* ctx, SignalSignedPreKeyRecord** recordp, uint32_t id) {
  return WithCall(ctx, [&](CallCtx& call) {
    auto bytes = call.store->LoadSignedPreKey(call.ctx, id);
    if (!bytes) return Fail(call, std::move(bytes).error());
    // Same ownership path as the one-time pre-keys: the record is freed on any failure and
    // released to the library on success.
    auto record =
        Deserialize<SignedPreKeyRecordObj>(signal_signed_pre_key_record_deserialize, bytes->view());
    if (!record) return Fail(call, std::move(record).error());
    *recordp = record->release();
    return kOk;
  });
}

int chatStoreSignedPreKey(void* ctx, uint32_t id, const SignalSignedPreKeyRecord* record) {
  return WithCall(ctx, [&](CallCtx& call) {
    // The record contains the private half of the signed pre-key, hence the wiped buffer, which
    // lasts until the store call is over.
    auto bytes = SerializeSecret(signal_signed_pre_key_record_serialize, record);
    if (!bytes) return Fail(call, std::move(bytes).error());
    auto stored = call.store->StoreSignedPreKey(call.ctx, id, bytes->view());
    if (!stored) return Fail(call, std::move(stored).error());
    return kOk;
  });
}

int chatLoadKyberPreKey(void* ctx, SignalKyberPreKeyRecord** recordp, uint32_t id) {
  return WithCall(ctx, [&](CallCtx& call) {
    auto bytes = call.store->LoadKyberPreKey(call.ctx, id);
    if (!bytes) return Fail(call, std::move(bytes).error());
    // As with the other pre-key kinds, the stored bytes go straight to the parser, so there is no
    // null record with success for an unknown id.
    auto record =
        Deserialize<KyberPreKeyRecordObj>(signal_kyber_pre_key_record_deserialize, bytes->view());
    if (!record) return Fail(call, std::move(record).error());
    *recordp = record->release();
    return kOk;
  });
}

int chatStoreKyberPreKey(void* ctx, uint32_t id, const SignalKyberPreKeyRecord* record) {
  return WithCall(ctx, [&](CallCtx& call) {
    // The Kyber record holds a secret key too, so it takes the same wiped path as the other
    // records.
    auto bytes = SerializeSecret(signal_kyber_pre_key_record_serialize, record);
    if (!bytes) return Fail(call, std::move(bytes).error());
    auto stored = call.store->StoreKyberPreKey(call.ctx, id, bytes->view());
    if (!stored) return Fail(call, std::move(stored).error());
    return kOk;
  });
}

// A Kyber pre-key is marked by id instead of being removed; what the mark does to later loads is
// up to the store.
int chatMarkKyberPreKeyUsed(void* ctx, uint32_t id) {
  return WithCall(ctx, [&](CallCtx& call) {
    auto marked = call.store->MarkKyberPreKeyUsed(call.ctx, id);
    if (!marked) return Fail(call, std::move(marked).error());
    return kOk;
  });
}

// The ctx cell is shared by the store records and freed by Engine::Close. Freeing it here would
// release it once per record and again on close.
void chatDestroyStore(void* /*ctx*/) {}

// The builder only assigns the slots named below and does not clear the record first, so a slot
// added to the library's struct needs its own line here. The ctx pointer is stored as it is, so
// the record must not be used after the engine frees its cell.
SignalSessionStore* chat_init_session_store(SignalSessionStore* store, void* ctx) {
  store->ctx = ctx;
  store->load_session = FwdLoadSession;
  store->store_session = FwdStoreSession;
  store->destroy = FwdDestroy;
  return store;
}

// Mixes two subjects: the first two slots answer for this device, while the next three deal with a
// peer's identity key, looked up by address.
SignalIdentityKeyStore* chat_init_identity_store(SignalIdentityKeyStore* store, void* ctx) {
  store->ctx = ctx;
  store->get_local_identity_key_pair = FwdGetIdentityKeyPair;
  store->get_local_registration_id = FwdGetLocalRegistrationId;
  store->get_identity_key = FwdGetIdentityKey;
  store->save_identity_key = FwdSaveIdentityKey;
  store->is_trusted_identity = FwdIsTrustedIdentity;
  store->destroy = FwdDestroy;
  return store;
}

// Of the three pre-key builders, this is the only one with a remove slot.
SignalPreKeyStore* chat_init_prekey_store(SignalPreKeyStore* store, void* ctx) {
  store->ctx = ctx;
  store->load_pre_key = FwdLoadPreKey;
  store->store_pre_key = FwdStorePreKey;
  store->remove_pre_key = FwdRemovePreKey;
  store->destroy = FwdDestroy;
  return store;
}

// Signed pre-keys are only loaded and stored through the library, so no slot here removes or marks
// one.
SignalSignedPreKeyStore* chat_init_signed_prekey_store(SignalSignedPreKeyStore* store, void* ctx) {
  store->ctx = ctx;
  store->load_signed_pre_key = FwdLoadSignedPreKey;
  store->store_signed_pre_key = FwdStoreSignedPreKey;
  store->destroy = FwdDestroy;
  return store;
}

// Marking goes through a forwarder that narrows the library's arguments, so
// chatMarkKyberPreKeyUsed cannot be put in the slot directly.
SignalKyberPreKeyStore* chat_init_kyber_prekey_store(SignalKyberPreKeyStore* store, void* ctx) {
  store->ctx = ctx;
  store->load_kyber_pre_key = FwdLoadKyberPreKey;
  store->store_kyber_pre_key = FwdStoreKyberPreKey;
  store->mark_kyber_pre_key_used = FwdMarkKyberPreKeyUsed;
  store->destroy = FwdDestroy;
  return store;
}

}  // extern "C"
