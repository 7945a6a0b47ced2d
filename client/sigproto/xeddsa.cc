// XEdDSA as libsignal makes and checks it (see xeddsa.h), on libsodium's Ed25519 group and
// scalar operations. Montgomery u -> Edwards y is one inversion mod p, done here (libsodium keeps
// its field arithmetic to itself).

#include "client/sigproto/xeddsa.h"

#include <sodium.h>

#include <algorithm>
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

// Arithmetic mod p for the u -> y conversion: five 51-bit limbs, products in 128 bits. It only
// ever sees public values (keys), so nothing here needs to run in constant time. A BIGNUM
// inversion cost a fifth of a whole verification; this costs a few hundredths.
using u128 = unsigned __int128;
constexpr uint64_t kLimb = (uint64_t{1} << 51) - 1;

struct Fe {
  std::array<uint64_t, 5> v{};
};

uint64_t Load64(const uint8_t* b) {
  uint64_t w = 0;
  for (int i = 7; i >= 0; --i) w = w << 8 | b[i];
  return w;
}

// The low 255 bits of a little-endian 32-byte number.
Fe FeFromBytes(const std::array<uint8_t, 32>& s) {
  const uint64_t w0 = Load64(s.data()), w1 = Load64(s.data() + 8), w2 = Load64(s.data() + 16),
                 w3 = Load64(s.data() + 24);
  return Fe{{w0 & kLimb, (w0 >> 51 | w1 << 13) & kLimb, (w1 >> 38 | w2 << 26) & kLimb,
             (w2 >> 25 | w3 << 39) & kLimb, (w3 >> 12) & kLimb}};
}

// Brings every limb below 2^51 (the value stays below 2^255 + 19·2^13).
void Carry(Fe& f) {
  for (int i = 0; i < 4; ++i) {
    f.v[i + 1] += f.v[i] >> 51;
    f.v[i] &= kLimb;
  }
  f.v[0] += 19 * (f.v[4] >> 51);
  f.v[4] &= kLimb;
  f.v[1] += f.v[0] >> 51;
  f.v[0] &= kLimb;
}

// The canonical little-endian encoding (the value reduced below p).
std::array<uint8_t, 32> FeToBytes(Fe f) {
  Carry(f);
  Carry(f);
  // q = 1 exactly when f >= p: adding 19 then carries out of bit 255.
  uint64_t q = (f.v[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (f.v[i] + q) >> 51;
  f.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    f.v[i + 1] += f.v[i] >> 51;
    f.v[i] &= kLimb;
  }
  f.v[4] &= kLimb;  // drops 2^255, which with the 19 added subtracts p
  const uint64_t w[4] = {f.v[0] | f.v[1] << 51, f.v[1] >> 13 | f.v[2] << 38,
                         f.v[2] >> 26 | f.v[3] << 25, f.v[3] >> 39 | f.v[4] << 12};
  std::array<uint8_t, 32> out{};
  for (int i = 0; i < 32; ++i) out[i] = static_cast<uint8_t>(w[i / 8] >> (8 * (i % 8)));
  return out;
}

Fe FeAdd(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  Carry(r);
  return r;
}

// a - b for limbs below 2^51 (adds 2p first so no limb goes below zero).
Fe FeSub(const Fe& a, const Fe& b) {
  constexpr uint64_t k2P0 = 2 * ((uint64_t{1} << 51) - 19), k2Pi = 2 * kLimb;
  Fe r;
  r.v[0] = a.v[0] + k2P0 - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + k2Pi - b.v[i];
  Carry(r);
  return r;
}

// The limbs of a product, t_k = sum of a_i·b_j over i + j = k (mod 5), times 19 where i + j >= 5
// wraps past 2^255, brought back below 2^51 per limb.
Fe FeReduce(u128 t0, u128 t1, u128 t2, u128 t3, u128 t4) {
  Fe r;
  t1 += static_cast<uint64_t>(t0 >> 51);
  r.v[0] = static_cast<uint64_t>(t0) & kLimb;
  t2 += static_cast<uint64_t>(t1 >> 51);
  r.v[1] = static_cast<uint64_t>(t1) & kLimb;
  t3 += static_cast<uint64_t>(t2 >> 51);
  r.v[2] = static_cast<uint64_t>(t2) & kLimb;
  t4 += static_cast<uint64_t>(t3 >> 51);
  r.v[3] = static_cast<uint64_t>(t3) & kLimb;
  r.v[4] = static_cast<uint64_t>(t4) & kLimb;
  r.v[0] += 19 * static_cast<uint64_t>(t4 >> 51);
  r.v[1] += r.v[0] >> 51;
  r.v[0] &= kLimb;
  return r;
}

Fe FeMul(const Fe& a, const Fe& b) {
  const uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
  const uint64_t b0 = b.v[0], b1 = b.v[1], b2 = b.v[2], b3 = b.v[3], b4 = b.v[4];
  const uint64_t b1_19 = 19 * b1, b2_19 = 19 * b2, b3_19 = 19 * b3, b4_19 = 19 * b4;
  return FeReduce(
      u128{a0} * b0 + u128{a1} * b4_19 + u128{a2} * b3_19 + u128{a3} * b2_19 + u128{a4} * b1_19,
      u128{a0} * b1 + u128{a1} * b0 + u128{a2} * b4_19 + u128{a3} * b3_19 + u128{a4} * b2_19,
      u128{a0} * b2 + u128{a1} * b1 + u128{a2} * b0 + u128{a3} * b4_19 + u128{a4} * b3_19,
      u128{a0} * b3 + u128{a1} * b2 + u128{a2} * b1 + u128{a3} * b0 + u128{a4} * b4_19,
      u128{a0} * b4 + u128{a1} * b3 + u128{a2} * b2 + u128{a3} * b1 + u128{a4} * b0);
}

// a·a with the symmetric products taken once and doubled.
Fe FeSquare(const Fe& a) {
  const uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
  const uint64_t d0 = 2 * a0, d1 = 2 * a1, d2 = 2 * a2;
  const uint64_t a3_19 = 19 * a3, a4_19 = 19 * a4;
  return FeReduce(u128{a0} * a0 + u128{d1} * a4_19 + u128{d2} * a3_19,
                  u128{d0} * a1 + u128{d2} * a4_19 + u128{a3} * a3_19,
                  u128{d0} * a2 + u128{a1} * a1 + u128{2 * a3} * a4_19,
                  u128{d0} * a3 + u128{d1} * a2 + u128{a4} * a4_19,
                  u128{d0} * a4 + u128{d1} * a3 + u128{a2} * a2);
}

// a^(2^n).
Fe FeSquareTimes(Fe a, int n) {
  for (int i = 0; i < n; ++i) a = FeSquare(a);
  return a;
}

// z^(p-2) = 1/z for z != 0, by the usual chain of 254 squarings and 11 multiplications.
Fe FeInvert(const Fe& z) {
  const Fe z2 = FeSquare(z);
  const Fe z9 = FeMul(FeSquareTimes(z2, 2), z);
  const Fe z11 = FeMul(z9, z2);
  const Fe z_5_0 = FeMul(FeSquare(z11), z9);                    // z^(2^5 - 1)
  const Fe z_10_0 = FeMul(FeSquareTimes(z_5_0, 5), z_5_0);      // z^(2^10 - 1)
  const Fe z_20_0 = FeMul(FeSquareTimes(z_10_0, 10), z_10_0);   // z^(2^20 - 1)
  const Fe z_40_0 = FeMul(FeSquareTimes(z_20_0, 20), z_20_0);   // z^(2^40 - 1)
  const Fe z_50_0 = FeMul(FeSquareTimes(z_40_0, 10), z_10_0);   // z^(2^50 - 1)
  const Fe z_100_0 = FeMul(FeSquareTimes(z_50_0, 50), z_50_0);  // z^(2^100 - 1)
  const Fe z_200_0 = FeMul(FeSquareTimes(z_100_0, 100), z_100_0);
  const Fe z_250_0 = FeMul(FeSquareTimes(z_200_0, 50), z_50_0);
  return FeMul(FeSquareTimes(z_250_0, 5), z11);  // z^(2^255 - 21) = z^(p - 2)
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
  const Fe one{{1, 0, 0, 0, 0}};
  const Fe fu = FeFromBytes(u);
  const Fe den = FeAdd(fu, one);
  if (IsZero(FeToBytes(den))) return std::nullopt;  // u = -1
  return FeToBytes(FeMul(FeSub(fu, one), FeInvert(den)));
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

bool Verify(const std::array<uint8_t, 32>& u, std::span<const uint8_t> message,
            std::span<const uint8_t> signature) {
  if (signature.size() != 64) return false;
  EnsureSodium();
  auto y = MontgomeryToEdwardsY(u);
  if (!y) return false;
  // The Edwards public key: y with the sign bit the signer stored. For x = 0 (u = 0, y = -1) the
  // canonical encoding has sign bit 0 whatever the signature says.
  Point big_a = *y;
  const bool x_is_zero = u == std::array<uint8_t, 32>{};
  if ((signature[63] & 0x80) != 0 && !x_is_zero) big_a[31] |= 0x80;

  Point big_r;
  std::copy(signature.begin(), signature.begin() + 32, big_r.begin());
  std::array<uint8_t, 32> s_bytes;
  std::copy(signature.begin() + 32, signature.end(), s_bytes.begin());
  s_bytes[31] &= 0x7f;
  if ((s_bytes[31] & 0xe0) != 0) return false;
  const Scalar s = Reduce(s_bytes);

  // Fast path: libsodium's Ed25519 verification checks the same equation, R = s·B - h·A with
  // h = SHA-512(R || A || M), but is stricter about edge cases (it refuses s >= q, and R or A of
  // small order), so its "valid" is libsignal's "valid". Anything it refuses gets the exact
  // check below.
  std::array<uint8_t, 64> ed_sig;
  std::copy(big_r.begin(), big_r.end(), ed_sig.begin());
  std::copy(s_bytes.begin(), s_bytes.end(), ed_sig.begin() + 32);
  static const uint8_t kNoMessage = 0;
  const uint8_t* m = message.empty() ? &kNoMessage : message.data();
  if (crypto_sign_ed25519_verify_detached(ed_sig.data(), m, message.size(), big_a.data()) == 0) {
    return true;
  }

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

}  // namespace vostrel::sigproto::xeddsa
