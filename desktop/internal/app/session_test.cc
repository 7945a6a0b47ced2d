// Account sessions against the test chat server on loopback: sign-in by e-mail code, the running
// messaging engine, sign-out, failures at each sign-in step, and accounts that do not wait on
// each other.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "client/chatapi/client.h"
#include "client/messaging/messaging.h"
#include "client/payload/payload.h"
#include "desktop/internal/app/app.h"
#include "desktop/internal/app/two_accounts_fixture.h"
#include "desktop/internal/uierr/uierr.h"
#include "tests/chatserver/server.h"

namespace vostrel::app {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vostrel-app-XXXXXX").string();
    // mkdtemp writes the real name over the X's in this buffer, so dir_ is set from pattern only
    // after the call succeeds.
    if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports file-system errors in ec instead of throwing, which a
    // destructor must not do; a failed delete is ignored.
    fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  fs::path dir_;
};

using testing::Heard;

Secret Pass(std::string_view s) { return Secret(AsBytes(s)); }

// The pointer leads into s.Accounts, so it lives no longer than that State: on a temporary, use it
// within the same expression. An unknown id gives null.
const AccountState* Find(const State& s, const std::string& id) {
  for (const auto& a : s.Accounts) {
    if (a.ID == id) return &a;
  }
  return nullptr;
}

// gtest builds a new fixture for each test, so every test has its own server and folder. Apps are
// locals of the test body and are destroyed before the fixture; its members then go in reverse
// order, the server before the folder.
class AppSession : public ::testing::Test {
 protected:
  // A failed assertion here makes gtest skip the test body, so tests may use server_ without a
  // null check.
  void SetUp() override {
    auto s = chatserver::Server::Start();
    ASSERT_TRUE(s) << s.error();
    server_ = std::move(*s);
  }

  // The name picks the folder under dir_. A second call with the same name opens the same data
  // again, which is how a test plays a program restart.
  std::unique_ptr<App> NewApp(const std::string& root) {
    auto a = App::New({.Root = dir_.Path(root), .DefaultServerURL = server_->URL()});
    EXPECT_TRUE(a) << a.error();
    return a ? std::move(*a) : nullptr;
  }

  // Unlock and ask for a code; the server's mailed code is returned.
  std::string Begin(App& app, const std::string& email) {
    Outcome o = app.Unlock(ctx_, Pass("passphrase " + email));
    EXPECT_TRUE(o.err) << o.err.error();
    // The address is padded with blanks and has two trailing slashes; the check of ServerURL below
    // expects it back trimmed to the plain server_->URL().
    o = app.StartSignIn(ctx_, "  " + server_->URL() + "// ", email);
    EXPECT_TRUE(o.err) << o.err.error();
    EXPECT_EQ(o.state.Stage, kStageAwaitingCode);
    EXPECT_EQ(o.state.ServerURL, server_->URL());
    return server_->MailedCode(email);
  }

  State SignIn(App& app, const std::string& email) {
    std::string code = Begin(app, email);
    Outcome o = app.CompleteSignIn(ctx_, code);
    EXPECT_TRUE(o.err) << o.err.error();
    EXPECT_EQ(o.state.Stage, kStageReady);
    return o.state;
  }

  std::shared_ptr<Client> Active(App& app) {
    auto c = app.ActiveClient();
    EXPECT_TRUE(c) << c.error();
    return c ? *c : nullptr;
  }

  // Gives false when no engine is running or when 20 seconds pass without a connection. cancel
  // ends the timeout context once the wait is over.
  bool WaitConnected(App& app) {
    auto m = Active(app)->Messaging();
    if (!m) return false;
    auto [c, cancel] = WithTimeout(ctx_, std::chrono::seconds(20));
    bool ok = m->WaitConnected(c).has_value();
    cancel();
    return ok;
  }

  // Counts the devices in the server's own records, read inside With; an address the server does
  // not know counts as 0.
  size_t Devices(const std::string& email) {
    return server_->With([&](chatserver::State& s) -> size_t {
      auto* u = s.FindUserByEmail(email);
      return u ? u->devices.size() : 0;
    });
  }
  // Counts over the server's whole life and for all Apps of the test, so callers compare the
  // result with a count taken earlier.
  size_t Count(const std::string& route) {
    size_t n = 0;
    for (const auto& r : server_->Requests()) n += r.route == route;
    return n;
  }

  Context ctx_;
  TempDir dir_;
  std::unique_ptr<chatserver::Server> server_;
};

TEST_F(AppSession, TwoAppsSignInTalkAndSignOut) {
  auto a = NewApp("a");
  auto b = NewApp("b");
  Heard heard_b;
  auto cancel = b->Subscribe([&](const shell::Message& m) { heard_b.Add(m); });

  State sa = SignIn(*a, "alice@example.com");
  State sb = SignIn(*b, "bob@example.com");
  EXPECT_EQ(sa.Email, "alice@example.com");
  ASSERT_TRUE(WaitConnected(*a));
  ASSERT_TRUE(WaitConnected(*b));
  EXPECT_TRUE(a->State(ctx_).Connected);
  EXPECT_EQ(Active(*a)->runsStarted(), 1);
  // The registry remembers who signed in.
  EXPECT_EQ(Find(a->State(ctx_), sa.ActiveID)->Email, "alice@example.com");
  // This test never names the account, and the list then shows the e-mail as its label.
  EXPECT_EQ(Find(a->State(ctx_), sa.ActiveID)->Label, "alice@example.com");

  std::string alice = Active(*a)->userID();
  std::string bob = Active(*b)->userID();
  // Seeding takes user ids, which are known only once both accounts have signed in.
  std::string ws = server_->SeedWorkspace("Team", "team", {{alice, 3}, {bob, 3}});
  Uuid channel = *Uuid::Parse(server_->SeedChannel(ws, 1, "general", {alice, bob}));
  ASSERT_TRUE(Active(*a)->Messaging()->SendToChannel(
      ctx_, channel, *payload::Encode({.Text = "Hello, Bob!", .ClientMsgID = "c-1"})));
  ASSERT_TRUE(heard_b.WaitSize(1));
  shell::Message m = heard_b.Items()[0];
  EXPECT_EQ(m.AccountID, sb.ActiveID);
  EXPECT_EQ(m.ChannelID, channel.String());
  EXPECT_EQ(m.AuthorID, alice);
  EXPECT_EQ(m.Body, "Hello, Bob!");
  EXPECT_EQ(Find(b->State(ctx_), sb.ActiveID)->Unread, 0);  // the active account counts nothing

  // Sign-out deletes the device and forgets the record; the database stays unlocked.
  ASSERT_EQ(Devices("bob@example.com"), 1u);
  Outcome o = b->SignOut(ctx_);
  ASSERT_TRUE(o.err) << o.err.error();
  EXPECT_EQ(o.state.Stage, kStageSignedOut);
  EXPECT_FALSE(o.state.HasAccount);
  EXPECT_FALSE(o.state.Connected);
  EXPECT_EQ(Devices("bob@example.com"), 0u);
  EXPECT_EQ(Active(*b)->API(), nullptr);
  // heard_b is declared after b and so is destroyed before it; the subscription that refers to it
  // has to end first.
  cancel();

  // Alice restarts: unlocking her database starts the session again without a sign-in.
  ASSERT_TRUE(a->Close());
  EXPECT_EQ(a->State(ctx_).Stage, kStageLocked);
  // A locked account still reports that it is signed in, so this is known before the passphrase is
  // given.
  EXPECT_TRUE(a->State(ctx_).HasAccount);
  o = a->Unlock(ctx_, Pass("passphrase alice@example.com"));
  ASSERT_TRUE(o.err) << o.err.error();
  EXPECT_EQ(o.state.Stage, kStageReady);
  // Still one device: the unlock resumed the registered one and did not add another.
  EXPECT_EQ(Devices("alice@example.com"), 1u);
}

TEST_F(AppSession, IdentityHeldByAnotherAccountIsRefusedBeforeAnyCode) {
  auto a = NewApp("a");
  State first = SignIn(*a, "alice@example.com");
  // Taken after the first sign-in, which made a start request of its own. An equal count after the
  // loop shows that no refused attempt asked the server for a code.
  size_t starts = Count("POST /v1/auth/email/start");

  struct Case {
    std::string name, label, email, want;
  };
  std::vector<Case> cases = {
      {"no label", "", " ALICE@example.com ",
       "alice@example.com is already added here. Switch to it from the account list instead."},
      {"label same as the e-mail", "Alice@Example.com", "alice@example.com",
       "alice@example.com is already added here. Switch to it from the account list instead."},
      {"label", "Work", "alice@example.com",
       "alice@example.com is already added here as \u201cWork\u201d. Switch to it from the "
       "account list instead."},
  };
  // The added account becomes the active one and is unlocked with its own passphrase, so the
  // StartSignIn calls below act on it.
  ASSERT_TRUE(a->AddAccount(ctx_).err);
  ASSERT_TRUE(a->Unlock(ctx_, Pass("second")).err);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rename goes by id to the first account, which is not active now, because the sentence
    // takes the label from the account that already holds the address.
    ASSERT_TRUE(a->RenameAccount(ctx_, first.ActiveID, c.label).err);
    Outcome o = a->StartSignIn(ctx_, server_->URL() + "/", c.email);
    ASSERT_FALSE(o.err);
    ASSERT_NE(uierr::Find(o.err.error()), nullptr) << o.err.error();
    EXPECT_EQ(uierr::Find(o.err.error())->Msg, c.want);
    EXPECT_EQ(o.state.Stage, kStageSignedOut);
  }
  EXPECT_EQ(Count("POST /v1/auth/email/start"), starts);

  // A second App on another root holds nothing of the first: the same person signs in there.
  auto b = NewApp("b");
  SignIn(*b, "alice@example.com");
  // One device from each App for the same person, so the refusal above is a rule within one App
  // and not one of the server.
  EXPECT_EQ(Devices("alice@example.com"), 2u);
}

TEST_F(AppSession, WrongCodeKeepsAwaitingCodeAndTheRightOneThenSucceeds) {
  auto a = NewApp("a");
  std::string code = Begin(*a, "alice@example.com");
  Outcome o = a->CompleteSignIn(ctx_, "  ");
  EXPECT_EQ(uierr::Find(o.err.error())->Msg, "Enter the code that was emailed to you.");
  // Picks a code that is sure to be wrong: "000000", or "111111" if "000000" happens to be the
  // mailed one.
  o = a->CompleteSignIn(ctx_, code == "000000" ? "111111" : "000000");
  ASSERT_FALSE(o.err);
  auto api_err = As<chatapi::Error>(o.err.error());
  ASSERT_TRUE(api_err) << o.err.error();
  // The status shows that this code went to the server and was refused there, unlike the blank
  // one, which is answered with a sentence for the user.
  EXPECT_EQ(api_err->Status, 401);
  EXPECT_EQ(o.state.Stage, kStageAwaitingCode);
  // The mailed code still works after a wrong guess, and blanks around it do no harm.
  o = a->CompleteSignIn(ctx_, " " + code + " ");
  ASSERT_TRUE(o.err) << o.err.error();
  EXPECT_EQ(o.state.Stage, kStageReady);

  // A second StartSignIn replaces the first; cancelling drops it.
  auto b = NewApp("b");
  std::string first = Begin(*b, "bob@example.com");
  ASSERT_TRUE(b->StartSignIn(ctx_, server_->URL(), "bob@example.com").err);
  o = b->CancelSignIn(ctx_);
  EXPECT_EQ(o.state.Stage, kStageSignedOut);
  // After the cancel, even a code that was really mailed finds no sign-in to complete.
  o = b->CompleteSignIn(ctx_, first);
  EXPECT_EQ(uierr::Find(o.err.error())->Msg, "There is no sign-in in progress.");
}

TEST_F(AppSession, SignOutWithTheServerDownStillSignsOut) {
  auto a = NewApp("a");
  SignIn(*a, "alice@example.com");
  server_->Stop();
  Outcome o = a->SignOut(ctx_);
  ASSERT_TRUE(o.err) << o.err.error();
  EXPECT_EQ(o.state.Stage, kStageSignedOut);
  EXPECT_FALSE(o.state.HasAccount);
  // The record is gone from the database too: a restart finds the account signed out.
  ASSERT_TRUE(a->Close());
  o = a->Unlock(ctx_, Pass("passphrase alice@example.com"));
  ASSERT_TRUE(o.err) << o.err.error();
  EXPECT_EQ(o.state.Stage, kStageSignedOut);
}

TEST_F(AppSession, SignOutGivesUpOnTheDeviceDeletionAfterTenSeconds) {
  auto a = NewApp("a");
  SignIn(*a, "alice@example.com");
  auto gate = server_->HoldNext("DELETE /v1/devices/{device}");
  FakeClock clock;
  // Timeouts under this context run on the fake clock, so the ten seconds pass only when the test
  // advances it.
  Context slow = Context::Background(&clock);
  Outcome o;
  std::thread t([&] { o = a->SignOut(slow); });
  ASSERT_TRUE(gate->Arrived());
  // The timer must exist before the clock moves. If Advance ran first, the deadline would be set
  // ten seconds past the new time, never be reached, and join would hang.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(10));
  t.join();
  ASSERT_TRUE(o.err) << o.err.error();
  EXPECT_EQ(o.state.Stage, kStageSignedOut);
  EXPECT_FALSE(o.state.HasAccount);
  // Opened only after the checks, so SignOut has finished without any answer to its DELETE
  // request.
  gate->Open();
}

TEST_F(AppSession, FailureAtEachSignInStepLeavesARetryableState) {
  struct Case {
    std::string name;
    std::string fail_route;  // scripted refusal; empty: the save fails
    size_t want_devices_after_failure;
  };
  // The steps in the order they run. After a failed registration or save no device may remain; a
  // failed key upload comes after the save, so the device stays and the retry uses it.
  std::vector<Case> cases = {
      {"registration", "POST /v1/devices", 0},
      {"save", "", 0},  // the registered device is taken back
      {"key upload", "POST /v1/keys", 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string email = "user" + std::to_string(n) + "@example.com";
    // The increment comes after the use, so address and folder share a number: user0 with root0,
    // then user1 with root1.
    auto app = NewApp("root" + std::to_string(n++));
    std::string code = Begin(*app, email);
    // Held across both attempts, so that the hook and the run count belong to the same Client.
    auto client = Active(*app);
    if (c.fail_route.empty()) {
      client->SetHooksForTest(
          {.BeforeSaveAccount = [] { return Result<>(Error("disk full (scripted)")); }});
    } else {
      // Refuses one request only, so the retry below gets through.
      server_->FailNext(c.fail_route, 1, 503, R"({"error":"busy"})");
    }
    Outcome o = app->CompleteSignIn(ctx_, code);
    ASSERT_FALSE(o.err);
    EXPECT_EQ(o.state.Stage, kStageAwaitingCode);
    EXPECT_EQ(Devices(email), c.want_devices_after_failure);
    // The messaging engine starts only when all steps have succeeded.
    EXPECT_EQ(client->runsStarted(), 0);

    client->SetHooksForTest({});
    // The retry takes the same code, without another StartSignIn.
    o = app->CompleteSignIn(ctx_, code);
    ASSERT_TRUE(o.err) << o.err.error();
    EXPECT_EQ(o.state.Stage, kStageReady);
    EXPECT_EQ(Devices(email), 1u);  // no orphan device
    EXPECT_EQ(client->runsStarted(), 1);
    EXPECT_TRUE(WaitConnected(*app));
    // The server holds the device's keys.
    auto bundle_devices = server_->With([&](chatserver::State& s) {
      // True means the signed prekey is missing, hence the EXPECT_FALSE below.
      return !s.FindUserByEmail(email)->devices.begin()->second.signed_prekey.has_value();
    });
    EXPECT_FALSE(bundle_devices);
  }
}

TEST_F(AppSession, FailedKeyUploadIsRetriedAtTheNextStart) {
  auto a = NewApp("a");
  std::string code = Begin(*a, "alice@example.com");
  server_->FailNext("POST /v1/keys", 1, 503, R"({"error":"busy"})");
  ASSERT_FALSE(a->CompleteSignIn(ctx_, code).err);
  // The program stops here; at the next start the unlock finishes the upload.
  ASSERT_TRUE(a->Close());
  // The new App is built before the assignment destroys the old one; it is the Close above that
  // has ended the old session by then.
  a = NewApp("a");
  // Whatever the refused attempt left in the server's record is part of this baseline, so the
  // unlock must add exactly one upload.
  size_t uploads = Count("POST /v1/keys");
  Outcome o = a->Unlock(ctx_, Pass("passphrase alice@example.com"));
  ASSERT_TRUE(o.err) << o.err.error();
  EXPECT_EQ(o.state.Stage, kStageReady);
  EXPECT_EQ(Count("POST /v1/keys"), uploads + 1);
  // Once uploaded, a later start uploads nothing more.
  ASSERT_TRUE(a->Close());
  ASSERT_TRUE(a->Unlock(ctx_, Pass("passphrase alice@example.com")).err);
  EXPECT_EQ(Count("POST /v1/keys"), uploads + 1);
  EXPECT_EQ(Active(*a)->runsStarted(), 1);  // per Client: Close then Unlock is one new run
}

TEST_F(AppSession, SlowSignInOfOneAccountDoesNotHoldUpAnother) {
  auto a = NewApp("a");
  auto other = NewApp("other");
  Heard heard;
  auto cancel = a->Subscribe([&](const shell::Message& m) { heard.Add(m); });
  State first = SignIn(*a, "alice@example.com");
  SignIn(*other, "carol@example.com");
  ASSERT_TRUE(WaitConnected(*a));
  std::string alice = Active(*a)->userID();
  std::string carol = Active(*other)->userID();
  std::string ws = server_->SeedWorkspace("Team", "team", {{alice, 3}, {carol, 3}});
  Uuid channel = *Uuid::Parse(server_->SeedChannel(ws, 1, "general", {alice, carol}));

  // A second account of the same App starts signing in; its registration is held open.
  std::string second = a->AddAccount(ctx_).state.ActiveID;
  std::string code = Begin(*a, "dave@example.com");
  // Set after the other accounts have registered, so the request it holds is the one for Dave's
  // device.
  auto gate = server_->HoldNext("POST /v1/devices");
  Outcome slow;
  std::thread t([&] { slow = a->CompleteSignIn(ctx_, code); });
  ASSERT_TRUE(gate->Arrived());

  // Meanwhile the first account hears Carol, counts it unread, and State answers.
  ASSERT_TRUE(Active(*other)->Messaging()->SendToChannel(ctx_, channel,
                                                         *payload::Encode({.Text = "ping"})));
  ASSERT_TRUE(heard.WaitSize(1));
  EXPECT_EQ(heard.Items()[0].AccountID, first.ActiveID);
  // The gate is still shut here. If State waited for the held sign-in, this call would never
  // return, since only the code below opens the gate.
  State s = a->State(ctx_);
  EXPECT_EQ(s.ActiveID, second);
  EXPECT_EQ(s.Stage, kStageAwaitingCode);
  EXPECT_EQ(Find(s, first.ActiveID)->Stage, kStageReady);
  // The account is not the active one now, so the message counts as unread.
  EXPECT_EQ(Find(s, first.ActiveID)->Unread, 1);

  gate->Open();
  t.join();
  ASSERT_TRUE(slow.err) << slow.err.error();
  EXPECT_EQ(slow.state.Stage, kStageReady);
  // Switching back clears the count.
  Outcome o = a->SwitchAccount(ctx_, first.ActiveID);
  EXPECT_EQ(Find(o.state, first.ActiveID)->Unread, 0);
  cancel();
}

TEST_F(AppSession, CloseEndsAHeldSignInAndEverySession) {
  auto a = NewApp("a");
  SignIn(*a, "alice@example.com");
  ASSERT_TRUE(a->AddAccount(ctx_).err);
  std::string code = Begin(*a, "bob@example.com");
  auto gate = server_->HoldNext("POST /v1/auth/email/complete");
  Outcome held;
  std::thread t([&] { held = a->CompleteSignIn(ctx_, code); });
  ASSERT_TRUE(gate->Arrived());
  ASSERT_TRUE(a->Close());  // does not wait for the gate
  // The gate is still shut, so the thread can end only because Close cancelled its request; held
  // may be read once it has joined.
  t.join();
  EXPECT_FALSE(held.err);
  EXPECT_TRUE(Is(held.err.error(), ErrCanceled)) << held.err.error();
  gate->Open();
}

TEST_F(AppSession, RemovingASignedInAccountDeletesItsDevice) {
  auto a = NewApp("a");
  State s = SignIn(*a, "alice@example.com");
  ASSERT_EQ(Devices("alice@example.com"), 1u);
  Outcome o = a->RemoveAccount(ctx_, s.ActiveID);
  ASSERT_TRUE(o.err) << o.err.error();
  EXPECT_EQ(Devices("alice@example.com"), 0u);
  EXPECT_NE(o.state.ActiveID, s.ActiveID);
  // Sign-out leaves the account in place with its database unlocked; removal ends on another
  // active id, and locked.
  EXPECT_EQ(o.state.Stage, kStageLocked);
}

}  // namespace
}  // namespace vostrel::app
