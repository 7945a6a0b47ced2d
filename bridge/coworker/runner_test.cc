// The co-worker brought up and down on loopback: the test chat server, the fake agent API,
// fake-claude as the agent program, a real store and a person with a messaging engine of her own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/http/http.h"
#include "base/json.h"
#include "base/log.h"
#include "base/testing/eventually.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "bridge/coworker/coworker.h"
#include "bridge/coworker/internal.h"
#include "bridge/internal/secret/secret.h"
#include "client/messaging/messaging.h"
#include "client/messaging/testing/person.h"
#include "client/payload/payload.h"
#include "client/store/db.h"
#include "tests/agentfakes/agentfakes.h"
#include "tests/chatserver/server.h"
#include "tests/chatserver/ws_server.h"

namespace vostrel::bridge::coworker {
namespace {

using testkit::Eventually;
using testkit::IsError;
using testkit::IsOk;

constexpr char kEmail[] = "helper@example.com";
constexpr char kAlice[] = "alice@example.com";
// Distinctive enough that any leak into a log line or an error text is found.
constexpr char kCredential[] = "cred-Q7xZ-credential-secret";
constexpr char kPassphrase[] = "pass-W4kp-passphrase-secret";

Secret S(std::string_view text) { return secret::FromText(text); }

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = chatserver::Server::Start().value();
    self_ = server_->SeedUser(kEmail);  // no display name
    agent_ = std::make_unique<agentfakes::AgentAPI>(
        agentfakes::AgentAPI::Options{.credential = kCredential});
    agent_->ServeMail(false);
    std::filesystem::create_directories(tmp_.Path("work"));
    Script("read\nresult answer\n");
  }

  // A failed test shows what the co-worker logged.
  void TearDown() override {
    if (!HasFailure()) return;
    for (const auto& r : sink_->Records()) std::cerr << log::FormatLine(r) << "\n";
  }

  void Script(const std::string& text) {
    std::ofstream(tmp_.Path("work/fake-claude.script")) << text;
  }

  // The agent API hands out identity tokens the chat server redeems for the co-worker.
  void IdentityTokens(int n = 1) {
    std::vector<agentfakes::Answer> answers;
    for (int i = 0; i < n; ++i) {
      answers.push_back(
          {.body = json::Dump(json::Json{{"identity_token", server_->SeedIdentityToken(kEmail)}})});
    }
    agent_->Script(std::move(answers));
  }

  Config Make() {
    return Config{.ServerURL = server_->URL() + "/",
                  .IdentityURL = agent_->URL() + "/",
                  .Credential = S(kCredential),
                  .StorePath = tmp_.Path("agent/agent.db"),
                  .Passphrase = S(kPassphrase),
                  .DeviceName = "helper",
                  .Respond = {.Bin = FAKE_CLAUDE,
                              .Dir = tmp_.Path("work"),
                              .Owners = {kAlice},
                              .IgnoreMail = true},
                  .Log = log::Logger(sink_)};
  }

  // The account in the store, opened and closed again: the store is not held by anybody.
  Result<std::optional<store::Account>> StoredAccount() {
    auto pass = S(kPassphrase);
    auto db = store::DB::Open(ctx_, tmp_.Path("agent/agent.db"), pass.view());
    if (!db) return db.error();
    auto account = (*db)->Account(ctx_);
    (void)(*db)->Close();
    return account;
  }

  uint32_t DeviceID() {
    return server_->With([&](chatserver::State& s) {
      const auto& devices = s.users[self_].devices;
      return devices.empty() ? 0u : devices.rbegin()->first;
    });
  }

  // Neither secret shows in the recorded log or in the text.
  void ExpectNoSecrets(const std::string& text) {
    std::string all = text;
    for (const auto& r : sink_->Records()) all += "\n" + log::FormatLine(r);
    EXPECT_EQ(all.find(kCredential), std::string::npos) << all;
    EXPECT_EQ(all.find(kPassphrase), std::string::npos) << all;
  }

  int Status(const std::string& url) {
    auto r = http::Perform(ctx_, {.method = "GET", .url = url, .success_max = 599});
    return r ? r->status : -1;
  }

  Context ctx_ = Context::Background();
  testkit::TempDir tmp_{"coworker"};
  std::unique_ptr<chatserver::Server> server_;
  std::string self_;
  std::unique_ptr<agentfakes::AgentAPI> agent_;
  std::shared_ptr<log::RecordingSink> sink_ = std::make_shared<log::RecordingSink>();
};

// A person's direct message is answered through the real engine, and the status follows the
// co-worker's connection through a drop and the reconnect.
TEST_F(RunnerTest, AnswersADirectMessageAndFollowsTheConnection) {
  // Alice and the co-worker share a workspace and a direct channel.
  const std::string alice_id = server_->SeedUser(kAlice, "Alice");
  const std::string ws = server_->SeedWorkspace("Acme", "acme", {{self_, 3}, {alice_id, 1}});
  const std::string dm = server_->SeedChannel(ws, 3, "", {self_, alice_id});
  IdentityTokens();
  auto started = Start(ctx_, Make());
  ASSERT_THAT(started, IsOk());
  Runner& r = **started;

  auto online = sink_->Matching("co-worker online");
  ASSERT_EQ(online.size(), 1u);
  EXPECT_EQ(online[0].level, log::Level::kInfo);
  EXPECT_EQ(online[0].Get("email"), kEmail);
  EXPECT_EQ(online[0].Get("dir"), tmp_.Path("work"));
  EXPECT_EQ(r.Status().Email, kEmail);
  EXPECT_EQ(r.Status().UserID, self_);
  EXPECT_FALSE(r.Status().Computer);
  ASSERT_TRUE(Eventually([&] { return r.Status().Connected; }));
  EXPECT_EQ(r.Name(ctx_), kEmail);
  EXPECT_FALSE(r.Decide("abcde", true));

  // Alice writes to the co-worker.
  auto alice = messaging::msgtest::Person::SignUp(
      ctx_, {.ServerURL = server_->URL(),
             .Email = kAlice,
             .MailedCode = [this](const std::string& a) { return server_->MailedCode(a); }});
  ASSERT_THAT(alice, IsOk());
  ASSERT_EQ((*alice)->Address().UserID, alice_id);
  ASSERT_THAT(
      (*alice)->Engine().SendToChannel(ctx_, *Uuid::Parse(dm), *payload::Encode({.Text = "hello"})),
      IsOk());
  ASSERT_TRUE((*alice)->Received().WaitFor([&](const std::vector<messaging::Message>& ms) {
    for (const auto& m : ms) {
      if (m.From.UserID == self_ && payload::Decode(m.Body).Text == "answer") return true;
    }
    return false;
  }));

  // The server cuts the co-worker off and holds its next connection.
  auto& hub = chatserver::WebSocketHub(*server_);
  const uint32_t device = DeviceID();
  const size_t connections = hub.Connections(self_, device);
  auto gate = server_->HoldNext("GET /v1/ws");
  hub.Drop(self_, device);
  ASSERT_TRUE(gate->Arrived());
  EXPECT_TRUE(Eventually([&] { return !r.Status().Connected; }));
  gate->Open();
  ASSERT_TRUE(hub.WaitConnections(self_, device, connections + 1));
  EXPECT_TRUE(Eventually([&] { return r.Status().Connected; }));
  EXPECT_FALSE(r.Status().Err.has_value());

  EXPECT_THAT(r.Close(), IsOk());
  EXPECT_TRUE(r.Done().IsSet());
  ExpectNoSecrets("");
}

TEST_F(RunnerTest, CloseReleasesEverythingOnce) {
  IdentityTokens();
  auto started = Start(ctx_, Make());
  ASSERT_THAT(started, IsOk());
  Runner& r = **started;
  const std::string base = "http://" + r.addr();
  EXPECT_EQ(Status(base + "/other"), 404);
  EXPECT_NE(Status(base + "/agent/mcp"), 404);  // the responder's endpoint is mounted
  EXPECT_FALSE(r.Done().IsSet());

  EXPECT_THAT(r.Close(), IsOk());
  EXPECT_THAT(r.Close(), IsOk());
  EXPECT_TRUE(r.Done().IsSet());
  EXPECT_FALSE(r.Status().Connected);
  EXPECT_FALSE(r.Status().Err.has_value());
  EXPECT_EQ(Status(base + "/other"), -1);  // nobody listens any more
  auto account = StoredAccount();
  ASSERT_THAT(account, IsOk());
  ASSERT_TRUE(account->has_value());
  EXPECT_EQ((*account)->UserID, self_);
}

// Failed starts leave nothing behind: no account when the credential is refused, the store
// closed and no connection when a later step fails, and no secret in any text.
TEST_F(RunnerTest, FailedStartsLeaveNothingRunning) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::function<void()> prepare;
    std::optional<Error> sentinel;
    std::string prefix;  // of the error's text
    bool account = false;
  };
  const std::vector<Case> cases = {
      {"refused credential", [](Config&) {},
       [this] { agent_->Script({{.status = 401, .body = R"({"error":"bad credential"})"}}); },
       ErrCredentialRefused, "coworker: Zav refused the credential", false},
      {"another registration failure keeps its own message", [](Config&) {},
       [this] { agent_->Script({{.status = 500, .body = "{}"}}); }, std::nullopt, "zavid: ", false},
      {"the suite step fails",
       [](Config& c) { c.Respond.Suite.GarvelURL = "http://gateway.example"; },
       [this] { IdentityTokens(); }, std::nullopt, "suite: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tmp_.Path("agent"));
    sink_->Clear();
    c.prepare();
    Config config = Make();
    c.change(config);
    auto started = Start(ctx_, config);
    ASSERT_FALSE(started.has_value());
    if (c.sentinel) {
      EXPECT_THAT(started, IsError(*c.sentinel));
    }
    EXPECT_THAT(started.error().Text(), ::testing::StartsWith(c.prefix));
    ExpectNoSecrets(started.error().Text());
    EXPECT_TRUE(sink_->Matching("co-worker online").empty());
    // The store is closed: it opens again at once.
    auto account = StoredAccount();
    if (c.account) {
      ASSERT_THAT(account, IsOk());
      EXPECT_TRUE(account->has_value());
      // Nothing connected for the co-worker.
      EXPECT_EQ(chatserver::WebSocketHub(*server_).Connections(self_, DeviceID()), 0u);
    } else if (account) {
      EXPECT_FALSE(account->has_value() && (*account)->Valid());
    }
  }
}

TEST(PermissionBridge, HandsOnEveryField) {
  EXPECT_FALSE(permissionBridge({}));
  std::vector<Permission> seen;
  auto bridge = permissionBridge([&](const Permission& p) { seen.push_back(p); });
  ASSERT_TRUE(bridge);
  const TimePoint expires = FromUnixMillis(1'700'000'600'000);
  bridge(respond::Request{.ID = "abcde",
                          .ChannelID = "ch-1",
                          .Tool = "Bash",
                          .Preview = "ls -l…",
                          .Input = R"({"command":"ls -la"})",
                          .Expires = expires});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].ID, "abcde");
  EXPECT_EQ(seen[0].ChannelID, "ch-1");
  EXPECT_EQ(seen[0].Tool, "Bash");
  EXPECT_EQ(seen[0].Preview, "ls -l…");
  EXPECT_EQ(seen[0].Input, R"({"command":"ls -la"})");
  EXPECT_EQ(seen[0].Expires, expires);
}

}  // namespace
}  // namespace vostrel::bridge::coworker
