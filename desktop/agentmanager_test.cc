/*
 * Tests LocalAgent and Attention together, over a real Manager whose keychain, co-worker process,
 * clock and notifier are fakes. The fixture's `Make` builds the agent and attaches it to
 * `attention`, and the fakes record what reaches them. State events arrive through `emit` and wake
 * `WaitForState`, while permission reports wait in `posted` until a test calls `RunPosted`. The
 * tests cover the answer of each operation, what the window sees across a stop and a later start,
 * and the path of a permission request from the co-worker to its answer. `mu` guards the fixture's
 * records, because callbacks can come from other threads.
 */
#include "desktop/agentmanager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/testing/temp_dir.h"
#include "bridge/internal/secret/testing/memory.h"
#include "desktop/attention.h"
#include "desktop/internal/localagent/testing/fakes.h"
#include "desktop/internal/uierr/uierr.h"

namespace vostrel::desktop {
namespace {

namespace coworker = bridge::coworker;
using bridge::secret::testing::MemoryKeyring;
using localagent::testing::FakeRunner;
using localagent::testing::SentenceOf;

// A recognizable failure for the keyring to give, used by the step where the credential cannot be
// saved.
const Error ErrKeychainLocked = Error::Sentinel("test: the keychain is locked");

Secret FromText(std::string_view text) {
  return Secret(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Grants every authorization and succeeds at every call, keeping the category ids and
// notifications it was given, in order. Tests lock `mu` while they read the two lists.
class FakeNotifier : public Notifier {
 public:
  Result<bool> RequestAuthorization() override { return true; }
  Result<bool> CheckAuthorization() override { return true; }
  Result<> RegisterCategory(const NotificationCategory& c) override {
    std::lock_guard l(mu);
    categories.push_back(c.id);
    return Ok();
  }
  Result<> Send(const NotificationOptions& o) override {
    std::lock_guard l(mu);
    sent.push_back(o);
    return Ok();
  }
  // The handler is dropped: tests play the user's click by calling
  // `Attention::OnNotificationClicked` themselves.
  void OnAnswer(std::function<void(const NotificationAnswer&)>) override {}

  std::mutex mu;
  std::vector<std::string> categories;    // guarded by mu
  std::vector<NotificationOptions> sent;  // guarded by mu
};

// A real Manager in a data folder of its own, with an in-memory keychain and fake co-workers,
// behind the window's Attention.
class LocalAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto fake = localagent::testing::MakeFakeHome(dir);
    home = fake.home;
    project = fake.project;
    claude = fake.claude;
    // Made once per test and not in `Make`, so a second agent in the same test finds the
    // credential the first one saved.
    keyring = std::make_shared<MemoryKeyring>();
  }

  // Builds an agent over the fixture's data folder and keyring and attaches it to `attention`.
  // Calling it again in one test stands for a later start of the program: the settings on disk and
  // the keyring carry over, the manager is new. Returns null, with a failed expectation, when the
  // manager cannot be made.
  std::unique_ptr<LocalAgent> Make() {
    localagent::Options o;
    o.Root = dir.Path("data");
    o.ServerURL = [] { return std::string("https://chat.example.com"); };
    o.IdentityURL = "https://zav.example.com";
    o.DeviceName = "Local agent on test";
    o.Keyring = keyring;
    o.Start = [this](const Context&,
                     coworker::Config cfg) -> Result<std::shared_ptr<localagent::Runner>> {
      // The runner is shared with the fixture so that a test can later make it ask for permission
      // and read the decisions it got.
      auto r = std::make_shared<FakeRunner>(std::move(cfg));
      std::lock_guard lock(mu);
      runners.push_back(r);
      return std::shared_ptr<localagent::Runner>(r);
    };
    // Answers with the fake home's program path, which the set-up step expects to find again as
    // `claudePath` in the state.
    o.Shell = [this](const Context&) {
      return std::pair<std::string, std::string>(claude, "/usr/bin");
    };
    o.clock = &clock;
    auto made = LocalAgent::New({.options = std::move(o),
                                 .attention = &attention,
                                 .post = [this](std::function<void()> fn) {
                                   // Only queues the report, as a main thread that has not got
                                   // round to it yet would; `RunPosted` plays that thread.
                                   std::lock_guard l(mu);
                                   posted.push_back(std::move(fn));
                                 }});
    EXPECT_TRUE(made) << made.error();
    if (!made) return nullptr;
    auto agent = std::move(*made);
    // The window's calls reach it.
    attention.Attach({
        .notifier = &notifier,
        .agent = agent.get(),
        .emit =
            [this](std::string_view name, Json payload) {
              std::lock_guard l(mu);
              // Events of other names are not stored; they still wake the waiter, which then finds
              // nothing new and goes on waiting.
              if (name == "agent:state") states.push_back(std::move(payload));
              cv.notify_all();
            },
        .log =
            [this](const std::string& line) {
              std::lock_guard l(mu);
              log.push_back(line);
            },
    });
    return agent;
  }

  // The runner started most recently, or null when none has been started yet.
  std::shared_ptr<FakeRunner> Last() {
    std::lock_guard lock(mu);
    return runners.empty() ? nullptr : runners.back();
  }
  // Runs what was handed to the main thread.
  void RunPosted() {
    std::vector<std::function<void()>> now;
    {
      std::lock_guard l(mu);
      // The queue is emptied under the lock but run outside it: a report may log or emit through
      // `attention`, and those callbacks take `mu`, which is not recursive. Reports queued while
      // these run stay for the next call.
      now.swap(posted);
    }
    for (auto& fn : now) fn();
  }
  // Waits (up to ten seconds) for an "agent:state" event that satisfies pred.
  bool WaitForState(const std::function<bool(const Json&)>& pred) {
    std::unique_lock l(mu);
    // Looks through all stored states, not just the newest, so an event that came before the wait
    // also counts. `pred` runs with `mu` held and so must not take it.
    return cv.wait_for(l, std::chrono::seconds(10), [&] {
      for (const auto& s : states) {
        if (pred(s)) return true;
      }
      return false;
    });
  }

  testkit::TempDir dir{"agentmanager"};
  std::string home, project, claude;
  std::shared_ptr<MemoryKeyring> keyring;
  FakeClock clock;
  FakeNotifier notifier;
  Attention attention{{}};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<FakeRunner>> runners;  // guarded by mu
  std::vector<Json> states;                          // guarded by mu: "agent:state" payloads
  std::vector<std::string> log;                      // guarded by mu
  std::vector<std::function<void()>> posted;         // guarded by mu
};

// Runs one agent through a table of operations, from a refused set-up to removal. After each step
// it compares the error, lets the step check the reply's state, and then compares that reply with
// what `State` answers next. The order matters: the keychain failure must come before the
// successful set-up, and the later steps need a configured agent.
TEST_F(LocalAgentTest, EachOperationAnswersTheManagersStateAndItsError) {
  auto agent = Make();
  ASSERT_TRUE(agent);
  const Context ctx = Context::Background();
  // Steps in order: each starts from what the one before left.
  struct Step {
    std::string name;
    std::function<AgentReply()> op;
    std::string sentence;  // the error's sentence; empty: no error
    std::string text;      // the error's text when it has no sentence
    std::function<void(const Json&)> check;
  };
  // The lambdas refer to locals of this test by reference, so the table must be used within it.
  const std::vector<Step> steps = {
      {"a blank credential is refused; nothing is set up",
       [&] { return agent->Setup(ctx, FromText("  \n"), project, {"a@x.com"}); },
       std::string(localagent::kPasteCredential), "",
       [](const Json& s) {
         EXPECT_EQ(s["configured"], false);
         EXPECT_EQ(s["settings"]["owners"], Json::array());
         EXPECT_EQ(s["pending"], Json::array());
       }},
      {"a keychain that refuses the credential",
       [&] {
         // The failure is switched on for this one call and off again right after; left on, the
         // set-up in the next step would fail too.
         keyring->FailSave(ErrKeychainLocked);
         auto r = agent->Setup(ctx, FromText("cred"), project, {"a@x.com"});
         keyring->FailSave(std::nullopt);
         return r;
       },
       std::string(localagent::kCredentialNotSaved), "",
       [&](const Json& s) {
         EXPECT_EQ(s["configured"], false);
         EXPECT_EQ(keyring->Stored("credential"), std::nullopt);
       }},
      {"set up: it runs in the chosen folder",
       [&] { return agent->Setup(ctx, FromText(" cred "), project, {"a@x.com"}); }, "", "",
       [&](const Json& s) {
         EXPECT_EQ(s["configured"], true);
         EXPECT_EQ(s["running"], true);
         EXPECT_EQ(s["connected"], true);
         EXPECT_EQ(s["settings"]["enabled"], true);
         EXPECT_EQ(s["settings"]["folder"], project);
         EXPECT_EQ(s["settings"]["owners"], Json::array({"a@x.com"}));
         EXPECT_EQ(s["claudePath"], claude);
         EXPECT_EQ(keyring->Stored("credential"), "cred");
       }},
      {"settings that are not a record leave everything as it was",
       [&] { return agent->Update(ctx, Json::array({"folder"})); }, "",
       "localagent: the settings are not an object",
       [&](const Json& s) {
         EXPECT_EQ(s["running"], true);
         EXPECT_EQ(s["settings"]["folder"], project);
       }},
      {"a folder that does not exist is refused",
       [&] {
         // Starts from the current settings and changes one member, so a refusal can only come
         // from the folder.
         Json settings = agent->State(ctx)["settings"];
         settings["folder"] = home + "/gone";
         return agent->Update(ctx, settings);
       },
       Sprintf(localagent::kNotAFolder, home + "/gone"), "",
       [&](const Json& s) { EXPECT_EQ(s["settings"]["folder"], project); }},
      {"new settings are kept",
       [&] {
         Json settings = agent->State(ctx)["settings"];
         settings["from"] = Json::array({"b@x.com"});
         settings["joinCalls"] = true;
         return agent->Update(ctx, settings);
       },
       "", "",
       [&](const Json& s) {
         EXPECT_EQ(s["settings"]["from"], Json::array({"b@x.com"}));
         EXPECT_EQ(s["settings"]["joinCalls"], true);
         EXPECT_EQ(s["running"], true);
       }},
      {"a voice key goes to the keychain",
       [&] { return agent->SetVoiceKey(ctx, FromText("sk_voice")); }, "", "",
       [&](const Json& s) {
         EXPECT_EQ(s["hasVoiceKey"], true);
         // The voice key has a keychain entry of its own, apart from "credential".
         EXPECT_EQ(keyring->Stored("elevenlabs"), "sk_voice");
       }},
      {"an answer to no open request", [&] { return agent->Decide(ctx, "nobody-asked", true); },
       std::string(localagent::kAlreadyAnswered), "",
       [](const Json& s) { EXPECT_EQ(s["running"], true); }},
      {"turned off", [&] { return agent->SetEnabled(ctx, false); }, "", "",
       [&](const Json& s) {
         // Turning the agent off stops it and clears `enabled` but keeps the set-up, so it is
         // still configured. Only the removal in the next step takes the credential out of the
         // keychain.
         EXPECT_EQ(s["running"], false);
         EXPECT_EQ(s["settings"]["enabled"], false);
         EXPECT_EQ(s["configured"], true);
       }},
      {"removed: the keychain forgets it", [&] { return agent->Remove(ctx); }, "", "",
       [&](const Json& s) {
         EXPECT_EQ(s["configured"], false);
         EXPECT_EQ(s["hasVoiceKey"], false);
         EXPECT_EQ(keyring->Stored("credential"), std::nullopt);
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    AgentReply reply = step.op();
    // An error without a sentence compares as empty here, so `text` has to be checked separately
    // below; a step that gives neither must succeed.
    EXPECT_EQ(SentenceOf(reply.error), step.sentence) << (reply.error ? reply.error->Text() : "");
    if (!step.text.empty()) {
      ASSERT_TRUE(reply.error);
      EXPECT_EQ(reply.error->Text(), step.text);
    }
    if (step.sentence.empty() && step.text.empty()) {
      // The message is evaluated only when the check fails, and then there is an error to read.
      EXPECT_FALSE(reply.error) << reply.error->Text();
    }
    ASSERT_TRUE(reply.state.is_object());
    step.check(reply.state);
    // The reply is the state the window reads next, but for the co-worker's name and e-mail,
    // which it learns in the background after a start.
    Json now = agent->State(ctx);
    Json replied = reply.state;
    for (Json* s : {&now, &replied}) {
      (*s)["settings"].erase("name");
      (*s)["settings"].erase("email");
    }
    EXPECT_EQ(replied["configured"], now["configured"]);
    EXPECT_EQ(replied["settings"], now["settings"]);
    EXPECT_EQ(replied["running"], now["running"]);
  }
}

// Follows one agent from set-up to `Close`, then makes a second one over the same saved data. The
// close rule depends on the saved `enabled` setting, so it stays true after `Close` although
// nothing runs any more.
TEST_F(LocalAgentTest, TheWindowFollowsTheAgentAndItsCloseRule) {
  const Context ctx = Context::Background();
  {
    auto agent = Make();
    ASSERT_TRUE(agent);
    EXPECT_FALSE(attention.HideInsteadOfClose()) << "not set up: closing the window quits";
    auto set = attention.SetUpLocalAgent(ctx, FromText("cred"), project, {"a@x.com"});
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ((*set)["running"], true);
    // The name the co-worker has in the workspace arrives later, as a change.
    EXPECT_TRUE(WaitForState([](const Json& s) {
      return s["running"] == true && s["settings"].value("name", "") == "Robin";
    }));
    EXPECT_TRUE(attention.HideInsteadOfClose()) << "enabled: closing the window only hides it";
    agent->Close();
    EXPECT_TRUE(attention.HideInsteadOfClose()) << "closing keeps the settings";
    // A refusal reaches the window as the Manager's sentence.
    auto refused = attention.SetUpLocalAgent(ctx, FromText(""), project, {"a@x.com"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), localagent::kPasteCredential);
  }
  {
    std::lock_guard l(mu);
    // Forgets the first agent's events; an old state with `running` true would satisfy the wait
    // further down before `Resume` had done anything.
    states.clear();
  }
  // A later start: the saved settings say enabled, and Resume starts it and tells the window.
  auto agent = Make();
  ASSERT_TRUE(agent);
  // Making the agent starts nothing, even though the saved settings say enabled.
  EXPECT_EQ(attention.LocalAgent(ctx)["running"], false);
  agent->Resume(ctx);
  EXPECT_TRUE(WaitForState([](const Json& s) { return s["running"] == true; }));
  EXPECT_EQ(attention.LocalAgent(ctx)["running"], true);
}

TEST_F(LocalAgentTest, PermissionRequestsAreNotifiedAndAnsweredThroughDecide) {
  auto agent = Make();
  ASSERT_TRUE(agent);
  const Context ctx = Context::Background();
  ASSERT_TRUE(attention.SetUpLocalAgent(ctx, FromText("cred"), project, {"a@x.com"}));
  // Available only after the set-up, which is what starts a runner.
  auto runner = Last();
  ASSERT_TRUE(runner);
  const TimePoint expires = clock.Now() + Seconds(600);
  runner->Ask("p-allow", "Bash", "ls -la", expires);
  // An empty preview, to see that the notification's text is then the tool's name alone, without a
  // colon.
  runner->Ask("p-deny", "Edit", "", expires);
  {
    std::lock_guard l(notifier.mu);
    EXPECT_TRUE(notifier.sent.empty()) << "the co-worker's thread never reaches the notifier";
  }
  RunPosted();
  {
    std::lock_guard l(notifier.mu);
    // Two requests but one category: it is registered with the first report only.
    EXPECT_EQ(notifier.categories, std::vector<std::string>{kAgentCategory});
    ASSERT_EQ(notifier.sent.size(), 2u);
    EXPECT_EQ(notifier.sent[0].id, "agent-p-allow");
    EXPECT_EQ(notifier.sent[0].body, "Bash: ls -la");
    // The outer parentheses keep the macro from splitting the braced value at its comma.
    EXPECT_EQ(notifier.sent[0].data, (Json{{"agentPermission", "p-allow"}}));
    EXPECT_EQ(notifier.sent[1].id, "agent-p-deny");
    EXPECT_EQ(notifier.sent[1].body, "Edit");
  }
  Json pending = attention.LocalAgent(ctx)["pending"];
  ASSERT_EQ(pending.size(), 2u);
  // The expected text is made by the same conversion from the same time, so the test does not
  // depend on how the clock's value is written out.
  EXPECT_EQ(pending[0]["expires"], ToAgentPermission({.Expires = expires}).Expires);

  // Allow from the notification's button, deny from the window; a second answer is too late.
  attention.OnNotificationClicked(
      {.action = "allow", .data = Json{{"agentPermission", "p-allow"}}});
  auto denied = attention.AnswerAgentPermission(ctx, "p-deny", false);
  ASSERT_TRUE(denied) << denied.error();
  // Empty only because both requests are settled by now: the click removed "p-allow" and this call
  // "p-deny".
  EXPECT_EQ((*denied)["pending"], Json::array());
  attention.OnNotificationClicked({.action = "deny", .data = Json{{"agentPermission", "p-allow"}}});
  {
    std::lock_guard l(runner->mu);
    // The late answer is handed on too; the co-worker says it has no such request.
    EXPECT_EQ(runner->decided, (std::vector<std::pair<std::string, bool>>{
                                   {"p-allow", true}, {"p-deny", false}, {"p-allow", false}}));
  }
  std::lock_guard l(mu);
  ASSERT_FALSE(log.empty());
  // The late click's refusal has no caller to go back to, so it ends in the log, as the last line
  // written.
  EXPECT_EQ(log.back(),
            "agent: answer from notification: " + std::string(localagent::kAlreadyAnswered));
}

}  // namespace
}  // namespace vostrel::desktop
