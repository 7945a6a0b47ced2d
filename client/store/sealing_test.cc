/*
 * Tests the sealing of values at two levels: the Aead class by itself, and a whole database
 * through SealValue and OpenValue. The Aead tests check the byte layout against separate one-shot
 * GCM functions, the refusal of altered input, and where nonces come from. The database tests
 * check that nonces do not repeat across threads and that a random source given at opening is the
 * one used. Predictable plaintexts and random sources let the expected bytes be worked out
 * exactly.
 */
#include "client/store/sealing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/primitives/primitives.h"
#include "client/store/store.h"
#include "client/store/testing/store_fixture.h"

namespace vostrel::store {
namespace {

using internal::Aead;
using internal::kNonceSize;
using internal::kTagSize;
using storetest::kPassphrase;
using storetest::StoreTest;

// Gives 7, 38, 69 and so on, modulo 256: index 8 gives 255 and index 9 wraps to 30. The same n
// gives the same bytes, so threads can rebuild what they expect.
Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + 7);
  return b;
}

// Sealed values keep their layout, nonce || ciphertext || tag with the label as associated data:
// what Seal writes opens with the one-shot GCM functions, and what they seal opens with Open.
TEST(AeadTest, SealedLayoutOpensBothWays) {
  const Bytes key = Pattern(32);
  auto aead = Aead::New(key);
  ASSERT_TRUE(aead) << aead.error();
  const std::string label = "session:ana.7";
  // Empty, one byte, either side of the 16-byte AES block, and a length of many blocks that does
  // not end on a block boundary.
  for (size_t n : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{3000}}) {
    SCOPED_TRACE(n);
    const Bytes plain = Pattern(n);
    auto sealed = aead->Seal(BufferedSystemRandom(), plain, label);
    ASSERT_TRUE(sealed) << sealed.error();
    ASSERT_EQ(sealed->size(), kNonceSize + n + kTagSize);
    const std::span<const uint8_t> whole(*sealed);
    auto by_one_shot = primitives::Aes256GcmOpen(key, whole.first(kNonceSize), AsBytes(label),
                                                 whole.subspan(kNonceSize));
    ASSERT_TRUE(by_one_shot) << by_one_shot.error();
    EXPECT_EQ(*by_one_shot, plain);
    auto opened = aead->Open(*sealed, label);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, plain);

    // The other direction: a value put together by hand, nonce first, must open through Aead. The
    // fixed nonce is fine here because the key is used for nothing but this test.
    const Bytes nonce = Pattern(kNonceSize);
    auto one_shot = primitives::Aes256GcmSeal(key, nonce, AsBytes(label), plain);
    ASSERT_TRUE(one_shot) << one_shot.error();
    Bytes old_layout = nonce;
    old_layout.insert(old_layout.end(), one_shot->begin(), one_shot->end());
    auto reopened = aead->Open(old_layout, label);
    ASSERT_TRUE(reopened) << reopened.error();
    EXPECT_EQ(*reopened, plain);
  }
}

TEST(AeadTest, OpenRefusesChangedValues) {
  auto aead = Aead::New(Pattern(32));
  ASSERT_TRUE(aead) << aead.error();
  // An empty plaintext makes the sealed value 12 + 16 = 28 bytes, so index 0 falls in the nonce
  // and the last index in the tag.
  auto sealed = aead->Seal(BufferedSystemRandom(), {}, "label:a");
  ASSERT_TRUE(sealed) << sealed.error();
  auto flipped = [&](size_t at) {
    Bytes b = *sealed;
    b[at] ^= 1;
    return b;
  };
  const std::string auth = "store: decrypt: cipher: message authentication failed";
  struct Case {
    std::string name;
    Bytes sealed;
    std::string label, error;
  };
  // The last case, at 11 bytes, is stopped by the length check before the cipher runs. "Nonce
  // only" passes that check with an empty body, and "tag cut short" with one of 15 bytes, so both
  // end as authentication failures.
  const std::vector<Case> cases = {
      {"other label", *sealed, "label:b", auth},
      {"no label", *sealed, "", auth},
      {"damaged tag", flipped(sealed->size() - 1), "label:a", auth},
      {"damaged nonce", flipped(0), "label:a", auth},
      {"tag cut short", Bytes(sealed->begin(), sealed->end() - 1), "label:a", auth},
      {"nonce only", Bytes(sealed->begin(), sealed->begin() + kNonceSize), "label:a", auth},
      {"shorter than a nonce", Bytes(kNonceSize - 1), "label:a", "store: ciphertext too short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = aead->Open(c.sealed, c.label);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().Text(), c.error);
  }
  // The untouched value still opens, so the refusals above come from the changes and not from a
  // bad key or seal.
  auto good = aead->Open(*sealed, "label:a");
  ASSERT_TRUE(good) << good.error();
  EXPECT_TRUE(good->empty());
}

// A source handed in is the one the nonces come from, byte for byte.
TEST(AeadTest, NoncesComeFromTheGivenSource) {
  auto aead = Aead::New(Pattern(32));
  ASSERT_TRUE(aead) << aead.error();
  auto random = NewDeterministicRandom(42);
  // A twin with the same seed, drawn on for 12 bytes a round. If Seal took more or fewer bytes
  // than one nonce, the two would drift apart by the second round.
  auto same = NewDeterministicRandom(42);
  for (int i = 0; i < 3; ++i) {
    auto sealed = aead->Seal(*random, Pattern(5), "x");
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(Bytes(sealed->begin(), sealed->begin() + kNonceSize), same->Bytes(kNonceSize));
  }
}

// Every value the account database seals gets a nonce of its own, over many refills of the
// read-ahead, from several threads sharing the database's key at once.
TEST_F(StoreTest, EverySealedValueHasItsOwnNonce) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 3000;
  // Sized before the threads start, and each thread writes only to its own slot here and in
  // failures, so no lock is needed. The results are read after the joins.
  std::vector<std::vector<std::array<uint8_t, kNonceSize>>> nonces(kThreads);
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const Bytes plain = Pattern(static_cast<size_t>(i % 64));
        const std::string label = "label:" + std::to_string(t);
        auto sealed = db_->SealValue(plain, label);
        if (!sealed) {
          ++failures[t];
          continue;
        }
        auto opened = db_->OpenValue(*sealed, label);
        if (!opened || *opened != plain) ++failures[t];
        std::array<uint8_t, kNonceSize> n{};
        std::copy(sealed->begin(), sealed->begin() + kNonceSize, n.begin());
        nonces[t].push_back(n);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::array<uint8_t, kNonceSize>> seen;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0) << "thread " << t;
    seen.insert(nonces[t].begin(), nonces[t].end());
  }
  // 4 * 3000 = 12000 distinct nonces. The set drops duplicates, so a single repeat, within a
  // thread or between two, leaves the count short.
  EXPECT_EQ(seen.size(), size_t{kThreads} * kPerThread);
}

// Counts up from one byte to the next, and remembers what it gave last.
class RecordingRandom : public SecureRandom {
 public:
  // Keeps the bytes of the latest call alone, so whatever was drawn while the database was being
  // opened does not matter to the test. The counter wraps from 255 to 0.
  void Fill(std::span<uint8_t> out) override {
    for (auto& b : out) b = next_++;
    last_.assign(out.begin(), out.end());
  }
  const std::vector<uint8_t>& last() const { return last_; }

 private:
  uint8_t next_ = 0;
  std::vector<uint8_t> last_;
};

// A database opened with a source of its own seals with exactly that source's bytes.
TEST(SealValueTest, InjectedSourceGivesTheNonces) {
  storetest::TempDir dir;
  // Declared before the database so that it is destroyed after it: sealing still draws on this
  // source once Open has returned.
  RecordingRandom random;
  auto db = DB::Open(Context::Background(), dir.Path("a.db"), AsBytes(kPassphrase),
                     Options{.random = &random});
  ASSERT_TRUE(db) << db.error();
  for (int i = 0; i < 3; ++i) {
    auto sealed = (*db)->SealValue(ToBytes("a"), "x");
    ASSERT_TRUE(sealed) << sealed.error();
    // Holds only if sealing asks for its nonce in one Fill of exactly 12 bytes and draws nothing
    // after it; reading ahead from an injected source would make last() longer than the nonce.
    EXPECT_EQ(Bytes(sealed->begin(), sealed->begin() + kNonceSize), random.last());
  }
}

}  // namespace
}  // namespace vostrel::store
