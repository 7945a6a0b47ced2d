// Calls on a fake call hook: joining from the tools, on invitations and on direct-message calls,
// the voice mind, and the write-up after the call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/random.h"
#include "base/testing/eventually.h"
#include "bridge/internal/respond/responder.h"
#include "bridge/internal/respond/testing/fakes.h"
#include "bridge/internal/respond/testing/tools.h"
#include "mcp/jsonrpc.h"
#include "mcp/server.h"

namespace vostrel::bridge::respond {
namespace {

using testing::Answered;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kListed;
using testing::kOtherBot;
using testing::kOwner;
using testing::kSelf;
using testing::kStranger;
using ::testing::Not;
using testing::Posted;
using testing::RecordingHub;
using testing::Script;
using testing::ScriptedAgent;
using testkit::Eventually;

// Spelled out again rather than shared with calls.cc, so a change to what people read has to be
// made here too.
constexpr std::string_view kEncrypted =
    "this call is end-to-end encrypted, and I can't join encrypted calls yet";

// Puts the channel id into the URL, which lets a test tell from FakeHook::Joins which
// conversation's call was joined.
class FakeHuddles : public Huddles {
 public:
  void Encrypted(bool e2ee) {
    std::lock_guard lock(mu_);
    e2ee_ = e2ee;
  }
  Result<HuddleGrant> HuddleToken(const Context&, std::string_view channel_id) override {
    std::lock_guard lock(mu_);
    return HuddleGrant{.URL = "wss://rtc.test/" + std::string(channel_id),
                       .Token = Secret(std::vector<uint8_t>{'t', 'o', 'k'}),
                       .E2EE = e2ee_};
  }

 private:
  std::mutex mu_;
  bool e2ee_ = false;  // guarded by mu_
};

// A call that lasts until it is left, then ends with the transcript the test gave it.
class FakeCall : public liveCall {
 public:
  explicit FakeCall(std::vector<CallLine> lines) : lines_(std::move(lines)) {}
  // The first reason stands and later calls change nothing. The reason doubles as the "ended"
  // flag, so leaving with an empty string would not end the call.
  void Leave(const std::string& reason) override {
    {
      std::lock_guard lock(mu_);
      if (!reason_.empty()) return;
      reason_ = reason;
    }
    cv_.notify_all();
  }
  // Can be called again after the end and gives the same result, since neither the lines nor the
  // reason change any more.
  std::pair<std::vector<CallLine>, std::string> Wait() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !reason_.empty(); });
    return {lines_, reason_};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const std::vector<CallLine> lines_;
  std::string reason_;  // guarded by mu_; set once the call has ended
};

// The call hook: notes each join and can be held.
class FakeHook {
 public:
  // The returned function keeps a pointer to this object, so the FakeHook has to outlive the
  // responder it is given to.
  JoinLiveFunc Func() {
    return [this](const Context&, const std::string& url, const Secret&,
                  const std::vector<std::string>& names, const Calls&,
                  MindFunc mind) -> Result<std::shared_ptr<liveCall>> {
      std::unique_lock lock(mu_);
      // Noted before the wait on held_, so AwaitJoins can return while the join is still in
      // progress. A test can then act in the middle of a join.
      joins_.push_back(url);
      names_ = names;
      mind_ = std::move(mind);
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_; });
      // The lines are copied at this point: a transcript set after the join goes to the next call,
      // not to this one.
      call_ = std::make_shared<FakeCall>(lines_);
      return std::shared_ptr<liveCall>(call_);
    };
  }
  void Hold(bool held) {
    {
      std::lock_guard lock(mu_);
      held_ = held;
    }
    cv_.notify_all();
  }
  void Transcript(std::vector<CallLine> lines) {
    std::lock_guard lock(mu_);
    lines_ = std::move(lines);
  }
  // Counts joins since the fixture was made, not since the last wait, so callers pass a running
  // total. False after ten seconds without enough of them.
  bool AwaitJoins(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return joins_.size() >= n; });
  }
  std::vector<std::string> Joins() const {
    std::lock_guard lock(mu_);
    return joins_;
  }
  std::vector<std::string> Names() const {
    std::lock_guard lock(mu_);
    return names_;
  }
  // Lets a test play the participant's part and call the mind directly with windows of its own.
  MindFunc Mind() const {
    std::lock_guard lock(mu_);
    return mind_;
  }
  // Null until a join has got past the hold. Joins() grows earlier than that, so AwaitJoins alone
  // does not mean there is a call here.
  std::shared_ptr<FakeCall> Call() const {
    std::lock_guard lock(mu_);
    return call_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> joins_;  // guarded by mu_; each join's URL
  std::vector<std::string> names_;  // guarded by mu_; of the latest join
  MindFunc mind_;                   // guarded by mu_; of the latest join
  std::shared_ptr<FakeCall> call_;  // guarded by mu_; the latest call
  std::vector<CallLine> lines_;     // guarded by mu_; what the next call ends with
  bool held_ = false;               // guarded by mu_
};

// Runs a real Responder against fakes for the hub, the agent, the call tokens and the join
// function, so the slot, the permissions and the write-up are the code under test.
class CallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& p : {kSelf, kOwner, kListed, kStranger, kOtherBot}) hub_.AddPerson(p);
    hub_.AddChannel({.ID = "general", .Name = "general", .Kind = "public", .MemberCount = 9});
    hub_.AddChannel({.ID = "dm-1", .Kind = "dm", .MemberCount = 2});
  }
  // A failed assertion can leave the hook held. It is released first, since a join stuck in the
  // hook could keep Close waiting.
  void TearDown() override {
    hook_.Hold(false);
    if (r_) r_->Close();
  }
  // Replaces the responder but keeps the fakes and the log, so counts go on adding up when a test
  // starts more than one. Another hub can be passed for tests about the co-worker's own identity.
  Responder& Start(Hub* hub = nullptr) {
    r_ = Responder::New({.Hub = hub ? hub : &hub_,
                         .Agent = &agent_,
                         .MCPURL = "http://127.0.0.1:1/agent/mcp",
                         .Owners = {kOwner.Email},
                         .From = {kListed.Email},
                         .TurnTimeout = Seconds(600),
                         .IdleTimeout = Seconds(1800),
                         .ApprovalTimeout = Seconds(600),
                         .Log = log::Logger(sink_),
                         // The owners' desktop allows whatever it is asked at once.
                         .OnPermission =
                             [this](const Request& q) {
                               // Counted before the answer is given, so a test that has seen the
                               // join also sees the question that came before it.
                               asked_.fetch_add(1);
                               r_->Decide(q.ID, true);
                             },
                         .Calls = respond::Calls{},
                         .Huddles = &huddles_,
                         .JoinLive = hook_.Func(),
                         .clock = &clock_,
                         .random = random_.get()});
    return *r_;
  }
  // Puts the conversation in the state of answering the owner, so a tool call finds a requester
  // without a turn having run. A different standing changes the standing alone; the id and address
  // stay the owner's.
  std::shared_ptr<Responder::conversation> Conversation(const std::string& key,
                                                        Standing standing = Standing::kOwner) {
    auto c = r_->conversationFor(key);
    r_->setAnswering(c, kOwner.UserID, kOwner.Email, standing);
    return c;
  }
  // Calls one of the conversation's call tools.
  Answered Tool(const std::shared_ptr<Responder::conversation>& c, const std::string& name) {
    // A new server for each call is enough: the call slot lives in the responder, so a leave
    // through one server finds the join made through another.
    auto server = std::make_shared<mcp::Server>(mcp::ServerConfig{});
    r_->addCallTools(server, c);
    return testing::Ask(*server, name);
  }
  size_t Logged(std::string_view message) const { return sink_->Matching(message).size(); }
  bool AwaitLogged(std::string_view message) const {
    return Eventually([&] { return Logged(message) > 0; });
  }

  FakeClock clock_;
  std::unique_ptr<SecureRandom> random_ = NewDeterministicRandom(5);
  std::shared_ptr<log::RecordingSink> sink_ = std::make_shared<log::RecordingSink>();
  RecordingHub hub_{kSelf.UserID, kSelf.Email};
  ScriptedAgent agent_;
  FakeHuddles huddles_;
  FakeHook hook_;
  // Declared after the clock, hub, agent and hook it points to, so it is destroyed before them.
  std::unique_ptr<Responder> r_;
  std::atomic<int> asked_{0};  // requests shown on the owners' desktop
};

const std::string kNotice =
    "🎙️ I'm in the call. While I'm in it, what's said is transcribed by ElevenLabs and I "
    "answer "
    "when someone says my name. I'll post notes here when it ends. Ask me to leave, here or in "
    "the call, at any time.";

// Covers blank input, surrounding spaces, two words, and an address, which has no space and so
// stays whole.
TEST(SpokenNames, FullNameThenFirstWord) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{{"  ", {}},
                                         {" Ada ", {"Ada"}},
                                         {"Ada Bot", {"Ada Bot", "Ada"}},
                                         {"ada.bot@example.com", {"ada.bot@example.com"}}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(spokenNames(c.in), c.want);
  }
}

// Follows the slot through its states: free, reserved by a join in progress, holding a call, and
// free again after the call has ended.
TEST_F(CallsTest, JoinAndLeaveFromTheTools) {
  Start();
  auto general = Conversation("general");
  auto dm = Conversation("dm-1");
  EXPECT_EQ(Tool(general, "leave_call"),
            (Answered{"You are not in this conversation's call.", true}));

  // While the first join is still under way.
  hook_.Hold(true);
  Answered first;
  // On a thread of its own because the held hook blocks the tool call until Hold(false).
  std::thread joining([&] { first = Tool(general, "join_call"); });
  // From here the slot is reserved but has no call in it, which is the state the next cases are
  // about.
  ASSERT_TRUE(hook_.AwaitJoins(1));
  const std::string busy =
      "you are already in a call in another conversation; say so, and that you can join this one "
      "when it ends";
  struct Case {
    std::string name;
    std::shared_ptr<Responder::conversation> c;
    std::string tool;
    Answered want;
  };
  // Leaving is refused even in the conversation that is joining, since there is no call to leave
  // yet.
  const std::vector<Case> joining_cases = {
      {"same conversation", general, "join_call", {"You are already in this call.", false}},
      {"another conversation", dm, "join_call", {busy, true}},
      {"leave while joining",
       general,
       "leave_call",
       {"You are not in this conversation's call.", true}},
  };
  for (const auto& c : joining_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Tool(c.c, c.tool), c.want);
  }
  hook_.Hold(false);
  // After this the thread is done with first and it can be read.
  joining.join();
  EXPECT_THAT(first.text, HasSubstr("Joining now."));
  EXPECT_FALSE(first.error);
  EXPECT_EQ(hook_.Joins(), std::vector<std::string>{"wss://rtc.test/general"});
  EXPECT_EQ(hook_.Names(), (std::vector<std::string>{"Ada Bot", "Ada"}));
  // Exactly one post: the notice went out once, and the refused attempts posted nothing.
  EXPECT_THAT(hub_.Posts(), ElementsAre(Posted{"general", kNotice}));

  // The order matters: "leave" comes last, as the cases before it need the call to be up.
  const std::vector<Case> in_call_cases = {
      {"same conversation", general, "join_call", {"You are already in this call.", false}},
      {"another conversation", dm, "join_call", {busy, true}},
      {"leave elsewhere", dm, "leave_call", {"You are not in this conversation's call.", true}},
      {"leave",
       general,
       "leave_call",
       {"Left the call. The notes will follow here once the transcript is written up.", false}},
  };
  for (const auto& c : in_call_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Tool(c.c, c.tool), c.want);
  }
  // Nobody else spoke: the sentence, no turn, and the next call can be joined.
  ASSERT_TRUE(hub_.AwaitPosts(2));
  // The transcript is empty, so the fixed sentence is posted in place of a write-up turn.
  EXPECT_EQ(hub_.Posts()[1].text,
            "I've left the call. Nobody spoke while I was in it, so there's nothing to write up.");
  // The slot is freed before that sentence is posted, so the direct message can be joined now.
  ASSERT_TRUE(Eventually([&] { return Tool(dm, "join_call").text.starts_with("Joining now."); }));
  // Only the voice sessions were prompted or started: no write-up turn.
  EXPECT_THAT(agent_.Prompts(), IsEmpty());
  for (const auto& spec : agent_.Starts()) {
    EXPECT_TRUE(spec.NoTools);
    // The fixture's call settings name no model, so this is the default.
    EXPECT_EQ(spec.Model, "haiku");
    EXPECT_THAT(spec.ChannelID, HasSubstr("#call"));
  }
}

// The refusal comes before the voice session is started and before the hook is called, which is
// why both lists are empty at the end.
TEST_F(CallsTest, EncryptedCallsAreRefused) {
  huddles_.Encrypted(true);
  Start();
  auto [text, is_error] = Tool(Conversation("general"), "join_call");
  // The tool's answer wraps the reason for the model, while the post in the direct message below
  // is the bare sentence for people.
  EXPECT_EQ(text, "joining the call failed: " + std::string(kEncrypted) + ". Say so plainly");
  EXPECT_TRUE(is_error);
  // On somebody's behalf the channel is told.
  r_->Invited("dm-1", kOwner.UserID);
  ASSERT_TRUE(hub_.AwaitPosts(1));
  EXPECT_THAT(hub_.Posts(), ElementsAre(Posted{"dm-1", std::string(kEncrypted)}));
  EXPECT_THAT(hook_.Joins(), IsEmpty());
  EXPECT_THAT(agent_.Starts(), IsEmpty());
}

// Both sources of a name are empty here, the person's record and the hub's own address. With an
// address alone, the co-worker would answer to that.
TEST_F(CallsTest, AnAgentWithoutANameDoesNotJoin) {
  RecordingHub nameless{"u-x", ""};
  nameless.AddChannel({.ID = "general", .Name = "general", .Kind = "public"});
  nameless.AddPerson({.UserID = "u-x"});
  Start(&nameless);
  auto [text, is_error] = Tool(Conversation("general"), "join_call");
  EXPECT_EQ(text, "joining the call failed: I have no name to answer to in a call. Say so plainly");
  EXPECT_TRUE(is_error);
  EXPECT_THAT(hook_.Joins(), IsEmpty());
}

// Goes through the kinds of inviter in turn. The log is the signal for when the background task
// has decided, as Invited itself returns nothing.
TEST_F(CallsTest, InvitationsAreFollowedForThoseItAnswers) {
  struct Case {
    std::string name;
    std::string inviter;
    bool joined;
    bool asked;  // the owners were asked first
  };
  const std::vector<Case> cases = {
      {"an agent", kOtherBot.UserID, false, false},
      {"an unknown user", "u-nobody", false, false},
      {"someone outside the list", kStranger.UserID, false, false},
      {"a listed non-owner, once the owners allow it", kListed.UserID, true, true},
      {"an owner", kOwner.UserID, true, false},
  };
  Start();
  size_t joins = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the invitation, because the log keeps the refusals of the earlier cases too.
    const size_t logged = Logged("not joining a call");
    const int asked = asked_.load();
    r_->Invited("general", c.inviter);
    if (c.joined) {
      ASSERT_TRUE(hook_.AwaitJoins(++joins));
      EXPECT_EQ(asked_.load(), asked + (c.asked ? 1 : 0));
      // Waited for before Call() is used: the hook notes the join first and makes the call
      // afterwards.
      ASSERT_TRUE(Eventually([&] { return Logged("joined a call") == joins; }));
      hook_.Call()->Leave("done");
      // "call ended" is logged after the slot is freed. Without this wait the next invitation to
      // the same channel could be answered with "already in this call" and not join.
      ASSERT_TRUE(Eventually([&] { return Logged("call ended") == joins; }));
    } else {
      ASSERT_TRUE(Eventually([&] { return Logged("not joining a call") > logged; }));
      EXPECT_EQ(hook_.Joins().size(), joins);
    }
  }
}

// One join out of five reports: a public channel is passed over, then a call the co-worker is
// already in, then the end of that call; the fourth report is a new call, and the fifth repeats
// it.
TEST_F(CallsTest, DirectMessageCallsAreJoinedOnce) {
  Start();
  r_->HuddleChanged("general", true, {kOwner.UserID + ".1"});
  r_->HuddleChanged("dm-1", true, {kSelf.UserID + ".9", kOwner.UserID + ".1"});  // in already
  // Needed for the next report to count: the one before marked dm-1 as active even though nothing
  // was joined.
  r_->HuddleChanged("dm-1", false, {});
  r_->HuddleChanged("dm-1", true, {kOwner.UserID + ".1"});
  ASSERT_TRUE(hook_.AwaitJoins(1));
  r_->HuddleChanged("dm-1", true, {kOwner.UserID + ".1"});  // the same call again
  ASSERT_TRUE(AwaitLogged("joined a call"));
  EXPECT_EQ(hook_.Joins(), std::vector<std::string>{"wss://rtc.test/dm-1"});
}

TEST_F(CallsTest, TheWriteUpProposesAndDoesNotAct) {
  // Set before the join, since the fake call takes its lines when it is made.
  hook_.Transcript({{.Speaker = "Olga", .Text = "Ada, book the room", .Number = 1},
                    {.Self = true, .Text = "I'll do it after the call.", .Number = 2}});
  // Keeps the write-up turn running, so that a tool can be tried in the middle of it.
  agent_.Hold();
  Start();
  auto general = Conversation("general");
  ASSERT_FALSE(Tool(general, "join_call").error);
  ASSERT_FALSE(Tool(general, "leave_call").error);
  // The mind is not called in this test, so the first prompt is the write-up.
  ASSERT_TRUE(agent_.AwaitPrompts(1));
  const std::string prompt = agent_.Prompts()[0];
  EXPECT_THAT(prompt, HasSubstr("proposed follow-ups for people to confirm in the chat"));
  // The other person's line keeps its speaker's name, and the co-worker's own becomes "You".
  EXPECT_THAT(prompt, HasSubstr("\nOlga: Ada, book the room\nYou: I'll do it after the call.\n"));
  // While the write-up runs, an acting tool is refused and starts nothing.
  const Answered refused = Tool(general, "join_call");
  EXPECT_TRUE(refused.error);
  EXPECT_THAT(refused.text, HasSubstr("write-up"));
  // Still the one join from before: the refusal came before the hook was reached.
  EXPECT_EQ(hook_.Joins().size(), 1u);
  agent_.Unhold();
  // The first post is the notice of joining, the second the reply to the write-up prompt.
  ASSERT_TRUE(hub_.AwaitPosts(2));
  EXPECT_EQ(hub_.Posts()[1], (Posted{"general", "ok"}));  // the notes
}

// The participant hands over its newest 80 lines each time; every line of the others reaches the
// voice session exactly once, repeats included.
TEST_F(CallsTest, TheMindHandsEachLineOnce) {
  agent_.SetScript({.reply = Reply{.Text = "Sure."}});
  Start();
  ASSERT_FALSE(Tool(Conversation("general"), "join_call").error);
  MindFunc mind = hook_.Mind();
  ASSERT_TRUE(mind);
  std::vector<CallLine> all;
  // Numbering from 1 matches the mind's starting count of 0.
  for (int64_t n = 1; n <= 90; ++n) {
    // The same words over and over, and every fifth line the agent's own.
    all.push_back({.Speaker = n % 5 == 0 ? "" : "Olga",
                   .Self = n % 5 == 0,
                   .Text = n % 5 == 0 ? "Noted." : (n % 2 ? "again" : "line " + std::to_string(n)),
                   .Number = n});
  }
  // Windows of 1 to 10, 6 to 85, 11 to 90 and 11 to 90 again. The new lines in them are 1 to 10,
  // 11 to 85, 86 to 90 and none.
  for (size_t upto : {10u, 85u, 90u, 90u}) {
    const size_t from = upto > 80 ? upto - 80 : 0;
    auto said =
        mind(Context::Background(), std::vector<CallLine>(all.begin() + from, all.begin() + upto));
    ASSERT_TRUE(said.has_value());
    EXPECT_EQ(*said, "Sure.");
  }
  const auto prompts = agent_.Prompts();
  // A window with nothing new still makes a prompt, because somebody has said the name again.
  ASSERT_EQ(prompts.size(), 4u);
  size_t agains = 0, numbered = 0;
  for (const auto& p : prompts) {
    EXPECT_THAT(p, Not(HasSubstr("Noted.")));
    // Counts occurrences, not prompts, as one prompt holds many such lines.
    for (size_t at = p.find("Olga: again\n"); at != std::string::npos;
         at = p.find("Olga: again\n", at + 1)) {
      ++agains;
    }
    for (size_t at = p.find("Olga: line "); at != std::string::npos;
         at = p.find("Olga: line ", at + 1)) {
      ++numbered;
    }
  }
  // Lines 1..90: 72 of the others, half of them odd-numbered repeats of "again".
  EXPECT_EQ(agains + numbered, 72u);
  // 45 of the numbers 1 to 90 are odd, and 9 of those (5, 15, up to 85) are the agent's own lines,
  // which leaves 36.
  EXPECT_EQ(agains, 36u);
  EXPECT_THAT(prompts[3], Not(HasSubstr("Olga:")));  // nothing new since the last prompt
}

// The tool and the invitation want different conversations, and either may take the slot first.
// The test doesn't care which, as long as the hook is called once a round.
TEST_F(CallsTest, AJoinRacingAnInvitationJoinsOnce) {
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    Start();
    auto general = Conversation("general");
    const size_t before = hook_.Joins().size();
    // The result is dropped: it is an error whenever the invitation got there first.
    std::thread tool([&] { (void)Tool(general, "join_call"); });
    r_->Invited("dm-1", kOwner.UserID);
    tool.join();
    // Whichever came second was told the co-worker is busy.
    ASSERT_TRUE(Eventually([&] {
      // Just the invitation writes these two messages, one of them a round, whether it won or
      // lost. The log is kept between rounds, so after round i there are i + 1.
      return Logged("joined a call") + Logged("could not join a call") == size_t(i) + 1;
    }));
    // Ends this round's call and its tasks before the joins are counted and the next responder
    // starts.
    r_->Close();
    EXPECT_EQ(hook_.Joins().size(), before + 1);
    r_.reset();
  }
}

}  // namespace
}  // namespace vostrel::bridge::respond
