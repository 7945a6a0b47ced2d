#include "client/store/sealing.h"

#include <argon2.h>
#include <openssl/evp.h>

#include <memory>

#include "base/format.h"

namespace vostrel::store::internal {

namespace {

constexpr uint32_t kArgonPasses = 3;
constexpr uint32_t kArgonMemoryKiB = 64 * 1024;
constexpr uint32_t kArgonLanes = 4;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const Error& AuthFailed() {
  static const Error e("cipher: message authentication failed");
  return e;
}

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
  Bytes out(kNonceSize + plaintext.size() + kTagSize);
  random.Fill(std::span<uint8_t>(out.data(), kNonceSize));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), out.data()) != 1) {
    return Errorf("store: gcm: %w", Error("cipher initialisation failed"));
  }
  if (!label.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(label.data()),
                        static_cast<int>(label.size())) != 1) {
    return Errorf("store: gcm: %w", Error("associated data rejected"));
  }
  uint8_t* ct = out.data() + kNonceSize;
  if (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), ct, &len, plaintext.data(),
                                              static_cast<int>(plaintext.size())) != 1) {
    return Errorf("store: gcm: %w", Error("encryption failed"));
  }
  if (EVP_EncryptFinal_ex(ctx.get(), ct + plaintext.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, ct + plaintext.size()) != 1) {
    return Errorf("store: gcm: %w", Error("encryption failed"));
  }
  return out;
}

Result<Bytes> Aead::Open(std::span<const uint8_t> sealed, std::string_view label) const {
  if (sealed.size() < kNonceSize) return Error("store: ciphertext too short");
  if (sealed.size() < kNonceSize + kTagSize) return Errorf("store: decrypt: %w", AuthFailed());
  const size_t n = sealed.size() - kNonceSize - kTagSize;
  const uint8_t* ct = sealed.data() + kNonceSize;
  Bytes plain(n);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), sealed.data()) != 1) {
    return Errorf("store: gcm: %w", Error("cipher initialisation failed"));
  }
  if (!label.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(label.data()),
                        static_cast<int>(label.size())) != 1) {
    return Errorf("store: decrypt: %w", AuthFailed());
  }
  if (n > 0 && EVP_DecryptUpdate(ctx.get(), plain.data(), &len, ct, static_cast<int>(n)) != 1) {
    return Errorf("store: decrypt: %w", AuthFailed());
  }
  Bytes tag(ct + n, ct + n + kTagSize);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &len) != 1) {
    Wipe(plain);
    return Errorf("store: decrypt: %w", AuthFailed());
  }
  return plain;
}

}  // namespace vostrel::store::internal
