#include "client/attachment/attachment.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/format.h"

namespace vostrel::attachment {
namespace {

// OpenSSL takes int lengths; longer buffers go through in pieces.
constexpr size_t kChunk = size_t{1} << 30;

std::string OpenSslError() {
  unsigned long code = ERR_get_error();  // NOLINT(google-runtime-int)
  ERR_clear_error();
  if (code == 0) return "openssl: unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// An AES-256-GCM cipher keyed with `key`, standard 12-byte nonce and 16-byte tag; `encrypt`
// picks the direction. The nonce is set by the caller.
Result<CipherCtx> newGCM(std::span<const uint8_t> key, bool encrypt) {
  if (key.size() != kKeySize) {
    return Wrap(Errorf("crypto/aes: invalid key size %d", key.size()), "attachment: cipher: %w");
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Wrap(Error(OpenSslError()), "attachment: cipher: %w");
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                          nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nullptr, -1) != 1) {
    return Wrap(Error(OpenSslError()), "attachment: gcm: %w");
  }
  return ctx;
}

// Runs `in` through the cipher into `out` (same length), in int-sized pieces.
bool Update(EVP_CIPHER_CTX* ctx, std::span<const uint8_t> in, uint8_t* out) {
  size_t done = 0;
  while (done < in.size()) {
    const size_t n = std::min(kChunk, in.size() - done);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out + done, &written, in.data() + done, static_cast<int>(n)) != 1 ||
        static_cast<size_t>(written) != n) {
      return false;
    }
    done += n;
  }
  return true;
}

Bytes Sha256(std::span<const uint8_t> data) {
  Bytes out(kDigestSize);
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != kDigestSize) {
    // SHA-256 over memory cannot fail short of the library being broken; never report a
    // digest that was not computed.
    std::abort();
  }
  return out;
}

}  // namespace

Result<Sealed> Seal(std::span<const uint8_t> plaintext, SecureRandom& rnd) {
  Sealed s;
  s.Key = Secret(kKeySize);
  rnd.Fill(s.Key.mutable_view());
  s.Nonce.resize(kNonceSize);
  rnd.Fill(s.Nonce);

  auto ctx = newGCM(s.Key.view(), /*encrypt=*/true);
  if (!ctx) return std::move(ctx).error();
  if (EVP_CipherInit_ex(ctx->get(), nullptr, nullptr, nullptr, s.Nonce.data(), -1) != 1) {
    return Wrap(Error(OpenSslError()), "attachment: gcm: %w");
  }
  s.Ciphertext.resize(plaintext.size() + kTagSize);
  int final_len = 0;
  if (!Update(ctx->get(), plaintext, s.Ciphertext.data()) ||
      EVP_CipherFinal_ex(ctx->get(), s.Ciphertext.data() + plaintext.size(), &final_len) != 1 ||
      final_len != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          s.Ciphertext.data() + plaintext.size()) != 1) {
    return Errorf("attachment: encrypt: %s", OpenSslError());
  }
  s.Digest = Sha256(s.Ciphertext);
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
  if (!ConstantTimeEqual(Sha256(sealed), digest)) return ErrDigestMismatch;

  auto ctx = newGCM(key, /*encrypt=*/false);
  if (!ctx) return std::move(ctx).error();
  const Error auth_failed("cipher: message authentication failed");
  if (sealed.size() < kTagSize) return Wrap(auth_failed, "attachment: decrypt: %w");
  const size_t body = sealed.size() - kTagSize;
  // The tag is handed over as a copy: OpenSSL's ctrl takes a non-const pointer.
  uint8_t tag[kTagSize];
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(body), sealed.end(), tag);

  Bytes plain(body);
  int final_len = 0;
  if (EVP_CipherInit_ex(ctx->get(), nullptr, nullptr, nullptr, nonce.data(), -1) != 1 ||
      !Update(ctx->get(), sealed.first(body), plain.data()) ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) !=
          1 ||
      EVP_CipherFinal_ex(ctx->get(), plain.data() + body, &final_len) != 1) {
    ERR_clear_error();
    Wipe(plain);
    return Wrap(auth_failed, "attachment: decrypt: %w");
  }
  return plain;
}

}  // namespace vostrel::attachment
