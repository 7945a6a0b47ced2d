// libsignal's type-tagged KEM keys over our Kyber-1024 (round 3).

#include "client/sigproto/kem.h"

#include <algorithm>

#include "base/format.h"
#include "client/sigproto/kyber1024.h"

namespace vostrel::sigproto::kem {
namespace {

// The header repeats these sizes without including kyber1024.h. Code below builds fixed-size spans
// from the header's values, so a difference must stop the build.
static_assert(kKyber1024PublicKeySize == kyber1024::kPublicKeySize);
static_assert(kKyber1024SecretKeySize == kyber1024::kSecretKeySize);
static_assert(kKyber1024CiphertextSize == kyber1024::kCiphertextSize);
static_assert(kSharedSecretSize == kyber1024::kSharedSecretSize);

// The text is what Text() returns and the sentinel is what Is() matches, so a caller can test for
// ErrBadKeyType while the text still names the type, such as 10.
Error Tagged(const Error& sentinel, std::string text) {
  return Error::Wrapping(std::move(text), {sentinel});
}

// Checks the type byte and length of a serialized key and returns the raw key after the type.
Result<std::span<const uint8_t>> Untag(std::span<const uint8_t> data, size_t raw_size,
                                       const char* what) {
  // The empty check has to come first because the next test reads data[0]. Type is judged before
  // length, so a raw key that lost its type byte is normally reported as a wrong type, not as one
  // byte short.
  if (data.empty()) return Tagged(ErrBadKeyLength, Sprintf("sigproto: empty KEM %s", what));
  if (data[0] != kKyber1024) {
    return Tagged(ErrBadKeyType, Sprintf("sigproto: bad KEM key type %d", data[0]));
  }
  if (data.size() != raw_size + 1) {
    return Tagged(ErrBadKeyLength, Sprintf("sigproto: bad KEM %s length %d (want %d)", what,
                                           data.size(), raw_size + 1));
  }
  // The result is a view into the caller's buffer. Both Deserialize methods copy it before they
  // return.
  return data.subspan(1);
}

// For public keys only; SecretKey::Serialize builds its own buffer so that no plain Bytes copy of
// the secret is made.
Bytes WithType(std::span<const uint8_t> raw) {
  Bytes out;
  out.reserve(raw.size() + 1);
  out.push_back(kKyber1024);
  out.insert(out.end(), raw.begin(), raw.end());
  return out;
}

}  // namespace

Result<PublicKey> PublicKey::Deserialize(std::span<const uint8_t> data) {
  auto raw = Untag(data, kKyber1024PublicKeySize, "public key");
  if (!raw) return std::move(raw).error();
  PublicKey pk;
  // After this raw_ holds exactly 1568 bytes. A default-constructed key holds none, which is the
  // case Encapsulate tests for.
  pk.raw_.assign(raw->begin(), raw->end());
  return pk;
}

Bytes PublicKey::Serialize() const { return WithType(raw_); }

Result<SecretKey> SecretKey::Deserialize(std::span<const uint8_t> data) {
  auto raw = Untag(data, kKyber1024SecretKeySize, "secret key");
  if (!raw) return std::move(raw).error();
  SecretKey sk;
  sk.raw_ = Secret(*raw);
  return sk;
}

Secret SecretKey::Serialize() const {
  Secret out(raw_.size() + 1);
  out.data()[0] = kKyber1024;
  std::copy(raw_.view().begin(), raw_.view().end(), out.data() + 1);
  return out;
}

// Both buffers get their full size before the fixed-size spans are formed over them, as the
// generator writes straight into this storage and cannot grow it.
KeyPair KeyPair::Generate(SecureRandom& rnd) {
  KeyPair kp;
  kp.public_key.raw_.resize(kKyber1024PublicKeySize);
  kp.secret_key.raw_ = Secret(kKyber1024SecretKeySize);
  kyber1024::KeyPair(kyber1024::PublicKeySpan(kp.public_key.raw_.data(), kKyber1024PublicKeySize),
                     kyber1024::SecretKeySpan(kp.secret_key.raw_.data(), kKyber1024SecretKeySize),
                     rnd);
  return kp;
}

Result<Encapsulated> Encapsulate(const PublicKey& pk, SecureRandom& rnd) {
  // Only a default-constructed key has another size.
  if (pk.raw().size() != kKyber1024PublicKeySize) {
    return Tagged(ErrBadKeyLength, "sigproto: empty KEM public key");
  }
  Encapsulated out;
  // The raw ciphertext is written from offset 1, behind the type byte, so 1 + 1568 = 1569 bytes
  // are needed up front.
  out.ciphertext.resize(1 + kKyber1024CiphertextSize);
  out.ciphertext[0] = kKyber1024;
  out.shared_secret = Secret(kSharedSecretSize);
  kyber1024::Encapsulate(
      kyber1024::CiphertextSpan(out.ciphertext.data() + 1, kKyber1024CiphertextSize),
      kyber1024::SharedSecretSpan(out.shared_secret.data(), kSharedSecretSize),
      pk.raw().first<kKyber1024PublicKeySize>(), rnd);
  return out;
}

// The key is checked before the ciphertext, so an empty key gives ErrBadKeyLength whatever the
// ciphertext looks like. Faults in the ciphertext's form all give ErrBadCiphertext.
Result<Secret> Decapsulate(const SecretKey& sk, std::span<const uint8_t> ciphertext) {
  if (sk.raw().size() != kKyber1024SecretKeySize) {
    return Tagged(ErrBadKeyLength, "sigproto: empty KEM secret key");
  }
  if (ciphertext.empty()) return Tagged(ErrBadCiphertext, "sigproto: empty KEM ciphertext");
  if (ciphertext[0] != kKyber1024) {
    return Tagged(ErrBadCiphertext, Sprintf("sigproto: bad KEM ciphertext type %d (key type %d)",
                                            ciphertext[0], kKyber1024));
  }
  // This exact match is the precondition of subspan(1).first<1568>() below, which does not report
  // a short input.
  if (ciphertext.size() != 1 + kKyber1024CiphertextSize) {
    return Tagged(ErrBadCiphertext, Sprintf("sigproto: bad KEM ciphertext length %d (want %d)",
                                            ciphertext.size(), 1 + kKyber1024CiphertextSize));
  }
  Secret ss(kSharedSecretSize);
  kyber1024::Decapsulate(kyber1024::SharedSecretSpan(ss.data(), kSharedSecretSize),
                         ciphertext.subspan(1).first<kKyber1024CiphertextSize>(),
                         sk.raw().first<kKyber1024SecretKeySize>());
  return ss;
}

}  // namespace vostrel::sigproto::kem
