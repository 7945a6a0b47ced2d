#include "base/sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <span>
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

// PushMany puts in what there is room for, in order, and waits for room for the rest. When it
// cannot wait, it stops with the reason and tells how many went in; the queue holds those after
// what it held before.
TEST(BoundedQueueTest, PushManyPutsInWhatFitsAndWaitsForRoomThatPopsMake) {
  struct Case {
    const char* name;
    // Run while PushMany of {2, 3, 4, 5} waits on a queue of two that holds {1}.
    std::function<void(BoundedQueue<int>&, const CancelFunc&)> release;
    size_t want_pushed;
    std::vector<int> want_left;  // in the queue afterwards, beyond what release took
    std::optional<Error> want_err;
  };
  const Case cases[] = {
      {"room by pops",
       [](BoundedQueue<int>& q, const CancelFunc&) {
         std::vector<int> got;
         while (got.size() < 3) {
           if (auto v = q.Pop(Context::Background())) got.push_back(*v);
         }
         EXPECT_THAT(got, ::testing::ElementsAre(1, 2, 3));
       },
       4,
       {4, 5},
       std::nullopt},
      {"room by batch pops",
       [](BoundedQueue<int>& q, const CancelFunc&) {
         std::vector<int> got;
         while (got.size() < 4) {
           // Two at a time at most (the queue's size), and never the last item.
           if (q.TryPopMany(std::min<size_t>(2, 4 - got.size()), got) == 0) {
             std::this_thread::yield();
           }
         }
         EXPECT_THAT(got, ::testing::ElementsAre(1, 2, 3, 4));
       },
       4,
       {5},
       std::nullopt},
      {"cancel",
       [](BoundedQueue<int>&, const CancelFunc& cancel) { cancel(); },
       1,
       {1, 2},
       ErrCanceled},
      {"close", [](BoundedQueue<int>& q, const CancelFunc&) { q.Close(); }, 1, {1, 2}, ErrClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoundedQueue<int> q(2);
    ASSERT_TRUE(q.TryPush(1));
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::vector<int> items = {2, 3, 4, 5};
    size_t pushed = 0;
    Result<> got = Error("not run");
    std::thread pusher([&, ctx = ctx] { got = q.PushMany(ctx, std::span(items), &pushed); });
    // The first item fits at once; the pusher then waits for room.
    while (q.Size() < 2) std::this_thread::yield();
    c.release(q, cancel);
    pusher.join();
    EXPECT_EQ(pushed, c.want_pushed);
    if (c.want_err) {
      EXPECT_THAT(got, IsError(*c.want_err));
    } else {
      EXPECT_THAT(got, IsOk());
    }
    EXPECT_THAT(Drain(q), ::testing::ElementsAreArray(c.want_left));
    cancel();
  }
  // TryPopMany takes what is there, up to its bound, oldest first, and never waits.
  {
    BoundedQueue<int> q(4);
    for (int v : {1, 2, 3}) ASSERT_TRUE(q.TryPush(v));
    std::deque<int> got;
    EXPECT_EQ(q.TryPopMany(2, got), 2u);
    EXPECT_EQ(q.TryPopMany(5, got), 1u);
    EXPECT_EQ(q.TryPopMany(5, got), 0u);
    EXPECT_THAT(got, ::testing::ElementsAre(1, 2, 3));
  }
  // Nothing to push, or a queue with room for all: no waiting.
  BoundedQueue<int> q(3);
  std::vector<int> none, three = {7, 8, 9};
  size_t pushed = 9;
  EXPECT_THAT(q.PushMany(Context::Background(), std::span(none), &pushed), IsOk());
  EXPECT_EQ(pushed, 0u);
  EXPECT_THAT(q.PushMany(Context::Background(), std::span(three), &pushed), IsOk());
  EXPECT_EQ(pushed, 3u);
  EXPECT_THAT(Drain(q), ::testing::ElementsAre(7, 8, 9));
  q.Close();
  EXPECT_THAT(q.PushMany(Context::Background(), std::span(three), &pushed), IsError(ErrClosed));
  EXPECT_EQ(pushed, 0u);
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
