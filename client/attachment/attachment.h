#pragma once
// Attachment sealing. Each file is sealed on its own under a fresh random AES-256 key (GCM, 12-byte
// nonce, 16-byte tag, no associated data); the sealed bytes go to the server's storage and only
// the key, nonce and digest travel inside the message payload. Open checks the SHA-256 digest of
// the sealed bytes before it decrypts anything, so a file swapped or damaged on the storage is
// detected as such. Plain functions without state: safe on any task at any time.

#include <cstdint>
#include <span>

#include "base/encoding.h"
#include "base/error.h"
#include "base/random.h"
#include "base/result.h"
#include "base/secret.h"

namespace vostrel::attachment {

// The sealed bytes do not hash to the expected digest.
inline const Error ErrDigestMismatch = Error::Sentinel("attachment: digest mismatch");

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kDigestSize = 32;
inline constexpr size_t kTagSize = 16;

struct Sealed {
  // AES-256-GCM of the plaintext followed by the 16-byte tag; 16 bytes longer than the plaintext.
  Bytes Ciphertext{};
  // The 32-byte key, used for this one file only.
  Secret Key{};
  // The 12-byte GCM nonce.
  Bytes Nonce{};
  // SHA-256 of Ciphertext (the sealed bytes, not the plaintext).
  Bytes Digest{};
  int64_t PlaintextSize = 0;
};

// Seals `plaintext` (may be empty) under a new key and nonce drawn from `rnd`.
Result<Sealed> Seal(std::span<const uint8_t> plaintext, SecureRandom& rnd = SystemRandom());

// Checks, in order: key length ("attachment: key is %d bytes, want %d"), nonce length
// ("attachment: nonce is %d bytes, want %d"), digest length ("attachment: digest is %d bytes,
// want %d"), then the digest of `sealed` in constant time (ErrDigestMismatch; nothing is
// decrypted), then decrypts ("attachment: decrypt: %w" when authentication fails). A failed call
// returns no partial plaintext.
Result<Bytes> Open(std::span<const uint8_t> sealed, std::span<const uint8_t> key,
                   std::span<const uint8_t> nonce, std::span<const uint8_t> digest);

}  // namespace vostrel::attachment
