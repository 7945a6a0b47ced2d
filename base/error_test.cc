/*
 * Tests error chains, Go-style formatting and Result together, since Wrap and Errorf join the
 * first two and Result carries the outcome. Errors are wrapped in several layers and then searched
 * by identity or detail type, while the expected strings pin the exact text.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/format.h"
#include "base/result.h"

namespace vostrel {
namespace {

inline const Error ErrThing = Error::Sentinel("pkg: thing");
inline const Error ErrOther = Error::Sentinel("pkg: thing");  // same text, other identity

struct HttpDetail {
  int status;
};

TEST(Error, SentinelFoundThroughWrapsAndJoin) {
  // Each layer puts its own text around the previous one, and Join adds an unrelated sibling.
  // Finding ErrThing therefore takes a walk through several levels and past a branch that does not
  // match.
  Error e1 = Wrap(ErrThing, "layer one: %w");
  Error e2 = Errorf("layer two %d: %w", 2, e1);
  Error e3 = Wrap(e2, "store: open %s: %w", "/tmp/x.db");
  Error joined = Join({Error("unrelated"), e3});
  EXPECT_TRUE(Is(joined, ErrThing));
  EXPECT_FALSE(Is(joined, ErrOther)) << "identity, not text, decides";
  EXPECT_EQ(e3.Text(), "store: open /tmp/x.db: layer two 2: layer one: pkg: thing");
  EXPECT_EQ(joined.Text(), "unrelated\nstore: open /tmp/x.db: layer two 2: layer one: pkg: thing");
  // A plain error with the sentinel's text has no identity and must not match.
  EXPECT_FALSE(Is(Error("pkg: thing"), ErrThing));
}

TEST(Error, AsFindsTypedDetail) {
  Error base = Error::WithDetail(HttpDetail{404}, "chatapi: not found");
  Error wrapped = Wrap(base, "messaging: fetch: %w");
  const HttpDetail* d = As<HttpDetail>(wrapped);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->status, 404);
  // The chain does hold a detail, but of another type, so the lookup gives null.
  EXPECT_EQ(As<int>(wrapped), nullptr);
}

TEST(Format, MatchesGo) {
  struct Case {
    std::string got, want;
  };
  // Covers quoting, numbers and durations, where a zero unit between two others is kept, as in
  // "1h0m3.5s". The last three cases are faulty calls: a missing, surplus or mistyped argument
  // shows up as a marker in the text.
  const Case cases[] = {
      {Sprintf("%s and %d", "a", 42), "a and 42"},
      {Sprintf("%q", "hi\n\"there\"\t\\"), R"("hi\n\"there\"\t\\")"},
      {Sprintf("%q", std::string("\x01\x7f\xff", 3)), R"("\x01\x7f\xff")"},
      {Sprintf("%q", "héllo ✓"), "\"héllo ✓\""},
      {Sprintf("%q", "\u200b\u00ad"), "\"\u200b\\u00ad\""},
      {Sprintf("%v", true), "true"},
      {Sprintf("%d", -7), "-7"},
      {Sprintf("%05d", 42), "00042"},
      {Sprintf("%x", 255), "ff"},
      {Sprintf("%d%%", 5), "5%"},
      {Sprintf("%s", Seconds(15)), "15s"},
      {Sprintf("%v", std::chrono::minutes(10)), "10m0s"},
      {Sprintf("%s", Milliseconds(1500)), "1.5s"},
      {Sprintf("%s", Milliseconds(500)), "500ms"},
      {Sprintf("%s", std::chrono::microseconds(2)), "2µs"},
      {Sprintf("%s", std::chrono::nanoseconds(0)), "0s"},
      {Sprintf("%s", std::chrono::nanoseconds(-1500)), "-1.5µs"},
      {Sprintf("%s", std::chrono::hours(1) + std::chrono::seconds(3) + Milliseconds(500)),
       "1h0m3.5s"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("x", 1), "x%!(EXTRA 1)"},
      {Sprintf("%d", "s"), "%!d(string=s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Format, WrapPlacesCauseAtW) {
  Error cause("boom");
  Error e = Wrap(cause, "messaging: peer user id %q: %w", "not-a-uuid");
  EXPECT_EQ(e.Text(), "messaging: peer user id \"not-a-uuid\": boom");
  // The cause fills %w wherever it stands and uses up none of the arguments, so "x" and 3 still go
  // to %s and %d.
  Error mid = Wrap(cause, "a %w then %s and %d", "x", 3);
  EXPECT_EQ(mid.Text(), "a boom then x and 3");
  // `cause` is no sentinel; it is found because the wrapped copy shares its representation.
  EXPECT_TRUE(Is(mid, cause));
}

Result<int> Half(int x) {
  if (x % 2) return Errorf("odd: %d", x);
  return x / 2;
}

// Discards the value of Half and passes on only its error, which shows the macro carrying an error
// from a Result<int> into a Result<>.
Result<> Chain(int x) {
  VOSTREL_RETURN_IF_ERROR(Half(x));
  return Ok();
}

TEST(Result, ValueAndError) {
  auto r = Half(4);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 2);
  auto bad = Half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "odd: 3");
  // The fallback is used only because `bad` holds an error.
  EXPECT_EQ(bad.value_or(9), 9);
  EXPECT_TRUE(Chain(2));
  EXPECT_EQ(Chain(5).error().Text(), "odd: 5");
}

}  // namespace
}  // namespace vostrel
