// The protocol's view of the shared primitives: byte results, and its own error texts for AES-CBC.
// These run several times for every message, so the OpenSSL algorithms are fetched once per
// process (a fetch looks the name up in the provider store under a lock), and every HMAC context
// is copied from a template that already carries its digest. HKDF is RFC 5869 written over that
// HMAC: OpenSSL's HKDF would fetch SHA-256 again on every call.

#include "client/sigproto/kdf.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <memory>

#include "base/format.h"
#include "base/primitives/openssl.h"
#include "base/primitives/primitives.h"
#include "base/secret.h"

namespace vostrel::sigproto {
namespace {

using primitives::CipherCtxPtr;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, primitives::OpenSslFree<EVP_MAC_CTX_free>>;

constexpr size_t kHashSize = primitives::kSha256Size;
using primitives::kHkdfMaxLength;

uint8_t* Mutable(std::span<const uint8_t> b) {
  static uint8_t empty = 0;
  return b.empty() ? &empty : const_cast<uint8_t*>(b.data());
}

// The fetched algorithms and keyless templates, made on first use and kept for the process's
// life. OpenSSL only reads them afterwards (EVP_*_CTX_dup copies a template), so threads share
// them without a lock. A failure here means OpenSSL's default provider is missing: nothing in
// the protocol can work then, and no key or MAC is made up.
struct Algorithms {
  EVP_CIPHER* aes_cbc = nullptr;
  EVP_MAC_CTX* hmac = nullptr;

  Algorithms() {
    aes_cbc = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    char digest[] = "SHA256";
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac != nullptr) {
      hmac = EVP_MAC_CTX_new(mac);
      EVP_MAC_free(mac);  // the context keeps its own reference
      const OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
          OSSL_PARAM_construct_end(),
      };
      if (hmac != nullptr && EVP_MAC_CTX_set_params(hmac, params) != 1) {
        EVP_MAC_CTX_free(hmac);
        hmac = nullptr;
      }
    }
    if (aes_cbc == nullptr || hmac == nullptr) std::abort();
  }
};

const Algorithms& Algs() {
  static const Algorithms* const algs = new Algorithms();  // kept to the end of the process
  return *algs;
}

Result<> CheckKeyIv(std::span<const uint8_t> key, std::span<const uint8_t> iv) {
  if (key.size() != primitives::kAesKeySize) {
    return Errorf("sigproto: bad AES key length %d", key.size());
  }
  if (iv.size() != primitives::kAesBlockSize) {
    return Errorf("sigproto: bad AES IV length %d", iv.size());
  }
  return Ok();
}

// HMAC-SHA256 of the concatenation of `parts` under `key` (at most INT_MAX bytes).
template <size_t N>
void Hmac(std::span<const uint8_t> key, const std::array<std::span<const uint8_t>, N>& parts,
          std::span<uint8_t, kHashSize> out) {
  MacCtxPtr ctx(EVP_MAC_CTX_dup(Algs().hmac));
  size_t len = 0;
  bool ok = ctx && EVP_MAC_init(ctx.get(), Mutable(key), key.size(), nullptr) == 1;
  for (const auto& part : parts) {
    ok = ok && EVP_MAC_update(ctx.get(), Mutable(part), part.size()) == 1;
  }
  ok = ok && EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) == 1 && len == kHashSize;
  // HMAC over memory does not fail; no MAC is made up.
  if (!ok) std::abort();
}

CipherCtxPtr NewCbc(std::span<const uint8_t> key, std::span<const uint8_t> iv, bool encrypt) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), Algs().aes_cbc, key.data(), iv.data(), encrypt ? 1 : 0,
                                 nullptr) != 1) {
    return nullptr;
  }
  return ctx;
}

// The input is at most INT_MAX - 16 bytes (checked by the callers), so one update takes it all.
bool CbcRun(EVP_CIPHER_CTX* ctx, std::span<const uint8_t> in, Bytes& out) {
  out.resize(in.size() + primitives::kAesBlockSize);
  int w1 = 0;
  int w2 = 0;
  if (EVP_CipherUpdate(ctx, out.data(), &w1, in.data(), static_cast<int>(in.size())) != 1 ||
      w1 < 0 || EVP_CipherFinal_ex(ctx, out.data() + w1, &w2) != 1 || w2 < 0) {
    return false;
  }
  out.resize(static_cast<size_t>(w1) + static_cast<size_t>(w2));
  return true;
}

}  // namespace

Bytes HkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                 std::span<const uint8_t> info, size_t length) {
  if (length == 0 || length > kHkdfMaxLength) return {};
  if (ikm.size() > static_cast<size_t>(INT_MAX) || salt.size() > static_cast<size_t>(INT_MAX) ||
      info.size() > static_cast<size_t>(INT_MAX) - kHashSize - 1) {
    // Beyond any use in the protocol; the shared primitive takes any length.
    auto okm = primitives::HkdfSha256(ikm, salt, info, length);
    if (!okm) return {};
    const auto view = okm->view();
    return Bytes(view.begin(), view.end());
  }
  static const uint8_t kZeroSalt[kHashSize] = {};
  if (salt.empty()) salt = kZeroSalt;
  std::array<uint8_t, kHashSize> prk{};
  Hmac<1>(salt, {ikm}, prk);  // extract
  Bytes out;
  out.reserve(length);
  std::array<uint8_t, kHashSize> t{};
  for (uint8_t i = 1; out.size() < length; ++i) {  // expand
    const uint8_t counter[1] = {i};
    const std::span<const uint8_t> previous(t.data(), i == 1 ? 0 : t.size());
    Hmac<3>(prk, {previous, info, counter}, t);
    const size_t take = std::min(t.size(), length - out.size());
    out.insert(out.end(), t.begin(), t.begin() + static_cast<long>(take));
  }
  Wipe(prk);
  Wipe(t);
  return out;
}

Bytes HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  // Keys too long for OpenSSL's int lengths are left to the shared primitive, which hashes
  // them first as HMAC itself would.
  if (key.size() > static_cast<size_t>(INT_MAX)) {
    const auto mac = primitives::HmacSha256(key, data);
    return Bytes(mac.begin(), mac.end());
  }
  Bytes out(kHashSize);
  Hmac<1>(key, {data}, std::span<uint8_t, kHashSize>(out.data(), kHashSize));
  return out;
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
  CipherCtxPtr ctx = NewCbc(key, iv, /*encrypt=*/true);
  Bytes out;
  if (!ctx || !CbcRun(ctx.get(), plaintext, out)) {
    ERR_clear_error();
    return Errorf("sigproto: AES-CBC encryption failed");
  }
  return out;
}

Result<Bytes> Aes256CbcDecrypt(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                               std::span<const uint8_t> ciphertext) {
  VOSTREL_RETURN_IF_ERROR(CheckKeyIv(key, iv));
  if (ciphertext.empty() || ciphertext.size() % primitives::kAesBlockSize != 0 ||
      ciphertext.size() > static_cast<size_t>(INT_MAX) - primitives::kAesBlockSize) {
    return Errorf("sigproto: bad AES-CBC ciphertext length %d", ciphertext.size());
  }
  CipherCtxPtr ctx = NewCbc(key, iv, /*encrypt=*/false);
  if (!ctx) {
    ERR_clear_error();
    return Errorf("sigproto: AES-CBC decryption failed");
  }
  Bytes out;
  if (!CbcRun(ctx.get(), ciphertext, out)) {
    // With whole blocks in, only the padding check can fail.
    ERR_clear_error();
    Wipe(out);
    return ErrBadPadding;
  }
  return out;
}

}  // namespace vostrel::sigproto
