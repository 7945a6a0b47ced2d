// The account and sign-in calls as the front end makes them: through the dispatcher and the
// ChatService into a real App signed in on the test chat server over loopback.
#include "desktop/livecore.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/messaging/messaging.h"
#include "desktop/internal/accounts/accounts.h"
#include "desktop/internal/app/app.h"
#include "desktop/internal/uierr/uierr.h"
#include "tests/chatserver/server.h"

namespace vostrel::desktop {
namespace {

namespace fs = std::filesystem;

// The client id SetUp starts with. StartApp hands one id to both the App and the LiveCore, which
// have to agree on it.
constexpr char kClientID[] = "zav_00112233445566778899aabbccddeeff";

// Builds the whole chain for each test: Call goes through the dispatcher, the ChatService and the
// LiveCore into an App that talks to a server of its own. The links between these objects are raw
// pointers, so the order of building and tearing down matters.
class LiveCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vostrel-livecore-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto s = chatserver::Server::Start();
    ASSERT_TRUE(s) << s.error();
    server_ = std::move(*s);
    StartApp(kClientID);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so objects that may not have
    // been created are checked first.
    if (service_) (void)service_->ServiceShutdown();
    if (dispatcher_) dispatcher_->Close();
    service_.reset();
    core_.reset();
    app_.reset();
    if (server_) server_->Stop();
    // The error_code overload reports a failed removal instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Builds from the inside out: App, core, dispatcher, then the service that points to all three.
  // It returns void because the ASSERT macros need that, and a failed one leaves only this
  // function.
  void StartApp(const std::string& client_id) {
    auto a = app::App::New({.Root = (dir_ / "root").string(),
                            .DefaultServerURL = server_->URL(),
                            .Zav = {.ClientID = client_id}});
    ASSERT_TRUE(a) << a.error();
    app_ = std::move(*a);
    core_ = std::make_unique<LiveCore>(app_.get(), client_id);
    dispatcher_ = webshell::Dispatcher::New();
    auto s = ChatService::New({.dispatcher = dispatcher_.get(),
                               .src = app_.get(),
                               .app = core_.get(),
                               .admin_url = "https://admin.example.test"});
    ASSERT_TRUE(s) << s.error();
    service_ = std::move(*s);
    ASSERT_TRUE(service_->ServiceStartup());
  }

  // The same data directory under a new App with this single sign-on client id.
  void Restart(const std::string& client_id) {
    (void)service_->ServiceShutdown();
    // The old objects go before StartApp opens the same root again, so two Apps do not use it at
    // once. The server and the directory stay, which lets the new App find the stored accounts.
    dispatcher_->Close();
    service_.reset();
    dispatcher_.reset();
    core_.reset();
    app_.reset();
    StartApp(client_id);
  }

  // Adds the service prefix, so "State" is sent as "ChatService.State". A braced argument becomes
  // a JSON array even with one element: {email} arrives as [email].
  Result<Json> Call(const std::string& method, Json args = Json::array()) {
    return dispatcher_->Call(Context(), "ChatService." + method, args);
  }
  // Uses EXPECT because a function that returns a value cannot use ASSERT. After a failure it
  // returns a null Json, so a later lookup such as s["stage"] gives null and fails its own
  // comparison instead of crashing.
  Json MustCall(const std::string& method, Json args = Json::array()) {
    auto r = Call(method, std::move(args));
    EXPECT_TRUE(r) << method << ": " << r.error();
    return r ? *r : Json();
  }

  // Unlocks, asks for a code and completes the sign-in with the code the server mailed.
  Json SignIn(const std::string& email) {
    // The steps depend on each other: the account has to be unlocked before sign-in starts, and
    // StartSignIn is what makes the server mail the code read below.
    MustCall("Unlock", {"passphrase for " + email});
    MustCall("StartSignIn", {server_->URL(), email});
    return MustCall("CompleteSignIn", {server_->MailedCode(email)});
  }

  bool WaitConnected() {
    auto c = app_->ActiveClient();
    if (!c) return false;
    auto m = (*c)->Messaging();
    if (!m) return false;
    // The time limit turns a connection that never comes up into a false result instead of a test
    // that hangs.
    auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(20));
    bool ok = m->WaitConnected(ctx).has_value();
    cancel();
    return ok;
  }

  // Declared in the order they are built. Members are destroyed in reverse, so even without the
  // resets each object goes before the ones it points to.
  fs::path dir_;
  std::unique_ptr<chatserver::Server> server_;
  std::unique_ptr<app::App> app_;
  std::unique_ptr<LiveCore> core_;
  std::unique_ptr<webshell::Dispatcher> dispatcher_;
  std::unique_ptr<ChatService> service_;
};

TEST_F(LiveCalls, EmailCodeSignInReachesReadyAndConnected) {
  Json s = MustCall("State");
  // Every key the front end reads is written, with the App's values.
  for (const char* key : {"accounts", "activeId", "stage", "email", "serverUrl", "connected",
                          "preview", "hasAccount"}) {
    EXPECT_TRUE(s.contains(key)) << key;
  }
  // A new data directory already holds one active account entry, but it is locked, and hasAccount
  // stays false until a sign-in completes.
  EXPECT_EQ(s["stage"], "locked");
  EXPECT_EQ(s["preview"], false);
  EXPECT_EQ(s["hasAccount"], false);
  EXPECT_EQ(s["serverUrl"], server_->URL());
  ASSERT_EQ(s["accounts"].size(), 1u);
  EXPECT_EQ(s["accounts"][0]["id"], s["activeId"]);
  EXPECT_EQ(s["accounts"][0]["active"], true);

  const std::string email = "ana@example.test";
  const std::string passphrase = "a passphrase nobody logs";
  s = MustCall("Unlock", {passphrase});
  EXPECT_EQ(s["stage"], "signed-out");
  s = MustCall("StartSignIn", {server_->URL(), email});
  EXPECT_EQ(s["stage"], "awaiting-code");
  EXPECT_EQ(s["email"], email);

  // A wrong code is refused with a sentence, and the sign-in waits for the right one.
  std::string code = server_->MailedCode(email);
  ASSERT_EQ(code.size(), 6u);
  std::string wrong = code;
  // Changes only the first digit, wrapping 9 to 0, so the result keeps its length, stays numeric
  // and always differs: "912345" becomes "012345" and "412345" becomes "512345".
  wrong[0] = wrong[0] == '9' ? '0' : static_cast<char>(wrong[0] + 1);
  auto refused = Call("CompleteSignIn", {wrong});
  ASSERT_FALSE(refused);
  ASSERT_NE(uierr::Find(refused.error()), nullptr) << refused.error();
  EXPECT_EQ(refused.error().Text(), "Your session has expired. Please sign in again.");
  EXPECT_EQ(MustCall("State")["stage"], "awaiting-code");

  s = MustCall("CompleteSignIn", {code});
  EXPECT_EQ(s["stage"], "ready");
  EXPECT_EQ(s["hasAccount"], true);
  EXPECT_EQ(s["accounts"][0]["email"], email);
  EXPECT_EQ(s["accounts"][0]["stage"], "ready");

  // "ready" tells that the sign-in is done, not that the connection is up, so the test waits
  // before it expects "connected" to be true.
  ASSERT_TRUE(WaitConnected());
  s = MustCall("State");
  EXPECT_EQ(s["connected"], true);
  EXPECT_EQ(s["accounts"][0]["connected"], true);

  // Neither the passphrase nor a code reached the debug log on the way.
  if (const char* config = std::getenv("XDG_CONFIG_HOME")) {
    std::ifstream in(std::string(config) + "/chat/debug.log");
    std::stringstream log;
    log << in.rdbuf();
    EXPECT_EQ(log.str().find(passphrase), std::string::npos);
    EXPECT_EQ(log.str().find(code), std::string::npos);
    EXPECT_EQ(log.str().find(wrong), std::string::npos);
  }
}

TEST_F(LiveCalls, AccountListCalls) {
  Json first = MustCall("State");
  const std::string first_id = first["activeId"];
  SignIn("ana@example.test");

  // The new entry becomes the active one and starts locked, while the first account stays signed
  // in behind it.
  Json s = MustCall("AddAccount");
  ASSERT_EQ(s["accounts"].size(), 2u);
  const std::string second_id = s["activeId"];
  EXPECT_NE(second_id, first_id);
  EXPECT_EQ(s["stage"], "locked");
  EXPECT_EQ(s["hasAccount"], false);

  // Renames the account that is not active, which shows that the id argument picks the entry.
  s = MustCall("RenameAccount", {first_id, "Work"});
  EXPECT_EQ(s["accounts"][0]["label"], "Work");
  EXPECT_EQ(s["accounts"][0]["initials"], "W");

  s = MustCall("SwitchAccount", {first_id});
  EXPECT_EQ(s["activeId"], first_id);
  // Ready at once: switching back asks for neither the passphrase nor a code again.
  EXPECT_EQ(s["stage"], "ready");
  EXPECT_EQ(s["email"], "ana@example.test");

  // An id the registry does not hold: the shaped sentence, and nothing moved.
  auto unknown = Call("SwitchAccount", {"00000000-0000-4000-8000-000000000000"});
  ASSERT_FALSE(unknown);
  // The expected text comes from classify itself, so the test follows the wording if that changes.
  EXPECT_EQ(unknown.error().Text(), uierr::classify(accounts::ErrNoSuchAccount));
  EXPECT_EQ(MustCall("State")["activeId"], first_id);

  s = MustCall("RemoveAccount", {second_id});
  ASSERT_EQ(s["accounts"].size(), 1u);
  EXPECT_EQ(s["accounts"][0]["id"], first_id);
}

// The settings view's overview reaches the front end with its lists as arrays, fetched or not.
TEST_F(LiveCalls, BackupOverviewOfAWorkspaceWithoutBackups) {
  SignIn("ana@example.test");
  auto client = app_->ActiveClient();
  ASSERT_TRUE(client) << client.error();
  const std::string ws = server_->SeedWorkspace("Acme", "acme", {{(*client)->userID(), 1}});
  // Compares whole objects, so a missing or an extra key fails too, while key order and spacing do
  // not count.
  EXPECT_EQ(MustCall("BackupOverview", {ws}), Json::parse(R"({"enabled":false,
      "rotationRecommended":false,"keyHolders":[],"holderRequests":[],"restoreRequests":[],
      "members":[]})"));
}

TEST_F(LiveCalls, SignOutAndCancelReturnToSignedOut) {
  SignIn("ana@example.test");
  EXPECT_EQ(MustCall("SignOut")["stage"], "signed-out");
  // Signing out leaves the account unlocked, so a new sign-in can start without another Unlock.
  MustCall("StartSignIn", {server_->URL(), "ana@example.test"});
  Json s = MustCall("CancelSignIn");
  EXPECT_EQ(s["stage"], "signed-out");
  // The cancelled code no longer completes anything.
  auto late = Call("CompleteSignIn", {server_->MailedCode("ana@example.test")});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "There is no sign-in in progress.");
}

TEST_F(LiveCalls, ShutdownClosesTheAppsSessions) {
  SignIn("ana@example.test");
  ASSERT_TRUE(WaitConnected());
  ASSERT_TRUE(service_->ServiceShutdown());
  // The dispatcher and the core still exist after the shutdown, so State can be asked; the account
  // is back at "locked", as before its first Unlock.
  Json s = MustCall("State");
  EXPECT_EQ(s["stage"], "locked");
  EXPECT_EQ(s["connected"], false);
  // A second shutdown does not close again.
  EXPECT_TRUE(service_->ServiceShutdown());
}

TEST_F(LiveCalls, SingleSignOnSwitchesTheAdminLink) {
  struct Case {
    std::string client_id;
    bool enabled;
    std::string admin;
  };
  const Case cases[] = {
      {kClientID, true, "https://admin.example.test"},
      {"", false, ""},
  };
  // The admin address is the same in every StartApp, so only the client id can change the two
  // answers.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client_id);
    Restart(c.client_id);
    EXPECT_EQ(MustCall("ZavEnabled"), c.enabled);
    EXPECT_EQ(MustCall("AdminURL"), c.admin);
  }
}

// A link sign-in for an account that this installation already holds: the approved device is
// taken back on the server, and the calls answer in the front end's shapes.
TEST_F(LiveCalls, LinkSignInOfAnAccountHeldHereIsRefusedAndItsDeviceDeleted) {
  const std::string email = "ana@example.test";
  SignIn(email);
  // Taken before AddAccount moves the active account, so this client can still act as the approver
  // later on.
  auto ana = app_->ActiveClient();
  ASSERT_TRUE(ana);
  std::string user = (*ana)->userID();

  MustCall("AddAccount");
  EXPECT_EQ(MustCall("Unlock", {"another passphrase"})["stage"], "signed-out");
  Json ticket = MustCall("StartLinkSignIn", {server_->URL()});
  for (const char* key : {"linkId", "secret", "uri", "expiresAt"}) {
    EXPECT_TRUE(ticket.contains(key) && !ticket[key].get<std::string>().empty()) << key;
  }
  // The approver's calls go to the active account, which is not signed in yet.
  auto pending = Call("PendingDeviceLink", {ticket["linkId"], ticket["secret"]});
  ASSERT_FALSE(pending);
  EXPECT_TRUE(Is(pending.error(), app::ErrNotSignedIn()));

  // Called on the client directly, because the same call through the dispatcher would go to the
  // new account, which has just refused one.
  auto device = (*ana)->ApproveDeviceLink(Context(), ticket["linkId"].get<std::string>(),
                                          ticket["secret"].get<std::string>(), "");
  ASSERT_TRUE(device) << device.error();
  auto refused = Call("CompleteLinkSignIn");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            email + " is already added here. Switch to it from the account list instead.");
  EXPECT_EQ(MustCall("State")["stage"], "signed-out");
  // Looks in the server's own state for the device id the approval returned; the refused sign-in
  // has to have removed it there as well.
  bool kept =
      server_->With([&](chatserver::State& st) { return st.FindDevice(user, *device) != nullptr; });
  EXPECT_FALSE(kept);
  // The refused attempt used up the pending link, so there is nothing left to complete. Cancelling
  // still answers with the State and not with an error.
  auto again = Call("CompleteLinkSignIn");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "There is no device link in progress.");
  EXPECT_EQ(MustCall("CancelLinkSignIn")["stage"], "signed-out");
}

TEST(LiveCore, CallsItDoesNotOfferAnswerASentence) {
  char tmpl[] = "/tmp/vostrel-livecore-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  auto a = app::App::New({.Root = std::string(tmpl) + "/root"});
  ASSERT_TRUE(a) << a.error();
  LiveCore core(a->get(), "");
  auto r = core.Call(Context(), "NoSuchCall", Json::array());
  ASSERT_FALSE(r);
  ASSERT_NE(uierr::Find(r.error()), nullptr);
  EXPECT_EQ(r.error().Text(), kNotAvailableSentence);
  // Closed while the App is alive, then the App is destroyed, and the directory is removed last.
  // The core is not called after the reset, as its pointer is no longer valid.
  EXPECT_TRUE(core.Close());
  a->reset();
  fs::remove_all(tmpl);
}

// The backup calls reach the active account; without one they say so instead of being unknown.
TEST(LiveCore, BackupCallsReachTheAccount) {
  char tmpl[] = "/tmp/vostrel-livecore-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  auto a = app::App::New({.Root = std::string(tmpl) + "/root"});
  ASSERT_TRUE(a) << a.error();
  LiveCore core(a->get(), "");
  // The ids need not exist, since the missing client ends each call before a handler reads them.
  // The two calls with a yes-or-no answer are listed once for each value.
  const std::pair<std::string, Json> calls[] = {
      {"BackupOverview", Json::array({"w"})},
      {"EnableBackups", Json::array({"w", 30, true})},
      {"SetBackupSettings", Json::array({"w", 30, false})},
      {"RequestBackupKey", Json::array({"w"})},
      {"ApproveBackupKey", Json::array({"w", "r", true})},
      {"ApproveBackupKey", Json::array({"w", "r", false})},
      {"AdoptBackupRecoveryCode", Json::array({"w", "code"})},
      {"RotateBackupKey", Json::array({"w"})},
      {"RequestHistoryRestore", Json::array({"w"})},
      {"AnswerHistoryRestore", Json::array({"w", "r", true})},
      {"AnswerHistoryRestore", Json::array({"w", "r", false})},
      {"HoldBackup", Json::array({"w", "u", true, "audit"})},
      {"ExportMemberBackup", Json::array({"w", "u"})},
  };
  for (const auto& [method, args] : calls) {
    // The arguments are part of the trace because two methods appear twice and the name alone
    // would not tell which row failed.
    SCOPED_TRACE(method + " " + args.dump());
    auto r = core.Call(Context(), method, args);
    ASSERT_FALSE(r);
    // A name dropped from ChatOps would fall through to the not-available sentence, so any other
    // error shows that the entry was found.
    EXPECT_NE(r.error().Text(), kNotAvailableSentence);
  }
  EXPECT_TRUE(core.Close());
  a->reset();
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace vostrel::desktop
