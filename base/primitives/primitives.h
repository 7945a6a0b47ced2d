#pragma once
// The symmetric primitives every package shares: SHA-2, HMAC-SHA-256, HKDF-SHA-256 (RFC 5869),
// AES-256-GCM and AES-256-CBC. Plain functions without state, and one kept GCM key for callers
// that seal many values under the same key; safe on any thread. OpenSSL stays
// behind this header (its owning pointers are in openssl.h, for .cc files).
//
// Errors carry no key or data bytes. Callers wrap them with their own package prefix.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/encoding.h"
#include "base/error.h"
#include "base/result.h"
#include "base/secret.h"

namespace vostrel::primitives {

inline constexpr size_t kSha256Size = 32;
inline constexpr size_t kSha512Size = 64;
inline constexpr size_t kAesKeySize = 32;
inline constexpr size_t kAesBlockSize = 16;
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;
// The longest HKDF-SHA-256 output: 255 hash lengths.
inline constexpr size_t kHkdfMaxLength = 255 * kSha256Size;

// The GCM tag did not verify (wrong key, nonce, associated data or damaged bytes), or the sealed
// bytes are shorter than a tag.
inline const Error ErrAuthFailed = Error::Sentinel("cipher: message authentication failed");
// AES-CBC decryption with PKCS#7 fill found no valid fill in the last block.
inline const Error ErrBadPadding = Error::Sentinel("cipher: bad AES-CBC padding");
// A key, nonce, IV, data or output length the primitive does not take.
inline const Error ErrBadLength = Error::Sentinel("cipher: bad length");

std::array<uint8_t, kSha256Size> Sha256(std::span<const uint8_t> data);
std::array<uint8_t, kSha512Size> Sha512(std::span<const uint8_t> data);
std::array<uint8_t, kSha256Size> HmacSha256(std::span<const uint8_t> key,
                                            std::span<const uint8_t> data);

// HKDF-SHA-256 (RFC 5869). An empty salt is the hash length of zero bytes, as the RFC says.
// `length` is 1 to kHkdfMaxLength; otherwise "hkdf: output length <n>" (ErrBadLength).
Result<Secret> HkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                          std::span<const uint8_t> info, size_t length);

// AES-256-GCM with a 12-byte nonce: ciphertext followed by the 16-byte tag, 16 bytes longer
// than the plaintext. `aad` (may be empty) is authenticated, not sealed. A key that is not 32
// bytes gives "crypto/aes: invalid key size <n>", a nonce that is not 12 bytes "crypto/cipher:
// nonce is <n> bytes, want 12" (both ErrBadLength). Any length of plaintext is taken.
Result<Bytes> Aes256GcmSeal(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                            std::span<const uint8_t> aad, std::span<const uint8_t> plaintext);
// The reverse: ErrAuthFailed when the tag does not verify or `sealed` is shorter than a tag;
// nothing of the plaintext is returned then. Key and nonce lengths as for Aes256GcmSeal.
Result<Bytes> Aes256GcmOpen(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                            std::span<const uint8_t> aad, std::span<const uint8_t> sealed);

// An AES-256-GCM key set up once for many values: the same bytes and errors as Aes256GcmSeal and
// Aes256GcmOpen, but the cipher contexts, with the key schedule done, are kept and reused, so a
// call only sets the nonce, and the output goes straight into the caller's buffer. Safe to share
// between threads: each call works on a context that no other call holds (kept in a small free
// list; at most a few per direction stay idle). The key and the kept contexts are wiped when the
// object goes.
class Aes256Gcm {
 public:
  // "crypto/aes: invalid key size <n>" (ErrBadLength) for a key that is not 32 bytes.
  static Result<Aes256Gcm> New(std::span<const uint8_t> key);
  Aes256Gcm(Aes256Gcm&& other) noexcept;
  Aes256Gcm& operator=(Aes256Gcm&& other) noexcept;
  ~Aes256Gcm();

  // Writes ciphertext || tag into `out`, which must be exactly plaintext.size() + kGcmTagSize
  // bytes and must not overlap `plaintext`; ErrBadLength for a wrong nonce or output length.
  Result<> SealTo(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                  std::span<const uint8_t> plaintext, std::span<uint8_t> out) const;
  // Writes the plaintext of `sealed` (ciphertext || tag) into `out`, exactly sealed.size() -
  // kGcmTagSize bytes. ErrAuthFailed as Aes256GcmOpen; `out` is wiped then.
  Result<> OpenTo(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                  std::span<const uint8_t> sealed, std::span<uint8_t> out) const;

  std::span<const uint8_t> key() const;

 private:
  struct State;
  explicit Aes256Gcm(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Whether AES-CBC adds and removes PKCS#7 fill, or takes and gives whole blocks only.
enum class Fill { kPkcs7, kNone };

// AES-256-CBC; key 32 bytes, IV 16 bytes ("crypto/aes: invalid key size <n>", "crypto/cipher:
// IV is <n> bytes, want 16"; ErrBadLength). With Fill::kPkcs7 the output is the next whole
// block above the input (a full block of fill for whole-block input); with Fill::kNone the
// input must be whole blocks ("crypto/cipher: input not full blocks", ErrBadLength).
Result<Bytes> Aes256CbcEncrypt(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                               std::span<const uint8_t> plaintext, Fill fill);
// The reverse. The ciphertext must be whole blocks, and with Fill::kPkcs7 at least one block
// (ErrBadLength); fill that is not PKCS#7 gives ErrBadPadding.
Result<Bytes> Aes256CbcDecrypt(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                               std::span<const uint8_t> ciphertext, Fill fill);

}  // namespace vostrel::primitives
