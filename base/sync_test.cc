#include "base/sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/scope_guard.h"
#include "base/testing/matchers.h"

namespace vostrel {
namespace {

using testkit::IsError;
using testkit::IsOk;

std::vector<int> Drain(BoundedQueue<int>& q) {
  std::vector<int> out;
  while (auto v = q.TryPop()) out.push_back(*v);
  return out;
}

// A Push that finds the queue full waits for room. When it cannot wait (its context has ended,
// or the queue is closed) it fails with that reason and the queue keeps exactly what it held.
TEST(BoundedQueueTest, PushOnAFullQueueWaitsOrFailsAndAddsNothing) {
  FakeClock clock;
  struct Case {
    const char* name;
    std::function<Context(BoundedQueue<int>&)> prepare;  // the context to push with
    Error want;
  };
  const Case cases[] = {
      {"cancelled context",
       [](BoundedQueue<int>&) {
         auto [ctx, cancel] = WithCancel(Context::Background());
         cancel();
         return ctx;
       },
       ErrCanceled},
      {"deadline passed",
       [&](BoundedQueue<int>&) {
         auto [ctx, cancel] = WithTimeout(Context::Background(&clock), Seconds(1));
         clock.Advance(Seconds(1));
         return ctx;
       },
       ErrDeadlineExceeded},
      {"closed queue",
       [](BoundedQueue<int>& q) {
         q.Close();
         return Context::Background();
       },
       ErrClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoundedQueue<int> q(2);
    ASSERT_TRUE(q.TryPush(1));
    ASSERT_THAT(q.Push(Context::Background(), 2), IsOk());
    Context ctx = c.prepare(q);
    EXPECT_THAT(q.Push(ctx, 3), IsError(c.want));
    EXPECT_EQ(q.Size(), 2u);
    EXPECT_FALSE(q.TryPush(4));
    EXPECT_THAT(Drain(q), ::testing::ElementsAre(1, 2));
  }
}

// A pusher blocked on a full queue is woken by each way out: room, the end of its context, and
// Close. Whatever it pushed is popped after what was there before, and never beyond capacity.
TEST(BoundedQueueTest, BlockedPushEndsWithRoomContextOrClose) {
  FakeClock clock;
  struct Case {
    const char* name;
    std::function<void(BoundedQueue<int>&, const CancelFunc&)> release;
    bool pushed;
    Error want;  // when not pushed
  };
  const Case cases[] = {
      {"room", [](BoundedQueue<int>& q, const CancelFunc&) { EXPECT_EQ(q.TryPop(), 1); }, true,
       ErrClosed},
      {"cancel", [](BoundedQueue<int>&, const CancelFunc& cancel) { cancel(); }, false,
       ErrCanceled},
      {"deadline", [&](BoundedQueue<int>&, const CancelFunc&) { clock.Advance(Seconds(5)); }, false,
       ErrDeadlineExceeded},
      {"close", [](BoundedQueue<int>& q, const CancelFunc&) { q.Close(); }, false, ErrClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoundedQueue<int> q(1);
    ASSERT_TRUE(q.TryPush(1));
    auto [ctx, cancel] = WithTimeout(Context::Background(&clock), Seconds(5));
    Result<> got = Error("not run");
    std::thread pusher([&, ctx = ctx] { got = q.Push(ctx, 2); });
    c.release(q, cancel);
    pusher.join();
    if (c.pushed) {
      EXPECT_THAT(got, IsOk());
      EXPECT_THAT(Drain(q), ::testing::ElementsAre(2));
    } else {
      EXPECT_THAT(got, IsError(c.want));
      EXPECT_THAT(Drain(q), ::testing::ElementsAre(1));
    }
    cancel();
  }
}

TEST(BoundedQueueTest, PopOnAnEmptyQueueFailsWithTheReason) {
  BoundedQueue<int> q(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_THAT(q.Pop(ctx), IsError(ErrCanceled));
  ASSERT_TRUE(q.TryPush(5));
  q.Close();
  // What was queued before Close still comes out, even on an ended context.
  EXPECT_EQ(q.Pop(Context::Background()).value_or(0), 5);
  EXPECT_THAT(q.Pop(Context::Background()), IsError(ErrClosed));
}

TEST(TickerTest, TicksOncePerPeriodAndDropsUntakenTicks) {
  FakeClock clock;
  Ticker t(clock, Seconds(10));
  clock.Advance(Seconds(9));
  EXPECT_FALSE(t.C().Ready());
  clock.Advance(Seconds(1));
  EXPECT_TRUE(t.C().TryPop());
  EXPECT_FALSE(t.C().TryPop());
  // Three periods pass without anyone taking a tick: one waits, the others are dropped, and the
  // next tick keeps the period's phase.
  clock.Advance(Seconds(35));
  EXPECT_EQ(t.C().Size(), 1u);
  EXPECT_TRUE(t.C().TryPop());
  clock.Advance(Seconds(4));
  EXPECT_FALSE(t.C().Ready());
  clock.Advance(Seconds(1));
  EXPECT_TRUE(t.C().TryPop());
}

TEST(TickerTest, StopAndDestructionLeaveNoTimer) {
  FakeClock clock;
  {
    Ticker t(clock, Seconds(1));
    EXPECT_EQ(clock.PendingTimers(), 1u);
  }
  EXPECT_EQ(clock.PendingTimers(), 0u);

  Ticker t(clock, Seconds(1));
  clock.Advance(Seconds(1));
  ASSERT_TRUE(t.C().TryPop());
  t.Stop();
  t.Stop();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(Seconds(60));
  EXPECT_FALSE(t.C().Ready());

  // A ticker without a period never ticks (and never spins).
  Ticker never(clock, Duration::zero());
  clock.Advance(Seconds(60));
  EXPECT_FALSE(never.C().Ready());
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(ScopeGuardTest, RunsOnEveryWayOutUnlessDismissed) {
  std::vector<std::string> ran;
  auto body = [&](bool early, bool dismiss) {
    ScopeGuard g([&] { ran.push_back(early ? "early" : "late"); });
    if (dismiss) g.Dismiss();
    if (early) return;
    ran.push_back("body");
  };
  body(false, false);
  body(true, false);
  body(false, true);
  EXPECT_THAT(ran, ::testing::ElementsAre("body", "late", "early", "body"));
}

}  // namespace
}  // namespace vostrel
