// The responder end to end: the Claude Code stand-in as the agent, the real hub on the test chat
// server, and the responder's MCP endpoint on a loopback port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/http/http.h"
#include "base/testing/eventually.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "bridge/internal/hub/testing/chat.h"
#include "bridge/internal/mailbox/mailbox.h"
#include "bridge/internal/mcpserver/mcpserver.h"
#include "bridge/internal/respond/approvals.h"
#include "bridge/internal/respond/claude.h"
#include "bridge/internal/respond/responder.h"
#include "bridge/internal/respond/testing/mail_fakes.h"
#include "mcp/server.h"
#include "tests/agentfakes/agentfakes.h"

namespace vostrel::bridge::respond {
namespace {

using nlohmann::json;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testkit::Eventually;
using testkit::IsOk;

// The real hub, with what is posted noted down.
class NotingHub : public Hub {
 public:
  // The unique_ptr owns just the adapter that HubOf returns; h is borrowed from the fixture's hub_
  // and must outlive this wrapper.
  explicit NotingHub(hub::Hub* h) : inner_(HubOf(h)) {}
  Result<hub::Channel> Channel(const Context& ctx, const std::string& id) override {
    return inner_->Channel(ctx, id);
  }
  std::optional<hub::Person> Person(const Context& ctx, const std::string& id) override {
    return inner_->Person(ctx, id);
  }
  Result<> Post(const Context& ctx, const std::string& channel, const std::string& text) override {
    // The text is noted after the inner post has returned, and whether or not it succeeded. A test
    // that sees posts_ grow therefore knows the attempt is over. The lock is taken only then, so
    // Posts() never waits for a post in progress.
    auto r = inner_->Post(ctx, channel, text);
    std::lock_guard lock(mu_);
    posts_.push_back(text);
    return r;
  }
  Result<> Progress(const Context& ctx, const std::string& channel, const std::string& target,
                    const std::string& status, bool finished) override {
    return inner_->Progress(ctx, channel, target, status, finished);
  }
  std::pair<std::string, std::string> Self() const override { return inner_->Self(); }
  std::vector<std::string> Posts() const {
    // Hands out a copy made under the lock, because tests poll while the responder may still be
    // posting.
    std::lock_guard lock(mu_);
    return posts_;
  }

 private:
  std::unique_ptr<Hub> inner_;
  mutable std::mutex mu_;
  std::vector<std::string> posts_;  // guarded by mu_
};

// Notes each Spec on its way to the real agent.
class SpecSpy : public Agent {
 public:
  explicit SpecSpy(Agent* inner) : inner_(inner) {}
  Result<std::unique_ptr<Session>> Start(const Context& ctx, const Spec& spec) override {
    {
      // The inner scope releases the lock before the agent starts, so Specs() is not held up by a
      // slow start. Noting first also means a Spec is kept even when its start fails.
      std::lock_guard lock(mu_);
      specs_.push_back(spec);
    }
    return inner_->Start(ctx, spec);
  }
  std::vector<Spec> Specs() const {
    std::lock_guard lock(mu_);
    return specs_;
  }

 private:
  Agent* inner_;
  mutable std::mutex mu_;
  std::vector<Spec> specs_;  // guarded by mu_
};

// The value that follows a command-line option in args; none when the option or its value is
// missing.
std::optional<std::string> OptionValue(const std::vector<std::string>& args,
                                       std::string_view option) {
  // Matches a whole argument and takes the first one found. An empty value is still a value:
  // {"--tools", ""} gives "", while {"--tools"} alone gives none, so tests can tell an option set
  // to nothing from one that was left out.
  auto at = std::find(args.begin(), args.end(), option);
  // The end check has to come first, since at + 1 may not be formed from the end iterator.
  if (at == args.end() || at + 1 == args.end()) return std::nullopt;
  return *(at + 1);
}

// What one request to the endpoint came back with. Post returns the default when the request
// itself failed, and its status 0 equals none of the codes the tests expect.
struct Posting {
  int status = 0;
  std::string session;
};

class EndpointTest : public hub::testing::ChatTest {
 protected:
  EndpointTest() : ChatTest("Helper") {}
  void SetUp() override {
    ChatTest::SetUp();
    dm_ = server_->SeedChannel(acme_, 3, "", {self_, alice_});
    noting_ = std::make_unique<NotingHub>(hub_.get());
    claude_.Bin = FAKE_CLAUDE;
    claude_.Dir = dir_.dir().string();
    // The server has to run before the responder exists, because Start puts its URL into the
    // options. The lambda therefore looks endpoint_ up on each request, and Start fills it in
    // later.
    http_ = httpserver::Server::Start({}, [this](const Context& ctx, const httpserver::Request& req,
                                                 httpserver::ResponseWriter& w) {
              endpoint_(ctx, req, w);
            }).value();
  }
  void TearDown() override {
    // r_ is null when a test stopped before Start. The responder closes before the HTTP server, so
    // its agents do not lose the endpoint while they still run. One test closes the responder
    // itself, so Close must bear a second call.
    if (r_) r_->Close();
    http_->Close();
  }

  // Builds the responder from the defaults below and keeps it in r_; the returned reference is
  // good as long as the fixture holds it. Everything the options refer to, such as computer_ and
  // tweak_, must be set before this call.
  Responder& Start(std::vector<std::string> owners, std::vector<std::string> from,
                   const std::function<void(Options&)>& more = {}) {
    Options o{.Hub = noting_.get(),
              .Agent = &spy_,
              .Tools = [this](const ToolScope& scope) -> std::shared_ptr<mcp::Server> {
                // The tool set depends on the kind of conversation. Chat gets the bridge's own
                // server, with the scope's readsFor passed on, which is what limits a guest's
                // reading to the guest's channels.
                if (scope.kind == Kind::kChat) {
                  return mcpserver::NewServer({.Hub = hub_.get(),
                                               .CoWorker = true,
                                               .Responding = true,
                                               .ReadsFor = scope.readsFor});
                }
                // Mail and comment conversations: no reading tools.
                auto s = std::make_shared<mcp::Server>(mcp::ServerConfig{});
                s->AddRawTool({.name = "whoami", .description = "who you are"},
                              [](const Context&, std::string_view) { return mcp::CallResult{}; });
                return s;
              },
              .MCPURL = http_->URL() + "/agent/mcp",
              .Dir = dir_.dir().string(),
              .Owners = std::move(owners),
              .From = std::move(from),
              .TurnTimeout = Seconds(600),
              .IdleTimeout = Seconds(1800),
              .Computer = computer_,
              .clock = &clock_};
    // tweak_ runs before more, so where both change the same option the argument given to Start
    // wins.
    if (tweak_) tweak_(o);
    if (more) more(o);
    r_ = Responder::New(std::move(o));
    endpoint_ = r_->Handler();
    return *r_;
  }

  // The temporary stream is closed at the end of this statement, so the whole script is on disk
  // before an agent can open it. Each call replaces the earlier script.
  void Script(const std::string& text) { std::ofstream(dir_.Path("fake-claude.script")) << text; }
  // Reads the agent's record file afresh on each call and returns the entries of one event in file
  // order. A file that does not exist yet gives an empty list, so the method can be polled.
  std::vector<json> Record(const std::string& event) const {
    std::vector<json> out;
    std::ifstream in(dir_.Path("fake-claude.record"));
    for (std::string line; std::getline(in, line);) {
      // With exceptions turned off, a line that is only half written parses to a discarded value,
      // which is not an object and is skipped until a later read finds it complete.
      auto j = json::parse(line, nullptr, false);
      if (j.is_object() && j["event"] == event) out.push_back(j);
    }
    return out;
  }
  bool AwaitPosts(size_t n) {
    // Waits for at least n posts, so a surplus post passes here; a test that needs an exact number
    // must check the size itself.
    return Eventually([&] { return noting_->Posts().size() >= n; });
  }
  hub::Arrival FromAlice(const std::string& text) {
    // The message id is derived from the text, for example "m-hello" for "hello". Two arrivals
    // with the same text would share an id, so tests give each message its own wording.
    return {.ChannelID = dm_, .AuthorID = alice_, .Text = text, .ClientMsgID = "m-" + text};
  }

  // One JSON-RPC request to the endpoint with these headers.
  Posting Post(const std::string& body, http::HeaderList headers) {
    headers.push_back({"Content-Type", "application/json"});
    headers.push_back({"Accept", "application/json, text/event-stream"});
    // Raising success_max to 599 makes refusals such as 401 and 403 come back as ordinary
    // responses whose status can be compared, rather than as errors.
    http::Request req{.method = "POST",
                      .url = http_->URL() + "/agent/mcp",
                      .headers = std::move(headers),
                      .success_max = 599};
    // The span only borrows body, which is enough because Perform has returned before body goes
    // away.
    req.body = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    auto r = http::Perform(ctx_, req);
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
    // that return void.
    EXPECT_THAT(r, IsOk());
    if (!r) return {};
    return {r->status, r->Header("mcp-session-id")};
  }
  static constexpr const char* kInitialize =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
      R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
  static constexpr const char* kList = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";

  testkit::TempDir dir_{"endpoint"};
  std::unique_ptr<NotingHub> noting_;
  std::string dm_;
  Claude claude_;
  SpecSpy spy_{&claude_};
  std::optional<Computer> computer_;
  httpserver::Handler endpoint_;
  std::unique_ptr<httpserver::Server> http_;
  // Declared after noting_, spy_ and http_. Members are destroyed in reverse order, so the
  // responder is gone before the objects its options point to.
  std::unique_ptr<Responder> r_;
  std::function<void(Options&)> tweak_;  // adjusts the options Start uses
};

TEST_F(EndpointTest, SessionsTokensAndRetiring) {
  // The script runs from the top in each new agent process, so the resumed process later in this
  // test makes the same tool call again and the record grows to two calls.
  Script("read\ncall read_channel {\"channel_id\":\"" + dm_ + "\"}\nresult answer\n");
  Responder& r = Start({"alice@example.com"}, {});
  r.Observe(FromAlice("hello"));
  ASSERT_TRUE(AwaitPosts(1));
  EXPECT_EQ(noting_->Posts()[0], "answer");

  // The first turn starts a new session, whose tool call reached the chat tools.
  auto specs = spy_.Specs();
  ASSERT_EQ(specs.size(), 1u);
  const Spec first = specs[0];
  auto starts = Record("start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_THAT(starts[0]["args"], Contains("--session-id"));
  EXPECT_THAT(starts[0]["args"], Contains(first.SessionID));
  // Contains compares whole arguments, so this fails only on an argument that is exactly "none",
  // the value WithoutOwnersNobodyApproves expects.
  EXPECT_THAT(starts[0]["args"], Not(Contains("none")));  // owners: approvals
  auto calls = Record("call");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["tool"], "read_channel");
  // The default is true, so a record without the flag counts as a failed call and cannot pass
  // unnoticed.
  EXPECT_FALSE(calls[0].value("is_error", true)) << calls[0].dump();

  // A browser is refused whatever its token; the live token opens an MCP session.
  const http::HeaderList live = {{"Authorization", "Bearer " + first.MCPToken}};
  http::HeaderList browser = live;
  // The only difference from the live request is the Origin header. The token is the same valid
  // one, so the 403 must come from the header.
  browser.push_back({"Origin", "http://127.0.0.1"});
  EXPECT_EQ(Post(kInitialize, browser).status, 403);
  const Posting opened = Post(kInitialize, live);
  ASSERT_EQ(opened.status, 200);
  ASSERT_FALSE(opened.session.empty());
  http::HeaderList in_session = live;
  in_session.push_back({"Mcp-Session-Id", opened.session});
  EXPECT_EQ(Post(kList, in_session).status, 200);

  // After the idle time the process ends and its token with it, also inside its MCP session.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  // Exactly the IdleTimeout given in Start.
  clock_.Advance(Seconds(1800));
  ASSERT_TRUE(Eventually([&] { return !r.validToken(first.MCPToken); }));
  // This MCP session was opened while the token was valid. The 401 shows that the token is checked
  // on each request and not just at initialize.
  EXPECT_EQ(Post(kList, in_session).status, 401);
  EXPECT_EQ(Post(kInitialize, live).status, 401);

  // The next turn resumes the session with a new token.
  r.Observe(FromAlice("again"));
  ASSERT_TRUE(AwaitPosts(2));
  specs = spy_.Specs();
  ASSERT_EQ(specs.size(), 2u);
  // The conversation carries on under its old session id, while the token is new for each process.
  EXPECT_EQ(specs[1].Resume, first.SessionID);
  EXPECT_NE(specs[1].MCPToken, first.MCPToken);
  starts = Record("start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_THAT(starts[1]["args"], Contains("--resume"));
  calls = Record("call");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[1].value("is_error", true)) << calls[1].dump();
}

// One script reads two direct messages in turn: Alice's, then Bob's. The owner may read both,
// while Bob, who is in From but not in Owners, is refused the first and allowed the second.
TEST_F(EndpointTest, GuestTurnsReadOnlyTheGuestsChannels) {
  const std::string bob = server_->SeedUser("bob@example.com", "Bob");
  const std::string guests = server_->SeedWorkspace("Guests", "guests", {{self_, 3}, {bob, 1}});
  const std::string bob_dm = server_->SeedChannel(guests, 3, "", {self_, bob});
  Script("read\ncall read_channel {\"channel_id\":\"" + dm_ +
         "\"}\ncall read_channel {\"channel_id\":\"" + bob_dm + "\"}\nresult done\n");
  struct Case {
    std::string name;
    hub::Arrival arrival;
    bool others_dm_refused;
  };
  const std::vector<Case> cases = {
      {"owner", FromAlice("hello"), false},
      {"listed guest",
       {.ChannelID = bob_dm, .AuthorID = bob, .Text = "hi", .ClientMsgID = "m-bob"},
       true},
  };
  Responder& r = Start({"alice@example.com"}, {"alice@example.com", "bob@example.com"});
  size_t posts = 0, seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    r.Observe(c.arrival);
    ASSERT_TRUE(AwaitPosts(++posts));
    const auto calls = Record("call");
    // Both turns write to one record file and each adds two calls, so seen is the offset of the
    // current turn: entries 0 and 1 belong to the owner, 2 and 3 to the guest.
    ASSERT_EQ(calls.size(), seen + 2);
    // The direct message between the co-worker and the owner, then the guest's own.
    EXPECT_EQ(calls[seen].value("is_error", false), c.others_dm_refused) << calls[seen].dump();
    EXPECT_FALSE(calls[seen + 1].value("is_error", true)) << calls[seen + 1].dump();
    seen = calls.size();
  }
}

TEST_F(EndpointTest, WithoutOwnersNobodyApproves) {
  Script("read\nresult fine\n");
  // Alice is listed in From, so she is answered, but with no owners there is nobody to ask for
  // permission.
  Responder& r = Start({}, {"alice@example.com"});
  r.Observe(FromAlice("hello"));
  ASSERT_TRUE(AwaitPosts(1));
  const auto starts = Record("start");
  ASSERT_EQ(starts.size(), 1u);
  const auto args = starts[0]["args"].get<std::vector<std::string>>();
  EXPECT_EQ(OptionValue(args, "--permission-prompts"), "none");
}

TEST_F(EndpointTest, MailConversationsGetNoBuiltInOrReadingTools) {
  Script("read\ncall read_channel {\"channel_id\":\"" + dm_ + "\"}\nresult letter\n");
  Responder& r = Start({"alice@example.com"}, {});
  // Puts a mail turn straight into the queue, without a mailbox. The first argument is the
  // conversation's key, the same form that ALetterIsAnsweredThroughTheMailbox finds in the Spec's
  // ChannelID.
  r.enqueue("mail:bob@example.com",
            turn{.author = {.Email = "bob@example.com"}, .kind = Kind::kMail, .raw = "Hi there"});
  ASSERT_TRUE(Eventually([&] { return Record("call").size() == 1; }));
  const auto starts = Record("start");
  ASSERT_EQ(starts.size(), 1u);
  const auto args = starts[0]["args"].get<std::vector<std::string>>();
  // The option must be present with an empty value. Were it left out, OptionValue would return
  // none and the comparison would fail.
  EXPECT_EQ(OptionValue(args, "--tools"), "");
  const auto call = Record("call")[0];
  // The tool is not there: the call is refused.
  EXPECT_TRUE(call.value("is_error", false) || call.contains("error")) << call.dump();
  EXPECT_THAT(spy_.Specs().at(0).SystemPrompt, HasSubstr("Each user turn is an e-mail"));
}

// What the owners' desktop is told about approval requests.
class Desktop {
 public:
  void Attach(Options& o) {
    o.ApprovalTimeout = Seconds(600);
    // The callbacks arrive on the responder's threads while the test reads, hence the lock. They
    // only append, which meets the rule that showing a request must not block.
    o.OnPermission = [this](const Request& r) {
      std::lock_guard lock(mu_);
      shown_.push_back(r);
    };
    o.OnPermissionDone = [this](const std::string& id) {
      std::lock_guard lock(mu_);
      gone_.push_back(id);
    };
  }
  // The nth request shown (from 1), once it is.
  std::optional<Request> Shown(size_t n) {
    std::optional<Request> out;
    Eventually([&] {
      std::lock_guard lock(mu_);
      if (shown_.size() >= n) out = shown_[n - 1];
      return out.has_value();
    });
    return out;
  }
  std::vector<std::string> Gone() {
    std::lock_guard lock(mu_);
    return gone_;
  }

 private:
  std::mutex mu_;
  std::vector<Request> shown_;     // guarded by mu_
  std::vector<std::string> gone_;  // guarded by mu_
};

// Claude Code asks through the approve tool; the owner answers in the chat, a colleague's yes
// decides nothing.
TEST_F(EndpointTest, ApprovalsAnsweredInTheChat) {
  const std::string bob = server_->SeedUser("bob@example.com", "Bob");
  server_->SeedWorkspace("Guests", "guests", {{self_, 3}, {bob, 1}});
  // The agent waits on each permission line until it is decided, so the second request appears
  // only after the first has been answered.
  Script(
      "read\n"
      "permission Bash {\"command\":\"ls -la\",\"description\":\"list the files\"}\n"
      "permission Bash {\"command\":\"rm -rf /tmp/scratch\"}\n"
      "result done\n");
  Desktop desktop;
  tweak_ = [&](Options& o) { desktop.Attach(o); };
  Responder& r = Start({"alice@example.com"}, {});
  r.Observe(FromAlice("tidy up please"));

  const auto first = desktop.Shown(1);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->ChannelID, dm_);
  EXPECT_EQ(first->Tool, "Bash");
  ASSERT_TRUE(AwaitPosts(1));
  const std::string asked = noting_->Posts()[0];
  EXPECT_THAT(asked, HasSubstr("I'd like to use `Bash`:\n```\nls -la\n```\n"));
  EXPECT_THAT(asked, HasSubstr("\"description\": \"list the files\""));
  EXPECT_THAT(asked,
              HasSubstr("@alice — reply `allow " + first->ID + "` or `deny " + first->ID + "`."));
  // The first answer names the request by its id; the later "no" carries none and applies to the
  // request still waiting in that channel.
  r.Observe(FromAlice("allow " + first->ID));

  const auto second = desktop.Shown(2);
  ASSERT_TRUE(second.has_value());
  // Bob is no owner: his yes is swallowed and the owner's no that follows decides.
  r.Observe({.ChannelID = dm_, .AuthorID = bob, .Text = "yes", .ClientMsgID = "m-bob"});
  r.Observe(FromAlice("no"));

  ASSERT_TRUE(Eventually([&] { return Record("call").size() == 2; }));
  ASSERT_TRUE(AwaitPosts(3));
  EXPECT_EQ(noting_->Posts()[2], "done");
  // The three are the two permission messages and the final "done".
  EXPECT_EQ(noting_->Posts().size(), 3u);  // none of the answers was answered
  const auto calls = Record("call");
  for (const auto& call : calls) {
    EXPECT_EQ(call["tool"], "approve");
    EXPECT_FALSE(call.value("is_error", true)) << call.dump();
  }
  // The input goes back unchanged, members in the order they came.
  EXPECT_EQ(
      calls[0]["result"].get<std::string>(),
      R"({"behavior":"allow","updatedInput":{"command":"ls -la","description":"list the files"}})");
  EXPECT_EQ(json::parse(calls[1]["result"].get<std::string>()),
            (json{{"behavior", "deny"}, {"message", std::string(kOwnerDenied)}}));
  EXPECT_THAT(desktop.Gone(), ::testing::ElementsAre(first->ID, second->ID));
  // A request that has been decided has left the registry, so a late decision finds nothing and
  // returns false.
  EXPECT_FALSE(r.Decide(second->ID, true));
}

// Claude Code ending while it waits for an answer takes its request away.
TEST_F(EndpointTest, TheAgentEndingMidWaitClosesItsRequest) {
  Script("read\npermission Bash {\"command\":\"make\"}\nresult never\n");
  Desktop desktop;
  tweak_ = [&](Options& o) { desktop.Attach(o); };
  Responder& r = Start({"alice@example.com"}, {});
  r.Observe(FromAlice("build it"));
  const auto req = desktop.Shown(1);
  ASSERT_TRUE(req.has_value());
  const auto starts = Record("start");
  ASSERT_EQ(starts.size(), 1u);
  // SIGKILL cannot be caught, so the process gets no chance to withdraw its request; the responder
  // has to notice the end by itself.
  ASSERT_EQ(::kill(starts[0]["pid"].get<pid_t>(), SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return !desktop.Gone().empty(); }));
  EXPECT_THAT(desktop.Gone(), ::testing::ElementsAre(req->ID));
  EXPECT_FALSE(r.Decide(req->ID, true));
  // The turn ends with the sentence for an unfinished answer, after the permission message.
  ASSERT_TRUE(AwaitPosts(2));
  // Post 0 is the permission message, so the closing sentence is post 1. The scripted "never" must
  // not appear.
  EXPECT_EQ(noting_->Posts()[1], kUnfinished);
}

// A desk whose screen is always the same picture.
class StillDesk : public Desk {
 public:
  agent::desktop::Result Act(const Context&, std::string_view name, std::string_view) override {
    std::lock_guard lock(mu_);
    acts_.emplace_back(name);
    // Only a screenshot returns an image, the first four bytes of a PNG signature. An action such
    // as "type" returns none, so a picture that comes with it must have been taken by a further
    // screenshot.
    if (name == "screenshot") return {.Image = {0x89, 'P', 'N', 'G'}};
    return {};
  }
  void Idle() override {}
  Result<> Ready(const Context&) override { return Ok(); }
  std::vector<std::string> Acts() const {
    std::lock_guard lock(mu_);
    return acts_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> acts_;  // guarded by mu_
};

// Keeps channel, caption and thread parent of each screenshot and drops the picture. The returned
// ids count from 1, so a later entry's thread parent shows which post it hangs under.
class NotedScreens : public Screens {
 public:
  Result<std::string> PostScreenshot(const Context&, std::string_view channel_id,
                                     std::string_view caption, std::string_view thread_parent,
                                     std::span<const uint8_t>) override {
    std::lock_guard lock(mu_);
    shots_.push_back({std::string(channel_id), std::string(caption), std::string(thread_parent)});
    return "shot-" + std::to_string(shots_.size());
  }
  std::vector<std::vector<std::string>> Shots() const {
    std::lock_guard lock(mu_);
    return shots_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> shots_;  // guarded by mu_
};

// The conversation's agent hands a task over; the operator, a restricted session of its own,
// looks at the screen and types; the channel gets the screenshots and the operator's answer.
TEST_F(EndpointTest, AComputerTaskEndToEnd) {
  auto desk = std::make_shared<StillDesk>();
  auto screens = std::make_shared<NotedScreens>();
  computer_ = Computer{.Desk = desk, .Screens = screens};
  // Names both files outright, so that the conversation's agent and the operator share one script
  // and one record.
  claude_.Env = {"FAKE_CLAUDE_SCRIPT=" + dir_.Path("fake-claude.script"),
                 "FAKE_CLAUDE_RECORD=" + dir_.Path("fake-claude.record")};
  // Both agents run this script, and each if-arg or unless-arg line decides whether the line after
  // it applies. The process with --restricted does the two computer calls; the other one hands the
  // task over.
  Script(
      "read\n"
      "unless-arg --restricted\n"
      "call use_computer {\"task\":\"Type hello into the search box\"}\n"
      "if-arg --restricted\n"
      "call computer {\"action\":\"screenshot\"}\n"
      "if-arg --restricted\n"
      "call computer {\"action\":\"type\",\"text\":\"hello\"}\n"
      "if-arg --restricted\n"
      "result Typed hello.\n"
      "unless-arg --restricted\n"
      "result Asked my computer.\n");
  Responder& r = Start({"alice@example.com"}, {});
  r.Observe(FromAlice("please search"));
  ASSERT_TRUE(AwaitPosts(2));
  // One use_computer call from the conversation's agent and two computer calls from the operator.
  // The two answers may be posted in either order, so they are compared unordered.
  ASSERT_TRUE(Eventually([&] { return Record("call").size() == 3; }));
  EXPECT_THAT(noting_->Posts(),
              ::testing::UnorderedElementsAre("Asked my computer.", "Typed hello."));

  // The operator's argument list: no built-in tools, restricted, our server's tools alone.
  const auto starts = Record("start");
  ASSERT_EQ(starts.size(), 2u);
  // The two processes may be recorded in either order, so the operator is picked out by its
  // --restricted argument.
  const json& op =
      starts[0]["args"].dump().find("--restricted") != std::string::npos ? starts[0] : starts[1];
  const auto args = op["args"].get<std::vector<std::string>>();
  EXPECT_EQ(OptionValue(args, "--tools"), "");
  auto allowed = std::find(args.begin(), args.end(), "--allowedTools");
  ASSERT_TRUE(allowed != args.end() && allowed + 1 != args.end());
  EXPECT_EQ(*(allowed + 1), "mcp__vostrel");
  // The value must be the only one: what follows is the next option or the end. The streamed text
  // is evaluated only on failure, so the end iterator is never dereferenced.
  EXPECT_TRUE(allowed + 2 == args.end() || (allowed + 2)->starts_with("--")) << *(allowed + 2);

  // A screenshot, then typing answered with a fresh picture.
  const auto calls = Record("call");
  std::vector<json> computer;
  for (const auto& c : calls) {
    // Leaves out the use_computer call, which shares the record and may fall anywhere among the
    // others.
    if (c["tool"] == "computer") computer.push_back(c);
  }
  ASSERT_EQ(computer.size(), 2u);
  for (const auto& c : computer) {
    EXPECT_FALSE(c.value("is_error", true)) << c.dump();
    EXPECT_EQ(c["images"], json::array({"image/png"})) << c.dump();
  }
  EXPECT_EQ(computer[1]["result"], "Done.");
  // The agent asked for two actions, yet the desk saw three: the last screenshot is the fresh
  // picture returned with the typing.
  EXPECT_THAT(desk->Acts(), ::testing::ElementsAre("screenshot", "type", "screenshot"));

  // The first screenshot with its caption at once, the newest in its thread at the end.
  const std::vector<std::vector<std::string>> want = {
      {dm_, "Working on this on my computer: Type hello into the search box", ""},
      {dm_, "", "shot-1"}};
  EXPECT_EQ(screens->Shots(), want);
}

// The mailbox client over the agent API stand-in.
class ClientMail : public MailSource {
 public:
  explicit ClientMail(const std::string& url)
      : client_(mailbox::Client::New(url, Secret(std::vector<uint8_t>{'k', 'e', 'y'}))) {}
  Result<std::vector<mailbox::Message>> Pending(const Context& ctx, int limit) override {
    return client_.Pending(ctx, limit);
  }
  Result<> Reply(const Context& ctx, std::string_view id, std::string_view text) override {
    return client_.Reply(ctx, id, text);
  }

 private:
  mailbox::Client client_;
};

TEST_F(EndpointTest, ALetterIsAnsweredThroughTheMailbox) {
  agentfakes::AgentAPI api;
  api.AddLetter("L1", {{"from", "bob@example.com"},
                       {"subject", "Question"},
                       {"body", "Is the build green?"},
                       {"truncated", false},
                       {"received_at", "2026-12-17T09:00:00Z"}});
  ClientMail mail(api.URL());
  Script("tools\nread\nresult   Dear Bob, it is green.\n");
  // Nothing is observed or queued by the test; the responder finds the letter through the mail
  // source by itself.
  Start({"alice@example.com"}, {}, [&](Options& o) { o.Mail = &mail; });
  ASSERT_TRUE(Eventually([&] { return api.Replies().contains("L1"); }));
  // The blanks that precede the text in the script are not part of the reply.
  EXPECT_EQ(api.Replies().at("L1"), "Dear Bob, it is green.");
  const auto starts = Record("start");
  ASSERT_EQ(starts.size(), 1u);
  const auto args = starts[0]["args"].get<std::vector<std::string>>();
  EXPECT_EQ(OptionValue(args, "--tools"), "");
  const auto tools = Record("tools");
  ASSERT_EQ(tools.size(), 1u);
  const auto names = tools[0]["names"].get<std::vector<std::string>>();
  EXPECT_THAT(names, Contains("list_mail"));
  // The agent can list mail but has no tool to answer it: its final text is what becomes the
  // reply. The chat reading tools are missing too.
  for (const char* absent : {"reply_to_mail", "read_channel", "search_messages", "list_channels"})
    EXPECT_THAT(names, Not(Contains(absent)));
  const auto inputs = Record("input");
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_THAT(inputs[0]["line"].get<std::string>(), HasSubstr("Is the build green?"));
  EXPECT_EQ(spy_.Specs().at(0).ChannelID, "mail:bob@example.com");
}

TEST_F(EndpointTest, ALetterWhoseAgentFailsThreeTimesIsGivenUp) {
  agentfakes::AgentAPI api;
  api.AddLetter("L2", {{"from", "carol@example.com"}, {"subject", "Hi"}, {"body", "Hello"}});
  ClientMail mail(api.URL());
  // The agent takes its input and then exits with a code and no result, so each attempt is
  // recorded as one input and produces no reply.
  Script("read\nexit 3\n");
  Responder& r = Start({"alice@example.com"}, {}, [&](Options& o) { o.Mail = &mail; });
  // The letter is busy while an attempt runs, so passes are made until three attempts began.
  ASSERT_TRUE(Eventually([&] {
    r.CheckMail();
    return Record("input").size() >= 3;
  }));
  // Each later pass asks the mailbox again; none takes the letter up.
  const auto listed = [&] {
    size_t n = 0;
    // The comparison adds 1 for each GET and 0 otherwise; replies use another method and are not
    // counted.
    for (const auto& s : api.Requests()) n += s.method == "GET";
    return n;
  };
  const size_t before = listed();
  ASSERT_TRUE(Eventually([&] {
    r.CheckMail();
    // Well over thirty further listings give a fourth attempt ample chance to show. With 5 before,
    // for example, the loop runs until there are at least 36.
    return listed() > before + 30;
  }));
  // Closing first ends work still under way, so the exact count below cannot be taken too early.
  r.Close();
  EXPECT_EQ(Record("input").size(), 3u);
  EXPECT_TRUE(api.Replies().empty());
}

// Comments of one thread go to one session in order; each answer is posted in the thread for
// the comment's author, and an empty answer posts nothing.
TEST_F(EndpointTest, CommentsOfAThreadAreAnsweredInOrder) {
  testing::FakeSuite suite;
  json feed = json::array();
  const std::vector<std::pair<std::string, std::string>> comments = {
      {"c1", "@helper what is left?"},
      {"c2", "@helper and the tests?"},
      {"c3", "@helper thanks"},
      {"c4", "@helper one more thing"}};
  int second = 1;
  for (const auto& [id, body] : comments) {
    // c1 has no parent and is the root; the others name c1, so all four belong to the conversation
    // "comment:c1". The counter gives them rising times, 01 to 04, and its single digit suits no
    // more than nine comments.
    feed.push_back({{"id", id},
                    {"document_id", "doc-1"},
                    {"document_title", "Plan"},
                    {"parent_id", id == "c1" ? json(nullptr) : json("c1")},
                    {"author_name", "Alice"},
                    {"author_email", "alice@example.com"},
                    {"body", body},
                    {"created_at", "2099-01-01T00:00:0" + std::to_string(second++) + "Z"},
                    {"mentioned", false}});
  }
  // The first answer carries a line of text after the JSON array, which the responder has to cope
  // with. The second is an empty list, so it brings no new comments.
  suite.Feed({{feed.dump() + "\n(4 new comments)", false}, {"[]", false}});
  // Four reads and four results in one process. The third result is empty, which is why four turns
  // lead to only three add_comment calls.
  Script("read\nresult First\nread\nresult Second\nread\nresult\nread\nresult Fourth\n");
  Start({"alice@example.com"}, {}, [&](Options& o) { o.Suite = &suite; });
  ASSERT_TRUE(suite.AwaitCalls("add_comment", 3));
  const auto calls = suite.Calls("add_comment");
  std::vector<json> args;
  for (const auto& c : calls) {
    EXPECT_EQ(c.requester, "alice@example.com");
    args.push_back(json::parse(c.args));
  }
  // Each answer hangs under the thread's root c1, also those to c2 and c4. Comparing parsed values
  // makes the order of the members irrelevant.
  EXPECT_EQ(args, (std::vector<json>{
                      {{"body", "First"}, {"document_id", "doc-1"}, {"parent_id", "c1"}},
                      {{"body", "Second"}, {"document_id", "doc-1"}, {"parent_id", "c1"}},
                      {{"body", "Fourth"}, {"document_id", "doc-1"}, {"parent_id", "c1"}}}));
  EXPECT_EQ(Record("start").size(), 1u);
  const auto inputs = Record("input");
  // The thanks in c3 did reach the agent as a turn of its own; only its empty answer was held
  // back.
  ASSERT_EQ(inputs.size(), 4u);
  for (size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_THAT(inputs[i]["line"].get<std::string>(), HasSubstr(comments[i].second));
  }
  EXPECT_EQ(spy_.Specs().at(0).ChannelID, "comment:c1");
  // Answers to comments go to the document alone, and nothing appears in the chat.
  EXPECT_TRUE(noting_->Posts().empty());
}

}  // namespace
}  // namespace vostrel::bridge::respond
