#include "client/attachment/attachment.h"

#include <utility>

#include "base/format.h"
#include "base/primitives/primitives.h"

namespace vostrel::attachment {

Result<Sealed> Seal(std::span<const uint8_t> plaintext, SecureRandom& rnd) {
  Sealed s;
  s.Key = Secret(kKeySize);
  rnd.Fill(s.Key.mutable_view());
  s.Nonce.resize(kNonceSize);
  rnd.Fill(s.Nonce);
  auto sealed = primitives::Aes256GcmSeal(s.Key.view(), s.Nonce, {}, plaintext);
  if (!sealed) return Wrap(sealed.error(), "attachment: encrypt: %w");
  s.Ciphertext = std::move(*sealed);
  const auto digest = primitives::Sha256(s.Ciphertext);
  s.Digest.assign(digest.begin(), digest.end());
  s.PlaintextSize = static_cast<int64_t>(plaintext.size());
  return s;
}

Result<Bytes> Open(std::span<const uint8_t> sealed, std::span<const uint8_t> key,
                   std::span<const uint8_t> nonce, std::span<const uint8_t> digest) {
  if (key.size() != kKeySize) {
    return Errorf("attachment: key is %d bytes, want %d", key.size(), kKeySize);
  }
  if (nonce.size() != kNonceSize) {
    return Errorf("attachment: nonce is %d bytes, want %d", nonce.size(), kNonceSize);
  }
  if (digest.size() != kDigestSize) {
    return Errorf("attachment: digest is %d bytes, want %d", digest.size(), kDigestSize);
  }
  if (!ConstantTimeEqual(primitives::Sha256(sealed), digest)) return ErrDigestMismatch;
  auto plain = primitives::Aes256GcmOpen(key, nonce, {}, sealed);
  if (!plain) return Wrap(plain.error(), "attachment: decrypt: %w");
  return plain;
}

}  // namespace vostrel::attachment
