// Identity, pre-key generation and signatures, over the account's real key store.

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/random.h"
#include "client/crypto/crypto.h"
#include "client/crypto/libsignal/engine.h"
#include "client/crypto/libsignal/testing/device.h"
#include "client/crypto/libsignal/testing/memory_store.h"
#include "client/store/store.h"

namespace vostrel::libsignal {
namespace {

using testing::MemoryStore;
using testing::ScriptedPrng;

// Every engine in these tests is created for this address.
const crypto::Address kSelf{.UserID = "0f6b3a52-9c1d-4e8f-a2b3-c4d5e6f70812", .DeviceID = 3};
// Equal to 0xFFFFFF, but written out here and not shared with the code under test, so a change of
// the id range there makes these tests fail.
constexpr uint32_t kMaxPreKeyID = 16777215;

// Gives each test its own directory for the devices it makes. Tests hold their devices in local
// variables, so these are gone before the fixture's directory is.
class LibsignalKeysTest : public ::testing::Test {
 protected:
  // Counting up gives the names device1, device2 and so on, so a test that makes several devices
  // doesn't open the same one twice.
  std::unique_ptr<testing::Device> NewDevice(const Options& options = {}) {
    return testing::NewDevice(dir_, "device" + std::to_string(++made_), kSelf, options);
  }

  Context ctx_ = Context::Background();
  testing::TempDir dir_;
  int made_ = 0;
};

TEST(LibsignalIdentity, GeneratesKeysAndRegistrationIdsInRange) {
  struct Case {
    uint64_t draw;
    uint32_t want;
  };
  // Both ends of the range and one value inside it: the lowest draw must give 1 and the highest
  // 16380, which fails if the added 1 is lost or the bound shifts.
  for (const Case& c : {Case{0, 1}, Case{16379, 16380}, Case{41, 42}}) {
    SCOPED_TRACE(c.draw);
    // One scripted value is enough, because the registration id is the only thing GenerateIdentity
    // draws from this generator.
    ScriptedPrng prng({c.draw});
    auto identity = GenerateIdentity(prng);
    ASSERT_TRUE(identity.has_value()) << identity.error();
    EXPECT_EQ(identity->RegistrationID, c.want);
    // A serialized public key is the type byte 0x05 followed by 32 key bytes. The private key has
    // no type byte, hence 32 below.
    ASSERT_EQ(identity->KeyPair.PublicKey.size(), 33u);
    EXPECT_EQ(identity->KeyPair.PublicKey[0], 0x05);
    ASSERT_EQ(identity->KeyPair.PrivateKey.size(), 32u);
    // The two halves belong together.
    Curve curve;
    auto sig = curve.Sign(identity->KeyPair.PrivateKey.view(), AsBytes("pair"));
    ASSERT_TRUE(sig.has_value()) << sig.error();
    EXPECT_TRUE(curve.Verify(identity->KeyPair.PublicKey, AsBytes("pair"), *sig));
  }
  // With the process's generator every id stays in range.
  for (int i = 0; i < 200; ++i) {
    // A sample of 200 can't show that the ends are reached, which is left to the scripted cases
    // above. It shows that real draws stay within them.
    auto identity = GenerateIdentity();
    ASSERT_TRUE(identity.has_value());
    ASSERT_GE(identity->RegistrationID, 1u);
    ASSERT_LE(identity->RegistrationID, 16380u);
  }
}

// Checks both sides of a generation: what is returned to be published, and what the device's store
// holds under the same ids.
TEST_F(LibsignalKeysTest, GeneratePreKeysStoresWhatItPublishes) {
  struct Case {
    int one_time;
    int kyber;
  };
  // With 0 and 0 the signed pre-key and the last-resort Kyber key must still be there. With 3 and
  // 2 there are three one-time keys and also three Kyber keys.
  for (const Case& c : {Case{0, 0}, Case{3, 2}}) {
    SCOPED_TRACE(std::to_string(c.one_time) + " one-time, " + std::to_string(c.kyber) + " kyber");
    // A new device for each case keeps the exact key count below independent of the other case.
    auto device = NewDevice();
    ASSERT_TRUE(device);
    Engine& engine = *device->engine;
    auto keys = engine.GeneratePreKeys(ctx_, c.one_time, c.kyber);
    ASSERT_TRUE(keys.has_value()) << keys.error();

    auto identity = engine.Identity(ctx_);
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(keys->IdentityKey, *identity);

    // Signed pre-key: stored, in range, signed by the identity.
    EXPECT_GE(keys->SignedPreKeyID, 1u);
    EXPECT_LE(keys->SignedPreKeyID, kMaxPreKeyID);
    EXPECT_TRUE(device->keys->LoadSignedPreKey(ctx_, keys->SignedPreKeyID).has_value());
    EXPECT_EQ(keys->SignedPreKeyPublic.size(), 33u);
    // The call itself has to succeed, and only then does the bool inside give the verdict, so the
    // two are checked apart.
    auto ok = engine.VerifyIdentitySignature(ctx_, keys->IdentityKey, keys->SignedPreKeyPublic,
                                             keys->SignedPreKeySignature);
    ASSERT_TRUE(ok.has_value());
    EXPECT_TRUE(*ok);

    // One-time pre-keys.
    ASSERT_EQ(keys->OneTimePreKeys.size(), static_cast<size_t>(c.one_time));
    for (const auto& k : keys->OneTimePreKeys) {
      EXPECT_GE(k.ID, 1u);
      EXPECT_LE(k.ID, kMaxPreKeyID);
      EXPECT_EQ(k.PublicKey.size(), 33u);
      EXPECT_TRUE(device->keys->LoadPreKey(ctx_, k.ID).has_value()) << k.ID;
    }
    auto count = device->keys->PreKeyCount(ctx_);
    ASSERT_TRUE(count.has_value());
    // An exact count also catches a one-time key that was stored but left out of the published
    // list.
    EXPECT_EQ(*count, c.one_time);

    // Kyber pre-keys: the last-resort key first, then the rest.
    ASSERT_EQ(keys->KyberPreKeys.size(), static_cast<size_t>(c.kyber) + 1);
    for (size_t i = 0; i < keys->KyberPreKeys.size(); ++i) {
      const auto& k = keys->KyberPreKeys[i];
      EXPECT_EQ(k.LastResort, i == 0);
      EXPECT_GE(k.ID, 1u);
      EXPECT_LE(k.ID, kMaxPreKeyID);
      // A Kyber1024 public key has 1568 bytes, and the type byte 0x08 in front makes 1569.
      EXPECT_EQ(k.PublicKey.size(), 1569u);
      EXPECT_EQ(k.PublicKey[0], 0x08);
      EXPECT_TRUE(device->keys->LoadKyberPreKey(ctx_, k.ID).has_value()) << k.ID;
      auto signed_ok =
          engine.VerifyIdentitySignature(ctx_, keys->IdentityKey, k.PublicKey, k.Signature);
      ASSERT_TRUE(signed_ok.has_value());
      EXPECT_TRUE(*signed_ok);
      // The same check through the Curve interface the backup uses.
      Curve curve;
      EXPECT_TRUE(curve.Verify(keys->IdentityKey, k.PublicKey, k.Signature));
    }
  }
}

TEST_F(LibsignalKeysTest, PreKeyIdsSpanTheirWholeRange) {
  // signed: 0 -> 1; one-time: the top of the range; Kyber: ids of their own kind.
  ScriptedPrng prng({0, kMaxPreKeyID - 1, 0, kMaxPreKeyID - 1});
  // The engine holds a pointer to the generator, so the generator is declared first and outlives
  // the device. Its four values are used in order by the signed key, the one-time key, the
  // last-resort Kyber key and the second Kyber key.
  auto device = NewDevice(Options{.prng = &prng});
  ASSERT_TRUE(device);
  auto keys = device->engine->GeneratePreKeys(ctx_, 1, 1);
  ASSERT_TRUE(keys.has_value()) << keys.error();
  EXPECT_EQ(keys->SignedPreKeyID, 1u);
  ASSERT_EQ(keys->OneTimePreKeys.size(), 1u);
  // The draw was kMaxPreKeyID - 1, the largest one possible, and adding 1 lands exactly on the top
  // id.
  EXPECT_EQ(keys->OneTimePreKeys[0].ID, kMaxPreKeyID);
  ASSERT_EQ(keys->KyberPreKeys.size(), 2u);
  // Id 1 already belongs to the signed pre-key, and Kyber keys may use it again because each kind
  // has its own ids.
  EXPECT_EQ(keys->KyberPreKeys[0].ID, 1u);
  EXPECT_EQ(keys->KyberPreKeys[1].ID, kMaxPreKeyID);
}

TEST_F(LibsignalKeysTest, RepeatedDrawsWithinOneGenerationAreRedrawn) {
  // signed 11; one-time 5, then 5 again (redrawn twice) and 6; Kyber 5 (a kind of its own),
  // then 5 again (redrawn) and 8.
  ScriptedPrng prng({10, 4, 4, 4, 5, 4, 4, 7});
  // Five keys use up all eight values, as three draws are rejected. The order signed, one-time,
  // Kyber is therefore fixed by this test: another order would give the values to other keys.
  auto device = NewDevice(Options{.prng = &prng});
  ASSERT_TRUE(device);
  auto keys = device->engine->GeneratePreKeys(ctx_, 2, 1);
  ASSERT_TRUE(keys.has_value()) << keys.error();
  EXPECT_EQ(keys->SignedPreKeyID, 11u);
  ASSERT_EQ(keys->OneTimePreKeys.size(), 2u);
  EXPECT_EQ(keys->OneTimePreKeys[0].ID, 5u);
  EXPECT_EQ(keys->OneTimePreKeys[1].ID, 6u);
  ASSERT_EQ(keys->KyberPreKeys.size(), 2u);
  EXPECT_EQ(keys->KyberPreKeys[0].ID, 5u);
  EXPECT_EQ(keys->KyberPreKeys[1].ID, 8u);
  auto count = device->keys->PreKeyCount(ctx_);
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 2);
}

TEST_F(LibsignalKeysTest, DrawnIdsNeverReplaceStoredKeys) {
  // Two generations that draw the very same ids: the second must leave the first's keys alone.
  auto first_prng = NewPrng(2024);
  // The engine gets a bare pointer, while first_prng keeps ownership and has to live as long as
  // the device.
  auto device = NewDevice(Options{.prng = first_prng.get()});
  ASSERT_TRUE(device);
  auto first = device->engine->GeneratePreKeys(ctx_, 4, 2);
  ASSERT_TRUE(first.has_value()) << first.error();

  // Copies of the stored records, not just their ids: only comparing the bytes later shows that a
  // record wasn't overwritten under the same id.
  std::map<uint32_t, Secret> one_time, kyber;
  for (const auto& k : first->OneTimePreKeys)
    one_time[k.ID] = *device->keys->LoadPreKey(ctx_, k.ID);
  for (const auto& k : first->KyberPreKeys)
    kyber[k.ID] = *device->keys->LoadKyberPreKey(ctx_, k.ID);
  const Secret signed_record = *device->keys->LoadSignedPreKey(ctx_, first->SignedPreKeyID);

  // The same seed repeats the same draws, and the new engine works on the same key store, so its
  // draws run into ids the first run has taken.
  auto second_prng = NewPrng(2024);
  auto again = Engine::New(device->keys, kSelf, Options{.prng = second_prng.get()});
  ASSERT_TRUE(again.has_value());
  auto second = (*again)->GeneratePreKeys(ctx_, 4, 2);
  ASSERT_TRUE(second.has_value()) << second.error();

  // The first draw of the second run equals the first run's signed id. Only the store can reject
  // it, since the new engine knows nothing of the earlier run.
  EXPECT_NE(second->SignedPreKeyID, first->SignedPreKeyID);
  for (const auto& k : second->OneTimePreKeys) EXPECT_FALSE(one_time.contains(k.ID)) << k.ID;
  for (const auto& k : second->KyberPreKeys) EXPECT_FALSE(kyber.contains(k.ID)) << k.ID;
  for (const auto& [id, record] : one_time) EXPECT_EQ(*device->keys->LoadPreKey(ctx_, id), record);
  for (const auto& [id, record] : kyber)
    EXPECT_EQ(*device->keys->LoadKyberPreKey(ctx_, id), record);
  EXPECT_EQ(*device->keys->LoadSignedPreKey(ctx_, first->SignedPreKeyID), signed_record);
  auto count = device->keys->PreKeyCount(ctx_);
  ASSERT_TRUE(count.has_value());
  // Four keys from each run. A replaced key would leave fewer than eight.
  EXPECT_EQ(*count, 8);
}

TEST(LibsignalPreKeys, GivesUpWhenNoFreeIdIsDrawn) {
  auto store = std::make_shared<MemoryStore>();
  auto identity = GenerateIdentity();
  ASSERT_TRUE(identity.has_value());
  store->identity = identity->KeyPair;
  // This needn't be a readable record: an id counts as taken as soon as the store can load
  // something under it.
  store->signed_prekeys[5] = ToBytes("an earlier signed pre-key");
  // The signed id is drawn first, and 200 values are more than the 64 draws allowed, so the run
  // ends by giving up and not because the script is empty.
  ScriptedPrng prng(std::deque<uint64_t>(200, 4));  // always id 5
  auto engine = Engine::New(store, kSelf, Options{.prng = &prng});
  ASSERT_TRUE(engine.has_value());
  auto keys = (*engine)->GeneratePreKeys(Context::Background(), 0, 0);
  ASSERT_FALSE(keys.has_value());
  EXPECT_EQ(keys.error().Text(), "libsignal: no free prekey id");
  // Giving up must leave the key that blocked the id as it was.
  EXPECT_EQ(store->signed_prekeys.at(5), ToBytes("an earlier signed pre-key"));
}

TEST(LibsignalPreKeys, NegativeCountsFailBeforeAnythingElse) {
  struct Case {
    int one_time;
    int kyber;
  };
  // Each count is negative once by itself, so checking only one of them would fail a case.
  for (const Case& c : {Case{-1, 0}, Case{0, -1}, Case{-3, -3}}) {
    SCOPED_TRACE(std::to_string(c.one_time) + ", " + std::to_string(c.kyber));
    auto store = std::make_shared<MemoryStore>();
    auto engine = Engine::New(store, kSelf);
    ASSERT_TRUE(engine.has_value());
    // The second round runs on a closed engine. Getting the same error there shows that the counts
    // are checked before the engine's state.
    for (bool closed : {false, true}) {
      if (closed) {
        ASSERT_TRUE((*engine)->Close(Context::Background()).has_value());
      }
      auto keys = (*engine)->GeneratePreKeys(Context::Background(), c.one_time, c.kyber);
      ASSERT_FALSE(keys.has_value());
      EXPECT_EQ(keys.error().Text(), "libsignal: prekey counts must not be negative");
      // No store call may have been made in either round, and closing the engine must not make one
      // either.
      EXPECT_TRUE(store->calls.empty());
    }
  }
}

TEST(LibsignalPreKeys, StoreErrorsComeBackUnchanged) {
  auto store = std::make_shared<MemoryStore>();
  auto identity = GenerateIdentity();
  ASSERT_TRUE(identity.has_value());
  store->identity = identity->KeyPair;
  const Error refused("memory store: disk full");
  // Kyber keys are stored last, so failing this write lets the signed and one-time keys through
  // first.
  store->fail.emplace("StoreKyberPreKey", refused);
  auto engine = Engine::New(store, kSelf);
  ASSERT_TRUE(engine.has_value());
  // A Kyber count of 0 still makes the last-resort key, so the failing write is reached.
  auto keys = (*engine)->GeneratePreKeys(Context::Background(), 2, 0);
  ASSERT_FALSE(keys.has_value());
  // The text must match in full: the engine adds no words of its own to a store error.
  EXPECT_EQ(keys.error().Text(), refused.Text());
  // What was stored before the failure stays stored.
  EXPECT_EQ(store->signed_prekeys.size(), 1u);
  EXPECT_EQ(store->prekeys.size(), 2u);
}

TEST_F(LibsignalKeysTest, DeviceWithoutIdentityGetsTheStoreError) {
  // Opens a database directly instead of using NewDevice, so that no identity has been saved in
  // it.
  auto db = store::DB::Open(ctx_, dir_.Path("bare.db"), AsBytes(testing::kPassphrase));
  ASSERT_TRUE(db.has_value()) << db.error();
  // Creating the engine works without an identity. The lack of one shows only when a method needs
  // it.
  auto engine = Engine::New(std::make_shared<store::KeyStore>((*db)->Keys()), kSelf);
  ASSERT_TRUE(engine.has_value());
  Engine& e = **engine;

  auto keys = e.GeneratePreKeys(ctx_, 1, 1);
  ASSERT_FALSE(keys.has_value());
  // Compares the kind of error and not its text, so callers can recognize a device that hasn't
  // been set up.
  EXPECT_TRUE(Is(keys.error(), store::ErrNoIdentity)) << keys.error();
  auto sig = e.SignWithIdentity(ctx_, AsBytes("approval"));
  ASSERT_FALSE(sig.has_value());
  EXPECT_TRUE(Is(sig.error(), store::ErrNoIdentity)) << sig.error();
  auto identity = e.Identity(ctx_);
  ASSERT_FALSE(identity.has_value());
  EXPECT_TRUE(Is(identity.error(), store::ErrNoIdentity));
  auto reg = e.RegistrationID(ctx_);
  ASSERT_FALSE(reg.has_value());
  EXPECT_TRUE(Is(reg.error(), store::ErrNoIdentity));
}

TEST_F(LibsignalKeysTest, IdentitySignaturesVerifyAndNothingElseDoes) {
  auto device = NewDevice();
  ASSERT_TRUE(device);
  Engine& engine = *device->engine;
  auto empty = engine.SignWithIdentity(ctx_, {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "libsignal: nothing to sign");

  const Bytes message = ToBytes("device link approval");
  auto sig = engine.SignWithIdentity(ctx_, message);
  ASSERT_TRUE(sig.has_value()) << sig.error();
  auto identity = engine.Identity(ctx_);
  ASSERT_TRUE(identity.has_value());
  auto other = GenerateIdentity();
  ASSERT_TRUE(other.has_value());

  Bytes bad_sig = *sig;
  // Flips a single bit, so the length stays right and only the signature check itself can refuse
  // it.
  bad_sig[10] ^= 0x01;
  Bytes random_key = SystemRandom().Bytes(33);
  // With the right type byte the random key isn't refused for its type, unlike the 10-byte key in
  // the table.
  random_key[0] = 0x05;
  struct Case {
    std::string name;
    Bytes key, msg, sig;
    bool want;
  };
  // Each failing row changes one input of the valid row, so a false can be traced to that input.
  // The short signature has 63 of its 64 bytes.
  const std::vector<Case> cases = {
      {"valid", *identity, message, *sig, true},
      {"empty key", {}, message, *sig, false},
      {"empty message", *identity, {}, *sig, false},
      {"empty signature", *identity, message, {}, false},
      {"random key", random_key, message, *sig, false},
      {"unreadable key", SystemRandom().Bytes(10), message, *sig, false},
      {"another key", other->KeyPair.PublicKey, message, *sig, false},
      {"another message", *identity, ToBytes("device link approvaL"), *sig, false},
      {"altered signature", *identity, message, bad_sig, false},
      {"short signature", *identity, message, Bytes(sig->begin(), sig->begin() + 63), false},
  };
  Curve curve;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ok = engine.VerifyIdentitySignature(ctx_, c.key, c.msg, c.sig);
    // Even an unreadable key must give a value: bad input is a false, not an error.
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, c.want);
    // The engine and Curve must agree on every row.
    EXPECT_EQ(curve.Verify(c.key, c.msg, c.sig), c.want);
  }
}

TEST(LibsignalCurve, SignsWithRawKeysOnly) {
  auto identity = GenerateIdentity();
  ASSERT_TRUE(identity.has_value());
  // A view into `identity`, which has to stay alive while `priv` is used.
  const auto priv = identity->KeyPair.PrivateKey.view();
  Curve curve;
  // The calls go through the base interface, as they do for code that knows only crypto::Curve.
  const crypto::Curve& as_backup = curve;

  struct Case {
    std::string name;
    Bytes key;
    Bytes msg;
  };
  // Lengths of 31 and 33 sit right beside the accepted 32. The last row has a good key, so there
  // only the empty message can be the cause.
  const std::vector<Case> bad = {
      {"31-byte key", Bytes(priv.begin(), priv.begin() + 31), ToBytes("m")},
      {"33-byte key",
       [&] {
         // A good key with one byte added, so nothing but its length is wrong.
         Bytes k(priv.begin(), priv.end());
         k.push_back(0);
         return k;
       }(),
       ToBytes("m")},
      {"empty key", {}, ToBytes("m")},
      {"empty message", Bytes(priv.begin(), priv.end()), {}},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto sig = as_backup.Sign(c.key, c.msg);
    ASSERT_FALSE(sig.has_value());
    EXPECT_EQ(sig.error().Text(), "libsignal: bad key or nothing to sign");
  }

  const Bytes message = ToBytes("key statement");
  auto sig = as_backup.Sign(priv, message);
  ASSERT_TRUE(sig.has_value()) << sig.error();
  EXPECT_EQ(sig->size(), 64u);
  EXPECT_TRUE(as_backup.Verify(identity->KeyPair.PublicKey, message, *sig));
  // The same key and signature with another message, to show that the true above depends on the
  // message.
  EXPECT_FALSE(as_backup.Verify(identity->KeyPair.PublicKey, ToBytes("other"), *sig));
}

}  // namespace
}  // namespace vostrel::libsignal
