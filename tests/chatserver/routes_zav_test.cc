// Which signed identity tokens the sign-in exchange accepts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/primitives/primitives.h"
#include "tests/chatserver/routes.h"

namespace vostrel::chatserver {
namespace {

// Strips the padding because the segments of a compact JWT are unpadded base64url.
std::string B64(std::span<const uint8_t> b) {
  std::string s = Base64UrlEncode(b);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Signs with HMAC-SHA256 whatever alg says, so a token minted with "none" still carries a matching
// signature and differs from a good one only in its header.
std::string Mint(const Bytes& key, const Json& claims, const std::string& alg = "HS256") {
  std::string input = B64(AsBytes(json::Dump(Json{{"alg", alg}, {"typ", "JWT"}}))) + "." +
                      B64(AsBytes(json::Dump(claims)));
  return input + "." + B64(primitives::HmacSha256(key, AsBytes(input)));
}

TEST(IssuedIdentity, OnlyATrustedUnexpiredTokenForThisAudiencePasses) {
  const Bytes key = ToBytes("0123456789abcdef0123456789abcdef");
  const Bytes other_key = ToBytes("fedcba9876543210fedcba9876543210");
  State state;
  state.identity_issuers.push_back({"http://idp", "zav_app", key});
  const int64_t now = 1'800'000'000;
  Json good = {
      {"iss", "http://idp"}, {"aud", "zav_app"}, {"email", "zed@example.com"}, {"exp", now + 60}};
  // Works on a copy of good with one claim replaced, so a refused case has a single cause and its
  // reason text is unambiguous.
  auto with = [&](const char* k, Json v) {
    Json c = good;
    c[k] = std::move(v);
    return c;
  };
  struct Case {
    const char* name;
    std::string token;
    std::string want;  // the e-mail, or the refusal's reason
  };
  // The expired case sits on the boundary: exp equals now, 1,800,000,000, and must already be
  // refused, while the good token has 60 seconds left.
  const Case cases[] = {
      {"good", Mint(key, good), "zed@example.com"},
      {"another key", Mint(other_key, good), "token_signature"},
      {"another audience", Mint(key, with("aud", "zav_other")), "token_audience"},
      {"expired", Mint(key, with("exp", now)), "token_expired"},
      {"unknown issuer", Mint(key, with("iss", "http://evil")), "token_issuer"},
      {"no e-mail", Mint(key, with("email", "")), "token_malformed"},
      {"another algorithm", Mint(key, good, "none"), "token_malformed"},
      {"not a token", "idt.abc", "token_malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The time is an argument, so the result does not depend on the real clock.
    auto r = VerifyIssuedIdentity(state, c.token, now);
    EXPECT_EQ(r ? *r : r.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace vostrel::chatserver
