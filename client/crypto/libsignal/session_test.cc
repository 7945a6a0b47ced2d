// Sessions, encryption and decryption between engines over real account stores.

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/format.h"
#include "base/testing/matchers.h"
#include "client/crypto/crypto.h"
#include "client/crypto/libsignal/engine.h"
#include "client/crypto/libsignal/testing/device.h"
#include "client/crypto/libsignal/testing/memory_store.h"
#include "client/store/store.h"

namespace vostrel::libsignal {
namespace {

// A record's bytes, for a store that keeps them in plain maps.
Bytes Plain(const Secret& s) { return Bytes(s.view().begin(), s.view().end()); }

using testing::BundleOf;
using testing::Device;
using testkit::HasErrorText;

// googletest makes a new fixture object for each test, so nothing here carries state between
// tests. EncryptNeedsASession depends on kBob's user id containing lower-case letters, because
// upper-casing them must give a different address.
const crypto::Address kAlice{.UserID = "a11ce000-0000-4000-8000-000000000001", .DeviceID = 1};
const crypto::Address kBob{.UserID = "b0b00000-0000-4000-8000-000000000002", .DeviceID = 4};

// Most tests follow one path: BundleOf turns bob_keys_ into a server's bundle, Alice builds a
// session from it, and Bob opens what she seals. The first pre-key message creates Bob's side of
// the session, so he can't seal for Alice before he has opened one.
class LibsignalSessionTest : public ::testing::Test {
 protected:
  // A fatal failure inside Fresh during SetUp makes googletest skip the test body, so tests may
  // use alice_ and bob_ without a null check.
  void SetUp() override { Fresh(); }

  // New devices for Alice and Bob, in databases of their own; Bob publishes his pre-keys.
  void Fresh() {
    // The counter keeps database names apart within one directory: SetUp opens alice1.db and
    // bob1.db, and another Fresh in the same test opens alice2.db and bob2.db instead of the old
    // accounts.
    const std::string n = std::to_string(++made_);
    alice_ = testing::NewDevice(dir_, "alice" + n, kAlice);
    bob_ = testing::NewDevice(dir_, "bob" + n, kBob);
    ASSERT_TRUE(alice_ && bob_);
    // Three one-time pre-keys and one Kyber pre-key: BundleOf may be asked for one-time index 0 to
    // 2, and the tests count on 3 keys before a session and 2 after one is consumed.
    auto keys = bob_->engine->GeneratePreKeys(ctx_, 3, 1);
    ASSERT_TRUE(keys.has_value()) << keys.error();
    bob_keys_ = std::move(*keys);
  }

  // Alice opens a session with Bob from `bundle` and seals `text` for him.
  crypto::Message AliceStarts(const crypto::PreKeyBundle& bundle, std::string_view text) {
    auto processed = alice_->engine->ProcessPreKeyBundle(ctx_, kBob, bundle);
    EXPECT_TRUE(processed.has_value()) << processed.error();
    auto sealed = alice_->engine->Encrypt(ctx_, kBob, AsBytes(text));
    EXPECT_TRUE(sealed.has_value()) << sealed.error();
    // EXPECT does not stop the helper, so a failed seal gives an empty message here instead of
    // dereferencing an error.
    return sealed ? *sealed : crypto::Message{};
  }

  // `from` is the sender's address, under which the receiving engine looks up its session. A fatal
  // failure leaves only this helper; the calling test goes on.
  static void ExpectOpens(Engine& engine, const crypto::Address& from, const crypto::Message& m,
                          std::string_view want) {
    auto plain = engine.Decrypt(Context::Background(), from, m);
    ASSERT_TRUE(plain.has_value()) << plain.error();
    EXPECT_EQ(AsString(*plain), want);
  }

  // Alice's first message (opened by Bob), Bob's reply (opened by Alice) and Alice's next
  // message, a Signal message that nobody has opened yet.
  struct Conversation {
    crypto::Message first, reply, later;
  };
  // The result goes out by reference because ASSERT macros need a function that returns void.
  // Callers wrap the call in ASSERT_NO_FATAL_FAILURE, since a failure here would not end the test
  // by itself.
  void Converse(Conversation& out, std::string_view first_text) {
    out.first = AliceStarts(BundleOf(*bob_, bob_keys_, 2), first_text);
    ExpectOpens(*bob_->engine, kAlice, out.first, first_text);
    auto reply = bob_->engine->Encrypt(ctx_, kAlice, AsBytes("reply"));
    ASSERT_TRUE(reply.has_value());
    // Alice has to open the reply before she seals again: until she has seen an answer she keeps
    // sending pre-key messages, and the type check on `later` would fail.
    ExpectOpens(*alice_->engine, kBob, *reply, "reply");
    auto later = alice_->engine->Encrypt(ctx_, kBob, AsBytes("later"));
    ASSERT_TRUE(later.has_value());
    ASSERT_EQ(later->Type, crypto::kCiphertextTypeWhisper);
    out.reply = *reply;
    out.later = *later;
  }

  Context ctx_ = Context::Background();
  // Members are destroyed in reverse order, so the devices declared below close their engines and
  // databases before the directory object goes away. Keep dir_ above them.
  testing::TempDir dir_;
  std::unique_ptr<Device> alice_;
  std::unique_ptr<Device> bob_;
  crypto::PublishedPreKeys bob_keys_;
  int made_ = 0;
};

TEST_F(LibsignalSessionTest, TwoEnginesTalkBothWays) {
  auto none = alice_->engine->HasSession(ctx_, kBob);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);

  // Index 1 is the middle key of three, and its id is the one looked up below, so consuming the
  // first or last key by mistake would be noticed.
  const crypto::PreKeyBundle bundle = BundleOf(*bob_, bob_keys_, 1);
  crypto::Message first = AliceStarts(bundle, "hello bob");
  auto has = alice_->engine->HasSession(ctx_, kBob);
  ASSERT_TRUE(has.has_value());
  EXPECT_TRUE(*has);
  EXPECT_EQ(first.Type, crypto::kCiphertextTypePreKey);
  // Alice stored Bob's identity while building the session.
  auto bob_identity = alice_->keys->GetIdentity(ctx_, kBob);
  ASSERT_TRUE(bob_identity.has_value());
  EXPECT_EQ(*bob_identity, bob_keys_.IdentityKey);

  // Until Bob answers, every message of Alice's is a pre-key message.
  auto second = alice_->engine->Encrypt(ctx_, kBob, AsBytes("are you there?"));
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->Type, crypto::kCiphertextTypePreKey);

  // The first message consumes the one-time pre-key. The second still names that key, and opens
  // because Bob by then has the session the first one created.
  ExpectOpens(*bob_->engine, kAlice, first, "hello bob");
  ExpectOpens(*bob_->engine, kAlice, *second, "are you there?");
  // The one-time pre-key is consumed; the Kyber pre-key is marked used and kept.
  const uint32_t one_time_id = bob_keys_.OneTimePreKeys[1].ID;
  auto gone = bob_->keys->LoadPreKey(ctx_, one_time_id);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Text(), Sprintf("store: no prekey %d", one_time_id));
  auto used = bob_->keys->KyberUsed(ctx_, bundle.KyberPreKeyID);
  ASSERT_TRUE(used.has_value()) << used.error();
  EXPECT_TRUE(*used);
  auto count = bob_->keys->PreKeyCount(ctx_);
  ASSERT_TRUE(count.has_value());
  // Three were generated and two messages were opened, but both belong to one session, so a single
  // key is gone: 3 - 1 = 2.
  EXPECT_EQ(*count, 2);

  // Bob answers in the session; Alice's messages are then plain Signal messages.
  auto reply = bob_->engine->Encrypt(ctx_, kAlice, AsBytes("hi alice"));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->Type, crypto::kCiphertextTypeWhisper);
  ExpectOpens(*alice_->engine, kBob, *reply, "hi alice");
  // Alternating directions makes each side answer a new ratchet key of the other in each round, so
  // this covers several ratchet steps and not just one long chain.
  for (int i = 0; i < 3; ++i) {
    const std::string text = "round " + std::to_string(i);
    auto a = alice_->engine->Encrypt(ctx_, kBob, AsBytes(text));
    ASSERT_TRUE(a.has_value()) << a.error();
    EXPECT_EQ(a->Type, crypto::kCiphertextTypeWhisper);
    ExpectOpens(*bob_->engine, kAlice, *a, text);
    auto b = bob_->engine->Encrypt(ctx_, kAlice, AsBytes(text + " back"));
    ASSERT_TRUE(b.has_value()) << b.error();
    ExpectOpens(*alice_->engine, kBob, *b, text + " back");
  }
}

// A server may run out of one-time pre-keys. The handshake then rests on the signed and Kyber
// pre-keys, and Bob's stock of one-time keys must stay whole.
TEST_F(LibsignalSessionTest, BundlesWithoutAOneTimePreKeyStillBuildSessions) {
  struct Case {
    std::string name;
    bool has_prekey;
    bool with_public;
  };
  const std::vector<Case> cases = {
      {"no one-time pre-key", false, false},
      {"flag set but no key", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs devices without a session, or the second would reuse the first one's.
    Fresh();
    // Index -1 leaves PreKeyPublic empty. The second case then sets the flag without supplying a
    // key, which must count as having none.
    crypto::PreKeyBundle bundle = BundleOf(*bob_, bob_keys_, -1);
    bundle.HasPreKey = c.has_prekey;
    // The id belongs to a key Bob really holds, in both cases. If either side acted on the id
    // alone, the count at the end would be 2 and not 3.
    bundle.PreKeyID = bob_keys_.OneTimePreKeys[0].ID;
    // The server reported another device number: the address's is the one used.
    bundle.DeviceID = kBob.DeviceID + 10;
    // The bundle now says device 14, but the session is built and looked up under kBob, device 4.
    // Encrypt would find no session if the bundle's number were used.
    crypto::Message m = AliceStarts(bundle, "no one-time key");
    ExpectOpens(*bob_->engine, kAlice, m, "no one-time key");
    auto count = bob_->keys->PreKeyCount(ctx_);
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(*count, 3);  // nothing consumed
  }
}

// DecryptWith does its reads and writes through the store it is handed. When that store belongs to
// a transaction, the ratchet step, the consumed pre-key and the Kyber mark stand or fall with the
// caller's own changes.
TEST_F(LibsignalSessionTest, DecryptionInARolledBackTransactionChangesNothing) {
  const crypto::PreKeyBundle bundle = BundleOf(*bob_, bob_keys_, 0);
  crypto::Message m = AliceStarts(bundle, "queued envelope");
  // An error with a text of its own, so that the check after the transaction can tell this
  // deliberate abandonment from a decryption that failed.
  const Error abandon("drain: abandon");

  std::string opened;
  auto rolled_back = bob_->db->InTx(ctx_, [&](store::Tx& tx) -> Result<> {
    // The store is a local of the callback and works on this transaction, so its address must not
    // be kept past the callback's return.
    store::KeyStore keys = tx.Keys();
    auto plain = bob_->engine->DecryptWith(ctx_, &keys, kAlice, m);
    if (!plain) return plain.error();
    opened = std::string(AsString(*plain));
    return abandon;
  });
  ASSERT_FALSE(rolled_back.has_value());
  ASSERT_EQ(rolled_back.error().Text(), abandon.Text());
  // The plaintext was copied out before the rollback, which shows that decryption had run to its
  // end and that there were changes to undo.
  EXPECT_EQ(opened, "queued envelope");

  // Session, one-time pre-key and Kyber mark are as they were.
  auto has = bob_->engine->HasSession(ctx_, kAlice);
  ASSERT_TRUE(has.has_value());
  EXPECT_FALSE(*has);
  EXPECT_TRUE(bob_->keys->LoadPreKey(ctx_, bundle.PreKeyID).has_value());
  auto used = bob_->keys->KyberUsed(ctx_, bundle.KyberPreKeyID);
  ASSERT_TRUE(used.has_value());
  EXPECT_FALSE(*used);
  auto identity = bob_->keys->GetIdentity(ctx_, kAlice);
  ASSERT_TRUE(identity.has_value());
  // An empty key with no error is how the store says it knows no identity for the address.
  EXPECT_TRUE(identity->empty());

  // The same message opens again in a transaction that commits, and then the changes stay.
  auto committed = bob_->db->InTx(ctx_, [&](store::Tx& tx) -> Result<> {
    store::KeyStore keys = tx.Keys();
    auto plain = bob_->engine->DecryptWith(ctx_, &keys, kAlice, m);
    if (!plain) return plain.error();
    // `opened` still holds the text from the first attempt, so the suffix proves that this
    // callback ran and assigned it.
    opened = std::string(AsString(*plain)) + " again";
    return Ok();
  });
  ASSERT_TRUE(committed.has_value()) << committed.error();
  EXPECT_EQ(opened, "queued envelope again");
  has = bob_->engine->HasSession(ctx_, kAlice);
  ASSERT_TRUE(has.has_value());
  EXPECT_TRUE(*has);
  EXPECT_THAT(bob_->keys->LoadPreKey(ctx_, bundle.PreKeyID),
              HasErrorText(Sprintf("store: no prekey %d", bundle.PreKeyID)));
  used = bob_->keys->KyberUsed(ctx_, bundle.KyberPreKeyID);
  ASSERT_TRUE(used.has_value());
  EXPECT_TRUE(*used);
}

TEST_F(LibsignalSessionTest, AMessageOpensOnlyOnce) {
  Conversation talk;
  ASSERT_NO_FATAL_FAILURE(Converse(talk, "once"));
  // Converse leaves this message unopened. Without this first opening, the second case below would
  // succeed instead of being a duplicate.
  ExpectOpens(*bob_->engine, kAlice, talk.later, "later");

  // The engine pointer is borrowed from the fixture's devices, which outlive the table.
  struct Case {
    std::string name;
    Engine* engine;
    crypto::Address from;
    crypto::Message message;
  };
  const std::vector<Case> cases = {
      {"pre-key message", bob_->engine.get(), kAlice, talk.first},
      {"signal message", bob_->engine.get(), kAlice, talk.later},
      {"reply", alice_->engine.get(), kBob, talk.reply},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto again = c.engine->Decrypt(ctx_, c.from, c.message);
    ASSERT_FALSE(again.has_value());
    // Only the start of the text is compared, so whatever detail follows it may vary.
    EXPECT_TRUE(again.error().Text().starts_with("libsignal: sigproto: duplicate message"))
        << again.error();
    EXPECT_TRUE(Is(again.error(), crypto::ErrDuplicateMessage));
  }
  // The session still works afterwards.
  auto next = alice_->engine->Encrypt(ctx_, kBob, AsBytes("next"));
  ASSERT_TRUE(next.has_value());
  ExpectOpens(*bob_->engine, kAlice, *next, "next");
}

// Callers act on the kind of a protocol failure by its sentinel, not by its text.
TEST_F(LibsignalSessionTest, ProtocolFailuresCarryTheirSentinel) {
  Conversation talk;
  ASSERT_NO_FATAL_FAILURE(Converse(talk, "first"));
  // The copy keeps the original's place in the chain. The untouched original opens at the end of
  // the test, so the failed attempt must not use up its message key.
  crypto::Message bad_mac = talk.later;
  // One flipped bit leaves the length and the message body as they were, so parsing succeeds and
  // the MAC check is what fails.
  bad_mac.Ciphertext.back() ^= 0x01;  // the MAC is the last 8 bytes
  crypto::Message garbage{.Type = crypto::kCiphertextTypeWhisper, .Ciphertext = Bytes(40, 0x44)};

  // Another device claims Alice's address with a new identity key; Bob's store trusts the one it
  // saw first.
  auto impostor = testing::NewDevice(dir_, "impostor", kAlice);
  ASSERT_TRUE(impostor);
  // The impostor's bundle names a one-time pre-key that Bob still holds, so the refusal can't come
  // from a missing key.
  auto keys = bob_->engine->GeneratePreKeys(ctx_, 1, 1);
  ASSERT_TRUE(keys.has_value()) << keys.error();
  ASSERT_TRUE(impostor->engine->ProcessPreKeyBundle(ctx_, kBob, BundleOf(*bob_, *keys, 0)));
  auto forged = impostor->engine->Encrypt(ctx_, kBob, AsBytes("forged"));
  ASSERT_TRUE(forged.has_value()) << forged.error();

  // ErrNoSession is wanted by no case; it is listed to check that none of these failures is
  // mistaken for it.
  const std::vector<const Error*> all = {&crypto::ErrDuplicateMessage, &crypto::ErrBadMac,
                                         &crypto::ErrUntrustedIdentity, &crypto::ErrInvalidMessage,
                                         &crypto::ErrNoSession};
  struct Case {
    std::string name;
    crypto::Message message;
    // Compared by address in the loop below, so it must point at the sentinel object itself and
    // not at a copy.
    const Error* want;
    std::string text;  // how the error's text starts: the library's, unchanged
  };
  const std::vector<Case> cases = {
      {"replayed pre-key message", talk.first, &crypto::ErrDuplicateMessage,
       "libsignal: sigproto: duplicate message"},
      {"changed MAC", bad_mac, &crypto::ErrBadMac, "libsignal: sigproto: MAC verification failed"},
      {"new identity at a known address", *forged, &crypto::ErrUntrustedIdentity,
       "libsignal: sigproto: untrusted identity"},
      {"unreadable message", garbage, &crypto::ErrInvalidMessage,
       "libsignal: sigproto: invalid message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = bob_->engine->Decrypt(ctx_, kAlice, c.message);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Text().starts_with(c.text)) << r.error();
    // Each error must match its own sentinel and none of the other four. Checking just the wanted
    // one would miss an error that matches several.
    for (const Error* other : all) {
      EXPECT_EQ(Is(r.error(), *other), other == c.want) << other->Text();
    }
  }
  // The session survived every refusal.
  ExpectOpens(*bob_->engine, kAlice, talk.later, "later");
}

TEST_F(LibsignalSessionTest, MissingSignedPreKeyIsReportedWithTheStoresError) {
  // A bundle that names a signed pre-key id Bob does not hold (the key and signature are
  // genuine, so Alice accepts it).
  crypto::PreKeyBundle bundle = BundleOf(*bob_, bob_keys_, 0);
  // Picks an id that differs from the real one: 2 when Bob's signed pre-key is 1, otherwise 1.
  const uint32_t missing = bob_keys_.SignedPreKeyID == 1 ? 2 : 1;
  // The signature covers the public key and not its id, so Alice's check still passes and the
  // mismatch shows up first on Bob's side.
  bundle.SignedPreKeyID = missing;
  crypto::Message m = AliceStarts(bundle, "lost");
  // Asks the store directly for the same id, to get the error that Decrypt has to pass on with its
  // text unchanged.
  auto want = bob_->keys->LoadSignedPreKey(ctx_, missing);
  ASSERT_FALSE(want.has_value());

  auto plain = bob_->engine->Decrypt(ctx_, kAlice, m);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().Text(), want.error().Text());
  EXPECT_EQ(plain.error().Text(), Sprintf("store: no signed prekey %d", missing));
  // Nothing changed on Bob's side.
  auto has = bob_->engine->HasSession(ctx_, kAlice);
  ASSERT_TRUE(has.has_value());
  EXPECT_FALSE(*has);
  EXPECT_TRUE(bob_->keys->LoadPreKey(ctx_, bundle.PreKeyID).has_value());
}

TEST_F(LibsignalSessionTest, EncryptNeedsASession) {
  auto sealed = alice_->engine->Encrypt(ctx_, kBob, AsBytes("nobody home"));
  ASSERT_FALSE(sealed.has_value());
  EXPECT_TRUE(Is(sealed.error(), crypto::ErrNoSession));
  // Callers add context on the way up; Is must find the sentinel through both layers.
  const Error wrapped = Wrap(Wrap(sealed.error(), "messaging: seal: %w"), "send: %w");
  EXPECT_TRUE(Is(wrapped, crypto::ErrNoSession));

  // A session under another spelling of the same user id is not this address's.
  AliceStarts(BundleOf(*bob_, bob_keys_, 0), "hi");
  crypto::Address upper = kBob;
  // b0b00000 becomes B0B00000, while digits, hyphens and the device number stay the same.
  // Addresses are compared as spelled, so this one has no session.
  for (char& ch : upper.UserID) ch = static_cast<char>(std::toupper(ch));
  auto other = alice_->engine->Encrypt(ctx_, upper, AsBytes("hi"));
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(Is(other.error(), crypto::ErrNoSession));
}

TEST_F(LibsignalSessionTest, BadInputFailsBeforeTheFrame) {
  // The engine is closed, so anything that reached its frame would say so.
  ASSERT_TRUE(bob_->engine->Close(ctx_).has_value());
  // BundleOf only reads the published keys and the device's fields, so it works although the
  // engine is closed.
  crypto::PreKeyBundle no_kyber = BundleOf(*bob_, bob_keys_, 0);
  no_kyber.KyberPreKeyPublic.clear();
  testing::MemoryStore tx_store;

  struct Case {
    std::string name;
    std::function<Result<>()> call;
    std::string want;
  };
  // Encrypt and Decrypt return different value types. This keeps just the error, so that all calls
  // fit one table.
  auto drop = [](auto r) -> Result<> {
    if (!r) return r.error();
    return Ok();
  };
  Engine& e = *bob_->engine;
  // The last row is the control: its input passes the argument checks and gets the closed-engine
  // error, which shows that the rows above it failed earlier. It also shows that the type is
  // looked at only after the closed check.
  const std::vector<Case> cases = {
      {"bundle without kyber", [&] { return e.ProcessPreKeyBundle(ctx_, kAlice, no_kyber); },
       "libsignal: bundle is missing its kyber prekey"},
      {"empty plaintext", [&] { return drop(e.Encrypt(ctx_, kAlice, {})); },
       "libsignal: plaintext is empty"},
      {"empty ciphertext", [&] { return drop(e.Decrypt(ctx_, kAlice, {.Type = 3})); },
       "libsignal: ciphertext is empty"},
      {"empty ciphertext with a store",
       [&] { return drop(e.DecryptWith(ctx_, &tx_store, kAlice, {.Type = 2})); },
       "libsignal: ciphertext is empty"},
      {"no store",
       [&] { return drop(e.DecryptWith(ctx_, nullptr, kAlice, {.Type = 2, .Ciphertext = {1}})); },
       "libsignal: DecryptWith needs a store"},
      {"unknown type on a closed engine",
       [&] { return drop(e.Decrypt(ctx_, kAlice, {.Type = 1, .Ciphertext = {1}})); },
       "libsignal: engine is closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.call();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // Neither DecryptWith row that could have reached this store called a method on it.
  EXPECT_TRUE(tx_store.calls.empty());
}

TEST_F(LibsignalSessionTest, UnsupportedCiphertextTypes) {
  // Values on both sides of 2 and 3, the types used for Signal and pre-key messages. The engine is
  // open here, so the type itself is reported, for example "unsupported ciphertext type 4".
  for (crypto::CiphertextType type : {0u, 1u, 4u}) {
    SCOPED_TRACE(type);
    auto plain = bob_->engine->Decrypt(ctx_, kAlice, {.Type = type, .Ciphertext = {0x44, 1}});
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().Text(), Sprintf("libsignal: unsupported ciphertext type %d", type));
  }
}

TEST_F(LibsignalSessionTest, DecryptWithTouchesOnlyTheGivenStore) {
  crypto::Message m = AliceStarts(BundleOf(*bob_, bob_keys_, 0), "through the fake");
  // A store that holds Bob's keys as records but lives apart from Bob's database.
  testing::MemoryStore copy;
  auto pair = bob_->keys->GetIdentityKeyPair(ctx_);
  ASSERT_TRUE(pair.has_value());
  // Without the identity, the fake store would refuse to give out a key pair or a registration id.
  copy.identity = *pair;
  copy.registration_id = bob_->registration_id;
  // Only the three records that Alice's message names are copied: the signed pre-key, one-time
  // pre-key 0 and the Kyber pre-key.
  copy.signed_prekeys[bob_keys_.SignedPreKeyID] =
      Plain(*bob_->keys->LoadSignedPreKey(ctx_, bob_keys_.SignedPreKeyID));
  copy.prekeys[bob_keys_.OneTimePreKeys[0].ID] =
      Plain(*bob_->keys->LoadPreKey(ctx_, bob_keys_.OneTimePreKeys[0].ID));
  copy.kyber_prekeys[bob_keys_.KyberPreKeys[0].ID] =
      Plain(*bob_->keys->LoadKyberPreKey(ctx_, bob_keys_.KyberPreKeys[0].ID));

  auto plain = bob_->engine->DecryptWith(ctx_, &copy, kAlice, m);
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(AsString(*plain), "through the fake");
  // The new session is filed under the sender's address, the one-time key is erased, and the Kyber
  // key is marked exactly once.
  EXPECT_TRUE(copy.sessions.contains(kAlice));
  EXPECT_FALSE(copy.prekeys.contains(bob_keys_.OneTimePreKeys[0].ID));
  EXPECT_EQ(copy.kyber_marked, (std::vector<uint32_t>{bob_keys_.KyberPreKeys[0].ID}));

  // Bob's own store saw none of it.
  auto has = bob_->engine->HasSession(ctx_, kAlice);
  ASSERT_TRUE(has.has_value());
  EXPECT_FALSE(*has);
  EXPECT_TRUE(bob_->keys->LoadPreKey(ctx_, bob_keys_.OneTimePreKeys[0].ID).has_value());
}

TEST_F(LibsignalSessionTest, ACallbackFailureIsReportedOverTheLibrarysError) {
  // Alice's session store refuses to write: the failing call reports the store's error.
  testing::MemoryStore refusing;
  const Error disk("memory store: disk I/O error");
  // The key is the method's exact name; the store returns this error before it writes anything.
  refusing.fail.emplace("StoreSession", disk);
  auto pair = alice_->keys->GetIdentityKeyPair(ctx_);
  ASSERT_TRUE(pair.has_value());
  // Identity and registration id are filled in so that building the session gets as far as
  // StoreSession, the one call meant to fail.
  refusing.identity = *pair;
  refusing.registration_id = alice_->registration_id;
  // The shared pointer's deleter does nothing because the store is a local variable. It is
  // declared before the engine and so outlives it.
  auto engine =
      Engine::New(std::shared_ptr<crypto::Store>(&refusing, [](crypto::Store*) {}), kAlice);
  ASSERT_TRUE(engine.has_value());
  auto r = (*engine)->ProcessPreKeyBundle(ctx_, kBob, BundleOf(*bob_, bob_keys_, 0));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), disk.Text());
}

TEST_F(LibsignalSessionTest, ConcurrentCallsOnOneEngineAreSerialised) {
  // Several tasks seal for Bob on Alice's one engine while another generates pre-keys on it. If
  // two calls overlapped, both would advance the same stored chain and Bob would see a counter
  // twice.
  AliceStarts(BundleOf(*bob_, bob_keys_, 0), "start");
  constexpr int kTasks = 4;
  constexpr int kEach = 5;
  // Sized before the threads start, so the outer vector never moves and each task appends only to
  // its own element without a lock.
  std::vector<std::vector<crypto::Message>> sealed(kTasks);
  std::vector<std::thread> tasks;
  std::atomic<int> failures{0};
  for (int t = 0; t < kTasks; ++t) {
    // `t` is captured by value because the loop changes it while the thread runs. The captures by
    // reference stay valid because all threads are joined below.
    tasks.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto m = alice_->engine->Encrypt(ctx_, kBob, AsBytes(Sprintf("task %d message %d", t, i)));
        if (!m) {
          ++failures;
          continue;
        }
        sealed[t].push_back(std::move(*m));
      }
    });
  }
  tasks.emplace_back([&] {
    if (!alice_->engine->GeneratePreKeys(ctx_, 2, 1)) ++failures;
  });
  for (auto& task : tasks) task.join();
  // Fatal on purpose: after a failure some sealed[t] would hold fewer than kEach messages, and the
  // indexing below would run past its end.
  ASSERT_EQ(failures.load(), 0);

  // Messages are opened task by task, not in the order they were sealed, so Bob also has to accept
  // messages that arrive out of order. He never opened "start", so the first of these 20 creates
  // his session.
  for (int t = 0; t < kTasks; ++t) {
    for (int i = 0; i < kEach; ++i) {
      SCOPED_TRACE(Sprintf("task %d message %d", t, i));
      ExpectOpens(*bob_->engine, kAlice, sealed[t][i], Sprintf("task %d message %d", t, i));
    }
  }
}

TEST_F(LibsignalSessionTest, EnginesOfDifferentAccountsRunSideBySide) {
  // With both directions open, Alice and Bob seal at the same time, each on their own engine:
  // every callback must reach its own engine's store.
  crypto::Message first = AliceStarts(BundleOf(*bob_, bob_keys_, 0), "start");
  // Bob needs this session before his thread can seal for Alice.
  ExpectOpens(*bob_->engine, kAlice, first, "start");
  constexpr int kRounds = 8;
  std::vector<crypto::Message> from_alice, from_bob;
  // Both threads share this lambda, but each passes its own engine and its own output vector. A
  // failed seal is skipped here and shows up as a short vector in the size checks.
  auto seal = [&](Engine& engine, const crypto::Address& to, char who,
                  std::vector<crypto::Message>& out) {
    for (int i = 0; i < kRounds; ++i) {
      auto m = engine.Encrypt(ctx_, to, AsBytes(Sprintf("%s%d", std::string(1, who), i)));
      if (m) out.push_back(std::move(*m));
    }
  };
  std::thread alice([&] { seal(*alice_->engine, kBob, 'a', from_alice); });
  std::thread bob([&] { seal(*bob_->engine, kAlice, 'b', from_bob); });
  alice.join();
  bob.join();
  ASSERT_EQ(from_alice.size(), static_cast<size_t>(kRounds));
  ASSERT_EQ(from_bob.size(), static_cast<size_t>(kRounds));
  // Each side opens the other's messages only now, after sealing all eight of its own, so the two
  // directions crossed. The texts run from a0 to a7 and b0 to b7.
  for (size_t i = 0; i < kRounds; ++i) {
    ExpectOpens(*bob_->engine, kAlice, from_alice[i], Sprintf("a%d", i));
    ExpectOpens(*alice_->engine, kBob, from_bob[i], Sprintf("b%d", i));
  }
}

}  // namespace
}  // namespace vostrel::libsignal
