/*
 * Exercises the device key with real OpenSSL keys: the round trip through storage, the shape of
 * the PEM, the refusal of other keys, and the signed tokens, which Split takes apart for
 * comparison. A fake clock pins the time where exact claims are compared, and a clock that fails
 * the test when read shows that bad input stops Sign early. The token source test runs on the
 * default clock, so it checks the distance between claims instead of their values.
 */
#include "client/chatapi/device_key.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace vostrel::chatapi {
namespace {

// A clock that must not be read.
class UntouchableClock : public Clock {
 public:
  TimePoint Now() const override {
    // ADD_FAILURE is not fatal, so the test still goes on to check the returned error.
    ADD_FAILURE() << "clock read";
    return TimePoint{};
  }
  std::shared_ptr<Timer> AfterFunc(Duration, std::function<void()>) override { return nullptr; }
};

// PKCS#8 DER of a freshly generated key of another kind or curve.
Bytes OtherKeyDer(int type, int curve_nid) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(type, nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_keygen_init(ctx);
  // A curve_nid of 0 is for key types that have no curve to choose, such as Ed25519.
  if (curve_nid) EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx, curve_nid);
  EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  unsigned char* der = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  // Copied first, because the next line releases the buffer that i2d allocated.
  Bytes out(der, der + len);
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  EVP_PKEY_free(key);
  return out;
}

TEST(ChatapiDeviceKeyTest, RoundTripsThroughPkcs8) {
  auto key = DeviceKey::Generate().value();
  auto der = key.Marshal().value();
  auto loaded = DeviceKey::Load(der.view());
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->PublicKeyPEM().value(), key.PublicKeyPEM().value());
  // Equal DER shows that a loaded key is written back byte for byte as it was stored.
  EXPECT_EQ(loaded->Marshal().value(), der);
  // Two generated keys differ.
  EXPECT_NE(DeviceKey::Generate()->PublicKeyPEM().value(), key.PublicKeyPEM().value());
}

TEST(ChatapiDeviceKeyTest, PublicKeyPemIsOneSpkiBlock) {
  std::string pem = DeviceKey::Generate()->PublicKeyPEM().value();
  EXPECT_EQ(pem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  EXPECT_EQ(pem.substr(pem.size() - 25), "-----END PUBLIC KEY-----\n");
  // A P-256 SubjectPublicKeyInfo is 91 bytes: 124 base64 characters on two lines.
  std::string body = pem.substr(27, pem.size() - 27 - 25);
  // The two extra characters are line breaks: the first line holds 64 characters and the second
  // the remaining 60.
  EXPECT_EQ(body.size(), 124u + 2u);
  EXPECT_EQ(body.find('\n'), 64u);
}

TEST(ChatapiDeviceKeyTest, LoadRefusesOtherKeys) {
  struct Case {
    const char* name;
    Bytes der;
    std::string error;  // exact text, or a prefix when it ends in ": "
  };
  // The cases stop at successive stages of Load: the first two fail to parse, Ed25519 parses but
  // has the wrong type, and P-384 has the right type but the wrong curve.
  const Case cases[] = {
      {"garbage", Bytes{1, 2, 3}, "chatapi: parse device key: "},
      {"empty", Bytes{}, "chatapi: parse device key: "},
      {"ed25519", OtherKeyDer(EVP_PKEY_ED25519, 0), "chatapi: device key is not ecdsa"},
      {"p-384", OtherKeyDer(EVP_PKEY_EC, NID_secp384r1),
       "chatapi: device key is not on the P-256 curve"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = DeviceKey::Load(c.der);
    ASSERT_FALSE(k.has_value());
    // Parse errors may end in OpenSSL's own text, so only the prefix is compared.
    if (c.error.ends_with(": ")) {
      EXPECT_EQ(k.error().Text().rfind(c.error, 0), 0u) << k.error();
    } else {
      EXPECT_EQ(k.error().Text(), c.error);
    }
  }
}

struct Decoded {
  std::string header, claims;
  Bytes signature;
};

Decoded Split(const std::string& token) {
  // The base64url alphabet has no dot, so the first and last dots enclose the claims.
  size_t a = token.find('.'), b = token.rfind('.');
  Decoded d;
  d.header = std::string(AsString(Base64UrlDecode(token.substr(0, a)).value()));
  d.claims = std::string(AsString(Base64UrlDecode(token.substr(a + 1, b - a - 1)).value()));
  d.signature = Base64UrlDecode(token.substr(b + 1)).value();
  return d;
}

TEST(ChatapiDeviceKeyTest, SignsAnEs256TokenWithOrderedClaims) {
  // The extra 500 ms shows that the claims drop the fraction of a second.
  FakeClock clock(FromUnixMillis(1'700'000'000'500));
  auto key = DeviceKey::Generate().value();
  const std::string uid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  auto t1 = key.Sign(uid, 42, clock).value();
  auto t2 = key.Sign(uid, 42, clock).value();
  EXPECT_NE(t1, t2) << "each signature uses a fresh nonce";
  Decoded d1 = Split(t1), d2 = Split(t2);
  EXPECT_EQ(d1.header, R"({"alg":"ES256","typ":"JWT"})");
  EXPECT_EQ(d1.header.size(), 27u);
  EXPECT_EQ(d1.claims, R"({"dev":42,"exp":1700000300,"iat":1700000000,"nbf":1700000000,)"
                       R"("sub":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
                       R"("uid":"0f8fad5b-d9cb-469f-a165-70867728950e"})");
  EXPECT_EQ(d1.claims, d2.claims);
  EXPECT_EQ(d1.signature.size(), 64u);
  // 63 of the 64 bytes give 84 characters and the last byte gives 2, making 86 without padding.
  EXPECT_EQ(t1.size() - t1.rfind('.') - 1, 86u);
  EXPECT_EQ(t1.find('='), std::string::npos);
}

TEST(ChatapiDeviceKeyTest, SignRefusesWithoutTouchingTheClock) {
  UntouchableClock clock;
  auto key = DeviceKey::Generate().value();
  // Each pair breaks just one half of the condition, so both halves are tested.
  for (auto [user, device] : {std::pair<std::string, uint32_t>{"", 1}, {"u", 0}}) {
    auto t = key.Sign(user, device, clock);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().Text(), "chatapi: user id and device id are required to sign");
  }
}

TEST(ChatapiDeviceKeyTest, TokenSourceSignsFreshly) {
  auto key = DeviceKey::Generate().value();
  TokenFunc source = key.TokenSource("u", 3);
  auto a = source(Context::Background()).value();
  auto b = source(Context::Background()).value();
  // Both calls may fall in the same second and carry equal claims; the random value in each ECDSA
  // signature still makes the tokens differ.
  EXPECT_NE(a, b);
  auto claims = json::Parse(Split(a).claims).value();
  EXPECT_EQ(claims["uid"], "u");
  EXPECT_EQ(claims["dev"], 3);
  EXPECT_EQ(claims["exp"].get<int64_t>() - claims["iat"].get<int64_t>(), 300);
}

}  // namespace
}  // namespace vostrel::chatapi
