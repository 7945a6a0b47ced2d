// Kyber-1024, round 3 (CRYSTALS-Kyber v3.02): k = 4, eta1 = eta2 = 2, du = 11, dv = 5.

#include "client/sigproto/kyber1024.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/secret.h"
#include "client/sigproto/kyber1024_internal.h"

namespace vostrel::sigproto::kyber1024 {
namespace internal {
namespace {

// Square-and-multiply: for exp = 5 (binary 101) it multiplies base^1 by base^4. Both factors stay
// below q, so no product overflows. It branches on exp, which suits the constant exponents it gets
// here, not secret ones.
constexpr int64_t PowMod(int64_t base, int64_t exp) {
  int64_t r = 1;
  base %= kQ;
  while (exp > 0) {
    if (exp & 1) r = r * base % kQ;
    base = base * base % kQ;
    exp >>= 1;
  }
  return r;
}

// Gives the representative in -1664..1664, for instance 3000 becomes -329. The remainder of a
// negative v is negative or zero in C++, hence the first correction.
constexpr int16_t Centered(int64_t v) {
  v %= kQ;
  if (v < 0) v += kQ;
  if (v > kQ / 2) v -= kQ;
  return static_cast<int16_t>(v);
}

// Entry i is 17 to the power of i with its 7 bits reversed, times 2^16. Entry 1 thus uses 17^64.
// Entry 0 is 65536 mod 3329 = 2285, stored as -1044. The 2^16 cancels the 2^-16 that FqMul brings
// in, so FqMul(zeta, x) is the plain product.
constexpr std::array<int16_t, 128> MakeZetas() {
  std::array<int16_t, 128> z{};
  for (int i = 0; i < 128; ++i) {
    int br = 0;
    for (int b = 0; b < 7; ++b) {
      if ((i >> b) & 1) br |= 1 << (6 - b);
    }
    z[i] = Centered(PowMod(17, br) * (int64_t{1} << 16));
  }
  return z;
}

constexpr std::array<int16_t, 128> kZetas = MakeZetas();
// 2^32 mod q: FqMul by it moves a value into Montgomery form.
constexpr int16_t kMontSquared = Centered((int64_t{1} << 32) % kQ);
// 2^32 / 128 mod q: undoes the factor 128 of the inverse transform and leaves one factor 2^16.
constexpr int16_t kInvNttScale = Centered(((int64_t{1} << 32) % kQ) * PowMod(128, kQ - 2));
// ceil(2^40 / q): floor(n / q) == (n * kDivMagic) >> 40 for every n below 2^28.
constexpr uint64_t kDivMagic = ((uint64_t{1} << 40) + kQ - 1) / kQ;

// The matrix stream is squeezed in one go; 4 SHAKE128 blocks give 448 candidates for 256
// coefficients, and a longer prefix of the same stream is taken in the rare case that is short.
constexpr size_t kUniformFirstSqueeze = 4 * 168;

// The hash wrappers return nothing, so a failure cannot be passed up. Going on would derive keys
// or secrets from bytes that were never written.
[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "sigproto: kyber1024: %s failed\n", what);
  std::abort();
}

// The wrappers keep the result in function-local statics for the life of the process, so it is
// fetched once per algorithm and not freed.
const EVP_MD* Fetch(const char* name) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) Fatal(name);
  return md;
}

// Hashes a followed by b. With xof the length of out decides how much is squeezed; otherwise the
// algorithm writes its own fixed length, so out must be at least that long. The context is
// released before a failure aborts.
void Digest(const EVP_MD* md, std::span<uint8_t> out, bool xof, std::span<const uint8_t> a,
            std::span<const uint8_t> b) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1 &&
            (a.empty() || EVP_DigestUpdate(ctx, a.data(), a.size()) == 1) &&
            (b.empty() || EVP_DigestUpdate(ctx, b.data(), b.size()) == 1);
  if (ok) {
    ok = xof ? EVP_DigestFinalXOF(ctx, out.data(), out.size()) == 1
             : EVP_DigestFinal_ex(ctx, out.data(), nullptr) == 1;
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) Fatal("digest");
}

// Clears the object's own bytes, so T must hold its data inline, as std::array and Poly do. On a
// std::vector it would overwrite the vector's pointers and leave the contents.
template <typename T>
void WipeObject(T& obj) {
  Wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&obj), sizeof(obj)));
}

}  // namespace

void Sha3_256(std::span<uint8_t, 32> out, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  static const EVP_MD* md = Fetch("SHA3-256");
  Digest(md, out, false, a, b);
}

void Sha3_512(std::span<uint8_t, 64> out, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  static const EVP_MD* md = Fetch("SHA3-512");
  Digest(md, out, false, a, b);
}

void Shake128(std::span<uint8_t> out, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  static const EVP_MD* md = Fetch("SHAKE128");
  Digest(md, out, true, a, b);
}

void Shake256(std::span<uint8_t> out, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  static const EVP_MD* md = Fetch("SHAKE256");
  Digest(md, out, true, a, b);
}

// In-place forward transform in seven layers, using table entries 1 to 127 in order. It stops at
// length 2, leaving 128 polynomials of degree one, which is why BaseMulMont multiplies pairs. Each
// layer adds less than q in magnitude, so inputs below q stay under 8 * 3329 = 26632 and fit
// int16_t until the one Reduce at the end.
void Ntt(Poly& p) {
  auto& r = p.c;
  size_t k = 1;
  for (size_t len = 128; len >= 2; len >>= 1) {
    for (size_t start = 0; start < kN; start += 2 * len) {
      const int16_t zeta = kZetas[k++];
      for (size_t j = start; j < start + len; ++j) {
        const int16_t t = FqMul(zeta, r[j + len]);
        r[j + len] = static_cast<int16_t>(r[j] - t);
        r[j] = static_cast<int16_t>(r[j] + t);
      }
    }
  }
  Reduce(p);
}

// Undoes Ntt's layers in reverse, walking the table from 127 down to 1. No inverse table is
// needed: 17^128 is -1 mod q, so the mirrored entry is the negated inverse, and taking r[j + len]
// - t instead of t - r[j + len] cancels the sign. The result carries an extra 2^16, which cancels
// the 2^-16 left by BaseMulMont.
void InvNttToMont(Poly& p) {
  auto& r = p.c;
  size_t k = 127;
  for (size_t len = 2; len <= 128; len <<= 1) {
    for (size_t start = 0; start < kN; start += 2 * len) {
      const int16_t zeta = kZetas[k--];
      for (size_t j = start; j < start + len; ++j) {
        const int16_t t = r[j];
        // Sums would double with each layer, so they are reduced at once; the other half is
        // already brought below q by FqMul.
        r[j] = BarrettReduce(static_cast<int16_t>(t + r[j + len]));
        r[j + len] = FqMul(zeta, static_cast<int16_t>(r[j + len] - t));
      }
    }
  }
  for (auto& x : r) x = FqMul(x, kInvNttScale);
}

// Multiplies 128 pairs a0 + a1*X modulo X^2 - zeta, with neighbouring pairs sharing one table
// entry under opposite signs: coefficients 0 and 1 use kZetas[64], 2 and 3 its negative. The zeta
// carries 2^16, so all terms end with the same factor 2^-16.
void BaseMulMont(Poly& r, const Poly& a, const Poly& b) {
  for (size_t i = 0; i < kN / 4; ++i) {
    for (int half = 0; half < 2; ++half) {
      const size_t o = 4 * i + 2 * half;
      const int16_t zeta = half == 0 ? kZetas[64 + i] : static_cast<int16_t>(-kZetas[64 + i]);
      const int16_t a0 = a.c[o], a1 = a.c[o + 1], b0 = b.c[o], b1 = b.c[o + 1];
      r.c[o] = static_cast<int16_t>(FqMul(FqMul(a1, b1), zeta) + FqMul(a0, b0));
      r.c[o + 1] = static_cast<int16_t>(FqMul(a0, b1) + FqMul(a1, b0));
    }
  }
}

// One product coefficient is below 2q in magnitude, so four of them stay under 26632 and a single
// Reduce at the end is enough. A larger kK would need one in between.
void BaseMulAccMont(Poly& r, const PolyVec& a, const PolyVec& b) {
  BaseMulMont(r, a[0], b[0]);
  Poly t;
  for (int i = 1; i < kK; ++i) {
    BaseMulMont(t, a[i], b[i]);
    Add(r, t);
  }
  Reduce(r);
}

// Multiplying by 2^32 inside FqMul leaves a net 2^16, which removes the 2^-16 of a base
// multiplication when no inverse transform follows.
void ToMont(Poly& p) {
  for (auto& x : p.c) x = FqMul(x, kMontSquared);
  Reduce(p);
}

void Reduce(Poly& p) {
  for (auto& x : p.c) x = BarrettReduce(x);
}

// Neither Add nor Sub reduces. Callers must keep the sums within int16_t and call Reduce
// afterwards.
void Add(Poly& r, const Poly& a) {
  for (int i = 0; i < kN; ++i) r.c[i] = static_cast<int16_t>(r.c[i] + a.c[i]);
}

// r may be the same object as a or b, since each coefficient is read before it is written;
// IndCpaDec relies on that.
void Sub(Poly& r, const Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) r.c[i] = static_cast<int16_t>(a.c[i] - b.c[i]);
}

// Computes round(x * 2^d / q) mod 2^d for x in 0..q-1. The multiply and shift avoid a division
// whose time may depend on a secret x. For d = 11 the largest n is 3328 * 2048 + 1664 = 6817408,
// well under the 2^28 limit of kDivMagic. The mask wraps the top: x = 3328 with d = 1 gives 8320 /
// 3329 = 2, which becomes 0.
uint16_t Compress(uint16_t x, int d) {
  const uint64_t n = (static_cast<uint64_t>(x) << d) + kQ / 2;
  return static_cast<uint16_t>(((n * kDivMagic) >> 40) & ((1u << d) - 1));
}

// Computes round(y * q / 2^d), so y = 1 with d = 5 gives (3329 + 16) >> 5 = 104. Compress loses
// low bits, so the pair returns a nearby value, not the original.
uint16_t Decompress(uint16_t y, int d) {
  return static_cast<uint16_t>((static_cast<uint32_t>(y) * kQ + (1u << (d - 1))) >> d);
}

void Cbd2(Poly& r, std::span<const uint8_t, kNoiseBytes> buf) {
  for (int i = 0; i < kN / 8; ++i) {
    const uint32_t t =
        static_cast<uint32_t>(buf[4 * i]) | static_cast<uint32_t>(buf[4 * i + 1]) << 8 |
        static_cast<uint32_t>(buf[4 * i + 2]) << 16 | static_cast<uint32_t>(buf[4 * i + 3]) << 24;
    // Adds neighbouring bits in sixteen 2-bit fields at once; no field overflows, as a sum is at
    // most 2. The nibble 0111 becomes the fields 2 (low) and 1 (high), giving the coefficient 2 -
    // 1 = 1. Results lie in -2..2, with no branch or table lookup on the secret bits.
    const uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (int j = 0; j < 8; ++j) {
      const auto a = static_cast<int16_t>((d >> (4 * j)) & 0x3);
      const auto b = static_cast<int16_t>((d >> (4 * j + 2)) & 0x3);
      r.c[8 * i + j] = static_cast<int16_t>(a - b);
    }
  }
}

// The same seed and nonce give the same polynomial, so callers must use a different nonce for each
// one they draw from a seed.
void GetNoise(Poly& r, std::span<const uint8_t, kSymBytes> seed, uint8_t nonce) {
  std::array<uint8_t, kNoiseBytes> buf;
  const uint8_t n[1] = {nonce};
  Shake256(buf, seed, n);
  Cbd2(r, buf);
  WipeObject(buf);
}

// Turns three bytes into two 12-bit candidates and keeps those below q: 01 23 45 (hex) gives 0x301
// = 769 and 0x452 = 1106, both kept. Reducing larger values instead would favour small residues.
// Returns how many were written, which may be fewer than asked.
size_t RejectUniform(std::span<int16_t> out, std::span<const uint8_t> bytes) {
  size_t ctr = 0;
  size_t pos = 0;
  while (ctr < out.size() && pos + 3 <= bytes.size()) {
    const auto v0 = static_cast<uint16_t>((bytes[pos] | bytes[pos + 1] << 8) & 0xFFF);
    const auto v1 = static_cast<uint16_t>((bytes[pos + 1] >> 4 | bytes[pos + 2] << 4) & 0xFFF);
    pos += 3;
    if (v0 < kQ) out[ctr++] = static_cast<int16_t>(v0);
    // The size is tested again because v0 may just have filled the last place.
    if (ctr < out.size() && v1 < kQ) out[ctr++] = static_cast<int16_t>(v1);
  }
  return ctr;
}

void SampleUniformWith(Poly& r, std::span<const uint8_t, kSymBytes> rho, uint8_t x, uint8_t y,
                       size_t first_squeeze) {
  const uint8_t xy[2] = {x, y};
  // A whole number of triples, at least one. With a length not divisible by 3, a triple split
  // between two rounds would be dropped and the coefficients would depend on first_squeeze.
  // Doubling keeps the property.
  std::vector<uint8_t> stream(std::max<size_t>(3, first_squeeze - first_squeeze % 3));
  Shake128(stream, rho, xy);
  size_t filled = RejectUniform(r.c, stream);
  size_t used = stream.size();
  while (filled < static_cast<size_t>(kN)) {
    // SHAKE output is one stream: a longer squeeze starts with the bytes already used.
    stream.resize(stream.size() * 2);
    Shake128(stream, rho, xy);
    filled += RejectUniform(std::span<int16_t>(r.c).subspan(filled),
                            std::span<const uint8_t>(stream).subspan(used));
    used = stream.size();
  }
}

void SampleUniform(Poly& r, std::span<const uint8_t, kSymBytes> rho, uint8_t x, uint8_t y) {
  SampleUniformWith(r, rho, x, y, kUniformFirstSqueeze);
}

// Swapping the two index bytes yields the transpose without storing it: entry [0][1] of the matrix
// and entry [1][0] of the transposed one both hash the bytes 1, 0.
void GenMatrix(std::array<PolyVec, kK>& a, std::span<const uint8_t, kSymBytes> rho,
               bool transposed) {
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) {
      const auto ii = static_cast<uint8_t>(i), jj = static_cast<uint8_t>(j);
      if (transposed) {
        SampleUniform(a[i][j], rho, ii, jj);
      } else {
        SampleUniform(a[i][j], rho, jj, ii);
      }
    }
  }
}

// Writes values lowest bit first. At most 7 bits wait in acc before the next value, so 12 more fit
// easily. 256 values fill exactly 32 * bits bytes (384, 352 and 160 for 12, 11 and 5 bits), so
// nothing is left over to flush, and out must have that room.
void PackBits(std::span<uint8_t> out, const std::array<uint16_t, kN>& values, int bits) {
  uint32_t acc = 0;
  int have = 0;
  size_t pos = 0;
  const uint32_t mask = (1u << bits) - 1;
  for (uint16_t v : values) {
    acc |= (v & mask) << have;
    have += bits;
    while (have >= 8) {
      out[pos++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      have -= 8;
    }
  }
}

// The reverse of PackBits; it loads a byte when one is needed and so reads exactly 32 * bits
// bytes.
void UnpackBits(std::array<uint16_t, kN>& values, std::span<const uint8_t> in, int bits) {
  uint32_t acc = 0;
  int have = 0;
  size_t pos = 0;
  const uint32_t mask = (1u << bits) - 1;
  for (auto& v : values) {
    while (have < bits) {
      acc |= static_cast<uint32_t>(in[pos++]) << have;
      have += 8;
    }
    v = static_cast<uint16_t>(acc & mask);
    acc >>= bits;
    have -= bits;
  }
}

void PolyToBytes(std::span<uint8_t, kPolyBytes> out, const Poly& p) {
  std::array<uint16_t, kN> v;
  // PackBits keeps the low 12 bits, so signed coefficients need converting first: -1 has to be
  // stored as 3328, while its bare bit pattern would give 4095.
  for (int i = 0; i < kN; ++i) v[i] = Canonical(p.c[i]);
  PackBits(out, v, 12);
  WipeObject(v);
}

void PolyFromBytes(Poly& p, std::span<const uint8_t, kPolyBytes> in) {
  std::array<uint16_t, kN> v;
  UnpackBits(v, in, 12);
  for (int i = 0; i < kN; ++i) p.c[i] = static_cast<int16_t>(v[i]);
  WipeObject(v);
}

void PolyFromMsg(Poly& p, std::span<const uint8_t, kSymBytes> msg) {
  for (size_t i = 0; i < kSymBytes; ++i) {
    for (int j = 0; j < 8; ++j) {
      // A set bit becomes the mask -1 and selects 1665, about q / 2; a clear bit gives 0. Message
      // bits are secret, so there is no branch on them.
      const auto mask = static_cast<int16_t>(-static_cast<int16_t>((msg[i] >> j) & 1));
      p.c[8 * i + j] = static_cast<int16_t>(mask & ((kQ + 1) / 2));
    }
  }
}

void PolyToMsg(std::span<uint8_t, kSymBytes> msg, const Poly& p) {
  for (size_t i = 0; i < kSymBytes; ++i) {
    uint8_t byte = 0;
    for (int j = 0; j < 8; ++j) {
      // Values from 833 to 2496 decode to 1 and the rest to 0, so a bit survives as long as the
      // noise around 0 or 1665 stays below about q / 4.
      byte |= static_cast<uint8_t>(Compress(Canonical(p.c[8 * i + j]), 1) << j);
    }
    msg[i] = byte;
  }
}

// Computes t = A*s + e with everything in the transformed domain. The public key is t followed by
// rho, from which the matrix can be rebuilt; the secret key is s, stored already transformed so
// that IndCpaDec need not do it.
void IndCpaKeyPair(std::span<uint8_t, kPolyVecBytes + kSymBytes> pk,
                   std::span<uint8_t, kPolyVecBytes> sk, std::span<const uint8_t, kSymBytes> d) {
  std::array<uint8_t, 2 * kSymBytes> seeds;  // rho || sigma
  Sha3_512(seeds, d);
  const auto rho = std::span<const uint8_t>(seeds).first<kSymBytes>();
  const auto sigma = std::span<const uint8_t>(seeds).last<kSymBytes>();

  std::array<PolyVec, kK> a;
  GenMatrix(a, rho, false);
  PolyVec s, e, t;
  // Nonces 0 to 3 go to s and 4 to 7 to e, as both come from sigma.
  for (int i = 0; i < kK; ++i) GetNoise(s[i], sigma, static_cast<uint8_t>(i));
  for (int i = 0; i < kK; ++i) GetNoise(e[i], sigma, static_cast<uint8_t>(kK + i));
  for (int i = 0; i < kK; ++i) {
    Ntt(s[i]);
    Ntt(e[i]);
  }
  for (int i = 0; i < kK; ++i) {
    BaseMulAccMont(t[i], a[i], s);
    // The product carries 2^-16 and e does not, so the scale must be corrected before the two are
    // added.
    ToMont(t[i]);
    Add(t[i], e[i]);
    Reduce(t[i]);
  }
  for (int i = 0; i < kK; ++i) {
    PolyToBytes(pk.subspan(i * kPolyBytes).first<kPolyBytes>(), t[i]);
    PolyToBytes(sk.subspan(i * kPolyBytes).first<kPolyBytes>(), s[i]);
  }
  std::copy(rho.begin(), rho.end(), pk.begin() + kPolyVecBytes);
  // rho and sigma are views into seeds, so this must come after rho is copied to the public key.
  WipeObject(seeds);
  WipeObject(s);
  WipeObject(e);
}

// Computes u = A^T*r + e1 and v = t*r + e2 + m, then compresses both. The output is fully
// determined by msg, pk and coins; Decapsulate depends on this when it encrypts again and
// compares.
void IndCpaEnc(std::span<uint8_t, kK * kPolyCompressedDu + kPolyCompressedDv> ct,
               std::span<const uint8_t, kSymBytes> msg,
               std::span<const uint8_t, kPolyVecBytes + kSymBytes> pk,
               std::span<const uint8_t, kSymBytes> coins) {
  PolyVec t_hat;
  for (int i = 0; i < kK; ++i)
    PolyFromBytes(t_hat[i], pk.subspan(i * kPolyBytes).first<kPolyBytes>());
  const auto rho = pk.last<kSymBytes>();
  std::array<PolyVec, kK> at;
  GenMatrix(at, rho, true);

  PolyVec r, e1, u;
  Poly e2, v, m;
  for (int i = 0; i < kK; ++i) GetNoise(r[i], coins, static_cast<uint8_t>(i));
  for (int i = 0; i < kK; ++i) GetNoise(e1[i], coins, static_cast<uint8_t>(kK + i));
  GetNoise(e2, coins, static_cast<uint8_t>(2 * kK));
  // Only r is transformed: e1, e2 and the message are added after the inverse transform, in the
  // ordinary domain.
  for (auto& p : r) Ntt(p);

  for (int i = 0; i < kK; ++i) {
    BaseMulAccMont(u[i], at[i], r);
    // The 2^16 from this step cancels the product's 2^-16, so no ToMont is needed here, unlike in
    // IndCpaKeyPair.
    InvNttToMont(u[i]);
    Add(u[i], e1[i]);
    Reduce(u[i]);
  }
  BaseMulAccMont(v, t_hat, r);
  InvNttToMont(v);
  PolyFromMsg(m, msg);
  Add(v, e2);
  Add(v, m);
  Reduce(v);

  std::array<uint16_t, kN> packed;
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kN; ++j) packed[j] = Compress(Canonical(u[i].c[j]), kDu);
    PackBits(ct.subspan(i * kPolyCompressedDu, kPolyCompressedDu), packed, kDu);
  }
  for (int j = 0; j < kN; ++j) packed[j] = Compress(Canonical(v.c[j]), kDv);
  PackBits(ct.subspan(kK * kPolyCompressedDu, kPolyCompressedDv), packed, kDv);

  WipeObject(r);
  WipeObject(e1);
  WipeObject(e2);
  WipeObject(m);
  // The uncompressed u and v hold low bits that the ciphertext drops, so they are wiped like the
  // noise.
  WipeObject(u);
  WipeObject(v);
  WipeObject(packed);
}

// Recovers msg from v - s*u, which equals the encoded message plus small noise that PolyToMsg
// rounds away. It reports no failure: a wrong ciphertext just yields other bits.
void IndCpaDec(std::span<uint8_t, kSymBytes> msg,
               std::span<const uint8_t, kK * kPolyCompressedDu + kPolyCompressedDv> ct,
               std::span<const uint8_t, kPolyVecBytes> sk) {
  PolyVec u, s;
  Poly v, mp;
  std::array<uint16_t, kN> packed;
  for (int i = 0; i < kK; ++i) {
    UnpackBits(packed, ct.subspan(i * kPolyCompressedDu, kPolyCompressedDu), kDu);
    for (int j = 0; j < kN; ++j) u[i].c[j] = static_cast<int16_t>(Decompress(packed[j], kDu));
  }
  UnpackBits(packed, ct.subspan(kK * kPolyCompressedDu, kPolyCompressedDv), kDv);
  for (int j = 0; j < kN; ++j) v.c[j] = static_cast<int16_t>(Decompress(packed[j], kDv));
  for (int i = 0; i < kK; ++i) PolyFromBytes(s[i], sk.subspan(i * kPolyBytes).first<kPolyBytes>());

  for (auto& p : u) Ntt(p);
  BaseMulAccMont(mp, s, u);
  InvNttToMont(mp);
  Sub(mp, v, mp);
  Reduce(mp);
  PolyToMsg(msg, mp);

  WipeObject(s);
  WipeObject(mp);
}

}  // namespace internal

using namespace internal;  // NOLINT(google-build-using-namespace)

namespace {

// The full secret key is s (1536 bytes), the public key (1568), its hash (32) and z (32), 3168 in
// all, so the hash starts at 3104 and z at 3136.
constexpr size_t kIndCpaSecretKeySize = kPolyVecBytes;
constexpr size_t kHashOffset = kIndCpaSecretKeySize + kPublicKeySize;  // H(pk) in the secret key
constexpr size_t kZOffset = kHashOffset + kSymBytes;                   // z in the secret key
static_assert(kZOffset + kSymBytes == kSecretKeySize);
static_assert(kPolyVecBytes + kSymBytes == kPublicKeySize);
static_assert(kK * kPolyCompressedDu + kPolyCompressedDv == kCiphertextSize);

// Reads all bytes whatever it finds, so the time does not tell where the first difference is. b
// must be at least as long as a.
uint8_t CiphertextsDiffer(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  uint8_t acc = 0;
  for (size_t i = 0; i < a.size(); ++i) acc |= static_cast<uint8_t>(a[i] ^ b[i]);
  uint64_t d = acc;
  // For a nonzero acc such as 5, 0 - 5 wraps to a value with the top bit set, giving 1; zero stays
  // 0.
  d = (0 - d) >> 63;  // 1 when any byte differs
  // Keep the compiler from turning the selection below into a branch on the comparison.
  __asm__("" : "+r"(d));
  return static_cast<uint8_t>(0 - static_cast<uint8_t>(d));  // 0xFF or 0x00
}

}  // namespace

// The first 32 seed bytes produce the encryption key pair and the last 32 become z. The public key
// must be finished before it is copied and hashed into the secret key.
void KeyPairFromSeed(PublicKeySpan pk, SecretKeySpan sk,
                     std::span<const uint8_t, kKeyPairSeedSize> seed) {
  IndCpaKeyPair(pk, sk.first<kIndCpaSecretKeySize>(), seed.first<kSymBytes>());
  std::copy(pk.begin(), pk.end(), sk.begin() + kIndCpaSecretKeySize);
  Sha3_256(sk.subspan<kHashOffset, kSymBytes>(), pk);
  const auto z = seed.last<kSymBytes>();
  std::copy(z.begin(), z.end(), sk.begin() + kZOffset);
}

void KeyPair(PublicKeySpan pk, SecretKeySpan sk, SecureRandom& rnd) {
  std::array<uint8_t, kKeyPairSeedSize> seed;
  rnd.Fill(seed);
  KeyPairFromSeed(pk, sk, seed);
  WipeObject(seed);
}

void EncapsulateFromSeed(CiphertextSpan ct, SharedSecretSpan ss,
                         std::span<const uint8_t, kPublicKeySize> pk,
                         std::span<const uint8_t, kEncapsulationSeedSize> m) {
  std::array<uint8_t, 2 * kSymBytes> buf;  // H(m) || H(pk)
  std::array<uint8_t, 2 * kSymBytes> kr;   // K-bar || coins, then K-bar || H(c)
  auto buf_span = std::span<uint8_t, 2 * kSymBytes>(buf);
  auto kr_span = std::span<uint8_t, 2 * kSymBytes>(kr);
  // The raw randomness is never used directly.
  Sha3_256(buf_span.first<kSymBytes>(), m);
  // Mixing in the public key's hash ties the secret and the coins to this recipient's key.
  Sha3_256(buf_span.last<kSymBytes>(), pk);
  Sha3_512(kr_span, buf);
  IndCpaEnc(ct, buf_span.first<kSymBytes>(), pk, kr_span.last<kSymBytes>());
  // Overwrites the coins, so it must follow IndCpaEnc, which reads them from the same half of kr.
  Sha3_256(kr_span.last<kSymBytes>(), ct);
  Shake256(ss, kr);
  WipeObject(buf);
  WipeObject(kr);
}

void Encapsulate(CiphertextSpan ct, SharedSecretSpan ss,
                 std::span<const uint8_t, kPublicKeySize> pk, SecureRandom& rnd) {
  std::array<uint8_t, kEncapsulationSeedSize> m;
  rnd.Fill(m);
  EncapsulateFromSeed(ct, ss, pk, m);
  WipeObject(m);
}

// Decrypts, derives the coins again from the result, encrypts again and compares with the
// ciphertext received. A mismatch is not reported; it changes the secret, and the same steps run
// in both cases.
void Decapsulate(SharedSecretSpan ss, std::span<const uint8_t, kCiphertextSize> ct,
                 std::span<const uint8_t, kSecretKeySize> sk) {
  const auto pk = sk.subspan<kIndCpaSecretKeySize, kPublicKeySize>();
  const auto h = sk.subspan<kHashOffset, kSymBytes>();
  const auto z = sk.subspan<kZOffset, kSymBytes>();

  std::array<uint8_t, 2 * kSymBytes> buf;  // m' || H(pk)
  std::array<uint8_t, 2 * kSymBytes> kr;   // K-bar' || coins', then K-bar' || H(c)
  std::array<uint8_t, kCiphertextSize> cmp;
  auto buf_span = std::span<uint8_t, 2 * kSymBytes>(buf);
  auto kr_span = std::span<uint8_t, 2 * kSymBytes>(kr);

  IndCpaDec(buf_span.first<kSymBytes>(), ct, sk.first<kIndCpaSecretKeySize>());
  // Uses the hash stored in the secret key, which saves hashing the public key again.
  std::copy(h.begin(), h.end(), buf.begin() + kSymBytes);
  Sha3_512(kr_span, buf);
  IndCpaEnc(cmp, buf_span.first<kSymBytes>(), pk, kr_span.last<kSymBytes>());
  const uint8_t fail = CiphertextsDiffer(ct, cmp);
  Sha3_256(kr_span.last<kSymBytes>(), ct);
  // Implicit rejection: K-bar' is replaced by z when the re-encryption differs.
  for (size_t i = 0; i < kSymBytes; ++i) kr[i] ^= static_cast<uint8_t>(fail & (kr[i] ^ z[i]));
  Shake256(ss, kr);

  WipeObject(buf);
  WipeObject(kr);
  WipeObject(cmp);
}

}  // namespace vostrel::sigproto::kyber1024
