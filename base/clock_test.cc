#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

namespace vostrel {
namespace {

// The real clock's timer thread sleeps until the earliest timer is due. A timer due before the
// ones waiting must wake it; timers started behind a nearer one must fire too. Waiting goes
// through std::future, not through the clock under test.
TEST(RealClockTimers, EachFiresWhateverWasStartedBeforeIt) {
  Clock& clock = RealClock();
  auto far = clock.AfterFunc(Seconds(3600), [] {});
  auto start = [&](int ms) {
    auto p = std::make_shared<std::promise<void>>();
    auto timer = clock.AfterFunc(Milliseconds(ms), [p] { p->set_value(); });
    return std::make_pair(p->get_future(), timer);
  };
  auto ready = [](std::future<void>& f) {
    return f.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  };
  // Due before the far timer, started alone: only a wake-up makes it fire.
  auto [earliest, t1] = start(1);
  EXPECT_TRUE(ready(earliest));
  // A nearer timer, then one behind it.
  auto [nearer, t2] = start(20);
  auto [behind, t3] = start(30);
  EXPECT_TRUE(ready(nearer));
  EXPECT_TRUE(ready(behind));
  EXPECT_TRUE(far->Stop());
}

// A stopped timer leaves the real clock's queue at once. Stopping the earliest must not keep the
// ones behind it from firing; Stop wins or loses against the clock's thread, never both: a timer
// whose Stop succeeded never fires, and every other one fires exactly once, also while threads
// stop timers as they come due.
TEST(RealClockTimers, StoppedTimersNeverFireAndTheOthersFireOnce) {
  Clock& clock = RealClock();
  {
    auto p = std::make_shared<std::promise<void>>();
    auto first = clock.AfterFunc(Milliseconds(5), [] { ADD_FAILURE() << "stopped timer fired"; });
    auto behind = clock.AfterFunc(Milliseconds(10), [p] { p->set_value(); });
    EXPECT_TRUE(first->Stop());
    EXPECT_FALSE(first->Stop());
    EXPECT_EQ(p->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(behind->Stop());
  }
  constexpr int kTimers = 2000;
  constexpr int kStoppers = 4;
  std::vector<std::atomic<int>> fired(kTimers);
  std::vector<std::shared_ptr<Timer>> timers;
  for (int i = 0; i < kTimers; ++i) {
    timers.push_back(clock.AfterFunc(Duration(std::chrono::microseconds(i % 50 * 20)),
                                     [&fired, i] { ++fired[i]; }));
  }
  std::vector<std::atomic<bool>> stopped(kTimers);
  std::vector<std::thread> stoppers;
  for (int t = 0; t < kStoppers; ++t) {
    stoppers.emplace_back([&, t] {
      for (int i = t; i < kTimers; i += kStoppers) {
        if (i % 3 != 0) stopped[i] = timers[i]->Stop();
      }
    });
  }
  for (auto& t : stoppers) t.join();
  // Every timer is due within a millisecond: give the clock's thread time to fire the rest.
  auto last = std::make_shared<std::promise<void>>();
  auto after = clock.AfterFunc(Milliseconds(20), [last] { last->set_value(); });
  ASSERT_EQ(last->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  for (int i = 0; i < kTimers; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fired[i].load(), stopped[i] ? 0 : 1);
    EXPECT_FALSE(timers[i]->Stop());
  }
}

TEST(Clock, UnixMillisNeverOverflow) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t latest_ms = kMax / 1'000'000;  // 2262-04-11T23:47:16.854Z
  const int64_t earliest_ms = kMin / 1'000'000;
  struct Case {
    const char* name;
    int64_t ms;
    TimePoint want;
  };
  const Case cases[] = {
      {"epoch", 0, TimePoint{}},
      {"a day in 2023", 1'700'000'000'000, TimePoint(std::chrono::milliseconds(1'700'000'000'000))},
      {"before the epoch", -1, TimePoint(std::chrono::milliseconds(-1))},
      {"latest that fits", latest_ms, TimePoint(std::chrono::milliseconds(latest_ms))},
      {"one past the latest", latest_ms + 1, TimePoint::max()},
      {"year 9999", 253'402'300'799'999, TimePoint::max()},
      {"largest number", kMax, TimePoint::max()},
      {"earliest that fits", earliest_ms, TimePoint(std::chrono::milliseconds(earliest_ms))},
      {"one before the earliest", earliest_ms - 1, TimePoint::min()},
      {"smallest number", kMin, TimePoint::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FromUnixMillis(c.ms), c.want);
  }
  EXPECT_EQ(UnixMillis(FromUnixMillis(1'700'000'000'123)), 1'700'000'000'123);
}

}  // namespace
}  // namespace vostrel
