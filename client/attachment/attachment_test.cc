#include "client/attachment/attachment.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>

#include "base/format.h"

namespace vostrel::attachment {
namespace {

Bytes Flip(Bytes b, size_t i, uint8_t mask = 0x01) {
  b[i] ^= mask;
  return b;
}

Bytes KeyOf(const Sealed& s) { return Bytes(s.Key.view().begin(), s.Key.view().end()); }

class AttachmentOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Seal(ToBytes(plaintext_));
    ASSERT_TRUE(s) << s.error();
    sealed_ = std::move(*s);
    key_ = KeyOf(sealed_);
  }
  const std::string plaintext_ = "a small file with some bytes in it";
  Sealed sealed_;
  Bytes key_;
};

TEST_F(AttachmentOpenTest, RoundTrip) {
  EXPECT_EQ(sealed_.Ciphertext.size(), plaintext_.size() + 16);
  EXPECT_EQ(sealed_.PlaintextSize, static_cast<int64_t>(plaintext_.size()));
  EXPECT_EQ(sealed_.Key.size(), 32u);
  EXPECT_EQ(sealed_.Nonce.size(), 12u);
  EXPECT_EQ(sealed_.Digest.size(), 32u);
  auto got = Open(sealed_.Ciphertext, key_, sealed_.Nonce, sealed_.Digest);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(AsString(*got), plaintext_);
}

TEST_F(AttachmentOpenTest, AnyFlippedBitIsADigestMismatch) {
  for (size_t i = 0; i < sealed_.Ciphertext.size(); ++i) {
    for (uint8_t mask : {0x01, 0x80}) {
      SCOPED_TRACE(Sprintf("byte %d mask %x", i, mask));
      auto got = Open(Flip(sealed_.Ciphertext, i, mask), key_, sealed_.Nonce, sealed_.Digest);
      ASSERT_FALSE(got);
      EXPECT_TRUE(Is(got.error(), ErrDigestMismatch));
      EXPECT_EQ(got.error().Text(), "attachment: digest mismatch");
    }
  }
}

TEST_F(AttachmentOpenTest, TamperAndSizeTable) {
  Bytes truncated(sealed_.Ciphertext.begin(), sealed_.Ciphertext.end() - 1);
  Bytes extended = sealed_.Ciphertext;
  extended.push_back(0);
  const char* kDecrypt = "attachment: decrypt: cipher: message authentication failed";
  const struct {
    const char* name;
    Bytes sealed, key, nonce, digest;
    const char* want;  // null: ErrDigestMismatch
  } cases[] = {
      {"flipped digest", sealed_.Ciphertext, key_, sealed_.Nonce, Flip(sealed_.Digest, 31),
       nullptr},
      {"truncated sealed bytes", truncated, key_, sealed_.Nonce, sealed_.Digest, nullptr},
      {"extended sealed bytes", extended, key_, sealed_.Nonce, sealed_.Digest, nullptr},
      {"other key", sealed_.Ciphertext, Flip(key_, 0), sealed_.Nonce, sealed_.Digest, kDecrypt},
      {"other nonce", sealed_.Ciphertext, key_, Flip(sealed_.Nonce, 11), sealed_.Digest, kDecrypt},
      // The key is checked first, even when nonce and digest are wrong too.
      {"31-byte key", sealed_.Ciphertext, Bytes(31), Bytes(3), Bytes(),
       "attachment: key is 31 bytes, want 32"},
      {"33-byte key", sealed_.Ciphertext, Bytes(33), sealed_.Nonce, sealed_.Digest,
       "attachment: key is 33 bytes, want 32"},
      {"empty nonce", sealed_.Ciphertext, key_, Bytes(), Bytes(),
       "attachment: nonce is 0 bytes, want 12"},
      {"16-byte nonce", sealed_.Ciphertext, key_, Bytes(16), sealed_.Digest,
       "attachment: nonce is 16 bytes, want 12"},
      {"empty digest", sealed_.Ciphertext, key_, sealed_.Nonce, Bytes(),
       "attachment: digest is 0 bytes, want 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Open(c.sealed, c.key, c.nonce, c.digest);
    ASSERT_FALSE(got);
    if (c.want == nullptr) {
      EXPECT_TRUE(Is(got.error(), ErrDigestMismatch)) << got.error();
    } else {
      EXPECT_FALSE(Is(got.error(), ErrDigestMismatch));
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
}

TEST(AttachmentSealTest, EmptyPlaintext) {
  auto s = Seal({});
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->Ciphertext.size(), 16u);
  EXPECT_EQ(s->PlaintextSize, 0);
  auto got = Open(s->Ciphertext, KeyOf(*s), s->Nonce, s->Digest);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->empty());
}

TEST(AttachmentSealTest, FreshKeyAndNonceEachTime) {
  const Bytes plain = ToBytes("same bytes");
  auto a = Seal(plain);
  auto b = Seal(plain);
  ASSERT_TRUE(a && b);
  EXPECT_NE(KeyOf(*a), KeyOf(*b));
  EXPECT_NE(a->Nonce, b->Nonce);
  EXPECT_NE(a->Ciphertext, b->Ciphertext);
  EXPECT_NE(a->Digest, b->Digest);
}

Bytes Sha256(const Bytes& b) {
  Bytes out(32);
  SHA256(b.data(), b.size(), out.data());
  return out;
}

// Sealed bytes too short to hold a tag, whose digest matches, fail as a decryption.
TEST(AttachmentOpenBytesTest, ShorterThanTagIsADecryptionError) {
  const Bytes sealed = ToBytes("short");
  auto got = Open(sealed, Bytes(32), Bytes(12), Sha256(sealed));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "attachment: decrypt: cipher: message authentication failed");
}

// AES-256-GCM test case 14 of the GCM submission (zero key, zero IV, 16 zero bytes): the sealed
// form is the standard ciphertext followed by the standard tag.
TEST(AttachmentOpenBytesTest, StandardGcmVector) {
  Bytes sealed = *HexDecode(
      "cea7403d4d606b6e074ec5d3baf39d18"
      "d0d1c8a799996bf0265b98b5d48ab919");
  auto got = Open(sealed, Bytes(32), Bytes(12), Sha256(sealed));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, Bytes(16));
}

TEST(AttachmentSealTest, DeterministicSourceGivesKnownAnswer) {
  // Key and nonce come from the injected source; the result must open with exactly them.
  auto rnd = NewDeterministicRandom(7);
  auto s = Seal(ToBytes("known"), *rnd);
  ASSERT_TRUE(s);
  auto again = NewDeterministicRandom(7);
  Bytes key = again->Bytes(32);
  Bytes nonce = again->Bytes(12);
  EXPECT_EQ(KeyOf(*s), key);
  EXPECT_EQ(s->Nonce, nonce);
  auto got = Open(s->Ciphertext, key, nonce, s->Digest);
  ASSERT_TRUE(got);
  EXPECT_EQ(AsString(*got), "known");
}

}  // namespace
}  // namespace vostrel::attachment
