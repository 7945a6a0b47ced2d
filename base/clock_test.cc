#include "base/clock.h"

#include <gtest/gtest.h>

#include <limits>

namespace vostrel {
namespace {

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
