/*
 * Pins the hash, MAC, key derivation and AES functions to published vectors, then probes the edges
 * those vectors leave open: lengths just inside and outside the limits, damaged input and repeated
 * use of one key. Helper functions build byte strings, and the GCM and CBC fixtures hold the
 * vectors their tests share. The one-shot GCM functions are checked first against fixed bytes; the
 * kept key is then held to the same vectors and, under threads, to the one-shot output. Refusals
 * are mostly compared by sentinel and by text, because callers can depend on either.
 */
#include "base/primitives/primitives.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/encoding.h"

namespace vostrel::primitives {
namespace {

// Unwraps the decode result without a check, so it is meant for literals known to be valid hex.
Bytes Hex(std::string_view s) { return HexDecode(s).value(); }

// Consecutive byte values starting at `first`, wrapping after 0xff: Range(0xf0, 10) is f0 to f9,
// and Range(299, 2) is 2b 2c because 299 - 256 = 43. A count of 0 gives an empty string of bytes.
Bytes Range(int first, int count) {
  Bytes b;
  for (int i = 0; i < count; ++i) b.push_back(static_cast<uint8_t>(first + i));
  return b;
}

std::string HexOf(const Secret& s) { return HexEncode(s.view()); }

TEST(HkdfSha256Test, Rfc5869Vectors) {
  struct Case {
    std::string name;
    Bytes ikm, salt, info;
    size_t length;
    std::string okm;
  };
  // Neither length is a multiple of the 32-byte hash: 42 is one block and 10 bytes of the second,
  // 82 is two blocks and 18 bytes of the third. Both the chaining of blocks and the cut of the
  // last one are therefore covered.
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
    auto okm = HkdfSha256(c.ikm, c.salt, c.info, c.length);
    // A fatal check, since the next line dereferences the result.
    ASSERT_TRUE(okm) << okm.error();
    EXPECT_EQ(HexOf(*okm), c.okm);
  }
}

TEST(HkdfSha256Test, EmptySaltIsHashLengthOfZerosAndLengthsAreBounded) {
  const Bytes ikm = ToBytes("input key material");
  const Bytes info = ToBytes("WhisperRatchet");
  // HMAC pads a key shorter than its 64-byte block with zeros, so no salt and 32 zero bytes must
  // extract the same key.
  EXPECT_EQ(HexOf(HkdfSha256(ikm, {}, info, 64).value()),
            HexOf(HkdfSha256(ikm, Bytes(32, 0), info, 64).value()));
  // The output is one stream: the first 64 of 96 bytes equal a 64-byte request.
  const Secret long_out = HkdfSha256(ikm, {}, info, 96).value();
  // Must hold before first(64), which has undefined behaviour on a shorter span.
  ASSERT_EQ(long_out.size(), 96u);
  EXPECT_EQ(HexEncode(long_out.view().first(64)), HexOf(HkdfSha256(ikm, {}, info, 64).value()));
  // The upper limit itself, 255 * 32 = 8160 bytes, is still accepted.
  EXPECT_EQ(HkdfSha256(ikm, {}, info, kHkdfMaxLength).value().size(), kHkdfMaxLength);
  // Empty key material is valid input too; only the output length is bounded.
  EXPECT_EQ(HkdfSha256({}, {}, {}, 32).value().size(), 32u);
  // The two nearest lengths outside the range: 0 and 8161.
  for (size_t length : {size_t{0}, kHkdfMaxLength + 1}) {
    SCOPED_TRACE(length);
    auto out = HkdfSha256(ikm, {}, info, length);
    ASSERT_FALSE(out);
    EXPECT_TRUE(Is(out.error(), ErrBadLength));
    // The text holds only the specific message, while Is() above still finds ErrBadLength. An
    // error built here has to carry the sentinel without adding the sentinel's own words.
    EXPECT_EQ(out.error().Text(), "hkdf: output length " + std::to_string(length));
  }
}

TEST(HmacSha256Test, Rfc4231Vectors) {
  struct Case {
    std::string name;
    Bytes key, data;
    std::string mac;
  };
  // The 131-byte keys are longer than the 64-byte SHA-256 block, so HMAC hashes them first; the
  // shorter keys are padded instead. The RFC's case 5 cuts the MAC to 128 bits, a form HmacSha256
  // does not offer, as it returns all 32 bytes.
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
      // Empty key and message: the well-known HMAC-SHA256("", "").
      {"empty", {}, {}, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HexEncode(HmacSha256(c.key, c.data)), c.mac);
  }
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

// `b` with the lowest bit of byte `at` turned over.
Bytes Flipped(Bytes b, size_t at) {
  // XOR with 1 changes the byte whatever its value, so a flipped case can never equal the
  // original. `b` is a copy, which leaves the caller's vector intact; `at` must be below b.size(),
  // as the index is not checked.
  b[at] ^= 0x01;
  return b;
}

// AES-256 test cases 13 to 16 of the GCM submission (McGrew and Viega), as NIST republished them.
class AesGcmTest : public ::testing::Test {
 protected:
  // Filled by position from brace lists, so the order of the fields must match the rows below.
  // `sealed` stays in hex to give readable failures.
  struct Vector {
    std::string name;
    Bytes key, nonce, aad, plain;
    std::string sealed;  // ciphertext followed by the tag
  };
  const Bytes key15_ = Hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const Bytes nonce15_ = Hex("cafebabefacedbaddecaf888");
  const Bytes plain15_ =
      Hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
          "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
  const Bytes aad16_ = Hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  // Has to stay below the key, nonce, plaintext and associated data it copies, because members are
  // initialised in declaration order. Case 16 takes 60 of the 64 plaintext bytes, leaving a last
  // block of 12. GCM encrypts in counter mode, so its ciphertext is the first 60 bytes of case 15
  // and only the tag differs.
  const std::vector<Vector> vectors_ = {
      {"13 empty", Bytes(32), Bytes(12), {}, {}, "530f8afbc74536b9a963b4f1c4cb738b"},
      {"14 one zero block",
       Bytes(32),
       Bytes(12),
       {},
       Bytes(16),
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"15 four blocks",
       key15_,
       nonce15_,
       {},
       plain15_,
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"
       "b094dac5d93471bdec1a502270e3cc6c"},
      {"16 partial block with associated data", key15_, nonce15_, aad16_,
       Bytes(plain15_.begin(), plain15_.begin() + 60),
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
};

TEST_F(AesGcmTest, SealsAndOpensTheStandardVectors) {
  for (const auto& v : vectors_) {
    SCOPED_TRACE(v.name);
    auto sealed = Aes256GcmSeal(v.key, v.nonce, v.aad, v.plain);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(HexEncode(*sealed), v.sealed);
    // Opens the published bytes and not the output of Seal, so an error that Seal and Open share
    // could not cancel itself out.
    auto opened = Aes256GcmOpen(v.key, v.nonce, v.aad, Hex(v.sealed));
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, v.plain);
  }
}

TEST_F(AesGcmTest, AnyChangeFailsAuthentication) {
  // Case 16, picked by index, so new rows belong at the end of the list. It has 60 ciphertext
  // bytes, a 16-byte tag and 20 bytes of associated data; hence 59, 75 and 19 below are the last
  // positions of each.
  const Vector& v = vectors_[3];
  const Bytes sealed = Hex(v.sealed);
  struct Case {
    std::string name;
    Bytes key, nonce, aad, sealed;
  };
  // The truncated row keeps 75 bytes, enough to hold a tag, and fails because the wrong 16 bytes
  // are taken for it. The 15-byte and empty rows cannot hold a tag at all, yet must give the same
  // error.
  const std::vector<Case> cases = {
      {"ciphertext byte", v.key, v.nonce, v.aad, Flipped(sealed, 0)},
      {"last ciphertext byte", v.key, v.nonce, v.aad, Flipped(sealed, 59)},
      {"tag byte", v.key, v.nonce, v.aad, Flipped(sealed, sealed.size() - 1)},
      {"key", Flipped(v.key, 31), v.nonce, v.aad, sealed},
      {"nonce", v.key, Flipped(v.nonce, 0), v.aad, sealed},
      {"associated data", v.key, v.nonce, Flipped(v.aad, 19), sealed},
      {"associated data left out", v.key, v.nonce, {}, sealed},
      {"truncated", v.key, v.nonce, v.aad, Bytes(sealed.begin(), sealed.end() - 1)},
      {"shorter than a tag", v.key, v.nonce, v.aad, Bytes(sealed.begin(), sealed.begin() + 15)},
      {"empty", v.key, v.nonce, v.aad, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = Aes256GcmOpen(c.key, c.nonce, c.aad, c.sealed);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(Is(opened.error(), ErrAuthFailed));
    EXPECT_EQ(opened.error().Text(), "cipher: message authentication failed");
  }
}

TEST_F(AesGcmTest, RefusesKeysAndNoncesOfOtherLengths) {
  struct Case {
    std::string name;
    Bytes key, nonce;
    std::string error;
  };
  // Each row has a single wrong length, so the expected text does not depend on whether the key or
  // the nonce is checked first.
  const std::vector<Case> cases = {
      {"16-byte key", Bytes(16), Bytes(12), "crypto/aes: invalid key size 16"},
      {"33-byte key", Bytes(33), Bytes(12), "crypto/aes: invalid key size 33"},
      {"empty key", {}, Bytes(12), "crypto/aes: invalid key size 0"},
      {"16-byte nonce", Bytes(32), Bytes(16), "crypto/cipher: nonce is 16 bytes, want 12"},
      {"empty nonce", Bytes(32), {}, "crypto/cipher: nonce is 0 bytes, want 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sealed = Aes256GcmSeal(c.key, c.nonce, {}, ToBytes("x"));
    ASSERT_FALSE(sealed);
    EXPECT_TRUE(Is(sealed.error(), ErrBadLength));
    EXPECT_EQ(sealed.error().Text(), c.error);
    // These 32 bytes are long enough to hold a tag but were never sealed. Getting ErrBadLength and
    // not ErrAuthFailed shows that the lengths are judged before authentication.
    auto opened = Aes256GcmOpen(c.key, c.nonce, {}, Bytes(32));
    ASSERT_FALSE(opened);
    EXPECT_TRUE(Is(opened.error(), ErrBadLength));
    EXPECT_EQ(opened.error().Text(), c.error);
  }
}

// The kept key gives the one-shot functions' bytes. Each key seals and opens its vectors twice
// over, the contexts going round between values of other lengths and associated data: state
// left over from the previous value would show as different bytes.
TEST_F(AesGcmTest, KeptKeySealsAndOpensTheStandardVectorsAgainAndAgain) {
  std::vector<std::pair<Bytes, Aes256Gcm>> keys;
  // Finds the kept object for a key, or makes it on first use. The reference points into `keys`,
  // and a later emplace_back may move the elements, so it must not be held across another call.
  auto kept = [&](const Bytes& key) -> const Aes256Gcm& {
    for (auto& [k, gcm] : keys) {
      if (k == key) return gcm;
    }
    auto made = Aes256Gcm::New(key);
    // ASSERT_TRUE cannot be used here: it returns void, and this lambda returns a reference.
    EXPECT_TRUE(made) << made.error();
    keys.emplace_back(key, std::move(*made));
    return keys.back().second;
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& v : vectors_) {
      SCOPED_TRACE(v.name + " round " + std::to_string(round));
      const Aes256Gcm& gcm = kept(v.key);
      Bytes sealed(v.plain.size() + kGcmTagSize);
      auto s = gcm.SealTo(v.nonce, v.aad, v.plain, sealed);
      ASSERT_TRUE(s) << s.error();
      EXPECT_EQ(HexEncode(sealed), v.sealed);
      // Filled with 0xee because the plaintext of case 14 is all zero: a fresh buffer would match
      // it even if OpenTo wrote nothing.
      Bytes opened(v.plain.size(), 0xee);
      auto o = gcm.OpenTo(v.nonce, v.aad, Hex(v.sealed), opened);
      ASSERT_TRUE(o) << o.error();
      EXPECT_EQ(opened, v.plain);
    }
  }
  // Cases 13 and 14 share one key, 15 and 16 the other, so the second round made no new objects.
  EXPECT_EQ(keys.size(), 2u);
}

// Every change fails as the one-shot Open does, leaves nothing of the plaintext in the output,
// and does not spoil the key for the next value.
TEST_F(AesGcmTest, KeptKeyFailsEveryChangeAndOpensTheNextValue) {
  const Vector& v = vectors_[3];
  const Bytes sealed = Hex(v.sealed);
  struct Case {
    std::string name;
    Bytes nonce, aad, sealed;
  };
  // No row changes the key, since it is fixed when the object is made.
  const std::vector<Case> cases = {
      {"ciphertext byte", v.nonce, v.aad, Flipped(sealed, 0)},
      {"tag byte", v.nonce, v.aad, Flipped(sealed, sealed.size() - 1)},
      {"nonce", Flipped(v.nonce, 0), v.aad, sealed},
      {"associated data", v.nonce, Flipped(v.aad, 19), sealed},
      {"associated data left out", v.nonce, {}, sealed},
      {"truncated", v.nonce, v.aad, Bytes(sealed.begin(), sealed.end() - 1)},
      {"shorter than a tag", v.nonce, v.aad, Bytes(sealed.begin(), sealed.begin() + 15)},
      {"empty", v.nonce, v.aad, {}},
  };
  auto gcm = Aes256Gcm::New(v.key);
  ASSERT_TRUE(gcm) << gcm.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sized to what OpenTo demands, so that the failure comes from the tag and not from the output
    // length: 76 sealed bytes give 60, 75 give 59. Below 16 bytes the subtraction would wrap round
    // to a huge size_t, hence the 0.
    Bytes out(c.sealed.size() >= kGcmTagSize ? c.sealed.size() - kGcmTagSize : 0, 0xee);
    auto o = gcm->OpenTo(c.nonce, c.aad, c.sealed, out);
    ASSERT_FALSE(o);
    EXPECT_TRUE(Is(o.error(), ErrAuthFailed));
    // Zeros are neither the 0xee fill nor the plaintext, so this proves that the buffer was wiped
    // and not merely left alone.
    EXPECT_EQ(out, Bytes(out.size(), 0));
    Bytes good(v.plain.size());
    // The untouched value goes through the same object right after the failure, so a context left
    // in a bad state would show here.
    auto again = gcm->OpenTo(v.nonce, v.aad, sealed, good);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(good, v.plain);
  }
}

TEST_F(AesGcmTest, KeptKeyRefusesWrongLengths) {
  EXPECT_TRUE(Is(Aes256Gcm::New(Bytes(16)).error(), ErrBadLength));
  EXPECT_EQ(Aes256Gcm::New(Bytes(33)).error().Text(), "crypto/aes: invalid key size 33");
  auto gcm = Aes256Gcm::New(Bytes(32));
  ASSERT_TRUE(gcm) << gcm.error();
  const Bytes plain = ToBytes("four");
  struct Case {
    std::string name;
    Bytes nonce;
    size_t seal_out, open_out;
  };
  // For 4 bytes of plaintext the right output sizes are 20 for sealing and 4 for opening. The
  // first row keeps them and shortens only the nonce; the others keep the nonce and miss the sizes
  // by one.
  const std::vector<Case> cases = {
      {"short nonce", Bytes(11), 20, 4},
      {"output a byte short", Bytes(12), 19, 3},
      {"output a byte long", Bytes(12), 21, 5},
  };
  Bytes sealed(plain.size() + kGcmTagSize);
  // Makes a value that does open with a 12-byte nonce and a 4-byte output, so the refusals below
  // can only come from the lengths.
  ASSERT_TRUE(gcm->SealTo(Bytes(12), {}, plain, sealed));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out(c.seal_out);
    auto s = gcm->SealTo(c.nonce, {}, plain, out);
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), ErrBadLength));
    Bytes opened(c.open_out);
    auto o = gcm->OpenTo(c.nonce, {}, sealed, opened);
    ASSERT_FALSE(o);
    EXPECT_TRUE(Is(o.error(), ErrBadLength));
  }
}

// One key shared by threads that seal and open at the same time, some of them failing on
// purpose: each value comes out as the one-shot functions make it. Run under TSan as well.
TEST_F(AesGcmTest, KeptKeyServesThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kValues = 300;
  auto gcm = Aes256Gcm::New(key15_);
  ASSERT_TRUE(gcm) << gcm.error();
  // One counter per thread: distinct elements can be written without a lock, and they are read
  // only after the joins.
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kValues; ++i) {
        Bytes nonce(12, 0);
        // Thread and value number together make each nonce unique under the shared key. The value
        // needs two bytes: 299 is stored as 2b 01.
        nonce[0] = static_cast<uint8_t>(t);
        nonce[1] = static_cast<uint8_t>(i);
        nonce[2] = static_cast<uint8_t>(i >> 8);
        const Bytes aad = Range(t, t % 3);
        // Lengths run from 0 to 99 and jump between neighbouring values, so a reused context keeps
        // meeting data of another size.
        const Bytes plain = Range(i, (i * 7 + t) % 100);
        Bytes sealed(plain.size() + kGcmTagSize);
        auto want = Aes256GcmSeal(key15_, nonce, aad, plain);
        // `!want` has to come before `*want`, so that a failed one-shot call is counted and not
        // dereferenced.
        if (!gcm->SealTo(nonce, aad, plain, sealed) || !want || sealed != *want) ++wrong[t];
        Bytes opened(plain.size());
        if (!gcm->OpenTo(nonce, aad, sealed, opened) || opened != plain) ++wrong[t];
        // Every fifth value is damaged in the tag, mixing 60 failed opens per thread in with the
        // good ones. This comes last because it spoils `sealed`; here a successful open is what
        // counts as wrong.
        if (i % 5 == 0) {
          sealed.back() ^= 1;
          if (gcm->OpenTo(nonce, aad, sealed, opened)) ++wrong[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// The vector is four whole blocks, so one expected ciphertext serves both modes: as the entire
// output without fill, and as the first 64 bytes with it.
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

TEST_F(AesCbcTest, MatchesNistVectorWithAndWithoutFill) {
  auto bare = Aes256CbcEncrypt(key_, iv_, plain_, Fill::kNone);
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(HexEncode(*bare), cipher_hex_);
  EXPECT_EQ(Aes256CbcDecrypt(key_, iv_, *bare, Fill::kNone).value(), plain_);

  auto filled = Aes256CbcEncrypt(key_, iv_, plain_, Fill::kPkcs7);
  ASSERT_TRUE(filled) << filled.error();
  ASSERT_EQ(filled->size(), plain_.size() + 16);  // a full block of fill for whole blocks
  // A CBC block depends only on its own plaintext and the blocks before it, so the added fill
  // block cannot change the first 64 bytes.
  EXPECT_EQ(HexEncode(std::span(*filled).first(64)), cipher_hex_);
  EXPECT_EQ(Aes256CbcDecrypt(key_, iv_, *filled, Fill::kPkcs7).value(), plain_);
}

TEST_F(AesCbcTest, RoundTripsEveryLengthAroundTheBlockSize) {
  for (size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 1000}) {
    SCOPED_TRACE(n);
    const Bytes msg(n, 0x5a);
    auto ct = Aes256CbcEncrypt(key_, iv_, msg, Fill::kPkcs7);
    ASSERT_TRUE(ct);
    // The fill is at least one byte, so the size always moves up to the next block: 15 gives 16,
    // 16 gives 32, and 1000 gives 1008.
    EXPECT_EQ(ct->size(), (n / 16 + 1) * 16);
    auto pt = Aes256CbcDecrypt(key_, iv_, *ct, Fill::kPkcs7);
    ASSERT_TRUE(pt) << pt.error();
    EXPECT_EQ(*pt, msg);
  }
}

TEST_F(AesCbcTest, RefusesBadLengthsAndFill) {
  // The message is exactly one block, so with fill the ciphertext is 32 bytes; dropping one gives
  // the 31 in the expected text below.
  const Bytes ct = Aes256CbcEncrypt(key_, iv_, ToBytes("sixteen byte msg"), Fill::kPkcs7).value();
  struct Case {
    std::string name;
    Bytes key, iv, data;
    Fill fill;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"short key", Bytes(31, 1), iv_, ct, Fill::kPkcs7, "crypto/aes: invalid key size 31"},
      {"short IV", key_, Bytes(15, 1), ct, Fill::kPkcs7, "crypto/cipher: IV is 15 bytes, want 16"},
      {"empty ciphertext",
       key_,
       iv_,
       {},
       Fill::kPkcs7,
       "crypto/cipher: ciphertext is 0 bytes, not whole blocks"},
      {"partial block", key_, iv_, Bytes(ct.begin(), ct.end() - 1), Fill::kPkcs7,
       "crypto/cipher: ciphertext is 31 bytes, not whole blocks"},
      {"partial block, no fill", key_, iv_, Bytes(17), Fill::kNone,
       "crypto/cipher: ciphertext is 17 bytes, not whole blocks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pt = Aes256CbcDecrypt(c.key, c.iv, c.data, c.fill);
    ASSERT_FALSE(pt);
    EXPECT_TRUE(Is(pt.error(), ErrBadLength));
    EXPECT_EQ(pt.error().Text(), c.error);
  }
  auto enc = Aes256CbcEncrypt(key_, iv_, Bytes(17), Fill::kNone);
  ASSERT_FALSE(enc);
  EXPECT_TRUE(Is(enc.error(), ErrBadLength));
  EXPECT_EQ(enc.error().Text(), "crypto/cipher: input not full blocks");
  // Zero blocks still count as whole blocks when there is no fill to remove, unlike the empty row
  // above, where at least one block is needed.
  EXPECT_TRUE(Aes256CbcDecrypt(key_, iv_, {}, Fill::kNone).value().empty());

  // A last block whose fill byte is 0 or larger than a block is not PKCS#7.
  for (uint8_t pad : {0x00, 0x11}) {
    // The cast makes the trace show a number; a uint8_t would print as a character.
    SCOPED_TRACE(int(pad));
    // Encrypting without fill plants a chosen last block. PKCS#7 fill bytes run from 1 to 16, so 0
    // and 17 are the nearest values outside on either side.
    const Bytes raw = Aes256CbcEncrypt(key_, iv_, Bytes(16, pad), Fill::kNone).value();
    auto pt = Aes256CbcDecrypt(key_, iv_, raw, Fill::kPkcs7);
    ASSERT_FALSE(pt);
    EXPECT_TRUE(Is(pt.error(), ErrBadPadding));
    // Without fill the same block is plain data.
    EXPECT_EQ(Aes256CbcDecrypt(key_, iv_, raw, Fill::kNone).value(), Bytes(16, pad));
  }
}

}  // namespace
}  // namespace vostrel::primitives
