/*
 * Checks the Kyber-1024 KEM from the outside in: key generation, encapsulation and decapsulation
 * against known answers and against each other, then the arithmetic, sampling, packing and hashing
 * beneath them. The known-answer test replays a seeded AES generator, so its draws must come in
 * the same sizes and order as those that produced the expected strings. Most lower-level tests
 * compare a fast routine with a slow or exact computation written out in the test, exhaustively
 * where the input range is small. Randomness comes from generators with fixed seeds, so the inputs
 * are meant to repeat from run to run.
 */
#include "client/sigproto/kyber1024.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/random.h"
#include "client/sigproto/kyber1024_internal.h"

namespace vostrel::sigproto::kyber1024 {
namespace {

using namespace internal;  // NOLINT(google-build-using-namespace)

// A malformed string is reported as a test failure but does not stop the test; the caller then
// continues with an empty buffer.
Bytes Hex(std::string_view s) {
  auto b = HexDecode(s);
  EXPECT_TRUE(b.has_value()) << s;
  return b.has_value() ? *b : Bytes{};
}

// Upper case matches the way the expected strings are written, so results can be compared as plain
// text.
std::string ToHex(std::span<const uint8_t> b) {
  std::string s = HexEncode(b);
  std::transform(s.begin(), s.end(), s.begin(), ::toupper);
  return s;
}

// One-shot SHA3-256 / SHAKE256 straight from OpenSSL, independent of the code under test.
Bytes OpenSslDigest(const char* name, std::span<const uint8_t> in, size_t out_len) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Bytes out(out_len);
  EXPECT_EQ(EVP_DigestInit_ex(ctx, md, nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, in.data(), in.size()), 1);
  // SHAKE has no fixed output length, so it must be finished through the XOF call, which is told
  // how many bytes to squeeze.
  if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
    EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
  } else {
    // This call writes the digest's full natural size whatever out_len says, so for a fixed-length
    // hash out_len has to equal that size (32 for SHA3-256).
    EXPECT_EQ(EVP_DigestFinal_ex(ctx, out.data(), nullptr), 1);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  return out;
}

// The NIST AES-256 CTR DRBG that drives the round-3 known-answer files: each call to Fill is one
// randombytes() call of the generator program.
class NistDrbg {
 public:
  // Key and counter start at zero, so instantiating the generator is a single Update with the 48
  // seed bytes: 32 are mixed into the key and 16 into the counter.
  explicit NistDrbg(std::span<const uint8_t> seed48) { Update(seed48); }

  // Produces n bytes in counter mode and then rekeys. Because of that final step the request size
  // matters: Take(32) twice gives different bytes from one Take(64), since the second call runs
  // under a new key and counter.
  Bytes Take(size_t n) {
    Bytes out;
    while (out.size() < n) {
      Increment();
      std::array<uint8_t, 16> block;
      Aes(v_, block);
      const size_t take = std::min<size_t>(16, n - out.size());
      // The unused end of the last block is dropped, not kept for the next call.
      out.insert(out.end(), block.begin(), block.begin() + take);
    }
    Update({});
    return out;
  }

 private:
  // Adds one to v_ as a 128-bit big-endian number. A tail of 00 FF becomes 01 00: the last byte
  // wraps and the carry moves left. The loop stops at the first byte that does not wrap, and all
  // FF becomes all zero.
  void Increment() {
    for (int j = 15; j >= 0; --j) {
      if (v_[j] == 0xFF) {
        v_[j] = 0;
      } else {
        ++v_[j];
        break;
      }
    }
  }
  // Encrypts one block under the current key_. ECB on a single block is the bare cipher, which is
  // what the counter construction needs. The result goes through a reference because the ASSERT
  // macros only work in functions returning void; a failed one leaves this function, not the test.
  void Aes(const std::array<uint8_t, 16>& in, std::array<uint8_t, 16>& out) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key_.data(), nullptr), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), 16), 1);
    EVP_CIPHER_CTX_free(ctx);
  }
  // Derives the next state from the current one. Three counter blocks give 48 bytes, `provided` is
  // XORed over them, and the result is split into 32 bytes of key and 16 of counter. `provided`
  // may be empty but must not exceed 48 bytes, the size of temp.
  void Update(std::span<const uint8_t> provided) {
    std::array<uint8_t, 48> temp;
    for (int i = 0; i < 3; ++i) {
      Increment();
      std::array<uint8_t, 16> block;
      Aes(v_, block);
      std::copy(block.begin(), block.end(), temp.begin() + 16 * i);
    }
    for (size_t i = 0; i < provided.size(); ++i) temp[i] ^= provided[i];
    // The state is replaced only after all three blocks have been made, because Aes and Increment
    // read key_ and v_ while temp is being filled.
    std::copy(temp.begin(), temp.begin() + 32, key_.begin());
    std::copy(temp.begin() + 32, temp.end(), v_.begin());
  }

  std::array<uint8_t, 32> key_{};
  std::array<uint8_t, 16> v_{};
};

struct KeyMaterial {
  std::array<uint8_t, kPublicKeySize> pk{};
  std::array<uint8_t, kSecretKeySize> sk{};
};

// Each call advances rnd, so successive calls on the same generator are meant to give unrelated
// key pairs.
KeyMaterial NewKeys(SecureRandom& rnd) {
  KeyMaterial k;
  KeyPair(k.pk, k.sk, rnd);
  return k;
}

// The first cases of the round-3 Kyber-1024 known-answer file (PQCkemKAT_3168.rsp of the
// round-3 submission package). Each case seeds the DRBG; key generation draws d and then z,
// encapsulation draws m. The secret key's last 64 bytes are H(pk) || z, so they also pin down the
// whole public key; the shared secret hashes H(c), so it pins down the whole ciphertext.
TEST(Kyber1024Test, RoundThreeKnownAnswers) {
  // All fields are hex. The heads are the first 32 bytes of each value, sk_tail is the last 64
  // bytes of the secret key, and seed is the 48-byte DRBG seed.
  struct Case {
    const char* seed;
    const char* pk_head;
    const char* sk_head;
    const char* sk_tail;
    const char* ct_head;
    const char* ss;
  };
  const Case cases[] = {
      {"061550234D158C5EC95595FE04EF7A25767F2E24CC2BC479D09D86DC9ABCFDE7056A8C266F9EF97ED08541"
       "DBD2E1FFA1",
       "D22302CBD3399FACC630991FC8F28BDB4354762541527678BCF61F65C241146C",
       "07638FB69868F3D320E5862BD96933FEB311B362093C9B5D50170BCED43F1B53",
       "8A39E87D531F3527C207EDCC1DB7FADDCF9628391879B335C707839A0DB051A88626ED79D451140800E03B"
       "59B956F8210E556067407D13DC90FA9E8B872BFB8F",
       "A6AF29D5F5B80BD130F518BADDD6C8F17545413D860FB3DE451979EBFA5E4E31",
       "B10F7394926AD3B49C5D62D5AEB531D5757538BCC0DA9E550D438F1B61BD7419"},
      {"D81C4D8D734FCBFBEADE3D3F8A039FAA2A2C9957E835AD55B22E75BF57BB556AC81ADDE6AEEB4A5A875C3B"
       "FCADFA958F",
       "05D918331371DE92C27A1A5ECE876015A959E96AAF3B1A60E9E77E46D51D9D85",
       "94B49EA42526935245C45A7D580B6AEFF8BBE0F5342BB8BD2550212AD5935F45",
       "C9EDE13BE3DBB0EDC3AB08226CAE11771FF4C0B04A564B64A0D9FF10E373E986003271531CF27285B8721E"
       "D5CB46853043B346A66CBA6CF765F1B0EAA40BF672",
       "D7894051D7B0BED3806F9C3DDA9B06603A6E20AC35848B907D3F146471A8D6BB",
       "3AEC4FC396E413B401BD85B5A7CF59C11CBE1E582E72DC5A1DDC76F78D395711"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    NistDrbg drbg(Hex(c.seed));
    // d and z have to be two separate draws, because the generator rekeys between them; a single
    // 64-byte draw would give the right d but a wrong z.
    Bytes seed = drbg.Take(32);  // d
    Bytes z = drbg.Take(32);
    seed.insert(seed.end(), z.begin(), z.end());
    KeyMaterial k;
    // Going from a run-time sized buffer to a fixed-extent span needs this explicit conversion,
    // and the buffer must hold exactly that many bytes: 32 of d plus 32 of z.
    KeyPairFromSeed(k.pk, k.sk, std::span<const uint8_t, kKeyPairSeedSize>(seed));
    const Bytes m = drbg.Take(32);
    std::array<uint8_t, kCiphertextSize> ct;
    std::array<uint8_t, kSharedSecretSize> ss;
    EncapsulateFromSeed(ct, ss, k.pk, std::span<const uint8_t, kEncapsulationSeedSize>(m));

    EXPECT_EQ(ToHex(std::span(k.pk).first(32)), c.pk_head);
    EXPECT_EQ(ToHex(std::span(k.sk).first(32)), c.sk_head);
    EXPECT_EQ(ToHex(std::span(k.sk).last(64)), c.sk_tail);
    EXPECT_EQ(ToHex(std::span(ct).first(32)), c.ct_head);
    EXPECT_EQ(ToHex(ss), c.ss);
    // The public key sits inside the secret key straight after the 1536 bytes of packed s-hat,
    // where decapsulation can find it for re-encryption.
    EXPECT_TRUE(std::equal(k.pk.begin(), k.pk.end(), k.sk.begin() + kPolyVecBytes));

    std::array<uint8_t, kSharedSecretSize> ss2;
    Decapsulate(ss2, ct, k.sk);
    EXPECT_EQ(ToHex(ss2), c.ss);
  }
}

TEST(Kyber1024Test, EncapsulationAndDecapsulationAgree) {
  auto rnd = NewDeterministicRandom(1);
  std::vector<std::array<uint8_t, kSharedSecretSize>> seen;
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    const KeyMaterial k = NewKeys(*rnd);
    std::array<uint8_t, kCiphertextSize> ct;
    std::array<uint8_t, kSharedSecretSize> ss, ss2;
    Encapsulate(ct, ss, k.pk, *rnd);
    Decapsulate(ss2, ct, k.sk);
    ASSERT_EQ(ss, ss2);
    seen.push_back(ss);
  }
  // Sorting puts equal secrets next to each other, so one adjacent_find pass proves that all 40
  // are distinct.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
}

TEST(Kyber1024Test, DeterministicEntryPointsRepeat) {
  std::array<uint8_t, kKeyPairSeedSize> seed;
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i);
  KeyMaterial a, b;
  KeyPairFromSeed(a.pk, a.sk, seed);
  KeyPairFromSeed(b.pk, b.sk, seed);
  EXPECT_EQ(a.pk, b.pk);
  EXPECT_EQ(a.sk, b.sk);
  // z is the secret key's tail and does not affect the public key.
  seed[63] ^= 1;
  // Byte 63 is the last byte of z, so d, and with it the IND-CPA key pair, is unchanged.
  KeyPairFromSeed(b.pk, b.sk, seed);
  EXPECT_EQ(a.pk, b.pk);
  EXPECT_NE(a.sk, b.sk);
  // Everything before the final 32 bytes must match, including H(public key), which leaves z as
  // the only difference.
  EXPECT_TRUE(std::equal(a.sk.begin(), a.sk.end() - 32, b.sk.begin()));

  std::array<uint8_t, kEncapsulationSeedSize> m{};
  std::array<uint8_t, kCiphertextSize> ct1, ct2;
  std::array<uint8_t, kSharedSecretSize> ss1, ss2;
  EncapsulateFromSeed(ct1, ss1, a.pk, m);
  EncapsulateFromSeed(ct2, ss2, a.pk, m);
  EXPECT_EQ(ct1, ct2);
  EXPECT_EQ(ss1, ss2);
}

// A ciphertext that does not re-encrypt to itself decapsulates to SHAKE256(z || SHA3-256(c)),
// never to the real secret.
TEST(Kyber1024Test, ImplicitRejection) {
  auto rnd = NewDeterministicRandom(2);
  const KeyMaterial k = NewKeys(*rnd);
  const KeyMaterial other = NewKeys(*rnd);
  std::array<uint8_t, kCiphertextSize> ct;
  std::array<uint8_t, kSharedSecretSize> real;
  Encapsulate(ct, real, k.pk, *rnd);
  // This is a well-formed ciphertext, but made for another key, so it tests rejection of something
  // other than a damaged or degenerate input.
  std::array<uint8_t, kCiphertextSize> foreign;
  std::array<uint8_t, kSharedSecretSize> unused;
  Encapsulate(foreign, unused, other.pk, *rnd);

  struct Case {
    const char* name;
    std::array<uint8_t, kCiphertextSize> ct;
  };
  std::vector<Case> cases;
  // The positions cover both parts of the ciphertext and their border. The compressed u takes 4 *
  // 352 = 1408 bytes, so 8 * 1407 + 7 is its last bit and 8 * 1408 is the first bit of v. Bit 8 *
  // 700 + 3 = 5603 lands in byte 700 with mask 0x08.
  for (size_t bit : {size_t{0}, size_t{7}, size_t{8 * 700 + 3}, size_t{8 * 1407 + 7},
                     size_t{8 * 1408}, size_t{8 * kCiphertextSize - 1}}) {
    Case c{"flipped bit", ct};
    c.ct[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    cases.push_back(c);
  }
  cases.push_back({"other key's ciphertext", foreign});
  Case zero{"all zero", {}};
  cases.push_back(zero);

  const auto z = std::span<const uint8_t>(k.sk).last(32);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<uint8_t, kSharedSecretSize> got;
    Decapsulate(got, c.ct, k.sk);
    EXPECT_NE(got, real);
    Bytes input(z.begin(), z.end());
    // The expected secret is built with OpenSSL directly, so a mistake in the module's own hash
    // wrappers cannot cancel itself out here.
    const Bytes hc = OpenSslDigest("SHA3-256", c.ct, 32);
    input.insert(input.end(), hc.begin(), hc.end());
    EXPECT_EQ(ToHex(got), ToHex(OpenSslDigest("SHAKE256", input, 32)));
  }

  // The rejection value depends on z; the real secret does not.
  KeyMaterial k2 = k;
  // Only the last byte of z changes, so a valid ciphertext must still give the real secret while a
  // rejected one must give a different value.
  k2.sk.back() ^= 0x80;
  std::array<uint8_t, kSharedSecretSize> got;
  Decapsulate(got, ct, k2.sk);
  EXPECT_EQ(got, real);
  std::array<uint8_t, kSharedSecretSize> rej1, rej2;
  Decapsulate(rej1, cases[0].ct, k.sk);
  Decapsulate(rej2, cases[0].ct, k2.sk);
  EXPECT_NE(rej1, rej2);
}

// Multiplication through the transform equals schoolbook multiplication in Z_q[X]/(X^256 + 1),
// and the inverse transform undoes the forward one up to the Montgomery factor 2^16.
TEST(Kyber1024Test, NttMatchesSchoolbookMultiplication) {
  auto prng = NewPrng(3);
  auto random_poly = [&] {
    Poly p;
    // Shifts a draw from [0, 3328] to the centered range [-1664, 1664], within the |coefficient| <
    // q that Ntt requires.
    for (auto& x : p.c) x = static_cast<int16_t>(static_cast<int>(prng->Uint64n(kQ)) - kQ / 2);
    return p;
  };
  auto monomial = [](int i, int16_t coeff) {
    Poly p;
    p.c[i] = coeff;
    return p;
  };
  Poly ones;
  ones.c.fill(1);
  Poly extreme;
  extreme.c.fill(kQ / 2);
  struct Case {
    const char* name;
    Poly a, b;
  };
  const Case cases[] = {
      {"1 * random", monomial(0, 1), random_poly()},
      {"X * X^255 wraps to -1", monomial(1, 1), monomial(255, 1)},
      {"ones * ones", ones, ones},
      {"extreme * extreme", extreme, extreme},
      {"random * random", random_poly(), random_poly()},
      {"random * random again", random_poly(), random_poly()},
  };
  // The C++ remainder takes the sign of the dividend, so q is added before the second reduction:
  // -1 becomes 3328, not -1.
  auto mod_q = [](int64_t v) { return static_cast<int>(((v % kQ) + kQ) % kQ); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<int64_t, kN> want{};
    for (int i = 0; i < kN; ++i) {
      for (int j = 0; j < kN; ++j) {
        const int64_t prod = int64_t{c.a.c[i]} * c.b.c[j];
        if (i + j < kN) {
          want[i + j] += prod;
        } else {
          // X^256 equals -1 in this ring, so terms of degree 256 and above wrap around with their
          // sign flipped. For X * X^255, i + j = 256 and the product is subtracted from
          // coefficient 0.
          want[i + j - kN] -= prod;
        }
      }
    }
    Poly a = c.a, b = c.b, r;
    Ntt(a);
    Ntt(b);
    for (int16_t x : a.c) ASSERT_LE(std::abs(x), kQ / 2);
    // BaseMulMont leaves a factor 2^-16 and InvNttToMont adds 2^16. The two cancel, so r can be
    // compared with the schoolbook product without correction.
    BaseMulMont(r, a, b);
    InvNttToMont(r);
    for (int i = 0; i < kN; ++i) {
      ASSERT_LT(std::abs(r.c[i]), kQ);
      ASSERT_EQ(mod_q(r.c[i]), mod_q(want[i])) << "coefficient " << i;
    }

    // With no multiplication in between, the factor 2^16 remains. It is 2285 mod q, so a
    // coefficient of 1 comes back congruent to 2285.
    Poly round = c.a;
    Ntt(round);
    InvNttToMont(round);
    for (int i = 0; i < kN; ++i) {
      ASSERT_EQ(mod_q(round.c[i]), mod_q(int64_t{c.a.c[i]} * 65536)) << "coefficient " << i;
    }
  }
}

TEST(Kyber1024Test, ReductionsStayInRange) {
  // The counter is wider than int16_t so that it can step past 32767 and end the loop; every
  // int16_t value is tried.
  for (int32_t a = -32768; a <= 32767; ++a) {
    const int16_t r = BarrettReduce(static_cast<int16_t>(a));
    ASSERT_LE(std::abs(r), kQ / 2) << a;
    ASSERT_EQ(((r - a) % kQ + kQ) % kQ, 0) << a;
  }
  auto prng = NewPrng(4);
  for (int i = 0; i < 100000; ++i) {
    // The draw is shifted to run from -109084672 to 109084671, that is q * 2^15 on either side of
    // zero, the span MontgomeryReduce is specified for.
    const auto a = static_cast<int32_t>(prng->Uint64n(2 * int64_t{kQ} * 32768)) - kQ * 32768;
    const int16_t r = MontgomeryReduce(a);
    ASSERT_LT(std::abs(r), kQ) << a;
    // r * 2^16 == a (mod q)
    ASSERT_EQ(((int64_t{r} * 65536 - a) % kQ + kQ) % kQ, 0) << a;
  }
}

// Compress_q(x, d) = round(2^d x / q) mod 2^d, exhaustively; decompressing loses at most
// round(q / 2^(d+1)), and compressing a decompressed value gives it back.
TEST(Kyber1024Test, CompressionBounds) {
  for (int d : {1, 4, 5, 10, 11}) {
    SCOPED_TRACE(d);
    const int bound = (kQ + (1 << d)) / (1 << (d + 1));  // round(q / 2^(d+1))
    for (int x = 0; x < kQ; ++x) {
      // round half up of 2^d x / q, as exact integers
      const int64_t want = ((int64_t{x} << (d + 1)) + kQ) / (2 * kQ) % (1 << d);
      // The exact value adds half a unit before dividing, and the final modulus matters near q.
      // For d = 1, x = 2496 gives 13313 / 6658 = 1, while x = 2497 gives 13317 / 6658 = 2, which
      // wraps to 0.
      const uint16_t y = Compress(static_cast<uint16_t>(x), d);
      ASSERT_EQ(y, want) << x;
      const int back = Decompress(y, d);
      int diff = std::abs(back - x);
      // Distance is measured around the circle mod q. For d = 1, x = 3328 compresses to 0 and
      // comes back as 0; the plain difference is 3328 but the distance is 1.
      diff = std::min(diff, kQ - diff);
      ASSERT_LE(diff, bound) << x;
    }
    // This direction is lossless because 2^d < q for each d here: decompressing rounds by at most
    // 1/2, which scales to less than half a step when compressed again.
    for (int y = 0; y < (1 << d); ++y) {
      const uint16_t x = Decompress(static_cast<uint16_t>(y), d);
      ASSERT_LT(x, kQ);
      ASSERT_EQ(Compress(x, d), y);
    }
  }
}

TEST(Kyber1024Test, CenteredBinomialSampling) {
  struct Case {
    const char* name;
    uint8_t byte;
    int16_t want;
  };
  // Per 4 bits: (b0 + b1) - (b2 + b3).
  const Case cases[] = {
      {"zeros", 0x00, 0}, {"ones", 0xFF, 0}, {"+2", 0x33, 2},
      {"-2", 0xCC, -2},   {"+1", 0x11, 1},   {"-1", 0x44, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<uint8_t, kNoiseBytes> buf;
    // Each byte yields two coefficients, one per 4-bit half, and both halves of every test byte
    // are equal, so all 256 coefficients must come out the same.
    buf.fill(c.byte);
    Poly p;
    Cbd2(p, buf);
    for (int16_t x : p.c) ASSERT_EQ(x, c.want);
  }

  // Over PRF output the values are binomial: P(0) = 6/16, P(+-1) = 4/16, P(+-2) = 1/16.
  std::array<uint8_t, kSymBytes> seed{};
  std::array<int, 5> counts{};
  constexpr int kPolys = 200;
  for (int n = 0; n < kPolys; ++n) {
    seed[0] = static_cast<uint8_t>(n);
    Poly p;
    GetNoise(p, seed, static_cast<uint8_t>(n));
    for (int16_t x : p.c) {
      ASSERT_GE(x, -2);
      ASSERT_LE(x, 2);
      ++counts[x + 2];
    }
  }
  const double total = kPolys * kN;
  const double want[5] = {1 / 16.0, 4 / 16.0, 6 / 16.0, 4 / 16.0, 1 / 16.0};
  for (int i = 0; i < 5; ++i) {
    // With 51200 samples the standard deviation of a frequency is at most about 0.002, so 0.01
    // leaves ample room. Seeds and nonces are fixed, so the outcome does not vary between runs.
    EXPECT_NEAR(counts[i] / total, want[i], 0.01) << "value " << i - 2;
  }
}

// The matrix sampler reads one SHAKE128 stream however it is squeezed.
TEST(Kyber1024Test, UniformSamplingIsOneStream) {
  std::array<uint8_t, kSymBytes> rho;
  for (size_t i = 0; i < rho.size(); ++i) rho[i] = static_cast<uint8_t>(0xA0 + i);
  Poly want;
  SampleUniform(want, rho, 1, 2);
  for (int16_t x : want.c) {
    ASSERT_GE(x, 0);
    ASSERT_LT(x, kQ);
  }
  // The sizes probe the refill path: 1 byte is less than one 3-byte group, 3 is exactly one, 168
  // is one SHAKE128 block, 500 ends in the middle of a group, and 2000 holds 1332 candidates, far
  // more than needed.
  for (size_t first : {size_t{1}, size_t{3}, size_t{168}, size_t{500}, size_t{2000}}) {
    SCOPED_TRACE(first);
    Poly got;
    SampleUniformWith(got, rho, 1, 2, first);
    EXPECT_EQ(got.c, want.c);
  }
  Poly swapped;
  // Swapping the two index bytes must select a different stream; otherwise the matrix and its
  // transpose would be the same.
  SampleUniform(swapped, rho, 2, 1);
  EXPECT_NE(swapped.c, want.c);

  // Candidates are little-endian 12-bit pairs; those >= q are skipped.
  const uint8_t bytes[] = {0x01, 0xD0, 0xFF, 0x00, 0x0D, 0xD0};  // 1, 4093 | 3328, 3328
  // The first group gives 0x001 = 1 and 0xFFD = 4093, which is skipped; the second gives 0xD00 =
  // 3328 twice, the largest value accepted. The input then runs out with one slot unfilled, so the
  // count is 3.
  std::array<int16_t, 4> out{};
  EXPECT_EQ(RejectUniform(out, bytes), 3u);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 3328);
  EXPECT_EQ(out[2], 3328);
}

TEST(Kyber1024Test, BitPackingIsLittleEndian) {
  auto prng = NewPrng(5);
  for (int bits : {1, 5, 11, 12}) {
    SCOPED_TRACE(bits);
    std::array<uint16_t, kN> values;
    for (auto& v : values) v = static_cast<uint16_t>(prng->Uint64n(uint64_t{1} << bits));
    Bytes packed(32 * bits);
    PackBits(packed, values, bits);
    std::array<uint16_t, kN> back;
    UnpackBits(back, packed, bits);
    EXPECT_EQ(back, values);

    std::array<uint16_t, kN> one{};
    one[1] = 1;  // bit number `bits` of the stream
    PackBits(packed, one, bits);
    for (size_t i = 0; i < packed.size(); ++i) {
      // The single set bit shows the bit order directly: for 11 bits it is bit 3 of byte 1 (0x08),
      // for 5 bits it is bit 5 of byte 0 (0x20).
      const uint8_t want = i == static_cast<size_t>(bits / 8) ? uint8_t(1u << (bits % 8)) : 0;
      ASSERT_EQ(packed[i], want) << i;
    }
  }

  // 12-bit encoding writes canonical values and reads them back.
  Poly p;
  // 255 * 13 = 3315 is below q, so the magnitudes are all distinct. Odd positions are negative to
  // exercise the mapping to [0, q): coefficient 1 is -13 and must be stored as 3316.
  for (int i = 0; i < kN; ++i) p.c[i] = static_cast<int16_t>(i % 2 ? -(i * 13 % kQ) : i * 13 % kQ);
  std::array<uint8_t, kPolyBytes> enc;
  PolyToBytes(enc, p);
  Poly q;
  PolyFromBytes(q, enc);
  for (int i = 0; i < kN; ++i) ASSERT_EQ(q.c[i], Canonical(p.c[i])) << i;
}

TEST(Kyber1024Test, MessageEncodingToleratesNoise) {
  std::array<uint8_t, kSymBytes> msg;
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 37 + 5);
  // A 0 bit is 0 and a 1 bit is (q+1)/2 = 1665; both survive noise in [-832, 831].
  for (int noise : {0, 831, -832, 400}) {
    SCOPED_TRACE(noise);
    Poly p;
    PolyFromMsg(p, msg);
    // PolyToMsg expects reduced input, so the sum is centered again first. The extremes are tight:
    // 1665 + 831 = 2496 still decodes to 1 and 0 + 831 to 0, while 2497 would already decode to 0
    // and 833 to 1.
    for (auto& x : p.c) x = BarrettReduce(static_cast<int16_t>(x + noise));
    std::array<uint8_t, kSymBytes> back;
    PolyToMsg(back, p);
    EXPECT_EQ(back, msg);
  }
}

TEST(Kyber1024Test, HashesAreTheSha3Family) {
  struct Case {
    const char* name;
    Bytes got;
    const char* want;
  };
  const Bytes abc = ToBytes("abc");
  std::array<uint8_t, 32> h256;
  // Splitting the message over both arguments checks that they are hashed as one string, since the
  // expected value is the digest of "abc".
  Sha3_256(h256, AsBytes("ab"), AsBytes("c"));
  std::array<uint8_t, 64> h512;
  Sha3_512(h512, abc);
  Bytes s128(16), s256(32);
  Shake128(s128, {});
  Shake256(s256, abc);
  const Case cases[] = {
      {"SHA3-256", Bytes(h256.begin(), h256.end()),
       "3A985DA74FE225B2045C172D6BD390BD855F086E3E9D525B46BFE24511431532"},
      {"SHA3-512", Bytes(h512.begin(), h512.end()),
       "B751850B1A57168A5693CD924B6B096E08F621827444F70D884F5D0240D2712E10E116E9192AF3C91A7EC57"
       "647E3934057340B4CF408D5A56592F8274EEC53F0"},
      {"SHAKE128", s128, "7F9C2BA4E88F827D616045507605853E"},
      {"SHAKE256", s256, "483366601360A8771C6863080CC4114D8DB44530F8F1E1EE4F94EA37E78B5739"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToHex(c.got), c.want);
  }
}

}  // namespace
}  // namespace vostrel::sigproto::kyber1024
