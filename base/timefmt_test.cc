/*
 * Checks the exact text of both UTC writers and that the nanosecond form reads back to the same
 * TimePoint, then that the parser applies offsets and refuses malformed or out-of-range texts.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

namespace vostrel {
namespace {

TimePoint At(int64_t ns) { return TimePoint(Duration(ns)); }

TEST(TimeFmt, WritesUtcWithAndWithoutFraction) {
  struct Case {
    TimePoint t;
    std::string secs, nanos;
  };
  const Case cases[] = {
      {At(1'700'000'000'000'000'000), "2023-11-14T22:13:20Z", "2023-11-14T22:13:20Z"},
      {At(1'700'000'000'120'000'000), "2023-11-14T22:13:20Z", "2023-11-14T22:13:20.12Z"},
      {At(1'700'000'000'000'000'001), "2023-11-14T22:13:20Z", "2023-11-14T22:13:20.000000001Z"},
      {At(-1), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999999Z"},
      {TimePoint{}, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nanos);
    EXPECT_EQ(FormatRFC3339(c.t), c.secs);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nanos);
    // Only the nanosecond text is read back, since the whole-second form loses the fraction.
    auto back = ParseRFC3339(c.nanos);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.t);
  }
}

TEST(TimeFmt, ReadsOffsetsAndRefusesOtherForms) {
  auto t = ParseRFC3339("2023-11-15T00:13:20.5+02:00");
  ASSERT_TRUE(t) << t.error();
  // Two hours ahead of UTC puts this at 22:13:20.5Z on the day before; the single fraction digit
  // counts tenths, hence 500,000,000 ns.
  EXPECT_EQ(*t, At(1'700'000'000'500'000'000));

  const char* bad[] = {
      "",
      "2023-11-14",
      "2023-11-14 22:13:20Z",
      "2023-11-14T22:13:20",   // no zone
      "2023-02-29T00:00:00Z",  // not a leap year
      "2023-11-14T24:00:00Z",
      "2023-11-14T22:13:20.Z",
      "2023-11-14T22:13:20Zjunk",
      "2023-11-14T22:13:20+0200",
      "9999-01-01T00:00:00Z",  // beyond what a TimePoint holds
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    auto r = ParseRFC3339(text);
    ASSERT_FALSE(r);
    // Checks the wording common to the parser's errors, not which rule refused the text.
    EXPECT_NE(r.error().Text().find("as RFC 3339"), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace vostrel
