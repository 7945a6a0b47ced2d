// The Manager with the real co-worker runner on loopback: the test chat server, the agent API
// stand-in and fake-claude in place of Claude Code.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/testing/eventually.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "bridge/internal/secret/testing/memory.h"
#include "client/messaging/messaging.h"
#include "client/messaging/testing/person.h"
#include "client/payload/payload.h"
#include "desktop/internal/localagent/localagent.h"
#include "tests/agentfakes/agentfakes.h"
#include "tests/chatserver/server.h"

namespace vostrel::localagent {
namespace {

namespace fs = std::filesystem;
using messaging::msgtest::Person;
using testkit::Eventually;
using testkit::IsOk;

constexpr char kEmail[] = "helper@example.com";
constexpr char kAlice[] = "alice@example.com";
constexpr char kBob[] = "bob@example.com";
constexpr char kCredential[] = "cred-M3vt-credential-secret";

// Set up from the window, the co-worker answers its owner and nobody else, and removing it
// leaves no keychain item and no store behind.
TEST(ManagerEndToEnd, SetUpAnswersTheOwnerOnlyAndRemoveLeavesNothing) {
  // The locals are destroyed in reverse order, so the Manager declared below goes before the
  // server, keyring, log sink and temporary folder it uses.
  const Context ctx = Context::Background();
  testkit::TempDir tmp("localagent-e2e");
  const std::string home = tmp.Path("home");
  // The project folder sits one level below home because a set-up refuses the home folder itself.
  const std::string work = home + "/work";
  fs::create_directories(work);
  ::setenv("HOME", home.c_str(), 1);
  // The script lies in the folder later given to Setup. The word after "result" is the reply that
  // answered() looks for.
  std::ofstream(work + "/fake-claude.script") << "read\nresult answer\n";

  auto server = chatserver::Server::Start().value();
  const std::string self = server->SeedUser(kEmail);
  const std::string alice_id = server->SeedUser(kAlice, "Alice");
  const std::string bob_id = server->SeedUser(kBob, "Bob");
  const std::string ws =
      server->SeedWorkspace("Acme", "acme", {{self, 3}, {alice_id, 1}, {bob_id, 1}});
  // Alice and Bob share no channel with each other, so a reply in Alice's channel cannot pass for
  // a reply to Bob.
  const std::string dm_alice = server->SeedChannel(ws, 3, "", {self, alice_id});
  const std::string dm_bob = server->SeedChannel(ws, 3, "", {self, bob_id});
  agentfakes::AgentAPI agent({.credential = kCredential});
  agent.ServeMail(false);
  // The token is made for kEmail, which is never given to Setup. That address showing up in the
  // settings below proves that the e-mail was learned during the start.
  agent.Script(
      {{.body = json::Dump(json::Json{{"identity_token", server->SeedIdentityToken(kEmail)}})}});

  auto keyring = std::make_shared<bridge::secret::testing::MemoryKeyring>();
  auto sink = std::make_shared<log::RecordingSink>();
  const std::string root = tmp.Path("data");
  // Start is left null, so the Manager uses the real co-worker runner. Shell is replaced so that
  // the fake program is found without running a login shell; the empty second value means the
  // shell gave no PATH.
  auto made = Manager::New(
      {.Root = root,
       .ServerURL = [&] { return server->URL(); },
       .IdentityURL = agent.URL(),
       .DeviceName = "Local agent on test",
       .Keyring = keyring,
       .Shell = [](const Context&) { return std::pair<std::string, std::string>(FAKE_CLAUDE, ""); },
       .Log = log::Logger(sink)});
  ASSERT_THAT(made, IsOk());
  Manager& m = **made;
  auto dump_log = [&] {
    for (const auto& r : sink->Records()) std::cerr << log::FormatLine(r) << "\n";
  };

  auto set_up = m.Setup(ctx, std::string("  ") + kCredential + "\n", work, {kAlice});
  ASSERT_FALSE(set_up.Err) << set_up.Err->Text();
  EXPECT_TRUE(set_up.State.Running);
  EXPECT_EQ(set_up.State.Settings.Email, kEmail);
  // Setup returns once the co-worker has started, but the connection to the chat server may come
  // later, so it is polled for.
  ASSERT_TRUE(Eventually([&] { return m.State(ctx).Connected; }));

  // Bob writes first, then Alice; only Alice, the owner, is answered.
  auto sign_up = [&](const std::string& email) {
    return Person::SignUp(
        ctx, {.ServerURL = server->URL(), .Email = email, .MailedCode = [&](const std::string& a) {
                return server->MailedCode(a);
              }});
  };
  auto bob = sign_up(kBob);
  ASSERT_THAT(bob, IsOk());
  auto alice = sign_up(kAlice);
  ASSERT_THAT(alice, IsOk());
  ASSERT_THAT(
      (*bob)->Engine().SendToChannel(ctx, *Uuid::Parse(dm_bob), *payload::Encode({.Text = "hi"})),
      IsOk());
  ASSERT_THAT((*alice)->Engine().SendToChannel(ctx, *Uuid::Parse(dm_alice),
                                               *payload::Encode({.Text = "hello"})),
              IsOk());
  // Both the sender and the text must match, so a message from anybody else with the same words
  // does not count.
  auto answered = [&](const Person& p) {
    for (const auto& msg : p.Received().Items()) {
      if (msg.From.UserID == self && payload::Decode(msg.Body).Text == "answer") return true;
    }
    return false;
  };
  // GoogleTest evaluates the streamed part only when the assertion fails, so the comma expression
  // prints the log just for a failing run.
  ASSERT_TRUE(Eventually([&] { return answered(**alice); })) << (dump_log(), "");
  ASSERT_TRUE(Eventually([&] {
    for (const auto& r : sink->Matching("not answering: sender not in BRIDGE_RESPOND_FROM")) {
      if (r.Get("from") == kBob) return true;
    }
    return false;
  })) << (dump_log(), "");
  // This check must come after the wait for the refusal in the log. Without it, no answer to Bob
  // could simply mean that his message had not been looked at yet.
  EXPECT_FALSE(answered(**bob));

  // The co-worker is still running here, so Remove has to stop it as well as delete what it kept.
  auto removed = m.Remove(ctx);
  ASSERT_FALSE(removed.Err) << removed.Err->Text();
  EXPECT_FALSE(removed.State.Configured);
  EXPECT_FALSE(removed.State.Running);
  EXPECT_FALSE(keyring->Stored("credential"));
  EXPECT_FALSE(keyring->Stored("store:" + Manager::StorePath(root)));
  // The empty suffix stands for the store file itself, the others for its companions.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    EXPECT_FALSE(fs::exists(Manager::StorePath(root) + suffix)) << suffix;
  }
  EXPECT_FALSE(fs::exists(Manager::SettingsPath(root)));
}

}  // namespace
}  // namespace vostrel::localagent
