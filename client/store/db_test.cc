/*
 * Drives the store through real SQLite databases: opening under a passphrase, sealing values,
 * keeping an account, mutes and markers, running transactions and bringing older files up to date.
 * Tests that reopen, damage or build a file by hand work in a TempDir, while those on the
 * StoreTest fixture use its open database and context. Results are read back through the store's
 * own views and often again with plain SQL, so that the stored form is checked as well as the
 * returned one. Where a file is opened twice, the first handle is closed before the second open.
 */
#include "client/store/db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <set>
#include <thread>

#include "base/sync.h"
#include "client/store/store.h"
#include "client/store/testing/store_fixture.h"

namespace vostrel::store {
namespace {

using storetest::kPassphrase;
using storetest::StoreTest;
using storetest::TempDir;

// Takes the passphrase as text so that tests can pass literals. The clock stays null unless a
// caller supplies one.
Result<std::unique_ptr<DB>> OpenAt(const Context& ctx, const std::string& path,
                                   std::string_view passphrase, Clock* clock = nullptr) {
  return DB::Open(ctx, path, AsBytes(passphrase), Options{.clock = clock});
}

int64_t CountRows(const Context& ctx, Execer& ex, std::string_view sql) {
  int64_t n = -1;
  auto r = ex.QueryRowContext(ctx, sql).Scan(n);
  EXPECT_TRUE(r.has_value()) << r.error();
  return n;
}

// A complete account, with every field that SaveAccount insists on filled in. AccountRecord spells
// out the JSON made from these values, and PassphraseLifecycle expects this email, so a change
// here has to be carried over to both.
Account SampleAccount() {
  Account a;
  a.ServerURL = "https://chat.example.test";
  a.Email = "ana@example.test";
  a.UserID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  a.DeviceID = 7;
  a.DeviceKey = Secret(ToBytes("device-key-pkcs8"));
  return a;
}

// Labels keep sealed values of different kinds apart. If two kinds had the same word, a value
// sealed as one could be opened as the other.
TEST(LabelsTest, EveryFixedWordIsDifferent) {
  const std::set<std::string_view> words = {
      labels::kDataKey,      labels::kAccount, labels::kIdentityPublic, labels::kIdentityPrivate,
      labels::kPeerIdentity, labels::kSession, labels::kPreKey,         labels::kSignedPreKey,
      labels::kKyberPreKey,  labels::kMessage, labels::kEnvelope,       labels::kBackupRecord,
      labels::kSealingKey,
  };
  // The set drops duplicates, so two equal words would leave 12 entries. A new label has to be
  // added to the list and to this number.
  EXPECT_EQ(words.size(), 13u);
}

// The passphrase has to be checked before SQLite opens the path, because opening would leave a new
// file behind.
TEST(OpenTest, EmptyPassphraseIsRefusedAndCreatesNoFile) {
  TempDir dir;
  std::string path = dir.Path("a.db");
  auto db = DB::Open(Context::Background(), path, {});
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().Text(), "store: empty passphrase");
  EXPECT_FALSE(std::filesystem::exists(path));
}

// SQLite creates a missing file but not a missing directory, so this open fails. Just the start of
// the text is compared, since the rest comes from SQLite, and the typed cause must still be
// reachable through the wrapping.
TEST(OpenTest, UnopenablePathNamesThePath) {
  TempDir dir;
  std::string path = dir.Path("missing/dir/a.db");
  auto db = OpenAt(Context::Background(), path, kPassphrase);
  ASSERT_FALSE(db.has_value());
  EXPECT_THAT(db.error().Text(), ::testing::StartsWith("store: open " + path + ": "));
  EXPECT_NE(As<SqliteError>(db.error()), nullptr);
}

// One test covers the whole passphrase life: first open, reopen, wrong passphrase, change.
TEST(OpenTest, PassphraseLifecycle) {
  TempDir dir;
  const std::string path = dir.Path("a.db");
  const Context ctx = Context::Background();
  // Kept outside the database and across all the blocks below. No later open or passphrase change
  // can rewrite these bytes, so they open again only if the data key has stayed the same.
  Bytes sealed;
  Bytes salt_before;
  {
    // Each block closes its handle at the closing brace, so the next open has to derive everything
    // from the file and the passphrase.
    auto db = OpenAt(ctx, path, kPassphrase);
    ASSERT_TRUE(db.has_value()) << db.error();
    auto s = (*db)->SealValue(ToBytes("caller value"), "caller:1");
    ASSERT_TRUE(s.has_value());
    sealed = *s;
    ASSERT_TRUE((*db)->SaveAccount(ctx, SampleAccount()));
    ASSERT_TRUE((*db)->Messages().Append(ctx, {.ID = "m1",
                                               .ChannelID = "c1",
                                               .Author = {"u", 1},
                                               .Body = ToBytes("hello there"),
                                               .SentAt = FromUnixMillis(5)}));
    // The salt is read as stored, to be compared with the one found after the passphrase change.
    ASSERT_TRUE((*db)
                    ->SQL()
                    .QueryRowContext(ctx, "SELECT value FROM meta WHERE key = 'kdf_salt'")
                    .Scan(salt_before));
    EXPECT_EQ(salt_before.size(), 16u);
  }
  {
    // A wrong passphrase gets its own error, which callers can tell from a damaged file or an
    // SQLite failure.
    auto wrong = OpenAt(ctx, path, "not the passphrase");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_TRUE(Is(wrong.error(), ErrWrongPassphrase));
    EXPECT_EQ(wrong.error().Text(), "store: wrong passphrase");
  }
  {
    auto db = OpenAt(ctx, path, kPassphrase);
    ASSERT_TRUE(db.has_value()) << db.error();
    auto plain = (*db)->OpenValue(sealed, "caller:1");
    ASSERT_TRUE(plain.has_value()) << plain.error();
    EXPECT_EQ(AsString(*plain), "caller value");
    // An empty new passphrase is refused just as in Open. The change on the next line then starts
    // from an unaltered database.
    EXPECT_EQ((*db)->ChangePassphrase(ctx, {}).error().Text(), "store: empty passphrase");
    ASSERT_TRUE((*db)->ChangePassphrase(ctx, AsBytes("a new passphrase")));
  }
  {
    // After the change the first passphrase must be as wrong as any other.
    auto old = OpenAt(ctx, path, kPassphrase);
    ASSERT_FALSE(old.has_value());
    EXPECT_TRUE(Is(old.error(), ErrWrongPassphrase));
  }
  auto db = OpenAt(ctx, path, "a new passphrase");
  ASSERT_TRUE(db.has_value()) << db.error();
  // The value was sealed before the change and opens after it, so changing the passphrase wraps
  // the same data key anew instead of making another one. The account and message rows below
  // depend on the same thing.
  auto plain = (*db)->OpenValue(sealed, "caller:1");
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(AsString(*plain), "caller value");
  auto account = (*db)->Account(ctx);
  ASSERT_TRUE(account.has_value()) << account.error();
  ASSERT_TRUE(account->has_value());
  EXPECT_EQ((*account)->Email, "ana@example.test");
  auto msg = (*db)->Messages().Get(ctx, "m1");
  ASSERT_TRUE(msg.has_value()) << msg.error();
  ASSERT_TRUE(msg->has_value());
  EXPECT_EQ(AsString((*msg)->Body), "hello there");
  Bytes salt_after;
  ASSERT_TRUE((*db)
                  ->SQL()
                  .QueryRowContext(ctx, "SELECT value FROM meta WHERE key = 'kdf_salt'")
                  .Scan(salt_after));
  // The salt survives the change: the new passphrase is combined with the salt made at the first
  // open.
  EXPECT_EQ(salt_after, salt_before);
}

TEST_F(StoreTest, FirstOpenCreatesEveryTableAndTheKeyRows) {
  // The name filter leaves out SQLite's own tables. In the index count below it also leaves out
  // the automatic indexes behind primary keys and unique constraints, so just the indexes that the
  // schema names are counted.
  EXPECT_EQ(CountRows(ctx_, db_->SQL(),
                      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' "
                      "AND name NOT LIKE 'sqlite_%'"),
            14);
  EXPECT_EQ(CountRows(ctx_, db_->SQL(),
                      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' "
                      "AND name NOT LIKE 'sqlite_%'"),
            5);
  // A sealed value is 28 bytes longer than its plain text, 12 for the nonce and 16 for the tag, so
  // 60 bytes hold a 32-byte key.
  EXPECT_EQ(
      CountRows(ctx_, db_->SQL(), "SELECT length(value) FROM meta WHERE key = 'wrapped_data_key'"),
      60);
  // The two rows are the salt and the wrapped data key. The account row appears with the first
  // SaveAccount.
  EXPECT_EQ(CountRows(ctx_, db_->SQL(), "SELECT COUNT(*) FROM meta"), 2);
  std::string mode;
  ASSERT_TRUE(db_->SQL().QueryRowContext(ctx_, "PRAGMA journal_mode").Scan(mode));
  EXPECT_EQ(mode, "wal");
  // The busy timeout, in milliseconds, and foreign key enforcement belong to a connection and not
  // to the file. They are therefore asked of the store's own handle; another connection would
  // report its own settings.
  EXPECT_EQ(CountRows(ctx_, db_->SQL(), "PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(CountRows(ctx_, db_->SQL(), "PRAGMA foreign_keys"), 1);
  // Three sessions that still carry a pending pre-key (rows of about 2 KiB) share a page.
  EXPECT_EQ(CountRows(ctx_, db_->SQL(), "PRAGMA page_size"), 8192);
}

// A salt without a wrapped key must not be taken for a new file. Making a fresh data key there
// would leave the values already sealed in it unreadable.
TEST(OpenTest, HalfInitialisedFileIsRefusedAndLeftAsItWas) {
  TempDir dir;
  const std::string path = dir.Path("a.db");
  const Context ctx = Context::Background();
  {
    auto db = OpenAt(ctx, path, kPassphrase);
    ASSERT_TRUE(db.has_value());
    // Removes one of the two key rows, which leaves the file in a state that a completed first
    // open does not produce.
    ASSERT_TRUE((*db)->SQL().ExecContext(ctx, "DELETE FROM meta WHERE key = 'wrapped_data_key'"));
  }
  // With no wrapped key present, Open sets out to initialise the file and inserts a salt. The salt
  // already there makes that insert fail, and the open fails with it.
  auto db = OpenAt(ctx, path, kPassphrase);
  ASSERT_FALSE(db.has_value());
  EXPECT_THAT(db.error().Text(),
              ::testing::StartsWith("store: init kdf_salt: UNIQUE constraint failed"));
  // The file is inspected through SQLite directly, because DB::Open has just refused it. Finding
  // the salt alone shows that the failed open left no new key row behind.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(raw, "SELECT key FROM meta", -1, &stmt, nullptr);
  std::vector<std::string> keys;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    // The text is copied at once, since SQLite may free or reuse it at the next step.
    keys.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  }
  // The statement has to be finalized first: sqlite3_close refuses to close a connection that
  // still has one.
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
  EXPECT_THAT(keys, ::testing::ElementsAre("kdf_salt"));
}

// The label is authenticated together with the value but not stored with it, so whoever opens a
// value has to supply the same label again.
TEST_F(StoreTest, SealedValuesOpenOnlyUnderTheirLabel) {
  auto sealed = db_->SealValue(ToBytes("plain"), "label:a");
  ASSERT_TRUE(sealed.has_value());
  // Five bytes of plain text plus a 12-byte nonce and a 16-byte tag.
  EXPECT_EQ(sealed->size(), 5u + 28u);
  Bytes flipped = *sealed;
  // The tag comes last, so flipping one bit of the final byte damages the tag and leaves nonce and
  // ciphertext intact.
  flipped.back() ^= 1;
  // The first two cases sit on either side of the length check. Eleven bytes cannot hold a nonce
  // and are called too short, while twelve pass that check and fail authentication. A wrong label
  // and a damaged tag give the same text, so the error does not tell which of them it was.
  struct Case {
    const char* name;
    Bytes sealed;
    std::string label;
    std::string error;
  } cases[] = {
      {"eleven bytes", Bytes(11, 0), "label:a", "store: ciphertext too short"},
      {"nonce only", Bytes(12, 0), "label:a",
       "store: decrypt: cipher: message authentication failed"},
      {"other label", *sealed, "label:b", "store: decrypt: cipher: message authentication failed"},
      {"damaged tag", flipped, "label:a", "store: decrypt: cipher: message authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = db_->OpenValue(c.sealed, c.label);
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().Text(), c.error);
  }
  // The unaltered value still opens, so the failures above come from what each case changed.
  auto plain = db_->OpenValue(*sealed, "label:a");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(AsString(*plain), "plain");
}

// Everything secret that the store keeps, written through every view, must not be readable
// in the file (or its WAL).
TEST_F(StoreTest, RawFileHoldsNoSecretOrMessageText) {
  // Each marker is a distinct string, so a hit in the file names the view that leaked it. The
  // number in a marker is its index plus one: secrets[8] is MESSAGE-TEXT-0009.
  const std::vector<std::string> secrets = {
      "DEVICE-KEY-SECRET-0001",   "IDENTITY-PRIVATE-0002",   "IDENTITY-PUBLIC-0003",
      "PEER-IDENTITY-0004",       "SESSION-RECORD-0005",     "ONE-TIME-PREKEY-0006",
      "SIGNED-PREKEY-0007",       "KYBER-PREKEY-0008",       "MESSAGE-TEXT-0009",
      "ENVELOPE-CIPHERTEXT-0010", "ENVELOPE-PLAINTEXT-0011", "SEALING-KEY-0012",
      "REPLACED-BODY-0013",
  };
  Account account = SampleAccount();
  account.DeviceKey = Secret(ToBytes(secrets[0]));
  ASSERT_TRUE(db_->SaveAccount(ctx_, account));
  KeyStore keys = db_->Keys();
  // The public half comes first in the pair, hence index 2 before index 1.
  crypto::IdentityKeyPair pair{ToBytes(secrets[2]), Secret(ToBytes(secrets[1]))};
  ASSERT_TRUE(keys.SetIdentity(ctx_, pair, 42));
  ASSERT_TRUE(keys.SaveIdentity(ctx_, {"u1", 1}, ToBytes(secrets[3])));
  ASSERT_TRUE(keys.StoreSession(ctx_, {"u1", 1}, ToBytes(secrets[4])));
  ASSERT_TRUE(keys.StorePreKey(ctx_, 1, ToBytes(secrets[5])));
  ASSERT_TRUE(keys.StoreSignedPreKey(ctx_, 2, ToBytes(secrets[6])));
  ASSERT_TRUE(keys.StoreKyberPreKey(ctx_, 3, ToBytes(secrets[7])));
  ASSERT_TRUE(db_->Backups().SetBackupSince(ctx_, FromUnixMillis(0)));
  // Unless backups are off, Append passes the body on in a backup frame besides sealing it into
  // the row, so the text has two ways to reach the file.
  ASSERT_TRUE(db_->Messages().Append(ctx_, {.ID = "m1",
                                            .ChannelID = "c1",
                                            .Author = {"u1", 1},
                                            .Body = ToBytes(secrets[8]),
                                            .SentAt = clock_.Now()}));
  ASSERT_TRUE(db_->Messages().Append(ctx_, {.ID = "m2",
                                            .ChannelID = "c1",
                                            .Author = {"u1", 1},
                                            .Body = ToBytes("to be replaced"),
                                            .SentAt = clock_.Now()}));
  // Covers the update path, which seals separately from Append. The search is for the replacement
  // text and not for the body it replaced.
  ASSERT_TRUE(db_->Messages().ReplaceBody(ctx_, "m2", ToBytes(secrets[12])));
  Queue queue = db_->Envelopes();
  ASSERT_TRUE(queue.Put(ctx_, {.MsgID = ToBytes("e1"),
                               .From = {"u1", 1},
                               .SignalType = 2,
                               .Ciphertext = ToBytes(secrets[9]),
                               .ServerTime = clock_.Now()}));
  // The second envelope has a trivial ciphertext because it is there for its plaintext, which
  // Opened stores two statements further on.
  ASSERT_TRUE(queue.Put(ctx_, {.MsgID = ToBytes("e2"),
                               .From = {"u1", 1},
                               .SignalType = 2,
                               .Ciphertext = ToBytes("x"),
                               .ServerTime = clock_.Now()}));
  ASSERT_TRUE(queue.Opened(ctx_, ToBytes("e2"), ToBytes(secrets[10])));
  ASSERT_TRUE(db_->Backups().SetSealingKey(ctx_, ToBytes(secrets[11])));

  const std::string raw = storetest::ReadDatabaseFiles(path_);
  // Guards against reading nothing: in an empty string every search below would succeed without
  // proving anything.
  ASSERT_GT(raw.size(), 4096u);
  for (const auto& s : secrets) {
    SCOPED_TRACE(s);
    EXPECT_EQ(raw.find(s), std::string::npos);
    // The sealing key is stored as hex text: look for that form as well.
    EXPECT_EQ(raw.find(HexEncode(AsBytes(s))), std::string::npos);
  }
  EXPECT_EQ(raw.find(kPassphrase), std::string::npos);
  // The account is serialised as JSON with its device key in Base64, so a record written unsealed
  // would show this form and not the raw bytes.
  EXPECT_EQ(raw.find(Base64Encode(AsBytes(secrets[0]))), std::string::npos);
}

// Having no account is a normal state: the call succeeds with an empty optional, both before the
// first save and after ForgetAccount.
TEST_F(StoreTest, AccountRecord) {
  auto none = db_->Account(ctx_);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // Each case takes the complete sample and spoils one field, so every check in SaveAccount has to
  // fire by itself. The email is not among them because an account may lack one, as the save
  // further down shows.
  struct Case {
    const char* name;
    void (*spoil)(Account&);
  } incomplete[] = {
      {"no server", [](Account& a) { a.ServerURL.clear(); }},
      {"no user", [](Account& a) { a.UserID.clear(); }},
      {"no device id", [](Account& a) { a.DeviceID = 0; }},
      {"no device key", [](Account& a) { a.DeviceKey = Secret(); }},
  };
  for (const auto& c : incomplete) {
    SCOPED_TRACE(c.name);
    Account a = SampleAccount();
    c.spoil(a);
    auto r = db_->SaveAccount(ctx_, a);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "store: account is incomplete");
  }
  // None of the refused saves may leave a row behind.
  EXPECT_EQ(CountRows(ctx_, db_->SQL(), "SELECT COUNT(*) FROM meta WHERE key = 'account'"), 0);

  Account first = SampleAccount();
  first.Email.clear();
  ASSERT_TRUE(db_->SaveAccount(ctx_, first));
  // The sealed record is the JSON object with its keys in this order.
  Bytes sealed;
  ASSERT_TRUE(db_->SQL()
                  .QueryRowContext(ctx_, "SELECT value FROM meta WHERE key = 'account'")
                  .Scan(sealed));
  // Opening the row by hand pins the exact bytes of the record, which files already on disk
  // contain. An empty email is written as an empty string and not left out.
  auto json = db_->OpenValue(sealed, labels::kAccount);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(AsString(*json), R"({"server_url":"https://chat.example.test","email":"","user_id":)"
                             R"("0f8fad5b-d9cb-469f-a165-70867728950e","device_id":7,)"
                             R"("device_key":"ZGV2aWNlLWtleS1wa2NzOA=="})");

  // The second save replaces the whole record: the email that was empty is now set and the device
  // id goes from 7 to 9.
  Account second = SampleAccount();
  second.DeviceID = 9;
  ASSERT_TRUE(db_->SaveAccount(ctx_, second));
  auto got = db_->Account(ctx_);
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->ServerURL, second.ServerURL);
  EXPECT_EQ((*got)->Email, second.Email);
  EXPECT_EQ((*got)->UserID, second.UserID);
  EXPECT_EQ((*got)->DeviceID, 9u);
  EXPECT_EQ((*got)->DeviceKey, second.DeviceKey);

  // Forgetting twice succeeds, so callers need not check first whether an account exists.
  ASSERT_TRUE(db_->ForgetAccount(ctx_));
  ASSERT_TRUE(db_->ForgetAccount(ctx_));
  auto gone = db_->Account(ctx_);
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
}

// Muting is stored as the presence of a row. Repeating a mute adds nothing, unmuting c2 removes
// its row, and unmuting c3, which was not muted, creates none, so c1 is the one row left.
TEST_F(StoreTest, ChannelMutesAndMarkers) {
  EXPECT_EQ(db_->SetChannelMuted(ctx_, "", true).error().Text(), "store: a channel id is required");
  ASSERT_TRUE(db_->SetChannelMuted(ctx_, "c1", true));
  ASSERT_TRUE(db_->SetChannelMuted(ctx_, "c1", true));
  ASSERT_TRUE(db_->SetChannelMuted(ctx_, "c2", true));
  ASSERT_TRUE(db_->SetChannelMuted(ctx_, "c2", false));
  ASSERT_TRUE(db_->SetChannelMuted(ctx_, "c3", false));
  auto muted = db_->MutedChannels(ctx_);
  ASSERT_TRUE(muted.has_value());
  EXPECT_THAT(*muted, ::testing::ElementsAre("c1"));
  EXPECT_EQ(CountRows(ctx_, db_->SQL(), "SELECT COUNT(*) FROM channel_prefs"), 1);

  EXPECT_EQ(db_->SetMarker(ctx_, "", "x").error().Text(), "store: a marker name is required");
  // A marker that was not set reads as an empty string, the same as one that was cleared.
  EXPECT_EQ(db_->Marker(ctx_, "progress").value(), "");
  ASSERT_TRUE(db_->SetMarker(ctx_, "progress", "42"));
  ASSERT_TRUE(db_->SetMarker(ctx_, "progress", "43"));
  EXPECT_EQ(db_->Marker(ctx_, "progress").value(), "43");
  // Setting an empty value deletes the row instead of storing an empty one, which the count at the
  // end confirms.
  ASSERT_TRUE(db_->SetMarker(ctx_, "progress", ""));
  EXPECT_EQ(db_->Marker(ctx_, "progress").value(), "");
  EXPECT_EQ(CountRows(ctx_, db_->SQL(), "SELECT COUNT(*) FROM meta WHERE key LIKE 'marker:%'"), 0);
}

// The callback writes to two tables and then returns an error. Both writes have to vanish, and the
// error has to come back as it was, without a prefix of the store's.
TEST_F(StoreTest, InTxCommitsAllOrNothing) {
  const Error failure("reason of my own");
  auto r = db_->InTx(ctx_, [&](Tx& tx) -> Result<> {
    VOSTREL_RETURN_IF_ERROR(tx.Keys().StorePreKey(ctx_, 1, ToBytes("a")));
    auto put = tx.Envelopes().Put(ctx_, {.MsgID = ToBytes("e"), .From = {"u", 1}});
    if (!put) return std::move(put).error();
    return failure;
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "reason of my own");
  EXPECT_EQ(db_->Keys().PreKeyCount(ctx_).value(), 0);
  EXPECT_EQ(db_->Envelopes().Counts(ctx_).value().size(), 0u);

  // Uses pre-key id 1 again, which the rolled back transaction had also written, and this time
  // returns success.
  ASSERT_TRUE(db_->InTx(ctx_, [&](Tx& tx) -> Result<> {
    VOSTREL_RETURN_IF_ERROR(tx.Keys().StorePreKey(ctx_, 1, ToBytes("a")));
    return tx.Keys().StorePreKey(ctx_, 2, ToBytes("b"));
  }));
  EXPECT_EQ(db_->Keys().PreKeyCount(ctx_).value(), 2);
}

// Transactions that read and then write, from several tasks at once, all commit: each takes
// the write lock when it begins and waits for the others instead of failing when it writes.
TEST_F(StoreTest, ConcurrentReadThenWriteTransactionsAllCommit) {
  constexpr int kTasks = 4;
  constexpr int kEach = 25;
  std::vector<std::thread> tasks;
  // Worker threads collect their failures here and leave the assertion to the main thread, which
  // can then show the first message.
  std::atomic<int> failures{0};
  std::mutex mu;
  std::string first_failure;  // guarded by mu
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Reading before writing is the point. A SQLite transaction that begins as a reader can be
        // refused the write lock at once, without the busy timeout, when another writer has got in
        // between.
        auto r = db_->InTx(ctx_, [&](Tx& tx) -> Result<> {
          auto n = tx.Keys().PreKeyCount(ctx_);
          if (!n) return std::move(n).error();
          // Ids stay distinct as long as kEach is at most 1000: task 3 uses 3000 to 3024. An
          // overlap would make the final count fall short of 100.
          return tx.Keys().StorePreKey(ctx_, static_cast<uint32_t>(t * 1000 + i),
                                       ToBytes(std::to_string(*n)));
        });
        if (!r) {
          failures++;
          std::lock_guard l(mu);
          if (first_failure.empty()) first_failure = r.error().Text();
        }
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
  EXPECT_EQ(db_->Keys().PreKeyCount(ctx_).value(), kTasks * kEach);
}

// Every plain connection to ":memory:" gets a database of its own, so the store has to keep to a
// single one here. Callers queue for that connection, and SQLite's busy timeout is left at 0.
TEST(MemoryTest, OneConnectionSerialisesStatements) {
  const Context ctx = Context::Background();
  auto db = DB::Open(ctx, ":memory:", AsBytes(kPassphrase));
  ASSERT_TRUE(db.has_value()) << db.error();
  EXPECT_EQ(CountRows(ctx, (*db)->SQL(), "PRAGMA busy_timeout"), 0);
  Event started;
  // Starts as an error, so the test cannot pass if the reader did not run.
  Result<int64_t> seen = Error("not run");
  std::thread reader;
  ASSERT_TRUE((*db)->InTx(ctx, [&](Tx& tx) -> Result<> {
    VOSTREL_RETURN_IF_ERROR(tx.Keys().StorePreKey(ctx, 1, ToBytes("a")));
    // The reader uses the database and not tx, so it needs the connection for itself. The join has
    // to wait until InTx has returned: joining in here would deadlock, with the transaction
    // waiting for a thread that waits for the transaction.
    reader = std::thread([&] {
      started.Set();
      // Waits for the only connection, which the transaction holds until it commits.
      seen = (*db)->Keys().PreKeyCount(ctx);
    });
    return started.Wait(ctx);
  }));
  reader.join();
  ASSERT_TRUE(seen.has_value()) << seen.error();
  // Seeing the row shows that the read ran after the commit.
  EXPECT_EQ(*seen, 1);
}

TEST_F(StoreTest, CancelledContextStopsStatements) {
  auto [done_ctx, cancel_now] = WithCancel(ctx_);
  // Cancelled before the call, so the statement must not run at all. The error names the operation
  // and still matches ErrCanceled.
  cancel_now();
  auto before = db_->Keys().PreKeyCount(done_ctx);
  ASSERT_FALSE(before.has_value());
  EXPECT_TRUE(Is(before.error(), ErrCanceled));
  EXPECT_EQ(before.error().Text(), "store: prekey count: context canceled");

  // A statement that would run for ever ends when its context is cancelled from elsewhere.
  auto [ctx, cancel] = WithCancel(ctx_);
  // Set just before the query, so that the cancellation falls close to its start. It may arrive
  // shortly before or while the query runs, and both must end in ErrCanceled.
  Event about_to_run;
  std::thread canceller([&] {
    (void)about_to_run.Wait(Context::Background());
    cancel();
  });
  about_to_run.Set();
  int64_t n = 0;
  // The recursion has no limit, and COUNT yields its row after the last input row, so nothing but
  // an interruption can end this statement.
  auto r = db_->SQL()
               .QueryRowContext(ctx,
                                "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                                "SELECT COUNT(*) FROM c")
               .Scan(n);
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error();
  // The connection is usable again afterwards.
  EXPECT_EQ(db_->Keys().PreKeyCount(ctx_).value(), 0);
}

// An older file: messages without client_msg_id, Kyber pre-keys without their kind, reactions
// and deletions keyed by client id alone.
TEST(MigrationTest, OlderFileIsBroughtUpToTheCurrentColumns) {
  TempDir dir;
  const std::string path = dir.Path("old.db");
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  // The stored body is a single byte and not a sealed value, too short for OpenValue. The checks
  // below therefore count the old row with SQL and do not read it through Messages.
  const char* old_schema = R"sql(
    CREATE TABLE messages (id TEXT PRIMARY KEY, channel_id TEXT NOT NULL,
      author_user_id TEXT NOT NULL, author_device_id INTEGER NOT NULL DEFAULT 0,
      server_msg_id BLOB, body BLOB NOT NULL, sent_at_ms INTEGER NOT NULL);
    INSERT INTO messages (id, channel_id, author_user_id, body, sent_at_ms)
      VALUES ('old', 'c1', 'u1', x'00', 1);
    CREATE TABLE kyber_prekeys (id INTEGER PRIMARY KEY, record BLOB NOT NULL,
      used INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL);
    CREATE TABLE reactions (message_client_id TEXT NOT NULL, user_id TEXT NOT NULL,
      emoji TEXT NOT NULL, reacted_at_ms INTEGER NOT NULL,
      PRIMARY KEY (message_client_id, user_id, emoji));
    INSERT INTO reactions VALUES ('k1', 'u2', 'x', 5);
    CREATE TABLE deletions (message_client_id TEXT PRIMARY KEY, by_user_id TEXT NOT NULL,
      deleted_at_ms INTEGER NOT NULL);
    INSERT INTO deletions VALUES ('k1', 'u1', 6);
  )sql";
  // The file has tables but no meta rows, so the open below has to set up the keys and upgrade the
  // old tables in one go.
  ASSERT_EQ(sqlite3_exec(raw, old_schema, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);

  const Context ctx = Context::Background();
  auto db = OpenAt(ctx, path, kPassphrase);
  ASSERT_TRUE(db.has_value()) << db.error();
  Execer& sql = (*db)->SQL();
  // The added column gives old rows an empty client id, which the lookups treat as having none.
  EXPECT_EQ(CountRows(ctx, sql, "SELECT COUNT(*) FROM messages WHERE client_msg_id = ''"), 1);
  EXPECT_EQ(CountRows(ctx, sql,
                      "SELECT COUNT(*) FROM pragma_table_info('kyber_prekeys') "
                      "WHERE name = 'last_resort'"),
            1);
  // This index needs the new column, so it can be created only after the column has been added.
  EXPECT_EQ(CountRows(ctx, sql,
                      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' "
                      "AND name = 'messages_by_client_id'"),
            1);
  // The old reaction and deletion matched no archived message when they were moved, so they
  // keep an empty conversation and never apply to a message of c1.
  ASSERT_TRUE((*db)->Messages().Append(ctx, {.ID = "new",
                                             .ChannelID = "c1",
                                             .Author = {"u1", 1},
                                             .Body = ToBytes("b"),
                                             .ClientMsgID = "k1"}));
  // Appending a message with client id k1 must not lead the stored reaction and deletion to adopt
  // its conversation.
  EXPECT_EQ(CountRows(ctx, sql, "SELECT COUNT(*) FROM reactions WHERE channel_id = ''"), 1);
  EXPECT_EQ(CountRows(ctx, sql, "SELECT COUNT(*) FROM deletions WHERE channel_id = ''"), 1);
  // Opening again changes nothing.
  db->reset();
  // A second upgrade that moved the rows again could lose or double them, so the one reaction must
  // still be one.
  auto again = OpenAt(ctx, path, kPassphrase);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(CountRows(ctx, (*again)->SQL(), "SELECT COUNT(*) FROM reactions"), 1);
  // The file keeps the page size it was made with.
  EXPECT_EQ(CountRows(ctx, (*again)->SQL(), "PRAGMA page_size"), 4096);
}

// Here the message already has its client id when the file is upgraded. The reaction and the
// deletion for k1 can therefore take over c1, whereas k2 has no message and keeps an empty
// conversation.
TEST(MigrationTest, OldReactionsTakeTheConversationOfTheirMessage) {
  TempDir dir;
  const std::string path = dir.Path("old.db");
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  const char* old_schema = R"sql(
    CREATE TABLE messages (id TEXT PRIMARY KEY, channel_id TEXT NOT NULL,
      author_user_id TEXT NOT NULL, author_device_id INTEGER NOT NULL DEFAULT 0,
      server_msg_id BLOB, body BLOB NOT NULL, sent_at_ms INTEGER NOT NULL,
      client_msg_id TEXT NOT NULL DEFAULT '');
    INSERT INTO messages (id, channel_id, author_user_id, body, sent_at_ms, client_msg_id)
      VALUES ('m', 'c1', 'u1', x'00', 1, 'k1');
    CREATE TABLE reactions (message_client_id TEXT NOT NULL, user_id TEXT NOT NULL,
      emoji TEXT NOT NULL, reacted_at_ms INTEGER NOT NULL,
      PRIMARY KEY (message_client_id, user_id, emoji));
    INSERT INTO reactions VALUES ('k1', 'u2', 'x', 5), ('k2', 'u2', 'y', 6);
    CREATE TABLE deletions (message_client_id TEXT PRIMARY KEY, by_user_id TEXT NOT NULL,
      deleted_at_ms INTEGER NOT NULL);
    INSERT INTO deletions VALUES ('k1', 'u1', 6);
  )sql";
  ASSERT_EQ(sqlite3_exec(raw, old_schema, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);

  const Context ctx = Context::Background();
  auto db = OpenAt(ctx, path, kPassphrase);
  ASSERT_TRUE(db.has_value()) << db.error();
  History history = (*db)->Messages();
  auto reactions = history.Reactions(ctx, "c1", {"k1", "k2"});
  ASSERT_TRUE(reactions.has_value()) << reactions.error();
  // Both ids are asked for, but k2 has no row in c1 and is left out of the map instead of getting
  // an empty list.
  ASSERT_EQ(reactions->size(), 1u);
  EXPECT_EQ(reactions->at("k1").at(0).Emoji, "x");
  EXPECT_EQ(CountRows(ctx, (*db)->SQL(),
                      "SELECT COUNT(*) FROM reactions WHERE message_client_id = 'k2' "
                      "AND channel_id = ''"),
            1);
  // Deleted reports a message when its author is the one who deleted it. The old row names u1, who
  // wrote the message, so it counts once it has its conversation.
  auto deleted = history.Deleted(ctx, "c1", {"k1"});
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  EXPECT_THAT(*deleted, ::testing::ElementsAre("k1"));
}

}  // namespace
}  // namespace vostrel::store
