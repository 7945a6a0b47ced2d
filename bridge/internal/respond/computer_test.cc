// Computer tasks and screen sharing on the fake clock, with a fake desk, fake screens and the
// scripted agent as the operator.
#include "bridge/internal/respond/computer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/screenshare/screenshare.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/random.h"
#include "base/testing/eventually.h"
#include "bridge/internal/respond/approvals.h"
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
using testing::kOwner;
using testing::kSelf;
using testing::Posted;
using testing::RecordingHub;
using testing::Script;
using testing::ScriptedAgent;
using ::testing::StartsWith;
using testkit::Eventually;

// Pictures differ in the last byte alone. FakeScreens keeps that byte as Shot::n, so a test can
// tell which picture was posted: Png(6) comes back as n = 6.
Bytes Png(uint8_t n) { return Bytes{0x89, 'P', 'N', 'G', n}; }

// A desk whose actions answer from a table and whose Ready can be held.
class FakeDesk : public Desk, public agent::screenshare::Screen {
 public:
  // Makes Ready block until its context is done. No method clears the flag, so a held task gets
  // past Ready by being cancelled and in no other way. Call it before the launch, as a Ready that
  // has already returned is not affected.
  void HoldReady() {
    std::lock_guard lock(mu_);
    hold_ready_ = true;
  }
  void FailReady(Error e) {
    std::lock_guard lock(mu_);
    ready_error_ = std::move(e);
  }
  // Keyed by action name, and a second answer for the same action replaces the first. Actions with
  // no entry get the defaults in Act.
  void Answer(std::string action, agent::desktop::Result r) {
    std::lock_guard lock(mu_);
    answers_[std::move(action)] = std::move(r);
  }
  // Returns a copy made under the lock, so a test can inspect it while a task is still adding
  // actions.
  std::vector<std::string> Acts() const {
    std::lock_guard lock(mu_);
    return acts_;
  }
  int Idles() const {
    std::lock_guard lock(mu_);
    return idles_;
  }
  // Waits in real time, up to ten seconds, whatever the fake clock says, and returns false when
  // that runs out. The flag is not reset, so once one Ready has been entered later calls return at
  // once.
  bool AwaitReadyEntered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return ready_entered_; });
  }
  std::vector<std::string> ScreenCalls() const {
    std::lock_guard lock(mu_);
    return screen_calls_;
  }

  // The action is recorded before its answer is looked up, so actions that answer with an error
  // are recorded too. Name and raw input are joined by a space, as in "screenshot {}".
  agent::desktop::Result Act(const Context&, std::string_view name,
                             std::string_view input) override {
    std::lock_guard lock(mu_);
    acts_.push_back(std::string(name) + " " + std::string(input));
    // The table is asked first, so a test could replace even the default screenshot.
    if (auto it = answers_.find(std::string(name)); it != answers_.end()) return it->second;
    // Only a screenshot carries a picture by default. Any other action without an entry gives an
    // empty result, and that is what leads the operator to say "Done." and take a screenshot
    // itself.
    if (name == "screenshot") return {.Image = Png(1)};
    return {};
  }
  void Idle() override {
    std::lock_guard lock(mu_);
    ++idles_;
  }
  Result<> Ready(const Context& ctx) override {
    // Cancelling a context does not wake a condition variable, so this hook does. It takes and
    // drops mu_ first: otherwise the cancel could fall between the predicate reading ctx.Done() as
    // false and the wait going to sleep, and the wake-up would be lost. It is declared before the
    // lock, so it is destroyed after mu_ has been released, which matters because the callback
    // needs mu_.
    auto hook = ctx.OnCancel([this] {
      { std::lock_guard lock(mu_); }
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    // Set and announced before the wait, so that AwaitReadyEntered returns while Ready is still
    // being held.
    ready_entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_ready_ || ctx.Done(); });
    // Checked first, so a cancelled context gives its own error even when Ready was not being
    // held.
    if (ctx.Done()) return ctx.Err();
    if (ready_error_) return *ready_error_;
    return Ok();
  }

  bool HandBack() override { return Note("hand_back"); }
  bool TakeOver() override { return Note("take_over"); }
  // Answers false even after TakeOver, so the code under test sees the agent in control
  // throughout; the call is still noted.
  bool TakenOver() override {
    Note("taken_over");
    return false;
  }
  // There is no viewer to hand out, so a share under test has to get by with ErrNoViewer.
  Result<agent::desktop::Viewer> Viewer(const Context&, bool) override {
    Note("viewer");
    return agent::desktop::ErrNoViewer;
  }

 private:
  // Returns true so that HandBack and TakeOver can report success in the same statement. It locks
  // mu_ itself, so a caller must not hold mu_ already.
  bool Note(std::string call) {
    std::lock_guard lock(mu_);
    screen_calls_.push_back(std::move(call));
    return true;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, agent::desktop::Result> answers_;  // guarded by mu_
  std::vector<std::string> acts_;                          // guarded by mu_
  std::vector<std::string> screen_calls_;                  // guarded by mu_
  std::optional<Error> ready_error_;                       // guarded by mu_
  bool hold_ready_ = false;                                // guarded by mu_
  bool ready_entered_ = false;                             // guarded by mu_
  int idles_ = 0;                                          // guarded by mu_
};

// One posted screenshot. parent is empty for a post in the channel itself and holds the id of the
// first post for one in its thread.
struct Shot {
  std::string channel, caption, parent;
  // The picture's last byte, or 0 when the picture was empty.
  uint8_t n = 0;
  // Lets ElementsAre compare whole shots, so channel, caption, thread and picture are all checked
  // together.
  bool operator==(const Shot&) const = default;
};

class FakeScreens : public Screens {
 public:
  // Ids count up from the number of shots stored, this one included: the first post is "msg-1".
  // The id is built under the lock, so it matches the shot's place in the list. Posting does not
  // fail here.
  Result<std::string> PostScreenshot(const Context&, std::string_view channel_id,
                                     std::string_view caption, std::string_view thread_parent,
                                     std::span<const uint8_t> png) override {
    std::lock_guard lock(mu_);
    shots_.push_back({std::string(channel_id), std::string(caption), std::string(thread_parent),
                      png.empty() ? uint8_t{0} : png.back()});
    return "msg-" + std::to_string(shots_.size());
  }
  std::vector<Shot> Shots() const {
    std::lock_guard lock(mu_);
    return shots_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Shot> shots_;  // guarded by mu_
};

// A chat that also sends controls, so that shares can start.
class ControlHub : public RecordingHub, public Controls {
 public:
  using RecordingHub::RecordingHub;
  // Keeps just the channel and the screen action. A control without a screen part is stored as
  // ACTION_UNSPECIFIED, so it still shows up in the count.
  Result<> Control(const Context&, std::string_view channel_id,
                   const payload::Control& control) override {
    std::lock_guard lock(mu_);
    controls_.push_back(
        {std::string(channel_id),
         control.screen ? control.screen->action : payload::Screen::Action::ACTION_UNSPECIFIED});
    return Ok();
  }
  // Each control's channel and screen action.
  std::vector<std::pair<std::string, payload::Screen::Action>> Sent() const {
    std::lock_guard lock(mu_);
    return controls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, payload::Screen::Action>> controls_;  // guarded by mu_
};

// The limit counts characters, not bytes: "é" takes two bytes in UTF-8, so the 200 that must stay
// whole are 400 bytes long. In the last case "x" is character 201 and gives way to "…", while
// "more" is dropped for being on the second line.
TEST(Brief, FirstLineCutByCharacters) {
  const std::string two_hundred_e = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "é";
    return s;
  }();
  struct Case {
    std::string name, in, want;
  };
  const std::vector<Case> cases = {
      {"trimmed first line", "  book a room\nfor four\n", "book a room"},
      {"200 characters stay", two_hundred_e, two_hundred_e},
      {"201 are cut", two_hundred_e + "x\nmore", two_hundred_e + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(brief(c.in), c.want);
  }
}

// Each case meets the conditions of one rule and often those of later ones, so the table fixes
// their order: stopped, out of time, operator error, failed reply, reply text, nothing to report.
// "stopped with progress", for instance, also carries an operator error and a cancelled context,
// yet reads as stopped.
TEST(ComputerAnswer, FirstMatchingRule) {
  // Its text appears in none of the wanted sentences: the chat is told that something went wrong,
  // not what.
  const Error failed = Error::Sentinel("boom");
  const Result<> live = Ok();
  const Result<> deadline = ErrDeadlineExceeded;
  const Result<> canceled = ErrCanceled;
  // The second line is there to show that sentences naming the task quote its first line alone.
  const std::string task = "Find the price\nsecond line";
  const Duration half_hour = std::chrono::minutes(30);
  struct Case {
    std::string name;
    std::optional<Error> err;
    bool stopped;
    Result<> ctx;
    Duration timeout;
    Reply reply;
    std::string want;
  };
  // The timeout is shown rounded to minutes: 90 * 60 + 20 seconds is 1h30m20s and reads 1h30m0s.
  // Reply text is kept as progress when the task was stopped, ran out of time or has a failed
  // reply, but is dropped when the operator itself failed.
  const std::vector<Case> cases = {
      {"stopped", std::nullopt, true, canceled, half_hour, {}, "Stopped, as asked."},
      {"stopped with progress",
       failed,
       true,
       canceled,
       half_hour,
       {.Text = "on page 2"},
       "Stopped, as asked.\n\nWhere I'd got to: on page 2"},
      {"out of time",
       failed,
       false,
       deadline,
       half_hour,
       {},
       "I ran out of time on this after 30m0s and stopped: Find the price"},
      {"out of time, rounded, with progress",
       failed,
       false,
       deadline,
       std::chrono::seconds(90 * 60 + 20),
       {.Text = "half done"},
       "I ran out of time on this after 1h30m0s and stopped: Find the price\n\nWhere I'd got "
       "to: half done"},
      {"operator failed",
       failed,
       false,
       live,
       half_hour,
       {.Text = "ignored"},
       "Something went wrong on my computer and I stopped before finishing: Find the price"},
      {"reply failed",
       std::nullopt,
       false,
       live,
       half_hour,
       {.Text = "stuck", .Failed = true},
       "I stopped before finishing this: Find the price\n\nWhere I'd got to: stuck"},
      {"reply text",
       std::nullopt,
       false,
       live,
       half_hour,
       {.Text = "It costs 12 EUR."},
       "It costs 12 EUR."},
      {"nothing to report",
       std::nullopt,
       false,
       live,
       half_hour,
       {},
       "I finished working on this but have nothing to report: Find the price"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(computerAnswer(task, c.err, c.stopped, c.ctx, c.timeout, c.reply), c.want);
  }
}

// With a limit of 3, the type, left_click and cursor_position calls use up the budget. The
// unreadable call and the screenshot taken after typing cost nothing, so it is the fifth call that
// is refused.
TEST(ComputerOperator, CountsActionsAndFollowsUp) {
  auto desk = std::make_shared<FakeDesk>();
  // These answers decide about the follow-up picture. One with text of its own, like the cursor
  // position, or one marked Held gets no extra screenshot. The key error must not show up at all,
  // because the limit refuses that call before the desk is asked.
  desk->Answer("cursor_position", {.Text = "X=10, Y=20"});
  desk->Answer("left_click", {.Text = "I held the computer.", .Held = true});
  desk->Answer("key", {.Text = "xdotool failed", .IsError = true});
  auto [job, cancel] = WithCancel(Context::Background());
  // Without a feed the operator still answers in full; pictures then go only into the call's
  // result.
  computerOperator op(desk, nullptr, 3, job);
  struct Step {
    std::string args;
    std::string text;
    bool is_error;
    bool image;
    std::vector<std::string> acts;  // what reached the desk
  };
  const std::vector<Step> steps = {
      {R"({"action":"type","text":"hi"})",
       "Done.",
       false,
       true,
       {R"(type {"action":"type","text":"hi"})", "screenshot {}"}},
      {R"({"action":"left_click","coordinate":[1,2]})",
       "I held the computer.",
       false,
       false,
       {R"(left_click {"action":"left_click","coordinate":[1,2]})"}},
      {"{not json", std::string(kWhichAction), true, false, {}},
      {R"({"action":"cursor_position"})",
       "X=10, Y=20",
       false,
       false,
       {R"(cursor_position {"action":"cursor_position"})"}},
      {R"({"action":"key","text":"ctrl+l"})",
       "That is the most actions one task may take (3). "
       "Stop now and say how far you got and what is left.",
       true,
       false,
       {}},
  };
  // How many desk actions earlier steps have accounted for, so each step compares just the actions
  // it caused.
  size_t seen = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.args);
    const mcp::CallResult r = op.act(s.args);
    ASSERT_FALSE(r.content.empty());
    EXPECT_EQ(r.content[0].text, s.text);
    EXPECT_EQ(r.is_error, s.is_error);
    // A result is the text, followed by the picture if there is one, so two parts mean that a
    // picture came along.
    EXPECT_EQ(r.content.size() == 2, s.image);
    if (s.image) {
      EXPECT_EQ(r.content[1].mime_type, "image/png");
    }
    const auto acts = desk->Acts();
    EXPECT_EQ(std::vector<std::string>(acts.begin() + seen, acts.end()), s.acts);
    seen = acts.size();
  }
  // The refused call is not added, so the count stops at the limit.
  EXPECT_EQ(op.taken(), 3);

  // A screenshot brings its own picture; after the task has ended nothing reaches the desk.
  computerOperator fresh(desk, nullptr, 3, job);
  // A new operator on the same desk starts its own count. The desk sees a single action here,
  // since a screenshot needs no second one to show its outcome.
  const mcp::CallResult shot = fresh.act(R"({"action":"screenshot"})");
  ASSERT_EQ(shot.content.size(), 2u);
  EXPECT_EQ(shot.content[0].text, "Done.");
  EXPECT_EQ(desk->Acts().size(), seen + 1);
  // The new operator has used one of its three actions, so the refusal that follows comes from the
  // ended job context and not from the limit.
  cancel();
  const mcp::CallResult late = fresh.act(R"({"action":"type","text":"x"})");
  EXPECT_EQ(late.JoinedText(), kTaskStopped);
  EXPECT_TRUE(late.is_error);
  EXPECT_EQ(desk->Acts().size(), seen + 1);
}

// Picture n is shown at 10 * n seconds. Picture 0 goes out at once, 6 at 60 s and 12 at 120 s;
// those between are replaced by newer ones and not posted. Picture 6 also shows that a gap of
// exactly one interval is enough.
TEST(ScreenFeed, FirstAtOnceThenAtMostOnePerIntervalInItsThread) {
  FakeClock clock;
  auto screens = std::make_shared<FakeScreens>();
  screenFeed feed(screens, "dm-1", "Check the weather\nin Oslo", std::chrono::seconds(60),
                  log::Logger(), clock);
  const Context ctx = Context::Background(&clock);
  // A screenshot every 10 s for 130 s: pictures 0 .. 13.
  for (uint8_t n = 0; n <= 13; ++n) {
    if (n > 0) clock.Advance(std::chrono::seconds(10));
    feed.show(ctx, Png(n));
  }
  // Posts picture 13 at 130 s, only 10 s after the last post: flush does not wait for the
  // interval, so the final state of the screen is not lost.
  feed.flush(ctx);
  feed.flush(ctx);  // nothing new: nothing posted
  const std::string caption = "Working on this on my computer: Check the weather";
  // Later shots all hang under "msg-1", the first post, and not under the one before them. They
  // carry no caption.
  EXPECT_THAT(screens->Shots(),
              ElementsAre(Shot{"dm-1", caption, "", 0}, Shot{"dm-1", "", "msg-1", 6},
                          Shot{"dm-1", "", "msg-1", 12}, Shot{"dm-1", "", "msg-1", 13}));
}

class ComputerTaskTest : public ::testing::Test {
 protected:
  // "group" has the kind of a direct message but three members, which separates the rule on kind
  // from the rule on member count when a screen is to be shared.
  void SetUp() override {
    for (const auto& p : {kSelf, kOwner, kListed}) hub_.AddPerson(p);
    hub_.AddChannel({.ID = "general", .Name = "general", .Kind = "public", .MemberCount = 9});
    hub_.AddChannel({.ID = "dm-1", .Kind = "dm", .MemberCount = 2});
    hub_.AddChannel({.ID = "group", .Kind = "dm", .MemberCount = 3});
  }
  // Ends running tasks while the fakes they use still exist. r_ may be null, as after the racing
  // test, and a test may have closed it already, so Close has to stand being called twice.
  void TearDown() override {
    if (r_) r_->Close();
  }
  // Replaces any earlier responder, so a reference from a previous call is dead afterwards. The
  // hub, agent, desk and clock are kept, and their records carry over from one responder to the
  // next. No task timeout is set, which leaves that to its default.
  Responder& Start(int max_steps = 0) {
    r_ = Responder::New(
        {.Hub = &hub_,
         .Agent = &agent_,
         .MCPURL = "http://127.0.0.1:1/agent/mcp",
         .Owners = {kOwner.Email},
         .From = {kListed.Email},
         .TurnTimeout = Seconds(600),
         .IdleTimeout = Seconds(1800),
         .ApprovalTimeout = Seconds(600),
         .Log = log::Logger(sink_),
         // The owners' desktop: each request goes to the test's answer, when it gives one.
         .OnPermission =
             [this](const Request& q) {
               // Counted before the test's answer runs. The count is atomic because the request
               // can arrive on another thread, such as the one that calls the tool.
               asked_.fetch_add(1);
               if (desktop_answer_) desktop_answer_(q);
             },
         .Computer =
             Computer{.Desk = desk_, .Screens = screens_, .MaxSteps = max_steps, .Model = "sonnet"},
         .clock = &clock_,
         .random = random_.get()});
    return *r_;
  }
  // Makes the owner the person being answered, whatever standing is passed: kWriteUp changes the
  // standing alone. It uses r_, so Start has to come first.
  std::shared_ptr<Responder::conversation> Conversation(const std::string& key,
                                                        Standing standing = Standing::kOwner) {
    auto c = r_->conversationFor(key);
    r_->setAnswering(c, kOwner.UserID, kOwner.Email, standing);
    return c;
  }
  // n is the total since the fixture was set up, not the number of further idles, so tests with
  // several tasks keep a running count.
  bool AwaitIdle(int n) {
    return Eventually([&] { return desk_->Idles() >= n; });
  }

  FakeClock clock_;
  std::unique_ptr<SecureRandom> random_ = NewDeterministicRandom(3);
  std::shared_ptr<log::RecordingSink> sink_ = std::make_shared<log::RecordingSink>();
  ControlHub hub_{kSelf.UserID, kSelf.Email};
  ScriptedAgent agent_;
  std::shared_ptr<FakeDesk> desk_ = std::make_shared<FakeDesk>();
  std::shared_ptr<FakeScreens> screens_ = std::make_shared<FakeScreens>();
  std::function<void(const Request&)> desktop_answer_;  // set before Start
  std::atomic<int> asked_{0};                           // requests shown on the desktop
  // Declared last and so destroyed first: the responder holds plain pointers to hub_, agent_,
  // clock_ and random_.
  std::unique_ptr<Responder> r_;
};

TEST_F(ComputerTaskTest, LaunchRefusals) {
  Responder& r = Start();
  desk_->HoldReady();  // the first task stays on the desk
  // 4,000 characters in all, 3,988 of them on the first line.
  std::string first_line, two_hundred;
  // 3,988 characters, the newline and the 11 of "second line" make exactly 4,000. In bytes the
  // text is far longer, so the case also shows that the limit counts characters.
  for (int i = 0; i < 3988; ++i) first_line += "é";
  for (int i = 0; i < 200; ++i) two_hundred += "é";
  const std::string four_thousand = first_line + "\nsecond line";
  struct Case {
    std::string name, channel, task, want;
    bool refused;
  };
  // The order matters: the third case starts the task that the fourth finds in the way. Its first
  // line is then quoted cut to 200 characters.
  const std::vector<Case> cases = {
      {"empty", "general", " \n ", "Say what to do on the computer.", true},
      {"4,001 characters", "general", four_thousand + "x",
       "That task is too long (over 4000 characters). Say what to do, not everything about it.",
       true},
      {"4,000 characters start", "dm-1", four_thousand, std::string(kStarted), false},
      {"busy, from another conversation", "general", "another",
       "The computer is busy with another task: " + two_hundred +
           "…. Offer to do this one after it.",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sentence, refused] = r.launchComputer(Conversation(c.channel), c.task);
    // Compared inside EXPECT_TRUE so that a failure prints the first 120 bytes and not thousands
    // of characters.
    EXPECT_TRUE(sentence == c.want) << sentence.substr(0, 120);
    EXPECT_EQ(refused, c.refused);
  }
  ASSERT_TRUE(desk_->AwaitReadyEntered());
  EXPECT_EQ(r.interruptComputer("general"), std::nullopt);  // not that conversation's task
  // Cancels the held task, which lets Ready return. The checks below do not wait, so the task must
  // have finished, Idle included, by the time Close returns.
  r.Close();
  EXPECT_THAT(hub_.Posts(), IsEmpty());  // shutdown says nothing
  EXPECT_EQ(desk_->Idles(), 1);
  auto [sentence, refused] = r.launchComputer(Conversation("general"), "later");
  EXPECT_EQ(sentence, kComputerShuttingDown);
  EXPECT_TRUE(refused);
}

// The tools as the conversation's agent calls them: a write-up may not start a task.
TEST_F(ComputerTaskTest, ToolsAskBeforeActing) {
  Responder& r = Start();
  desk_->HoldReady();
  // Builds a new server for each call. Stopping a task started through another server works
  // because the task belongs to the responder and its conversation, not to the server.
  auto call = [&](const std::shared_ptr<Responder::conversation>& c, const std::string& tool,
                  const std::string& args) {
    auto server = std::make_shared<mcp::Server>(mcp::ServerConfig{});
    r.addComputerTools(server, c);
    return testing::Ask(*server, tool, args);
  };
  auto write_up = Conversation("general", Standing::kWriteUp);
  const Answered refused = call(write_up, "use_computer", R"({"task":"buy it"})");
  EXPECT_TRUE(refused.error);
  EXPECT_THAT(refused.text, HasSubstr("write-up"));
  EXPECT_THAT(desk_->Acts(), IsEmpty());

  auto dm = Conversation("dm-1");
  EXPECT_EQ(call(dm, "stop_computer_task", "{}").text, kNoTask);
  EXPECT_EQ(call(dm, "use_computer", R"({"task":"Look up the train\nto Bergen"})").text, kStarted);
  ASSERT_TRUE(desk_->AwaitReadyEntered());
  // Names the task by its first line, and the result is not an error, unlike the refusal of the
  // write-up.
  EXPECT_EQ(call(dm, "stop_computer_task", "{}"), (Answered{"Stopping: Look up the train", false}));
  // Stopped while the computer was coming up: that sentence alone.
  ASSERT_TRUE(hub_.AwaitPosts(1));
  EXPECT_THAT(hub_.Posts(), ElementsAre(Posted{"dm-1", "Stopped, as asked."}));
  ASSERT_TRUE(AwaitIdle(1));
}

TEST_F(ComputerTaskTest, ATaskRunsItsOperatorAndAnswers) {
  struct Case {
    std::string name, channel, place;
    Script script;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"answer in a channel",
       "general",
       "#general",
       {.reply = Reply{.Text = "It is sunny."}},
       "It is sunny."},
      {"failure in a direct message",
       "dm-1",
       "a direct message",
       {.error = Error::Sentinel("process died")},
       "Something went wrong on my computer and I stopped before finishing: Check the weather"},
  };
  Responder& r = Start();
  size_t posts = 0;
  int idles = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent_.SetScript(c.script);
    // The two-line task tells two uses apart: the prompt must hold both lines, while the failure
    // sentence quotes just the first.
    auto [sentence, refused] =
        r.launchComputer(Conversation(c.channel), "Check the weather\nin Oslo");
    ASSERT_FALSE(refused) << sentence;
    ASSERT_TRUE(hub_.AwaitPosts(++posts));
    // Waiting for the post alone is not enough. The directory and token are checked below without
    // a further wait, so they have to be gone once the desk is idle, and the next case needs the
    // computer free to launch.
    ASSERT_TRUE(AwaitIdle(++idles));
    EXPECT_EQ(hub_.Posts().back(), (Posted{c.channel, c.want}));
    const Spec spec = agent_.Starts().back();
    EXPECT_TRUE(spec.Restricted);
    EXPECT_FALSE(spec.Approvals);
    EXPECT_EQ(spec.Model, "sonnet");
    EXPECT_THAT(spec.Dir, HasSubstr("vostrel-computer-"));
    EXPECT_FALSE(std::filesystem::exists(spec.Dir));  // removed with the task
    EXPECT_FALSE(r.validToken(spec.MCPToken));        // forgotten with the task
    const std::string prompt = agent_.Prompts().back();
    EXPECT_THAT(prompt, HasSubstr(kOwner.Email));
    EXPECT_THAT(prompt, HasSubstr(c.place));
    EXPECT_THAT(prompt, HasSubstr("\nCheck the weather\nin Oslo\n"));
  }
}

TEST_F(ComputerTaskTest, OutOfTimeOnTheClock) {
  agent_.SetScript({.wait_for_end = true});
  Responder& r = Start();
  ASSERT_FALSE(r.launchComputer(Conversation("general"), "Check the weather").second);
  // The operator must be at work before the clock jumps, so that time runs out on a running task.
  ASSERT_TRUE(agent_.AwaitPrompts(1));
  // Start sets no task timeout, so these 30 minutes are the default.
  clock_.Advance(std::chrono::minutes(30));
  ASSERT_TRUE(hub_.AwaitPosts(1));
  EXPECT_EQ(hub_.Posts()[0].text,
            "I ran out of time on this after 30m0s and stopped: Check the weather");
}

// A listed person who is not an owner gets a task only once an owner allows it: the request is
// asked in the channel and on the desktop before the computer is touched.
TEST_F(ComputerTaskTest, AnOtherStandingLaunchAsksTheOwnersFirst) {
  enum class Answer { kAllow, kDeny, kNone };
  struct Case {
    std::string name;
    Answer answer;
    std::string want;
    bool started;
  };
  const std::vector<Case> cases = {
      {"allowed", Answer::kAllow, std::string(kStarted), true},
      {"denied", Answer::kDeny, std::string(kOwnerDenied), false},
      {"expired", Answer::kNone,
       "Nobody approved this within 10m0s. Do not retry it; say what you would have done "
       "instead.",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old responder goes first, because desktop_answer_ is about to be replaced and captures
    // this iteration's variables by reference.
    if (r_) r_->Close();
    r_.reset();
    // Fakes outlive each responder, so every check below is relative to the counts taken here.
    const size_t before = hub_.Posts().size();
    agent_.SetScript({.reply = Reply{.Text = "Booked."}});
    const size_t starts = agent_.Starts().size();
    const int idles = desk_->Idles();
    const size_t acts = desk_->Acts().size();
    desktop_answer_ = [&](const Request& q) {
      EXPECT_EQ(q.Tool, "use_computer");
      EXPECT_EQ(q.ChannelID, "general");
      EXPECT_THAT(q.Input, HasSubstr("Book the train"));
      // Decides from inside the OnPermission callback, so the request must already be open for
      // decisions when the desktop is told of it. With kNone it is left unanswered until it
      // expires.
      if (c.answer != Answer::kNone) r_->Decide(q.ID, c.answer == Answer::kAllow);
    };
    Responder& r = Start();
    const int asked = asked_.load();
    auto conv = r.conversationFor("general");
    r.setAnswering(conv, kListed.UserID, kListed.Email, Standing::kOther);
    auto server = std::make_shared<mcp::Server>(mcp::ServerConfig{});
    r.addComputerTools(server, conv);
    auto msg = mcp::ParseMessage(
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)"
        R"({"name":"use_computer","arguments":{"task":"Book the train to Bergen"}}})");
    ASSERT_TRUE(msg.has_value());
    std::string answer;
    // The call blocks until the owners decide or the request expires. It gets its own thread so
    // that this one can move the clock meanwhile.
    std::thread tool([&] { answer = server->Answer(Context::Background(), *msg); });
    if (c.answer == Answer::kNone) {
      // The approval timer has to exist before the clock moves. If the clock advanced first, the
      // request would start its ten minutes afterwards and the join below would hang.
      ASSERT_TRUE(clock_.WaitForTimers(1));
      // Nothing was started while the owners were being asked.
      EXPECT_EQ(agent_.Starts().size(), starts);
      EXPECT_EQ(desk_->Acts().size(), acts);
      clock_.Advance(Seconds(600));
    }
    tool.join();
    // The tool thread writes answer, so it is read only after the join.
    const auto result = nlohmann::json::parse(answer)["result"];
    EXPECT_EQ(result["content"][0]["text"], c.want);
    // isError may be left out of a successful result, hence the default of false.
    EXPECT_EQ(result.value("isError", false), !c.started);
    EXPECT_EQ(asked_.load(), asked + 1);
    // The owners were asked in the channel, naming the request.
    const auto posts = hub_.Posts();
    ASSERT_GT(posts.size(), before);
    EXPECT_EQ(posts[before].channel, "general");
    EXPECT_THAT(posts[before].text, HasSubstr("use_computer"));
    if (c.started) {
      ASSERT_TRUE(hub_.AwaitPosts(before + 2));
      ASSERT_TRUE(AwaitIdle(idles + 1));
      EXPECT_EQ(hub_.Posts()[before + 1], (Posted{"general", "Booked."}));
      ASSERT_EQ(agent_.Starts().size(), starts + 1);
      // The task is the listed person's.
      EXPECT_THAT(agent_.Prompts().back(), HasSubstr(kListed.Email));
    } else {
      // Closing first makes the checks that nothing started final: no task can begin after them.
      r.Close();
      EXPECT_EQ(agent_.Starts().size(), starts);
      EXPECT_EQ(desk_->Acts().size(), acts);
      EXPECT_EQ(desk_->Idles(), idles);
      EXPECT_EQ(hub_.Posts().size(), before + 1);
    }
  }
}

// A share for the person the task is for, in a two-member direct message only.
TEST_F(ComputerTaskTest, ScreenIsSharedInATwoMemberDirectMessage) {
  // Keeps each operator running until Let, so that a task cannot end before its share has been
  // looked at.
  agent_.Hold();
  Responder& r = Start();
  struct Case {
    std::string channel;
    bool shared;
  };
  int idles = 0;
  for (const Case& c : std::vector<Case>{{"general", false}, {"group", false}, {"dm-1", true}}) {
    SCOPED_TRACE(c.channel);
    ASSERT_FALSE(r.launchComputer(Conversation(c.channel), "work").second);
    ASSERT_TRUE(agent_.AwaitRunning(1));
    if (c.shared) {
      ASSERT_TRUE(Eventually([&] { return !hub_.Sent().empty(); }));
      // A minute on the fake clock must bring at least one more control, so the share is not
      // announced just once.
      const size_t offers = hub_.Sent().size();
      clock_.Advance(std::chrono::seconds(60));
      ASSERT_TRUE(Eventually([&] { return hub_.Sent().size() > offers; }));
      // Controls for another channel, or when no task runs there, go nowhere.
      payload::Control control;
      r.Screen(Context::Background(), "general", kOwner.UserID, control);
    } else {
      EXPECT_THAT(hub_.Sent(), IsEmpty());
    }
    agent_.Let();
    // The computer takes one task at a time, so the next launch would be refused as busy without
    // this wait.
    ASSERT_TRUE(AwaitIdle(++idles));
  }
  ASSERT_TRUE(Eventually([&] { return desk_->Idles() == 3; }));
  const auto controls = hub_.Sent();
  ASSERT_FALSE(controls.empty());
  // The share ended once, as the last control, and the computer went back to the agent.
  EXPECT_EQ(controls.back().second, payload::Screen::Action::ACTION_END);
  EXPECT_EQ(
      std::count_if(controls.begin(), controls.end(),
                    [](const auto& c) { return c.second == payload::Screen::Action::ACTION_END; }),
      1);
  EXPECT_THAT(desk_->ScreenCalls(), ::testing::Contains("hand_back"));
}

TEST_F(ComputerTaskTest, ShutdownMidTaskPostsNothingAndEndsTheShare) {
  agent_.SetScript({.wait_for_end = true});
  Responder& r = Start();
  ASSERT_FALSE(r.launchComputer(Conversation("dm-1"), "work").second);
  ASSERT_TRUE(agent_.AwaitPrompts(1));
  // Makes sure the share has begun; otherwise there might be no end to look for after Close.
  ASSERT_TRUE(Eventually([&] { return !hub_.Sent().empty(); }));
  r.Close();
  EXPECT_THAT(hub_.Posts(), IsEmpty());
  EXPECT_EQ(hub_.Sent().back().second, payload::Screen::Action::ACTION_END);
  EXPECT_EQ(desk_->Idles(), 1);
}

TEST_F(ComputerTaskTest, CloseRacingALaunchLeavesNoTask) {
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    Responder& r = Start();
    auto c = Conversation("general");
    // The sentence is ignored because both outcomes are valid: the launch may start a task that
    // Close then ends, or be refused because of the shutdown.
    std::thread launch([&] { (void)r.launchComputer(c, "work"); });
    r.Close();
    launch.join();
    // Whatever won, nothing runs now and every task that started has finished.
    EXPECT_EQ(r.interruptComputer("general"), std::nullopt);
    EXPECT_EQ(agent_.Running(), 0);
    // Comes after the join, since the launching thread uses the responder through r. It also
    // leaves r_ null for TearDown after the last round.
    r_.reset();
  }
}

}  // namespace
}  // namespace vostrel::bridge::respond
