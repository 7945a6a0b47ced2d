#pragma once
// Sealing of values: AES-256-GCM with a label as associated data, and the Argon2id derivation
// of the key-encryption key from the passphrase. Internal to the store.

#include <cstdint>
#include <span>
#include <string_view>

#include "base/encoding.h"
#include "base/primitives/primitives.h"
#include "base/random.h"
#include "base/result.h"
#include "base/secret.h"

namespace vostrel::store::internal {

inline constexpr size_t kSaltSize = 16;
inline constexpr size_t kDataKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// Argon2id (RFC 9106): 3 passes over 64 MiB with 4 lanes, no secret, no associated data,
// 32 bytes out.
Result<Secret> DeriveKeyEncryptionKey(std::span<const uint8_t> passphrase,
                                      std::span<const uint8_t> salt);

// An AES-256-GCM key with a 12-byte nonce and a 16-byte tag. Safe to share between threads: the
// cipher contexts it keeps for reuse are handed to one call at a time.
class Aead {
 public:
  // "store: cipher: %w" for a key that is not 32 bytes.
  static Result<Aead> New(std::span<const uint8_t> key);

  // nonce (12 random bytes) || ciphertext || tag, with the label as associated data.
  // "store: nonce: %w" when the random source fails.
  Result<Bytes> Seal(SecureRandom& random, std::span<const uint8_t> plaintext,
                     std::string_view label) const;
  // "store: ciphertext too short" below the nonce size; "store: decrypt: %w" when the tag
  // does not verify.
  Result<Bytes> Open(std::span<const uint8_t> sealed, std::string_view label) const;

  std::span<const uint8_t> key() const { return gcm_.key(); }

 private:
  explicit Aead(primitives::Aes256Gcm gcm) : gcm_(std::move(gcm)) {}
  primitives::Aes256Gcm gcm_;
};

}  // namespace vostrel::store::internal
