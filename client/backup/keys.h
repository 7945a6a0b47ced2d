#pragma once
// Key material of the organisation backup: seeds, X25519 key pairs in the type-byte form the
// Signal engine also uses, the organisation key of a version, fingerprints that people compare,
// and recovery codes that carry a seed on paper. Everything here is a pure function of its
// inputs and the secure random source.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "base/random.h"
#include "base/result.h"
#include "base/secret.h"

namespace vostrel::backup {

inline constexpr size_t kSeedSize = 32;
inline constexpr size_t kPrivateKeySize = 32;
inline constexpr size_t kPublicKeySize = 33;  // type byte, then the X25519 key
inline constexpr uint8_t kKeyType = 0x05;
inline constexpr size_t kFingerprintLength = 71;   // 12 groups of 5 digits and 11 spaces
inline constexpr size_t kRecoveryCodeLength = 69;  // 14 groups of 4 symbols and 13 dashes

// A seed (or a text said to carry one) that is not 32 bytes.
inline const Error ErrSeedSize = Error::Sentinel("backup: a seed is 32 bytes");
// A peer key for agreement that is not 33 bytes beginning with 0x05.
inline const Error ErrNotCurveKey = Error::Sentinel("backup: not a Curve25519 public key");
// Every refusal of a recovery code; it never says which group is wrong.
inline const Error ErrRecoveryCode =
    Error::Sentinel("backup: that recovery code is not right \u2014 check each group");

// Refusals of the X25519 function itself.
inline const Error ErrX25519PrivateKeySize = Error::Sentinel("x25519: a private key is 32 bytes");
inline const Error ErrX25519LowOrder = Error::Sentinel("x25519: the peer key is a low-order point");

// An X25519 key pair.
struct KeyPair {
  // The 32-byte private key exactly as generated or derived; X25519 clamps it at use.
  Secret Private;
  // 33 bytes: 0x05, then the 32-byte X25519 public key (the Signal form of a Curve25519 key).
  Bytes Public;
};

// 32 bytes from the secure random source.
Result<Secret> NewSeed(SecureRandom& random = SystemRandom());

// The organisation key pair of a version, derived from its seed. ErrSeedSize for a seed that is
// not 32 bytes.
Result<KeyPair> OrgKey(std::span<const uint8_t> seed);

// A fresh key pair from the secure random source (one-time keys, device sealing keys).
Result<KeyPair> NewKeyPair(SecureRandom& random = SystemRandom());

// Completes a stored private key to its pair. A private key that is not 32 bytes gives
// "backup: " followed by the X25519 refusal (ErrX25519PrivateKeySize, testable through it).
Result<KeyPair> KeyPairFromPrivate(std::span<const uint8_t> private_key);

// The numeric fingerprint of a public key: 12 groups of 5 digits joined by spaces. Any bytes
// are accepted; callers pass the 33-byte public key.
std::string Fingerprint(std::span<const uint8_t> public_key);

// The recovery code of a seed: 56 Crockford base32 symbols (52 carry the seed, 4 a checksum) in
// 14 groups of 4 joined by "-". ErrSeedSize for a seed that is not 32 bytes.
Result<std::string> RecoveryCode(std::span<const uint8_t> seed);

// Reads a recovery code as a person may type it: any letter case, spaces, tabs or line breaks
// instead of dashes, "O" for "0" and "I" or "L" for "1". Every refusal is ErrRecoveryCode.
Result<Secret> SeedFromRecoveryCode(std::string_view code);

}  // namespace vostrel::backup
