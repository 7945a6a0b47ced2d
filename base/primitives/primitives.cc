// SHA-2, HMAC, HKDF and AES-256 (GCM, CBC) on OpenSSL 3.

#include "base/primitives/primitives.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "base/primitives/openssl.h"

namespace vostrel::primitives {
namespace {

// OpenSSL takes int lengths; longer buffers go through in pieces of this size.
constexpr size_t kChunk = size_t{1} << 30;

// A valid address for a zero-length input: OpenSSL refuses a null pointer for some of them.
const uint8_t kEmpty[1] = {0};
const uint8_t* DataOrEmpty(std::span<const uint8_t> b) { return b.empty() ? kEmpty : b.data(); }

// OpenSSL wants non-const pointers in its parameter records; it does not write through them.
void* Mutable(std::span<const uint8_t> b) { return const_cast<uint8_t*>(DataOrEmpty(b)); }

// A failure that no input of ours can cause (allocation and the like).
Error Internal(std::string_view what) { return Errorf("%s: %s", what, TakeOpenSslError()); }

// An error with its own text that Is() finds as ErrBadLength.
Error BadLength(std::string text) { return Error::Wrapping(std::move(text), {ErrBadLength}); }

Result<> CheckKey(std::span<const uint8_t> key) {
  if (key.size() != kAesKeySize) {
    return BadLength(Sprintf("crypto/aes: invalid key size %d", key.size()));
  }
  return Ok();
}

// The ciphers and digests used here, fetched from the default provider once and kept for the
// process's life: with the legacy handles (EVP_aes_256_gcm() and the like) OpenSSL 3 looks the
// algorithm up by name again on every context set-up, which costs about as much as sealing a
// short value. OpenSSL only reads a fetched algorithm, so threads share it without a lock. A
// failed fetch leaves the legacy handle, which then fails where it is used.
struct Fetched {
  const EVP_CIPHER* gcm;
  const EVP_CIPHER* cbc;
  const EVP_MD* sha256;
  const EVP_MD* sha512;

  Fetched() {
    EVP_CIPHER* g = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    EVP_MD* s256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD* s512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    gcm = g != nullptr ? g : EVP_aes_256_gcm();
    cbc = c != nullptr ? c : EVP_aes_256_cbc();
    sha256 = s256 != nullptr ? s256 : EVP_sha256();
    sha512 = s512 != nullptr ? s512 : EVP_sha512();
  }
};

const Fetched& Algorithms() {
  static const Fetched fetched;
  return fetched;
}

template <size_t N>
std::array<uint8_t, N> Digest(const EVP_MD* md, std::span<const uint8_t> data) {
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  if (EVP_Digest(DataOrEmpty(data), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) {
    // A digest over memory cannot fail short of the library being broken; never hand out a
    // digest that was not computed.
    std::abort();
  }
  return out;
}

// Runs `in` through the cipher in int-sized pieces, writing at out + *written and advancing
// *written by what the cipher gives out. `out` == nullptr feeds associated data.
bool Update(EVP_CIPHER_CTX* ctx, std::span<const uint8_t> in, uint8_t* out, size_t* written) {
  size_t done = 0;
  while (done < in.size()) {
    const size_t n = std::min(kChunk, in.size() - done);
    int w = 0;
    if (EVP_CipherUpdate(ctx, out ? out + *written : nullptr, &w, in.data() + done,
                         static_cast<int>(n)) != 1 ||
        w < 0) {
      return false;
    }
    if (out) *written += static_cast<size_t>(w);
    done += n;
  }
  return true;
}

bool Final(EVP_CIPHER_CTX* ctx, uint8_t* out, size_t* written) {
  int w = 0;
  if (EVP_CipherFinal_ex(ctx, out + *written, &w) != 1 || w < 0) return false;
  *written += static_cast<size_t>(w);
  return true;
}

// An AES-256-GCM context keyed with `key` and `nonce` in the direction `encrypt`.
Result<CipherCtxPtr> NewGcm(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                            bool encrypt) {
  VOSTREL_RETURN_IF_ERROR(CheckKey(key));
  if (nonce.size() != kGcmNonceSize) {
    return BadLength(
        Sprintf("crypto/cipher: nonce is %d bytes, want %d", nonce.size(), kGcmNonceSize));
  }
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), Algorithms().gcm, nullptr, nullptr, nullptr, encrypt ? 1 : 0) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceSize),
                          nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), -1) != 1) {
    return Internal("aes-gcm: set-up");
  }
  return ctx;
}

Result<CipherCtxPtr> NewCbc(std::span<const uint8_t> key, std::span<const uint8_t> iv, Fill fill,
                            bool encrypt) {
  VOSTREL_RETURN_IF_ERROR(CheckKey(key));
  if (iv.size() != kAesBlockSize) {
    return BadLength(Sprintf("crypto/cipher: IV is %d bytes, want %d", iv.size(), kAesBlockSize));
  }
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), Algorithms().cbc, nullptr, key.data(), iv.data(),
                        encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), fill == Fill::kPkcs7 ? 1 : 0) != 1) {
    return Internal("aes-cbc: set-up");
  }
  return ctx;
}

}  // namespace

std::string TakeOpenSslError() {
  const unsigned long code = ERR_get_error();  // NOLINT(google-runtime-int)
  ERR_clear_error();
  if (code == 0) return "openssl: unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::array<uint8_t, kSha256Size> Sha256(std::span<const uint8_t> data) {
  return Digest<kSha256Size>(Algorithms().sha256, data);
}

std::array<uint8_t, kSha512Size> Sha512(std::span<const uint8_t> data) {
  return Digest<kSha512Size>(Algorithms().sha512, data);
}

std::array<uint8_t, kSha256Size> HmacSha256(std::span<const uint8_t> key,
                                            std::span<const uint8_t> data) {
  // HMAC hashes a key longer than the hash's block first (RFC 2104); doing so here for keys
  // too long for OpenSSL's int length gives the same MAC.
  std::array<uint8_t, kSha256Size> hashed_key{};
  if (key.size() > static_cast<size_t>(INT_MAX)) {
    hashed_key = Sha256(key);
    key = hashed_key;
  }
  std::array<uint8_t, kSha256Size> out{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), DataOrEmpty(key), static_cast<int>(key.size()), DataOrEmpty(data),
           data.size(), out.data(), &len) == nullptr ||
      len != kSha256Size) {
    // As for digests: HMAC over memory does not fail, and no MAC is made up.
    std::abort();
  }
  Wipe(hashed_key);
  return out;
}

Result<Secret> HkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                          std::span<const uint8_t> info, size_t length) {
  if (length == 0 || length > kHkdfMaxLength) {
    return BadLength(Sprintf("hkdf: output length %d", length));
  }
  static const uint8_t kZeroSalt[kSha256Size] = {};
  if (salt.empty()) salt = kZeroSalt;
  KdfPtr kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return Internal("hkdf");
  KdfCtxPtr ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return Internal("hkdf");
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, Mutable(ikm), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, Mutable(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, Mutable(info), info.size()),
      OSSL_PARAM_construct_end(),
  };
  Secret out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return Internal("hkdf");
  return out;
}

Result<Bytes> Aes256GcmSeal(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                            std::span<const uint8_t> aad, std::span<const uint8_t> plaintext) {
  auto made = NewGcm(key, nonce, /*encrypt=*/true);
  if (!made) return std::move(made).error();
  const CipherCtxPtr ctx = std::move(*made);
  Bytes out(plaintext.size() + kGcmTagSize);
  size_t written = 0;
  if (!Update(ctx.get(), aad, nullptr, &written) ||
      !Update(ctx.get(), plaintext, out.data(), &written) ||
      !Final(ctx.get(), out.data(), &written) || written != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                          out.data() + written) != 1) {
    Wipe(out);
    return Internal("aes-gcm: seal");
  }
  return out;
}

Result<Bytes> Aes256GcmOpen(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                            std::span<const uint8_t> aad, std::span<const uint8_t> sealed) {
  auto made = NewGcm(key, nonce, /*encrypt=*/false);
  if (!made) return std::move(made).error();
  const CipherCtxPtr ctx = std::move(*made);
  if (sealed.size() < kGcmTagSize) return ErrAuthFailed;
  const size_t body = sealed.size() - kGcmTagSize;
  // The tag is handed over as a copy: OpenSSL's ctrl takes a non-const pointer.
  uint8_t tag[kGcmTagSize];
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(body), sealed.end(), tag);
  // One spare block so that Final has a valid place to write (it writes nothing for GCM).
  Bytes plain(body + kAesBlockSize);
  size_t written = 0;
  if (!Update(ctx.get(), aad, nullptr, &written) ||
      !Update(ctx.get(), sealed.first(body), plain.data(), &written) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), tag) !=
          1 ||
      !Final(ctx.get(), plain.data(), &written) || written != body) {
    ERR_clear_error();
    Wipe(plain);
    return ErrAuthFailed;
  }
  plain.resize(body);
  return plain;
}

// ---- A kept AES-256-GCM key ----------------------------------------------------------------

namespace {

// Idle contexts kept per direction; more callers at once than this get contexts that are freed
// after their call.
constexpr size_t kMaxIdleContexts = 8;

}  // namespace

struct Aes256Gcm::State {
  explicit State(std::span<const uint8_t> k) : key(k) {}
  ~State() {
    for (auto* list : {&idle_seal, &idle_open}) {
      // EVP_CIPHER_CTX_free wipes the provider's state, key schedule included.
      for (EVP_CIPHER_CTX* ctx : *list) EVP_CIPHER_CTX_free(ctx);
    }
  }

  // A context keyed for `encrypt`, taken from the idle ones or made; nonce still to set.
  CipherCtxPtr Take(bool encrypt) {
    {
      std::lock_guard lock(mu);
      auto& idle = encrypt ? idle_seal : idle_open;
      if (!idle.empty()) {
        CipherCtxPtr ctx(idle.back());
        idle.pop_back();
        return ctx;
      }
    }
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), Algorithms().gcm, nullptr, nullptr, nullptr,
                          encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceSize),
                            nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nullptr, -1) != 1) {
      return nullptr;
    }
    return ctx;
  }

  // Gives a context back after a call that went through; one whose call failed is dropped
  // instead, so that no half-finished state is ever reused.
  void Give(CipherCtxPtr ctx, bool encrypt) {
    std::lock_guard lock(mu);
    auto& idle = encrypt ? idle_seal : idle_open;
    if (idle.size() < kMaxIdleContexts) idle.push_back(ctx.release());
  }

  const Secret key;
  std::mutex mu;
  std::vector<EVP_CIPHER_CTX*> idle_seal;  // guarded by mu
  std::vector<EVP_CIPHER_CTX*> idle_open;  // guarded by mu
};

Aes256Gcm::Aes256Gcm(std::unique_ptr<State> state) : state_(std::move(state)) {}
Aes256Gcm::Aes256Gcm(Aes256Gcm&& other) noexcept = default;
Aes256Gcm& Aes256Gcm::operator=(Aes256Gcm&& other) noexcept = default;
Aes256Gcm::~Aes256Gcm() = default;

Result<Aes256Gcm> Aes256Gcm::New(std::span<const uint8_t> key) {
  VOSTREL_RETURN_IF_ERROR(CheckKey(key));
  return Aes256Gcm(std::make_unique<State>(key));
}

std::span<const uint8_t> Aes256Gcm::key() const { return state_->key.view(); }

Result<> Aes256Gcm::SealTo(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                           std::span<const uint8_t> plaintext, std::span<uint8_t> out) const {
  if (nonce.size() != kGcmNonceSize) {
    return BadLength(
        Sprintf("crypto/cipher: nonce is %d bytes, want %d", nonce.size(), kGcmNonceSize));
  }
  if (out.size() != plaintext.size() + kGcmTagSize) {
    return BadLength(Sprintf("aes-gcm: output is %d bytes, want %d", out.size(),
                             plaintext.size() + kGcmTagSize));
  }
  CipherCtxPtr ctx = state_->Take(/*encrypt=*/true);
  if (!ctx) return Internal("aes-gcm: set-up");
  // A null key keeps the key schedule: only the nonce and the running state are set afresh.
  size_t written = 0;
  uint8_t spare[kAesBlockSize];  // Final writes nothing for GCM, but wants a place to
  size_t final_written = 0;
  if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce.data(), -1) != 1 ||
      !Update(ctx.get(), aad, nullptr, &written) ||
      !Update(ctx.get(), plaintext, out.data(), &written) ||
      !Final(ctx.get(), spare, &final_written) || written != plaintext.size() ||
      final_written != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                          out.data() + written) != 1) {
    Wipe(out);
    return Internal("aes-gcm: seal");
  }
  state_->Give(std::move(ctx), /*encrypt=*/true);
  return Ok();
}

Result<> Aes256Gcm::OpenTo(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                           std::span<const uint8_t> sealed, std::span<uint8_t> out) const {
  if (nonce.size() != kGcmNonceSize) {
    return BadLength(
        Sprintf("crypto/cipher: nonce is %d bytes, want %d", nonce.size(), kGcmNonceSize));
  }
  if (sealed.size() < kGcmTagSize) return ErrAuthFailed;
  const size_t body = sealed.size() - kGcmTagSize;
  if (out.size() != body) {
    return BadLength(Sprintf("aes-gcm: output is %d bytes, want %d", out.size(), body));
  }
  CipherCtxPtr ctx = state_->Take(/*encrypt=*/false);
  if (!ctx) return Internal("aes-gcm: set-up");
  // The tag is handed over as a copy: OpenSSL's ctrl takes a non-const pointer.
  uint8_t tag[kGcmTagSize];
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(body), sealed.end(), tag);
  size_t written = 0;
  uint8_t spare[kAesBlockSize];
  size_t final_written = 0;
  if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce.data(), -1) != 1 ||
      !Update(ctx.get(), aad, nullptr, &written) ||
      !Update(ctx.get(), sealed.first(body), out.data(), &written) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), tag) !=
          1 ||
      !Final(ctx.get(), spare, &final_written) || written != body || final_written != 0) {
    ERR_clear_error();
    Wipe(out);
    return ErrAuthFailed;
  }
  state_->Give(std::move(ctx), /*encrypt=*/false);
  return Ok();
}

Result<Bytes> Aes256CbcEncrypt(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                               std::span<const uint8_t> plaintext, Fill fill) {
  auto made = NewCbc(key, iv, fill, /*encrypt=*/true);
  if (!made) return std::move(made).error();
  const CipherCtxPtr ctx = std::move(*made);
  if (fill == Fill::kNone && plaintext.size() % kAesBlockSize != 0) {
    return BadLength("crypto/cipher: input not full blocks");
  }
  Bytes out(plaintext.size() + kAesBlockSize);
  size_t written = 0;
  if (!Update(ctx.get(), plaintext, out.data(), &written) ||
      !Final(ctx.get(), out.data(), &written)) {
    return Internal("aes-cbc: encrypt");
  }
  out.resize(written);
  return out;
}

Result<Bytes> Aes256CbcDecrypt(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                               std::span<const uint8_t> ciphertext, Fill fill) {
  auto made = NewCbc(key, iv, fill, /*encrypt=*/false);
  if (!made) return std::move(made).error();
  const CipherCtxPtr ctx = std::move(*made);
  if (ciphertext.size() % kAesBlockSize != 0 || (fill == Fill::kPkcs7 && ciphertext.empty())) {
    return BadLength(
        Sprintf("crypto/cipher: ciphertext is %d bytes, not whole blocks", ciphertext.size()));
  }
  Bytes out(ciphertext.size() + kAesBlockSize);
  size_t written = 0;
  if (!Update(ctx.get(), ciphertext, out.data(), &written)) {
    Wipe(out);
    return Internal("aes-cbc: decrypt");
  }
  // Final checks and strips the fill; without fill it has nothing left to give.
  if (!Final(ctx.get(), out.data(), &written)) {
    ERR_clear_error();
    Wipe(out);
    if (fill == Fill::kNone) return Internal("aes-cbc: decrypt");
    return ErrBadPadding;
  }
  out.resize(written);
  return out;
}

}  // namespace vostrel::primitives
