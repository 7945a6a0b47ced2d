/*
 * Checks the text encodings against fixed vectors, then the UUID forms and the behaviour of Secret
 * and Wipe. Valid input is taken in both directions. Bad input is compared by its full error text,
 * so the reported byte offsets and the wording are part of what these tests hold fixed.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "base/secret.h"
#include "base/testing/matchers.h"

namespace vostrel {
namespace {

using testkit::HasErrorText;

TEST(Base64, RoundTripsAndMatchesRfc4648) {
  // The lengths 0 to 6 cover each remainder modulo 3 twice, hence both padding forms and none.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, enc] : vectors) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(Base64Encode(AsBytes(plain)), enc);
    auto dec = Base64Decode(enc);
    ASSERT_TRUE(dec);
    EXPECT_EQ(AsString(*dec), plain);
  }
  // These 24 bits split into 62, 63, 63, 62, so the result uses only the two symbols in which the
  // url alphabet differs from the standard one.
  const uint8_t raw[] = {0xfb, 0xff, 0xfe};
  EXPECT_EQ(Base64UrlEncode(raw), "-__-");
  EXPECT_EQ(Base64UrlEncode(AsBytes("fo")), "Zm8");
  EXPECT_EQ(AsString(*Base64UrlDecode("Zm8")), "fo");
}

TEST(Base64, StrictDecodeRefusesBadInput) {
  // The offset is that of the first bad character if there is one. "Zm9" has none, so it reports
  // the start of its incomplete group, and "Zh==" points at the last symbol, whose spare bits are
  // not zero.
  const std::pair<std::string, std::string> bad[] = {
      {"Zm9", "illegal base64 data at input byte 0"},
      {"Zm9v\n", "illegal base64 data at input byte 4"},
      {"Zm$v", "illegal base64 data at input byte 2"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zh==", "illegal base64 data at input byte 1"},  // non-zero trailing bits
      {"Zm9-", "illegal base64 data at input byte 3"},  // url alphabet in std
      {"=Zm9", "illegal base64 data at input byte 0"},
  };
  for (const auto& [in, want] : bad) {
    SCOPED_TRACE(in);
    auto r = Base64Decode(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), want);
  }
  // '=' counts as an ordinary illegal character here, because the url form takes no padding.
  EXPECT_THAT(Base64UrlDecode("Zm8="), HasErrorText("illegal base64 data at input byte 3"));
  EXPECT_THAT(Base64UrlDecode("Z"), HasErrorText("illegal base64 data at input byte 0"));
  EXPECT_THAT(Base64UrlDecode("Zm+v"), HasErrorText("illegal base64 data at input byte 2"));
}

TEST(Hex, RoundTripAndErrors) {
  const uint8_t b[] = {0x00, 0xab, 0xff};
  EXPECT_EQ(HexEncode(b), "00abff");
  EXPECT_EQ(*HexDecode("00ABff"), Bytes({0x00, 0xab, 0xff}));
  EXPECT_EQ(HexDecode("abc").error().Text(), "encoding/hex: odd length hex string");
  EXPECT_THAT(HexDecode("zz"), HasErrorText("encoding/hex: invalid byte: U+007A \"z\""));
}

TEST(Uuid, ParseFormsAndErrors) {
  const std::string canon = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  // Upper case, braces, the urn prefix and bare digits must all come back as the same lower-case
  // text.
  for (std::string form :
       {canon, std::string("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"), "{" + canon + "}",
        "urn:uuid:" + canon, std::string("6ba7b8109dad11d180b400c04fd430c8")}) {
    SCOPED_TRACE(form);
    auto u = Uuid::Parse(form);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->String(), canon);
  }
  EXPECT_EQ(Uuid::Parse("abc").error().Text(), "invalid UUID length: 3");
  EXPECT_EQ(Uuid::Parse("6ba7b810x9dad-11d1-80b4-00c04fd430c8").error().Text(),
            "invalid UUID format");
  EXPECT_EQ(Uuid::FromBytes(Bytes(15)).error().Text(), "invalid UUID (got 15 bytes)");
  Uuid v4 = Uuid::New();
  // The high four bits hold the version, 4, and the top two bits of byte 8 hold the variant,
  // binary 10 or 2. Both are fixed whatever the random source delivers.
  EXPECT_EQ(v4.bytes[6] >> 4, 4);
  EXPECT_EQ(v4.bytes[8] >> 6, 2);
  EXPECT_EQ(*Uuid::Parse(v4.String()), v4);
}

TEST(Secret, NeverPrints) {
  Secret s(ToBytes("hunter2"));
  std::ostringstream os;
  os << s;
  EXPECT_EQ(os.str(), "[redacted]");
  EXPECT_EQ(s.ToString(), "[redacted]");
  Secret moved = std::move(s);
  EXPECT_EQ(moved.size(), 7u);
  // Moving must leave the source empty, so that the bytes have a single holder.
  EXPECT_TRUE(s.empty());
}

// Wipe zeroes exactly the bytes it is given, whatever their length and alignment.
TEST(Secret, WipeZeroesExactlyItsSpan) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{31}, size_t{2048}, size_t{4099}}) {
    SCOPED_TRACE(n);
    // One guard byte in front and two behind, filled with a non-zero pattern so that a stray write
    // shows.
    Bytes b(n + 3, 0xA5);
    // Starting at offset 1 moves the span off the buffer's own alignment.
    Wipe(std::span<uint8_t>(b.data() + 1, n));
    EXPECT_EQ(b.front(), 0xA5);
    // The range leaves out the three guards and is exactly n bytes long, so a count of n means
    // that each one was zeroed.
    EXPECT_EQ(std::count(b.begin() + 1, b.end() - 2, 0), static_cast<ptrdiff_t>(n));
    EXPECT_EQ(b[n + 1], 0xA5);
    EXPECT_EQ(b.back(), 0xA5);
  }
}

}  // namespace
}  // namespace vostrel
