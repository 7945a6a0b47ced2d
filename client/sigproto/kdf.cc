// The protocol's view of the shared primitives: byte results, and its own error texts for AES-CBC.
// These run several times for every message, so the OpenSSL algorithms are fetched once per
// process (a fetch looks the name up in the provider store under a lock), and each thread keeps
// one SHA-256 and one cipher context instead of allocating them per call. HMAC (RFC 2104) is
// written over the kept SHA-256 context: OpenSSL's HMAC copies digest contexts on every init and
// final. HKDF is RFC 5869 written over that HMAC: OpenSSL's HKDF would fetch SHA-256 again on
// every call. No key-derived state outlives a call: the hash context is started afresh and the
// cipher context reset (which cleanses it) before each function returns.

#include "client/sigproto/kdf.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>

#include "base/format.h"
#include "base/primitives/primitives.h"
#include "base/secret.h"

namespace vostrel::sigproto {
namespace {

constexpr size_t kHashSize = primitives::kSha256Size;
constexpr size_t kHashBlock = 64;  // SHA-256's block, the size of HMAC's padded key
using primitives::kHkdfMaxLength;

// The fetched algorithms, made on first use and kept for the process's life. OpenSSL only reads
// them afterwards, so threads share them without a lock. A failure here means OpenSSL's default
// provider is missing: nothing in the protocol can work then, and no key or MAC is made up.
struct Algorithms {
  EVP_CIPHER* aes_cbc = nullptr;
  EVP_MD* sha256 = nullptr;

  Algorithms() {
    aes_cbc = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (aes_cbc == nullptr || sha256 == nullptr) std::abort();
  }
};

const Algorithms& Algs() {
  static const Algorithms* const algs = new Algorithms();  // kept to the end of the process
  return *algs;
}

// This thread's contexts. Between calls the hash context holds only SHA-256's initial state (it is
// started here and again at the end of every use) and the cipher context holds nothing.
struct ThreadContexts {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_CIPHER_CTX* cbc = EVP_CIPHER_CTX_new();

  ThreadContexts() {
    if (md == nullptr || cbc == nullptr || EVP_DigestInit_ex2(md, Algs().sha256, nullptr) != 1) {
      std::abort();
    }
  }
  ~ThreadContexts() {
    EVP_MD_CTX_free(md);
    EVP_CIPHER_CTX_free(cbc);
  }
  ThreadContexts(const ThreadContexts&) = delete;
  ThreadContexts& operator=(const ThreadContexts&) = delete;
};

ThreadContexts& Contexts() {
  thread_local ThreadContexts contexts;
  return contexts;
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

// HMAC-SHA256 of the concatenation of `parts` under `key` (at most INT_MAX bytes each).
template <size_t N>
void Hmac(std::span<const uint8_t> key, const std::array<std::span<const uint8_t>, N>& parts,
          std::span<uint8_t, kHashSize> out) {
  EVP_MD_CTX* md = Contexts().md;
  const EVP_MD* sha256 = Algs().sha256;
  std::array<uint8_t, kHashBlock> pad{};
  std::array<uint8_t, kHashSize> inner{};
  bool ok = true;
  // The context comes in started (see ThreadContexts) and is left started.
  if (key.size() > kHashBlock) {  // a long key is hashed first
    ok = EVP_DigestUpdate(md, key.data(), key.size()) == 1 &&
         EVP_DigestFinal_ex(md, pad.data(), nullptr) == 1 &&
         EVP_DigestInit_ex2(md, sha256, nullptr) == 1;
  } else {
    std::copy(key.begin(), key.end(), pad.begin());
  }
  for (uint8_t& b : pad) b ^= 0x36;
  ok = ok && EVP_DigestUpdate(md, pad.data(), pad.size()) == 1;
  for (const auto& part : parts) {
    ok = ok && EVP_DigestUpdate(md, part.data(), part.size()) == 1;
  }
  ok = ok && EVP_DigestFinal_ex(md, inner.data(), nullptr) == 1;
  for (uint8_t& b : pad) b ^= 0x36 ^ 0x5c;
  ok = ok && EVP_DigestInit_ex2(md, sha256, nullptr) == 1 &&
       EVP_DigestUpdate(md, pad.data(), pad.size()) == 1 &&
       EVP_DigestUpdate(md, inner.data(), inner.size()) == 1 &&
       EVP_DigestFinal_ex(md, out.data(), nullptr) == 1;
  // The finished hash state is the MAC itself; starting afresh zeroes it.
  ok = EVP_DigestInit_ex2(md, sha256, nullptr) == 1 && ok;
  Wipe(pad);
  Wipe(inner);
  // Hashing memory does not fail; no MAC is made up.
  if (!ok) std::abort();
}

// This thread's cipher context set up for one AES-256-CBC run, or null. The caller resets it
// (EVP_CIPHER_CTX_reset cleanses the key schedule) before returning.
EVP_CIPHER_CTX* StartCbc(std::span<const uint8_t> key, std::span<const uint8_t> iv, bool encrypt) {
  EVP_CIPHER_CTX* ctx = Contexts().cbc;
  if (EVP_CipherInit_ex2(ctx, Algs().aes_cbc, key.data(), iv.data(), encrypt ? 1 : 0, nullptr) !=
      1) {
    EVP_CIPHER_CTX_reset(ctx);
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
  EVP_CIPHER_CTX* ctx = StartCbc(key, iv, /*encrypt=*/true);
  Bytes out;
  const bool ok = ctx != nullptr && CbcRun(ctx, plaintext, out);
  if (ctx != nullptr) EVP_CIPHER_CTX_reset(ctx);
  if (!ok) {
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
  EVP_CIPHER_CTX* ctx = StartCbc(key, iv, /*encrypt=*/false);
  if (ctx == nullptr) {
    ERR_clear_error();
    return Errorf("sigproto: AES-CBC decryption failed");
  }
  Bytes out;
  const bool ok = CbcRun(ctx, ciphertext, out);
  EVP_CIPHER_CTX_reset(ctx);
  if (!ok) {
    // With whole blocks in, only the padding check can fail.
    ERR_clear_error();
    Wipe(out);
    return ErrBadPadding;
  }
  return out;
}

}  // namespace vostrel::sigproto
