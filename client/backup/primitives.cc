// OpenSSL behind the small set of primitives the backup format uses.

#include "client/backup/primitives.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "client/backup/internal.h"

namespace vostrel::backup::internal {
namespace {

// These deleters let std::unique_ptr free OpenSSL objects on each return path. A null pointer is
// skipped, so a failed allocation can be stored first and tested afterwards.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct KdfFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// An OpenSSL failure that no input of ours should cause (allocation and the like).
Error OpensslError(std::string_view what) {
  // Empties the thread's OpenSSL error queue, so that this failure does not turn up later in code
  // that inspects the queue.
  ERR_clear_error();
  return Error("backup: " + std::string(what) + " failed");
}

// The cast checks nothing, so `n` must not exceed INT_MAX; AesCbc keeps to that by cutting its
// data into chunks.
int Len(size_t n) { return static_cast<int>(n); }

}  // namespace

// Both sizes are tested first because OpenSSL is handed the constant 32, and a shorter span would
// be read past its end.
Result<Secret> X25519(std::span<const uint8_t> private_key, std::span<const uint8_t> u) {
  if (private_key.size() != 32) return ErrX25519PrivateKeySize;
  if (u.size() != 32) return Error("x25519: a public key is 32 bytes");
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u.data(), 32));
  if (!own || !peer) return OpensslError("x25519 key");
  PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  // The last argument, 0, turns off OpenSSL's own check of the peer key. A `u` of low order is
  // caught below instead, by the result it leads to.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) <= 0) {
    return OpensslError("x25519");
  }
  Secret out(32);
  size_t n = out.size();
  // OpenSSL refuses an all-zero result; check it here as well so the rule does not depend on
  // the library version.
  if (EVP_PKEY_derive(ctx.get(), out.data(), &n) <= 0 || n != 32) {
    ERR_clear_error();
    return ErrX25519LowOrder;
  }
  // ORs the 32 bytes together without stopping early, so the time taken does not tell where the
  // first non-zero byte of the secret stands.
  uint8_t acc = 0;
  for (uint8_t b : out.view()) acc |= b;
  if (acc == 0) return ErrX25519LowOrder;
  return out;
}

Result<Bytes> X25519Base(std::span<const uint8_t> private_key) {
  if (private_key.size() != 32) return ErrX25519PrivateKeySize;
  // Importing a raw private key makes OpenSSL compute the matching public key, so no separate
  // multiplication by the base point is needed; the call below just reads it out.
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32));
  if (!own) return OpensslError("x25519 key");
  Bytes pub(32);
  size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(own.get(), pub.data(), &n) <= 0 || n != 32) {
    return OpensslError("x25519 public key");
  }
  return pub;
}

Result<Secret> Hkdf(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                    std::string_view info, size_t length) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return OpensslError("hkdf");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return OpensslError("hkdf");
  char digest[] = "SHA256";
  // Five slots hold digest, key, salt, info and the end mark. Without a salt, `p` puts the end
  // mark one slot earlier, leaving no gap.
  OSSL_PARAM params[5];
  size_t p = 0;
  params[p++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[p++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                                  const_cast<uint8_t*>(ikm.data()), ikm.size());
  // HKDF treats a missing salt like an empty one, so leaving the entry out does not change the
  // result and avoids handing over what may be a null pointer.
  if (!salt.empty()) {
    params[p++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                    const_cast<uint8_t*>(salt.data()), salt.size());
  }
  params[p++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                  const_cast<char*>(info.data()), info.size());
  params[p] = OSSL_PARAM_construct_end();
  Secret out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) <= 0) {
    return OpensslError("hkdf");
  }
  return out;
}

std::array<uint8_t, 32> Sha256(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> out{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

std::array<uint8_t, 64> Sha512(std::span<const uint8_t> data) {
  std::array<uint8_t, 64> out{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha512(), nullptr);
  return out;
}

std::array<uint8_t, 32> HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  std::array<uint8_t, 32> out{};
  unsigned int n = 0;
  // An empty span may carry a null pointer. Pointing at this byte with length 0 gives HMAC a valid
  // address and still the tag of empty input.
  static const uint8_t kEmpty = 0;
  HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), Len(key.size()),
       data.empty() ? &kEmpty : data.data(), data.size(), out.data(), &n);
  return out;
}

Result<Bytes> AesGcmSeal(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                         std::span<const uint8_t> aad, std::span<const uint8_t> plaintext) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || key.size() != 32 || nonce.size() != 12 ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) <= 0) {
    return OpensslError("aes-gcm");
  }
  // Sixteen more bytes for the tag: a 5-byte plaintext gives 21 bytes, with the tag at offset 5.
  Bytes out(plaintext.size() + 16);
  int n = 0;
  // A null output pointer marks the input as additional data, which is authenticated but not
  // encrypted. It has to go in before the plaintext.
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), Len(aad.size())) <= 0) {
    return OpensslError("aes-gcm");
  }
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &n, plaintext.data(), Len(plaintext.size())) <=
        0) {
      return OpensslError("aes-gcm");
    }
    written = n;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &n) <= 0) {
    return OpensslError("aes-gcm");
  }
  written += n;
  // The tag exists only after EVP_EncryptFinal_ex. GCM ciphertext is as long as its plaintext, so
  // `written` is also the offset of the tag.
  if (static_cast<size_t>(written) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + written) <= 0) {
    return OpensslError("aes-gcm");
  }
  return out;
}

std::optional<Secret> AesGcmOpen(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                 std::span<const uint8_t> aad,
                                 std::span<const uint8_t> ciphertext) {
  if (key.size() != 32 || nonce.size() != 12 || ciphertext.size() < 16) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) <= 0) {
    ERR_clear_error();
    return std::nullopt;
  }
  const size_t body = ciphertext.size() - 16;
  // Holds unauthenticated plaintext until EVP_DecryptFinal_ex has compared the tag, so it may
  // leave the function only after that.
  Secret out(body);
  int n = 0;
  int written = 0;
  bool ok = true;
  if (!aad.empty()) {
    ok = EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), Len(aad.size())) > 0;
  }
  if (ok && body > 0) {
    ok = EVP_DecryptUpdate(ctx.get(), out.data(), &n, ciphertext.data(), Len(body)) > 0;
    written = n;
  }
  Bytes tag(ciphertext.begin() + static_cast<ptrdiff_t>(body), ciphertext.end());
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) > 0;
  uint8_t scratch[16];
  // This call does the tag check and yields no bytes in GCM. With an empty body `out` may have no
  // storage, so `scratch` serves as the output address.
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), body > 0 ? out.data() + written : scratch, &n) > 0;
  if (!ok) {
    ERR_clear_error();
    return std::nullopt;
  }
  return out;
}

Result<Bytes> AesCbc(bool encrypt, std::span<const uint8_t> key, std::span<const uint8_t> iv,
                     std::span<const uint8_t> data) {
  if (key.size() != 32 || iv.size() != 16 || data.size() % 16 != 0) {
    return OpensslError("aes-cbc");
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(),
                                encrypt ? 1 : 0) <= 0) {
    return OpensslError("aes-cbc");
  }
  // With padding on, encryption would add a block and decryption would hold back the last one.
  // Turning it off keeps output and input equally long, which the check on `n` in the loop relies
  // on.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  Bytes out(data.size());
  size_t done = 0;
  // EVP takes int lengths; go in chunks so bodies near the size limit are fine.
  constexpr size_t kChunk = size_t{1} << 30;
  while (done < data.size()) {
    // 2^30 is a multiple of 16, so each chunk ends on a block boundary and EVP keeps no partial
    // block for the next round. Empty data skips the loop and gives empty output.
    const size_t take = std::min(kChunk, data.size() - done);
    int n = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data() + done, &n, data.data() + done, Len(take)) <= 0 ||
        static_cast<size_t>(n) != take) {
      return OpensslError("aes-cbc");
    }
    done += take;
  }
  int n = 0;
  uint8_t scratch[16];
  if (EVP_CipherFinal_ex(ctx.get(), scratch, &n) <= 0 || n != 0) return OpensslError("aes-cbc");
  return out;
}

}  // namespace vostrel::backup::internal
