// HKDF, HMAC, SHA-2 and AES-256-CBC on OpenSSL.

#include "client/sigproto/kdf.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <climits>
#include <memory>

#include "base/format.h"
#include "base/secret.h"

namespace vostrel::sigproto {
namespace {

constexpr size_t kSha256Size = 32;
constexpr size_t kAesKeySize = 32;
constexpr size_t kAesBlockSize = 16;

struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// OpenSSL wants non-const pointers in its parameter records; it does not write through them.
void* Mutable(std::span<const uint8_t> b) { return const_cast<uint8_t*>(b.data()); }

Bytes Digest(const EVP_MD* md, std::span<const uint8_t> data) {
  Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1) return {};
  out.resize(len);
  return out;
}

Result<> CheckKeyIv(std::span<const uint8_t> key, std::span<const uint8_t> iv) {
  if (key.size() != kAesKeySize) return Errorf("sigproto: bad AES key length %d", key.size());
  if (iv.size() != kAesBlockSize) return Errorf("sigproto: bad AES IV length %d", iv.size());
  return Ok();
}

}  // namespace

Bytes HkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                 std::span<const uint8_t> info, size_t length) {
  if (length == 0 || length > 255 * kSha256Size) return {};
  static const uint8_t kZeroSalt[kSha256Size] = {};
  if (salt.empty()) salt = kZeroSalt;
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return {};
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return {};
  // An empty key or info is passed as a zero-length parameter with a valid address.
  static const uint8_t kEmpty[1] = {0};
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                        ikm.empty() ? Mutable(kEmpty) : Mutable(ikm), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, Mutable(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_INFO, info.empty() ? Mutable(kEmpty) : Mutable(info), info.size()),
      OSSL_PARAM_construct_end(),
  };
  Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return {};
  return out;
}

Bytes HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  static const uint8_t kEmpty[1] = {0};
  Bytes out(kSha256Size);
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.empty() ? kEmpty : key.data(), static_cast<int>(key.size()),
           data.empty() ? kEmpty : data.data(), data.size(), out.data(), &len) == nullptr) {
    return {};
  }
  out.resize(len);
  return out;
}

Bytes Sha256(std::span<const uint8_t> data) { return Digest(EVP_sha256(), data); }
Bytes Sha512(std::span<const uint8_t> data) { return Digest(EVP_sha512(), data); }

Result<Bytes> Aes256CbcEncrypt(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                               std::span<const uint8_t> plaintext) {
  VOSTREL_RETURN_IF_ERROR(CheckKeyIv(key, iv));
  if (plaintext.size() > static_cast<size_t>(INT_MAX) - kAesBlockSize) {
    return Errorf("sigproto: AES-CBC plaintext too long (%d bytes)", plaintext.size());
  }
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  Bytes out(plaintext.size() + kAesBlockSize);
  int n1 = 0;
  int n2 = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &n1, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + n1, &n2) != 1) {
    return Errorf("sigproto: AES-CBC encryption failed");
  }
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

Result<Bytes> Aes256CbcDecrypt(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                               std::span<const uint8_t> ciphertext) {
  VOSTREL_RETURN_IF_ERROR(CheckKeyIv(key, iv));
  if (ciphertext.empty() || ciphertext.size() % kAesBlockSize != 0 ||
      ciphertext.size() > static_cast<size_t>(INT_MAX) - kAesBlockSize) {
    return Errorf("sigproto: bad AES-CBC ciphertext length %d", ciphertext.size());
  }
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  Bytes out(ciphertext.size() + kAesBlockSize);
  int n1 = 0;
  int n2 = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &n1, ciphertext.data(),
                        static_cast<int>(ciphertext.size())) != 1) {
    return Errorf("sigproto: AES-CBC decryption failed");
  }
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + n1, &n2) != 1) {
    Wipe(out);
    return ErrBadPadding;
  }
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

}  // namespace vostrel::sigproto
