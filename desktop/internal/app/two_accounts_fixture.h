#pragma once
// Two accounts, Alice and Bob, signed in on the test chat server in their own Apps, members of
// one workspace and of its channel "general", each with a subscriber that records what it hears.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "client/messaging/messaging.h"
#include "client/payload/payload.h"
#include "desktop/internal/app/app.h"
#include "desktop/internal/uierr/uierr.h"
#include "tests/chatserver/server.h"

namespace vostrel::app::testing {

// Messages heard by one subscriber.
class Heard {
 public:
  void Add(const shell::Message& m) {
    std::lock_guard lock(mu_);
    items_.push_back(m);
    cv_.notify_all();
  }
  // Waits up to 20 s until at least n messages were heard.
  bool WaitSize(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return items_.size() >= n; });
  }
  std::vector<shell::Message> Items() {
    std::lock_guard lock(mu_);
    return items_;
  }
  // The first message heard that matches, waiting up to 20 s for it.
  std::optional<shell::Message> WaitFor(const std::function<bool(const shell::Message&)>& match) {
    std::unique_lock lock(mu_);
    std::optional<shell::Message> found;
    cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const auto& m : items_) {
        if (match(m)) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::optional<shell::Message> WaitClientID(const std::string& client_id) {
    return WaitFor([&](const shell::Message& m) { return m.ClientID == client_id; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<shell::Message> items_;
};

inline std::string Sentence(const Error& err) {
  const auto* u = uierr::Find(err);
  return u ? u->Msg : "(no sentence) " + err.Text();
}

// One signed-in account with a subscriber.
struct Account {
  std::unique_ptr<App> app;
  std::shared_ptr<Client> client;
  std::string user;
  Heard heard;
  shell::CancelFunc cancel;
  ~Account() {
    if (cancel) cancel();
  }
};

class TwoAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = chatserver::Server::Start();
    ASSERT_TRUE(s) << s.error();
    server_ = std::move(*s);
    alice_ = SignIn("alice");
    bob_ = SignIn("bob");
    ASSERT_TRUE(alice_ && bob_);
    ws_ = server_->SeedWorkspace("Team", "team", {{alice_->user, 3}, {bob_->user, 3}});
    channel_ = server_->SeedChannel(ws_, 1, "general", {alice_->user, bob_->user});
  }

  // Each account's configuration: the tasks that follow a device link run every 20 ms;
  // `max_attachment_bytes` is the account's download cap (0: the default).
  Config AppConfig(const std::string& name, int64_t max_attachment_bytes = 0) {
    return Config{.Root = dir_.Path(name),
                  .DefaultServerURL = server_->URL(),
                  .MaxAttachmentBytes = max_attachment_bytes,
                  .Zav = zav_,
                  .LinkPollInterval = std::chrono::milliseconds(20),
                  .LinkTaskInterval = std::chrono::milliseconds(20),
                  .LinkTaskLifetime = std::chrono::seconds(60)};
  }

  // Signs in `name`@example.com in an App of its own under the folder `name`; `email` signs in
  // another address instead (a second device of the same person).
  std::unique_ptr<Account> SignIn(const std::string& name, std::string email = "",
                                  int64_t max_attachment_bytes = 0) {
    auto acct = std::make_unique<Account>();
    auto a = App::New(AppConfig(name, max_attachment_bytes));
    EXPECT_TRUE(a) << a.error();
    if (!a) return nullptr;
    acct->app = std::move(*a);
    acct->cancel = acct->app->Subscribe([h = &acct->heard](const shell::Message& m) { h->Add(m); });
    if (email.empty()) email = name + "@example.com";
    Outcome o = acct->app->Unlock(ctx_, Secret(AsBytes("passphrase " + email)));
    EXPECT_TRUE(o.err) << o.err.error();
    o = acct->app->StartSignIn(ctx_, server_->URL(), email);
    EXPECT_TRUE(o.err) << o.err.error();
    o = acct->app->CompleteSignIn(ctx_, server_->MailedCode(email));
    EXPECT_TRUE(o.err) << o.err.error();
    auto c = acct->app->ActiveClient();
    EXPECT_TRUE(c) << c.error();
    if (!c) return nullptr;
    acct->client = *c;
    acct->user = acct->client->userID();
    auto m = acct->client->Messaging();
    EXPECT_NE(m, nullptr);
    if (!m) return nullptr;
    auto [wait, cancel] = WithTimeout(ctx_, std::chrono::seconds(20));
    EXPECT_TRUE(m->WaitConnected(wait));
    cancel();
    return acct;
  }

  shell::Message MustSend(Account& from, const std::string& channel, const std::string& text,
                          const shell::SendOptions& options = {}) {
    auto m = from.app->Send(ctx_, channel, text, {}, options);
    EXPECT_TRUE(m) << m.error();
    return m ? *m : shell::Message{};
  }

  // The message of that client id in the account's folded history of the channel.
  std::optional<shell::Message> InHistory(Account& acct, const std::string& channel,
                                          const std::string& client_id) {
    auto page = acct.app->History(ctx_, channel, "", 100);
    EXPECT_TRUE(page) << page.error();
    if (!page) return std::nullopt;
    for (const auto& m : *page) {
      if (m.ClientID == client_id) return m;
    }
    return std::nullopt;
  }

  // Sends a payload of Bob's choosing (any client id) and waits until Alice has it.
  void BobSendsRaw(const std::string& channel, const std::string& client_id,
                   const std::string& text) {
    auto body = payload::Encode({.Text = text, .ClientMsgID = client_id});
    ASSERT_TRUE(body);
    ASSERT_TRUE(bob_->client->Messaging()->SendToChannel(ctx_, *Uuid::Parse(channel), *body));
    ASSERT_TRUE(alice_->heard.WaitFor(
        [&](const shell::Message& m) { return m.ClientID == client_id && m.Body == text; }));
  }

  Context ctx_;
  ZavConfig zav_;  // the single sign-on settings of the Apps SetUp makes
  testkit::TempDir dir_{"app-two-accounts"};
  std::unique_ptr<chatserver::Server> server_;
  std::unique_ptr<Account> alice_;
  std::unique_ptr<Account> bob_;
  std::string ws_;
  std::string channel_;
};

}  // namespace vostrel::app::testing
