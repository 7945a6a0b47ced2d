#pragma once
// Curve25519 keys as the Signal protocol uses them: X25519 agreement and XEdDSA signatures.
// A serialized public key is 33 bytes, the type byte 0x05 then the 32-byte Montgomery u.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "base/encoding.h"
#include "base/error.h"
#include "base/random.h"
#include "base/result.h"
#include "base/secret.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY, kept behind a pointer

namespace vostrel::sigproto {

inline constexpr uint8_t kDjbKeyType = 0x05;
inline constexpr size_t kCurvePublicKeySize = 33;  // with the type byte
inline constexpr size_t kCurvePrivateKeySize = 32;
inline constexpr size_t kSignatureSize = 64;

// X25519 agreement failed: the peer's key is a low-order point (the result would be all zero).
inline const Error ErrAgreementFailed = Error::Sentinel("sigproto: X25519 agreement failed");
// A default-constructed PrivateKey holds no key.
inline const Error ErrNoPrivateKey = Error::Sentinel("sigproto: no private key");

class PublicKey {
 public:
  // 33 bytes with type 0x05. Errors: "sigproto: bad key type <n>" (the first byte, decimal) and
  // "sigproto: bad key length <n>" (the whole input's length). Any u is accepted (see
  // IsCanonical); libsignal also ignores bytes after the 33rd, we refuse them.
  static Result<PublicKey> Deserialize(std::span<const uint8_t> data);
  static PublicKey FromU(const std::array<uint8_t, 32>& u);

  Bytes Serialize() const;  // 33 bytes
  const std::array<uint8_t, 32>& u() const { return u_; }

  // True when u is the canonical encoding of a field element (u < p = 2^255 - 19, so also bit
  // 255 clear). Deserialize accepts any 32 bytes, as libsignal does; protocol code checks a
  // received base key with this.
  bool IsCanonical() const;

  // XEdDSA verification as libsignal does it. False for any malformed signature, for u >= p,
  // and for a wrong signature; never an error.
  bool VerifySignature(std::span<const uint8_t> message, std::span<const uint8_t> signature) const;

  bool operator==(const PublicKey& o) const { return u_ == o.u_; }

 private:
  std::array<uint8_t, 32> u_{};
};

class PrivateKey {
 public:
  static PrivateKey Generate(SecureRandom& rnd = SystemRandom());
  // 32 bytes. Stored as given; clamped when used.
  static Result<PrivateKey> Deserialize(std::span<const uint8_t> data);

  Secret Serialize() const;  // 32 bytes
  // All-zero u for a default-constructed key.
  PublicKey GetPublicKey() const;

  // X25519 with their key; 32 bytes. Fails for an all-zero result (a small-order point).
  Result<Secret> Agree(const PublicKey& their) const;

  // XEdDSA signature (64 bytes) over any bytes, with 64 fresh random bytes of nonce input.
  // Empty for a default-constructed key.
  Bytes Sign(std::span<const uint8_t> message, SecureRandom& rnd = SystemRandom()) const;

 private:
  Secret k_;
  // The key in OpenSSL's form (it carries the derived public key), made once per key so that
  // GetPublicKey and Agree do not repeat the base-point multiplication. A generated key makes it
  // at once; a deserialized one on first use, since a key read back with a stored session is
  // mostly never used (encrypting on an existing chain needs no agreement). Shared by copies;
  // made under a once-flag, then only read.
  struct Prepared;
  std::shared_ptr<Prepared> prepared_;
  evp_pkey_st* Pkey() const;  // null when OpenSSL could not take the key
};

struct KeyPair {
  PrivateKey private_key;
  PublicKey public_key;
  static KeyPair Generate(SecureRandom& rnd = SystemRandom());
};

}  // namespace vostrel::sigproto
