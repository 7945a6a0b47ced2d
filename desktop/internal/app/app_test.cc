// The App without a chat server: construction from the registry, the account operations, the
// unread counts of the fan-out, and the stages that need no server.
#include "desktop/internal/app/app.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "client/store/db.h"
#include "desktop/internal/accounts/accounts.h"
#include "desktop/internal/uierr/uierr.h"

namespace vostrel::app {

struct AppTestPeer {
  static void Publish(App& a, const shell::Message& m) { a.publish(m); }
};

namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vostrel-app-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name = "") const {
    return name.empty() ? dir_.string() : (dir_ / name).string();
  }

 private:
  fs::path dir_;
};

Secret Pass(std::string_view s) { return Secret(AsBytes(s)); }

std::unique_ptr<App> MustNew(Config cfg) {
  auto a = App::New(std::move(cfg));
  EXPECT_TRUE(a) << a.error();
  return a ? std::move(*a) : nullptr;
}

std::vector<std::string> Ids(const State& s) {
  std::vector<std::string> out;
  for (const auto& a : s.Accounts) out.push_back(a.ID);
  return out;
}

const AccountState* Find(const State& s, const std::string& id) {
  for (const auto& a : s.Accounts) {
    if (a.ID == id) return &a;
  }
  return nullptr;
}

TEST(AppNew, EmptyRootMakesOneFreshLockedAccount) {
  TempDir dir;
  auto app = MustNew({.Root = dir.Path("root"), .DefaultServerURL = "http://chat.test"});
  ASSERT_TRUE(app);
  State s = app->State(Context());
  ASSERT_EQ(s.Accounts.size(), 1u);
  EXPECT_EQ(s.ActiveID, s.Accounts[0].ID);
  EXPECT_TRUE(s.Accounts[0].Active);
  EXPECT_EQ(s.Accounts[0].Label, "New account");
  EXPECT_EQ(s.Accounts[0].Initials, "NA");
  EXPECT_EQ(s.Stage, kStageLocked);
  EXPECT_FALSE(s.HasAccount);
  EXPECT_EQ(s.ServerURL, "http://chat.test");
  EXPECT_TRUE(fs::exists(dir.Path("root/accounts.json")));
  EXPECT_EQ(app->Root(), dir.Path("root"));
}

TEST(AppNew, DatabasePathIsAdoptedAndReusedOnTheNextStart) {
  TempDir dir;
  std::string db = dir.Path("old/chat-a.db");
  fs::create_directories(dir.Path("old"));
  std::string first_id;
  {
    auto app = MustNew({.DBPath = db});
    ASSERT_TRUE(app);
    EXPECT_EQ(app->Root(), dir.Path("old"));  // the database's folder is the root
    State s = app->State(Context());
    ASSERT_EQ(s.Accounts.size(), 1u);
    first_id = s.ActiveID;
  }
  auto app = MustNew({.DBPath = db});
  ASSERT_TRUE(app);
  State s = app->State(Context());
  EXPECT_EQ(Ids(s), std::vector<std::string>{first_id});
  auto reg = accounts::Registry::Open(dir.Path("old"));
  ASSERT_TRUE(reg);
  EXPECT_EQ((*reg)->Get(first_id)->DBPath, db);
}

TEST(AppNew, DanglingActiveIdFallsBackToTheOldestAndIsWrittenBack) {
  TempDir dir;
  std::string oldest;
  {
    auto reg = accounts::Registry::Open(dir.Path());
    ASSERT_TRUE(reg);
    oldest = (*reg)->Add()->ID;
    ASSERT_TRUE((*reg)->Add());
  }
  // Point "active" at an id no record has.
  std::string path = dir.Path("accounts.json");
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  auto at = text.find("\"active\": \"");
  ASSERT_NE(at, std::string::npos);
  text.replace(at + 11, 36, "00000000-0000-4000-8000-000000000000");
  std::ofstream(path) << text;

  auto app = MustNew({.Root = dir.Path()});
  ASSERT_TRUE(app);
  EXPECT_EQ(app->State(Context()).ActiveID, oldest);
  auto reg = accounts::Registry::Open(dir.Path());
  ASSERT_TRUE(reg);
  EXPECT_EQ((*reg)->Active(), oldest);
}

class AppAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = MustNew({.Root = dir_.Path()});
    ASSERT_TRUE(app_);
    first_ = app_->State(ctx_).ActiveID;
  }
  std::string Add() {
    Outcome o = app_->AddAccount(ctx_);
    EXPECT_TRUE(o.err) << o.err.error();
    return o.state.ActiveID;
  }
  void Publish(const std::string& account) {
    AppTestPeer::Publish(*app_, shell::Message{.ID = "m", .AccountID = account});
  }

  Context ctx_;
  TempDir dir_;
  std::unique_ptr<App> app_;
  std::string first_;
};

TEST_F(AppAccounts, AddedAccountIsActiveLockedAndWithoutDatabase) {
  std::string second = Add();
  State s = app_->State(ctx_);
  EXPECT_EQ(Ids(s), (std::vector<std::string>{first_, second}));
  EXPECT_EQ(s.ActiveID, second);
  EXPECT_EQ(s.Stage, kStageLocked);
  EXPECT_FALSE(s.HasAccount);
  EXPECT_FALSE(Find(s, first_)->Active);
}

TEST_F(AppAccounts, UnreadCountsInactiveAccountsAndResetsOnSwitch) {
  std::string second = Add();  // active
  std::vector<shell::Message> heard;
  auto cancel = app_->Subscribe([&](const shell::Message& m) { heard.push_back(m); });

  struct Case {
    std::string name;
    std::string account;
    int64_t want_first, want_second;
  };
  std::vector<Case> cases = {
      {"inactive account counts one", first_, 1, 0},
      {"again", first_, 2, 0},
      {"active account counts nothing", second, 2, 0},
      {"no account id counts nothing", "", 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Publish(c.account);
    State s = app_->State(ctx_);
    EXPECT_EQ(Find(s, first_)->Unread, c.want_first);
    EXPECT_EQ(Find(s, second)->Unread, c.want_second);
  }
  EXPECT_EQ(heard.size(), cases.size());  // every event reaches the subscriber

  Outcome o = app_->SwitchAccount(ctx_, first_);
  ASSERT_TRUE(o.err) << o.err.error();
  EXPECT_EQ(Find(o.state, first_)->Unread, 0);
  Publish(second);
  EXPECT_EQ(Find(app_->State(ctx_), second)->Unread, 1);
  cancel();
  cancel();  // twice is harmless
  Publish(second);
  EXPECT_EQ(heard.size(), cases.size() + 1);
}

TEST_F(AppAccounts, SubscriberThatCancelsItselfStillGetsThatEvent) {
  int calls = 0;
  shell::CancelFunc cancel;
  cancel = app_->Subscribe([&](const shell::Message&) {
    ++calls;
    cancel();
  });
  Publish(first_);
  Publish(first_);
  EXPECT_EQ(calls, 1);
}

TEST_F(AppAccounts, Remove) {
  struct Case {
    std::string name;
    int extra_accounts;       // added after the first (the last added is active)
    int remove_index;         // -1: an unknown id
    bool want_error_no_such;  // accounts: no such account
    int want_count;           // accounts after the removal
    bool want_fresh_active;   // a new id, not one of the earlier ones, is active
    int want_active_index;    // else the index (in the earlier list) now active
  };
  std::vector<Case> cases = {
      {"only account leaves one fresh account", 0, 0, false, 1, true, -1},
      {"active account: the first remaining one becomes active", 2, 2, false, 2, false, 0},
      {"inactive account keeps the active one", 1, 0, false, 1, false, 1},
      {"unknown id", 1, -1, true, 2, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto app = MustNew({.Root = dir.Path()});
    ASSERT_TRUE(app);
    std::vector<std::string> ids = {app->State(ctx_).ActiveID};
    for (int i = 0; i < c.extra_accounts; ++i) ids.push_back(app->AddAccount(ctx_).state.ActiveID);
    std::string victim =
        c.remove_index < 0 ? "11111111-1111-4111-8111-111111111111" : ids[c.remove_index];
    std::string victim_dir;
    if (c.remove_index >= 0) {
      auto reg = accounts::Registry::Open(dir.Path());
      victim_dir = fs::path((*reg)->Get(victim)->DBPath).parent_path().string();
      ASSERT_TRUE(fs::exists(victim_dir));
    }

    Outcome o = app->RemoveAccount(ctx_, victim);
    if (c.want_error_no_such) {
      ASSERT_FALSE(o.err);
      EXPECT_TRUE(Is(o.err.error(), accounts::ErrNoSuchAccount)) << o.err.error();
    } else {
      ASSERT_TRUE(o.err) << o.err.error();
      EXPECT_FALSE(fs::exists(victim_dir));
    }
    EXPECT_EQ(o.state.Accounts.size(), static_cast<size_t>(c.want_count));
    EXPECT_EQ(Find(o.state, victim), nullptr);
    if (c.want_fresh_active) {
      EXPECT_EQ(std::find(ids.begin(), ids.end(), o.state.ActiveID), ids.end());
      EXPECT_EQ(o.state.Stage, kStageLocked);
    } else {
      EXPECT_EQ(o.state.ActiveID, ids[c.want_active_index]);
    }
    EXPECT_NE(Find(o.state, o.state.ActiveID), nullptr);
    EXPECT_TRUE(Find(o.state, o.state.ActiveID)->Active);
  }
}

TEST_F(AppAccounts, RenameShowsLabelOrFallsBack) {
  auto reg = accounts::Registry::Open(dir_.Path());
  ASSERT_TRUE(reg);
  // Give the account an e-mail as a sign-in would.
  ASSERT_TRUE((*reg)->Update(first_, [](accounts::Record& r) { r.Email = "ann@example.com"; }));
  app_ = MustNew({.Root = dir_.Path()});

  struct Case {
    std::string label, want_label, want_initials;
  };
  for (const auto& c : std::vector<Case>{{"Work chat", "Work chat", "WC"},
                                         {"  spaced ", "  spaced ", "S"},
                                         {"", "ann@example.com", "A"}}) {
    SCOPED_TRACE(c.label);
    Outcome o = app_->RenameAccount(ctx_, first_, c.label);
    ASSERT_TRUE(o.err) << o.err.error();
    EXPECT_EQ(Find(o.state, first_)->Label, c.want_label);
    EXPECT_EQ(Find(o.state, first_)->Initials, c.want_initials);
  }
  Outcome o = app_->RenameAccount(ctx_, "11111111-1111-4111-8111-111111111111", "x");
  ASSERT_FALSE(o.err);
  EXPECT_TRUE(Is(o.err.error(), accounts::ErrNoSuchAccount));
  EXPECT_EQ(o.state.Accounts.size(), 1u);
}

TEST_F(AppAccounts, SwitchToUnknownIdChangesNothing) {
  std::string second = Add();
  Outcome o = app_->SwitchAccount(ctx_, "11111111-1111-4111-8111-111111111111");
  ASSERT_FALSE(o.err);
  EXPECT_TRUE(Is(o.err.error(), accounts::ErrNoSuchAccount));
  EXPECT_EQ(o.state.ActiveID, second);
}

TEST_F(AppAccounts, StagesWithoutAServer) {
  // New account: locked, no database yet.
  State s = app_->State(ctx_);
  EXPECT_EQ(s.Stage, kStageLocked);
  EXPECT_FALSE(s.HasAccount);

  // Empty passphrase: refused with its sentence, still locked.
  Outcome o = app_->Unlock(ctx_, Pass(""));
  ASSERT_FALSE(o.err);
  ASSERT_NE(uierr::Find(o.err.error()), nullptr);
  EXPECT_EQ(uierr::Find(o.err.error())->Msg, "Enter your passphrase.");
  EXPECT_EQ(o.state.Stage, kStageLocked);

  // Sign-in steps on a locked account.
  o = app_->StartSignIn(ctx_, "http://127.0.0.1:1", "a@example.com");
  EXPECT_EQ(uierr::Find(o.err.error())->Msg, "Unlock this account first.");
  o = app_->CompleteSignIn(ctx_, "123456");
  EXPECT_EQ(uierr::Find(o.err.error())->Msg, "There is no sign-in in progress.");

  // First unlock creates the database: no record in it, so "signed-out".
  o = app_->Unlock(ctx_, Pass("correct horse"));
  ASSERT_TRUE(o.err) << o.err.error();
  EXPECT_EQ(o.state.Stage, kStageSignedOut);
  EXPECT_FALSE(o.state.HasAccount);
  // Unlocking again looks at nothing.
  o = app_->Unlock(ctx_, Pass("anything"));
  ASSERT_TRUE(o.err) << o.err.error();
  EXPECT_EQ(o.state.Stage, kStageSignedOut);

  struct Case {
    std::string name, server, email, want;
  };
  for (const auto& c : std::vector<Case>{
           {"no server", "  / ", "a@example.com", "Enter a server address and your email."},
           {"no e-mail", "http://x", "  ", "Enter a server address and your email."}}) {
    SCOPED_TRACE(c.name);
    o = app_->StartSignIn(ctx_, c.server, c.email);
    ASSERT_FALSE(o.err);
    EXPECT_EQ(uierr::Find(o.err.error())->Msg, c.want);
    EXPECT_EQ(o.state.Stage, kStageSignedOut);
  }
  o = app_->SignInWithZav(ctx_, "http://x");
  EXPECT_EQ(uierr::Find(o.err.error())->Msg, "This build cannot sign in with Zav.");

  // A restart: locked with a database; the wrong passphrase keeps it locked.
  ASSERT_TRUE(app_->Close());
  app_ = MustNew({.Root = dir_.Path()});
  s = app_->State(ctx_);
  EXPECT_EQ(s.Stage, kStageLocked);
  EXPECT_TRUE(s.HasAccount);
  o = app_->Unlock(ctx_, Pass("wrong"));
  ASSERT_FALSE(o.err);
  EXPECT_TRUE(Is(o.err.error(), store::ErrWrongPassphrase)) << o.err.error();
  EXPECT_EQ(o.state.Stage, kStageLocked);
  o = app_->Unlock(ctx_, Pass("correct horse"));
  ASSERT_TRUE(o.err) << o.err.error();
  EXPECT_EQ(o.state.Stage, kStageSignedOut);
}

TEST_F(AppAccounts, ConversationOperationsAndModelNeedASession) {
  auto r = app_->Attachment(ctx_, "m", "a");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNotSignedIn()));
  // Sending needs a session too.
  auto sent = app_->Send(ctx_, "c", "hi", {}, {});
  ASSERT_FALSE(sent);
  EXPECT_TRUE(Is(sent.error(), ErrNotSignedIn()));
  // The model of a locked account: no session to read from.
  auto snap = app_->Snapshot(ctx_);
  ASSERT_FALSE(snap);
  EXPECT_TRUE(Is(snap.error(), ErrNotSignedIn()));
  auto page = app_->History(ctx_, "c", "", 0);
  ASSERT_FALSE(page);
  EXPECT_TRUE(Is(page.error(), ErrNotSignedIn()));
  EXPECT_EQ(app_->API(), nullptr);  // locked: no API client
  auto ticket = app_->StartLinkSignIn(ctx_, "http://x");
  ASSERT_FALSE(ticket);
  EXPECT_EQ(uierr::Find(ticket.error())->Msg, "Unlock this account first.");
}

TEST(AppServerURL, FallsBackThroughRecordsToTheGivenOne) {
  TempDir dir;
  auto app = MustNew({.Root = dir.Path()});
  ASSERT_TRUE(app);
  EXPECT_EQ(app->ServerURL("http://fallback"), "http://fallback");
  std::string second = app->AddAccount(Context()).state.ActiveID;
  {
    auto reg = accounts::Registry::Open(dir.Path());
    std::string first = (*reg)->List().front().ID;
    ASSERT_TRUE((*reg)->Update(first, [](accounts::Record& r) { r.ServerURL = "http://one"; }));
  }
  app = MustNew({.Root = dir.Path()});
  EXPECT_EQ(app->ServerURL("http://fallback"), "http://one");  // active has none: first that has
}

TEST(AppInitials, Table) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{{"New account", "NA"},
                                         {"ann@example.com", "A"},
                                         {"Ann Bee Cee", "AB"},
                                         {"  ", "?"},
                                         {"", "?"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(initials(c.in), c.want);
  }
}

}  // namespace
}  // namespace vostrel::app
