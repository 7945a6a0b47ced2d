#include "client/backup/box.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "base/random.h"
#include "client/backup/internal.h"
#include "client/backup/labels.h"
#include "proto/backup/v1/records.h"

namespace vostrel::backup {
namespace {

Bytes Hex(std::string_view h) { return HexDecode(h).value(); }
Bytes View(const Secret& s) { return Bytes(s.view().begin(), s.view().end()); }
Bytes Range(uint8_t first, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}
Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

void ExpectCannotOpen(const Result<Secret>& r) {
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCannotOpen));
  EXPECT_EQ(r.error().Text(), "backup: this cannot be opened with this device's key");
}

class BackupBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recipient_ = NewKeyPair(*random_).value();
    other_ = NewKeyPair(*random_).value();
  }
  std::unique_ptr<SecureRandom> random_ = NewDeterministicRandom(42);
  KeyPair recipient_;
  KeyPair other_;
};

TEST_F(BackupBoxTest, MatchesTheKnownBox) {
  // Computed independently (Python `cryptography`): the organisation key of seed 00..1f, the
  // one-time key 40..5f, the seed-wrap label and WrapAAD("w", 1, "u", 7).
  const KeyPair org = OrgKey(Range(0, 32)).value();
  const KeyPair one_time = KeyPairFromPrivate(Range(0x40, 32)).value();
  const Bytes plaintext = Str("a seed of thirty-two bytes......");
  const Bytes want =
      Hex("0a210579a631eede1bf9c98f12032cdeadd0e7a079398fc786b88cc846ec89af85a51a123068aaca284c17ce"
          "bd07341277f7efd9ff6fa0096dda4d145a93d606c739560269e3626e11bddc30712efc4793a467a42a");
  auto box = internal::SealWith(one_time.Private.view(), one_time.Public, org.Public,
                                kSeedWrapLabel, WrapAAD("w", 1, "u", 7), plaintext);
  ASSERT_TRUE(box.has_value()) << box.error();
  EXPECT_EQ(*box, want);
  auto opened = Open(org, kSeedWrapLabel, WrapAAD("w", 1, "u", 7), want);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(View(*opened), plaintext);
}

TEST_F(BackupBoxTest, OpensForTheRecipientUnderEachUse) {
  const struct {
    std::string name;
    std::string_view label;
    Bytes aad;
    Bytes plaintext;
  } cases[] = {
      {"seed wrap", kSeedWrapLabel, WrapAAD("ws", 3, "user", 12), Range(0, 32)},
      {"previous seed", kPreviousSeedLabel, PreviousSeedAAD("ws", 4), Range(9, 32)},
      {"restore grant", kRestoreGrantLabel, GrantAAD("ws", "user", 2), Bytes(5000, 0xAB)},
      {"empty plaintext", kSeedWrapLabel, WrapAAD("ws", 1, "u", 1), {}},
      {"empty associated data", kSeedWrapLabel, {}, Range(1, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto box = Seal(recipient_.Public, c.label, c.aad, c.plaintext, *random_);
    ASSERT_TRUE(box.has_value()) << box.error();
    auto decoded = backuppb::DecodeSealedBox(*box).value();
    EXPECT_EQ(decoded.ephemeral_public.size(), kPublicKeySize);
    EXPECT_EQ(decoded.ciphertext.size(), c.plaintext.size() + 16);
    auto opened = Open(recipient_, c.label, c.aad, *box);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(View(*opened), c.plaintext);
  }
}

TEST_F(BackupBoxTest, SealingTwiceGivesTwoBoxes) {
  const Bytes aad = WrapAAD("ws", 1, "u", 1);
  auto a = Seal(recipient_.Public, kSeedWrapLabel, aad, Range(0, 32));
  auto b = Seal(recipient_.Public, kSeedWrapLabel, aad, Range(0, 32));
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  EXPECT_NE(backuppb::DecodeSealedBox(*a)->ephemeral_public,
            backuppb::DecodeSealedBox(*b)->ephemeral_public);
}

TEST_F(BackupBoxTest, RefusesEveryOtherLabelKeyOrAssociatedData) {
  const Bytes aad = WrapAAD("ws", 3, "user", 12);
  const Bytes box = Seal(recipient_.Public, kSeedWrapLabel, aad, Range(0, 32), *random_).value();
  const struct {
    std::string name;
    const KeyPair* key;
    std::string_view label;
    Bytes aad;
  } cases[] = {
      {"previous-seed label", &recipient_, kPreviousSeedLabel, aad},
      {"grant label", &recipient_, kRestoreGrantLabel, aad},
      {"label one byte shorter", &recipient_, kSeedWrapLabel.substr(1), aad},
      {"other version", &recipient_, kSeedWrapLabel, WrapAAD("ws", 4, "user", 12)},
      {"other device", &recipient_, kSeedWrapLabel, WrapAAD("ws", 3, "user", 13)},
      {"other user", &recipient_, kSeedWrapLabel, WrapAAD("ws", 3, "usez", 12)},
      {"other workspace", &recipient_, kSeedWrapLabel, WrapAAD("wt", 3, "user", 12)},
      {"same fields for another use", &recipient_, kSeedWrapLabel, GrantAAD("ws", "user", 12)},
      {"no associated data", &recipient_, kSeedWrapLabel, {}},
      {"other key pair", &other_, kSeedWrapLabel, aad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectCannotOpen(Open(*c.key, c.label, c.aad, box));
  }
  // The right key pair still opens it.
  EXPECT_TRUE(Open(recipient_, kSeedWrapLabel, aad, box).has_value());
}

TEST_F(BackupBoxTest, RefusesEveryChangedByteAndEveryMalformedBox) {
  const Bytes aad = GrantAAD("ws", "user", 2);
  const Bytes box =
      Seal(recipient_.Public, kRestoreGrantLabel, aad, Range(0, 40), *random_).value();
  for (size_t i = 0; i < box.size(); ++i) {
    for (uint8_t flip : {0x01, 0x80}) {
      SCOPED_TRACE(testing::Message() << "byte " << i << " ^ " << int(flip));
      Bytes changed = box;
      changed[i] ^= flip;
      ExpectCannotOpen(Open(recipient_, kRestoreGrantLabel, aad, changed));
    }
  }

  const Bytes ciphertext = backuppb::DecodeSealedBox(box)->ciphertext;
  auto encode = [](Bytes eph, Bytes ct) {
    backuppb::SealedBox b;
    b.ephemeral_public = std::move(eph);
    b.ciphertext = std::move(ct);
    return backuppb::Encode(b).value();
  };
  Bytes low_order(33, 0);
  low_order[0] = kKeyType;
  const struct {
    std::string name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"not a protocol-buffer message", Str("\xff\xff\xff\xff")},
      {"truncated", Bytes(box.begin(), box.end() - 1)},
      {"trailing byte",
       [&] {
         Bytes b = box;
         b.push_back(0x01);
         return b;
       }()},
      {"32-byte one-time key",
       encode(Bytes(recipient_.Public.begin() + 1, recipient_.Public.end()), ciphertext)},
      {"low-order one-time key", encode(low_order, ciphertext)},
      {"no ciphertext", encode(backuppb::DecodeSealedBox(box)->ephemeral_public, {})},
      {"tag only", encode(backuppb::DecodeSealedBox(box)->ephemeral_public,
                          Bytes(ciphertext.end() - 16, ciphertext.end()))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectCannotOpen(Open(recipient_, kRestoreGrantLabel, aad, c.bytes));
  }
}

TEST_F(BackupBoxTest, SealRefusesARecipientKeyInTheWrongForm) {
  Bytes low_order(33, 0);
  low_order[0] = kKeyType;
  const struct {
    std::string name;
    Bytes key;
    const Error* want;
  } cases[] = {
      {"no type byte", Bytes(recipient_.Public.begin() + 1, recipient_.Public.end()),
       &ErrNotCurveKey},
      {"empty", {}, &ErrNotCurveKey},
      {"low-order point", low_order, &ErrX25519LowOrder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto box = Seal(c.key, kSeedWrapLabel, {}, Range(0, 4));
    ASSERT_FALSE(box.has_value());
    EXPECT_TRUE(Is(box.error(), *c.want)) << box.error();
  }
}

TEST(BackupAadTest, JoinsTheWordAndFieldsWithZeroBytes) {
  using namespace std::string_literals;
  const struct {
    std::string name;
    Bytes got;
    std::string want;
  } cases[] = {
      {"wrap", WrapAAD("w", 1, "u", 7), "wrap\0w\0001\0u\0007"s},
      {"wrap, large numbers", WrapAAD("ws", 4294967295u, "user", 0),
       "wrap\0ws\0004294967295\0user\0000"s},
      {"previous seed", PreviousSeedAAD("w", 10), "previous\0w\00010"s},
      {"grant", GrantAAD("w", "u", 7), "grant\0w\0u\0007"s},
      {"empty ids", GrantAAD("", "", 1), "grant\0\0\0001"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, Str(c.want));
  }
}

}  // namespace
}  // namespace vostrel::backup
