/*
 * Runs the registry against real files in a temporary folder and checks both the returned values
 * and the bytes on disk. The fixture supplies a fixed clock and a seeded random source. Many cases
 * change something through one Registry and then open a second one on the same root, to tell what
 * was saved from what is only in memory. Others write accounts.json by hand first, to control ids,
 * times and paths that the public methods would not produce.
 */
#include "desktop/internal/accounts/accounts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/timefmt.h"

namespace vostrel::accounts {
namespace {

namespace fs = std::filesystem;

// Fixed ids in canonical lower-case form, for registry files written by hand. The ids that Add()
// and Adopt() make come from the random source, so kIdC also serves as an id the registry does not
// hold.
constexpr const char* kIdA = "0b7c1d2e-3f40-4a5b-8c6d-7e8f90a1b2c3";
constexpr const char* kIdB = "1c8d2e3f-4051-4b6c-9d7e-8f90a1b2c3d4";
constexpr const char* kIdC = "2d9e3f40-5162-4c7d-ae8f-90a1b2c3d4e5";

// A missing file reads as empty text, so a comparison with real content fails for it as well.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Missing parent folders are made too, so a case can write into root_ before any registry has
// created it.
void WriteFile(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A file that starts like an SQLite database.
void WriteDatabase(const fs::path& path) {
  // The length is given because the text holds a NUL: 15 characters, the NUL and 17 more make 33.
  // Without it the string would end after 15 bytes, one short of the 16 that the header check
  // compares.
  WriteFile(path, std::string("SQLite format 3\0rest of the pages", 33));
}

// Replacing a file by rename gives the name a new inode, so an unchanged number shows that no
// rewrite took place, even one with equal content.
ino_t Inode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_ino;
}

mode_t Mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  // Drops the file type bits and keeps only the permission bits.
  return st.st_mode & 0777;
}

// Nothing is escaped, so the arguments must hold no quotes or backslashes. `extra` goes in after
// the last field and must bring its own comma; a key repeated there overrides the earlier one,
// which is how a wrongly typed label gets in.
std::string RecordJson(const std::string& id, const std::string& db, const std::string& added,
                       const std::string& extra = "") {
  return R"({"id":")" + id + R"(","label":"","email":"","userId":"","serverUrl":"","dbPath":")" +
         db + R"(","addedAt":")" + added + "\"" + extra + "}";
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named after the running test, so that tests do not share files.
    base_ = fs::path(::testing::TempDir()) /
            ("accounts-" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what an aborted run may have left. The root itself is not made here; Open() has to do
    // that unless the test writes into it first.
    fs::remove_all(base_);
    root_ = base_ / "root";
  }
  void TearDown() override { fs::remove_all(base_); }

  std::unique_ptr<Registry> MustOpen() {
    // Registries opened in one test share the clock and the generator, so a later one continues
    // the random sequence and does not repeat earlier ids. Both are held as plain pointers and
    // must outlive the registry.
    auto r = Registry::Open(root_.string(), Options{&clock_, random_.get()});
    EXPECT_TRUE(r) << r.error();
    return r ? std::move(*r) : nullptr;
  }
  // For cases where opening has to fail; MustOpen() would already report that as an error.
  Result<std::unique_ptr<Registry>> OpenRoot() {
    return Registry::Open(root_.string(), Options{&clock_, random_.get()});
  }
  fs::path File() const { return root_ / "accounts.json"; }

  // Stands still until Advance() is called, so records added in a row get equal times.
  FakeClock clock_;  // 2023-11-14T22:13:20Z
  std::unique_ptr<SecureRandom> random_ = NewDeterministicRandom(7);
  fs::path base_, root_;
};

TEST_F(RegistryTest, OpenOnAnEmptyRootWritesAnEmptyRegistry) {
  auto reg = MustOpen();
  EXPECT_EQ(ReadAll(File()),
            "{\n"
            "  \"version\": 1,\n"
            "  \"active\": \"\",\n"
            "  \"accounts\": null\n"
            "}\n");
  EXPECT_EQ(Mode(File()), 0600u);
  EXPECT_EQ(Mode(root_), 0700u);
  EXPECT_TRUE(reg->List().empty());
  EXPECT_EQ(reg->Active(), "");
  // The temporary file was renamed into place, so none is left over.
  EXPECT_FALSE(fs::exists(root_.string() + "/accounts.json.tmp"));

  auto empty = Registry::Open("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "accounts: root is required");
}

TEST_F(RegistryTest, OpenAdoptsAnOlderSingleAccountDatabaseOnlyWithoutARegistry) {
  WriteDatabase(root_ / "chat.db");
  {
    // The inner scope closes the first registry before the file is replaced below.
    auto reg = MustOpen();
    auto list = reg->List();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].DBPath, (root_ / "chat.db").string());
    EXPECT_EQ(list[0].AddedAt, clock_.Now());
    EXPECT_EQ(reg->Active(), list[0].ID);
    // The clock stands on a whole second, so the time is written without a fraction.
    EXPECT_NE(ReadAll(File()).find("\"addedAt\": \"2023-11-14T22:13:20Z\""), std::string::npos);
  }
  // With a registry file present the root's database is never adopted again, even unnamed.
  WriteFile(File(), R"({"version":1,"active":"","accounts":[]})");
  auto reg = MustOpen();
  EXPECT_TRUE(reg->List().empty());
}

TEST_F(RegistryTest, UnreadableFilesAreClearErrorsAndLeftUntouched) {
  // `want` is a part of the message after the common prefix. Record numbers count from 0, so
  // "record 1" is the second entry.
  const struct {
    std::string name, content, want;
  } cases[] = {
      {"not JSON", "{not json", "invalid JSON"},
      {"empty file", "", "unexpected end of JSON input"},
      {"a list, not an object", "[]", "cannot unmarshal array into object"},
      {"accounts not a list", R"({"accounts":{}})", "cannot unmarshal object into field accounts"},
      {"label not text",
       "{\"accounts\":[" + RecordJson(kIdA, "x", "2024-01-01T00:00:00Z", R"(,"label":5)") + "]}",
       "record 0: json: cannot unmarshal number into field label"},
      {"time not RFC 3339", "{\"accounts\":[" + RecordJson(kIdA, "x", "yesterday") + "]}",
       "record 0: parsing time"},
      {"id that climbs out",
       "{\"accounts\":[" + RecordJson("../..", "x", "2024-01-01T00:00:00Z") + "]}",
       "record 0: account id \"../..\" is not a canonical UUID"},
      {"upper-case id",
       "{\"accounts\":[" +
           RecordJson("0B7C1D2E-3F40-4A5B-8C6D-7E8F90A1B2C3", "x", "2024-01-01T00:00:00Z") + "]}",
       "is not a canonical UUID"},
      {"braced id",
       "{\"accounts\":[" + RecordJson(kIdA, "x", "2024-01-01T00:00:00Z") + "," +
           RecordJson("{" + std::string(kIdB) + "}", "y", "2024-01-01T00:00:00Z") + "]}",
       "record 1: account id"},
      {"empty id", "{\"accounts\":[" + RecordJson("", "x", "2024-01-01T00:00:00Z") + "]}",
       "is not a canonical UUID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(File(), c.content);
    // An old database lies beside each broken file. If a parse failure were handled like a missing
    // registry, this database would be adopted and the broken file overwritten.
    WriteDatabase(root_ / "chat.db");
    auto reg = OpenRoot();
    ASSERT_FALSE(reg);
    const std::string& text = reg.error().Text();
    EXPECT_TRUE(text.starts_with("accounts: parse " + File().string() + ": ")) << text;
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
    EXPECT_EQ(ReadAll(File()), c.content);
    EXPECT_TRUE(fs::exists(root_ / "chat.db"));
  }
}

TEST_F(RegistryTest, ReadingIgnoresUnknownKeysAndFillsMissingOnes) {
  WriteFile(File(), "{\"version\":7,\"active\":\"" + std::string(kIdA) +
                        "\",\"future\":true,\"accounts\":[{\"id\":\"" + kIdA +
                        "\",\"label\":\"Work\",\"color\":\"red\"}]}");
  auto reg = MustOpen();
  auto rec = reg->Get(kIdA);
  ASSERT_TRUE(rec) << rec.error();
  EXPECT_EQ(rec->Label, "Work");
  EXPECT_EQ(rec->DBPath, "");
  EXPECT_EQ(rec->AddedAt, TimePoint{});
  // kIdA is already the active id; the call is made for its side effect, a rewrite of the file.
  ASSERT_TRUE(reg->SetActive(kIdA));
  std::string text = ReadAll(File());
  EXPECT_NE(text.find("\"version\": 1,"), std::string::npos) << text;
  EXPECT_EQ(text.find("future"), std::string::npos) << text;
  EXPECT_EQ(text.find("color"), std::string::npos) << text;
  // The record had no time, so the zero TimePoint is written out in full.
  EXPECT_NE(text.find("\"addedAt\": \"0001-01-01T00:00:00Z\""), std::string::npos) << text;
}

TEST_F(RegistryTest, AddMakesADirectoryAndKeepsTheActiveAccount) {
  auto reg = MustOpen();
  auto first = reg->Add();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(reg->Active(), first->ID);
  fs::path dir = root_ / "accounts" / first->ID;
  EXPECT_EQ(first->DBPath, (dir / "chat.db").string());
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_FALSE(fs::exists(first->DBPath));  // the database is made on first unlock
  EXPECT_EQ(first->Name(), "New account");

  // Gives the second account a later time, so that List() orders the two by AddedAt and not just
  // by file position.
  clock_.Advance(Seconds(1));
  auto second = reg->Add();
  ASSERT_TRUE(second);
  EXPECT_NE(second->ID, first->ID);
  EXPECT_EQ(reg->Active(), first->ID);
  // What was written reads back the same.
  auto again = MustOpen();
  // Records compare field by field, so this covers the time format as well as the texts.
  EXPECT_EQ(again->List(), reg->List());
  EXPECT_EQ(again->Active(), first->ID);
}

TEST_F(RegistryTest, AdoptReusesExactPathsAndWritesNothingThen) {
  auto reg = MustOpen();
  auto added = reg->Add();
  ASSERT_TRUE(added);
  // The file is never created: Adopt() compares and stores the path as text without looking at the
  // disk.
  const std::string db = (base_ / "elsewhere" / "chat.db").string();
  auto adopted = reg->Adopt(db);
  ASSERT_TRUE(adopted);
  EXPECT_EQ(reg->Active(), adopted->ID);  // a new adoption becomes active
  // Moves the active mark away, so the check below can show that adopting the same path again does
  // not take it back.
  ASSERT_TRUE(reg->SetActive(added->ID));

  ino_t before = Inode(File());
  std::string content = ReadAll(File());
  auto same = reg->Adopt(db);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->ID, adopted->ID);
  EXPECT_EQ(reg->Active(), added->ID);
  EXPECT_EQ(Inode(File()), before);  // not rewritten
  EXPECT_EQ(ReadAll(File()), content);

  // The same file under another spelling is another record.
  auto other = reg->Adopt((base_ / "elsewhere" / "." / "chat.db").string());
  ASSERT_TRUE(other);
  // The two paths name one file but differ by a "." component, and Adopt() does not normalise
  // them.
  EXPECT_NE(other->ID, adopted->ID);
  EXPECT_EQ(reg->List().size(), 3u);
}

TEST_F(RegistryTest, UpdateCannotChangeIdPathOrTime) {
  auto reg = MustOpen();
  auto rec = reg->Add();
  ASSERT_TRUE(rec);
  // Sets each field of the record. The first three assignments must be undone and the other four
  // kept.
  auto updated = reg->Update(rec->ID, [](Record& r) {
    r.ID = kIdC;
    r.DBPath = "/etc/passwd";
    r.AddedAt = TimePoint{};
    r.Label = "Work";
    r.Email = "ann@example.com";
    r.ServerURL = "https://chat.example";
    r.UserID = "u-1";
  });
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(updated->ID, rec->ID);
  EXPECT_EQ(updated->DBPath, rec->DBPath);
  EXPECT_EQ(updated->AddedAt, rec->AddedAt);
  EXPECT_EQ(updated->Name(), "Work");
  EXPECT_EQ(*reg->Get(rec->ID), *updated);
  // A fresh registry sees the same record, so the restored fields reached the file too.
  EXPECT_EQ(MustOpen()->List(), std::vector<Record>{*updated});

  // With the label cleared, Name() falls back to the e-mail stored by the first update.
  auto named = reg->Update(rec->ID, [](Record& r) { r.Label = ""; });
  EXPECT_EQ(named->Name(), "ann@example.com");
}

TEST_F(RegistryTest, UnknownIdsAreRefused) {
  auto reg = MustOpen();
  ASSERT_TRUE(reg->Add());
  std::string content = ReadAll(File());
  // One call for each method that takes an id. The comparison at the end shows that a refusal
  // writes nothing.
  EXPECT_TRUE(Is(reg->Get(kIdC).error(), ErrNoSuchAccount));
  EXPECT_TRUE(Is(reg->SetActive(kIdC).error(), ErrNoSuchAccount));
  EXPECT_TRUE(Is(reg->Update(kIdC, [](Record&) {}).error(), ErrNoSuchAccount));
  EXPECT_TRUE(Is(reg->Remove(kIdC).error(), ErrNoSuchAccount));
  EXPECT_EQ(reg->Get(kIdC).error().Text(), "accounts: no such account");
  EXPECT_EQ(ReadAll(File()), content);
}

TEST_F(RegistryTest, ListOrdersByTimeAddedNotFileOrder) {
  // kIdB stands second but has the earliest time: half a second past midnight at +01:00 is
  // 23:00:00.5 UTC on 31 December 2023. The other two share one time and must stay in the order A,
  // C.
  WriteFile(File(), "{\"version\":1,\"active\":\"\",\"accounts\":[" +
                        RecordJson(kIdA, "a", "2024-03-01T00:00:00Z") + "," +
                        RecordJson(kIdB, "b", "2024-01-01T00:00:00.5+01:00") + "," +
                        RecordJson(kIdC, "c", "2024-03-01T00:00:00Z") + "]}");
  auto reg = MustOpen();
  std::vector<std::string> ids;
  for (const auto& r : reg->List()) ids.push_back(r.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{kIdB, kIdA, kIdC}));  // equal times keep file order
  EXPECT_EQ(reg->Get(kIdB)->AddedAt, *ParseRFC3339("2023-12-31T23:00:00.5Z"));
}

TEST_F(RegistryTest, RemoveChoosesTheNextActiveAndEmptiesTheList) {
  auto reg = MustOpen();
  auto a = reg->Add();
  auto b = reg->Add();
  auto c = reg->Add();
  ASSERT_TRUE(a && b && c);
  // The file order is a, b, c. Making the middle one active tells "first remaining" apart from
  // "next in the list", which would be c.
  ASSERT_TRUE(reg->SetActive(b->ID));
  ASSERT_TRUE(reg->Remove(b->ID));
  EXPECT_EQ(reg->Active(), a->ID);  // the first remaining record in file order
  EXPECT_FALSE(fs::exists(root_ / "accounts" / b->ID));
  ASSERT_TRUE(reg->Remove(c->ID));
  EXPECT_EQ(reg->Active(), a->ID);  // removing another account keeps the active one
  ASSERT_TRUE(reg->Remove(a->ID));
  EXPECT_EQ(reg->Active(), "");
  // An emptied list is written as [], unlike the null of a registry that never held a record.
  EXPECT_EQ(ReadAll(File()),
            "{\n"
            "  \"version\": 1,\n"
            "  \"active\": \"\",\n"
            "  \"accounts\": []\n"
            "}\n");
}

TEST_F(RegistryTest, RemovingAnAccountDeletesItsWholeDirectory) {
  auto reg = MustOpen();
  auto rec = reg->Add();
  ASSERT_TRUE(rec);
  fs::path dir = root_ / "accounts" / rec->ID;
  // Add() made only the directory, so the database and its neighbours are put there by hand.
  WriteDatabase(rec->DBPath);
  WriteFile(rec->DBPath + "-wal", "wal");
  // A nested folder with a file in it shows that the removal goes down the tree.
  WriteFile(dir / "attachments" / "a.bin", "x");
  ASSERT_TRUE(reg->Remove(rec->ID));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::exists(root_ / "accounts"));
}

TEST_F(RegistryTest, RemovingAnAdoptedDatabaseTakesItsJournalsWithIt) {
  auto reg = MustOpen();
  fs::path db = base_ / "old" / "chat.db";
  WriteDatabase(db);
  for (const char* s : {"-wal", "-shm", "-journal"}) WriteFile(db.string() + s, "journal");
  // A neighbour in the same folder: for an adopted database only the file and its companions may
  // go, not the directory around them.
  WriteFile(base_ / "old" / "notes.txt", "keep me");
  auto rec = reg->Adopt(db.string());
  ASSERT_TRUE(rec);
  ASSERT_TRUE(reg->Remove(rec->ID));
  for (const char* s : {"", "-wal", "-shm", "-journal"}) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(fs::exists(db.string() + s));
  }
  EXPECT_EQ(ReadAll(base_ / "old" / "notes.txt"), "keep me");

  // An empty file is SQLite's empty database.
  auto empty = reg->Adopt((base_ / "empty.db").string());
  ASSERT_TRUE(empty);
  // Written after the adoption, which works because the file is examined only when the account is
  // removed.
  WriteFile(base_ / "empty.db", "");
  ASSERT_TRUE(reg->Remove(empty->ID));
  EXPECT_FALSE(fs::exists(base_ / "empty.db"));

  // A database that is already gone is no failure; a journal it left behind still goes.
  auto gone = reg->Adopt((base_ / "gone.db").string());
  ASSERT_TRUE(gone);
  WriteFile(base_ / "gone.db-wal", "stale");
  // With the database missing, the header check is skipped and control goes straight on to the
  // companion files.
  ASSERT_TRUE(reg->Remove(gone->ID));
  EXPECT_FALSE(fs::exists(base_ / "gone.db-wal"));
}

TEST_F(RegistryTest, AHostileRegistryDeletesNothingOutsideTheAccountsFolder) {
  // Someone else wrote the registry: canonical ids, but paths that point at other data.
  fs::path victim = base_ / "victim";
  WriteFile(victim / "chat.db", "not a database at all");
  WriteFile(victim / "chat.db-wal", "not a journal either");
  WriteFile(victim / "sub" / "precious.txt", "precious");
  fs::create_directories(root_ / "accounts");
  // The id is canonical and the database path lies under the account's own directory, so this
  // record takes the branch that removes a whole tree. There the link itself must go while the
  // folder behind it stays.
  fs::create_symlink(victim, root_ / "accounts" / kIdC);  // the account's directory is a link
  WriteFile(File(), "{\"version\":1,\"active\":\"\",\"accounts\":[" +
                        RecordJson(kIdA, (victim / "chat.db").string(), "2024-01-01T00:00:00Z") +
                        "," + RecordJson(kIdB, (victim / "sub").string(), "2024-01-01T00:00:00Z") +
                        "," +
                        RecordJson(kIdC, (root_ / "accounts" / kIdC / "chat.db").string(),
                                   "2024-01-01T00:00:00Z") +
                        "]}");
  auto reg = MustOpen();

  auto a = reg->Remove(kIdA);  // a file that is not a database is forgotten, not deleted
  // Remove() reports the refusal although the record is already out of the saved list, as the last
  // two checks show.
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().Text().find("not an SQLite database file; left in place"), std::string::npos)
      << a.error();
  auto b = reg->Remove(kIdB);  // a directory is never removed as a database
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().Text().find("left in place"), std::string::npos) << b.error();
  ASSERT_TRUE(reg->Remove(kIdC));  // the link goes, never what it points at
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "accounts" / kIdC)));

  EXPECT_EQ(ReadAll(victim / "chat.db"), "not a database at all");
  // The companion stays as well, because the refusal comes before the loop over the suffixes.
  EXPECT_EQ(ReadAll(victim / "chat.db-wal"), "not a journal either");
  EXPECT_EQ(ReadAll(victim / "sub" / "precious.txt"), "precious");
  EXPECT_TRUE(reg->List().empty());  // all three are forgotten all the same
  EXPECT_TRUE(MustOpen()->List().empty());
}

TEST_F(RegistryTest, ACrashBetweenWriteAndRenameLeavesAReadableRegistry) {
  {
    auto reg = MustOpen();
    ASSERT_TRUE(reg->Add());
  }
  const std::string committed = ReadAll(File());
  // The next write got as far as a half-written temporary file.
  WriteFile(root_.string() + "/accounts.json.tmp", "{\"version\":1,\"acti");
  // Opening reads only accounts.json and does not look at the leftover.
  auto reg = MustOpen();
  ASSERT_EQ(reg->List().size(), 1u);
  EXPECT_EQ(ReadAll(File()), committed);
  // The next change replaces the leftover and commits.
  auto rec = reg->Add();
  ASSERT_TRUE(rec);
  EXPECT_FALSE(fs::exists(root_.string() + "/accounts.json.tmp"));
  EXPECT_EQ(MustOpen()->List().size(), 2u);
}

TEST_F(RegistryTest, AFailedWriteKeepsTheOldFileAndTheChangeInMemory) {
  auto reg = MustOpen();
  auto first = reg->Add();
  ASSERT_TRUE(first);
  const std::string committed = ReadAll(File());
  fs::path tmp = root_.string() + "/accounts.json.tmp";
  // A directory takes the place of the temporary file, and the entry inside keeps it from being
  // removed as an empty one. Each save() fails until it is cleared.
  fs::create_directories(tmp / "blocker");  // the temporary file cannot be made
  auto renamed = reg->Update(first->ID, [](Record& r) { r.Label = "Home"; });
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(renamed.error().Text().starts_with("accounts: write " + tmp.string() + ": "))
      << renamed.error();
  EXPECT_EQ(ReadAll(File()), committed);
  EXPECT_EQ(reg->Get(first->ID)->Label, "Home");  // later reads in this run see the change
  // A second registry reads the old file, where the label is still empty.
  EXPECT_EQ(MustOpen()->Get(first->ID)->Label, "");

  // Removing: the record is gone in memory, its files stay while the write fails.
  WriteDatabase(first->DBPath);
  // save() fails, so Remove() returns before DeleteData() and the database stays on disk.
  ASSERT_FALSE(reg->Remove(first->ID));
  EXPECT_TRUE(fs::exists(first->DBPath));

  fs::remove_all(tmp);
  ASSERT_TRUE(reg->Add());  // the next successful write carries every change
  auto reread = MustOpen();
  // The removed account and the new one went into the same write: one record minus one plus one
  // leaves one.
  EXPECT_EQ(reread->List().size(), 1u);
  EXPECT_TRUE(Is(reread->Get(first->ID).error(), ErrNoSuchAccount));
}

TEST_F(RegistryTest, HoldingMatchesTheSameIdentityOnTheSameServer) {
  // A and B share a server, written once without and once with a final slash. C has A's identity
  // on another server and must not be found through the first one.
  WriteFile(File(),
            "{\"version\":1,\"active\":\"\",\"accounts\":["
            "{\"id\":\"" +
                std::string(kIdA) +
                "\",\"email\":\" Ann@Example.com \",\"userId\":\"u-ann\","
                "\"serverUrl\":\"https://chat.example\"},"
                "{\"id\":\"" +
                kIdB +
                "\",\"email\":\"bob@example.com\",\"userId\":\"u-bob\","
                "\"serverUrl\":\"https://chat.example/\"},"
                "{\"id\":\"" +
                kIdC +
                "\",\"email\":\"ann@example.com\",\"userId\":\"u-ann\","
                "\"serverUrl\":\"https://other.example\"}]}");
  auto reg = MustOpen();
  // In the row "first match in file order" the user id fits B and the e-mail fits A. A is returned
  // because records are tried in turn, and a user id does not outrank an e-mail.
  const struct {
    std::string name, skip, server, user, email, want;  // want: the id, or "" for none
  } cases[] = {
      {"same user id", "", "https://chat.example", "u-bob", "", kIdB},
      {"server with case, spaces and slashes", "", "  HTTPS://Chat.Example//  ", "u-bob", "", kIdB},
      {"e-mail in another case, other user id", "", "https://chat.example", "u-new",
       "ANN@example.COM", kIdA},
      {"e-mail with spaces", "", "https://chat.example", "", "  ann@example.com\t", kIdA},
      {"Unicode case folding", "", "https://chat.example", "", "ANN@EXAMPLE.COM", kIdA},
      {"the skipped record is never returned", kIdA, "https://chat.example", "u-ann", "", ""},
      {"first match in file order", "", "https://chat.example", "u-bob", "ann@example.com", kIdA},
      {"other server", "", "https://third.example", "u-ann", "", ""},
      {"empty server", "", "", "u-ann", "", ""},
      {"blank server", "", " / ", "u-ann", "", ""},
      {"nothing to match by", "", "https://chat.example", "", "  ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [rec, found] = reg->Holding(c.skip, c.server, c.user, c.email);
    EXPECT_EQ(found, !c.want.empty());
    // Without a match the returned record is a blank one, so its id equals the empty `want`.
    EXPECT_EQ(rec.ID, c.want);
  }
  // Simple case folding: the Kelvin sign folds to k.
  auto kelvin = reg->Update(kIdB, [](Record& r) { r.Email = "kim@example.com"; });
  ASSERT_TRUE(kelvin);
  // The sign takes three bytes in UTF-8 and the letter k one, so this also covers stepping through
  // both texts at different widths.
  EXPECT_TRUE(reg->Holding("", "https://chat.example", "", "\u212Aim@example.com").second);
}

TEST(NormalServer, TrimsSlashesAndCase) {
  // The outer spaces have to go first, otherwise the last one would hide the slashes behind it.
  EXPECT_EQ(normalServer("  HTTPS://Chat.Example/// "), "https://chat.example");
  EXPECT_EQ(normalServer("/"), "");
  EXPECT_EQ(normalServer(""), "");
}

}  // namespace
}  // namespace vostrel::accounts
