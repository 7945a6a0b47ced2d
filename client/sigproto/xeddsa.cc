// XEdDSA as libsignal makes and checks it (see xeddsa.h), on libsodium's Ed25519 group and
// scalar operations. Montgomery u -> Edwards y uses OpenSSL BIGNUM, behind a small process-wide
// cache of converted public keys.

#include "client/sigproto/xeddsa.h"

#include <openssl/bn.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "base/secret.h"

namespace vostrel::sigproto::xeddsa {
namespace {

using Point = std::array<uint8_t, 32>;   // compressed Edwards point
using Scalar = std::array<uint8_t, 32>;  // little endian, reduced mod q unless noted

// The neutral element (x = 0, y = 1).
constexpr Point kIdentity = {1};

// p = 2^255 - 19, little endian.
constexpr std::array<uint8_t, 32> kP = {
    0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};

// libsignal's domain separation for the nonce hash: 0xFE then 31 bytes 0xFF.
constexpr std::array<uint8_t, 32> kNoncePrefix = {
    0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

void EnsureSodium() {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

// SHA-512 of the concatenated parts, reduced mod q.
Scalar HashToScalar(std::initializer_list<std::span<const uint8_t>> parts) {
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  for (auto part : parts) crypto_hash_sha512_update(&st, part.data(), part.size());
  uint8_t digest[64];
  crypto_hash_sha512_final(&st, digest);
  Scalar out;
  crypto_core_ed25519_scalar_reduce(out.data(), digest);
  sodium_memzero(digest, sizeof digest);
  sodium_memzero(&st, sizeof st);
  return out;
}

// A 32-byte little-endian integer reduced mod q.
Scalar Reduce(std::span<const uint8_t, 32> v) {
  uint8_t wide[64] = {};
  std::memcpy(wide, v.data(), 32);
  Scalar out;
  crypto_core_ed25519_scalar_reduce(out.data(), wide);
  sodium_memzero(wide, sizeof wide);
  return out;
}

bool IsZero(std::span<const uint8_t> v) {
  return std::all_of(v.begin(), v.end(), [](uint8_t b) { return b == 0; });
}

// s·B for a reduced scalar; the identity for s = 0.
Point MulBase(const Scalar& s) {
  Point out;
  if (crypto_scalarmult_ed25519_base_noclamp(out.data(), s.data()) != 0) return kIdentity;
  return out;
}

// h·A for any point A on the curve, also one with a small-order component (libsodium's
// multiplication takes only points of the prime-order subgroup). A = A_q + T with A_q in the
// prime-order subgroup and T of order dividing 8; h·A = h·A_q + (h mod 8)·T.
std::optional<Point> MulAnyPoint(const Scalar& h, const Point& a) {
  Point a2, a4, a8;
  if (crypto_core_ed25519_add(a2.data(), a.data(), a.data()) != 0 ||
      crypto_core_ed25519_add(a4.data(), a2.data(), a2.data()) != 0 ||
      crypto_core_ed25519_add(a8.data(), a4.data(), a4.data()) != 0) {
    return std::nullopt;  // not a point on the curve
  }
  Point a_main = kIdentity;
  Point torsion = a;
  if (a8 != kIdentity) {
    const Scalar eight = {8};
    Scalar inv8;
    if (crypto_core_ed25519_scalar_invert(inv8.data(), eight.data()) != 0 ||
        crypto_scalarmult_ed25519_noclamp(a_main.data(), inv8.data(), a8.data()) != 0 ||
        crypto_core_ed25519_sub(torsion.data(), a.data(), a_main.data()) != 0) {
      return std::nullopt;
    }
  }
  Point h_main = kIdentity;
  if (a_main != kIdentity && !IsZero(h)) {
    if (crypto_scalarmult_ed25519_noclamp(h_main.data(), h.data(), a_main.data()) != 0) {
      return std::nullopt;
    }
  }
  Point h_torsion = kIdentity;
  for (int i = 0; i < (h[0] & 7); ++i) {
    if (crypto_core_ed25519_add(h_torsion.data(), h_torsion.data(), torsion.data()) != 0) {
      return std::nullopt;
    }
  }
  Point out;
  if (crypto_core_ed25519_add(out.data(), h_main.data(), h_torsion.data()) != 0) {
    return std::nullopt;
  }
  return out;
}

// Per-thread BIGNUM working space for the u -> y conversion, made on first use.
class BnScratch {
 public:
  BnScratch() {
    ctx_ = BN_CTX_new();
    for (auto& b : n_) b = BN_new();
    if (ctx_ == nullptr || std::any_of(n_.begin(), n_.end(), [](BIGNUM* b) { return !b; }) ||
        BN_lebin2bn(kP.data(), 32, n_[0]) == nullptr) {
      ok_ = false;
    }
  }
  ~BnScratch() {
    BN_CTX_free(ctx_);
    for (auto* b : n_) BN_free(b);
  }
  BnScratch(const BnScratch&) = delete;
  BnScratch& operator=(const BnScratch&) = delete;

  bool ok() const { return ok_; }
  BN_CTX* ctx() const { return ctx_; }
  BIGNUM* p() const { return n_[0]; }
  BIGNUM* u() const { return n_[1]; }
  BIGNUM* num() const { return n_[2]; }
  BIGNUM* den() const { return n_[3]; }
  BIGNUM* inv() const { return n_[4]; }
  BIGNUM* y() const { return n_[5]; }

 private:
  bool ok_ = true;
  BN_CTX* ctx_ = nullptr;
  std::array<BIGNUM*, 6> n_{};
};

// Converted public keys, u -> y, shared by every thread. Verification keys repeat heavily (a
// trust root checks every server certificate, an identity key every signed pre-key of its
// owner), and the BIGNUM inversion is a fifth of a verification.
//
// A fixed table of kSets sets of kWays entries, each set's entries replaced in turn. A key's set
// comes from its first eight bytes mixed with a per-process random salt; whoever crowds a set,
// or the whole table, with keys of their own costs other keys their conversion, never a
// verdict. Each entry is a seqlock: its sequence number is odd while a writer fills it, and a
// reader takes the words only when the number was even and unchanged around its reads. Every
// word is an atomic read and written relaxed, so a torn read is detected instead of being
// undefined. A hit writes nothing. A writer that finds an entry busy does not wait: the
// conversion is simply not kept this time. Only successful conversions are kept, keyed by the
// exact 32 input bytes; entries hold public values only.
class KeyCache {
 public:
  static constexpr size_t kWays = 4;
  static constexpr size_t kSets = kKeyCacheCapacity / kWays;
  static_assert(std::has_single_bit(kSets));

  static KeyCache& Instance() {
    static KeyCache cache;
    return cache;
  }

  std::optional<Point> Find(const std::array<uint8_t, 32>& u) const {
    const Words key = ToWords(u);
    const Set& set = sets_[SetOf(key)];
    for (const Entry& e : set.ways) {
      const uint64_t before = e.seq.load(std::memory_order_acquire);
      if ((before & 1) != 0) continue;  // being written
      if (e.key[0].load(std::memory_order_relaxed) != key[0]) continue;
      Words k, y;
      for (size_t i = 0; i < 4; ++i) {
        k[i] = e.key[i].load(std::memory_order_relaxed);
        y[i] = e.y[i].load(std::memory_order_relaxed);
      }
      std::atomic_thread_fence(std::memory_order_acquire);
      if (e.seq.load(std::memory_order_relaxed) != before) continue;
      if (k != key || (y[3] & kFilled) == 0) continue;
      y[3] &= ~kFilled;
      return FromWords(y);
    }
    return std::nullopt;
  }

  void Insert(const std::array<uint8_t, 32>& u, const Point& y_bytes) {
    const Words key = ToWords(u);
    Words y = ToWords(y_bytes);
    y[3] |= kFilled;  // y < p < 2^255, so its top bit is free to mark a filled entry
    Set& set = sets_[SetOf(key)];
    Entry& e = set.ways[set.next.fetch_add(1, std::memory_order_relaxed) % kWays];
    uint64_t seq = e.seq.load(std::memory_order_relaxed);
    if ((seq & 1) != 0 || !e.seq.compare_exchange_strong(seq, seq + 1, std::memory_order_acquire,
                                                         std::memory_order_relaxed)) {
      return;  // another writer has it
    }
    std::atomic_thread_fence(std::memory_order_release);
    for (size_t i = 0; i < 4; ++i) {
      e.key[i].store(key[i], std::memory_order_relaxed);
      e.y[i].store(y[i], std::memory_order_relaxed);
    }
    e.seq.store(seq + 2, std::memory_order_release);
  }

 private:
  using Words = std::array<uint64_t, 4>;
  static constexpr uint64_t kFilled = uint64_t{1} << 63;

  struct Entry {
    std::atomic<uint64_t> seq{0};
    std::array<std::atomic<uint64_t>, 4> key{};
    std::array<std::atomic<uint64_t>, 4> y{};
  };
  struct alignas(64) Set {
    std::atomic<uint32_t> next{0};  // the way the next insertion takes, round robin
    std::array<Entry, kWays> ways{};
  };

  KeyCache() {
    EnsureSodium();
    randombytes_buf(&salt_, sizeof salt_);
  }

  static Words ToWords(std::span<const uint8_t, 32> b) {
    Words w;
    std::memcpy(w.data(), b.data(), 32);
    return w;
  }
  static Point FromWords(const Words& w) {
    Point p;
    std::memcpy(p.data(), w.data(), 32);
    return p;
  }

  // From the key's first eight bytes only (public keys are uniform, so that is plenty); keys
  // that differ only further on share a set, and the full comparison in Find tells them apart.
  size_t SetOf(const Words& key) const {
    uint64_t h = (key[0] ^ salt_) * 0x9e3779b97f4a7c15ULL;
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ULL;
    return static_cast<size_t>(h >> (64 - std::countr_zero(kSets)));
  }

  uint64_t salt_ = 0;
  std::array<Set, kSets> sets_{};
};

// The conversion every verification needs, through the cache.
std::optional<Point> EdwardsY(const std::array<uint8_t, 32>& u) {
  KeyCache& cache = KeyCache::Instance();
  if (auto y = cache.Find(u)) return y;
  auto y = MontgomeryToEdwardsY(u);
  if (y) cache.Insert(u, *y);
  return y;
}

// Verification, with u converted to its Edwards y by convert.
bool VerifyWith(std::optional<Point> (*convert)(const std::array<uint8_t, 32>&),
                const std::array<uint8_t, 32>& u, std::span<const uint8_t> message,
                std::span<const uint8_t> signature) {
  if (signature.size() != 64) return false;
  EnsureSodium();
  const std::optional<Point> y = convert(u);
  if (!y) return false;

  // The Edwards public key: y with the sign bit the signer stored. For x = 0 (u = 0, y = -1) the
  // canonical encoding has sign bit 0 whatever the signature says.
  Point big_a = *y;
  const bool x_is_zero = u == std::array<uint8_t, 32>{};
  if ((signature[63] & 0x80) != 0 && !x_is_zero) big_a[31] |= 0x80;

  // R || s with the sign bit cleared: the Ed25519 signature.
  std::array<uint8_t, 64> ed_sig;
  std::copy(signature.begin(), signature.end(), ed_sig.begin());
  ed_sig[63] &= 0x7f;
  if ((ed_sig[63] & 0xe0) != 0) return false;

  // Fast path: libsodium's Ed25519 verification checks the same equation, R = s·B - h·A with
  // h = SHA-512(R || A || M), but is stricter about edge cases (it refuses s >= q, and R or A of
  // small order), so its "valid" is libsignal's "valid". Anything it refuses gets the exact
  // check below.
  static const uint8_t kNoMessage = 0;
  const uint8_t* m = message.empty() ? &kNoMessage : message.data();
  if (crypto_sign_ed25519_verify_detached(ed_sig.data(), m, message.size(), big_a.data()) == 0) {
    return true;
  }

  const std::span<const uint8_t, 32> big_r(ed_sig.data(), 32);
  const Scalar s = Reduce(std::span<const uint8_t, 32>(ed_sig.data() + 32, 32));
  const Scalar h = HashToScalar({big_r, big_a, message});
  Point h_a;
  if (crypto_scalarmult_ed25519_noclamp(h_a.data(), h.data(), big_a.data()) != 0) {
    // Not in the prime-order subgroup (or not on the curve), or h = 0.
    auto slow = MulAnyPoint(h, big_a);
    if (!slow) return false;
    h_a = *slow;
  }
  const Point s_b = MulBase(s);
  Point check;
  if (crypto_core_ed25519_sub(check.data(), s_b.data(), h_a.data()) != 0) return false;
  return sodium_memcmp(check.data(), big_r.data(), 32) == 0;
}

}  // namespace

bool IsCanonicalU(const std::array<uint8_t, 32>& u) {
  for (int i = 31; i >= 0; --i) {
    if (u[i] != kP[i]) return u[i] < kP[i];
  }
  return false;  // u == p
}

std::optional<std::array<uint8_t, 32>> MontgomeryToEdwardsY(const std::array<uint8_t, 32>& u) {
  if (!IsCanonicalU(u)) return std::nullopt;
  thread_local BnScratch bn;
  if (!bn.ok()) return std::nullopt;
  if (BN_lebin2bn(u.data(), 32, bn.u()) == nullptr ||
      !BN_mod_sub(bn.num(), bn.u(), BN_value_one(), bn.p(), bn.ctx()) ||
      !BN_mod_add(bn.den(), bn.u(), BN_value_one(), bn.p(), bn.ctx())) {
    return std::nullopt;
  }
  if (BN_is_zero(bn.den())) return std::nullopt;  // u = -1
  if (BN_mod_inverse(bn.inv(), bn.den(), bn.p(), bn.ctx()) == nullptr ||
      !BN_mod_mul(bn.y(), bn.num(), bn.inv(), bn.p(), bn.ctx())) {
    return std::nullopt;
  }
  std::array<uint8_t, 32> out{};
  if (BN_bn2lebinpad(bn.y(), out.data(), 32) != 32) return std::nullopt;
  return out;
}

std::array<uint8_t, 64> Sign(std::span<const uint8_t, 32> k, std::span<const uint8_t> message,
                             std::span<const uint8_t, 64> z) {
  EnsureSodium();
  std::array<uint8_t, 32> clamped;
  std::copy(k.begin(), k.end(), clamped.begin());
  clamped[0] &= 248;
  clamped[31] &= 127;
  clamped[31] |= 64;
  Scalar a = Reduce(clamped);
  const Point big_a = MulBase(a);
  const uint8_t sign_bit = big_a[31] & 0x80;

  Scalar r = HashToScalar({kNoncePrefix, clamped, message, z});
  const Point big_r = MulBase(r);
  const Scalar h = HashToScalar({big_r, big_a, message});
  Scalar s;
  crypto_core_ed25519_scalar_mul(s.data(), h.data(), a.data());
  crypto_core_ed25519_scalar_add(s.data(), s.data(), r.data());

  std::array<uint8_t, 64> sig;
  std::copy(big_r.begin(), big_r.end(), sig.begin());
  std::copy(s.begin(), s.end(), sig.begin() + 32);
  sig[63] = static_cast<uint8_t>((sig[63] & 0x7f) | sign_bit);

  Wipe(clamped);
  Wipe(a);
  Wipe(r);
  return sig;
}

bool KeyCacheHolds(const std::array<uint8_t, 32>& u) {
  return KeyCache::Instance().Find(u).has_value();
}

bool Verify(const std::array<uint8_t, 32>& u, std::span<const uint8_t> message,
            std::span<const uint8_t> signature) {
  return VerifyWith(EdwardsY, u, message, signature);
}

bool VerifyUncached(const std::array<uint8_t, 32>& u, std::span<const uint8_t> message,
                    std::span<const uint8_t> signature) {
  return VerifyWith(MontgomeryToEdwardsY, u, message, signature);
}

}  // namespace vostrel::sigproto::xeddsa
