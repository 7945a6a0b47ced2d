/*
 * Exercises how a bridge node is put together and run, against an in-process chat server and a
 * fake agent API. The fixture opens one device for the co-worker. Tests then either pass options
 * through Build and inspect the node's parts, or call the helper functions behind it directly,
 * such as toolsFor, engineConfig, hooksOf and NewSuite. One test runs the whole path: a person's
 * encrypted message reaches the node, a scripted agent answers, and the reply comes back and is
 * archived. Tests that start threads compare the process's thread count before and after to see
 * that shutdown leaves none behind.
 */
#include "bridge/internal/node/node.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/suite/suite.h"
#include "agent/zavid/zavid.h"
#include "base/json.h"
#include "base/testing/eventually.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "client/messaging/testing/person.h"
#include "client/payload/payload.h"
#include "mcp/jsonrpc.h"
#include "mcp/server.h"
#include "tests/agentfakes/agentfakes.h"
#include "tests/chatserver/server.h"

namespace vostrel::bridge::node {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testkit::Eventually;
using testkit::HasErrorText;
using testkit::IsError;
using testkit::IsOk;

// The fake agent API is set up with this value and its clients present it, so both sides have to
// use the same constant.
constexpr char kCredential[] = "cred-agent-7";
constexpr char kAgentEmail[] = "agent@example.com";
constexpr char kPersonEmail[] = "pat@example.com";

Secret SecretOf(std::string_view text) {
  return Secret(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The threads of this process.
int ThreadCount() {
  // Each thread has one numbered entry under /proc/self/task. Names starting with a dot ("." and
  // "..") are skipped, so a process with three threads yields 3. If the folder can't be opened the
  // result is -1.
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// A mailbox whose look-ups wait until the test lets them go (or their context ends), so a mail
// sweep that has started stays busy.
class StuckMail : public respond::MailSource {
 public:
  Result<std::vector<mailbox::Message>> Pending(const Context& ctx, int) override {
    // The wait wakes every 10 ms because nothing notifies the condition variable when the context
    // ends; without the timeout a cancelled sweep would sleep until Release. Both ways out give an
    // empty, successful list.
    std::unique_lock l(mu_);
    while (!released_ && !ctx.Done()) cv_.wait_for(l, std::chrono::milliseconds(10));
    return std::vector<mailbox::Message>{};
  }
  Result<> Reply(const Context&, std::string_view, std::string_view) override { return Ok(); }
  void Release() {
    std::lock_guard l(mu_);
    // The flag is never set back, so look-ups made after Release return at once.
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;  // guarded by mu_
};

// A desk that does nothing and reports ready; the tests only need its pointer, to see whether the
// computer settings reach the responder.
class NullDesk : public respond::Desk {
 public:
  agent::desktop::Result Act(const Context&, std::string_view, std::string_view) override {
    return {};
  }
  void Idle() override {}
  Result<> Ready(const Context&) override { return Ok(); }
};

// Stands in for screens supplied through the options. The tests compare its address with the
// screens the responder got, which tells them apart from the hub's own.
class NullScreens : public respond::Screens {
 public:
  Result<std::string> PostScreenshot(const Context&, std::string_view, std::string_view,
                                     std::string_view, std::span<const uint8_t>) override {
    return std::string("shot");
  }
};

// A chat server, the agent API's identity endpoint, and the co-worker's device registered on the
// server with a person and a direct-message channel between them.
class NodeTest : public ::testing::Test {
 protected:
  // The order matters: the identity token is seeded on the chat server and scripted into the agent
  // API before the device is opened, since opening is given a callback that fetches it. The
  // workspace and channel come last because they need the device's user id.
  void SetUp() override {
    server_ = chatserver::Server::Start().value();
    agent_ = std::make_unique<agentfakes::AgentAPI>(
        agentfakes::AgentAPI::Options{.credential = kCredential});
    sink_ = std::make_shared<log::RecordingSink>();
    log_ = log::Logger(sink_);

    const std::string token = server_->SeedIdentityToken(kAgentEmail);
    agent_->Script({{.body = json::Dump(json::Json{{"identity_token", token}})}});
    // Held by shared_ptr and captured by value, so the client lives as long as the token callback,
    // which may be kept beyond this function.
    auto zavid = std::make_shared<agent::zavid::Client>(
        agent::zavid::Client::New(agent_->URL(), SecretOf(kCredential), "vostrel"));
    auto dev = device::Open(
        ctx_, server_->URL(), dir_.Path("agent/agent.db"), SecretOf("pass"), "Co-worker",
        [zavid](const Context& ctx) { return zavid->Token(ctx); }, log_);
    ASSERT_THAT(dev, IsOk());
    dev_ = std::move(*dev);

    person_ = server_->SeedUser(kPersonEmail, "Pat");
    workspace_ = server_->SeedWorkspace("Acme", "acme", {{dev_->Account.UserID, 3}, {person_, 1}});
    dm_ = server_->SeedChannel(workspace_, 3, "", {dev_->Account.UserID, person_});
    std::filesystem::create_directories(dir_.Path("work"));
  }

  void TearDown() override {
    // The device is null when SetUp stopped at its assertion, and TearDown still runs then.
    if (dev_) (void)dev_->Close();
  }

  // The responder's settings as the runner would fill them.
  config::Respond Responding() const {
    return {.Agent = "claude",
            .Bin = FAKE_CLAUDE,
            .Dir = dir_.Path("work"),
            .Owners = {kPersonEmail},
            .TurnTimeout = Seconds(600),
            .IdleTimeout = Seconds(1800),
            .ApprovalTimeout = Seconds(600)};
  }

  // Leaves Respond unset, so a node built from these options alone has no responder; tests add
  // Responding() when they want one. The device is passed as a raw pointer and stays owned by the
  // fixture, so a node must be gone before TearDown closes it.
  Options Base() {
    return {.Device = dev_.get(),
            .WSURL = config::Config{.ServerURL = server_->URL()}.WSURL(),
            .Addr = "127.0.0.1:4321",
            .MaxWait = Seconds(600),
            .MaxMessages = 200,
            .Version = "0.1.0",
            .Log = log_};
  }

  // Members are destroyed in reverse order: the device goes before the logger, the two fake
  // servers and the temporary folder that holds its database. Keep dev_ below them.
  Context ctx_ = Context::Background();
  testkit::TempDir dir_{"node"};
  std::unique_ptr<chatserver::Server> server_;
  std::unique_ptr<agentfakes::AgentAPI> agent_;
  std::shared_ptr<log::RecordingSink> sink_;
  log::Logger log_;
  std::unique_ptr<device::Device> dev_;
  std::string person_, workspace_, dm_;
};

// Each case changes the base options, builds a node and checks the options its responder ended up
// with. The cases show that an agent is the precondition for everything else, that mail needs both
// a source and the setting, and that a computer needs a desk.
TEST_F(NodeTest, BuildWiresTheResponderAsTheSettingsSay) {
  const auto mail = std::make_shared<StuckMail>();
  const auto desk = std::make_shared<NullDesk>();
  const auto own_screens = std::make_shared<NullScreens>();
  // Released up front, so a sweep in the case with mail switched on can't hold up the node's
  // shutdown.
  mail->Release();

  struct Case {
    std::string name;
    std::function<void(Options&)> set;
    bool responder;
    bool calls;
    bool mail;
    // None: no computer; otherwise whether its screens are the node's own (the hub's).
    std::optional<bool> hub_screens;
  };
  const std::vector<Case> cases = {
      {"no agent", [](Options&) {}, false, false, false, std::nullopt},
      {"no agent, everything else given",
       [&](Options& o) {
         // Mail, calls and a computer are all given here, but no agent is named, so the expected
         // result is still no responder and no routes.
         o.Respond.Mail = true;
         o.Respond.Calls = config::respondCalls{.ElevenLabsKey = SecretOf("el-key")};
         o.Mail = mail;
         o.Computer = respond::Computer{.Desk = desk};
       },
       false, false, false, std::nullopt},
      {"agent only", [&](Options& o) { o.Respond = Responding(); }, true, false, false,
       std::nullopt},
      {"call settings with a key",
       [&](Options& o) {
         o.Respond = Responding();
         o.Respond.Calls = config::respondCalls{.ElevenLabsKey = SecretOf("el-key"),
                                                .VoiceID = "voice-1",
                                                .Language = "de",
                                                .Model = "sonnet",
                                                .MaxDuration = Seconds(900)};
       },
       true, true, false, std::nullopt},
      {"computer without a desk",
       [&](Options& o) {
         o.Respond = Responding();
         // Screens without a desk do not make a computer: the responder's Computer is expected to
         // stay empty.
         o.Computer = respond::Computer{.Screens = own_screens};
       },
       true, false, false, std::nullopt},
      {"computer with a desk",
       [&](Options& o) {
         o.Respond = Responding();
         o.Computer = respond::Computer{.Desk = desk, .MaxSteps = 7};
       },
       true, false, false, true},
      {"computer with a desk and its own screens",
       [&](Options& o) {
         o.Respond = Responding();
         o.Computer = respond::Computer{.Desk = desk, .Screens = own_screens};
       },
       true, false, false, false},
      {"mail source while mail is off",
       [&](Options& o) {
         o.Respond = Responding();
         // Respond.Mail is left off, so the source must be dropped and the responder's Mail
         // pointer is expected to be null.
         o.Mail = mail;
       },
       true, false, false, std::nullopt},
      {"mail source with mail on",
       [&](Options& o) {
         o.Respond = Responding();
         o.Respond.Mail = true;
         o.Mail = mail;
       },
       true, false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for every case because Build takes the options by move.
    Options opts = Base();
    // Set before the case's own change, which replaces Respond, Mail or Computer but not these two
    // hooks, so they are still there to be checked on the responder.
    opts.OnPermission = [](const respond::Request&) {};
    opts.OnPermissionDone = [](const std::string&) {};
    c.set(opts);
    auto built = Build(std::move(opts));
    ASSERT_THAT(built, IsOk());
    Node& n = **built;

    Routes routes;
    n.Mount(routes);
    ASSERT_EQ(n.Responder() != nullptr, c.responder);
    if (!c.responder) {
      // Without a responder there is nothing to serve, so Mount must leave the table empty. The
      // loop moves on here because the checks below read the responder's options.
      EXPECT_THAT(routes, IsEmpty());
      continue;
    }
    EXPECT_EQ(routes.count("/agent/mcp"), 1u);
    EXPECT_EQ(routes.size(), 1u);

    const respond::Options& r = n.responderOptions();
    EXPECT_EQ(r.MCPURL, "http://127.0.0.1:4321/agent/mcp");
    EXPECT_TRUE(r.OnPermission && r.OnPermissionDone);
    EXPECT_NE(r.Markers, nullptr);
    EXPECT_EQ(r.Suite, nullptr);
    EXPECT_EQ(r.Mail, c.mail ? mail.get() : nullptr);

    // Call settings and the huddle source must appear together or not at all. These are
    // assertions, not expectations, because the block below dereferences both.
    ASSERT_EQ(r.Calls.has_value(), c.calls);
    ASSERT_EQ(r.Huddles != nullptr, c.calls);
    if (c.calls) {
      EXPECT_EQ(r.Calls->ElevenLabsKey, SecretOf("el-key"));
      EXPECT_EQ(r.Calls->VoiceID, "voice-1");
      EXPECT_EQ(r.Calls->Language, "de");
      EXPECT_EQ(r.Calls->Model, "sonnet");
      EXPECT_EQ(r.Calls->MaxDuration, Seconds(900));
      EXPECT_EQ(r.Calls->TTSModel, "");
      EXPECT_EQ(r.Calls->STTModel, "");
      // The huddle source is the hub: the grant comes from the chat server for the co-worker.
      auto grant = r.Huddles->HuddleToken(ctx_, dm_);
      ASSERT_THAT(grant, IsOk());
      EXPECT_FALSE(grant->URL.empty());
      std::string token(reinterpret_cast<const char*>(grant->Token.data()), grant->Token.size());
      EXPECT_THAT(token, StartsWith("huddle."));
    }

    ASSERT_EQ(r.Computer.has_value(), c.hub_screens.has_value());
    if (c.hub_screens) {
      EXPECT_EQ(r.Computer->Desk, desk);
      ASSERT_NE(r.Computer->Screens, nullptr);
      // With hub_screens true the pointers must differ; with false the responder must hold the
      // very object given in the options.
      EXPECT_EQ(r.Computer->Screens == own_screens, !*c.hub_screens);
      if (*c.hub_screens) {
        // The hub's screens post into the co-worker's channels: an id that is none is refused
        // by the hub before anything is uploaded.
        const uint8_t png[] = {0x89, 'P', 'N', 'G'};
        EXPECT_THAT(r.Computer->Screens->PostScreenshot(ctx_, "not-a-channel", "", "", png),
                    Not(IsOk()));
      }
    }
  }
}

// One tools/call request answered by the server: whether it was refused (an error result, or an
// error for a tool the server does not have); none when the answer is not JSON-RPC.
std::optional<bool> CallFails(mcp::Server& server, const std::string& tool, json::Json args) {
  mcp::Message req{.kind = mcp::Message::Kind::kRequest,
                   .method = "tools/call",
                   .id = "7",
                   .params = std::make_shared<const json::Json>(
                       json::Json{{"name", tool}, {"arguments", std::move(args)}})};
  auto reply = json::Parse(server.Answer(Context::Background(), req));
  if (!reply) return std::nullopt;
  // A protocol-level error, which is what a server without the named tool answers. It is checked
  // before "result", because a JSON-RPC reply carries one or the other.
  if (reply->contains("error")) return true;
  if (!reply->contains("result")) return std::nullopt;
  // A tool that ran but refused reports it inside the result. A missing isError means success, so
  // the default is false.
  return (*reply)["result"].value("isError", false);
}

// The tool set depends on the kind of conversation, and for chats the reader decides what the
// tools may return. Mail and comment conversations get a server with no tools rather than no
// server.
TEST_F(NodeTest, ToolServersByConversation) {
  Options opts = Base();
  opts.Respond = Responding();
  auto built = Build(std::move(opts));
  ASSERT_THAT(built, IsOk());
  // The returned function is given a raw pointer to the node's hub, so built has to stay alive
  // while the tools are in use.
  const respond::ToolsFunc tools = toolsFor(&(*built)->Hub(), Seconds(600), 200, "0.1.0");
  const std::vector<std::string> chat_tools = {"whoami", "list_channels", "list_members",
                                               "read_channel", "search_messages"};
  struct Case {
    std::string name;
    respond::ToolScope scope;
    std::vector<std::string> tools;
    bool reads_dm;
  };
  const std::vector<Case> cases = {
      {"chat, whole view", {.kind = respond::Kind::kChat}, chat_tools, true},
      {"chat, answering a member",
       {.kind = respond::Kind::kChat, .readsFor = [] { return std::string(kPersonEmail); }},
       chat_tools,
       true},
      {"chat, answering an outsider",
       {.kind = respond::Kind::kChat, .readsFor = [] { return std::string("eve@example.com"); }},
       chat_tools,
       false},
      {"mail", {.kind = respond::Kind::kMail}, {}, false},
      {"comment", {.kind = respond::Kind::kComment}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<mcp::Server> server = tools(c.scope);
    ASSERT_NE(server, nullptr);
    std::vector<std::string> names;
    for (const auto& t : server->Tools()) names.push_back(t.name);
    // Compares whole vectors, so the order of the tools counts as well as their names.
    EXPECT_EQ(names, c.tools);
    // The same call tells the cases apart in two ways: for the outsider the tool exists but
    // refuses the direct-message channel, while for mail and comments the tool itself is absent.
    // Both count as failed.
    const std::optional<bool> failed = CallFails(*server, "read_channel", {{"channel_id", dm_}});
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(*failed, !c.reads_dm);
  }
  // Pins the length of the instructions text; any edit that changes its length has to update this
  // number too.
  EXPECT_EQ(kInstructions.size(), 287u);
}

// Ids reach the engine's callbacks as raw bytes, and only 16-byte ones may be passed on, turned
// into text. The callbacks are called directly on the config; no client is created from it.
TEST_F(NodeTest, EngineCallbacksPassOnlyValidIds) {
  struct Seen {
    std::vector<std::string> huddles, invites;
  } seen;
  hooks h{
      .huddleChanged =
          [&](const std::string& ch, bool active, const std::vector<std::string>& who) {
            // Records one line per change, such as "<channel> on u.1". The list of participants
            // may be empty, so its first element is read only after a check.
            seen.huddles.push_back(ch + (active ? " on " : " off ") + (who.empty() ? "" : who[0]));
          },
      .invited = [&](const std::string& ch,
                     const std::string& from) { seen.invites.push_back(ch + " " + from); }};
  const messaging::Config cfg = engineConfig(*dev_, "ws://x", nullptr, h, log_, {});

  const Uuid channel = Uuid::Parse("0f0e0d0c-0b0a-4908-8706-050403020100").value();
  const Uuid inviter = Uuid::Parse("11111111-2222-4333-8444-555555555555").value();
  const Bytes good = channel.ToBytes(), from = inviter.ToBytes();
  const std::string text_id = channel.String();
  // A UUID has 16 bytes, so dropping one gives 15 and adding a zero gives 17. The text form used
  // in the last case is 36 characters long and must be refused as well.
  Bytes short_id(good.begin(), good.end() - 1), long_id = good;
  long_id.push_back(0);
  struct Case {
    std::string name;
    Bytes channel;
    Bytes inviter;
    bool passed;
  };
  const std::vector<Case> cases = {
      {"both valid", good, from, true},
      {"channel of 15 bytes", short_id, from, false},
      {"channel of 17 bytes", long_id, from, false},
      {"no channel", {}, from, false},
      {"inviter of 15 bytes", good, Bytes(from.begin(), from.end() - 1), false},
      {"channel id as text", Bytes(text_id.begin(), text_id.end()), from, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The hooks captured seen by reference, so clearing it in place starts each case with empty
    // lists while the same config stays in use.
    seen = {};
    cfg.OnHuddleChanged(ctx_, c.channel, true, {"u.1"});
    cfg.OnHuddleInvite(ctx_, c.channel, c.inviter);
    if (c.passed) {
      EXPECT_THAT(seen.huddles, ElementsAre(channel.String() + " on u.1"));
      EXPECT_THAT(seen.invites, ElementsAre(channel.String() + " " + inviter.String()));
    } else {
      // A bad inviter alone does not stop the huddle change, whose only id is the channel.
      const bool channel_ok = c.channel == good;
      EXPECT_EQ(seen.huddles.size(), channel_ok ? 1u : 0u);
      EXPECT_THAT(seen.invites, IsEmpty());
    }
  }

  // Without a responder the callbacks do nothing, and nobody is nudged.
  const messaging::Config bare =
      engineConfig(*dev_, "ws://x", nullptr, hooksOf(nullptr, true, true), log_, {});
  bare.OnHuddleChanged(ctx_, good, true, {});
  bare.OnHuddleInvite(ctx_, good, from);
  // Both flags passed to hooksOf are true, yet without a responder the two nudge callbacks stay
  // empty, so a caller has to test them before calling.
  EXPECT_FALSE(bare.OnCheckMail);
  EXPECT_FALSE(bare.OnCheckDocuments);
  EXPECT_EQ(cfg.PreKeyTopUp, 100);
}

// The mail source is held up on purpose, so a nudge that waited for the responder's sweep would
// get stuck.
TEST_F(NodeTest, NudgesNeverWaitForTheResponder) {
  const auto mail = std::make_shared<StuckMail>();
  Options opts = Base();
  opts.Respond = Responding();
  opts.Respond.Mail = true;
  opts.Mail = mail;
  auto built = Build(std::move(opts));
  ASSERT_THAT(built, IsOk());
  Node& n = **built;
  const messaging::Config cfg =
      engineConfig(*dev_, "ws://x", &n.Hub(), hooksOf(n.Responder(), true, true), log_, {});
  // Calling an empty std::function throws, so the test stops here if either callback was not set.
  ASSERT_TRUE(cfg.OnCheckMail && cfg.OnCheckDocuments);

  // The engine's thread nudges far more often than the responder's loops can take (the mail
  // sweep is held up); every nudge returns at once, so the burst ends.
  std::atomic<bool> finished = false;
  std::thread engine([&] {
    // Two nudges per round make 20,000 in all.
    for (int i = 0; i < 10'000; ++i) {
      cfg.OnCheckMail(ctx_);
      cfg.OnCheckDocuments(ctx_);
    }
    finished = true;
  });
  // A nudge that blocked would show as a join that does not return. Joining also keeps the locals
  // captured by reference alive until the thread is done with them.
  engine.join();
  EXPECT_TRUE(finished);
  // Comes before Close so that a sweep still waiting in Pending can finish and shutdown need not
  // rely on its context ending.
  mail->Release();
  n.Close();
}

// A message that can't be decrypted has no content to show, so it must leave one info line with
// sender and reason and touch neither the hub's feed nor the stored messages.
TEST_F(NodeTest, AnUndecryptableMessageIsOnlyLogged) {
  Options opts = Base();
  opts.Respond = Responding();
  auto built = Build(std::move(opts));
  ASSERT_THAT(built, IsOk());
  Node& n = **built;
  const messaging::Config cfg =
      engineConfig(*dev_, "ws://x", &n.Hub(), hooksOf(n.Responder(), false, false), log_, {});

  cfg.OnUndecryptable(ctx_, {.From = {.UserID = person_, .DeviceID = 2},
                             .MsgID = Bytes{1, 2, 3},
                             .Reason = Error("sigproto: bad MAC")});
  const auto lines = sink_->Matching("undecryptable message");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::kInfo);
  EXPECT_EQ(lines[0].Get("from"), person_);
  EXPECT_EQ(lines[0].Get("reason"), "sigproto: bad MAC");
  // Nothing reached the feed or the archive.
  EXPECT_EQ(n.Hub().Cursor(), 0u);
  auto archived = dev_->DB->Messages().Recent(ctx_, dm_, {}, 50);
  ASSERT_THAT(archived, IsOk());
  EXPECT_THAT(*archived, IsEmpty());
}

TEST_F(NodeTest, TheHubsSenderFailsUntilTheEngineExists) {
  // The sender asks a function for the engine, which lets a hub be built before the engine is
  // there. The cast gives the lambda the pointer type as its return type; null means no engine
  // yet.
  sendFunc send([] { return static_cast<messaging::Client*>(nullptr); });
  const uint8_t body[] = {0, 1};
  auto direct = send.SendToChannel(ctx_, Uuid::Parse(dm_).value(), body);
  EXPECT_THAT(direct, IsError(ErrNotConnected));
  EXPECT_THAT(direct, HasErrorText("hub: not connected yet"));

  // A post through a hub built on it reports the failure and is not taken for sent.
  auto h = hub::Hub::New({.Self = dev_->Self,
                          .Email = dev_->Account.Email,
                          .API = dev_->API.get(),
                          .History = dev_->DB->Messages(),
                          .Send = &send,
                          .Log = log_});
  // The hub keeps only the address of send, which is declared earlier in the test and so outlives
  // it. The sender's error must come back from Post unchanged.
  EXPECT_THAT(h->Post(ctx_, dm_, "hello"), IsError(ErrNotConnected));
}

TEST_F(NodeTest, WhenTheEngineCannotBeMadeNothingKeepsRunning) {
  // Counted after SetUp, so the fixture's own threads are part of the baseline.
  const int before = ThreadCount();
  Options opts = Base();
  opts.Respond = Responding();
  // Replaces the address from Base, which makes creating the engine fail although the rest of the
  // options are usable. Parts already built by then have to be taken down again by Build.
  opts.WSURL = "";
  auto built = Build(std::move(opts));
  ASSERT_FALSE(built);
  EXPECT_THAT(built.error().Text(), StartsWith("wsclient: "));
  // The fixture's own background threads may end meanwhile; none of the node's may be left.
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= before; }))
      << ThreadCount() << " threads, " << before << " before";
}

// A person's own device sends the co-worker a direct message; the co-worker answers through
// fake-claude, and the answer arrives decrypted at the person.
TEST_F(NodeTest, AnswersADirectMessageEndToEnd) {
  // The stream is a temporary, so the script is flushed and closed at the end of this statement,
  // before an agent can read it. It goes into the folder that Responding() names as the agent's
  // working folder.
  std::ofstream(dir_.Path("work/fake-claude.script")) << "read\nresult Hello Pat, on it.\n";
  // Taken before Pat signs up, so Pat's threads must be gone as well by the final comparison.
  const int before = ThreadCount();
  // Pat's device runs until the end of the exchange below.
  auto pat = messaging::msgtest::Person::SignUp(
      ctx_, {.ServerURL = server_->URL(),
             .Email = kPersonEmail,
             .MailedCode = [this](const std::string& e) { return server_->MailedCode(e); }});
  ASSERT_THAT(pat, IsOk());

  // Atomic because the hook runs on another thread, and declared before the node so that it
  // outlives the callback that refers to it.
  std::atomic<int> connected = 0;
  Options opts = Base();
  opts.Respond = Responding();
  opts.OnStateChange = [&](bool up, const std::optional<Error>&) {
    if (up) ++connected;
  };
  auto built = Build(std::move(opts));
  ASSERT_THAT(built, IsOk());
  std::unique_ptr<Node> n = std::move(*built);
  // Runs the node until the end of the scope (also when an assertion leaves it early).
  struct RunScope {
    Node* node;
    CancelFunc stop;
    // Written by the thread and read only after the join, so it needs no lock.
    std::optional<Result<>> ran;
    std::thread thread;
    RunScope(Node* n, const Context& parent) : node(n) {
      auto [c, cancel] = WithCancel(parent);
      stop = cancel;
      // The thread captures this, so the object must stay at one address; that is why it is built
      // in place inside the optional below. The context is copied into the lambda because the
      // constructor's local ends first.
      thread = std::thread([this, c = c] { ran = node->Run(c); });
    }
    Result<> End() {
      // Cancelling has to come before the join, or the join would wait for a Run that has no
      // reason to return. A second call finds the thread already joined and returns the stored
      // result, so the destructor may follow an explicit End.
      stop();
      if (thread.joinable()) thread.join();
      return ran.value_or(Error("never ran"));
    }
    ~RunScope() { (void)End(); }
  };
  // Declared after the node, so on an early exit it is destroyed first and Run has ended before
  // the node goes away.
  std::optional<RunScope> run(std::in_place, n.get(), ctx_);
  {
    // Moved into this block so that Pat's device shuts down at its closing brace, ahead of the
    // node and the thread check.
    const std::unique_ptr<messaging::msgtest::Person> running_pat = std::move(*pat);
    ASSERT_THAT(n->Client().WaitConnected(ctx_), IsOk());
    // The state hook runs after the connection's waiters are released.
    ASSERT_TRUE(Eventually([&] { return connected.load() > 0; }));
    // One "up" report means the node connected once and did not drop and reconnect.
    EXPECT_EQ(connected.load(), 1);

    payload::Content ask;
    ask.Text = "Could you summarise the plan?";
    ask.ClientMsgID = "cm-ask-1";
    ASSERT_THAT(running_pat->Engine().SendToChannel(ctx_, Uuid::Parse(dm_).value(),
                                                    payload::Encode(ask).value()),
                IsOk());

    ASSERT_TRUE(running_pat->Received().WaitSize(1));
    std::vector<std::string> received;
    for (const auto& m : running_pat->Received().Items()) {
      received.push_back(m.ChannelID.String() + " " + payload::Decode(m.Body).Text);
    }
    EXPECT_THAT(received, ElementsAre(dm_ + " Hello Pat, on it."));

    // The co-worker's archive holds the question and its answer, once each (the answer is
    // recorded right after it is sent).
    auto archive = [&] {
      std::vector<std::string> lines;
      auto archived = dev_->DB->Messages().Recent(ctx_, dm_, {}, 50);
      // An expectation, because a gtest assertion can only be used in a function returning void.
      // On failure the empty list makes the caller's polling go on until it gives up.
      EXPECT_THAT(archived, IsOk());
      if (!archived) return lines;
      for (const auto& m : *archived) {
        lines.push_back((m.Author.UserID == person_ ? "pat: " : "co-worker: ") +
                        payload::Decode(m.Body).Text);
      }
      return lines;
    };
    // Waits for at least two entries, then reads again and compares exactly, so a message stored
    // twice would fail the match instead of passing as enough.
    ASSERT_TRUE(Eventually([&] { return archive().size() >= 2; }));
    const std::vector<std::string> lines = archive();
    EXPECT_THAT(lines,
                ElementsAre("pat: Could you summarise the plan?", "co-worker: Hello Pat, on it."));
  }

  // Stopping through the context is the normal end of Run, and it is reported as ErrCanceled
  // rather than success.
  EXPECT_THAT(run->End(), IsError(ErrCanceled));
  // The scope object holds a raw pointer to the node, so it goes before the node is closed and
  // destroyed.
  run.reset();
  n->Close();
  n.reset();
  // Nothing of the node is left running: the engine, the responder, its sessions and readers.
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= before; }))
      << ThreadCount() << " threads, " << before << " before";
}

}  // namespace
}  // namespace vostrel::bridge::node

namespace vostrel::bridge::node {
namespace {

// Without a gateway address the suite is simply off: success with a null pointer. Once a gateway
// is given, a missing documents link or identity service is an error, and callers must see the
// connector's own error value.
TEST(NewSuiteTest, OnlyWithAGatewayAndTheConnectorsErrorsUnchanged) {
  const Secret credential = SecretOf(kCredential);
  struct Case {
    std::string name;
    std::string identity_url;
    config::Suite suite;
    std::optional<Error> err;  // none: success
    bool made;
  };
  const std::vector<Case> cases = {
      {"no gateway", "https://agents.example", {.BrevinURL = "https://docs.example"}, {}, false},
      {"gateway and links",
       "https://agents.example",
       {.GarvelURL = "https://garvel.example",
        .Audience = "garvel",
        .BrevinURL = "https://docs.example"},
       {},
       true},
      {"gateway without the documents link",
       "https://agents.example",
       {.GarvelURL = "https://garvel.example"},
       agent::suite::ErrNoBrevin,
       false},
      {"gateway without the identity service",
       "",
       {.GarvelURL = "https://garvel.example", .BrevinURL = "https://docs.example"},
       agent::suite::ErrNoIdentity,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = NewSuite(c.identity_url, credential, log::Logger(), c.suite);
    if (c.err) {
      EXPECT_THAT(s, IsError(*c.err));
      // A failed result holds no suite, so the pointer check below is only for successful cases.
      continue;
    }
    ASSERT_THAT(s, IsOk());
    EXPECT_EQ(*s != nullptr, c.made);
  }
}

}  // namespace
}  // namespace vostrel::bridge::node

namespace vostrel::bridge::node {
namespace {

// Checks the adapter that turns a mailbox client into the responder's mail interface: letters come
// out with id and sender intact, and a reply is filed under the letter's id with its text
// unchanged.
TEST(MailSourceTest, ReachesTheMailboxAndKeepsItsErrors) {
  agentfakes::AgentAPI api({.credential = kCredential});
  api.AddLetter("m1",
                {{"from", "ann@example.com"}, {"subject", "Hello"}, {"body", "Are you there?"}});
  const std::shared_ptr<respond::MailSource> mail =
      MailSourceOf(mailbox::Client::New(api.URL(), SecretOf(kCredential)));
  const Context ctx = Context::Background();

  auto pending = mail->Pending(ctx, 5);
  ASSERT_THAT(pending, IsOk());
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].ID, "m1");
  EXPECT_EQ((*pending)[0].From, "ann@example.com");
  ASSERT_THAT(mail->Reply(ctx, "m1", "Yes, here."), IsOk());
  EXPECT_EQ(api.Replies(), (std::map<std::string, std::string>{{"m1", "Yes, here."}}));

  // With mail switched off at the service, the mailbox's own error has to come through the
  // interface, so that callers can recognise it by value.
  api.ServeMail(false);
  EXPECT_THAT(mail->Pending(ctx, 5), IsError(mailbox::ErrNoMail));
}

}  // namespace
}  // namespace vostrel::bridge::node
