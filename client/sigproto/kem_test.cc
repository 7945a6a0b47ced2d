/*
 * Checks the type-tagged KEM wrapper from outside: what serialized keys look like, that both sides
 * derive the same secret, and which error each malformed input gives. Fixed generator seeds make
 * the keys, and so the outcomes, the same on each run. The fixture's generator first makes the key
 * pair and then supplies the randomness for encapsulation, so its state moves on within a test.
 * Refusals are checked by sentinel, and by exact text where the text does not depend on key or
 * ciphertext bytes.
 */
#include "client/sigproto/kem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/random.h"

namespace vostrel::sigproto::kem {
namespace {

class KemTest : public ::testing::Test {
 protected:
  // Runs anew for each fixture test, so each starts from the same pair and the same generator
  // position, whatever the other tests drew.
  void SetUp() override {
    rnd_ = NewDeterministicRandom(7);
    kp_ = KeyPair::Generate(*rnd_);
  }
  std::unique_ptr<SecureRandom> rnd_;
  KeyPair kp_;
};

TEST_F(KemTest, SerializedFormsCarryTheTypeByte) {
  const Bytes pk = kp_.public_key.Serialize();
  ASSERT_EQ(pk.size(), 1 + kKyber1024PublicKeySize);
  EXPECT_EQ(pk[0], kKyber1024);
  const Secret sk = kp_.secret_key.Serialize();
  // 1 + 3168 = 3169 bytes.
  ASSERT_EQ(sk.size(), 1 + kKyber1024SecretKeySize);
  EXPECT_EQ(sk.view()[0], kKyber1024);

  auto pk2 = PublicKey::Deserialize(pk);
  ASSERT_TRUE(pk2.has_value()) << pk2.error();
  EXPECT_EQ(*pk2, kp_.public_key);
  EXPECT_EQ(pk2->Serialize(), pk);
  auto sk2 = SecretKey::Deserialize(sk.view());
  ASSERT_TRUE(sk2.has_value()) << sk2.error();
  EXPECT_TRUE(sk2->Serialize() == sk);

  // The secret key embeds the public key after the 1536-byte IND-CPA secret.
  EXPECT_TRUE(std::equal(pk.begin() + 1, pk.end(), sk.view().begin() + 1 + 1536));

  // The same random bytes give the same keys.
  auto again = NewDeterministicRandom(7);
  // Needs a fresh generator with seed 7: rnd_ has already given out the bytes that kp_ was made
  // from and would now produce another pair.
  const KeyPair kp2 = KeyPair::Generate(*again);
  EXPECT_EQ(kp2.public_key, kp_.public_key);
}

// Both keys pass through their serialized form first, so a byte lost or moved by Serialize or
// Deserialize would show up as differing secrets.
TEST_F(KemTest, EncapsulateDecapsulateThroughSerializedKeys) {
  auto pk = PublicKey::Deserialize(kp_.public_key.Serialize());
  auto sk = SecretKey::Deserialize(kp_.secret_key.Serialize().view());
  ASSERT_TRUE(pk.has_value() && sk.has_value());
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    auto enc = Encapsulate(*pk, *rnd_);
    ASSERT_TRUE(enc.has_value()) << enc.error();
    ASSERT_EQ(enc->ciphertext.size(), 1 + kKyber1024CiphertextSize);
    EXPECT_EQ(enc->ciphertext[0], kKyber1024);
    ASSERT_EQ(enc->shared_secret.size(), kSharedSecretSize);
    auto ss = Decapsulate(*sk, enc->ciphertext);
    ASSERT_TRUE(ss.has_value()) << ss.error();
    EXPECT_TRUE(*ss == enc->shared_secret);

    // A damaged ciphertext of the right form is no error: it gives an unrelated secret.
    Bytes damaged = enc->ciphertext;
    // The 1 skips the type byte, whose change would be an error instead. The rounds flip one bit
    // at offsets 1, 301, 601, 901 and 1201, all inside the 1569 bytes.
    damaged[1 + i * 300] ^= 0x10;
    auto rejected = Decapsulate(*sk, damaged);
    ASSERT_TRUE(rejected.has_value()) << rejected.error();
    EXPECT_FALSE(*rejected == enc->shared_secret);
  }
}

TEST(KemDeserializeTest, RefusesOtherTypesAndLengths) {
  auto rnd = NewDeterministicRandom(8);
  const KeyPair kp = KeyPair::Generate(*rnd);
  const Bytes pk = kp.public_key.Serialize();
  const Secret sk_secret = kp.secret_key.Serialize();
  // A plain copy, so that the two helpers below can edit secret and public keys alike.
  const Bytes sk(sk_secret.view().begin(), sk_secret.view().end());
  auto retyped = [](Bytes b, uint8_t t) {
    b[0] = t;
    return b;
  };
  // Cuts or zero-pads at the end. The type byte stays in front, so the input passes the type check
  // and reaches the length check.
  auto resized = [](Bytes b, size_t n) {
    b.resize(n, 0);
    return b;
  };
  struct Case {
    const char* name;
    bool secret;
    Bytes data;
    // Points at the namespace-level sentinel that the error must wrap.
    const Error* sentinel;
    const char* text;
  };
  // A null text marks the raw key: its first key byte is read as the type, so the message depends
  // on the key. The public key offered as a secret key has the right type byte, so its length of
  // 1569 is what gives it away.
  const Case cases[] = {
      {"empty public key", false, {}, &ErrBadKeyLength, "sigproto: empty KEM public key"},
      {"Curve25519 type", false, retyped(pk, 0x05), &ErrBadKeyType, "sigproto: bad KEM key type 5"},
      {"ML-KEM type", false, retyped(pk, 0x0A), &ErrBadKeyType, "sigproto: bad KEM key type 10"},
      {"type byte alone", false, Bytes{0x08}, &ErrBadKeyLength,
       "sigproto: bad KEM public key length 1 (want 1569)"},
      {"raw key without type byte", false, Bytes(pk.begin() + 1, pk.end()), &ErrBadKeyType,
       nullptr},
      {"public key one short", false, resized(pk, 1568), &ErrBadKeyLength,
       "sigproto: bad KEM public key length 1568 (want 1569)"},
      {"public key one long", false, resized(pk, 1570), &ErrBadKeyLength,
       "sigproto: bad KEM public key length 1570 (want 1569)"},
      {"public key as secret key", true, pk, &ErrBadKeyLength,
       "sigproto: bad KEM secret key length 1569 (want 3169)"},
      {"empty secret key", true, {}, &ErrBadKeyLength, "sigproto: empty KEM secret key"},
      {"secret key of another type", true, retyped(sk, 0x07), &ErrBadKeyType,
       "sigproto: bad KEM key type 7"},
      {"secret key one short", true, resized(sk, 3168), &ErrBadKeyLength,
       "sigproto: bad KEM secret key length 3168 (want 3169)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two Deserialize calls return different Result types, so the error is copied out here and
    // checked in one place. The initial value is overwritten on both paths.
    Error err("none");
    if (c.secret) {
      auto r = SecretKey::Deserialize(c.data);
      ASSERT_FALSE(r.has_value());
      err = r.error();
    } else {
      auto r = PublicKey::Deserialize(c.data);
      ASSERT_FALSE(r.has_value());
      err = r.error();
    }
    EXPECT_TRUE(Is(err, *c.sentinel)) << err;
    if (c.text != nullptr) {
      EXPECT_EQ(err.Text(), c.text);
    }
  }
}

TEST_F(KemTest, DecapsulateRefusesMalformedCiphertexts) {
  auto enc = Encapsulate(kp_.public_key, *rnd_);
  ASSERT_TRUE(enc.has_value());
  // A reference into enc, which therefore has to stay alive and unchanged while the cases are
  // built.
  const Bytes& ct = enc->ciphertext;
  Bytes other_type = ct;
  other_type[0] = 0x0A;
  struct Case {
    const char* name;
    Bytes data;
    const char* text;
  };
  // These cases share one sentinel, so the text is what shows which check refused the input. For
  // the raw ciphertext the reported type is a ciphertext byte, hence no fixed text.
  const Case cases[] = {
      {"empty", {}, "sigproto: empty KEM ciphertext"},
      {"other type", other_type, "sigproto: bad KEM ciphertext type 10 (key type 8)"},
      {"raw ciphertext without type byte", Bytes(ct.begin() + 1, ct.end()), nullptr},
      {"truncated", Bytes(ct.begin(), ct.end() - 1),
       "sigproto: bad KEM ciphertext length 1568 (want 1569)"},
      {"one byte more",
       [&] {
         Bytes b = ct;
         b.push_back(0);
         return b;
       }(),
       "sigproto: bad KEM ciphertext length 1570 (want 1569)"},
      {"type byte alone", Bytes{0x08}, "sigproto: bad KEM ciphertext length 1 (want 1569)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Decapsulate(kp_.secret_key, c.data);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrBadCiphertext)) << r.error();
    if (c.text != nullptr) {
      EXPECT_EQ(r.error().Text(), c.text);
    }
  }
}

// Keys that were never generated or deserialized are refused instead of being read past their
// (empty) storage.
TEST_F(KemTest, EmptyKeyObjectsAreRefused) {
  // A default-constructed key has a raw size of 0, not 1568.
  auto enc = Encapsulate(PublicKey{}, *rnd_);
  ASSERT_FALSE(enc.has_value());
  EXPECT_TRUE(Is(enc.error(), ErrBadKeyLength));
  EXPECT_EQ(enc.error().Text(), "sigproto: empty KEM public key");

  // The ciphertext is a valid one, so the refusal below can come from the empty secret key alone.
  auto good = Encapsulate(kp_.public_key, *rnd_);
  ASSERT_TRUE(good.has_value());
  auto ss = Decapsulate(SecretKey{}, good->ciphertext);
  ASSERT_FALSE(ss.has_value());
  EXPECT_TRUE(Is(ss.error(), ErrBadKeyLength));
  EXPECT_EQ(ss.error().Text(), "sigproto: empty KEM secret key");
}

}  // namespace
}  // namespace vostrel::sigproto::kem
