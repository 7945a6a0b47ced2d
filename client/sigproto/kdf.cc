// The protocol's view of the shared primitives: byte results, and its own error texts for AES-CBC.

#include "client/sigproto/kdf.h"

#include <climits>

#include "base/format.h"
#include "base/primitives/primitives.h"
#include "base/secret.h"

namespace vostrel::sigproto {
namespace {

Result<> CheckKeyIv(std::span<const uint8_t> key, std::span<const uint8_t> iv) {
  if (key.size() != primitives::kAesKeySize) {
    return Errorf("sigproto: bad AES key length %d", key.size());
  }
  if (iv.size() != primitives::kAesBlockSize) {
    return Errorf("sigproto: bad AES IV length %d", iv.size());
  }
  return Ok();
}

}  // namespace

Bytes HkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                 std::span<const uint8_t> info, size_t length) {
  auto okm = primitives::HkdfSha256(ikm, salt, info, length);
  if (!okm) return {};
  const auto view = okm->view();
  return Bytes(view.begin(), view.end());
}

Bytes HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  const auto mac = primitives::HmacSha256(key, data);
  return Bytes(mac.begin(), mac.end());
}

Bytes Sha256(std::span<const uint8_t> data) {
  const auto digest = primitives::Sha256(data);
  return Bytes(digest.begin(), digest.end());
}

Bytes Sha512(std::span<const uint8_t> data) {
  const auto digest = primitives::Sha512(data);
  return Bytes(digest.begin(), digest.end());
}

Result<Bytes> Aes256CbcEncrypt(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                               std::span<const uint8_t> plaintext) {
  VOSTREL_RETURN_IF_ERROR(CheckKeyIv(key, iv));
  if (plaintext.size() > static_cast<size_t>(INT_MAX) - primitives::kAesBlockSize) {
    return Errorf("sigproto: AES-CBC plaintext too long (%d bytes)", plaintext.size());
  }
  auto out = primitives::Aes256CbcEncrypt(key, iv, plaintext, primitives::Fill::kPkcs7);
  if (!out) return Errorf("sigproto: AES-CBC encryption failed");
  return out;
}

Result<Bytes> Aes256CbcDecrypt(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                               std::span<const uint8_t> ciphertext) {
  VOSTREL_RETURN_IF_ERROR(CheckKeyIv(key, iv));
  if (ciphertext.empty() || ciphertext.size() % primitives::kAesBlockSize != 0 ||
      ciphertext.size() > static_cast<size_t>(INT_MAX) - primitives::kAesBlockSize) {
    return Errorf("sigproto: bad AES-CBC ciphertext length %d", ciphertext.size());
  }
  auto out = primitives::Aes256CbcDecrypt(key, iv, ciphertext, primitives::Fill::kPkcs7);
  if (!out) {
    if (Is(out.error(), primitives::ErrBadPadding)) return ErrBadPadding;
    return Errorf("sigproto: AES-CBC decryption failed");
  }
  return out;
}

}  // namespace vostrel::sigproto
