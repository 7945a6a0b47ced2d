#pragma once
// The arithmetic behind Kyber-1024 (round 3): polynomials in Z_q[X]/(X^256 + 1) with q = 3329,
// the number-theoretic transform, Montgomery and Barrett reduction, centered binomial sampling,
// uniform sampling of the public matrix, compression and bit packing. Exposed for kyber1024.cc
// and its tests only.
//
// Representation: coefficients are int16_t. NTT-domain values are in bit-reversed order as the
// round-3 reference arithmetic defines them (pairs of coefficients are degree-1 polynomials modulo
// X^2 - zeta^(2*brv7(i)+1)).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vostrel::sigproto::kyber1024::internal {

inline constexpr int kN = 256;
inline constexpr int kK = 4;
inline constexpr int16_t kQ = 3329;
inline constexpr int kEta = 2;  // eta1 = eta2 = 2 for Kyber-1024
inline constexpr int kDu = 11;
inline constexpr int kDv = 5;
inline constexpr size_t kSymBytes = 32;
inline constexpr size_t kPolyBytes = 384;                 // 256 coefficients of 12 bits
inline constexpr size_t kPolyVecBytes = kK * kPolyBytes;  // 1536
inline constexpr size_t kPolyCompressedDu = 32 * kDu;     // 352
inline constexpr size_t kPolyCompressedDv = 32 * kDv;     // 160
inline constexpr size_t kNoiseBytes = 64 * kEta;          // 128 bytes of PRF output per poly

struct Poly {
  std::array<int16_t, kN> c{};
};
using PolyVec = std::array<Poly, kK>;

// a * 2^-16 mod q for |a| < q * 2^15; the result lies in (-q, q).
inline int16_t MontgomeryReduce(int32_t a) {
  constexpr int16_t kQinv = -3327;  // q^-1 mod 2^16, as a signed value
  const auto t = static_cast<int16_t>(static_cast<int16_t>(a) * kQinv);
  return static_cast<int16_t>((a - static_cast<int32_t>(t) * kQ) >> 16);
}
// The representative of a mod q in [-(q-1)/2, (q-1)/2].
inline int16_t BarrettReduce(int16_t a) {
  constexpr int32_t v = ((1 << 26) + kQ / 2) / kQ;
  const int32_t t = ((v * a + (1 << 25)) >> 26) * kQ;
  return static_cast<int16_t>(a - t);
}
// a * b * 2^-16 mod q.
inline int16_t FqMul(int16_t a, int16_t b) { return MontgomeryReduce(static_cast<int32_t>(a) * b); }

// Forward transform of a polynomial with |coefficients| < q; output reduced (centered).
void Ntt(Poly& p);
// Inverse transform; the output carries an extra factor 2^16 (Montgomery form) and is in (-q, q).
void InvNttToMont(Poly& p);
// Product of two NTT-domain polynomials, times 2^-16.
void BaseMulMont(Poly& r, const Poly& a, const Poly& b);
// Sum over i of BaseMulMont(a[i], b[i]), reduced.
void BaseMulAccMont(Poly& r, const PolyVec& a, const PolyVec& b);
// Multiplies every coefficient by 2^16 mod q (into Montgomery form), reduced.
void ToMont(Poly& p);
// Barrett-reduces every coefficient.
void Reduce(Poly& p);
void Add(Poly& r, const Poly& a);
// r = a - b.
void Sub(Poly& r, const Poly& a, const Poly& b);

// Maps a centered or canonical value in (-q, q) to [0, q).
inline uint16_t Canonical(int16_t x) { return static_cast<uint16_t>(x + ((x >> 15) & kQ)); }
// Compress_q(x, d) = round(2^d * x / q) mod 2^d for x in [0, q), without division (the timing
// must not depend on x).
uint16_t Compress(uint16_t x, int d);
// Decompress_q(y, d) = round(q * y / 2^d) for y < 2^d.
uint16_t Decompress(uint16_t y, int d);

// Centered binomial distribution with eta = 2 over 128 bytes of PRF output.
void Cbd2(Poly& r, std::span<const uint8_t, kNoiseBytes> buf);
// CBD_2(PRF(seed, nonce)) with PRF = SHAKE256(seed || nonce).
void GetNoise(Poly& r, std::span<const uint8_t, kSymBytes> seed, uint8_t nonce);

// Rejection sampling of coefficients in [0, q) from 12-bit pairs of the byte stream (Parse).
// Returns how many of `out` were filled; stops when `out` is full.
size_t RejectUniform(std::span<int16_t> out, std::span<const uint8_t> bytes);
// The NTT-domain polynomial Parse(SHAKE128(rho || x || y)).
void SampleUniform(Poly& r, std::span<const uint8_t, kSymBytes> rho, uint8_t x, uint8_t y);
// The same, squeezing `first_squeeze` bytes first and longer prefixes of the stream as needed.
void SampleUniformWith(Poly& r, std::span<const uint8_t, kSymBytes> rho, uint8_t x, uint8_t y,
                       size_t first_squeeze);
// The public matrix: a[i][j] = Parse(XOF(rho, j, i)), or its transpose (XOF(rho, i, j)).
void GenMatrix(std::array<PolyVec, kK>& a, std::span<const uint8_t, kSymBytes> rho,
               bool transposed);

// Little-endian bit packing of 256 values of `bits` bits each into 32 * bits bytes, and back.
void PackBits(std::span<uint8_t> out, const std::array<uint16_t, kN>& values, int bits);
void UnpackBits(std::array<uint16_t, kN>& values, std::span<const uint8_t> in, int bits);

// 12-bit encoding of a reduced polynomial (coefficients in (-q, q), written in [0, q)).
void PolyToBytes(std::span<uint8_t, kPolyBytes> out, const Poly& p);
// 12-bit decoding; values up to 4095 pass through unchanged (round 3 does not check them).
void PolyFromBytes(Poly& p, std::span<const uint8_t, kPolyBytes> in);
// A 32-byte message to a polynomial (each bit to 0 or (q+1)/2), in constant time.
void PolyFromMsg(Poly& p, std::span<const uint8_t, kSymBytes> msg);
// A reduced polynomial back to 32 bytes (Compress_q(x, 1)), in constant time.
void PolyToMsg(std::span<uint8_t, kSymBytes> msg, const Poly& p);

// The IND-CPA scheme underneath the KEM.
void IndCpaKeyPair(std::span<uint8_t, kPolyVecBytes + kSymBytes> pk,
                   std::span<uint8_t, kPolyVecBytes> sk, std::span<const uint8_t, kSymBytes> d);
void IndCpaEnc(std::span<uint8_t, kK * kPolyCompressedDu + kPolyCompressedDv> ct,
               std::span<const uint8_t, kSymBytes> msg,
               std::span<const uint8_t, kPolyVecBytes + kSymBytes> pk,
               std::span<const uint8_t, kSymBytes> coins);
void IndCpaDec(std::span<uint8_t, kSymBytes> msg,
               std::span<const uint8_t, kK * kPolyCompressedDu + kPolyCompressedDv> ct,
               std::span<const uint8_t, kPolyVecBytes> sk);

// The hash functions of round 3, on OpenSSL: H = SHA3-256, G = SHA3-512, KDF and PRF = SHAKE256,
// XOF = SHAKE128. Inputs are concatenated. An OpenSSL failure here can only be a broken
// installation or exhausted memory and ends the process.
void Sha3_256(std::span<uint8_t, 32> out, std::span<const uint8_t> a,
              std::span<const uint8_t> b = {});
void Sha3_512(std::span<uint8_t, 64> out, std::span<const uint8_t> a,
              std::span<const uint8_t> b = {});
void Shake128(std::span<uint8_t> out, std::span<const uint8_t> a, std::span<const uint8_t> b = {});
void Shake256(std::span<uint8_t> out, std::span<const uint8_t> a, std::span<const uint8_t> b = {});

}  // namespace vostrel::sigproto::kyber1024::internal
