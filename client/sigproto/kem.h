#pragma once
// Key encapsulation as libsignal's type-tagged KEM keys use it. Only type 0x08 exists here:
// Kyber-1024 round 3 (not FIPS 203 ML-KEM). Public keys and ciphertexts carry the type byte in
// front; decapsulation checks that a ciphertext's type matches the secret key's.

#include <cstdint>
#include <span>

#include "base/encoding.h"
#include "base/error.h"
#include "base/random.h"
#include "base/result.h"
#include "base/secret.h"

namespace vostrel::sigproto::kem {

inline constexpr uint8_t kKyber1024 = 0x08;
inline constexpr size_t kKyber1024PublicKeySize = 1568;  // without the type byte
inline constexpr size_t kKyber1024SecretKeySize = 3168;
inline constexpr size_t kKyber1024CiphertextSize = 1568;
inline constexpr size_t kSharedSecretSize = 32;

// Errors of the tagged forms. Texts name the offending value, for instance
// "sigproto: bad KEM key type 10" or "sigproto: bad KEM public key length 1568 (want 1569)".
inline const Error ErrBadKeyType = Error::Sentinel("sigproto: bad KEM key type");
inline const Error ErrBadKeyLength = Error::Sentinel("sigproto: bad KEM key length");
inline const Error ErrBadCiphertext = Error::Sentinel("sigproto: bad KEM ciphertext");

class PublicKey {
 public:
  // Type byte then the raw key. Refuses other types and lengths.
  static Result<PublicKey> Deserialize(std::span<const uint8_t> data);
  Bytes Serialize() const;  // 1 + 1568 bytes
  std::span<const uint8_t> raw() const { return raw_; }
  bool operator==(const PublicKey& o) const { return raw_ == o.raw_; }

 private:
  friend struct KeyPair;
  Bytes raw_;
};

class SecretKey {
 public:
  static Result<SecretKey> Deserialize(std::span<const uint8_t> data);
  Secret Serialize() const;  // 1 + 3168 bytes
  std::span<const uint8_t> raw() const { return raw_.view(); }

 private:
  friend struct KeyPair;
  Secret raw_;
};

struct KeyPair {
  PublicKey public_key;
  SecretKey secret_key;
  static KeyPair Generate(SecureRandom& rnd = SystemRandom());
};

struct Encapsulated {
  Bytes ciphertext;      // type byte then the raw ciphertext
  Secret shared_secret;  // 32 bytes
};

Result<Encapsulated> Encapsulate(const PublicKey& pk, SecureRandom& rnd = SystemRandom());
// Implicit rejection: a well-formed but wrong ciphertext gives a pseudo-random secret, not an
// error. A wrong type byte or length is an error.
Result<Secret> Decapsulate(const SecretKey& sk, std::span<const uint8_t> ciphertext);

}  // namespace vostrel::sigproto::kem
