#include "client/sigproto/kdf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"

namespace vostrel::sigproto {
namespace {

Bytes Hex(std::string_view s) { return HexDecode(s).value(); }

Bytes Range(int first, int count) {
  Bytes b;
  for (int i = 0; i < count; ++i) b.push_back(static_cast<uint8_t>(first + i));
  return b;
}

TEST(HkdfSha256Test, Rfc5869Vectors) {
  struct Case {
    std::string name;
    Bytes ikm, salt, info;
    size_t length;
    std::string okm;
  };
  const std::vector<Case> cases = {
      {"A.1 basic", Bytes(22, 0x0b), Range(0x00, 13), Range(0xf0, 10), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"A.2 long inputs", Range(0x00, 80), Range(0x60, 80), Range(0xb0, 80), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65"
       "e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"A.3 no salt, no info",
       Bytes(22, 0x0b),
       {},
       {},
       42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HexEncode(HkdfSha256(c.ikm, c.salt, c.info, c.length)), c.okm);
  }
}

TEST(HkdfSha256Test, EmptySaltIsHashLengthOfZerosAndLengthsAreBounded) {
  const Bytes ikm = ToBytes("input key material");
  const Bytes info = ToBytes("WhisperRatchet");
  EXPECT_EQ(HkdfSha256(ikm, {}, info, 64), HkdfSha256(ikm, Bytes(32, 0), info, 64));
  // Output is a prefix-consistent stream: the first 64 of 96 bytes equal a 64-byte request.
  const Bytes long_out = HkdfSha256(ikm, {}, info, 96);
  ASSERT_EQ(long_out.size(), 96u);
  EXPECT_EQ(Bytes(long_out.begin(), long_out.begin() + 64), HkdfSha256(ikm, {}, info, 64));
  EXPECT_EQ(HkdfSha256(ikm, {}, info, 255 * 32).size(), 255u * 32);
  EXPECT_TRUE(HkdfSha256(ikm, {}, info, 255 * 32 + 1).empty());
  EXPECT_TRUE(HkdfSha256(ikm, {}, info, 0).empty());
  EXPECT_EQ(HkdfSha256({}, {}, {}, 32).size(), 32u);
}

TEST(HmacSha256Test, Rfc4231Vectors) {
  struct Case {
    std::string name;
    Bytes key, data;
    std::string mac;
  };
  const std::vector<Case> cases = {
      {"1", Bytes(20, 0x0b), ToBytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", ToBytes("Jefe"), ToBytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", Bytes(20, 0xaa), Bytes(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", Range(0x01, 25), Bytes(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"6", Bytes(131, 0xaa), ToBytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", Bytes(131, 0xaa),
       ToBytes("This is a test using a larger than block-size key and a larger than block-size "
               "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HexEncode(HmacSha256(c.key, c.data)), c.mac);
  }
  EXPECT_EQ(HmacSha256({}, {}).size(), 32u);
}

TEST(ShaTest, KnownDigests) {
  EXPECT_EQ(HexEncode(Sha256(ToBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(Sha256({})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexEncode(Sha512(ToBytes("abc"))),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

class AesCbcTest : public ::testing::Test {
 protected:
  // NIST SP 800-38A F.2.5 (CBC-AES256.Encrypt).
  const Bytes key_ = Hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const Bytes iv_ = Hex("000102030405060708090a0b0c0d0e0f");
  const Bytes plain_ =
      Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
          "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const std::string cipher_hex_ =
      "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
      "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";
};

TEST_F(AesCbcTest, MatchesNistVectorAndAddsOnePaddingBlock) {
  auto ct = Aes256CbcEncrypt(key_, iv_, plain_);
  ASSERT_TRUE(ct.has_value()) << ct.error();
  ASSERT_EQ(ct->size(), plain_.size() + 16);  // a full block of padding for aligned input
  EXPECT_EQ(HexEncode(std::span(*ct).first(64)), cipher_hex_);
  auto pt = Aes256CbcDecrypt(key_, iv_, *ct);
  ASSERT_TRUE(pt.has_value()) << pt.error();
  EXPECT_EQ(*pt, plain_);
}

TEST_F(AesCbcTest, RoundTripsEveryLengthAroundTheBlockSize) {
  for (size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 1000}) {
    SCOPED_TRACE(n);
    const Bytes msg(n, 0x5a);
    auto ct = Aes256CbcEncrypt(key_, iv_, msg);
    ASSERT_TRUE(ct.has_value());
    EXPECT_EQ(ct->size(), (n / 16 + 1) * 16);
    auto pt = Aes256CbcDecrypt(key_, iv_, *ct);
    ASSERT_TRUE(pt.has_value()) << pt.error();
    EXPECT_EQ(*pt, msg);
  }
}

TEST_F(AesCbcTest, RefusesBadLengthsAndPadding) {
  const Bytes ct = Aes256CbcEncrypt(key_, iv_, ToBytes("sixteen byte msg")).value();
  struct Case {
    std::string name;
    Bytes key, iv, data;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"short key", Bytes(31, 1), iv_, ct, "sigproto: bad AES key length 31"},
      {"long key", Bytes(33, 1), iv_, ct, "sigproto: bad AES key length 33"},
      {"short IV", key_, Bytes(15, 1), ct, "sigproto: bad AES IV length 15"},
      {"empty ciphertext", key_, iv_, {}, "sigproto: bad AES-CBC ciphertext length 0"},
      {"partial block", key_, iv_, Bytes(ct.begin(), ct.end() - 1),
       "sigproto: bad AES-CBC ciphertext length 31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pt = Aes256CbcDecrypt(c.key, c.iv, c.data);
    ASSERT_FALSE(pt.has_value());
    EXPECT_EQ(pt.error().Text(), c.error);
  }
  auto enc = Aes256CbcEncrypt(Bytes(16, 1), iv_, ToBytes("x"));
  ASSERT_FALSE(enc.has_value());
  EXPECT_EQ(enc.error().Text(), "sigproto: bad AES key length 16");

  // The last block decrypts to bytes that are not valid PKCS#7 padding.
  int padding_failures = 0;
  for (int i = 0; i < 8; ++i) {
    Bytes bad = ct;
    bad[16 + i] ^= 0x55;  // damages the last block's plaintext entirely
    auto pt = Aes256CbcDecrypt(key_, iv_, bad);
    if (!pt.has_value()) {
      EXPECT_TRUE(Is(pt.error(), ErrBadPadding));
      ++padding_failures;
    }
  }
  EXPECT_GE(padding_failures, 7);  // a random block ends in valid padding with probability ~1/256
  // Padding byte 0 and a padding byte larger than the block are both invalid.
  for (uint8_t pad : {0x00, 0x11}) {
    SCOPED_TRACE(int(pad));
    Bytes block(16, pad);
    auto raw = Aes256CbcEncrypt(key_, iv_, block).value();
    // Drop the appended padding block: the remaining block ends in `pad`.
    raw.resize(16);
    auto pt = Aes256CbcDecrypt(key_, iv_, raw);
    ASSERT_FALSE(pt.has_value());
    EXPECT_TRUE(Is(pt.error(), ErrBadPadding));
  }
}

}  // namespace
}  // namespace vostrel::sigproto
