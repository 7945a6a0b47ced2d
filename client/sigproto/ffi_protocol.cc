// The protocol part of the C interface (signal_ffi_protocol.h): thin wrappers over records.h,
// protocol_messages.h and session_cipher.h, and adapters that turn the C store-callback records
// into the C++ store interfaces.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/result.h"
#include "client/sigproto/curve.h"
#include "client/sigproto/ffi_internal.h"
#include "client/sigproto/ffi_kyber_internal.h"
#include "client/sigproto/kem.h"
#include "client/sigproto/protocol_errors.h"
#include "client/sigproto/protocol_messages.h"
#include "client/sigproto/records.h"
#include "client/sigproto/session_cipher.h"
#include "client/sigproto/session_state.h"
#include "client/sigproto/signal_ffi.h"

namespace sp = vostrel::sigproto;
using vostrel::Error;
using vostrel::Ok;
using vostrel::Result;

// The structs here give the opaque C handles their contents: one C++ value each, held by value, so
// deleting the handle also destroys what it holds.
struct SignalProtocolAddress {
  sp::ProtocolAddress address;
};
struct SignalPreKeyRecord {
  sp::PreKeyRecord record;
};
struct SignalSignedPreKeyRecord {
  sp::SignedPreKeyRecord record;
};
struct SignalKyberPreKeyRecord {
  sp::KyberPreKeyRecord record;
};
struct SignalPreKeyBundle {
  sp::PreKeyBundle bundle;
};
struct SignalSessionRecord {
  sp::SessionRecord record;
};
// The C handle and the C++ class share the name SignalMessage. Code here reaches the C++ one
// through the alias sp, and the file does not import vostrel::sigproto as a whole, which would
// make the plain name ambiguous in the extern "C" part.
struct SignalMessage {
  sp::SignalMessage message;
};
struct SignalPreKeySignalMessage {
  sp::PreKeySignalMessage message;
};
struct SignalCiphertextMessage {
  sp::CiphertextMessage message;
};

namespace vostrel::sigproto::ffi {
namespace {

// Wraps ErrCallbackFailed so that the kind of failure can still be recognised, while the text
// carries the callback's name and code: a load_session that returns 5 ends in "load_session
// returned 5". The adapters below treat any nonzero code as failure, negative ones included.
Error CallbackFailed(std::string_view name, int rc) {
  return Wrap(ErrCallbackFailed, "%w: %s returned %d", name, rc);
}

// The callbacks have different function types, so they are passed as const void*, which is enough
// for a null test. The message names the store and the slot, as in "sigproto: session store has no
// load_session callback".
Result<> RequireSlot(const void* fn, std::string_view store, std::string_view slot) {
  if (fn == nullptr) return Errorf("sigproto: %s has no %s callback", store, slot);
  return Ok();
}

// Owns an object a callback wrote.
struct ObjDeleter {
  // operator() is the template and not the struct, so this one deleter type fits every handle. It
  // uses plain delete, so a callback must hand over an object created by this library's own
  // functions and must not destroy it or keep using it afterwards.
  template <typename T>
  void operator()(T* p) const {
    delete p;
  }
};
template <typename T>
using Owned = std::unique_ptr<T, ObjDeleter>;

// Presents a C table of callbacks as the SessionStore the C++ session code expects. An adapter is
// made on the stack for one C call, after Check has passed, and translates between plain C++
// values and handles. The other store adapters below follow the same pattern.
class CSessionStore final : public SessionStore {
 public:
  // Only a reference to the caller's table is kept, so the table must stay alive and unchanged
  // while the adapter is in use.
  explicit CSessionStore(const SignalSessionStore& s) : s_(s) {}
  // Static because it has to run before there is an adapter: the constructor takes a reference,
  // and a null table must be refused before it is dereferenced. The methods then call the slots
  // without testing them again.
  static Result<> Check(const SignalSessionStore* s) {
    VOSTREL_RETURN_IF_ERROR(RequireArg(s, "session_store"));
    VOSTREL_RETURN_IF_ERROR(RequireSlot(reinterpret_cast<const void*>(s->load_session),
                                        "session store", "load_session"));
    return RequireSlot(reinterpret_cast<const void*>(s->store_session), "session store",
                       "store_session");
  }

  // Three outcomes are kept apart: a nonzero code is an error, zero with a null record means there
  // is no session for this address, and zero with a record gives the session.
  Result<std::optional<SessionRecord>> LoadSession(const ProtocolAddress& address) override {
    // The callback sees a copy of the address in a stack handle. It may read it during the call
    // but must not destroy it or keep the pointer.
    SignalProtocolAddress addr{address};
    SignalSessionRecord* raw = nullptr;
    int rc = s_.load_session(s_.ctx, &raw, &addr);
    // Ownership is taken before the code is looked at, so an object written by a callback that
    // then reports failure is freed as well. The same order is used in the other loaders.
    Owned<SignalSessionRecord> rec(raw);
    if (rc != 0) return CallbackFailed("load_session", rc);
    if (!rec) return std::optional<SessionRecord>();
    return std::optional<SessionRecord>(std::move(rec->record));
  }

  // The record is copied into a handle on the stack that ends with this method. The callback must
  // serialize it or copy what it needs before returning, and must not pass it to
  // signal_session_record_destroy.
  Result<> StoreSession(const ProtocolAddress& address, const SessionRecord& record) override {
    SignalProtocolAddress addr{address};
    SignalSessionRecord rec{record};
    int rc = s_.store_session(s_.ctx, &addr, &rec);
    if (rc != 0) return CallbackFailed("store_session", rc);
    return Ok();
  }

 private:
  const SignalSessionStore& s_;
};

class CIdentityKeyStore final : public IdentityKeyStore {
 public:
  explicit CIdentityKeyStore(const SignalIdentityKeyStore& s) : s_(s) {}
  // All five slots must be set, whichever of them the operation goes on to use, so a missing one
  // is reported before any callback has run.
  static Result<> Check(const SignalIdentityKeyStore* s) {
    VOSTREL_RETURN_IF_ERROR(RequireArg(s, "identity_key_store"));
    constexpr std::string_view kName = "identity key store";
    VOSTREL_RETURN_IF_ERROR(
        RequireSlot(reinterpret_cast<const void*>(s->get_local_identity_key_pair), kName,
                    "get_local_identity_key_pair"));
    VOSTREL_RETURN_IF_ERROR(RequireSlot(reinterpret_cast<const void*>(s->get_local_registration_id),
                                        kName, "get_local_registration_id"));
    VOSTREL_RETURN_IF_ERROR(
        RequireSlot(reinterpret_cast<const void*>(s->get_identity_key), kName, "get_identity_key"));
    VOSTREL_RETURN_IF_ERROR(RequireSlot(reinterpret_cast<const void*>(s->save_identity_key), kName,
                                        "save_identity_key"));
    return RequireSlot(reinterpret_cast<const void*>(s->is_trusted_identity), kName,
                       "is_trusted_identity");
  }

  // The callback gives away both objects it writes, and they are freed here after their keys have
  // been copied into the KeyPair.
  Result<KeyPair> GetIdentityKeyPair() override {
    SignalIdentityKeyPairOut pair{nullptr, nullptr};
    int rc = s_.get_local_identity_key_pair(s_.ctx, &pair);
    Owned<SignalPrivateKey> priv(pair.private_key);
    Owned<SignalPublicKey> pub(pair.public_key);
    if (rc != 0) return CallbackFailed("get_local_identity_key_pair", rc);
    // Unlike a missing session or peer identity, a missing private key is an error, since the
    // return type has no way to say "none".
    if (!priv) return Errorf("sigproto: get_local_identity_key_pair gave no private key");
    // The public half is optional for the callback. If it is null, it is derived from the private
    // key; if it is given, it is used as it stands, so it must belong to that private key.
    PublicKey public_key = pub ? pub->key : priv->key.GetPublicKey();
    return KeyPair{priv->key, public_key};
  }

  Result<uint32_t> GetLocalRegistrationId() override {
    uint32_t id = 0;
    int rc = s_.get_local_registration_id(s_.ctx, &id);
    if (rc != 0) return CallbackFailed("get_local_registration_id", rc);
    return id;
  }

  // A null key with code zero means no identity is stored for this address, which the C++ side
  // gets as an empty optional.
  Result<std::optional<PublicKey>> GetIdentity(const ProtocolAddress& address) override {
    SignalProtocolAddress addr{address};
    SignalPublicKey* raw = nullptr;
    int rc = s_.get_identity_key(s_.ctx, &raw, &addr);
    Owned<SignalPublicKey> key(raw);
    if (rc != 0) return CallbackFailed("get_identity_key", rc);
    if (!key) return std::optional<PublicKey>();
    return std::optional<PublicKey>(key->key);
  }

  Result<bool> SaveIdentity(const ProtocolAddress& address, const PublicKey& key) override {
    SignalProtocolAddress addr{address};
    SignalPublicKey k{key};
    uint8_t replaced = 0;
    int rc = s_.save_identity_key(s_.ctx, &replaced, &addr, &k);
    if (rc != 0) return CallbackFailed("save_identity_key", rc);
    // The C flag is a uint8_t, and any nonzero value counts as true. It starts at zero, so a
    // callback that leaves it alone reports that nothing was replaced.
    return replaced != 0;
  }

  Result<bool> IsTrustedIdentity(const ProtocolAddress& address, const PublicKey& key,
                                 Direction direction) override {
    SignalProtocolAddress addr{address};
    SignalPublicKey k{key};
    // Starts as false so that a callback that returns zero without writing an answer counts as not
    // trusting the key.
    bool trusted = false;
    int rc = s_.is_trusted_identity(s_.ctx, &trusted, &addr, &k, static_cast<uint32_t>(direction));
    // A failing callback is passed on as an error and not turned into "not trusted", so callers
    // can tell a broken store from a refused identity.
    if (rc != 0) return CallbackFailed("is_trusted_identity", rc);
    return trusted;
  }

 private:
  const SignalIdentityKeyStore& s_;
};

// Shared by the three pre-key loaders. The text tells which kind and id was asked for, such as
// "signed pre-key 7", and wrapping ErrPreKeyNotFound keeps this case distinct from a callback that
// failed.
Error MissingPreKey(std::string_view kind, uint32_t id) {
  return Wrap(ErrPreKeyNotFound, "%w: %s %d", kind, id);
}

class CPreKeyStore final : public PreKeyStore {
 public:
  explicit CPreKeyStore(const SignalPreKeyStore& s) : s_(s) {}
  static Result<> Check(const SignalPreKeyStore* s) {
    VOSTREL_RETURN_IF_ERROR(RequireArg(s, "prekey_store"));
    VOSTREL_RETURN_IF_ERROR(RequireSlot(reinterpret_cast<const void*>(s->load_pre_key),
                                        "pre-key store", "load_pre_key"));
    VOSTREL_RETURN_IF_ERROR(RequireSlot(reinterpret_cast<const void*>(s->store_pre_key),
                                        "pre-key store", "store_pre_key"));
    return RequireSlot(reinterpret_cast<const void*>(s->remove_pre_key), "pre-key store",
                       "remove_pre_key");
  }

  // The interface returns a plain record, not an optional, so a null record with code zero has to
  // become a not-found error here, whereas LoadSession can return an empty value.
  Result<PreKeyRecord> LoadPreKey(uint32_t id) override {
    SignalPreKeyRecord* raw = nullptr;
    int rc = s_.load_pre_key(s_.ctx, &raw, id);
    Owned<SignalPreKeyRecord> rec(raw);
    if (rc != 0) return CallbackFailed("load_pre_key", rc);
    if (!rec) return MissingPreKey("pre-key", id);
    // A member reached through a pointer is not moved implicitly on return, so std::move is needed
    // to avoid copying the record with its private key.
    return std::move(rec->record);
  }
  Result<> StorePreKey(uint32_t id, const PreKeyRecord& record) override {
    SignalPreKeyRecord rec{record};
    int rc = s_.store_pre_key(s_.ctx, id, &rec);
    if (rc != 0) return CallbackFailed("store_pre_key", rc);
    return Ok();
  }
  // Any nonzero code is an error here too, so a callback that wants removing an unknown id to be
  // harmless must return zero for it.
  Result<> RemovePreKey(uint32_t id) override {
    int rc = s_.remove_pre_key(s_.ctx, id);
    if (rc != 0) return CallbackFailed("remove_pre_key", rc);
    return Ok();
  }

 private:
  const SignalPreKeyStore& s_;
};

class CSignedPreKeyStore final : public SignedPreKeyStore {
 public:
  explicit CSignedPreKeyStore(const SignalSignedPreKeyStore& s) : s_(s) {}
  // Signed pre-keys can be loaded and stored through this adapter but not removed, so just two
  // slots are required.
  static Result<> Check(const SignalSignedPreKeyStore* s) {
    VOSTREL_RETURN_IF_ERROR(RequireArg(s, "signed_prekey_store"));
    VOSTREL_RETURN_IF_ERROR(RequireSlot(reinterpret_cast<const void*>(s->load_signed_pre_key),
                                        "signed pre-key store", "load_signed_pre_key"));
    return RequireSlot(reinterpret_cast<const void*>(s->store_signed_pre_key),
                       "signed pre-key store", "store_signed_pre_key");
  }

  Result<SignedPreKeyRecord> LoadSignedPreKey(uint32_t id) override {
    SignalSignedPreKeyRecord* raw = nullptr;
    int rc = s_.load_signed_pre_key(s_.ctx, &raw, id);
    Owned<SignalSignedPreKeyRecord> rec(raw);
    if (rc != 0) return CallbackFailed("load_signed_pre_key", rc);
    if (!rec) return MissingPreKey("signed pre-key", id);
    return std::move(rec->record);
  }
  // `rec` is a temporary copy that includes the private key, and the callback must save its
  // contents before it returns.
  Result<> StoreSignedPreKey(uint32_t id, const SignedPreKeyRecord& record) override {
    SignalSignedPreKeyRecord rec{record};
    int rc = s_.store_signed_pre_key(s_.ctx, id, &rec);
    if (rc != 0) return CallbackFailed("store_signed_pre_key", rc);
    return Ok();
  }

 private:
  const SignalSignedPreKeyStore& s_;
};

// Kyber pre-keys are marked as used rather than removed, which leaves it to the caller's store to
// decide whether a key goes away after use or stays.
class CKyberPreKeyStore final : public KyberPreKeyStore {
 public:
  explicit CKyberPreKeyStore(const SignalKyberPreKeyStore& s) : s_(s) {}
  static Result<> Check(const SignalKyberPreKeyStore* s) {
    VOSTREL_RETURN_IF_ERROR(RequireArg(s, "kyber_prekey_store"));
    constexpr std::string_view kName = "kyber pre-key store";
    VOSTREL_RETURN_IF_ERROR(RequireSlot(reinterpret_cast<const void*>(s->load_kyber_pre_key), kName,
                                        "load_kyber_pre_key"));
    VOSTREL_RETURN_IF_ERROR(RequireSlot(reinterpret_cast<const void*>(s->store_kyber_pre_key),
                                        kName, "store_kyber_pre_key"));
    return RequireSlot(reinterpret_cast<const void*>(s->mark_kyber_pre_key_used), kName,
                       "mark_kyber_pre_key_used");
  }

  Result<KyberPreKeyRecord> LoadKyberPreKey(uint32_t id) override {
    SignalKyberPreKeyRecord* raw = nullptr;
    int rc = s_.load_kyber_pre_key(s_.ctx, &raw, id);
    Owned<SignalKyberPreKeyRecord> rec(raw);
    if (rc != 0) return CallbackFailed("load_kyber_pre_key", rc);
    if (!rec) return MissingPreKey("kyber pre-key", id);
    return std::move(rec->record);
  }
  Result<> StoreKyberPreKey(uint32_t id, const KyberPreKeyRecord& record) override {
    SignalKyberPreKeyRecord rec{record};
    int rc = s_.store_kyber_pre_key(s_.ctx, id, &rec);
    if (rc != 0) return CallbackFailed("store_kyber_pre_key", rc);
    return Ok();
  }
  // The callback receives the Kyber id, the signed pre-key id and the base key together, so a
  // store can record this exact combination. The key handle is on the stack and valid only until
  // the callback returns.
  Result<> MarkKyberPreKeyUsed(uint32_t id, uint32_t signed_pre_key_id,
                               const PublicKey& base_key) override {
    SignalPublicKey key{base_key};
    int rc = s_.mark_kyber_pre_key_used(s_.ctx, id, signed_pre_key_id, &key);
    if (rc != 0) return CallbackFailed("mark_kyber_pre_key_used", rc);
    return Ok();
  }

 private:
  const SignalKyberPreKeyStore& s_;
};

// The peer is checked first, so if both pointers are null the error names protocol_address. The
// session functions below run this before looking at the stores.
Result<> CheckAddresses(const SignalProtocolAddress* peer, const SignalProtocolAddress* local) {
  VOSTREL_RETURN_IF_ERROR(RequireArg(peer, "protocol_address"));
  return RequireArg(local, "local_address");
}

}  // namespace
}  // namespace vostrel::sigproto::ffi

using namespace vostrel::sigproto::ffi;  // NOLINT(google-build-using-namespace)
using vostrel::Bytes;
using vostrel::Errorf;

extern "C" {

// ---- Addresses ----

SignalFfiError* signal_address_new(SignalProtocolAddress** out, const char* name,
                                   uint32_t device_id) {
  return Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(RequireArg(out, "out"));
    VOSTREL_RETURN_IF_ERROR(RequireArg(name, "name"));
    // The name is copied into a std::string up to its terminating zero byte, so the caller may
    // free or change its own string straight after the call.
    return SetObject(out, sp::ProtocolAddress{std::string(name), device_id});
  });
}

SignalFfiError* signal_address_get_name(const char** out, const SignalProtocolAddress* obj) {
  return Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(RequireArg(out, "out"));
    VOSTREL_RETURN_IF_ERROR(RequireArg(obj, "obj"));
    *out = NewString(obj->address.name);
    return Ok();
  });
}

SignalFfiError* signal_address_get_device_id(uint32_t* out, const SignalProtocolAddress* obj) {
  return Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(RequireArg(out, "out"));
    VOSTREL_RETURN_IF_ERROR(RequireArg(obj, "obj"));
    *out = obj->address.device_id;
    return Ok();
  });
}

SignalFfiError* signal_address_destroy(SignalProtocolAddress* p) { return Destroy(p); }

// ---- Pre-key records ----

SignalFfiError* signal_pre_key_record_new(SignalPreKeyRecord** out, uint32_t id,
                                          const SignalPublicKey* pub_key,
                                          const SignalPrivateKey* priv_key) {
  return Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(RequireArg(out, "out"));
    VOSTREL_RETURN_IF_ERROR(RequireArg(pub_key, "pub_key"));
    VOSTREL_RETURN_IF_ERROR(RequireArg(priv_key, "priv_key"));
    // Both keys are copied, so the caller keeps ownership of its two handles. Nothing here
    // compares the halves, so they must be given as a matching pair.
    return SetObject(out, sp::PreKeyRecord{id, pub_key->key, priv_key->key});
  });
}

SignalFfiError* signal_pre_key_record_deserialize(SignalPreKeyRecord** out,
                                                  SignalBorrowedBuffer data) {
  return Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(RequireArg(out, "out"));
    auto rec = sp::PreKeyRecord::Deserialize(Borrow(data));
    // On a parse error the function leaves before SetObject, so *out is not written and there is
    // no new handle to destroy.
    if (!rec) return rec.error();
    return SetObject(out, std::move(*rec));
  });
}

SignalFfiError* signal_pre_key_record_serialize(SignalOwnedBuffer* out,
                                                const SignalPreKeyRecord* obj) {
  return Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(RequireArg(out, "out"));
    VOSTREL_RETURN_IF_ERROR(RequireArg(obj, "obj"));
    Bytes b = obj->record.Serialize();
    auto r = SetOwnedBuffer(out, b);
    // The serialized record contains the private key, so this local copy is wiped once the
    // caller's buffer has been filled. The result is held in `r` first, so that the wipe also
    // happens when SetOwnedBuffer reports an error.
    vostrel::Wipe(b);
    return r;
  });
}

SignalFfiError* signal_pre_key_record_get_id(uint32_t* out, const SignalPreKeyRecord* obj) {
  return Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(RequireArg(out, "out"));
    VOSTREL_RETURN_IF_ERROR(RequireArg(obj, "obj"));
    *out = obj->record.id;
    return Ok();
  });
}

SignalFfiError* signal_pre_key_record_get_public_key(SignalPublicKey** out,
                                                     const SignalPreKeyRecord* obj) {
  return Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(RequireArg(out, "out"));
    VOSTREL_RETURN_IF_ERROR(RequireArg(obj, "obj"));
    return SetObject(out, obj->record.public_key);
  });
}

// Gives a copy of the private key in a handle of its own. Destroying the record does not destroy
// that copy, so the caller must release both.
SignalFfiError* signal_pre_key_record_get_private_key(SignalPrivateKey** out,
                                                      const SignalPreKeyRecord* obj) {
  return Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(RequireArg(out, "out"));
    VOSTREL_RETURN_IF_ERROR(RequireArg(obj, "obj"));
    return SetObject(out, obj->record.private_key);
  });
}

SignalFfiError* signal_pre_key_record_destroy(SignalPreKeyRecord* p) { return Destroy(p); }

SignalFfiError* signal_signed_pre_key_record_new(SignalSignedPreKeyRecord** out, uint32_t id,
                                                 uint64_t timestamp, const SignalPublicKey* pub_key,
                                                 const SignalPrivateKey* priv_key,
                                                 SignalBorrowedBuffer signature) {
  return Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(RequireArg(out, "out"));
    VOSTREL_RETURN_IF_ERROR(RequireArg(pub_key, "pub_key"));
    VOSTREL_RETURN_IF_ERROR(RequireArg(priv_key, "priv_key"));
    // Borrow only points at the caller's memory, so the bytes are copied into the record, which
    // outlives the call. The signature is stored as given, without being verified at this point.
    auto sig = Borrow(signature);
    return SetObject(out, sp::SignedPreKeyRecord{id, timestamp, pub_key->key, priv_key->key,
                                                 Bytes(sig.begin(), sig.end())});
  });
}

SignalFfiError* signal_signed_pre_key_record_deserialize(SignalSignedPreKeyRecord** out,
                                                         SignalBorrowedBuffer data) {
  return Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(RequireArg(out, "out"));
    auto rec = sp::SignedPreKeyRecord::Deserialize(Borrow(data));
    if (!rec) return rec.error();
    return SetObject(out, std::move(*rec));
  });
}

SignalFfiError* signal_signed_pre_key_record_serialize(SignalOwnedBuffer* out,
                                                       const SignalSignedPreKeyRecord* obj) {
  return Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(RequireArg(out, "out"));
    VOSTREL_RETURN_IF_ERROR(RequireArg(obj, "obj"));
    Bytes b = obj->record.Serialize();
    auto r = SetOwnedBuffer(out, b);
    vostrel::Wipe(b);
    return r;
  });
}

SignalFfiError* signal_signed_pre_key_record_get_id(uint32_t* out,
                                                    const SignalSignedPreKeyRecord* obj) {
  return Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(RequireArg(out, "out"));
    VOSTREL_RETURN_IF_ERROR(RequireArg(obj, "obj"));
    *out = obj->record.id;
    return Ok();
  });
}

// The record's field is in milliseconds and is passed on without conversion, so
// signal_signed_pre_key_record_new expects milliseconds too.
SignalFfiError* signal_signed_pre_key_record_get_timestamp(uint64_t* out,
                                                           const SignalSignedPreKeyRecord* obj) {
  return Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(RequireArg(out, "out"));
    VOSTREL_RETURN_IF_ERROR(RequireArg(obj, "obj"));
    *out = obj->record.timestamp_ms;
    return Ok();
  });
}

SignalFfiError* signal_signed_pre_key_record_get_public_key(SignalPublicKey** out,
                                                            const SignalSignedPreKeyRecord* obj) {
  return Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(RequireArg(out, "out"));
    VOSTREL_RETURN_IF_ERROR(RequireArg(obj, "obj"));
    return SetObject(out, obj->record.public_key);
  });
}

SignalFfiError* signal_signed_pre_key_record_get_private_key(SignalPrivateKey** out,
                                                             const SignalSignedPreKeyRecord* obj) {
  return Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(RequireArg(out, "out"));
    VOSTREL_RETURN_IF_ERROR(RequireArg(obj, "obj"));
    return SetObject(out, obj->record.private_key);
  });
}

SignalFfiError* signal_signed_pre_key_record_get_signature(SignalOwnedBuffer* out,
                                                           const SignalSignedPreKeyRecord* obj) {
  return Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(RequireArg(out, "out"));
    VOSTREL_RETURN_IF_ERROR(RequireArg(obj, "obj"));
    // A signature is not secret, so unlike the serialized record it goes straight into the owned
    // buffer without a local copy to wipe.
    return SetOwnedBuffer(out, obj->record.signature);
  });
}

SignalFfiError* signal_signed_pre_key_record_destroy(SignalSignedPreKeyRecord* p) {
  return Destroy(p);
}

SignalFfiError* signal_kyber_pre_key_record_new(SignalKyberPreKeyRecord** out, uint32_t id,
                                                uint64_t timestamp,
                                                const SignalKyberKeyPair* key_pair,
                                                SignalBorrowedBuffer signature) {
  return Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(RequireArg(out, "out"));
    VOSTREL_RETURN_IF_ERROR(RequireArg(key_pair, "key_pair"));
    auto sig = Borrow(signature);
    // Both halves of key_pair are copied, so the record stays valid after the caller destroys the
    // pair handle.
    return SetObject(out, sp::KyberPreKeyRecord{id, timestamp, key_pair->key_pair,
                                                Bytes(sig.begin(), sig.end())});
  });
}

SignalFfiError* signal_kyber_pre_key_record_deserialize(SignalKyberPreKeyRecord** out,
                                                        SignalBorrowedBuffer data) {
  return Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(RequireArg(out, "out"));
    auto rec = sp::KyberPreKeyRecord::Deserialize(Borrow(data));
    if (!rec) return rec.error();
    return SetObject(out, std::move(*rec));
  });
}

SignalFfiError* signal_kyber_pre_key_record_serialize(SignalOwnedBuffer* out,
                                                      const SignalKyberPreKeyRecord* obj) {
  return Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(RequireArg(out, "out"));
    VOSTREL_RETURN_IF_ERROR(RequireArg(obj, "obj"));
    Bytes b = obj->record.Serialize();
    auto r = SetOwnedBuffer(out, b);
    // Wiped because of the Kyber secret key that the serialized record carries.
    vostrel::Wipe(b);
    return r;
  });
}

SignalFfiError* signal_kyber_pre_key_record_get_id(uint32_t* out,
                                                   const SignalKyberPreKeyRecord* obj) {
  return Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(RequireArg(out, "out"));
    VOSTREL_RETURN_IF_ERROR(RequireArg(obj, "obj"));
    *out = obj->record.id;
    return Ok();
  });
}

SignalFfiError* signal_kyber_pre_key_record_get_timestamp(uint64_t* out,
                                                          const SignalKyberPreKeyRecord* obj) {
  return Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(RequireArg(out, "out"));
    VOSTREL_RETURN_IF_ERROR(RequireArg(obj, "obj"));
    *out = obj->record.timestamp_ms;
    return Ok();
  });
}

SignalFfiError* signal_kyber_pre_key_record_get_public_key(SignalKyberPublicKey** out,
                                                           const SignalKyberPreKeyRecord* obj) {
  return Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(RequireArg(out, "out"));
    VOSTREL_RETURN_IF_ERROR(RequireArg(obj, "obj"));
    return SetObject(out, obj->record.key_pair.public_key);
  });
}

SignalFfiError* signal_kyber_pre_key_record_get_secret_key(SignalKyberSecretKey** out,
                                                           const SignalKyberPreKeyRecord* obj) {
  return Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(RequireArg(out, "out"));
    VOSTREL_RETURN_IF_ERROR(RequireArg(obj, "obj"));
    return SetObject(out, obj->record.key_pair.secret_key);
  });
}

SignalFfiError* signal_kyber_pre_key_record_get_key_pair(SignalKyberKeyPair** out,
                                                         const SignalKyberPreKeyRecord* obj) {
  return Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(RequireArg(out, "out"));
    VOSTREL_RETURN_IF_ERROR(RequireArg(obj, "obj"));
    // Copies both halves, secret included, into one new handle. It can be passed to
    // signal_kyber_pre_key_record_new or split with the key pair getters.
    return SetObject(out, obj->record.key_pair);
  });
}

SignalFfiError* signal_kyber_pre_key_record_get_signature(SignalOwnedBuffer* out,
                                                          const SignalKyberPreKeyRecord* obj) {
  return Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(RequireArg(out, "out"));
    VOSTREL_RETURN_IF_ERROR(RequireArg(obj, "obj"));
    return SetOwnedBuffer(out, obj->record.signature);
  });
}

SignalFfiError* signal_kyber_pre_key_record_destroy(SignalKyberPreKeyRecord* p) {
  return Destroy(p);
}

// ---- Bundles ----

SignalFfiError* signal_pre_key_bundle_new(
    SignalPreKeyBundle** out, uint32_t registration_id, uint32_t device_id, uint32_t prekey_id,
    const SignalPublicKey* prekey, uint32_t signed_prekey_id, const SignalPublicKey* signed_prekey,
    SignalBorrowedBuffer signed_prekey_signature, const SignalPublicKey* identity_key,
    uint32_t kyber_prekey_id, const SignalKyberPublicKey* kyber_prekey,
    SignalBorrowedBuffer kyber_prekey_signature) {
  return Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(RequireArg(out, "out"));
    // These three keys are required. `prekey` is left out of the checks because a bundle may come
    // without one.
    VOSTREL_RETURN_IF_ERROR(RequireArg(signed_prekey, "signed_prekey"));
    VOSTREL_RETURN_IF_ERROR(RequireArg(identity_key, "identity_key"));
    VOSTREL_RETURN_IF_ERROR(RequireArg(kyber_prekey, "kyber_prekey"));
    sp::PreKeyBundle b;
    b.registration_id = registration_id;
    b.device_id = device_id;
    // A null prekey means the bundle has none. prekey_id is then ignored and both fields keep
    // their defaults, so passing id 7 with a null key does not leave an id without a key.
    if (prekey != nullptr) {
      b.pre_key_id = prekey_id;
      b.pre_key = prekey->key;
    }
    b.signed_pre_key_id = signed_prekey_id;
    b.signed_pre_key = signed_prekey->key;
    // Both signatures are copied out of borrowed memory, as the bundle is used after this call
    // returns. A null base gives an empty signature.
    auto sig = Borrow(signed_prekey_signature);
    b.signed_pre_key_signature = Bytes(sig.begin(), sig.end());
    b.identity_key = identity_key->key;
    b.kyber_pre_key_id = kyber_prekey_id;
    b.kyber_pre_key = kyber_prekey->key;
    auto ksig = Borrow(kyber_prekey_signature);
    b.kyber_pre_key_signature = Bytes(ksig.begin(), ksig.end());
    return SetObject(out, std::move(b));
  });
}

SignalFfiError* signal_pre_key_bundle_destroy(SignalPreKeyBundle* p) { return Destroy(p); }

// ---- Session records ----

SignalFfiError* signal_session_record_deserialize(SignalSessionRecord** out,
                                                  SignalBorrowedBuffer data) {
  return Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(RequireArg(out, "out"));
    auto rec = sp::SessionRecord::Deserialize(Borrow(data));
    if (!rec) return rec.error();
    return SetObject(out, std::move(*rec));
  });
}

SignalFfiError* signal_session_record_serialize(SignalOwnedBuffer* out,
                                                const SignalSessionRecord* obj) {
  return Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(RequireArg(out, "out"));
    VOSTREL_RETURN_IF_ERROR(RequireArg(obj, "obj"));
    Bytes b = obj->record.Serialize();
    auto r = SetOwnedBuffer(out, b);
    // A session record holds key material, so the local copy is wiped even if filling the buffer
    // reported an error.
    vostrel::Wipe(b);
    return r;
  });
}

SignalFfiError* signal_session_record_destroy(SignalSessionRecord* p) { return Destroy(p); }

// ---- Messages ----

SignalFfiError* signal_message_deserialize(SignalMessage** out, SignalBorrowedBuffer data) {
  return Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(RequireArg(out, "out"));
    // Parsing takes no keys or session, so success here means only that the bytes have the right
    // form. Decryption is a separate call on the resulting handle.
    auto m = sp::SignalMessage::Deserialize(Borrow(data));
    if (!m) return m.error();
    return SetObject(out, std::move(*m));
  });
}

SignalFfiError* signal_message_destroy(SignalMessage* p) { return Destroy(p); }

SignalFfiError* signal_pre_key_signal_message_deserialize(SignalPreKeySignalMessage** out,
                                                          SignalBorrowedBuffer data) {
  return Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(RequireArg(out, "out"));
    auto m = sp::PreKeySignalMessage::Deserialize(Borrow(data));
    if (!m) return m.error();
    return SetObject(out, std::move(*m));
  });
}

SignalFfiError* signal_pre_key_signal_message_destroy(SignalPreKeySignalMessage* p) {
  return Destroy(p);
}

// The C caller gets the enum's numeric value, so renumbering that enum would change the C
// interface.
SignalFfiError* signal_ciphertext_message_type(uint8_t* out, const SignalCiphertextMessage* obj) {
  return Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(RequireArg(out, "out"));
    VOSTREL_RETURN_IF_ERROR(RequireArg(obj, "obj"));
    *out = static_cast<uint8_t>(obj->message.type);
    return Ok();
  });
}

SignalFfiError* signal_ciphertext_message_serialize(SignalOwnedBuffer* out,
                                                    const SignalCiphertextMessage* obj) {
  return Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(RequireArg(out, "out"));
    VOSTREL_RETURN_IF_ERROR(RequireArg(obj, "obj"));
    // These bytes are meant for sending and are already encrypted, so there is nothing to wipe.
    return SetOwnedBuffer(out, obj->message.serialized);
  });
}

SignalFfiError* signal_ciphertext_message_destroy(SignalCiphertextMessage* p) { return Destroy(p); }

// ---- Sessions ----

SignalFfiError* signal_process_prekey_bundle(const SignalPreKeyBundle* bundle,
                                             const SignalProtocolAddress* protocol_address,
                                             const SignalProtocolAddress* local_address,
                                             const SignalSessionStore* session_store,
                                             const SignalIdentityKeyStore* identity_key_store,
                                             uint64_t now) {
  return Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(RequireArg(bundle, "bundle"));
    VOSTREL_RETURN_IF_ERROR(CheckAddresses(protocol_address, local_address));
    // The tables are checked before the adapters are built from them, and no callback runs until
    // all the arguments have passed.
    VOSTREL_RETURN_IF_ERROR(CSessionStore::Check(session_store));
    VOSTREL_RETURN_IF_ERROR(CIdentityKeyStore::Check(identity_key_store));
    CSessionStore sessions(*session_store);
    CIdentityKeyStore identities(*identity_key_store);
    // There is no `out`: what this produces reaches the caller through the store callbacks. The
    // C++ result is returned unchanged as the outcome of the call.
    return sp::ProcessPreKeyBundle(bundle->bundle, protocol_address->address, sessions, identities,
                                   now);
  });
}

SignalFfiError* signal_encrypt_message(SignalCiphertextMessage** out, SignalBorrowedBuffer ptext,
                                       const SignalProtocolAddress* protocol_address,
                                       const SignalProtocolAddress* local_address,
                                       const SignalSessionStore* session_store,
                                       const SignalIdentityKeyStore* identity_key_store,
                                       uint64_t now) {
  (void)now;  // sessions do not expire here; the time is part of the call's shape
  return Guard([&]() -> Result<> {
    // Checking `out` first matters because encryption works through the caller's stores. A null
    // pointer is refused before any callback has run, instead of after a session was changed for a
    // message nobody can get.
    VOSTREL_RETURN_IF_ERROR(RequireArg(out, "out"));
    VOSTREL_RETURN_IF_ERROR(CheckAddresses(protocol_address, local_address));
    VOSTREL_RETURN_IF_ERROR(CSessionStore::Check(session_store));
    VOSTREL_RETURN_IF_ERROR(CIdentityKeyStore::Check(identity_key_store));
    CSessionStore sessions(*session_store);
    CIdentityKeyStore identities(*identity_key_store);
    // `ptext` is read in place and is still the caller's to wipe and free.
    auto m = sp::Encrypt(Borrow(ptext), protocol_address->address, sessions, identities);
    if (!m) return m.error();
    return SetObject(out, std::move(*m));
  });
}

SignalFfiError* signal_decrypt_message(SignalOwnedBuffer* out, const SignalMessage* message,
                                       const SignalProtocolAddress* protocol_address,
                                       const SignalProtocolAddress* local_address,
                                       const SignalSessionStore* session_store,
                                       const SignalIdentityKeyStore* identity_key_store) {
  return Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(RequireArg(out, "out"));
    VOSTREL_RETURN_IF_ERROR(RequireArg(message, "message"));
    VOSTREL_RETURN_IF_ERROR(CheckAddresses(protocol_address, local_address));
    VOSTREL_RETURN_IF_ERROR(CSessionStore::Check(session_store));
    VOSTREL_RETURN_IF_ERROR(CIdentityKeyStore::Check(identity_key_store));
    CSessionStore sessions(*session_store);
    CIdentityKeyStore identities(*identity_key_store);
    auto plaintext =
        sp::DecryptSignalMessage(message->message, protocol_address->address, sessions, identities);
    // A failed decryption returns here with `out` unwritten, so the caller has no buffer to free.
    if (!plaintext) return plaintext.error();
    auto r = SetOwnedBuffer(out, *plaintext);
    // The plaintext now exists in the caller's buffer, so the copy in this function is wiped, also
    // when filling the buffer reported an error. From here on the caller is responsible for its
    // contents.
    vostrel::Wipe(*plaintext);
    return r;
  });
}

SignalFfiError* signal_decrypt_pre_key_message(
    SignalOwnedBuffer* out, const SignalPreKeySignalMessage* message,
    const SignalProtocolAddress* protocol_address, const SignalProtocolAddress* local_address,
    const SignalSessionStore* session_store, const SignalIdentityKeyStore* identity_key_store,
    const SignalPreKeyStore* prekey_store, const SignalSignedPreKeyStore* signed_prekey_store,
    const SignalKyberPreKeyStore* kyber_prekey_store) {
  return Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(RequireArg(out, "out"));
    VOSTREL_RETURN_IF_ERROR(RequireArg(message, "message"));
    VOSTREL_RETURN_IF_ERROR(CheckAddresses(protocol_address, local_address));
    VOSTREL_RETURN_IF_ERROR(CSessionStore::Check(session_store));
    VOSTREL_RETURN_IF_ERROR(CIdentityKeyStore::Check(identity_key_store));
    // Arguments are checked in the order they are declared, so with several faults the error names
    // the first one. All three pre-key stores are required, even if the message uses only some of
    // them.
    VOSTREL_RETURN_IF_ERROR(CPreKeyStore::Check(prekey_store));
    VOSTREL_RETURN_IF_ERROR(CSignedPreKeyStore::Check(signed_prekey_store));
    VOSTREL_RETURN_IF_ERROR(CKyberPreKeyStore::Check(kyber_prekey_store));
    CSessionStore sessions(*session_store);
    CIdentityKeyStore identities(*identity_key_store);
    CPreKeyStore pre_keys(*prekey_store);
    CSignedPreKeyStore signed_pre_keys(*signed_prekey_store);
    CKyberPreKeyStore kyber_pre_keys(*kyber_prekey_store);
    // The three extra stores are what sets this apart from signal_decrypt_message: a first message
    // may have to build the session from local pre-keys before it can be decrypted.
    auto plaintext =
        sp::DecryptPreKeySignalMessage(message->message, protocol_address->address, sessions,
                                       identities, pre_keys, signed_pre_keys, kyber_pre_keys);
    if (!plaintext) return plaintext.error();
    auto r = SetOwnedBuffer(out, *plaintext);
    vostrel::Wipe(*plaintext);
    return r;
  });
}

}  // extern "C"
