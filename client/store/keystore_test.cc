#include "client/store/keystore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/testing/matchers.h"
#include "client/store/testing/store_fixture.h"

namespace vostrel::store {
namespace {

using ::testing::IsEmpty;
using testkit::HasErrorText;

class KeyStoreTest : public storetest::StoreTest {
 protected:
  KeyStore K() { return db_->Keys(); }
  int64_t Column(std::string_view sql, uint32_t id) {
    int64_t v = -1;
    auto r = db_->SQL().QueryRowContext(ctx_, sql, {id}).Scan(v);
    EXPECT_TRUE(r.has_value()) << r.error();
    return v;
  }
};

// The error of a result, with its value dropped.
template <typename T>
Result<> Outcome(Result<T> r) {
  if (!r) return std::move(r).error();
  return Ok();
}

const crypto::Address kAlice{"0f8fad5b-d9cb-469f-a165-70867728950e", 1};

TEST_F(KeyStoreTest, OwnIdentity) {
  EXPECT_FALSE(K().HasIdentity(ctx_).value());
  EXPECT_TRUE(Is(K().GetIdentityKeyPair(ctx_).error(), ErrNoIdentity));
  auto reg = K().GetLocalRegistrationID(ctx_);
  ASSERT_FALSE(reg.has_value());
  EXPECT_EQ(reg.error().Text(), "store: no identity key pair");

  ASSERT_TRUE(K().SetIdentity(ctx_, {ToBytes("pub1"), Secret(ToBytes("priv1"))}, 16380));
  ASSERT_TRUE(K().SetIdentity(ctx_, {ToBytes("pub2"), Secret(ToBytes("priv2"))}, 4000000000u));
  EXPECT_TRUE(K().HasIdentity(ctx_).value());
  auto pair = K().GetIdentityKeyPair(ctx_);
  ASSERT_TRUE(pair.has_value()) << pair.error();
  EXPECT_EQ(AsString(pair->PublicKey), "pub2");
  EXPECT_EQ(pair->PrivateKey, Secret(ToBytes("priv2")));
  EXPECT_EQ(K().GetLocalRegistrationID(ctx_).value(), 4000000000u);
}

// Trust on first use: the first key of an address is trusted and kept; the same key again is
// trusted; any other key is not trusted until it is saved, whatever the direction.
TEST_F(KeyStoreTest, PeerIdentitiesAreTrustedOnFirstUse) {
  const Bytes k1 = ToBytes("identity-1");
  const Bytes k2 = ToBytes("identity-2");
  EXPECT_THAT(K().GetIdentity(ctx_, kAlice).value(), IsEmpty());
  for (crypto::Direction d : {crypto::kDirectionSending, crypto::kDirectionReceiving}) {
    EXPECT_TRUE(K().IsTrustedIdentity(ctx_, kAlice, k1, d).value());
  }
  EXPECT_THAT(K().GetIdentity(ctx_, kAlice).value(), IsEmpty());  // asking stores nothing

  // The key already stored is not written again: the row (sealed bytes and time) stays as it
  // was, so a message to a known device costs no identity write.
  struct Step {
    Bytes key;
    bool replaced;
    bool written;
  } steps[] = {{k1, false, true}, {k1, false, false}, {k2, true, true}, {k2, false, false}};
  const auto row = [&] {
    Bytes sealed;
    int64_t updated_at = -1;
    auto r = db_->SQL()
                 .QueryRowContext(ctx_,
                                  "SELECT identity_key, updated_at FROM peer_identities "
                                  "WHERE device_id = ?",
                                  {kAlice.DeviceID})
                 .Scan(sealed, updated_at);
    if (!r) return std::make_pair(Bytes(), int64_t{-1});
    return std::make_pair(sealed, updated_at);
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const auto before = row();
    clock_.Advance(Seconds(5));
    auto r = K().SaveIdentity(ctx_, kAlice, steps[i].key);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, steps[i].replaced);
    EXPECT_EQ(K().GetIdentity(ctx_, kAlice).value(), steps[i].key);
    const auto after = row();
    EXPECT_EQ(after.first != before.first, steps[i].written);
    EXPECT_EQ(after.second != before.second, steps[i].written);
  }
  for (crypto::Direction d : {crypto::kDirectionSending, crypto::kDirectionReceiving, 7}) {
    SCOPED_TRACE(d);
    EXPECT_TRUE(K().IsTrustedIdentity(ctx_, kAlice, k2, d).value());
    EXPECT_FALSE(K().IsTrustedIdentity(ctx_, kAlice, k1, d).value());
  }
  // Another spelling of the user id is another address.
  crypto::Address upper{"0F8FAD5B-D9CB-469F-A165-70867728950E", 1};
  EXPECT_THAT(K().GetIdentity(ctx_, upper).value(), IsEmpty());
}

// Within one transaction a peer identity is read from the database once per device and then
// remembered: every key store of the transaction must still see what the transaction wrote
// last for each device, and nothing of a transaction that rolls back may stay.
TEST_F(KeyStoreTest, PeerIdentitiesInATransactionFollowItsOwnWrites) {
  const crypto::Address kAlice2{kAlice.UserID, 2};
  const Bytes k1 = ToBytes("identity-1"), k2 = ToBytes("identity-2"), k9 = ToBytes("identity-9");
  ASSERT_TRUE(K().SaveIdentity(ctx_, kAlice2, k9));
  enum Op { kGet, kTrust, kSave };
  struct Step {
    int view;  // which of the transaction's two key stores
    crypto::Address address;
    Op op;
    Bytes key;
    Bytes want_key;  // kGet: the key read
    bool want_bool;  // kTrust: trusted; kSave: replaced
  } steps[] = {
      {0, kAlice, kGet, {}, {}, false},    {0, kAlice, kTrust, k1, {}, true},
      {0, kAlice, kSave, k1, {}, false},   {1, kAlice, kGet, {}, k1, false},
      {1, kAlice2, kTrust, k1, {}, false}, {1, kAlice2, kTrust, k9, {}, true},
      {0, kAlice, kTrust, k2, {}, false},  {0, kAlice, kSave, k2, {}, true},
      {1, kAlice, kTrust, k1, {}, false},  {1, kAlice, kSave, k2, {}, false},
      {0, kAlice, kGet, {}, k2, false},    {0, kAlice2, kGet, {}, k9, false},
      {1, kAlice2, kSave, k1, {}, true},   {0, kAlice2, kGet, {}, k1, false},
  };
  const Error kRollBack = Error::Sentinel("roll back");
  auto r = db_->InTx(ctx_, [&](Tx& tx) -> Result<> {
    KeyStore views[] = {tx.Keys(), tx.Keys()};
    for (size_t i = 0; i < std::size(steps); ++i) {
      SCOPED_TRACE(i);
      const Step& s = steps[i];
      KeyStore& k = views[s.view];
      switch (s.op) {
        case kGet:
          EXPECT_EQ(k.GetIdentity(ctx_, s.address).value(), s.want_key);
          break;
        case kTrust:
          EXPECT_EQ(k.IsTrustedIdentity(ctx_, s.address, s.key, crypto::kDirectionSending).value(),
                    s.want_bool);
          break;
        case kSave:
          EXPECT_EQ(k.SaveIdentity(ctx_, s.address, s.key).value(), s.want_bool);
          break;
      }
    }
    return kRollBack;
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kRollBack)) << r.error();
  EXPECT_THAT(K().GetIdentity(ctx_, kAlice).value(), IsEmpty());
  EXPECT_EQ(K().GetIdentity(ctx_, kAlice2).value(), k9);

  // A committed transaction leaves its last key, which later transactions read afresh.
  for (const Bytes& key : {k1, k2}) {
    SCOPED_TRACE(AsString(key));
    ASSERT_TRUE(db_->InTx(ctx_, [&](Tx& tx) -> Result<> {
      KeyStore k = tx.Keys();
      EXPECT_THAT(k.GetIdentity(ctx_, kAlice2).value(), ::testing::Not(IsEmpty()));
      return Outcome(k.SaveIdentity(ctx_, kAlice, key));
    }));
    ASSERT_TRUE(K().SaveIdentity(ctx_, kAlice2, key));
    ASSERT_TRUE(db_->InTx(ctx_, [&](Tx& tx) -> Result<> {
      EXPECT_EQ(tx.Keys().GetIdentity(ctx_, kAlice).value(), key);
      EXPECT_EQ(tx.Keys().GetIdentity(ctx_, kAlice2).value(), key);
      return Ok();
    }));
  }
}

TEST_F(KeyStoreTest, Sessions) {
  EXPECT_THAT(K().LoadSession(ctx_, kAlice).value(), IsEmpty());
  ASSERT_TRUE(K().StoreSession(ctx_, kAlice, ToBytes("session-1")));
  ASSERT_TRUE(K().StoreSession(ctx_, kAlice, ToBytes("session-2")));
  EXPECT_EQ(AsString(K().LoadSession(ctx_, kAlice).value().view()), "session-2");
  EXPECT_THAT(K().LoadSession(ctx_, {kAlice.UserID, 2}).value(), IsEmpty());
}

TEST_F(KeyStoreTest, PreKeysOfEachKind) {
  struct Kind {
    const char* name;
    const char* table;
    std::function<Result<>(uint32_t, const Bytes&)> store;
    std::function<Result<Secret>(uint32_t)> load;
  } kinds[] = {
      {"prekey", "prekeys",
       [&](uint32_t id, const Bytes& r) { return K().StorePreKey(ctx_, id, r); },
       [&](uint32_t id) { return K().LoadPreKey(ctx_, id); }},
      {"signed prekey", "signed_prekeys",
       [&](uint32_t id, const Bytes& r) { return K().StoreSignedPreKey(ctx_, id, r); },
       [&](uint32_t id) { return K().LoadSignedPreKey(ctx_, id); }},
      {"kyber prekey", "kyber_prekeys",
       [&](uint32_t id, const Bytes& r) { return K().StoreKyberPreKey(ctx_, id, r); },
       [&](uint32_t id) { return K().LoadKyberPreKey(ctx_, id); }},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    auto missing = k.load(16777215);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().Text(), Sprintf("store: no %s 16777215", k.name));

    const TimePoint first = clock_.Now();
    ASSERT_TRUE(k.store(5, ToBytes("record-a")));
    clock_.Advance(Seconds(10));
    ASSERT_TRUE(k.store(5, ToBytes("record-b")));
    EXPECT_EQ(AsString(k.load(5).value().view()), "record-b");
    if (std::string_view(k.table) != "prekeys") {
      EXPECT_EQ(Column(Sprintf("SELECT created_at FROM %s WHERE id = ?", k.table), 5),
                UnixMillis(first));
    }
    // A record moved to another id does not open there.
    const char* columns =
        std::string_view(k.table) == "prekeys" ? "id, record" : "id, record, created_at";
    const char* values =
        std::string_view(k.table) == "prekeys" ? "6, record" : "6, record, created_at";
    ASSERT_TRUE(
        db_->SQL().ExecContext(ctx_, Sprintf("INSERT INTO %s (%s) SELECT %s FROM %s WHERE id = 5",
                                             k.table, columns, values, k.table)));
    auto moved = k.load(6);
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().Text(), "store: decrypt: cipher: message authentication failed");
  }

  EXPECT_EQ(K().PreKeyCount(ctx_).value(), 2);
  ASSERT_TRUE(K().RemovePreKey(ctx_, 5));
  ASSERT_TRUE(K().RemovePreKey(ctx_, 5));
  EXPECT_EQ(K().LoadPreKey(ctx_, 5).error().Text(), "store: no prekey 5");
  EXPECT_EQ(K().PreKeyCount(ctx_).value(), 1);
  // Removing a one-time pre-key never touches the other kinds under the same id.
  EXPECT_EQ(AsString(K().LoadSignedPreKey(ctx_, 5).value().view()), "record-b");
  EXPECT_EQ(AsString(K().LoadKyberPreKey(ctx_, 5).value().view()), "record-b");
}

TEST_F(KeyStoreTest, RecordsAreBoundToTheirAddress) {
  ASSERT_TRUE(K().StoreSession(ctx_, kAlice, ToBytes("session")));
  ASSERT_TRUE(K().SaveIdentity(ctx_, kAlice, ToBytes("identity")));
  ASSERT_TRUE(db_->SQL().ExecContext(
      ctx_,
      "INSERT INTO sessions SELECT user_id, 2, record, updated_at FROM sessions; "
      "INSERT INTO peer_identities SELECT user_id, 2, identity_key, updated_at FROM "
      "peer_identities"));
  const crypto::Address other{kAlice.UserID, 2};
  EXPECT_EQ(K().LoadSession(ctx_, other).error().Text(),
            "store: decrypt: cipher: message authentication failed");
  EXPECT_EQ(K().GetIdentity(ctx_, other).error().Text(),
            "store: decrypt: cipher: message authentication failed");
  // A value that does not open is an error, never an absent key that would be trusted anew.
  EXPECT_THAT(K().IsTrustedIdentity(ctx_, other, ToBytes("attacker"), 1),
              HasErrorText("store: decrypt: cipher: message authentication failed"));
  EXPECT_THAT(K().SaveIdentity(ctx_, other, ToBytes("attacker")),
              HasErrorText("store: decrypt: cipher: message authentication failed"));
}

// The labels that sessions and peer identities are sealed under are part of the file format:
// rows written by earlier versions must keep opening. Read the rows and open them under the
// labels spelled out.
TEST_F(KeyStoreTest, RecordsAreSealedUnderTheirAddressLabels) {
  const crypto::Address device{kAlice.UserID, 4000000000u};
  ASSERT_TRUE(K().StoreSession(ctx_, device, ToBytes("session")));
  ASSERT_TRUE(K().SaveIdentity(ctx_, device, ToBytes("identity")));
  struct Case {
    std::string sql, label, plain;
  };
  const std::vector<Case> cases = {
      {"SELECT record FROM sessions WHERE device_id = ?",
       "session:" + kAlice.UserID + ".4000000000", "session"},
      {"SELECT identity_key FROM peer_identities WHERE device_id = ?",
       "peer-identity:" + kAlice.UserID + ".4000000000", "identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Bytes sealed;
    ASSERT_TRUE(db_->SQL().QueryRowContext(ctx_, c.sql, {device.DeviceID}).Scan(sealed));
    auto opened = db_->OpenValue(sealed, c.label);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(AsString(*opened), c.plain);
  }
}

// One-time Kyber pre-keys go once used; a last-resort key, and one whose kind was never noted,
// is kept (marked used) so that later sessions built on it still open.
TEST_F(KeyStoreTest, UsedKyberPreKeys) {
  for (uint32_t id : {1u, 2u, 3u}) ASSERT_TRUE(K().StoreKyberPreKey(ctx_, id, ToBytes("kyber")));
  const crypto::KyberPreKey published[] = {
      {.ID = 1, .PublicKey = ToBytes("pub"), .Signature = ToBytes("sig"), .LastResort = true},
      {.ID = 2, .PublicKey = ToBytes("pub"), .Signature = ToBytes("sig"), .LastResort = false},
  };
  ASSERT_TRUE(K().NoteKyberPreKeyKinds(ctx_, published));

  struct Case {
    uint32_t id;
    const char* kind;
    bool kept;
  } cases[] = {{1, "last resort", true}, {2, "one-time", false}, {3, "never noted", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_FALSE(K().KyberUsed(ctx_, c.id).value());
    ASSERT_TRUE(K().MarkKyberPreKeyUsed(ctx_, c.id));
    ASSERT_TRUE(K().MarkKyberPreKeyUsed(ctx_, c.id));
    if (c.kept) {
      EXPECT_EQ(AsString(K().LoadKyberPreKey(ctx_, c.id).value().view()), "kyber");
      EXPECT_TRUE(K().KyberUsed(ctx_, c.id).value());
      // Stored again, it stays marked.
      ASSERT_TRUE(K().StoreKyberPreKey(ctx_, c.id, ToBytes("kyber again")));
      EXPECT_TRUE(K().KyberUsed(ctx_, c.id).value());
    } else {
      EXPECT_EQ(K().LoadKyberPreKey(ctx_, c.id).error().Text(),
                Sprintf("store: no kyber prekey %d", c.id));
      EXPECT_EQ(K().KyberUsed(ctx_, c.id).error().Text(),
                Sprintf("store: no kyber prekey %d", c.id));
    }
  }
  ASSERT_TRUE(K().MarkKyberPreKeyUsed(ctx_, 99));  // an absent id is no error
  EXPECT_EQ(K().KyberUsed(ctx_, 99).error().Text(), "store: no kyber prekey 99");
}

TEST_F(KeyStoreTest, QueryFailuresNameTheOperation) {
  auto [ctx, cancel] = WithCancel(ctx_);
  cancel();
  struct Case {
    const char* text;
    std::function<Result<>()> call;
  } cases[] = {
      {"store: load session: context canceled",
       [&] { return Outcome(K().LoadSession(ctx, kAlice)); }},
      {"store: get identity: context canceled",
       [&] { return Outcome(K().SaveIdentity(ctx, kAlice, ToBytes("k"))); }},
      {"store: load kyber prekey 4: context canceled",
       [&] { return Outcome(K().LoadKyberPreKey(ctx, 4)); }},
      {"store: store signed prekey 4: context canceled",
       [&] { return K().StoreSignedPreKey(ctx, 4, ToBytes("r")); }},
      {"store: mark kyber prekey 4 used: context canceled",
       [&] { return K().MarkKyberPreKeyUsed(ctx, 4); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = c.call();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.text);
    EXPECT_TRUE(Is(r.error(), ErrCanceled));
  }
}

// Sessions and peer identities are kept in memory once read or committed. What memory holds for
// an address shows once its rows are made unreadable behind the store's back: a read then gives
// what is held, or meets the damaged row (nothing held), or finds no row at all. Each write below
// stores the value both as the address's session record and as its identity key.
TEST_F(KeyStoreTest, MemoryOfSessionsAndIdentities) {
  const crypto::Address a{kAlice.UserID, 1}, b{kAlice.UserID, 2}, c{kAlice.UserID, 3};
  enum Op {
    kWrite,       // through the pool (a statement that commits on its own)
    kCommit,      // in a transaction that commits
    kRollBack,    // in a transaction that rolls back, after reading its own write
    kRead,        // read through the pool
    kDrop,        // DB::DropCachedKeys
    kOtherWrite,  // the same address written in another account's database
  };
  struct Step {
    Op op;
    crypto::Address address;
    std::string value;
  };
  const std::string kHeldNot = "<damaged row>", kNoRow = "";
  struct Case {
    const char* name;
    size_t bound;  // entries kept of each kind (0: the default)
    std::vector<Step> steps;
    std::vector<std::pair<crypto::Address, std::string>> want;
  } cases[] = {
      {"a write of its own is held", 0, {{kWrite, a, "1"}}, {{a, "1"}}},
      {"a committed transaction is held", 0, {{kWrite, a, "1"}, {kCommit, a, "2"}}, {{a, "2"}}},
      {"a rolled-back transaction leaves what was held",
       0,
       {{kWrite, a, "1"}, {kRollBack, a, "2"}},
       {{a, "1"}}},
      {"a rolled-back first write leaves nothing", 0, {{kRollBack, a, "2"}}, {{a, kNoRow}}},
      {"dropping forgets", 0, {{kWrite, a, "1"}, {kDrop, a, ""}}, {{a, kHeldNot}}},
      {"a read fills in", 0, {{kWrite, a, "1"}, {kDrop, a, ""}, {kRead, a, ""}}, {{a, "1"}}},
      {"another account's writes stay its own",
       0,
       {{kWrite, a, "1"}, {kOtherWrite, a, "9"}, {kOtherWrite, b, "9"}},
       {{a, "1"}, {b, kNoRow}}},
      {"the one used longest ago goes at the bound",
       2,
       {{kWrite, a, "1"}, {kCommit, b, "2"}, {kWrite, c, "3"}},
       {{a, kHeldNot}, {b, "2"}, {c, "3"}}},
      {"a read keeps an entry in use",
       2,
       {{kWrite, a, "1"}, {kWrite, b, "2"}, {kRead, a, ""}, {kCommit, c, "3"}},
       {{a, "1"}, {b, kHeldNot}, {c, "3"}}},
      {"a read after eviction fills in again",
       1,
       {{kWrite, a, "1"}, {kWrite, b, "2"}, {kRead, a, ""}},
       {{a, "1"}, {b, kHeldNot}}},
  };
  const Error kRollBackErr = Error::Sentinel("roll back");
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto open = [&](std::string name) {
      auto db =
          DB::Open(ctx_, dir_.Path(Sprintf("%s-%d.db", name, n)), AsBytes(storetest::kPassphrase),
                   Options{.clock = &clock_, .key_cache_entries = tc.bound});
      EXPECT_TRUE(db.has_value()) << db.error();
      return db ? std::move(*db) : nullptr;
    };
    ++n;
    auto db = open("own"), other = open("other");
    ASSERT_TRUE(db && other);
    const auto write = [&](KeyStore k, const Step& s) -> Result<> {
      VOSTREL_RETURN_IF_ERROR(k.StoreSession(ctx_, s.address, ToBytes(s.value)));
      return Outcome(k.SaveIdentity(ctx_, s.address, ToBytes(s.value)));
    };
    for (const Step& s : tc.steps) {
      switch (s.op) {
        case kWrite:
          ASSERT_TRUE(write(db->Keys(), s));
          break;
        case kCommit:
          ASSERT_TRUE(db->InTx(ctx_, [&](Tx& tx) { return write(tx.Keys(), s); }));
          break;
        case kRollBack: {
          auto r = db->InTx(ctx_, [&](Tx& tx) -> Result<> {
            VOSTREL_RETURN_IF_ERROR(write(tx.Keys(), s));
            EXPECT_EQ(AsString(tx.Keys().LoadSession(ctx_, s.address).value().view()), s.value);
            EXPECT_EQ(AsString(tx.Keys().GetIdentity(ctx_, s.address).value()), s.value);
            return kRollBackErr;
          });
          ASSERT_TRUE(Is(r.error(), kRollBackErr));
          break;
        }
        case kRead:
          ASSERT_TRUE(db->Keys().LoadSession(ctx_, s.address));
          ASSERT_TRUE(db->Keys().GetIdentity(ctx_, s.address));
          break;
        case kDrop:
          db->DropCachedKeys();
          break;
        case kOtherWrite:
          ASSERT_TRUE(write(other->Keys(), s));
          break;
      }
    }
    ASSERT_TRUE(db->SQL().ExecContext(ctx_,
                                      "UPDATE sessions SET record = X'00'; "
                                      "UPDATE peer_identities SET identity_key = X'00'"));
    for (const auto& [address, want] : tc.want) {
      SCOPED_TRACE(address.DeviceID);
      auto session = db->Keys().LoadSession(ctx_, address);
      auto identity = db->Keys().GetIdentity(ctx_, address);
      if (want == kHeldNot) {
        EXPECT_THAT(Outcome(session), HasErrorText("store: ciphertext too short"));
        EXPECT_THAT(Outcome(identity), HasErrorText("store: ciphertext too short"));
        continue;
      }
      ASSERT_TRUE(session.has_value()) << session.error();
      ASSERT_TRUE(identity.has_value()) << identity.error();
      EXPECT_EQ(AsString(session->view()), want);
      EXPECT_EQ(AsString(*identity), want);
    }
  }
}

// A transaction that stores one session several times (one message after another of a peer)
// seals and writes its row once, with the last record; a failing write fails the commit and
// leaves the session as it was.
TEST_F(KeyStoreTest, SessionStoredOftenInATransactionIsWrittenOnceAtTheCommit) {
  const crypto::Address b{kAlice.UserID, 2};
  ASSERT_TRUE(db_->SQL().ExecContext(
      ctx_,
      "CREATE TABLE session_writes (n INTEGER); INSERT INTO session_writes VALUES (0); "
      "CREATE TRIGGER count_insert AFTER INSERT ON sessions BEGIN "
      "UPDATE session_writes SET n = n + 1; END; "
      "CREATE TRIGGER count_update AFTER UPDATE ON sessions BEGIN "
      "UPDATE session_writes SET n = n + 1; END"));
  ASSERT_TRUE(db_->InTx(ctx_, [&](Tx& tx) -> Result<> {
    KeyStore k = tx.Keys();
    for (const char* record : {"1", "2", "3"}) {
      VOSTREL_RETURN_IF_ERROR(k.StoreSession(ctx_, kAlice, ToBytes(record)));
      EXPECT_EQ(AsString(k.LoadSession(ctx_, kAlice).value().view()), record);
    }
    return k.StoreSession(ctx_, b, ToBytes("b"));
  }));
  EXPECT_EQ(Column("SELECT n FROM session_writes WHERE ? = 0", 0), 2);
  db_->DropCachedKeys();
  EXPECT_EQ(AsString(K().LoadSession(ctx_, kAlice).value().view()), "3");
  EXPECT_EQ(AsString(K().LoadSession(ctx_, b).value().view()), "b");

  ASSERT_TRUE(db_->SQL().ExecContext(ctx_,
                                     "CREATE TRIGGER fail_update BEFORE UPDATE ON sessions BEGIN "
                                     "SELECT RAISE(ABORT, 'disk full'); END"));
  auto r =
      db_->InTx(ctx_, [&](Tx& tx) { return tx.Keys().StoreSession(ctx_, kAlice, ToBytes("4")); });
  EXPECT_THAT(r, HasErrorText(::testing::StartsWith("store: store session: ")));
  EXPECT_EQ(AsString(K().LoadSession(ctx_, kAlice).value().view()), "3");
  db_->DropCachedKeys();
  EXPECT_EQ(AsString(K().LoadSession(ctx_, kAlice).value().view()), "3");
}

// A savepoint undone takes back what the key stores wrote since it, for the transaction's own
// reads and for the file and memory after the commit; one released keeps its writes, and an
// inner savepoint released inside an outer one undone goes with it.
TEST_F(KeyStoreTest, SavepointsUndoTheirWritesInTheFileAndInMemory) {
  const crypto::Address a{kAlice.UserID, 1}, b{kAlice.UserID, 2};
  const auto write = [&](KeyStore k, const crypto::Address& address,
                         std::string_view value) -> Result<> {
    VOSTREL_RETURN_IF_ERROR(k.StoreSession(ctx_, address, ToBytes(value)));
    return Outcome(k.SaveIdentity(ctx_, address, ToBytes(value)));
  };
  const auto expect = [&](KeyStore k, const crypto::Address& address, std::string_view want) {
    SCOPED_TRACE(address.DeviceID);
    auto session = k.LoadSession(ctx_, address);
    auto identity = k.GetIdentity(ctx_, address);
    ASSERT_TRUE(session.has_value()) << session.error();
    ASSERT_TRUE(identity.has_value()) << identity.error();
    EXPECT_EQ(AsString(session->view()), want);
    EXPECT_EQ(AsString(*identity), want);
  };
  for (const bool from_memory : {true, false}) {
    SCOPED_TRACE(from_memory ? "read from memory" : "read from the file");
    auto db = DB::Open(ctx_, dir_.Path(Sprintf("savepoints-%d.db", from_memory)),
                       AsBytes(storetest::kPassphrase), Options{.clock = &clock_});
    ASSERT_TRUE(db.has_value()) << db.error();
    ASSERT_TRUE(write((*db)->Keys(), a, "0"));
    auto r = (*db)->InTx(ctx_, [&](Tx& tx) -> Result<> {
      KeyStore k = tx.Keys();
      VOSTREL_RETURN_IF_ERROR(write(k, a, "1"));
      {
        auto outer = tx.BeginSavepoint(ctx_);
        if (!outer) return std::move(outer).error();
        VOSTREL_RETURN_IF_ERROR(write(k, a, "2"));
        VOSTREL_RETURN_IF_ERROR(write(k, b, "2"));
        auto inner = tx.BeginSavepoint(ctx_);
        if (!inner) return std::move(inner).error();
        VOSTREL_RETURN_IF_ERROR(write(k, a, "3"));
        VOSTREL_RETURN_IF_ERROR(inner->Rollback(ctx_));
        expect(k, a, "2");
        VOSTREL_RETURN_IF_ERROR(outer->Rollback(ctx_));
        expect(k, a, "1");
        expect(k, b, "");
        EXPECT_THAT(outer->Release(ctx_), HasErrorText("store: savepoint already ended"));
      }
      {
        auto kept = tx.BeginSavepoint(ctx_);
        if (!kept) return std::move(kept).error();
        VOSTREL_RETURN_IF_ERROR(write(k, b, "4"));
        VOSTREL_RETURN_IF_ERROR(kept->Release(ctx_));
      }
      {
        auto outer = tx.BeginSavepoint(ctx_);
        if (!outer) return std::move(outer).error();
        VOSTREL_RETURN_IF_ERROR(write(k, a, "5"));
        auto inner = tx.BeginSavepoint(ctx_);
        if (!inner) return std::move(inner).error();
        VOSTREL_RETURN_IF_ERROR(write(k, a, "6"));
        VOSTREL_RETURN_IF_ERROR(write(k, b, "6"));
        VOSTREL_RETURN_IF_ERROR(inner->Release(ctx_));
        expect(k, a, "6");
        VOSTREL_RETURN_IF_ERROR(outer->Rollback(ctx_));
      }
      {
        // Ended neither way: undone when it goes.
        auto dropped = tx.BeginSavepoint(ctx_);
        if (!dropped) return std::move(dropped).error();
        VOSTREL_RETURN_IF_ERROR(write(k, a, "7"));
      }
      expect(k, a, "1");
      expect(k, b, "4");
      return Ok();
    });
    ASSERT_TRUE(r.has_value()) << r.error();
    if (from_memory) {
      // Damaged rows show that the reads below are served from memory.
      ASSERT_TRUE((*db)->SQL().ExecContext(ctx_,
                                           "UPDATE sessions SET record = X'00'; "
                                           "UPDATE peer_identities SET identity_key = X'00'"));
    } else {
      (*db)->DropCachedKeys();
    }
    expect((*db)->Keys(), a, "1");
    expect((*db)->Keys(), b, "4");
  }
}

// Transactions of several threads that each read a session and store it advanced (as every
// encryption does) lose no step: the transaction that takes the write lock next reads what the
// one before committed, never the record from before that commit, while pool reads and a
// thread dropping what memory holds run beside them.
TEST_F(KeyStoreTest, MemoryNeverHandsATransactionARecordFromBeforeTheLastCommit) {
  constexpr int kThreads = 4, kRounds = 50;
  ASSERT_TRUE(K().StoreSession(ctx_, kAlice, ToBytes("0")));
  std::atomic<bool> done{false};
  std::thread dropper([&] {
    for (int i = 0; !done.load(); ++i) {
      if (i % 8 == 0) db_->DropCachedKeys();
      EXPECT_TRUE(K().LoadSession(ctx_, kAlice).has_value());
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto r = db_->InTx(ctx_, [&](Tx& tx) -> Result<> {
          KeyStore k = tx.Keys();
          auto record = k.LoadSession(ctx_, kAlice);
          if (!record) return std::move(record).error();
          const int step = std::stoi(std::string(AsString(record->view())));
          return k.StoreSession(ctx_, kAlice, ToBytes(std::to_string(step + 1)));
        });
        ASSERT_TRUE(r) << r.error();
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  dropper.join();
  EXPECT_EQ(AsString(K().LoadSession(ctx_, kAlice).value().view()),
            std::to_string(kThreads * kRounds));
}

}  // namespace
}  // namespace vostrel::store
