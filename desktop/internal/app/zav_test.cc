// Signing an account in with zav single sign-on against the fake provider and the test chat
// server: the way to "ready", the refusals and failures on the way, and other accounts that keep
// working while the browser is open.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "base/encoding.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "client/chatapi/client.h"
#include "desktop/internal/app/app.h"
#include "desktop/internal/app/two_accounts_fixture.h"
#include "desktop/internal/uierr/uierr.h"
#include "desktop/internal/zavauth/testing/fake_provider.h"
#include "tests/chatserver/server.h"

namespace vostrel::app {
namespace {

// Runs zav sign-in through a real App against a fake provider and a test chat server, both started
// by the test. The chat server accepts a provider once its issuer, client id and signing key are
// in the server's state, so the fixtures start the provider first and register it afterwards. A
// test then unlocks the account, calls SignInWithZav and reads the Outcome. The browser either
// goes through the address by itself or holds it; with a held address the sign-in blocks, so it
// runs on a second thread whose result is read after the join.
constexpr char kClientID[] = "zav_00112233445566778899aabbccddeeff";

Secret Pass(std::string_view s) { return Secret(AsBytes(s)); }

// The pointer leads into s.Accounts, so it is good only while that State lives unchanged. An
// unknown id gives null.
const AccountState* Find(const State& s, const std::string& id) {
  for (const auto& a : s.Accounts) {
    if (a.ID == id) return &a;
  }
  return nullptr;
}

// The provider, trusted by the chat server, and the settings that use it.
struct Provider {
  // Null until Start has run; TrustedBy dereferences it, so Start must come first.
  std::unique_ptr<zavauth::testing::FakeProvider> idp;
  zavauth::testing::Browser browser;
  ZavConfig cfg;

  // Returns void because gtest's ASSERT macros need that. The email is the identity that the
  // finished sign-in reports.
  void Start(const std::string& email, bool hold) {
    auto p = zavauth::testing::FakeProvider::Start({.client_id = kClientID, .email = email});
    ASSERT_TRUE(p) << p.error();
    idp = std::move(*p);
    // The redirect address has to be in the settings before an App is made from them, so its port
    // is picked here and not by the App.
    cfg = idp->ConfigFor("http://127.0.0.1:" + std::to_string(zavauth::testing::RedirectPort()) +
                         "/callback");
    // With hold the address waits until the test takes it with WaitAddress and passes it to
    // Follow; without it the sign-in finishes with no help from the test.
    cfg.OpenBrowser = hold ? browser.HoldingOpener() : browser.Opener();
  }
  // Appends to the issuers, so a server can trust several providers at once. Issuer and key are
  // read from the running provider and cannot be written down beforehand.
  void TrustedBy(chatserver::Server& server) {
    server.With([&](chatserver::State& s) {
      s.identity_issuers.push_back({idp->Issuer(), kClientID, idp->SigningKey()});
    });
  }
};

class AppZav : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = chatserver::Server::Start();
    ASSERT_TRUE(s) << s.error();
    server_ = std::move(*s);
    provider_.Start("zed@example.com", false);
    provider_.TrustedBy(*server_);
  }

  // EXPECT is used here because ASSERT cannot return from a function with a value. A failure gives
  // null, which the callers check before they use the App.
  std::unique_ptr<App> NewApp(ZavConfig zav) {
    auto a = App::New({.Root = dir_.Path("root"), .DefaultServerURL = server_->URL(), .Zav = zav});
    EXPECT_TRUE(a) << a.error();
    return a ? std::move(*a) : nullptr;
  }

  Context ctx_;
  // Declared before server_ and provider_, so it is destroyed after them; an App made in a test
  // body is gone before any of the three.
  testkit::TempDir dir_{"app-zav"};
  std::unique_ptr<chatserver::Server> server_;
  Provider provider_;
};

TEST_F(AppZav, SignsInToReadyAndRemembersTheAccount) {
  auto app = NewApp(provider_.cfg);
  ASSERT_TRUE(app);
  Outcome o = app->Unlock(ctx_, Pass("passphrase"));
  // Outcome::err is true on success and holds the error otherwise, so ASSERT_TRUE(o.err) means
  // that the call worked.
  ASSERT_TRUE(o.err) << o.err.error();

  // The spaces and the two slashes must be trimmed away: ServerURL is compared below with the
  // plain address.
  o = app->SignInWithZav(ctx_, "  " + server_->URL() + "// ");
  ASSERT_TRUE(o.err) << o.err.error();
  EXPECT_EQ(o.state.Stage, kStageReady);
  EXPECT_EQ(o.state.Email, "zed@example.com");
  EXPECT_EQ(o.state.ServerURL, server_->URL());
  const AccountState* a = Find(o.state, o.state.ActiveID);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Email, "zed@example.com");

  // The chat server took the provider's token and the device was registered with it.
  auto c = app->ActiveClient();
  ASSERT_TRUE(c);
  std::string user = (*c)->userID();
  EXPECT_FALSE(user.empty());
  // An unknown user counts as 0 devices, so the single check for 1 covers both a missing user and
  // a device registered twice.
  size_t devices = server_->With([&](chatserver::State& s) {
    auto* u = s.FindUser(user);
    return u ? u->devices.size() : 0;
  });
  EXPECT_EQ(devices, 1u);
  ASSERT_NE((*c)->Messaging(), nullptr);
  // The limit turns a connection that does not come up into a failed expectation instead of a test
  // that hangs.
  auto [wait, cancel] = WithTimeout(ctx_, std::chrono::seconds(20));
  EXPECT_TRUE((*c)->Messaging()->WaitConnected(wait));
  cancel();

  auto pages = provider_.browser.Pages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].status, 200);
}

// Each case gets an App of its own, and its error is checked in one of three forms: a sentence for
// the person, a known cause, or a 401 from the chat server. The stage must be the one from before
// the attempt.
TEST_F(AppZav, RefusalsAndFailuresLeaveTheAccountSignedOut) {
  ZavConfig untrusted;  // a provider the chat server does not know
  // It has the same client id as the trusted provider, so the chat server can tell the two apart
  // only by issuer and signing key.
  auto other = zavauth::testing::FakeProvider::Start({.client_id = kClientID});
  ASSERT_TRUE(other) << other.error();
  untrusted = (*other)->ConfigFor(provider_.cfg.RedirectURI);
  untrusted.OpenBrowser = provider_.browser.Opener();

  struct Case {
    const char* name;
    ZavConfig zav;
    bool unlock;
    std::string server;
    // Null leaves the provider's normal redirect in place.
    std::function<zavauth::testing::QueryList(const zavauth::testing::Authorization&)> redirect;
    std::string sentence;     // a refusal's sentence, or empty
    std::optional<Error> is;  // else the cause to find
    Stage stage;
  };
  const Case cases[] = {
      {"locked", provider_.cfg, false, server_->URL(), nullptr, "Unlock this account first.",
       std::nullopt, kStageLocked},
      {"no client id", ZavConfig{}, true, server_->URL(), nullptr,
       "This build cannot sign in with Zav.", std::nullopt, kStageSignedOut},
      {"no server", provider_.cfg, true, "  // ", nullptr, "Enter a server address.", std::nullopt,
       kStageSignedOut},
      {"state mismatch", provider_.cfg, true, server_->URL(),
       [](const zavauth::testing::Authorization& a) {
         // The code is the real one and only the state is forged, so the refusal can come from
         // nothing but the state check.
         return zavauth::testing::QueryList{{"code", a.code}, {"state", "forged"}};
       },
       "", zavauth::ErrStateMismatch, kStageSignedOut},
      {"token the chat server does not accept", untrusted, true, server_->URL(), nullptr, "",
       std::nullopt, kStageSignedOut},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root for each case, so that Unlock does not meet an account left by the case before.
    auto a = App::New({.Root = dir_.Path("refusal" + std::to_string(n++)),
                       .DefaultServerURL = server_->URL(),
                       .Zav = c.zav});
    ASSERT_TRUE(a) << a.error();
    if (c.unlock) {
      ASSERT_TRUE((*a)->Unlock(ctx_, Pass("passphrase")).err);
    }
    // Set in every round, null included, so that the forged redirect does not carry over into the
    // next case.
    provider_.idp->SetRedirect(c.redirect);
    Outcome o = (*a)->SignInWithZav(ctx_, c.server);
    ASSERT_FALSE(o.err);
    // A case with neither sentence nor cause must have got past the provider and been turned down
    // by the chat server, hence the chatapi error.
    if (!c.sentence.empty()) {
      ASSERT_NE(uierr::Find(o.err.error()), nullptr) << o.err.error();
      EXPECT_EQ(uierr::Find(o.err.error())->Msg, c.sentence);
    } else if (c.is) {
      EXPECT_TRUE(Is(o.err.error(), *c.is)) << o.err.error();
    } else {
      const auto* api_err = As<chatapi::Error>(o.err.error());
      ASSERT_NE(api_err, nullptr) << o.err.error();
      EXPECT_EQ(api_err->Status, 401);
    }
    EXPECT_EQ(o.state.Stage, c.stage);
  }
}

TEST_F(AppZav, ClosingTheAppEndsAnOpenBrowserWait) {
  // The fixture's provider completes by itself, so this test needs one that holds the address. The
  // chat server is not told of it, since no token gets that far.
  Provider held;
  held.Start("zed@example.com", true);
  auto app = NewApp(held.cfg);
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->Unlock(ctx_, Pass("passphrase")).err);
  // Written by t and read after the join, which is what orders the two accesses.
  std::optional<Outcome> zav;
  std::thread t([&] { zav = app->SignInWithZav(ctx_, server_->URL()); });
  // Returns once the App has handed over the address, so Close meets a sign-in that is already
  // waiting and not one still to begin.
  std::string url = held.browser.WaitAddress();
  ASSERT_FALSE(url.empty());
  // The wait holds no lock that Close needs, and Close ends it.
  EXPECT_TRUE(app->Close());
  t.join();
  ASSERT_TRUE(zav);
  ASSERT_FALSE(zav->err);
  // Nobody cancels ctx_ here, so the cancellation can only stem from Close.
  EXPECT_TRUE(Is(zav->err.error(), ErrCanceled)) << zav->err.error();
  // The redirect listener went with it.
  EXPECT_FALSE(held.browser.Follow(url));
}

// Alice's App gets a second account that signs in with zav while Bob writes to Alice.
class AppZavTwoAccounts : public testing::TwoAccounts {
 protected:
  // The order matters: zav_ must be set before the base SetUp makes the Apps, and TrustedBy needs
  // the server_ that comes from the base.
  void SetUp() override {
    carol_.Start("carol@example.com", true);
    zav_ = carol_.cfg;  // the Apps that SetUp makes sign on with it
    TwoAccounts::SetUp();
    carol_.TrustedBy(*server_);
  }

  Provider carol_;
};

TEST_F(AppZavTwoAccounts, OtherAccountsKeepWorkingWhileTheBrowserIsOpen) {
  App& app = *alice_->app;
  // Taken now because AddAccount makes the new account the active one.
  std::string alice_id = app.State(ctx_).ActiveID;
  Outcome o = app.AddAccount(ctx_);
  ASSERT_TRUE(o.err) << o.err.error();
  std::string carol_id = o.state.ActiveID;
  // Unlock acts on the active account, by now Carol's, which has a passphrase of its own.
  ASSERT_TRUE(app.Unlock(ctx_, Pass("carol's passphrase")).err);

  std::optional<Outcome> zav;
  std::thread t([&] { zav = app.SignInWithZav(ctx_, server_->URL()); });
  std::string url = carol_.browser.WaitAddress();
  ASSERT_FALSE(url.empty());

  // The browser is open: Bob's message reaches Alice's account, and the App answers at once.
  auto m = MustSend(*bob_, channel_, "while you sign in");
  // Waiting for this very message first means that it has reached Alice before State is read for
  // the unread count.
  EXPECT_TRUE(alice_->heard.WaitClientID(m.ClientID));
  State s = app.State(ctx_);
  EXPECT_EQ(s.ActiveID, carol_id);
  EXPECT_EQ(s.Stage, kStageSignedOut);
  const AccountState* alice = Find(s, alice_id);
  ASSERT_NE(alice, nullptr);
  EXPECT_EQ(alice->Stage, kStageReady);
  EXPECT_EQ(alice->Unread, 1);

  // Lets the held sign-in go on. Before this call the join would block, as t is still waiting for
  // the redirect.
  ASSERT_TRUE(carol_.browser.Follow(url));
  t.join();
  ASSERT_TRUE(zav);
  ASSERT_TRUE(zav->err) << zav->err.error();
  EXPECT_EQ(zav->state.Stage, kStageReady);
  EXPECT_EQ(zav->state.Email, "carol@example.com");
  EXPECT_EQ(Find(zav->state, alice_id)->Stage, kStageReady);
}

}  // namespace
}  // namespace vostrel::app
