/*
 * Drives a real responder against a recording chat hub, a scripted agent and a clock that moves
 * only by hand, and checks who gets an answer, how waiting messages are batched, what is posted,
 * and how sessions and tokens start and end. A typical test holds the agent, queues turns, waits
 * until a prompt has arrived, releases the agent and then reads the recorded prompts, posts and
 * starts. Turns run on the responder's own threads, so a test has to wait for an event before it
 * reads its results or takes the next step that depends on it. Intake decisions and text helpers
 * are called directly and need no waiting.
 */
#include "bridge/internal/respond/responder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/random.h"
#include "base/scope_guard.h"
#include "base/testing/matchers.h"
#include "base/text.h"
#include "bridge/internal/respond/testing/fakes.h"

namespace vostrel::bridge::respond {

using text::TrimSpace;
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kBob;
using testing::kGuest;
using testing::kOtherBot;
using testing::kOwner;
using testing::kSelf;
using ::testing::Not;
using testing::Posted;
using testing::RecordingHub;
using testing::Script;
using testing::ScriptedAgent;

// Owns everything the responder borrows by plain pointer, fresh for each test. The intake and turn
// threads use these objects until the responder is closed, so none of them may go away before
// that.
class ResponderTest : public ::testing::Test {
 protected:
  // Static and given the hub, so that a test which builds hubs of its own can fill them with the
  // same people and channels.
  static void Populate(RecordingHub& h) {
    for (const auto& p : {kSelf, kOwner, kBob, kGuest, kOtherBot}) h.AddPerson(p);
    h.AddChannel({.ID = "general", .Name = "general", .Kind = "public"});
    for (const char* id : {"dm-1", "dm-2", "dm-3", "dm-4"}) h.AddChannel({.ID = id, .Kind = "dm"});
  }
  void SetUp() override { Populate(hub_); }
  // Closing joins the responder's threads before any member is destroyed. The pointer is null when
  // a test has already reset the responder.
  void TearDown() override {
    if (r_) r_->Close();
  }

  // One owner and an empty From list, so by default only the owner may ask. There is no mailbox
  // and no suite, so neither the mail loop nor the comment loop has work.
  Options Defaults() {
    return {.Hub = &hub_,
            .Agent = &agent_,
            .Tools =
                [this](const ToolScope& scope) {
                  // Runs while a session starts, on a thread of the responder, and several
                  // sessions may start at once; the test's own reads take the same lock.
                  std::lock_guard lock(scopes_mu_);
                  scopes_.push_back(scope.kind);
                  return std::shared_ptr<mcp::Server>();
                },
            .MCPURL = "http://127.0.0.1:1/agent/mcp",
            .Dir = "/work",
            .Owners = {kOwner.Email},
            .TurnTimeout = Seconds(600),
            .IdleTimeout = Seconds(1800),
            .ApprovalTimeout = Seconds(600),
            .Log = log::Logger(sink_),
            .clock = &clock_,
            .random = random_.get()};
  }
  Responder& Start(Options o) {
    // The new responder is built before the old one is destroyed, and a reference returned by an
    // earlier call is dead afterwards. Loops must therefore use only the latest one.
    r_ = Responder::New(std::move(o));
    return *r_;
  }
  Responder& Start() { return Start(Defaults()); }

  // Such a turn goes straight to enqueue, past the inbox and the checks in consider, so the tests
  // of queueing don't depend on who may ask.
  static turn T(const hub::Person& p, std::string text) {
    return {.author = p, .text = std::move(text)};
  }
  size_t Logged(std::string_view message) const { return sink_->Matching(message).size(); }
  // Real polling for a line another thread writes; never a stand-in for the clock.
  bool AwaitLogged(std::string_view message) const {
    // Gives up after 10000 sleeps of at least 1 ms, so after ten seconds or more; a line that is
    // already there costs no sleep.
    for (int i = 0; i < 10000 && Logged(message) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Looks once more, so a line written during the last sleep still counts.
    return Logged(message) > 0;
  }

  // Time-outs of 600 s and 1800 s pass at once when a test advances this clock, and never by
  // themselves.
  FakeClock clock_;
  std::unique_ptr<SecureRandom> random_ = NewDeterministicRandom(7);
  std::shared_ptr<log::RecordingSink> sink_ = std::make_shared<log::RecordingSink>();
  RecordingHub hub_{kSelf.UserID, kSelf.Email};
  ScriptedAgent agent_;
  std::mutex scopes_mu_;
  std::vector<Kind> scopes_;  // guarded by scopes_mu_
  // Declared last and so destroyed first, while the hub, agent, clock and random source it points
  // to still exist.
  std::unique_ptr<Responder> r_;
};

// The intake's decisions: who is answered, and where a mention is needed.
TEST_F(ResponderTest, ConsiderDecidesWhatIsAnswered) {
  struct Case {
    const char* name;
    std::vector<std::string> owners;
    std::vector<std::string> from;
    hub::Arrival a;
    bool answered;
    const char* log = nullptr;  // a line the decision writes
  };
  const std::vector<std::string> owners = {kOwner.Email};
  // A direct message needs no mention, a channel does. Mentions are looked for as lower-cased
  // substrings: "@ADA.BOTty" contains "@ada.bot" and "x@adabot" contains "@adabot", so both count,
  // while the same names without "@" do not. A non-empty From replaces the owners as the list of
  // people answered, which is why an owner missing from it is turned away.
  const std::vector<Case> cases = {
      {"own message",
       owners,
       {},
       {.ChannelID = "dm-1", .AuthorID = kSelf.UserID, .Text = "hi"},
       false},
      {"another agent",
       owners,
       {kOtherBot.Email},
       {.ChannelID = "dm-1", .AuthorID = kOtherBot.UserID, .Text = "hi"},
       false},
      {"blank without files",
       owners,
       {},
       {.ChannelID = "dm-1", .AuthorID = kOwner.UserID, .Text = " \n\t "},
       false},
      {"files only in a direct message",
       owners,
       {},
       {.ChannelID = "dm-1", .AuthorID = kOwner.UserID, .Text = " ", .HasFiles = true},
       true},
      {"unknown author",
       owners,
       {},
       {.ChannelID = "dm-1", .AuthorID = "u-nobody", .Text = "hi"},
       false,
       "not answering an unknown author"},
      {"From in other case with blanks",
       {},
       {"  BOB@Example.COM "},
       {.ChannelID = "dm-1", .AuthorID = kBob.UserID, .Text = "hi"},
       true},
      {"From leaves out an owner",
       owners,
       {kBob.Email},
       {.ChannelID = "dm-1", .AuthorID = kOwner.UserID, .Text = "hi"},
       false,
       "not answering: sender not in BRIDGE_RESPOND_FROM"},
      {"empty From: an owner",
       owners,
       {},
       {.ChannelID = "dm-1", .AuthorID = kOwner.UserID, .Text = "hi"},
       true},
      {"empty From: an unlisted guest",
       owners,
       {},
       {.ChannelID = "dm-1", .AuthorID = kGuest.UserID, .Text = "hi"},
       false,
       "not answering: sender not in BRIDGE_RESPOND_FROM"},
      {"listed guest",
       owners,
       {kGuest.Email},
       {.ChannelID = "dm-1", .AuthorID = kGuest.UserID, .Text = "hi"},
       true},
      {"no lists", {}, {}, {.ChannelID = "dm-1", .AuthorID = kOwner.UserID, .Text = "hi"}, false},
      {"longer mention, other case",
       owners,
       {},
       {.ChannelID = "general", .AuthorID = kOwner.UserID, .Text = "ask @ADA.BOTty please"},
       true},
      {"name with blanks",
       owners,
       {},
       {.ChannelID = "general", .AuthorID = kOwner.UserID, .Text = "@Ada Bot, look"},
       true},
      {"name without blanks",
       owners,
       {},
       {.ChannelID = "general", .AuthorID = kOwner.UserID, .Text = "x@adabot"},
       true},
      {"no mention in a channel",
       owners,
       {},
       {.ChannelID = "general", .AuthorID = kOwner.UserID, .Text = "Ada Bot, adabot, ada.bot"},
       false},
      {"unknown channel",
       owners,
       {},
       {.ChannelID = "gone", .AuthorID = kOwner.UserID, .Text = "hi"},
       false,
       "could not resolve channel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink is shared by all cases, and the checks below count lines exactly, so lines of the
    // previous case must go first.
    sink_->Clear();
    Options o = Defaults();
    o.Owners = c.owners;
    o.From = c.from;
    Responder& r = Start(o);
    // Called on the test's own thread, so the decision comes back directly and no agent session is
    // involved.
    const auto got = r.consider(c.a);
    EXPECT_EQ(got.has_value(), c.answered);
    if (got) {
      // The queued text is the trimmed one. The message with only files has the text " ", which
      // becomes empty, and is still answered because its files flag is set.
      EXPECT_EQ(got->text, std::string(TrimSpace(c.a.Text)));
      EXPECT_EQ(got->files, c.a.HasFiles);
    }
    if (c.log) {
      EXPECT_EQ(Logged(c.log), 1u);
    }
    // Expected once when both lists are empty, as in the "no lists" case, and not at all when
    // either list has an entry.
    EXPECT_EQ(Logged("nobody will be answered"), c.owners.empty() && c.from.empty() ? 1u : 0u);
    r.Close();
  }
}

TEST(Addressing, MentionsAndFolding) {
  // The part of the address before "@" comes first, then the trimmed name with its inner blanks
  // kept, then the name with all blanks removed. Both blanks inside "Ada  Bot" survive in the
  // second text.
  EXPECT_THAT(mentions("ada.bot@example.com", " Ada  Bot "),
              ElementsAre("@ada.bot", "@ada  bot", "@adabot"));
  // Without an "@" the address yields no mention, and an empty name adds none; a bare "@" must not
  // come out, since it would match any message holding one.
  EXPECT_THAT(mentions("no-at-sign", ""), IsEmpty());
  EXPECT_THAT(mentions("x@y", ""), ElementsAre("@x"));
  struct Case {
    std::vector<std::string> list;
    std::string value;
    bool want;
  };
  // Both sides are trimmed before they are compared. In the last row both become empty and match,
  // so the list check alone would let a blank address through, and mayAsk has to refuse it itself.
  const std::vector<Case> cases = {
      {{"a@b.c"}, " A@B.C\t", true},
      {{"  STRASSE@x.de "}, "straße@x.de", true},  // full folding: ß is ss
      {{"ÉLAN@x.fr"}, "élan@x.fr", true},
      {{"a@b.c"}, "a@b.cd", false},
      {{}, "a@b.c", false},
      {{""}, "  ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(containsFold(c.list, c.value), c.want);
  }
  // Nobody is answered for an empty address, even with an empty entry in a list.
  EXPECT_FALSE(mayAsk({""}, {}, " "));
}

TEST_F(ResponderTest, MessagesOfOnePersonDuringATurnMakeOneNextTurn) {
  Responder& r = Start();
  // Keeps the first turn running, so that the next three messages pile up in the queue behind it.
  agent_.Hold();
  r.enqueue("dm-1", T(kOwner, "first"));
  // Without this wait the later messages could be queued before the first batch is taken and join
  // it, giving one prompt of four messages.
  ASSERT_TRUE(agent_.AwaitPrompts(1));
  for (const char* text : {"two", "three", "four"}) r.enqueue("dm-1", T(kOwner, text));
  agent_.Unhold();
  ASSERT_TRUE(agent_.AwaitPrompts(2));
  ASSERT_TRUE(hub_.AwaitPosts(2));
  const auto prompts = agent_.Prompts();
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_THAT(prompts[0], HasSubstr("New message in a direct message"));
  EXPECT_THAT(prompts[1], HasSubstr("3 new messages in a direct message (channel_id dm-1)"));
  for (const char* text : {"two", "three", "four"}) EXPECT_THAT(prompts[1], HasSubstr(text));
  EXPECT_THAT(hub_.Posts(), ElementsAre(Posted{"dm-1", "ok"}, Posted{"dm-1", "ok"}));
  EXPECT_EQ(agent_.Starts().size(), 1u);  // one session for both turns
}

TEST_F(ResponderTest, TwoAuthorsGetTwoTurnsInOrder) {
  Options o = Defaults();
  o.From = {kOwner.Email, kBob.Email};
  Responder& r = Start(o);
  agent_.Hold();
  r.enqueue("general", T(kOwner, "opening"));
  ASSERT_TRUE(agent_.AwaitPrompts(1));
  r.enqueue("general", T(kBob, "bob one"));
  r.enqueue("general", T(kBob, "bob two"));
  // The queue now holds Bob, Bob, owner. A batch ends where the author changes, so the next turns
  // have two messages and one; the owner's later message neither moves ahead nor joins Bob's
  // batch, whose answer is given under Bob's standing.
  r.enqueue("general", T(kOwner, "olga again"));
  agent_.Unhold();
  ASSERT_TRUE(agent_.AwaitPrompts(3));
  ASSERT_TRUE(hub_.AwaitPosts(3));
  const auto prompts = agent_.Prompts();
  ASSERT_EQ(prompts.size(), 3u);
  EXPECT_THAT(prompts[1], HasSubstr("2 new messages in #general"));
  EXPECT_THAT(prompts[1], HasSubstr("From Bob <bob@example.com>"));
  EXPECT_THAT(prompts[1], Not(HasSubstr("Olga")));
  EXPECT_THAT(prompts[2], HasSubstr("New message in #general"));
  EXPECT_THAT(prompts[2], HasSubstr("olga again"));
}

TEST_F(ResponderTest, AtMostThreeTurnsAtOnce) {
  Responder& r = Start();
  agent_.Hold();
  // Four different conversations, so only the shared limit of kSlots can hold one of them back.
  for (const char* id : {"dm-1", "dm-2", "dm-3", "dm-4"}) r.enqueue(id, T(kOwner, id));
  ASSERT_TRUE(agent_.AwaitRunning(3));
  // The fourth turn is still waiting for a slot, so its prompt has not reached the agent.
  EXPECT_EQ(agent_.Prompts().size(), 3u);
  // One finished turn frees one slot, which is enough for the fourth prompt to arrive while the
  // other two are still held.
  agent_.Let(1);
  ASSERT_TRUE(agent_.AwaitPrompts(4));
  agent_.Unhold();
  ASSERT_TRUE(hub_.AwaitPosts(4));
  // The peak over the whole test: the fourth turn started only after a slot was given back.
  EXPECT_EQ(agent_.MaxRunning(), 3);
}

TEST_F(ResponderTest, MailTurnsGoOneAtATime) {
  Responder& r = Start();
  agent_.Hold();
  // The raw text is what the agent gets as its prompt, with no "New message" heading around it as
  // in chat.
  const turn mail1{.author = kBob, .kind = Kind::kMail, .raw = "mail one"};
  const turn mail2{.author = kBob, .kind = Kind::kMail, .raw = "mail two"};
  r.enqueue("mail:bob@example.com", mail1);
  ASSERT_TRUE(agent_.AwaitPrompts(1));
  r.enqueue("mail:bob@example.com", mail2);
  agent_.Unhold();
  ASSERT_TRUE(agent_.AwaitPrompts(2));
  EXPECT_THAT(agent_.Prompts(), ElementsAre("mail one", "mail two"));
  const auto starts = agent_.Starts();
  // Both letters use the same key, so the second turn goes to the session the first one started,
  // and the tool server is built once, for mail.
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(starts[0].NoTools);
  EXPECT_THAT(starts[0].SystemPrompt, HasSubstr("Each user turn is an e-mail"));
  std::lock_guard lock(scopes_mu_);
  EXPECT_THAT(scopes_, ElementsAre(Kind::kMail));
}

TEST_F(ResponderTest, FullInboxDropsTheArrival) {
  Responder& r = Start();
  hub_.HoldPerson(true);
  // Runs on every way out of the test, a failed assertion included, and before TearDown, whose
  // Close has to join the intake thread that is waiting in this lookup.
  ScopeGuard release([&] { hub_.HoldPerson(false); });
  const hub::Arrival a{.ChannelID = "dm-1", .AuthorID = kOwner.UserID, .Text = "hi"};
  r.Observe(a);  // taken by the intake, which then waits on the directory
  // The first arrival must have left the inbox before the loop fills it; otherwise it would still
  // take one of the 256 places and the loop's last message would be dropped.
  ASSERT_TRUE(hub_.AwaitPersonCalls(1));
  for (size_t i = 0; i < kInboxSize; ++i) r.Observe(a);
  EXPECT_EQ(Logged("too many messages waiting"), 0u);
  // One arrival is with the intake and 256 are waiting, so this one, the 258th, finds no room.
  // Observe doesn't wait for a place: it drops the message and has logged that by the time it
  // returns.
  r.Observe(a);
  const auto dropped = sink_->Matching("too many messages waiting");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].level, log::Level::kWarn);
  EXPECT_EQ(dropped[0].Get("channel_id"), "dm-1");
}

// What a turn's outcome posts.
TEST_F(ResponderTest, FailureSentences) {
  // 20 bytes, 275 blanks and 5 bytes make 300, the longest reply still read as a usage limit. One
  // blank more and the same words get the general error sentence.
  const std::string limit300 = "Usage limit reached." + std::string(275, ' ') + "Soon.";
  const std::string limit301 = "Usage limit reached." + std::string(276, ' ') + "Soon.";
  ASSERT_EQ(limit300.size(), 300u);
  struct Case {
    const char* name;
    std::optional<Error> start_error;
    Script script;
    std::optional<std::string> posted;
    bool dropped;  // the session was closed after the turn
  };
  // An error from the turn itself, or a time-out, costs the conversation its session; a reply
  // marked as failed leaves it in place. The limit sentence loses its final full stop because the
  // posted text puts it in brackets and goes on. "10m0s" is the turn time-out of 600 s.
  const std::vector<Case> cases = {
      {"start failure", Error::Sentinel("no claude"), {}, std::string(kStartFailed), false},
      {"time-out",
       std::nullopt,
       {.wait_for_end = true},
       "I ran out of time on that one (10m0s) and stopped.",
       true},
      {"other failure",
       std::nullopt,
       {.error = Error::Sentinel("pipe closed")},
       std::string(kUnfinished),
       true},
      {"usage limit sentence",
       std::nullopt,
       {.reply = Reply{.Text = "Usage limit reached. Resets at 5pm.", .Failed = true}},
       "I can't answer right now: the Claude account I run on has hit its usage limit (Usage "
       "limit reached. Resets at 5pm). Ask me again after that.",
       false},
      {"usage limit at 300 bytes",
       std::nullopt,
       {.reply = Reply{.Text = limit300, .Failed = true}},
       "I can't answer right now: the Claude account I run on has hit its usage limit (" +
           limit300.substr(0, 299) + "). Ask me again after that.",
       false},
      {"usage limit at 301 bytes",
       std::nullopt,
       {.reply = Reply{.Text = limit301, .Failed = true}},
       std::string(kAgentError),
       false},
      {"other error",
       std::nullopt,
       {.reply = Reply{.Text = "overloaded", .Failed = true}},
       std::string(kAgentError),
       false},
      {"empty reply", std::nullopt, {.reply = Reply{}}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own hub and agent, so posts start empty and session 0 is the session of
    // this case.
    RecordingHub hub(kSelf.UserID, kSelf.Email);
    Populate(hub);
    ScriptedAgent agent;
    ScopeGuard end([&] { r_.reset(); });  // before the fakes go
    if (c.start_error) agent.FailStart(*c.start_error);
    agent.SetScript(c.script);
    sink_->Clear();
    Options o = Defaults();
    o.Agent = &agent;
    o.Hub = &hub;
    Responder& r = Start(o);
    r.enqueue("dm-1", T(kOwner, "question"));
    if (c.script.wait_for_end) {
      // The turn must have begun before the clock moves, or the 600 s would pass before its
      // time-out starts to count.
      ASSERT_TRUE(agent.AwaitRunning(1));
      clock_.Advance(Seconds(600));
    }
    if (c.posted) {
      ASSERT_TRUE(hub.AwaitPosts(1));
      EXPECT_THAT(hub.Posts(), ElementsAre(Posted{"dm-1", *c.posted}));
    } else {
      // An empty reply posts nothing, so the log line is the only sign that the turn is over.
      // Closing before the check makes sure no late post can follow it.
      ASSERT_TRUE(AwaitLogged("answered"));
      r.Close();
      EXPECT_THAT(hub.Posts(), IsEmpty());
    }
    r.Close();
    if (!c.start_error) {
      // Among the cases that got a session, the time-out and the broken turn log this line; a
      // failed or empty reply counts as an answer and does not. After a failed start there is no
      // session 0 to ask about.
      EXPECT_EQ(agent.Closed(0) && Logged("the agent did not answer") == 1, c.dropped);
    }
  }
}

TEST(UsageLimit, Reading) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // Blanks around the text go, and just one full stop: "noon.." keeps its first. Neither "limit"
  // alone nor "reached" without "limit" is enough to read as a usage limit.
  const std::vector<Case> cases = {
      {"  Rate limit hit.  ", "Rate limit hit"},
      {"Limit resets at noon..", "Limit resets at noon."},
      {"limit", std::nullopt},
      {"You reached the end.", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(usageLimit(c.text), c.want);
  }
}

TEST_F(ResponderTest, IdleSessionRetiresAndTheNextTurnResumes) {
  Responder& r = Start();
  r.enqueue("dm-1", T(kOwner, "one"));
  ASSERT_TRUE(hub_.AwaitPosts(1));
  // The answer may be posted before the idle timer is set. Advancing the clock too early would
  // leave the timer a full 1800 s still to run.
  ASSERT_TRUE(clock_.WaitForTimers(1));  // the idle timer
  const Spec first = agent_.Starts().at(0);
  EXPECT_TRUE(r.validToken(first.MCPToken));
  clock_.Advance(Seconds(1800));
  ASSERT_TRUE(agent_.AwaitClosed(0));
  ASSERT_TRUE(AwaitLogged("stopped an idle session"));  // written once the token is gone
  EXPECT_FALSE(r.validToken(first.MCPToken));
  r.enqueue("dm-1", T(kOwner, "two"));
  ASSERT_TRUE(hub_.AwaitPosts(2));
  const auto starts = agent_.Starts();
  ASSERT_EQ(starts.size(), 2u);
  // A first start names a new session id and resumes nothing. The start after retirement is the
  // reverse: it resumes the first id and names none, so the conversation goes on where it stopped,
  // though with a new token.
  EXPECT_FALSE(first.SessionID.empty());
  EXPECT_TRUE(first.Resume.empty());
  EXPECT_EQ(starts[1].Resume, first.SessionID);
  EXPECT_TRUE(starts[1].SessionID.empty());
  EXPECT_NE(starts[1].MCPToken, first.MCPToken);
  // The token is 32 bytes written as 64 lower-case hex digits.
  EXPECT_EQ(first.MCPToken.size(), 64u);
  EXPECT_EQ(first.MCPToken.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(r.validToken(starts[1].MCPToken));
  EXPECT_TRUE(first.Approvals);
  EXPECT_FALSE(first.NoTools);
  EXPECT_EQ(Logged("stopped an idle session"), 1u);
}

TEST_F(ResponderTest, ATurnQueuedMeanwhileKeepsTheSession) {
  Responder& r = Start();
  agent_.Hold();
  r.enqueue("dm-1", T(kOwner, "one"));
  ASSERT_TRUE(agent_.AwaitPrompts(1));
  auto c = r.conversationFor("dm-1");
  // Retiring must notice that a drain owns the conversation and leave the session alone; otherwise
  // the running turn would lose its agent and its answer.
  r.retire(c);  // the timer's action while a drain runs
  EXPECT_FALSE(agent_.Closed(0));
  agent_.Unhold();
  ASSERT_TRUE(hub_.AwaitPosts(1));
}

TEST_F(ResponderTest, NoOwnersMeansNoApprovals) {
  Options o = Defaults();
  o.Owners = {};
  // Bob may ask, but being in From does not make him an approver, so the session starts without
  // the approval tool and its prompt says so.
  o.From = {kBob.Email};
  Responder& r = Start(o);
  r.enqueue("dm-1", T(kBob, "hi"));
  ASSERT_TRUE(hub_.AwaitPosts(1));
  EXPECT_FALSE(agent_.Starts().at(0).Approvals);
  EXPECT_THAT(agent_.Starts().at(0).SystemPrompt, HasSubstr("Nobody can approve"));
}

// The reading tools of a chat conversation read for the person the running turn answers,
// unless that person is an owner.
TEST_F(ResponderTest, ReadingIsScopedToTheRequester) {
  std::mutex mu;
  std::optional<ToolScope> scope;  // guarded by mu
  Options o = Defaults();
  o.From = {kOwner.Email, kGuest.Email};
  o.Tools = [&](const ToolScope& s) {
    std::lock_guard lock(mu);
    scope = s;
    return std::shared_ptr<mcp::Server>();
  };
  Responder& r = Start(o);
  struct Case {
    const hub::Person& who;
    std::string reads_for;
  };
  // Guest, owner, guest again on one conversation: a scope that stayed at its first value would
  // fail on the second turn, and one that stuck at the owner's full view would fail on the third.
  const std::vector<Case> cases = {{kGuest, kGuest.Email}, {kOwner, ""}, {kGuest, kGuest.Email}};
  size_t posts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who.Name);
    r.enqueue("dm-1", T(c.who, "what did they say?"));
    ASSERT_TRUE(hub_.AwaitPosts(++posts));
    std::lock_guard lock(mu);
    ASSERT_TRUE(scope.has_value());
    ASSERT_TRUE(scope->readsFor);
    // The function looks up the requester when it is called, so the same tool server gives a new
    // answer when the turn's author changes. The last requester is still recorded after the answer
    // has been posted.
    EXPECT_EQ(scope->readsFor(), c.reads_for);
  }
}

TEST_F(ResponderTest, AHeldStartDelaysNeitherIntakeNorOtherConversations) {
  Responder& r = Start();
  agent_.HoldStart("dm-1");
  r.enqueue("dm-1", T(kOwner, "slow"));
  ASSERT_TRUE(agent_.AwaitStartsEntered(1));
  r.enqueue("dm-1", T(kOwner, "queued meanwhile"));  // returns while the start is held
  r.enqueue("dm-2", T(kOwner, "fast"));
  // The post for dm-2 has to arrive while dm-1 is still held in its start, so no lock held during
  // a start may be one that other conversations need.
  ASSERT_TRUE(hub_.AwaitPosts(1));
  EXPECT_THAT(hub_.Posts(), ElementsAre(Posted{"dm-2", "ok"}));
  agent_.ReleaseStart("dm-1");
  // The message queued during the start was too late for the first batch and gets a turn of its
  // own: two answers in dm-1 and one in dm-2, from two sessions.
  ASSERT_TRUE(hub_.AwaitPosts(3));
  EXPECT_EQ(agent_.Starts().size(), 2u);
}

TEST_F(ResponderTest, CloseDuringATurnJoinsEverything) {
  Responder& r = Start();
  agent_.Hold();
  r.enqueue("dm-1", T(kOwner, "one"));
  r.enqueue("dm-2", T(kOwner, "two"));
  agent_.HoldStart("dm-3");
  r.enqueue("dm-3", T(kOwner, "three"));
  ASSERT_TRUE(agent_.AwaitRunning(2));
  // All three slots are now taken, two by running turns and one by a start that is still held,
  // since a starting session uses a slot too.
  ASSERT_TRUE(agent_.AwaitStartsEntered(3));
  r.enqueue("dm-4", T(kOwner, "four"));  // waits for one of the three slots
  // Close has to end three kinds of waiting here: a turn in progress, a session start and a wait
  // for a slot. Any one left waiting would keep it from joining that task.
  r.Close();
  EXPECT_EQ(agent_.Running(), 0);
  EXPECT_TRUE(agent_.Closed(0));
  EXPECT_TRUE(agent_.Closed(1));
  // The interrupted turns stay silent: neither a time-out nor an unfinished sentence is posted
  // once closing has begun.
  EXPECT_THAT(hub_.Posts(), IsEmpty());
  r.Close();
  r.enqueue("general", T(kOwner, "after"));
  r.Observe({.ChannelID = "dm-1", .AuthorID = kOwner.UserID, .Text = "after"});
  // Only dm-1 and dm-2 ever reached the agent. The turn waiting for a slot, and the turn and
  // arrival handed in after closing, are dropped without an error.
  EXPECT_EQ(agent_.Prompts().size(), 2u);
  EXPECT_FALSE(r.validToken(agent_.Starts().at(0).MCPToken));
}

}  // namespace
}  // namespace vostrel::bridge::respond
