#include "client/store/sealing.h"

#include <argon2.h>

#include "base/format.h"
#include "base/primitives/primitives.h"

namespace vostrel::store::internal {

namespace {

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
  return Aead(Secret(key));
}

Result<Bytes> Aead::Seal(SecureRandom& random, std::span<const uint8_t> plaintext,
                         std::string_view label) const {
  uint8_t nonce[kNonceSize];
  random.Fill(nonce);
  auto sealed = primitives::Aes256GcmSeal(key_.view(), nonce, AsBytes(label), plaintext);
  if (!sealed) return Errorf("store: gcm: %w", sealed.error());
  Bytes out;
  out.reserve(kNonceSize + sealed->size());
  out.insert(out.end(), nonce, nonce + kNonceSize);
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

Result<Bytes> Aead::Open(std::span<const uint8_t> sealed, std::string_view label) const {
  if (sealed.size() < kNonceSize) return Error("store: ciphertext too short");
  auto plain = primitives::Aes256GcmOpen(key_.view(), sealed.first(kNonceSize), AsBytes(label),
                                         sealed.subspan(kNonceSize));
  if (!plain) return Errorf("store: decrypt: %w", plain.error());
  return plain;
}

}  // namespace vostrel::store::internal
