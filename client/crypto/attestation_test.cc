/*
 * Pins the statement's bytes at fixed offsets, the order and limits of its input checks, and the
 * fingerprint's text form. The tests call the public functions directly and share only the sample
 * user id, so they can run in any order.
 */
#include "client/crypto/attestation.h"

#include <gtest/gtest.h>

namespace vostrel::crypto {
namespace {

constexpr std::string_view kUser = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(CryptoAttestationTest, LaysOutEveryField) {
  // Different sizes and fill bytes make swapped keys show up.
  Bytes identity(33, 0x05);
  Bytes der(91, 0x30);
  auto st = DeviceAttestation(kUser, 0x01020304, identity, der);
  ASSERT_TRUE(st.has_value()) << st.error();
  // 57 fixed bytes + 33 + 91.
  ASSERT_EQ(st->size(), 181u);
  EXPECT_EQ(std::string(st->begin(), st->begin() + 32), std::string(kAttestationLabel));
  EXPECT_EQ((*st)[32], 0x00);
  EXPECT_EQ(HexEncode(std::span(*st).subspan(33, 16)), "0f8fad5bd9cb469fa16570867728950e");
  EXPECT_EQ(HexEncode(std::span(*st).subspan(49, 4)), "01020304");
  // 33 is 0x0021, high byte first; the identity key then fills offsets 55 to 87, which puts the
  // second length at 88.
  EXPECT_EQ((*st)[53], 0x00);
  EXPECT_EQ((*st)[54], 0x21);
  EXPECT_EQ(Bytes(st->begin() + 55, st->begin() + 88), identity);
  EXPECT_EQ((*st)[88], 0x00);
  EXPECT_EQ((*st)[89], 0x5B);
  EXPECT_EQ(Bytes(st->begin() + 90, st->end()), der);
  // Every label byte is printable ASCII.
  for (char c : kAttestationLabel) EXPECT_TRUE(c >= 0x20 && c < 0x7f);
}

TEST(CryptoAttestationTest, RefusesBadUserIdsAndOverlongKeys) {
  const Bytes max(65535, 1), over(65536, 1), none;
  // Holds references to the keys, so the buffers above must outlive the table.
  struct Case {
    const char* name;
    std::string_view user;
    const Bytes& identity;
    const Bytes& der;
    size_t want_size;         // 0: an error is expected
    const Error* want_error;  // sentinel, or null for the UUID parser's error
    std::string uuid_error;
  };
  // Both sides of the two-byte limit: 65,535 passes, 65,536 fails. The last row breaks both rules
  // at once, which shows that the user id is parsed first.
  const Case cases[] = {
      {"identity of 65535 bytes", kUser, max, none, 57 + 65535, nullptr, ""},
      {"empty keys", kUser, none, none, 57, nullptr, ""},
      {"identity of 65536 bytes", kUser, over, none, 0, &ErrAttestationFieldTooLong, ""},
      {"der of 65536 bytes", kUser, none, over, 0, &ErrAttestationFieldTooLong, ""},
      {"not a uuid wins over length", "not-a-uuid", over, over, 0, nullptr,
       "invalid UUID length: 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = DeviceAttestation(c.user, 7, c.identity, c.der);
    if (c.want_size) {
      ASSERT_TRUE(st.has_value()) << st.error();
      EXPECT_EQ(st->size(), c.want_size);
      continue;
    }
    ASSERT_FALSE(st.has_value());
    if (c.want_error) {
      EXPECT_TRUE(Is(st.error(), *c.want_error));
      EXPECT_EQ(st.error().Text(), "crypto: attestation field too long");
    } else {
      EXPECT_EQ(st.error().Text(), c.uuid_error);
    }
  }
}

TEST(CryptoAttestationTest, FingerprintIsLowerHexSha256) {
  // Empty input is hashed like any other, not refused.
  EXPECT_EQ(AttestationFingerprint({}),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(AttestationFingerprint(AsBytes("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace vostrel::crypto
