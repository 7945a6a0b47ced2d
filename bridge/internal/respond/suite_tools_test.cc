// The suite's tools in a conversation, and who may use the tools that act.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "bridge/internal/respond/approvals.h"
#include "bridge/internal/respond/responder.h"
#include "bridge/internal/respond/testing/fakes.h"
#include "bridge/internal/respond/testing/tools.h"
#include "mcp/server.h"

namespace vostrel::bridge::respond {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using testing::FakeSuite;
using ::testing::IsEmpty;
using testing::kBob;
using testing::kOwner;
using testing::kSelf;
using testing::RecordingDesktop;
using testing::RecordingHub;
using testing::ScriptedAgent;

// Both raw strings join into one schema with a required string id. With ReadOnly set, the handler
// from addSuiteTools never reaches mayAct.
const agent::suite::Tool kRead{.Name = "read_doc",
                               .Description = "Reads a document.",
                               .InputSchema = R"({"type":"object","properties":{"id":{"type":)"
                                              R"("string"}},"required":["id"]})",
                               .ReadOnly = true};
// No schema and no ReadOnly: the tool is offered with the plain object schema, and each call has
// to pass mayAct first.
const agent::suite::Tool kEdit{.Name = "edit_doc", .Description = "Edits a document."};

// The fakes are shared by every Responder a test starts, so calls and permission requests add up
// over a whole test. Members are destroyed in reverse order, so r_, declared last, goes before the
// fakes it points to.
class SuiteToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& p : {kSelf, kOwner, kBob}) hub_.AddPerson(p);
    hub_.AddChannel({.ID = "dm-1", .Kind = "dm"});
    // The list is only fetched when ServerFor runs, so a test can still replace it after this.
    suite_.SetTools(std::vector{kRead, kEdit});
  }
  void TearDown() override {
    // r_ is null when a test never called Start. A test may also have closed it already, so Close
    // has to bear a second call.
    if (r_) r_->Close();
  }
  // A second Start destroys the Responder before it, so a reference from an earlier call must not
  // be used afterwards.
  Responder& Start(std::vector<std::string> owners) {
    r_ = Responder::New(Options{.Hub = &hub_,
                                .Agent = &agent_,
                                .Owners = std::move(owners),
                                .From = {kOwner.Email, kBob.Email},
                                .TurnTimeout = Seconds(600),
                                .IdleTimeout = Seconds(1800),
                                .ApprovalTimeout = Seconds(600),
                                .Log = log::Logger(sink_),
                                .OnPermission = desktop_.OnPermission(),
                                .Suite = &suite_,
                                .clock = &clock_});
    return *r_;
  }
  // A fresh tool server for the conversation, with the chat's own whoami on it.
  std::shared_ptr<mcp::Server> ServerFor(const std::shared_ptr<Responder::conversation>& c) {
    auto s = std::make_shared<mcp::Server>(mcp::ServerConfig{});
    // whoami has to be on the server before addSuiteTools, which reads the names already there to
    // decide which suite tools to skip.
    s->AddRawTool({.name = "whoami"},
                  [](const Context&, std::string_view) { return mcp::CallResult::Text("me"); });
    r_->addSuiteTools(s, c);
    return s;
  }

  FakeClock clock_;
  std::shared_ptr<log::RecordingSink> sink_ = std::make_shared<log::RecordingSink>();
  RecordingHub hub_{kSelf.UserID, kSelf.Email};
  ScriptedAgent agent_;
  FakeSuite suite_;
  // The calls made for the agent; the comment loop's own calls (harness-marked) left out.
  std::vector<FakeSuite::Called> AgentCalls() const {
    std::vector<FakeSuite::Called> out;
    for (auto& c : suite_.Calls()) {
      // Calls returns a copy, so moving out of its elements leaves the fake's own record whole.
      if (!c.harness) out.push_back(std::move(c));
    }
    return out;
  }
  RecordingDesktop desktop_;
  std::unique_ptr<Responder> r_;
};

TEST_F(SuiteToolsTest, OfferedAsTheSuiteListsThem) {
  // Of these six, approve and join_call clash with the responder's own names and whoami with the
  // tool ServerFor added. The schema of bad_schema is valid JSON but an array, so it is replaced
  // and the tool is kept.
  suite_.SetTools(std::vector<agent::suite::Tool>{
      kRead,
      kEdit,
      {.Name = "approve", .Description = "not ours"},
      {.Name = "bad_schema", .InputSchema = "[1, 2]"},
      {.Name = "whoami", .Description = "Brevin's idea of you", .ReadOnly = true},
      {.Name = "join_call"},
  });
  Responder& r = Start({kOwner.Email});
  auto server = ServerFor(r.conversationFor("dm-1"));
  // Exact equality holds because nothing advances the fake clock between the listing and this
  // check.
  EXPECT_EQ(suite_.ToolsDeadline(), clock_.Now() + Seconds(20));

  const auto tools = server->Tools();
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t.name);
  EXPECT_THAT(names, ElementsAre("whoami", "read_doc", "edit_doc", "bad_schema"));
  EXPECT_EQ(tools[0].description, "");  // the chat's own whoami stays
  EXPECT_EQ(tools[1].description, kRead.Description);
  EXPECT_EQ(json::parse(tools[1].input_schema), json::parse(kRead.InputSchema));
  EXPECT_EQ(tools[1].annotations.read_only_hint, true);
  // edit_doc comes with an empty schema, which does not parse; bad_schema below parses but is no
  // object. Both end as the plain one.
  EXPECT_EQ(json::parse(tools[2].input_schema), (json{{"type", "object"}}));
  EXPECT_EQ(tools[2].annotations.read_only_hint, false);
  EXPECT_EQ(json::parse(tools[3].input_schema), (json{{"type", "object"}}));

  std::vector<std::string> skipped;
  for (const auto& rec : sink_->Matching("not offering a document tool")) {
    EXPECT_EQ(rec.level, log::Level::kWarn);
    EXPECT_EQ(rec.Get("channel_id"), "dm-1");
    skipped.push_back(rec.Get("tool"));
  }
  EXPECT_THAT(skipped, ElementsAre("approve", "whoami", "join_call"));
  // Calling the tool shows that the handler, too, is still the chat's and not the suite's.
  EXPECT_EQ(testing::CallTool(*server, Context::Background(), "whoami", "").JoinedText(), "me");
}

TEST_F(SuiteToolsTest, TheAgentIsToldAboutTheSuite) {
  suite_.SetNotes({"Brevin documents belong to the person you act for."});
  Responder& r = Start({kOwner.Email});
  r.enqueue("dm-1", {.author = kOwner, .text = "write it up"});
  // The post follows the agent's reply, so by then the session's Spec is recorded and at(0) below
  // finds it.
  ASSERT_TRUE(hub_.AwaitPosts(1));
  const std::string prompt = agent_.Starts().at(0).SystemPrompt;
  EXPECT_THAT(prompt, ::testing::HasSubstr("Your documents tools are on the vostrel server"));
  EXPECT_THAT(prompt, ::testing::HasSubstr("Brevin documents belong to the person you act for."));
}

TEST_F(SuiteToolsTest, AFailingListLeavesTheChatTools) {
  suite_.SetTools(Error::Sentinel("garvel: this co-worker's connection is turned off"));
  Responder& r = Start({kOwner.Email});
  auto server = ServerFor(r.conversationFor("dm-1"));
  // addSuiteTools returns as soon as the listing fails, which leaves just whoami.
  ASSERT_EQ(server->Tools().size(), 1u);
  const auto lines = sink_->Matching("documents unavailable for this session");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::kWarn);
  EXPECT_EQ(lines[0].Get("channel_id"), "dm-1");
  EXPECT_EQ(lines[0].Get("error"), "garvel: this co-worker's connection is turned off");
}

// Each call acts for the person the conversation answers, who must be somebody the suite can
// trust; the arguments and the connector's verdict pass through unchanged.
TEST_F(SuiteToolsTest, CallsActForTheConversationsPerson) {
  // answering is the address the conversation is set to answer; requester is what the suite must
  // be given. They differ only for mail, where the handler passes an empty requester.
  struct Case {
    const char* name;
    std::string key;
    Kind kind;
    std::string answering;
    std::string requester;
    bool fails = false;
  };
  const std::vector<Case> cases = {
      {"chat", "dm-1", Kind::kChat, kBob.Email, kBob.Email},
      {"comment", "comment:thread-9", Kind::kComment, "carol@example.com", "carol@example.com"},
      {"mail", "mail:mallory@evil.example", Kind::kMail, "mallory@evil.example", ""},
      {"failing call", "dm-1", Kind::kChat, kOwner.Email, kOwner.Email, true},
  };
  Responder& r = Start({kOwner.Email});
  // The unknown field and the nested null would show up any filtering or rewriting of the
  // arguments on the way.
  const std::string args = R"({"id":"doc-1","extra":[1,{"a":null}]})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew each round, since the fake keeps a tool's result until it is replaced.
    suite_.SetResult("read_doc", c.fails ? "suite: document not found" : "the text", c.fails);
    auto conv = r.conversationFor(c.key);
    conv->kind = c.kind;
    // kOther does for all cases: read_doc is read-only, so standing is not consulted.
    r.setAnswering(conv, "", c.answering, Standing::kOther);
    auto server = ServerFor(conv);
    const auto result = testing::CallTool(*server, Context::Background(), "read_doc", args);
    EXPECT_EQ(result.is_error, c.fails);
    EXPECT_EQ(result.JoinedText(), c.fails ? "suite: document not found" : "the text");
    const auto calls = AgentCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().requester, c.requester);
    EXPECT_EQ(calls.back().tool, "read_doc");
    EXPECT_EQ(json::parse(calls.back().args), json::parse(args));
  }
}

// What a turn's standing lets the suite's tools do.
TEST_F(SuiteToolsTest, StandingDecidesWhoActs) {
  // kRuns reaches the suite without a request, kAsks does so after an approval on the desktop, and
  // kRefused gives an error with neither request nor call.
  enum Outcome { kRuns, kAsks, kRefused };
  struct Case {
    Standing standing;
    bool acting;
    bool owners;
    Outcome want;
    std::string_view refusal = {};
  };
  // Three standings, reading or acting, with or without owners: twelve cases. Reading runs in all
  // six of its cases. Acting runs for kOwner even with no owners configured, asks for kOther only
  // when there is an owner to ask, and is refused for kWriteUp either way.
  const std::vector<Case> cases = {
      {Standing::kOwner, false, true, kRuns},
      {Standing::kOwner, false, false, kRuns},
      {Standing::kOwner, true, true, kRuns},
      {Standing::kOwner, true, false, kRuns},
      {Standing::kOther, false, true, kRuns},
      {Standing::kOther, false, false, kRuns},
      {Standing::kOther, true, true, kAsks},
      {Standing::kOther, true, false, kRefused, kNoOwnersRefused},
      {Standing::kWriteUp, false, true, kRuns},
      {Standing::kWriteUp, false, false, kRuns},
      {Standing::kWriteUp, true, true, kRefused, kWriteUpRefused},
      {Standing::kWriteUp, true, false, kRefused, kWriteUpRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "standing " << static_cast<int>(c.standing)
                                      << (c.acting ? " acting" : " reading")
                                      << (c.owners ? " with owners" : " without owners"));
    // Owners are fixed when a Responder is made, so each case needs its own.
    Responder& r = Start(c.owners ? std::vector{kOwner.Email} : std::vector<std::string>{});
    auto conv = r.conversationFor("dm-1");
    // The person is the same in every case, so only the standing can account for the outcome.
    r.setAnswering(conv, kBob.UserID, kBob.Email, c.standing);
    auto server = ServerFor(conv);
    // Counts from before the call, because earlier cases have left their own calls and requests in
    // the shared fakes.
    const size_t calls = AgentCalls().size();
    const size_t asked = desktop_.Requests().size();
    const std::string tool = c.acting ? kEdit.Name : kRead.Name;
    // An asking call blocks until Decide, which this thread has to make, so the call runs on
    // another one. The future is declared after everything the lambda refers to, and its
    // destructor waits for the call, so an early return leaves no dangling reference.
    auto result = std::async(std::launch::async, [&] {
      return testing::CallTool(*server, Context::Background(&clock_), tool, R"({"id":"d"})");
    });
    if (c.want == kAsks) {
      // AwaitRequest counts from 1 over the whole test: with asked at 0, it waits for request 1.
      const auto req = desktop_.AwaitRequest(asked + 1);
      ASSERT_TRUE(req.has_value());
      EXPECT_EQ(req->Tool, tool);
      EXPECT_EQ(req->Input, R"({"id":"d"})");
      EXPECT_TRUE(r.Decide(req->ID, true));
    }
    const auto got = result.get();
    // Read after the call has finished, so a request made where none is wanted is counted too.
    EXPECT_EQ(desktop_.Requests().size(), asked + (c.want == kAsks ? 1 : 0));
    if (c.want == kRefused) {
      EXPECT_TRUE(got.is_error);
      EXPECT_EQ(got.JoinedText(), c.refusal);
      EXPECT_EQ(AgentCalls().size(), calls);
    } else {
      EXPECT_FALSE(got.is_error) << got.JoinedText();
      ASSERT_EQ(AgentCalls().size(), calls + 1);
      EXPECT_EQ(AgentCalls().back().tool, tool);
    }
    r.Close();
  }
}

// A turn answers the owners only when every message of its batch is an owner's: the address
// that became an owner's between two messages of one person still makes the turn ask.
TEST_F(SuiteToolsTest, ABatchWithANonOwnersMessageAsks) {
  Responder& r = Start({kOwner.Email});
  // Holding the first prompt keeps its turn open, so the next two messages queue up behind it and
  // form one batch.
  agent_.Hold();
  r.enqueue("dm-1", {.author = kOwner, .text = "first"});
  // Without this wait the later messages could join the first turn's batch.
  ASSERT_TRUE(agent_.AwaitPrompts(1));
  // One user id with two addresses, of which only the second is an owner's.
  const hub::Person before{.UserID = "u-dan", .Email = "dan@example.com"};
  const hub::Person after{.UserID = "u-dan", .Email = kOwner.Email};
  r.enqueue("dm-1", {.author = before, .text = "second"});
  r.enqueue("dm-1", {.author = after, .text = "third"});
  auto conv = r.conversationFor("dm-1");
  const Context ctx = Context::Background(&clock_);

  // The owner's own turn acts without asking.
  EXPECT_EQ(r.mayAct(ctx, conv, "use_computer", "{}"), std::nullopt);
  EXPECT_EQ(desktop_.Requests().size(), 0u);

  // One permit ends the first turn. The hold stays on, so the second prompt waits in turn and its
  // batch is the one being answered when mayAct is called below.
  agent_.Let();
  ASSERT_TRUE(agent_.AwaitPrompts(2));
  // Had the two messages become separate turns, this prompt would hold only "second".
  ASSERT_THAT(agent_.Prompts()[1], ::testing::HasSubstr("third"));
  auto acted = std::async(std::launch::async, [&] {
    return r.mayAct(ctx, conv, "use_computer", R"({"task":"book a room"})");
  });
  const auto req = desktop_.AwaitRequest(1);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->Tool, "use_computer");
  // Decide returns true because the request was still open; the false passed in is the denial,
  // which mayAct hands back as its refusal text.
  EXPECT_TRUE(r.Decide(req->ID, false));
  EXPECT_EQ(acted.get(), std::string(kOwnerDenied));
  // Lets the second prompt return instead of waiting for its context to end.
  agent_.Unhold();
}

}  // namespace
}  // namespace vostrel::bridge::respond
