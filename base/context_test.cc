#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/sync.h"

namespace vostrel {
namespace {

TEST(Context, CancelReachesChildrenAndHooks) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  int fired = 0;
  auto hook = child.OnCancel([&] { ++fired; });
  EXPECT_FALSE(child.Done());
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err().error(), ErrCanceled));
  EXPECT_EQ(fired, 1);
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
    auto hook = ctx.OnCancel([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, FakeClockDeadlineCancelsBlockedPop) {
  FakeClock clock;
  auto bg = Context::Background(&clock);
  auto [ctx, cancel] = WithTimeout(bg, Seconds(5));
  EXPECT_EQ(ctx.Deadline(), clock.Now() + Seconds(5));
  BoundedQueue<int> q(4);
  Result<int> got = 0;
  std::thread waiter([&] { got = q.Pop(ctx); });
  clock.Advance(Seconds(4));
  EXPECT_FALSE(ctx.Done());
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
  EXPECT_EQ(b.Value<int>("who"), nullptr);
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
  clock.Advance(Milliseconds(999));
  EXPECT_TRUE(order.empty());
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
  std::thread pusher([&] { EXPECT_TRUE(q.Push(ctx, 2)); });
  EXPECT_EQ(*q.Pop(ctx), 1);
  pusher.join();
  q.Close();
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
  EXPECT_EQ(*got, 1u);
  EXPECT_EQ(*b.TryPop(), 7);
  std::thread c([&] { cancel(); });
  auto none = WaitAny(ctx, {&a, &b, &ev});
  c.join();
  EXPECT_TRUE(Is(none.error(), ErrCanceled));
}

TEST(Sync, TaskGroupCancelsAndJoins) {
  std::atomic<int> ended{0};
  {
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
