/*
 * Exercises cancellation from the context tree down to the blocking primitives that wait on it.
 * WithCancel and WithTimeout hand back a context and a function that ends it; ending a parent ends
 * its children and runs the hooks registered with OnCancel, and the CancelHook handle decides how
 * long a hook stays registered. Several tests race a cancelling thread against handles or
 * waited-on objects that go away, using latches, joins and repeated rounds to reach awkward
 * interleavings. Timed tests move a FakeClock by hand, so their deadlines need no real time to
 * pass.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "base/sync.h"

namespace vostrel {
namespace {

TEST(Context, CancelReachesChildrenAndHooks) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  int fired = 0;
  // The handle has to be kept in a variable: destroying it unregisters the hook, and the count
  // would stay at 0.
  auto hook = child.OnCancel([&] { ++fired; });
  EXPECT_FALSE(child.Done());
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err().error(), ErrCanceled));
  EXPECT_EQ(fired, 1);
  // Cancelling again, or cancelling a child that its parent already ended, must not run the hook a
  // second time.
  cancel();
  child_cancel();
  EXPECT_EQ(fired, 1);
  // A hook on an ended context runs at once.
  auto late = child.OnCancel([&] { ++fired; });
  EXPECT_EQ(fired, 2);
}

TEST(Context, UnregisteredHookNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool ran = false;
  {
    // The handle dies at the end of this block while the context lives on, so the later cancel
    // finds no hook to run.
    auto hook = ctx.OnCancel([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

// A hook running in another thread's Cancel holds up Reset until it has returned and its
// captures are gone, so an owner may free what the hook touches as soon as Reset returns.
TEST(Context, ResetWaitsForHookRunningOnAnotherThread) {
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The hook's copy raises the use count to 2. A count of 1 after Reset therefore shows that the
    // captures were destroyed, not merely that the body finished.
    auto owned = std::make_shared<int>(0);
    // Waiting on `started` guarantees that the hook is already running when Reset is called;
    // `release` keeps it from finishing before the main thread gets that far.
    std::latch started(1), release(1);
    std::atomic<bool> finished{false};
    CancelHook hook = ctx.OnCancel([&, owned] {
      started.count_down();
      release.wait();
      // Yielding stretches the time between release and the store, so a Reset that returned early
      // would probably see `finished` still false.
      for (int k = 0; k < 100; ++k) std::this_thread::yield();
      finished = true;
    });
    std::thread canceller([&cancel] { cancel(); });
    started.wait();
    release.count_down();
    hook.Reset();
    // Both checks come before the join, because joining waits for the hook too and would hide a
    // Reset that had not waited.
    EXPECT_TRUE(finished);
    EXPECT_EQ(owned.use_count(), 1);
    canceller.join();
    if (HasFailure()) return;
  }
}

// Unregistering on the cancelling thread itself never waits: from inside the hook, from a hook
// that drops another hook (run or not yet run), and from a child's hook reached through the
// parent's hook.
TEST(Context, ResetOnCancellingThreadDoesNotWait) {
  enum class Case { kSelf, kEarlierDropsLater, kLaterDropsEarlier, kChildDropsParentHook };
  for (Case c : {Case::kSelf, Case::kEarlierDropsLater, Case::kLaterDropsEarlier,
                 Case::kChildDropsParentHook}) {
    for (bool other_thread : {false, true}) {
      // Gives each combination its own number, for example 2 * 2 + 1 = 5 for kLaterDropsEarlier on
      // another thread.
      SCOPED_TRACE(static_cast<int>(c) * 2 + other_thread);
      auto [parent, cancel] = WithCancel(Context::Background());
      Context child;
      CancelFunc child_cancel;
      CancelHook first, second;
      std::vector<int> ran;
      switch (c) {
        case Case::kSelf:
          first = parent.OnCancel([&] {
            first.Reset();
            ran.push_back(1);
          });
          break;
        case Case::kEarlierDropsLater:
          // `second` is captured by reference and assigned below, before anything cancels, so the
          // hook sees the registered handle when it runs.
          first = parent.OnCancel([&] {
            second.Reset();
            ran.push_back(1);
          });
          second = parent.OnCancel([&] { ran.push_back(2); });
          break;
        case Case::kLaterDropsEarlier:
          first = parent.OnCancel([&] { ran.push_back(1); });
          second = parent.OnCancel([&] {
            first.Reset();
            ran.push_back(2);
          });
          break;
        case Case::kChildDropsParentHook:
          // The child is linked after this hook, so this hook is the one that cancels it.
          first = parent.OnCancel([&] {
            child_cancel();
            ran.push_back(1);
          });
          // Filled in after `first` is registered, which sets the linking order this case depends
          // on. The hook reads `child_cancel` through a reference, so it must be assigned before
          // the parent is cancelled.
          std::tie(child, child_cancel) = WithCancel(parent);
          second = child.OnCancel([&] {
            // Runs while the body of `first` is still on this thread's stack, inside its call to
            // child_cancel. A Reset that waited for that body to return would deadlock.
            first.Reset();
            ran.push_back(2);
          });
          break;
      }
      // The other cases get a plain child, so the check that cancellation still reaches children
      // applies to all four.
      if (!child_cancel) std::tie(child, child_cancel) = WithCancel(parent);
      if (other_thread) {
        std::thread t([&cancel] { cancel(); });
        t.join();
      } else {
        cancel();
      }
      std::vector<int> want;
      switch (c) {
        case Case::kSelf:
        case Case::kEarlierDropsLater:
          // In kEarlierDropsLater the second hook is unregistered before its turn, so its 2 never
          // appears.
          want = {1};
          break;
        case Case::kLaterDropsEarlier:
          want = {1, 2};
          break;
        case Case::kChildDropsParentHook:
          // The parent's hook pushes 1 only after child_cancel returns, and by then the child's
          // hook has pushed 2.
          want = {2, 1};
          break;
      }
      EXPECT_EQ(ran, want);
      EXPECT_TRUE(child.Done());
      // Another Reset must return as well, whether the handle's hook has run, was dropped by
      // another hook or, like `second` in kSelf, was never set.
      first.Reset();
      second.Reset();
    }
  }
}

// Waiters whose object ends the moment the wait returns, while another thread cancels: the
// cancel hook must never touch the freed object (run under ASan and TSan).
TEST(Context, WaitOnShortLivedObjectRacingCancel) {
  // Each wait function creates its own object, blocks on it and frees it on return, so the
  // object's life ends right where the cancel may still be at work.
  struct Waiter {
    const char* name;
    std::function<Result<>(const Context&)> wait;
  };
  const Waiter waiters[] = {
      {"event",
       [](const Context& ctx) {
         auto ev = std::make_unique<Event>();
         return ev->Wait(ctx);
       }},
      {"queue pop",
       [](const Context& ctx) -> Result<> {
         auto q = std::make_unique<BoundedQueue<int>>(1);
         auto got = q->Pop(ctx);
         if (!got) return got.error();
         return Ok();
       }},
      {"queue push",
       [](const Context& ctx) {
         auto q = std::make_unique<BoundedQueue<int>>(1);
         // Takes the only slot, so the Push below has no room and can end only through the
         // context.
         EXPECT_TRUE(q->TryPush(0));
         return q->Push(ctx, 1);
       }},
      {"wait any",
       [](const Context& ctx) -> Result<> {
         auto ev = std::make_unique<Event>();
         auto got = WaitAny(ctx, {ev.get()});
         if (!got) return got.error();
         return Ok();
       }},
  };
  for (const auto& w : waiters) {
    SCOPED_TRACE(w.name);
    // The cancel may land before, during or just ahead of the wait from round to round; the result
    // must be ErrCanceled each time.
    for (int i = 0; i < 200; ++i) {
      auto [ctx, cancel] = WithCancel(Context::Background());
      std::thread canceller([&cancel] { cancel(); });
      auto r = w.wait(ctx);
      // Joined before the assertions, since a failing ASSERT returns from the test and destroying
      // a joinable thread terminates the process.
      canceller.join();
      ASSERT_FALSE(r);
      ASSERT_TRUE(Is(r.error(), ErrCanceled));
    }
  }
}

TEST(Context, FakeClockDeadlineCancelsBlockedPop) {
  FakeClock clock;
  auto bg = Context::Background(&clock);
  auto [ctx, cancel] = WithTimeout(bg, Seconds(5));
  EXPECT_EQ(ctx.Deadline(), clock.Now() + Seconds(5));
  BoundedQueue<int> q(4);
  // Starts as a success, so the failure asserted below can only have come from Pop.
  Result<int> got = 0;
  std::thread waiter([&] { got = q.Pop(ctx); });
  clock.Advance(Seconds(4));
  EXPECT_FALSE(ctx.Done());
  // Brings the total to 4 + 1 = 5 seconds, exactly the deadline. The outcome is the same if the
  // waiter has not reached Pop yet, because the context has then already ended.
  clock.Advance(Seconds(1));
  waiter.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrDeadlineExceeded));
  EXPECT_EQ(got.error().Text(), "context deadline exceeded");
  cancel();
}

TEST(Context, ValuesAndParentDeadline) {
  FakeClock clock;
  auto [a, ca] = WithTimeout(Context::Background(&clock), Seconds(1));
  auto v = WithValue(a, "who", std::string("alice"));
  auto [b, cb] = WithTimeout(v, Seconds(10));
  EXPECT_EQ(*b.Value<std::string>("who"), "alice");
  // The key exists but holds a string, so asking for another type gives null.
  EXPECT_EQ(b.Value<int>("who"), nullptr);
  // A child cannot outlast its parent: of 10 seconds and the inherited 1 second, the earlier
  // deadline wins.
  EXPECT_EQ(b.Deadline(), clock.Now() + Seconds(1));
  clock.Advance(Seconds(1));
  EXPECT_TRUE(Is(b.Err().error(), ErrDeadlineExceeded));
}

TEST(Context, WithoutCancelKeepsValuesAndOutlivesParent) {
  FakeClock clock;
  auto [parent, cancel] = WithTimeout(Context::Background(&clock), Seconds(1));
  auto valued = WithValue(parent, "who", std::string("alice"));
  Context detached = WithoutCancel(valued);
  auto [child, child_cancel] = WithCancel(detached);
  bool fired = false;
  auto hook = detached.OnCancel([&] { fired = true; });
  // Ends the timed parent early; `valued` goes with it, while the detached context keeps the value
  // and the clock but neither the cancellation nor the deadline.
  cancel();
  EXPECT_TRUE(valued.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(child.Done());
  EXPECT_FALSE(fired);
  EXPECT_FALSE(detached.Deadline().has_value());
  EXPECT_EQ(*child.Value<std::string>("who"), "alice");
  EXPECT_EQ(&child.clock(), &clock);
  // Its own children still end on their own.
  child_cancel();
  EXPECT_TRUE(Is(child.Err().error(), ErrCanceled));
}

TEST(Clock, FakeTimerFiresOnlyWhenAdvanced) {
  FakeClock clock;
  std::vector<int> order;
  auto t1 = clock.AfterFunc(Seconds(2), [&] { order.push_back(2); });
  auto t2 = clock.AfterFunc(Seconds(1), [&] { order.push_back(1); });
  auto t3 = clock.AfterFunc(Seconds(3), [&] { order.push_back(3); });
  EXPECT_TRUE(t3->Stop());
  // One millisecond short of the earliest timer.
  clock.Advance(Milliseconds(999));
  EXPECT_TRUE(order.empty());
  // A single jump to 5.999 seconds passes both live timers. They fire by due time, not by order of
  // creation, and the stopped 3-second timer stays silent.
  clock.Advance(Seconds(5));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_FALSE(t1->Stop());
}

TEST(Clock, SleepForWakesOnAdvance) {
  FakeClock clock;
  auto ctx = Context::Background(&clock);
  std::atomic<bool> done{false};
  std::thread sleeper([&] {
    EXPECT_TRUE(SleepFor(ctx, Seconds(30)));
    done = true;
  });
  // Without this the clock could advance before the sleeper sets its timer; its 30 seconds would
  // then count from the new time and the join would hang.
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_FALSE(done);
  clock.Advance(Seconds(30));
  sleeper.join();
  EXPECT_TRUE(done);
}

TEST(Sync, QueuePushWaitsForRoomAndCloseDrains) {
  BoundedQueue<int> q(1);
  auto ctx = Context::Background();
  ASSERT_TRUE(q.Push(ctx, 1));
  EXPECT_FALSE(q.TryPush(2));
  // Whether this push blocks first or the Pop below makes room first, both items pass through in
  // order.
  std::thread pusher([&] { EXPECT_TRUE(q.Push(ctx, 2)); });
  EXPECT_EQ(*q.Pop(ctx), 1);
  pusher.join();
  q.Close();
  // Closing refuses new items but leaves queued ones to be taken; ErrClosed appears only once the
  // queue is empty.
  EXPECT_EQ(*q.Pop(ctx), 2);
  EXPECT_TRUE(Is(q.Pop(ctx).error(), ErrClosed));
  EXPECT_TRUE(Is(q.Push(ctx, 3).error(), ErrClosed));
}

TEST(Sync, WaitAnyPicksReadySourceOrContext) {
  BoundedQueue<int> a(2), b(2);
  Event ev;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&] { b.TryPush(7); });
  auto got = WaitAny(ctx, {&a, &b, &ev});
  t.join();
  ASSERT_TRUE(got);
  // The index is the position in the source list, so 1 means `b`.
  EXPECT_EQ(*got, 1u);
  // WaitAny only reports readiness and leaves the item in place. Taking it here also empties `b`,
  // so that the second wait can end only through the context.
  EXPECT_EQ(*b.TryPop(), 7);
  std::thread c([&] { cancel(); });
  auto none = WaitAny(ctx, {&a, &b, &ev});
  c.join();
  EXPECT_TRUE(Is(none.error(), ErrCanceled));
}

TEST(Sync, TaskGroupCancelsAndJoins) {
  std::atomic<int> ended{0};
  {
    // The tasks block until their context ends, so leaving this block must both cancel and join
    // them. `ended` is declared outside because the tasks still write to it during that
    // destruction.
    TaskGroup g;
    for (int i = 0; i < 3; ++i) {
      g.Go([&](const Context& ctx) {
        ctx.Wait();
        ++ended;
      });
    }
  }
  EXPECT_EQ(ended, 3);
}

}  // namespace
}  // namespace vostrel
