/*
 * Checks key derivation, agreement, fingerprints and recovery codes against fixed known answers,
 * then against properties such as round trips and output shape. Most fixed values hang together:
 * they start from the seed 00 01 ... 1F, whose public key is the input of the known fingerprint
 * and whose code is the base that the typing and refusal tests alter. Random cases draw from
 * deterministic sources with fixed seeds, so a failure repeats. Refusals are compared both by
 * sentinel and by exact text, so rewording an error breaks these tests.
 */
#include "client/backup/keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "base/encoding.h"
#include "base/random.h"
#include "client/backup/internal.h"

namespace vostrel::backup {
namespace {

Bytes Hex(std::string_view h) { return HexDecode(h).value(); }
// Consecutive byte values starting at `first`; the cast makes them wrap from 255 to 0.
Bytes Range(uint8_t first, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}
// Copies the secret's bytes out so that gtest can compare and print them.
Bytes View(const Secret& s) { return Bytes(s.view().begin(), s.view().end()); }

// Known answers below were computed from the format's description with Python's `cryptography`
// package, independently of this code.
constexpr std::string_view kSeedRangeOrgPrivate =
    "34a0eeeb8b252e72ac2ce15f7206c72e7da73f9df79d2dd67a1918b31e6f17a0";
// 33 bytes: the type byte 05, then the X25519 key.
constexpr std::string_view kSeedRangeOrgPublic =
    "05924871f1ae760b8a30f0945866d599d5c3eb430ce4f85866631ea85d1aae1907";
constexpr std::string_view kSeedRangeFingerprint =
    "93426 09116 40386 94521 08680 88064 66265 64628 39650 19992 74294 52839";
// The first group can be traced by hand. Bits 0 to 14 of 00 01 02 are zero, giving three 0
// symbols; bit 15 is the low bit of byte 01 and leads the fourth symbol, 10000, which is 16 and is
// written G.
constexpr std::string_view kSeedRangeCode =
    "000G-40R4-0M30-E209-185G-R38E-1W81-24GK-2GAH-C5RR-34D1-P70X-3RFG-CC6W";
constexpr std::string_view kZeroSeedCode =
    "0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-CSM7";

TEST(BackupOrgKeyTest, DerivesTheKnownKeyPairFromASeed) {
  auto pair = OrgKey(Range(0, 32));
  ASSERT_TRUE(pair.has_value()) << pair.error();
  EXPECT_EQ(View(pair->Private), Hex(kSeedRangeOrgPrivate));
  EXPECT_EQ(pair->Public, Hex(kSeedRangeOrgPublic));
  // The same seed always gives the same pair.
  auto again = OrgKey(Range(0, 32));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(View(again->Private), View(pair->Private));
  EXPECT_EQ(again->Public, pair->Public);
}

TEST(BackupSeedTest, OnlyThirtyTwoBytesAreASeed) {
  // The lengths just below and above 32 catch an inexact comparison, and 0 covers an empty seed.
  // Both functions that take a seed must refuse in the same way.
  for (size_t n : {0, 1, 31, 33, 64}) {
    SCOPED_TRACE(n);
    const Bytes seed(n, 7);
    auto pair = OrgKey(seed);
    ASSERT_FALSE(pair.has_value());
    EXPECT_TRUE(Is(pair.error(), ErrSeedSize));
    EXPECT_EQ(pair.error().Text(), "backup: a seed is 32 bytes");
    auto code = RecoveryCode(seed);
    ASSERT_FALSE(code.has_value());
    EXPECT_TRUE(Is(code.error(), ErrSeedSize));
  }
}

TEST(BackupKeyPairTest, MatchesTheX25519TestVectorsAndKeepsThePrivateKeyAsGiven) {
  // RFC 7748, section 6.1. Alice's private key is not clamped; it is stored as given.
  const Bytes alice = Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes bob = Hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto a = KeyPairFromPrivate(alice);
  auto b = KeyPairFromPrivate(bob);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(View(a->Private), alice);
  EXPECT_EQ(a->Public, Hex("058520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(b->Public, Hex("05de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));

  const Bytes shared = Hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // Each side combines its own private key with the other's 33-byte public key, so this also shows
  // that Agree drops the type byte before the X25519 step.
  auto ab = internal::Agree(alice, b->Public);
  auto ba = internal::Agree(bob, a->Public);
  ASSERT_TRUE(ab.has_value() && ba.has_value());
  EXPECT_EQ(View(*ab), shared);
  EXPECT_EQ(View(*ba), shared);
}

TEST(BackupKeyPairTest, RefusesAPrivateKeyOfAnotherLength) {
  for (size_t n : {0, 31, 33}) {
    SCOPED_TRACE(n);
    auto pair = KeyPairFromPrivate(Bytes(n, 1));
    ASSERT_FALSE(pair.has_value());
    EXPECT_TRUE(Is(pair.error(), ErrX25519PrivateKeySize));
    // The text carries the "backup: " prefix that KeyPairFromPrivate adds, while the sentinel is
    // still found through the wrapping.
    EXPECT_EQ(pair.error().Text(), "backup: x25519: a private key is 32 bytes");
  }
}

TEST(BackupKeyPairTest, DrawsFromTheRandomSource) {
  auto random = NewDeterministicRandom(1);
  // Two draws from one source must differ, which shows that each call advances it.
  auto a = NewKeyPair(*random);
  auto b = NewKeyPair(*random);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(View(a->Private), View(b->Private));
  ASSERT_EQ(a->Public.size(), kPublicKeySize);
  EXPECT_EQ(a->Public[0], kKeyType);
  // A stored private key is enough to recover the same public key.
  auto rebuilt = KeyPairFromPrivate(a->Private.view());
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_EQ(rebuilt->Public, a->Public);

  // The same source state gives the same seed; the system source gives fresh ones.
  auto r1 = NewDeterministicRandom(9);
  auto r2 = NewDeterministicRandom(9);
  EXPECT_EQ(View(NewSeed(*r1).value()), View(NewSeed(*r2).value()));
  EXPECT_EQ(NewSeed().value().size(), kSeedSize);
  EXPECT_NE(View(NewSeed().value()), View(NewSeed().value()));
}

TEST(BackupAgreeTest, RefusesPeerKeysInTheWrongFormAndLowOrderPoints) {
  const Bytes priv = Range(1, 32);
  const Bytes good = KeyPairFromPrivate(Range(50, 32)).value().Public;
  // Only the first byte differs from a good key, so the refusal can come from nothing but the type
  // check.
  Bytes wrong_type = good;
  wrong_type[0] = 0x06;
  // The u-coordinates 0 and 1 are low-order points: X25519 gives an all-zero result for them
  // whatever the private key. Both keys have the right length and type byte, so they pass Agree's
  // own check and are refused one step later.
  Bytes zero_point(33, 0);
  zero_point[0] = kKeyType;
  Bytes one_point = zero_point;
  one_point[1] = 1;
  // `want` points at the sentinel, and `text` is the full message. The X25519 refusals have no
  // "backup: " prefix here, because Agree returns them unwrapped.
  struct Case {
    std::string name;
    Bytes private_key;
    Bytes peer;
    const Error* want;
    std::string text;
  };
  const Case cases[] = {
      {"no type byte", priv, Bytes(good.begin() + 1, good.end()), &ErrNotCurveKey,
       "backup: not a Curve25519 public key"},
      {"type byte 0x06", priv, wrong_type, &ErrNotCurveKey, "backup: not a Curve25519 public key"},
      {"34 bytes", priv,
       [&] {
         Bytes b = good;
         b.push_back(0);
         return b;
       }(),
       &ErrNotCurveKey, "backup: not a Curve25519 public key"},
      {"empty", priv, {}, &ErrNotCurveKey, "backup: not a Curve25519 public key"},
      {"short private key", Range(1, 31), good, &ErrX25519PrivateKeySize,
       "x25519: a private key is 32 bytes"},
      {"point zero", priv, zero_point, &ErrX25519LowOrder,
       "x25519: the peer key is a low-order point"},
      {"point one", priv, one_point, &ErrX25519LowOrder,
       "x25519: the peer key is a low-order point"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shared = internal::Agree(c.private_key, c.peer);
    ASSERT_FALSE(shared.has_value());
    EXPECT_TRUE(Is(shared.error(), *c.want));
    EXPECT_EQ(shared.error().Text(), c.text);
  }
}

TEST(BackupFingerprintTest, IsTwelveGroupsOfFiveDigits) {
  EXPECT_EQ(Fingerprint(Hex(kSeedRangeOrgPublic)), kSeedRangeFingerprint);

  // Twelve groups: one at the start, then eleven that each follow a space.
  const std::regex shape("^[0-9]{5}( [0-9]{5}){11}$");
  std::set<std::string> seen;
  bool leading_zero = false;
  for (uint8_t i = 0; i < 200; ++i) {
    Bytes key = Range(i, 33);
    // Overwriting the first byte leaves 32 bytes that still depend on i, so the 200 keys stay
    // distinct.
    key[0] = kKeyType;
    const std::string fp = Fingerprint(key);
    ASSERT_EQ(fp.size(), kFingerprintLength);
    ASSERT_TRUE(std::regex_match(fp, shape)) << fp;
    // Looks for a zero at the start of the first group or after a space. About one group in ten
    // should begin with 0, so 2400 groups are ample to show the padding.
    leading_zero = leading_zero || fp[0] == '0' || fp.find(" 0") != std::string::npos;
    seen.insert(fp);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_TRUE(leading_zero) << "small group values are written with leading zeros";
  // Any bytes are accepted.
  EXPECT_EQ(Fingerprint({}).size(), kFingerprintLength);
}

TEST(BackupRecoveryCodeTest, WritesTheKnownCodes) {
  EXPECT_EQ(RecoveryCode(Range(0, 32)).value(), kSeedRangeCode);
  // 52 zero symbols, then the checksum.
  EXPECT_EQ(RecoveryCode(Bytes(32, 0)).value(), kZeroSeedCode);
  EXPECT_EQ(kZeroSeedCode.size(), kRecoveryCodeLength);
}

TEST(BackupRecoveryCodeTest, RoundTripsRandomSeeds) {
  auto random = NewDeterministicRandom(3);
  // The classes leave out I, L, O and U, which the writer's alphabet does not contain.
  const std::regex shape("^[0-9A-HJKMNP-TV-Z]{4}(-[0-9A-HJKMNP-TV-Z]{4}){13}$");
  for (int i = 0; i < 64; ++i) {
    const Bytes seed = random->Bytes(32);
    auto code = RecoveryCode(seed);
    ASSERT_TRUE(code.has_value());
    ASSERT_EQ(code->size(), kRecoveryCodeLength);
    ASSERT_TRUE(std::regex_match(*code, shape)) << *code;
    // The last data symbol holds the seed's last bit and four zero fill bits.
    const char last_data = (*code)[63];
    // With the fill at zero the symbol is 00000 or 10000, that is 0 or 16, written 0 or G.
    ASSERT_TRUE(last_data == '0' || last_data == 'G') << *code;
    auto back = SeedFromRecoveryCode(*code);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(View(*back), seed);
  }
}

// Replaces the character at `index` (of the canonical code) with `c`.
std::string With(std::string code, size_t index, char c) {
  code[index] = c;
  return code;
}

TEST(BackupRecoveryCodeTest, AcceptsWhatAPersonTypes) {
  const std::string code(kSeedRangeCode);
  std::string lower = code;
  // The cast is needed because std::tolower is undefined for negative char values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string spaced = code;
  for (char& c : spaced) c = c == '-' ? ' ' : c;
  std::string lines = code;
  for (size_t i = 0; i < lines.size(); ++i) {
    // The dashes stand at 4, 9, 14 and so on, so their parity alternates and the text gets both
    // tabs and line breaks.
    if (lines[i] == '-') lines[i] = i % 2 ? '\n' : '\t';
  }
  std::string bare;
  for (char c : code) {
    if (c != '-') bare.push_back(c);
  }
  // kSeedRangeCode begins "000G-40R4-0M30-E209-185G": characters 0 to 2 are "0", 20 is "1".
  ASSERT_EQ(code[20], '1');
  // Each text is another spelling of the same code, so each must give back the seed 00 01 ... 1F.
  const struct {
    std::string name;
    std::string text;
  } cases[] = {
      {"canonical", code},
      {"lower case", lower},
      {"spaces", spaced},
      {"tabs and line breaks", lines},
      {"no separators", bare},
      {"padded", "  \n" + code + "\n\t "},
      {"extra dashes", "--" + code + "--"},
      {"O for 0", With(With(code, 0, 'O'), 1, 'o')},
      {"I for 1", With(code, 20, 'I')},
      {"l for 1", With(code, 20, 'l')},
      {"dotless i for 1", code.substr(0, 20) + "\xC4\xB1" + code.substr(21)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto seed = SeedFromRecoveryCode(c.text);
    ASSERT_TRUE(seed.has_value()) << seed.error();
    EXPECT_EQ(View(*seed), Range(0, 32));
  }
}

TEST(BackupRecoveryCodeTest, RefusesEveryWrongCodeWithOneSentence) {
  const std::string code(kSeedRangeCode);
  ASSERT_EQ(code[63], 'G');  // last data symbol
  ASSERT_EQ(code[68], 'W');  // last checksum symbol
  // Changing the third symbol from 0 to 1 changes the seed; its checksum is then different
  // (checked below against the real code of the changed seed).
  const std::string changed_data = With(code, 2, '1');
  // Bit 14 is mask 0x02 of byte 1, so that byte goes from 01 to 03 and the third symbol from 0 to
  // 1.
  Bytes changed_seed = Range(0, 32);
  changed_seed[1] ^= 0x02;  // bits 10 to 14 hold the third symbol; its lowest is bit 14
  // The checksum starts at index 65, after 13 groups of four symbols and a dash each. It must
  // differ for the changed seed, or the "data symbol changed" case below would be a valid code.
  ASSERT_NE(RecoveryCode(changed_seed).value().substr(65), code.substr(65));
  ASSERT_EQ(RecoveryCode(changed_seed).value().substr(0, 64), changed_data.substr(0, 64));

  // The cases fail at different stages. Odd characters and wrong counts stop the reading loop or
  // the count check, and the last data symbols 1, H and Z (00001, 10001, 11111) each set a fill
  // bit. A wrong but legal symbol, such as the S that long s becomes, gets as far as the checksum.
  const struct {
    std::string name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"carriage return", code.substr(0, 4) + "\r\n" + code.substr(5)},
      {"letter U", With(code, 5, 'U')},
      {"punctuation", With(code, 4, '.')},
      {"underscore", With(code, 4, '_')},
      {"55 symbols", code.substr(0, 68)},
      {"57 symbols", code + "0"},
      {"two codes", code + "-" + code},
      {"last data symbol 1", With(code, 63, '1')},
      {"last data symbol H", With(code, 63, 'H')},
      {"last data symbol Z", With(code, 63, 'Z')},
      {"checksum symbol changed", With(code, 68, 'X')},
      {"data symbol changed", changed_data},
      {"non-ASCII letter", code.substr(0, 68) + "\xC3\x89"},  // É
      {"long s for another symbol", code.substr(0, 68) + "\xC5\xBF"},
      {"invalid UTF-8", code.substr(0, 68) + "\xC4"},
      {"zero byte", code.substr(0, 4) + std::string(1, '\0') + code.substr(5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto seed = SeedFromRecoveryCode(c.text);
    ASSERT_FALSE(seed.has_value());
    EXPECT_TRUE(Is(seed.error(), ErrRecoveryCode));
    // The bytes E2 80 94 are the UTF-8 form of the dash U+2014 in the message.
    EXPECT_EQ(seed.error().Text(),
              "backup: that recovery code is not right \xE2\x80\x94 check each group");
  }
}

TEST(BackupRecoveryCodeTest, ReadsLongSAsTheLetterS) {
  // A seed whose code holds an "S": typing long s (U+017F) for it upper-cases to "S".
  auto random = NewDeterministicRandom(11);
  // The first code that holds an S settles the test. The S may be a data or a checksum symbol, as
  // both are read the same way.
  for (int i = 0; i < 200; ++i) {
    const Bytes seed = random->Bytes(32);
    const std::string code = RecoveryCode(seed).value();
    const size_t at = code.find('S');
    if (at == std::string::npos) continue;
    auto back = SeedFromRecoveryCode(code.substr(0, at) + "\xC5\xBF" + code.substr(at + 1));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(View(*back), seed);
    return;
  }
  // Without this the test would pass having checked nothing if no code held an S.
  FAIL() << "no code with an S";
}

// In "exact", 10000 00001 sets bits 0 and 9, which gives 80 40. With a count of 7, 11111 11000
// sets bits 0 to 6 and gives FE, while 11111 11100 also sets bit 7, the first one past the count,
// and is refused.
TEST(BackupDecodeBitsTest, RefusesOneBitsPastTheCount) {
  const struct {
    std::string name;
    std::vector<uint8_t> symbols;
    size_t bits;
    std::optional<Bytes> want;
  } cases[] = {
      {"exact", {0b10000, 0b00001}, 10, Bytes{0x80, 0x40}},
      {"fill bits zero", {0b11111, 0b11000}, 7, Bytes{0xFE}},
      {"fill bit set", {0b11111, 0b11100}, 7, std::nullopt},
      {"last bit set past count", {0b00000, 0b00001}, 9, std::nullopt},
      {"nothing", {}, 0, Bytes{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::DecodeBits(c.symbols, c.bits), c.want);
  }
}

}  // namespace
}  // namespace vostrel::backup
