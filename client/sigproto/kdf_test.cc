#include "client/sigproto/kdf.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/primitives/primitives.h"

namespace vostrel::sigproto {
namespace {

Bytes Hex(std::string_view s) { return HexDecode(s).value(); }

// The known-answer vectors of these primitives are in base/primitives; these tests cover what the
// protocol's wrappers add: empty results instead of errors, and the protocol's own texts.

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

// HKDF and HMAC are computed here on reused OpenSSL algorithms; they must agree with the shared
// primitives byte for byte, over the lengths where HMAC changes its handling of the key (empty,
// one block, longer than a block) and HKDF its number of expansion rounds.
TEST(HkdfSha256Test, MatchesTheSharedPrimitive) {
  // RFC 5869, test case 1.
  EXPECT_EQ(HkdfSha256(Bytes(22, 0x0b), Hex("000102030405060708090a0b0c"),
                       Hex("f0f1f2f3f4f5f6f7f8f9"), 42),
            Hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"
                "34007208d5b887185865"));
  struct Case {
    std::string name;
    size_t ikm, salt, info, length;
  };
  const std::vector<Case> cases = {
      {"all empty", 0, 0, 0, 32},         {"one byte out", 32, 32, 14, 1},
      {"two rounds", 32, 0, 14, 64},      {"partial third round", 32, 32, 18, 80},
      {"long inputs", 200, 100, 300, 33}, {"most rounds", 32, 32, 32, 255 * 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes ikm(c.ikm, 0x11), salt(c.salt, 0x22), info(c.info, 0x33);
    const Bytes ours = HkdfSha256(ikm, salt, info, c.length);
    const auto want = primitives::HkdfSha256(ikm, salt, info, c.length).value();
    EXPECT_EQ(ours, Bytes(want.view().begin(), want.view().end()));
  }
}

TEST(HmacSha256Test, MatchesTheSharedPrimitiveForEveryKeyShape) {
  for (size_t key_size : {0u, 1u, 32u, 63u, 64u, 65u, 200u}) {
    SCOPED_TRACE(key_size);
    const Bytes key(key_size, 0x5c);
    for (size_t data_size : {0u, 1u, 1100u}) {
      SCOPED_TRACE(data_size);
      const Bytes data(data_size, 0x36);
      const auto want = primitives::HmacSha256(key, data);
      EXPECT_EQ(HmacSha256(key, data), Bytes(want.begin(), want.end()));
    }
  }
}

class AesCbcTest : public ::testing::Test {
 protected:
  // The key and IV of NIST SP 800-38A F.2.5.
  const Bytes key_ = Hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const Bytes iv_ = Hex("000102030405060708090a0b0c0d0e0f");
};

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

// Each thread keeps its own hash and cipher contexts between calls. Threads interleave HMACs
// under different keys (short and long), HKDF, and AES-CBC runs that include a refused
// decryption; every result must equal the one computed alone beforehand. A context shared
// between threads, or one left keyed or half-run after a call, gives wrong bytes here (and a
// race under TSan).
TEST(KdfThreadsTest, InterleavedKeysAndThreadsGiveTheSingleThreadedResults) {
  struct Expected {
    Bytes key, long_key, data, mac, long_mac, okm, iv, ct;
  };
  constexpr int kThreads = 6;
  std::vector<Expected> want;
  for (int t = 0; t < kThreads; ++t) {
    Expected e;
    e.key = Bytes(32, static_cast<uint8_t>(t + 1));
    e.long_key = Bytes(100, static_cast<uint8_t>(0x80 + t));
    e.data = Bytes(70 + t, static_cast<uint8_t>(0x40 + t));
    e.iv = Bytes(16, static_cast<uint8_t>(0x20 + t));
    const auto mac = primitives::HmacSha256(e.key, e.data);
    e.mac = Bytes(mac.begin(), mac.end());
    const auto long_mac = primitives::HmacSha256(e.long_key, e.data);
    e.long_mac = Bytes(long_mac.begin(), long_mac.end());
    const auto okm = primitives::HkdfSha256(e.data, e.key, e.long_key, 80).value();
    e.okm = Bytes(okm.view().begin(), okm.view().end());
    e.ct = Aes256CbcEncrypt(e.key, e.iv, e.data).value();
    want.push_back(std::move(e));
  }
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const Expected& e = want[t];
      const Expected& other = want[(t + 1) % kThreads];
      for (int i = 0; i < 200; ++i) {
        mismatches[t] += HmacSha256(e.key, e.data) != e.mac;
        mismatches[t] += HmacSha256(e.long_key, e.data) != e.long_mac;
        mismatches[t] += HkdfSha256(e.data, e.key, e.long_key, 80) != e.okm;
        // Decrypting under the neighbour's key fails (almost always) or gives other bytes; the
        // next run under this thread's key must not notice.
        auto wrong = Aes256CbcDecrypt(other.key, e.iv, e.ct);
        mismatches[t] += wrong.has_value() && *wrong == e.data;
        auto ct = Aes256CbcEncrypt(e.key, e.iv, e.data);
        mismatches[t] += !ct.has_value() || *ct != e.ct;
        auto pt = Aes256CbcDecrypt(e.key, e.iv, e.ct);
        mismatches[t] += !pt.has_value() || *pt != e.data;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace vostrel::sigproto
