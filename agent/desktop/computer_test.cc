/*
 * Checks the takeover gate, the power cycle and WaitFor against a fake machine, a power that
 * counts its calls and a clock that moves only when a test advances it. Tests that need an action
 * or Ready to block run it on a second thread, wait until its timers are armed, and only then move
 * time or hand the computer back. That order is what makes them repeatable without real sleeps.
 * Stops run on a task of the computer, so tests that expect one from the idle timer destroy the
 * computer before they read the count.
 */
#include "agent/desktop/computer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/desktop/internal.h"
#include "agent/desktop/testing/fake_machine.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"

namespace vostrel::agent::desktop {
namespace {

using testing::FakeMachine;

// Written out again because the originals sit in an unnamed namespace in computer.cc; a change of
// wording there must be made here as well.
constexpr std::string_view kBack =
    "A person took over this computer while you were working and has now handed it back. Your "
    "last action was not done: the screen may have changed. This is the screen now. Look at it, "
    "then carry on from here.";
constexpr std::string_view kHeld =
    "A person has taken over this computer and is using it now, so nothing was done. Wait for "
    "them: your next action waits until they hand it back.";

class RecordingPower : public Power {
 public:
  vostrel::Result<> Start(const Context&) override {
    ++starts;
    return Ok();
  }
  vostrel::Result<> Stop(const Context&) override {
    ++stops;
    return Ok();
  }
  // Atomic because the idle stop raises its count on the computer's own task while the test thread
  // reads it.
  std::atomic<int> starts = 0, stops = 0;
};

// Member order matters: `computer` comes after the clock, machine, power and sink, so it is
// destroyed before them, and its destructor may still stop a timer or join a stop that uses them.
// ReadyTimeout stays unset, which gives the 240 s default.
struct Rig {
  explicit Rig(Duration hold_wait = Seconds(90), Duration idle_stop = Seconds(1800)) {
    computer = Computer::New({.Machine = machine,
                              .Power = power,
                              .IdleStop = idle_stop,
                              .HoldWait = hold_wait,
                              .Log = log::Logger(sink),
                              .Clock = &clock});
  }
  FakeClock clock;
  std::shared_ptr<FakeMachine> machine = std::make_shared<FakeMachine>(&clock);
  std::shared_ptr<RecordingPower> power = std::make_shared<RecordingPower>();
  std::shared_ptr<log::RecordingSink> sink = std::make_shared<log::RecordingSink>();
  std::unique_ptr<Computer> computer;
  Context ctx = Context::Background(&clock);
};

TEST(TakeoverTest, TakeOverAndHandBackAnswerOnce) {
  Rig rig;
  EXPECT_FALSE(rig.computer->TakenOver());
  // Both calls return true only when they change the state, so a hand-back without a takeover and
  // a second takeover are each refused.
  EXPECT_FALSE(rig.computer->HandBack());
  EXPECT_TRUE(rig.computer->TakeOver());
  EXPECT_FALSE(rig.computer->TakeOver());
  EXPECT_TRUE(rig.computer->TakenOver());
  EXPECT_TRUE(rig.computer->HandBack());
  EXPECT_FALSE(rig.computer->HandBack());
  EXPECT_FALSE(rig.computer->TakenOver());
}

TEST(TakeoverTest, HandBackBetweenActionsCostsTheNextAction) {
  Rig rig;
  ASSERT_TRUE(rig.computer->TakeOver());
  rig.clock.Advance(Seconds(10));
  ASSERT_TRUE(rig.computer->HandBack());

  // Nobody was waiting during the takeover, yet the hand-back is remembered: this click is swapped
  // for a screenshot, and the same click sent again below runs.
  auto r = rig.computer->Act(rig.ctx, "left_click", R"({"coordinate":[1,2]})");
  EXPECT_EQ(r.Text, kBack);
  EXPECT_FALSE(r.Image.empty());
  EXPECT_FALSE(r.IsError);
  EXPECT_FALSE(r.Held);
  EXPECT_TRUE(rig.machine->Inputs().empty()) << "the click must not run";

  r = rig.computer->Act(rig.ctx, "left_click", R"({"coordinate":[1,2]})");
  EXPECT_TRUE(r.Text.empty());
  EXPECT_EQ(rig.machine->Inputs().size(), 1u);
}

TEST(TakeoverTest, HandBackWakesEveryWaitingAction) {
  Rig rig;
  ASSERT_TRUE(rig.computer->TakeOver());
  // Sized before the threads start, so the references they hold to their slots stay valid.
  std::vector<desktop::Result> results(2);
  std::vector<std::thread> actions;
  for (auto& slot : results) {
    actions.emplace_back(
        [&rig, &slot] { slot = rig.computer->Act(rig.ctx, "key", R"({"text":"a"})"); });
  }
  // Without this pause the hand-back could come before a thread has reached the gate, and the test
  // would no longer cover two waiters.
  ASSERT_TRUE(rig.clock.WaitForTimers(2));  // both wait, each with its hold-wait timer
  rig.clock.Advance(Seconds(20));
  ASSERT_TRUE(rig.computer->HandBack());
  for (auto& t : actions) t.join();
  // Both woke; the one that consumed the hand-back shows the screen instead of acting, the other
  // goes ahead as the agent.
  int back = 0;
  for (const auto& r : results) back += r.Text == kBack;
  EXPECT_EQ(back, 1);
  // Two key presses were asked for and one was swapped for the screenshot, which leaves one input.
  EXPECT_EQ(rig.machine->Inputs().size(), 1u);
  EXPECT_EQ(rig.clock.PendingTimers(), 0u) << "hold-wait timers are stopped";
}

TEST(TakeoverTest, HandBackWhileWaiting) {
  Rig rig;
  ASSERT_TRUE(rig.computer->TakeOver());
  desktop::Result r;
  // The input lacks a coordinate, which does not matter: the gate answers before the action's
  // input is looked at.
  std::thread action([&] { r = rig.computer->Act(rig.ctx, "left_click", "{}"); });
  ASSERT_TRUE(rig.clock.WaitForTimers(1));
  rig.clock.Advance(Seconds(20));
  ASSERT_TRUE(rig.computer->HandBack());
  action.join();
  EXPECT_EQ(r.Text, kBack);
  EXPECT_FALSE(r.Image.empty());
  EXPECT_TRUE(rig.machine->Inputs().empty());
}

TEST(TakeoverTest, HoldWaitRunsOut) {
  Rig rig;
  ASSERT_TRUE(rig.computer->TakeOver());
  // A wait that runs out does not end the takeover, so the second round is held for a full 90 s of
  // its own, from 90 s to 180 s on the fake clock.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    desktop::Result r;
    std::thread action([&] { r = rig.computer->Act(rig.ctx, "left_click", "{}"); });
    ASSERT_TRUE(rig.clock.WaitForTimers(1));
    rig.clock.Advance(Seconds(89));
    EXPECT_EQ(rig.clock.PendingTimers(), 1u) << "still waiting at 89 s";
    rig.clock.Advance(Seconds(1));
    action.join();
    EXPECT_EQ(r.Text, kHeld);
    EXPECT_TRUE(r.Held);
    EXPECT_FALSE(r.IsError);
    EXPECT_TRUE(r.Image.empty());
  }
  // Stricter than checking the inputs: a held action does not even take a screenshot.
  EXPECT_TRUE(rig.machine->Calls().empty());
}

TEST(TakeoverTest, NoLimitWaitsUntilTheContextEnds) {
  Rig rig(/*hold_wait=*/Duration::zero());
  ASSERT_TRUE(rig.computer->TakeOver());
  auto [ctx, cancel] = WithCancel(rig.ctx);
  desktop::Result r;
  std::atomic<bool> done = false;
  // `ctx` is a structured binding, so the lambda takes its own copy under another name.
  std::thread action([&, c = ctx] {
    r = rig.computer->Act(c, "left_click", "{}");
    done = true;
  });
  // There is no timer to wait for here, so the thread may not have reached the gate yet. The
  // checks hold either way: the takeover came first, and a context cancelled before the wait
  // begins ends it just the same.
  rig.clock.Advance(Seconds(3600));
  EXPECT_FALSE(done);
  EXPECT_EQ(rig.clock.PendingTimers(), 0u) << "no hold-wait timer without a limit";
  cancel();
  action.join();
  EXPECT_EQ(r.Text, "Stopped while a person had the computer.");
  EXPECT_TRUE(r.IsError);
  EXPECT_TRUE(rig.machine->Calls().empty());
}

TEST(TakeoverTest, HandBackWithAFailingScreenshot) {
  Rig rig;
  rig.machine->SetScreenshot(Error("HTTP 502: bad gateway"));
  ASSERT_TRUE(rig.computer->TakeOver());
  ASSERT_TRUE(rig.computer->HandBack());
  auto r = rig.computer->Act(rig.ctx, "type", R"({"text":"x"})");
  // The text is built in two layers: the gate adds the part in brackets, and the screenshot
  // action's own failure text stands inside it. The result is no error, since the notice itself
  // reached the model.
  EXPECT_EQ(r.Text, std::string(kBack) +
                        " (The screenshot failed: I could not take a screenshot: HTTP 502: bad "
                        "gateway)");
  EXPECT_TRUE(r.Image.empty());
  EXPECT_FALSE(r.IsError);
  EXPECT_FALSE(r.Held);
}

TEST(TakeoverTest, ViewerWithoutLinks) {
  Rig rig;
  // The fake machine does not implement `viewers`, so the request ends before any link is asked
  // for, whatever `control` says.
  auto v = rig.computer->Viewer(rig.ctx, true);
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(Is(v.error(), ErrNoViewer));
}

TEST(LifecycleTest, SizeDefaultsAndReadyLearns) {
  Rig rig;
  EXPECT_EQ(rig.computer->size(), std::make_pair(int64_t{1280}, int64_t{800}));
  // A size of 0 by 0 still counts as a machine that is up, so Ready succeeds while size() keeps
  // its default.
  rig.machine->SetDisplay(cloud::DisplaySize{0, 0});
  ASSERT_TRUE(rig.computer->Ready(rig.ctx).has_value());
  EXPECT_EQ(rig.computer->size(), std::make_pair(int64_t{1280}, int64_t{800}));
  rig.machine->SetDisplay(cloud::DisplaySize{1920, 1080});
  ASSERT_TRUE(rig.computer->Ready(rig.ctx).has_value());
  EXPECT_EQ(rig.computer->size(), std::make_pair(int64_t{1920}, int64_t{1080}));
}

TEST(LifecycleTest, IdleTimer) {
  {
    SCOPED_TRACE("Idle twice restarts one timer");
    Rig rig;
    rig.computer->Idle();
    rig.clock.Advance(Seconds(1000));
    // The first timer was due at 1800 s; this call moves the stop to 2800 s. The next step reaches
    // 2000 s, past the old time, and must not stop anything; the 800 s after it reach the new one.
    rig.computer->Idle();
    EXPECT_EQ(rig.clock.PendingTimers(), 1u);
    rig.clock.Advance(Seconds(1000));
    EXPECT_EQ(rig.power->stops, 0);
    rig.clock.Advance(Seconds(800));
    rig.computer.reset();  // joins the stop
    EXPECT_EQ(rig.power->stops, 1);
    EXPECT_EQ(rig.sink->Matching("stopped the idle computer").size(), 1u);
  }
  {
    SCOPED_TRACE("idle stop 0 means never");
    Rig rig(Seconds(90), Duration::zero());
    // With no quiet period nothing is armed, so the Shutdown below finds no timer and leaves the
    // power alone.
    rig.computer->Idle();
    EXPECT_EQ(rig.clock.PendingTimers(), 0u);
    EXPECT_TRUE(rig.computer->Shutdown(rig.ctx).has_value());
    EXPECT_EQ(rig.power->stops, 0);
  }
  {
    SCOPED_TRACE("Ready disarms");
    Rig rig;
    rig.computer->Idle();
    ASSERT_TRUE(rig.computer->Ready(rig.ctx).has_value());
    // Twice the quiet period, so a timer that had survived Ready would have fired by now.
    rig.clock.Advance(Seconds(3600));
    rig.computer.reset();
    EXPECT_EQ(rig.power->stops, 0);
  }
  {
    SCOPED_TRACE("Shutdown with an armed timer stops once");
    Rig rig;
    rig.computer->Idle();
    EXPECT_TRUE(rig.computer->Shutdown(rig.ctx).has_value());
    // Shutdown took the timer and made the one stop itself; moving past the due time shows that no
    // second one follows.
    rig.clock.Advance(Seconds(3600));
    rig.computer.reset();
    EXPECT_EQ(rig.power->stops, 1);
  }
  {
    SCOPED_TRACE("Shutdown after the timer fired does not stop again");
    Rig rig;
    rig.computer->Idle();
    // The firing clears the timer before it hands over the stop, so Shutdown sees nothing armed
    // even if that stop is still running.
    rig.clock.Advance(Seconds(1800));
    EXPECT_TRUE(rig.computer->Shutdown(rig.ctx).has_value());
    rig.computer.reset();
    EXPECT_EQ(rig.power->stops, 1);
  }
}

TEST(LifecycleTest, ReadyWithoutPowerTimesOut) {
  FakeClock clock;
  auto machine = std::make_shared<FakeMachine>(&clock);
  cloud::APIError down;
  down.Message = "down";
  down.StatusCode = 503;
  machine->SetDisplay(down.ToError());
  // A negative timeout falls back to 240 s, and without a Power the 503 leads to polling alone,
  // with no start request.
  auto computer = Computer::New({.Machine = machine, .ReadyTimeout = -Seconds(1), .Clock = &clock});
  vostrel::Result<> got = Ok();
  std::thread ready([&] { got = computer->Ready(Context::Background(&clock)); });
  for (int i = 0; i < 48; ++i) {
    // The two timers are the overall limit and the current 5 s pause. Waiting for both means time
    // moves only while Ready is pausing; 48 steps of 5 s make the 240 s.
    ASSERT_TRUE(clock.WaitForTimers(2));
    clock.Advance(Seconds(5));
  }
  ready.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrNotUp));
  EXPECT_EQ(got.error().Text(), "computer: the machine did not come up in time");
  // 240 s of 5-s pauses: a probe at 0, 5, ... 235 s.
  EXPECT_EQ(machine->Calls().size(), 48u);
}

// Actions, takeovers and the idle timer at once (run under TSan): every action ends with a
// result, and the state stays consistent.
TEST(ConcurrencyTest, ActionsTakeoverAndIdleTimerAtOnce) {
  // Both periods are 1 s, so four of the 300 ms steps below are enough to end a held wait or fire
  // an idle stop.
  Rig rig(/*hold_wait=*/Seconds(1), /*idle_stop=*/Seconds(1));
  std::atomic<bool> stop = false;
  std::vector<std::thread> threads;
  std::atomic<int> acted = 0;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      const char* names[] = {"left_click", "screenshot", "key", "cursor_position"};
      const char* inputs[] = {R"({"coordinate":[1,2]})", "", R"({"text":"a"})", ""};
      for (int n = 0; n < 200; ++n) {
        // The offset `i` keeps the two threads one action apart in the list. The result is not
        // checked, as it depends on who holds the computer at that moment.
        auto r = rig.computer->Act(rig.ctx, names[(n + i) % 4], inputs[(n + i) % 4]);
        (void)r;
        ++acted;
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      rig.computer->TakeOver();
      (void)rig.computer->TakenOver();
      rig.computer->HandBack();
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      rig.computer->Idle();
      (void)rig.computer->Ready(rig.ctx);
      (void)rig.computer->size();
    }
  });
  // Time moves on so that waits end and idle timers fire.
  while (acted < 400) rig.clock.Advance(Milliseconds(300));
  stop = true;
  // The acting threads have finished their loops by now; the other two end when they next see
  // `stop`.
  for (size_t i = 0; i < 2; ++i) threads[i].join();
  for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
  // The toggling thread closes each of its rounds with a hand-back, so nothing is held by now and
  // the return value is ignored.
  rig.computer->HandBack();
  EXPECT_FALSE(rig.computer->TakenOver());
  EXPECT_TRUE(rig.computer->Shutdown(rig.ctx).has_value());
}

TEST(WaitForTest, EndsOnTheFirstOfItsSources) {
  FakeClock clock;
  Event ev;
  auto [ctx, cancel] = WithCancel(Context::Background(&clock));
  // Set before the wait begins, so this also covers an event that no listener will see change.
  ev.Set();
  EXPECT_EQ(WaitFor(ctx, clock, Seconds(1), &ev), WaitEnd::kEvent);
  cancel();
  EXPECT_EQ(WaitFor(ctx, clock, Seconds(1), nullptr), WaitEnd::kContext);
  // The clock never moved, so the 1 s timers of both calls can only be gone because WaitFor
  // stopped them.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

}  // namespace
}  // namespace vostrel::agent::desktop
