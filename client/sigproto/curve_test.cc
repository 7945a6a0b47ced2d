#include "client/sigproto/curve.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/random.h"
#include "client/sigproto/testing/edwards.h"
#include "client/sigproto/xeddsa.h"

namespace vostrel::sigproto {
namespace {

Bytes Hex(std::string_view s) { return HexDecode(s).value(); }

std::array<uint8_t, 32> Hex32(std::string_view s) {
  Bytes b = Hex(s);
  std::array<uint8_t, 32> out{};
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

std::string HexOf(std::span<const uint8_t> b) { return HexEncode(b); }

// p = 2^255 - 19 and neighbours, little endian.
constexpr std::string_view kPHex =
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
constexpr std::string_view kPMinus1Hex =
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";

// ---- Serialized forms ----

TEST(PublicKeyTest, DeserializeRefusesBadTypeAndLength) {
  const Bytes u(32, 0x42);
  auto with_type = [](uint8_t type, size_t u_len) {
    Bytes b(u_len + 1, 0x42);
    b[0] = type;
    return b;
  };
  struct Case {
    std::string name;
    Bytes data;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "sigproto: bad key length 0"},
      {"type only", {0x05}, "sigproto: bad key length 1"},
      {"raw u without type", u, "sigproto: bad key type 66"},
      {"Kyber type", with_type(0x08, 32), "sigproto: bad key type 8"},
      {"type 6", with_type(0x06, 32), "sigproto: bad key type 6"},
      {"one byte short", with_type(0x05, 31), "sigproto: bad key length 32"},
      {"one byte long", with_type(0x05, 33), "sigproto: bad key length 34"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = PublicKey::Deserialize(c.data);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().Text(), c.error);
  }
}

TEST(PublicKeyTest, SerializeRoundTripsAnyU) {
  // Deserialization takes any 32 bytes after the type byte (as libsignal does), also u >= p;
  // such keys are refused where they are used (signature checks, IsCanonical).
  for (std::string_view u :
       {std::string_view("0900000000000000000000000000000000000000000000000000000000000000"), kPHex,
        kPMinus1Hex,
        std::string_view("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff")}) {
    SCOPED_TRACE(u);
    Bytes data{0x05};
    Bytes ub = Hex(u);
    data.insert(data.end(), ub.begin(), ub.end());
    auto key = PublicKey::Deserialize(data);
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(key->Serialize(), data);
    EXPECT_EQ(HexOf(key->u()), u);
  }
}

TEST(PublicKeyTest, IsCanonicalMeansBelowP) {
  struct Case {
    std::string_view u;
    bool canonical;
  };
  const std::vector<Case> cases = {
      {"0000000000000000000000000000000000000000000000000000000000000000", true},
      {kPMinus1Hex, true},
      {kPHex, false},
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"0900000000000000000000000000000000000000000000000000000000000080", false},  // bit 255
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.u);
    EXPECT_EQ(PublicKey::FromU(Hex32(c.u)).IsCanonical(), c.canonical);
  }
}

TEST(PrivateKeyTest, DeserializeTakes32BytesAsGiven) {
  for (size_t n : {0, 31, 33, 64}) {
    SCOPED_TRACE(n);
    auto key = PrivateKey::Deserialize(Bytes(n, 1));
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().Text(), "sigproto: bad key length " + std::to_string(n));
  }
  // Stored unclamped; clamping applies when the key is used.
  const Bytes raw(32, 0xff);
  auto key = PrivateKey::Deserialize(raw);
  ASSERT_TRUE(key.has_value());
  const Secret s = key->Serialize();
  EXPECT_EQ(Bytes(s.view().begin(), s.view().end()), raw);
  Bytes clamped = raw;
  clamped[0] &= 248;
  clamped[31] = 0x7f;
  EXPECT_EQ(key->GetPublicKey(), PrivateKey::Deserialize(clamped)->GetPublicKey());
}

TEST(PrivateKeyTest, GenerateStoresClampedKeys) {
  auto rnd = NewDeterministicRandom(7);
  for (int i = 0; i < 16; ++i) {
    const Secret k = PrivateKey::Generate(*rnd).Serialize();
    ASSERT_EQ(k.size(), 32u);
    EXPECT_EQ(k.data()[0] & 7, 0);
    EXPECT_EQ(k.data()[31] & 0xc0, 0x40);
  }
}

TEST(PrivateKeyTest, DefaultConstructedKeyFailsSafely) {
  const PrivateKey empty;
  EXPECT_TRUE(empty.Sign(AsBytes("m")).empty());
  auto shared = empty.Agree(KeyPair::Generate().public_key);
  ASSERT_FALSE(shared.has_value());
  EXPECT_TRUE(Is(shared.error(), ErrNoPrivateKey));
}

// ---- X25519 ----

TEST(X25519Test, Rfc7748Vectors) {
  struct Case {
    std::string_view scalar, u, out;
  };
  // RFC 7748 section 5.2 (the second u has bit 255 set, which X25519 ignores).
  const std::vector<Case> cases = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scalar);
    auto k = PrivateKey::Deserialize(Hex(c.scalar));
    ASSERT_TRUE(k.has_value());
    auto shared = k->Agree(PublicKey::FromU(Hex32(c.u)));
    ASSERT_TRUE(shared.has_value()) << shared.error();
    EXPECT_EQ(HexOf(shared->view()), c.out);
  }
}

TEST(X25519Test, Rfc7748IteratedVector) {
  // Section 5.2: k = u = 9, then k, u = X25519(k, u), k; values after 1 and 1000 rounds.
  std::array<uint8_t, 32> k{9}, u{9};
  for (int i = 1; i <= 1000; ++i) {
    auto key = PrivateKey::Deserialize(k);
    ASSERT_TRUE(key.has_value());
    auto out = key->Agree(PublicKey::FromU(u));
    ASSERT_TRUE(out.has_value());
    u = k;
    std::copy(out->view().begin(), out->view().end(), k.begin());
    if (i == 1) {
      EXPECT_EQ(HexOf(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(HexOf(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519Test, Rfc7748DiffieHellman) {
  // Section 6.1.
  auto alice = PrivateKey::Deserialize(
      Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  auto bob = PrivateKey::Deserialize(
      Hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  ASSERT_TRUE(alice.has_value() && bob.has_value());
  EXPECT_EQ(HexOf(alice->GetPublicKey().u()),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(HexOf(bob->GetPublicKey().u()),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto ab = alice->Agree(bob->GetPublicKey());
  auto ba = bob->Agree(alice->GetPublicKey());
  ASSERT_TRUE(ab.has_value() && ba.has_value());
  EXPECT_EQ(HexOf(ab->view()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(ab->view().size(), 32u);
  EXPECT_TRUE(*ab == *ba);
}

TEST(X25519Test, LowOrderPeerKeysAreRefused) {
  const KeyPair me = KeyPair::Generate();
  for (std::string_view u : {
           std::string_view("0000000000000000000000000000000000000000000000000000000000000000"),
           std::string_view("0100000000000000000000000000000000000000000000000000000000000000"),
           // order 8
           std::string_view("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"),
           kPMinus1Hex,
           kPHex,  // = 0 mod p
       }) {
    SCOPED_TRACE(u);
    auto shared = me.private_key.Agree(PublicKey::FromU(Hex32(u)));
    ASSERT_FALSE(shared.has_value());
    EXPECT_TRUE(Is(shared.error(), ErrAgreementFailed));
  }
}

// ---- XEdDSA ----

class XEdDsaTest : public ::testing::Test {
 protected:
  std::unique_ptr<SecureRandom> rnd_ = NewDeterministicRandom(20240611);
  KeyPair pair_ = KeyPair::Generate(*rnd_);
  Bytes message_ = ToBytes("a message to sign, with some length to it");
};

TEST_F(XEdDsaTest, SignsAndVerifiesMessagesOfAnyLength) {
  for (size_t len : {0, 1, 33, 64, 1569, 10000}) {
    SCOPED_TRACE(len);
    const Bytes msg = rnd_->Bytes(len);
    const Bytes sig = pair_.private_key.Sign(msg, *rnd_);
    ASSERT_EQ(sig.size(), kSignatureSize);
    EXPECT_TRUE(pair_.public_key.VerifySignature(msg, sig));
  }
}

TEST_F(XEdDsaTest, FreshNonceEverySignature) {
  const Bytes a = pair_.private_key.Sign(message_, *rnd_);
  const Bytes b = pair_.private_key.Sign(message_, *rnd_);
  EXPECT_NE(a, b);
  EXPECT_TRUE(pair_.public_key.VerifySignature(message_, a));
  EXPECT_TRUE(pair_.public_key.VerifySignature(message_, b));
}

TEST_F(XEdDsaTest, TamperedSignaturesMessagesAndKeysAreRefused) {
  const Bytes sig = pair_.private_key.Sign(message_, *rnd_);
  ASSERT_TRUE(pair_.public_key.VerifySignature(message_, sig));

  for (size_t i = 0; i < sig.size(); ++i) {
    for (uint8_t bit : {0x01, 0x80}) {
      SCOPED_TRACE(::testing::Message() << "byte " << i << " bit " << int(bit));
      Bytes bad = sig;
      bad[i] ^= bit;
      EXPECT_FALSE(pair_.public_key.VerifySignature(message_, bad));
    }
  }
  for (size_t i : {size_t{0}, message_.size() / 2, message_.size() - 1}) {
    SCOPED_TRACE(i);
    Bytes bad = message_;
    bad[i] ^= 1;
    EXPECT_FALSE(pair_.public_key.VerifySignature(bad, sig));
  }
  EXPECT_FALSE(pair_.public_key.VerifySignature(Bytes(message_.begin(), message_.end() - 1), sig));
  EXPECT_FALSE(KeyPair::Generate(*rnd_).public_key.VerifySignature(message_, sig));
  auto u = pair_.public_key.u();
  u[0] ^= 1;
  EXPECT_FALSE(PublicKey::FromU(u).VerifySignature(message_, sig));
}

TEST_F(XEdDsaTest, MalformedSignaturesAreRefused) {
  const Bytes sig = pair_.private_key.Sign(message_, *rnd_);
  struct Case {
    std::string name;
    Bytes sig;
  };
  Bytes s_high = sig;
  s_high[63] |= 0x20;  // s >= 2^253
  const std::vector<Case> cases = {
      {"empty", {}},
      {"63 bytes", Bytes(sig.begin(), sig.end() - 1)},
      {"65 bytes",
       [&] {
         Bytes b = sig;
         b.push_back(0);
         return b;
       }()},
      {"s with bit 253 set", s_high},
      {"all zero", Bytes(64, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(pair_.public_key.VerifySignature(message_, c.sig));
  }
}

// s + q: the same scalar mod q, still below 2^253. libsignal reduces s instead of refusing it
// (plain Ed25519 would refuse), so such a signature verifies.
Bytes AddGroupOrder(Bytes sig) {
  const Bytes q =
      HexDecode("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010").value();
  const uint8_t sign = sig[63] & 0x80;
  sig[63] &= 0x7f;
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    const unsigned v = sig[32 + i] + q[i] + carry;
    sig[32 + i] = static_cast<uint8_t>(v);
    carry = v >> 8;
  }
  sig[63] |= sign;
  return sig;
}

TEST_F(XEdDsaTest, UnreducedSIsAcceptedLikeLibsignal) {
  const Bytes sig = pair_.private_key.Sign(message_, *rnd_);
  const Bytes unreduced = AddGroupOrder(sig);
  ASSERT_NE(unreduced, sig);
  ASSERT_EQ(unreduced[63] & 0x60, 0);
  EXPECT_TRUE(pair_.public_key.VerifySignature(message_, unreduced));
  // Adding q twice pushes s past 2^253: refused.
  EXPECT_FALSE(pair_.public_key.VerifySignature(message_, AddGroupOrder(unreduced)));
}

TEST_F(XEdDsaTest, NonCanonicalPublicKeysAreRefused) {
  const Bytes sig = pair_.private_key.Sign(message_, *rnd_);
  auto u = pair_.public_key.u();
  // The same key with bit 255 set: X25519 ignores that bit, libsignal's verifier masks it, and
  // we refuse it (u >= p).
  auto high = u;
  high[31] |= 0x80;
  EXPECT_FALSE(PublicKey::FromU(high).VerifySignature(message_, sig));
  for (std::string_view bad :
       {kPHex, kPMinus1Hex,
        std::string_view("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(PublicKey::FromU(Hex32(bad)).VerifySignature(message_, sig));
  }
}

// A signature is a plain Ed25519 signature by the Edwards form of the key: y from u, the sign
// bit from the top bit of the signature's last byte, which is cleared for Ed25519.
TEST_F(XEdDsaTest, VerifiesAsEd25519UnderOpenSsl) {
  int sign_bits[2] = {0, 0};
  for (int i = 0; i < 32; ++i) {
    SCOPED_TRACE(i);
    const KeyPair pair = KeyPair::Generate(*rnd_);
    const Bytes msg = rnd_->Bytes(static_cast<size_t>(i * 7));
    Bytes sig = pair.private_key.Sign(msg, *rnd_);
    auto y = xeddsa::MontgomeryToEdwardsY(pair.public_key.u());
    ASSERT_TRUE(y.has_value());
    std::array<uint8_t, 32> ed = *y;
    const int sign = sig[63] >> 7;
    sign_bits[sign]++;
    ed[31] |= static_cast<uint8_t>(sign << 7);
    sig[63] &= 0x7f;

    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, ed.data(), ed.size()),
        EVP_PKEY_free);
    ASSERT_TRUE(pkey);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()), 1);
  }
  // Both sign bits occurred, so the sign-bit handling was exercised both ways.
  EXPECT_GT(sign_bits[0], 0);
  EXPECT_GT(sign_bits[1], 0);
}

TEST(MontgomeryToEdwardsTest, KnownPointsAndRefusals) {
  // The base point u = 9 maps to the Ed25519 base point y = 4/5.
  auto y = xeddsa::MontgomeryToEdwardsY(Hex32("09"));
  ASSERT_TRUE(y.has_value());
  EXPECT_EQ(HexOf(*y), "5866666666666666666666666666666666666666666666666666666666666666");
  // u = 0 maps to y = -1.
  y = xeddsa::MontgomeryToEdwardsY(Hex32("00"));
  ASSERT_TRUE(y.has_value());
  EXPECT_EQ(HexOf(*y), kPMinus1Hex);
  EXPECT_FALSE(xeddsa::MontgomeryToEdwardsY(Hex32(kPMinus1Hex)).has_value());  // u = -1
  EXPECT_FALSE(xeddsa::MontgomeryToEdwardsY(Hex32(kPHex)).has_value());
  EXPECT_FALSE(xeddsa::MontgomeryToEdwardsY(
                   Hex32("0900000000000000000000000000000000000000000000000000000000000080"))
                   .has_value());
}

// Keys with a small-order component never come from honest key generation, but libsignal's
// verifier accepts signatures by them when the equation holds; ours must judge them the same
// way (the interop test checks the same signatures against libsignal).
TEST(XEdDsaTorsionTest, AcceptsValidSignaturesByKeysWithSmallOrderComponents) {
  auto rnd = NewDeterministicRandom(99);
  const testing::EdPoint t8 = testing::Order8Point();
  ASSERT_EQ(testing::EdMulSmall(t8, 8), testing::kEdIdentity);
  ASSERT_NE(testing::EdMulSmall(t8, 4), testing::kEdIdentity);
  const Bytes msg = ToBytes("torsion");
  struct Case {
    std::string name;
    testing::EdPoint torsion;
    bool zero_scalar;
    bool force_sign_bit;
  };
  const std::vector<Case> cases = {
      {"order 8 component", t8, false, false},
      {"order 4 component", testing::EdMulSmall(t8, 2), false, false},
      {"order 2 component", testing::EdMulSmall(t8, 4), false, false},
      {"pure order 8 key", t8, true, false},
      {"u = 0 key", testing::EdMulSmall(t8, 4), true, false},
      {"u = 0 key, sign bit set", testing::EdMulSmall(t8, 4), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 4; ++i) {
      const auto crafted =
          testing::CraftTorsionSignature(c.torsion, msg, *rnd, c.zero_scalar, c.force_sign_bit);
      const PublicKey key = PublicKey::FromU(crafted.u);
      EXPECT_TRUE(key.VerifySignature(msg, crafted.signature));
      Bytes bad = crafted.signature;
      bad[5] ^= 4;
      EXPECT_FALSE(key.VerifySignature(msg, bad));
      // A key of small order alone binds a signature to almost nothing (h·A takes at most 8
      // values), so a wrong message is only refused when the key has a prime-order part.
      if (!c.zero_scalar) {
        EXPECT_FALSE(key.VerifySignature(ToBytes("other"), crafted.signature));
      }
    }
  }
}

// ---- The conversion cache behind verification ----

// A Montgomery u whose conversion succeeds but whose Edwards y is not on the curve (u is a point
// of the twist): kept by the cache, refused by every verification.
std::array<uint8_t, 32> TwistU() {
  for (uint8_t v = 2; v < 200; ++v) {
    const std::array<uint8_t, 32> u = {v};
    auto y = xeddsa::MontgomeryToEdwardsY(u);
    std::array<uint8_t, 32> twice;
    if (y && crypto_core_ed25519_add(twice.data(), y->data(), y->data()) != 0) return u;
  }
  ADD_FAILURE() << "no twist point below 200";
  return {};
}

// Every verdict through the cache (on the call that converts and on the one that finds the key)
// matches the uncached path and the expected one, and only keys that convert are kept.
TEST(XEdDsaKeyCacheTest, CachedAndUncachedVerdictsAgree) {
  auto rnd = NewDeterministicRandom(77);
  const Bytes msg = ToBytes("cached keys");
  // Honest keys with both sign bits, so the cached y never carries a sign of its own.
  std::vector<KeyPair> pairs;
  std::vector<Bytes> sigs;
  bool seen[2] = {false, false};
  while (!seen[0] || !seen[1] || pairs.size() < 3) {
    pairs.push_back(KeyPair::Generate(*rnd));
    sigs.push_back(pairs.back().private_key.Sign(msg, *rnd));
    seen[sigs.back()[63] >> 7] = true;
  }
  auto flip = [](Bytes b, size_t i, uint8_t bit) {
    b[i] ^= bit;
    return b;
  };
  const auto u = pairs[0].public_key.u();
  auto high = u;
  high[31] |= 0x80;  // the same key to X25519, not to us
  auto middle = u;
  middle[16] ^= 1;  // another canonical u, sharing the cached key's first bytes
  const auto crafted = testing::CraftTorsionSignature(testing::Order8Point(), msg, *rnd);
  const auto u_zero =
      testing::CraftTorsionSignature(testing::EdMulSmall(testing::Order8Point(), 4), msg, *rnd,
                                     /*zero_scalar=*/true, /*force_sign_bit=*/true);

  struct Case {
    std::string name;
    std::array<uint8_t, 32> u;
    Bytes msg;
    Bytes sig;
    bool valid;
    bool converts;
  };
  std::vector<Case> cases = {
      {"valid", u, msg, sigs[0], true, true},
      {"same key again", u, msg, sigs[0], true, true},
      {"cached key, wrong signature", u, msg, flip(sigs[0], 3, 1), false, true},
      {"cached key, sign bit flipped", u, msg, flip(sigs[0], 63, 0x80), false, true},
      {"cached key, other message", u, ToBytes("other"), sigs[0], false, true},
      {"cached key, other key's signature", u, msg, sigs[1], false, true},
      {"bit 255 set on a cached key", high, msg, sigs[0], false, false},
      {"one bit off a cached key", middle, msg, sigs[0], false, true},
      {"u = p - 1", Hex32(kPMinus1Hex), msg, sigs[0], false, false},
      {"u = p", Hex32(kPHex), msg, sigs[0], false, false},
      {"u all ones", Hex32(std::string(64, 'f')), msg, sigs[0], false, false},
      {"u on the twist", TwistU(), msg, sigs[0], false, true},
      {"key with an order 8 component", crafted.u, msg, crafted.signature, true, true},
      {"u = 0 with the sign bit set", u_zero.u, msg, u_zero.signature, true, true},
  };
  for (size_t i = 0; i < pairs.size(); ++i) {
    cases.push_back({"sign bit " + std::to_string(sigs[i][63] >> 7), pairs[i].public_key.u(), msg,
                     sigs[i], true, true});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(xeddsa::VerifyUncached(c.u, c.msg, c.sig), c.valid);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      EXPECT_EQ(xeddsa::Verify(c.u, c.msg, c.sig), c.valid);
      EXPECT_EQ(xeddsa::KeyCacheHolds(c.u), c.converts);
    }
  }
}

// Far more keys than the cache keeps: entries are evicted, and a key verified again after its
// entry went is converted again with the same verdicts.
TEST(XEdDsaKeyCacheTest, EvictedKeysAreConvertedAgain) {
  auto rnd = NewDeterministicRandom(78);
  const Bytes msg = ToBytes("many keys");
  struct Signed {
    std::array<uint8_t, 32> u;
    Bytes sig;
  };
  std::vector<Signed> all;
  for (size_t i = 0; i < 4 * xeddsa::kKeyCacheCapacity; ++i) {
    const KeyPair pair = KeyPair::Generate(*rnd);
    all.push_back({pair.public_key.u(), pair.private_key.Sign(msg, *rnd)});
  }
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    for (size_t i = 0; i < all.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(xeddsa::Verify(all[i].u, msg, all[i].sig));
      ASSERT_TRUE(xeddsa::KeyCacheHolds(all[i].u));
      Bytes bad = all[i].sig;
      bad[40] ^= 0x10;
      ASSERT_FALSE(xeddsa::Verify(all[i].u, msg, bad));
    }
    size_t held = 0;
    for (const auto& s : all) held += xeddsa::KeyCacheHolds(s.u) ? 1 : 0;
    EXPECT_LE(held, xeddsa::kKeyCacheCapacity);
    EXPECT_GT(held, 0u);
  }
}

// Threads verifying by overlapping keys, more of them than the cache keeps, so entries are
// written while other threads read them; every verdict stays right (run under TSan too).
TEST(XEdDsaKeyCacheTest, ConcurrentVerificationsKeepTheirVerdicts) {
  auto rnd = NewDeterministicRandom(79);
  const Bytes msg = ToBytes("shared keys");
  struct Signed {
    std::array<uint8_t, 32> u;
    Bytes good;
    Bytes bad;
  };
  std::vector<Signed> all;
  for (size_t i = 0; i < xeddsa::kKeyCacheCapacity + 64; ++i) {
    const KeyPair pair = KeyPair::Generate(*rnd);
    Bytes good = pair.private_key.Sign(msg, *rnd);
    Bytes bad = good;
    bad[i % 32] ^= 1;
    all.push_back({pair.public_key.u(), std::move(good), std::move(bad)});
  }
  // Keys that never convert, mixed in.
  all.push_back({Hex32(kPMinus1Hex), all[0].good, all[0].good});
  all.push_back({Hex32(kPHex), all[1].good, all[1].good});

  constexpr int kThreads = 8;
  constexpr size_t kPerThread = 300;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (size_t n = 0; n < kPerThread; ++n) {
        // Neighbouring threads walk overlapping stretches of the keys.
        const size_t i = (static_cast<size_t>(t) * 37 + n) % all.size();
        const bool converts = i < all.size() - 2;
        if (xeddsa::Verify(all[i].u, msg, all[i].good) != converts) wrong++;
        if (xeddsa::Verify(all[i].u, msg, all[i].bad)) wrong++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_FALSE(xeddsa::KeyCacheHolds(Hex32(kPMinus1Hex)));
  EXPECT_FALSE(xeddsa::KeyCacheHolds(Hex32(kPHex)));
}

}  // namespace
}  // namespace vostrel::sigproto
