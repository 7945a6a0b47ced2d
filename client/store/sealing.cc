/*
 * Derives a key-encryption key from a passphrase with Argon2id, and seals and opens byte strings
 * with AES-256-GCM. A sealed value carries its own nonce in front, so opening needs just the key
 * and the same label. Failures come back as errors with a "store:" prefix.
 */
#include "client/store/sealing.h"

#include <argon2.h>

#include "base/format.h"

namespace vostrel::store::internal {

namespace {

// A change to any of these three gives another key for the same passphrase and salt, so what was
// wrapped under the old key would no longer open.
constexpr uint32_t kArgonPasses = 3;
constexpr uint32_t kArgonMemoryKiB = 64 * 1024;
constexpr uint32_t kArgonLanes = 4;

}  // namespace

Result<Secret> DeriveKeyEncryptionKey(std::span<const uint8_t> passphrase,
                                      std::span<const uint8_t> salt) {
  Secret out(kDataKeySize);
  const int rc =
      argon2id_hash_raw(kArgonPasses, kArgonMemoryKiB, kArgonLanes, passphrase.data(),
                        passphrase.size(), salt.data(), salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) {
    return Errorf("store: derive key: %w", Error(argon2_error_message(rc)));
  }
  return out;
}

Result<Aead> Aead::New(std::span<const uint8_t> key) {
  if (key.size() != kDataKeySize) {
    return Errorf("store: cipher: %w",
                  Error(Sprintf("crypto/aes: invalid key size %d", key.size())));
  }
  auto gcm = primitives::Aes256Gcm::New(key);
  if (!gcm) return Errorf("store: cipher: %w", gcm.error());
  return Aead(std::move(*gcm));
}

Result<Bytes> Aead::Seal(SecureRandom& random, std::span<const uint8_t> plaintext,
                         std::string_view label) const {
  // One buffer: the nonce, then the cipher writes ciphertext and tag right behind it.
  Bytes out(kNonceSize + plaintext.size() + kTagSize);
  const std::span<uint8_t> whole(out);
  // Must come before SealTo, which reads the nonce from this same buffer.
  random.Fill(whole.first(kNonceSize));
  auto sealed =
      gcm_.SealTo(whole.first(kNonceSize), AsBytes(label), plaintext, whole.subspan(kNonceSize));
  if (!sealed) return Errorf("store: gcm: %w", sealed.error());
  return out;
}

Result<Bytes> Aead::Open(std::span<const uint8_t> sealed, std::string_view label) const {
  // Guards the split below: first and subspan are undefined past the end of the span.
  if (sealed.size() < kNonceSize) return Error("store: ciphertext too short");
  const auto body = sealed.subspan(kNonceSize);
  // A 30-byte value leaves an 18-byte body and 2 bytes of plaintext. A body shorter than the tag
  // would make the subtraction wrap, so it gets an empty buffer and is left for OpenTo to refuse.
  Bytes plain(body.size() >= kTagSize ? body.size() - kTagSize : 0);
  auto opened = gcm_.OpenTo(sealed.first(kNonceSize), AsBytes(label), body, plain);
  if (!opened) return Errorf("store: decrypt: %w", opened.error());
  return plain;
}

}  // namespace vostrel::store::internal
