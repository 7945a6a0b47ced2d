/*
 * Pins down what callers rely on in the crypto vocabulary: the no-session sentinel stays
 * recognisable through layers of wrapping, and an address compares, hashes, orders and prints by
 * its exact user id text and device number.
 */
#include "client/crypto/crypto.h"

#include <gtest/gtest.h>

#include <map>
#include <unordered_map>

#include "base/format.h"

namespace vostrel::crypto {
namespace {

TEST(CryptoErrNoSessionTest, RecognisedThroughWrapping) {
  EXPECT_EQ(ErrNoSession.Text(), "crypto: no session for address");
  Error once = Wrap(ErrNoSession, "messaging: seal for %s: %w", "u.1");
  Error twice = Wrap(once, "messaging: send: %w");
  EXPECT_TRUE(Is(once, ErrNoSession));
  EXPECT_TRUE(Is(twice, ErrNoSession));
  // Each Wrap puts its own text in front at %w, so the layers read outermost first.
  EXPECT_EQ(twice.Text(),
            "messaging: send: messaging: seal for u.1: crypto: no session for address");
  // A plain error with the same text is not the sentinel.
  EXPECT_FALSE(Is(Error("crypto: no session for address"), ErrNoSession));
}

TEST(CryptoAddressTest, KeysAreExactText) {
  const Address canonical{"0f8fad5b-d9cb-469f-a165-70867728950e", 2};
  const struct {
    const char* name;
    Address other;
    bool equal;
  } cases[] = {
      {"same", {"0f8fad5b-d9cb-469f-a165-70867728950e", 2}, true},
      {"upper case", {"0F8FAD5B-D9CB-469F-A165-70867728950E", 2}, false},
      {"no hyphens", {"0f8fad5bd9cb469fa16570867728950e", 2}, false},
      {"other device", {"0f8fad5b-d9cb-469f-a165-70867728950e", 3}, false},
  };
  // Each container holds just the canonical address, so the lookups test hashing and ordering
  // separately, and both must agree with ==.
  std::unordered_map<Address, int> hashed{{canonical, 1}};
  std::map<Address, int> ordered{{canonical, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.other == canonical, c.equal);
    EXPECT_EQ(hashed.contains(c.other), c.equal);
    EXPECT_EQ(ordered.contains(c.other), c.equal);
  }
}

TEST(CryptoAddressTest, StringIsUserDotDevice) {
  EXPECT_EQ((Address{"0f8fad5b-d9cb-469f-a165-70867728950e", 42}).String(),
            "0f8fad5b-d9cb-469f-a165-70867728950e.42");
  // 4294967295 is the largest uint32_t; printing the device through a signed 32-bit type would
  // give -1.
  EXPECT_EQ((Address{"u", 4294967295u}).String(), "u.4294967295");
}

}  // namespace
}  // namespace vostrel::crypto
