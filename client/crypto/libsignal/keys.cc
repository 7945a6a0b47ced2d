// Identity, pre-keys and signatures.

#include <cstdint>
#include <set>
#include <utility>

#include "client/crypto/libsignal/engine.h"
#include "client/crypto/libsignal/internal.h"

namespace vostrel::libsignal {

using namespace internal;  // NOLINT(google-build-using-namespace)

namespace {

// Registration ids: 1 to 16380.
constexpr uint64_t kRegistrationIDs = 16380;
// Pre-key ids: 1 to 0xFFFFFF.
constexpr uint64_t kPreKeyIDs = 0xFFFFFF;
// Redraws of one pre-key id before giving up; with at most a few thousand stored keys among
// 16.7 million ids even a handful of redraws is already very unlikely.
constexpr int kPreKeyIDDraws = 64;

// Whether `signature` by `public_key` over `message` verifies; every problem is false.
bool VerifyWith(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                std::span<const uint8_t> signature) {
  // Empty input is answered before the library is called. An unreadable key, caught two steps
  // below, gives the same false, so a caller can't tell the cases apart.
  if (public_key.empty() || message.empty() || signature.empty()) return false;
  auto key = Make<PublicKeyObj>(
      [&](SignalPublicKey** out) { return signal_publickey_deserialize(out, Borrow(public_key)); });
  if (!key) return false;
  bool valid = false;
  // The verdict is in `valid`, apart from the error: a readable signature that doesn't match
  // leaves err null and valid false. An error is dropped here instead of being converted, so it
  // has to be freed by hand.
  SignalFfiError* err =
      signal_publickey_verify(&valid, key->get(), Borrow(message), Borrow(signature));
  if (err != nullptr) {
    signal_error_free(err);
    return false;
  }
  return valid;
}

// Borrows the key only for the call. The signature is 64 bytes long, and the message is signed as
// given, so the verifier must present exactly the same bytes.
Result<Bytes> SignWith(const SignalPrivateKey* key, std::span<const uint8_t> message) {
  return TakeBytes(
      [&](SignalOwnedBuffer* out) { return signal_privatekey_sign(out, key, Borrow(message)); });
}

// Takes the raw private key bytes, both for the stored identity and for keys passed to
// Curve::Sign. Bytes the library can't read come back as its error.
Result<PrivateKeyObj> ReadPrivateKey(std::span<const uint8_t> bytes) {
  return Make<PrivateKeyObj>(
      [&](SignalPrivateKey** out) { return signal_privatekey_deserialize(out, Borrow(bytes)); });
}

struct NewKeyPair {
  PrivateKeyObj priv;
  PublicKeyObj pub;
};

// Derives the public half from the private one, so the two halves of a returned pair belong
// together.
Result<NewKeyPair> GenerateKeyPair() {
  auto priv = Make<PrivateKeyObj>(signal_privatekey_generate);
  if (!priv) return std::move(priv).error();
  auto pub = Make<PublicKeyObj>(
      [&](SignalPublicKey** out) { return signal_privatekey_get_public_key(out, priv->get()); });
  if (!pub) return std::move(pub).error();
  return NewKeyPair{std::move(*priv), std::move(*pub)};
}

// Gives the form that is published and signed: a type byte and then the 32 key bytes, 33 in all.
Result<Bytes> SerializePublicKey(const SignalPublicKey* key) {
  return TakeBytes([&](SignalOwnedBuffer* out) { return signal_publickey_serialize(out, key); });
}

}  // namespace

// Stores nothing: the caller receives both halves and the registration id and has to save them.
// The generator serves only the registration id, since the library makes the key pair from its own
// randomness.
Result<GeneratedIdentity> GenerateIdentity(Prng& prng) {
  auto pair = GenerateKeyPair();
  if (!pair) return std::move(pair).error();
  auto priv = TakeBytes(
      [&](SignalOwnedBuffer* out) { return signal_privatekey_serialize(out, pair->priv.get()); });
  if (!priv) return std::move(priv).error();
  auto pub = SerializePublicKey(pair->pub.get());
  if (!pub) return std::move(pub).error();
  GeneratedIdentity id;
  id.KeyPair.PublicKey = std::move(*pub);
  id.KeyPair.PrivateKey = Secret(std::move(*priv));
  // The draw runs from 0 to 16379, and adding 1 keeps 0 from becoming an id: a draw of 41 gives
  // 42, and 16379 gives 16380.
  id.RegistrationID = static_cast<uint32_t>(prng.Uint64n(kRegistrationIDs)) + 1;
  return id;
}

// Reads the store on every call and keeps no copy in the engine, so a device without an identity
// gets the store's own error.
Result<Bytes> Engine::Identity(const Context& ctx) {
  auto pair = store_->GetIdentityKeyPair(ctx);
  if (!pair) return std::move(pair).error();
  return std::move(pair->PublicKey);
}

Result<uint32_t> Engine::RegistrationID(const Context& ctx) {
  return store_->GetLocalRegistrationID(ctx);
}

// An empty message is refused before the private key is read. The key is loaded for this one
// signature and not kept in the engine.
Result<Bytes> Engine::SignWithIdentity(const Context& ctx, std::span<const uint8_t> message) {
  if (message.empty()) return Error("libsignal: nothing to sign");
  auto pair = store_->GetIdentityKeyPair(ctx);
  if (!pair) return std::move(pair).error();
  auto key = ReadPrivateKey(pair->PrivateKey.view());
  if (!key) return std::move(key).error();
  return SignWith(key->get(), message);
}

// Needs no store, so ctx is unused. The result holds a value even for an unreadable key, which
// counts as false and not as an error.
Result<bool> Engine::VerifyIdentitySignature(const Context& /*ctx*/,
                                             std::span<const uint8_t> identity_key,
                                             std::span<const uint8_t> message,
                                             std::span<const uint8_t> signature) {
  return VerifyWith(identity_key, message, signature);
}

// Picks an id from 1 to 0xFFFFFF that `taken` turns down. What counts as taken is up to the
// caller, because each kind of pre-key has its own ids. The bound on draws makes the loop end even
// if every draw hits a taken id.
Result<uint32_t> Engine::DrawPreKeyID(const std::function<bool(uint32_t)>& taken) {
  for (int i = 0; i < kPreKeyIDDraws; ++i) {
    const auto id = static_cast<uint32_t>(prng_->Uint64n(kPreKeyIDs)) + 1;
    if (!taken(id)) return id;
  }
  return Error("libsignal: no free prekey id");
}

// Doesn't check whether the id is free: the caller must have drawn it with DrawPreKeyID. The
// public key is returned only after the record with its private half is stored, so no peer is
// offered a key this device can't use.
Result<Bytes> Engine::NewOneTimePreKey(const Context& ctx, crypto::Store* store, uint32_t id) {
  auto pair = GenerateKeyPair();
  if (!pair) return std::move(pair).error();
  auto record = Make<PreKeyRecordObj>([&](SignalPreKeyRecord** out) {
    return signal_pre_key_record_new(out, id, pair->pub.get(), pair->priv.get());
  });
  if (!record) return std::move(record).error();
  auto bytes = TakeBytes(
      [&](SignalOwnedBuffer* out) { return signal_pre_key_record_serialize(out, record->get()); });
  if (!bytes) return std::move(bytes).error();
  const Secret serialized(std::move(*bytes));  // holds the private key
  VOSTREL_RETURN_IF_ERROR(store->StorePreKey(ctx, id, serialized.view()));
  return SerializePublicKey(pair->pub.get());
}

// kyber_count leaves out the last-resort key, so counts of 0 and 0 still make one signed pre-key
// and one Kyber pre-key. Negative counts are refused before the store is touched.
Result<crypto::PublishedPreKeys> Engine::GeneratePreKeys(const Context& ctx, int one_time_count,
                                                         int kyber_count) {
  if (one_time_count < 0 || kyber_count < 0) {
    return Error("libsignal: prekey counts must not be negative");
  }
  // The work must go through the `store` passed to the lambda, not through store_, so that its
  // reads and writes all use the same one.
  return OnOwnStore<crypto::PublishedPreKeys>(ctx, [&](crypto::Store* store) {
    return GeneratePreKeysIn(ctx, store, one_time_count, kyber_count);
  });
}

// Makes the signed pre-key, then the one-time keys, then the Kyber keys. The first failure ends
// the run and returns no keys, but this method doesn't remove records it has already written.
Result<crypto::PublishedPreKeys> Engine::GeneratePreKeysIn(const Context& ctx, crypto::Store* store,
                                                           int one_time_count, int kyber_count) {
  auto frame = Begin(ctx, store);
  if (!frame) return std::move(frame).error();
  // No call below hands the library store records, so the frame's own result says nothing.

  auto pair = store->GetIdentityKeyPair(ctx);
  if (!pair) return std::move(pair).error();
  // One private key handle signs the signed pre-key and all the Kyber keys. It comes from the same
  // pair as the published IdentityKey, so peers can check those signatures against it.
  auto identity = ReadPrivateKey(pair->PrivateKey.view());
  if (!identity) return std::move(identity).error();

  crypto::PublishedPreKeys out;
  out.IdentityKey = pair->PublicKey;

  // A drawn id is redrawn while the store already holds a key of that kind under it (a load
  // that succeeds), or this generation already used it: storing would replace a key that may
  // be published and awaited by peers. A load that fails means no readable key is there; a
  // store that is failing shows it at the write.
  const uint64_t now = static_cast<uint64_t>(NowMillis());

  // Signed pre-key.
  auto signed_id =
      DrawPreKeyID([&](uint32_t id) { return store->LoadSignedPreKey(ctx, id).has_value(); });
  // A single signed pre-key is made per run, so its check needs only the store and no set of ids
  // used so far.
  if (!signed_id) return std::move(signed_id).error();
  {
    auto spk = GenerateKeyPair();
    if (!spk) return std::move(spk).error();
    auto pub = SerializePublicKey(spk->pub.get());
    if (!pub) return std::move(pub).error();
    // The signature covers the serialized public key, type byte included. These are the very bytes
    // published below, and a peer verifies them as received.
    auto sig = SignWith(identity->get(), *pub);
    if (!sig) return std::move(sig).error();
    auto record = Make<SignedPreKeyRecordObj>([&](SignalSignedPreKeyRecord** o) {
      return signal_signed_pre_key_record_new(o, *signed_id, now, spk->pub.get(), spk->priv.get(),
                                              Borrow(*sig));
    });
    if (!record) return std::move(record).error();
    auto bytes = TakeBytes([&](SignalOwnedBuffer* o) {
      return signal_signed_pre_key_record_serialize(o, record->get());
    });
    if (!bytes) return std::move(bytes).error();
    const Secret serialized(std::move(*bytes));  // holds the private key
    VOSTREL_RETURN_IF_ERROR(store->StoreSignedPreKey(ctx, *signed_id, serialized.view()));
    out.SignedPreKeyID = *signed_id;
    // The moves come last because signing reads *pub and building the record borrows *sig.
    out.SignedPreKeyPublic = std::move(*pub);
    out.SignedPreKeySignature = std::move(*sig);
  }

  // One-time pre-keys.
  std::set<uint32_t> one_time_ids;
  // Relies on the check in GeneratePreKeys: a negative count would turn into a huge size_t here.
  out.OneTimePreKeys.reserve(static_cast<size_t>(one_time_count));
  for (int i = 0; i < one_time_count; ++i) {
    // The set is asked first, so a repeat within this run is rejected without a store read. After
    // id 5 is used, draws of 4 and 5 give 5, which is rejected, and then 6.
    auto id = DrawPreKeyID([&](uint32_t candidate) {
      return one_time_ids.contains(candidate) || store->LoadPreKey(ctx, candidate).has_value();
    });
    if (!id) return std::move(id).error();
    one_time_ids.insert(*id);
    auto pub = NewOneTimePreKey(ctx, store, *id);
    if (!pub) return std::move(pub).error();
    out.OneTimePreKeys.push_back(crypto::PreKey{.ID = *id, .PublicKey = std::move(*pub)});
  }

  // Kyber pre-keys: the last-resort key first, then kyber_count more.
  std::set<uint32_t> kyber_ids;
  // The cast comes before the addition, so the largest int count doesn't overflow an int.
  out.KyberPreKeys.reserve(static_cast<size_t>(kyber_count) + 1);
  // The `<=` makes one key more than kyber_count: with 2, i runs through 0, 1 and 2, and the key
  // made at 0 is the last-resort one.
  for (int i = 0; i <= kyber_count; ++i) {
    // Only Kyber ids are compared, so a Kyber key may share its id with a one-time key.
    auto id = DrawPreKeyID([&](uint32_t candidate) {
      return kyber_ids.contains(candidate) || store->LoadKyberPreKey(ctx, candidate).has_value();
    });
    if (!id) return std::move(id).error();
    kyber_ids.insert(*id);

    auto key_pair = Make<KyberKeyPairObj>(signal_kyber_key_pair_generate);
    if (!key_pair) return std::move(key_pair).error();
    auto pub_key = Make<KyberPublicKeyObj>([&](SignalKyberPublicKey** o) {
      return signal_kyber_key_pair_get_public_key(o, key_pair->get());
    });
    if (!pub_key) return std::move(pub_key).error();
    auto pub = TakeBytes(
        [&](SignalOwnedBuffer* o) { return signal_kyber_public_key_serialize(o, pub_key->get()); });
    if (!pub) return std::move(pub).error();
    auto sig = SignWith(identity->get(), *pub);
    if (!sig) return std::move(sig).error();
    auto record = Make<KyberPreKeyRecordObj>([&](SignalKyberPreKeyRecord** o) {
      return signal_kyber_pre_key_record_new(o, *id, now, key_pair->get(), Borrow(*sig));
    });
    if (!record) return std::move(record).error();
    auto bytes = TakeBytes([&](SignalOwnedBuffer* o) {
      return signal_kyber_pre_key_record_serialize(o, record->get());
    });
    if (!bytes) return std::move(bytes).error();
    const Secret serialized(std::move(*bytes));  // holds the private key
    VOSTREL_RETURN_IF_ERROR(store->StoreKyberPreKey(ctx, *id, serialized.view()));
    // Reached only after the record is stored. LastResort is told to the caller here alone:
    // neither the record nor the store call above is given it.
    out.KyberPreKeys.push_back(crypto::KyberPreKey{.ID = *id,
                                                   .PublicKey = std::move(*pub),
                                                   .Signature = std::move(*sig),
                                                   .LastResort = i == 0});
  }
  return out;
}

// Works on a raw 32-byte private key without an engine or a store. The length is checked first, so
// a key with a type byte in front, 33 bytes long, is refused.
Result<Bytes> Curve::Sign(std::span<const uint8_t> private_key,
                          std::span<const uint8_t> message) const {
  if (private_key.size() != 32 || message.empty()) {
    return Error("libsignal: bad key or nothing to sign");
  }
  auto key = ReadPrivateKey(private_key);
  if (!key) return std::move(key).error();
  return SignWith(key->get(), message);
}

// Shares VerifyWith with the engine, so both give the same answer for the same input.
bool Curve::Verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature) const {
  return VerifyWith(public_key, message, signature);
}

}  // namespace vostrel::libsignal
