/*
 * Tests the error matchers on bare errors and on Results, covering both the verdict and the
 * explanation text. Two file-wide sentinels with different texts serve as targets, so a match on
 * the wrong error shows up. Explanations are read through one helper, since a plain match discards
 * them.
 */
#include "base/testing/matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/format.h"

namespace vostrel::testkit {
namespace {

using ::testing::Not;
using ::testing::StartsWith;

const Error kErrA = Error::Sentinel("a failed");
const Error kErrB = Error::Sentinel("b failed");

// Converts the polymorphic matcher to a Matcher for V, which is what offers MatchAndExplain; the
// verdict is dropped and just the listener's text returned.
template <typename M, typename V>
std::string Explain(const M& m, const V& v) {
  ::testing::StringMatchResultListener listener;
  ::testing::Matcher<const V&>(m).MatchAndExplain(v, &listener);
  return listener.str();
}

TEST(IsErrorTest, FindsTheSentinelAnywhereInTheChain) {
  const Error wrapped = Wrap(kErrA, "outer: %w");
  struct Case {
    const char* name;
    Result<int> r;
    bool is_a;
    bool is_b;
  };
  // Each row is tried against both sentinels. The "same text" row must match neither: identity
  // decides, not wording.
  const Case cases[] = {
      {"the sentinel itself", kErrA, true, false},
      {"wrapped", wrapped, true, false},
      {"joined", Join({Error("plain"), kErrB}), false, true},
      {"same text, other identity", Error("a failed"), false, false},
      {"a value", 7, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(::testing::Matches(IsError(kErrA))(c.r), c.is_a);
    EXPECT_EQ(::testing::Matches(IsError(kErrB))(c.r), c.is_b);
  }
  EXPECT_THAT(wrapped, IsError(kErrA));
  EXPECT_THAT(Result<>(wrapped), IsError(kErrA));
  EXPECT_THAT(Result<>(), Not(IsError(kErrA)));
}

TEST(IsErrorTest, ExplainsWhatItFound) {
  EXPECT_EQ(Explain(IsError(kErrA), Result<int>(3)), "which holds a value");
  EXPECT_EQ(Explain(IsError(kErrA), Result<int>(Wrap(kErrB, "outer: %w"))),
            "whose error is \"outer: b failed\"");
}

TEST(HasErrorTextTest, MatchesTheWholeText) {
  const Result<std::string> r = Wrap(kErrA, "store: open %s: %w", "x.db");
  EXPECT_THAT(r, HasErrorText("store: open x.db: a failed"));
  // A plain string means equality, so a mere prefix fails.
  EXPECT_THAT(r, Not(HasErrorText("store: open x.db")));
  EXPECT_THAT(r, HasErrorText(StartsWith("store: open ")));
  EXPECT_THAT(r.error(), HasErrorText("store: open x.db: a failed"));
  // This string is the Result's value, so ErrorOf gives null and the text is never compared.
  EXPECT_THAT(Result<std::string>("store: open x.db: a failed"),
              Not(HasErrorText("store: open x.db: a failed")));
}

TEST(IsOkTest, ShowsTheErrorWhenThereIsOne) {
  EXPECT_THAT(Result<>(), IsOk());
  // Zero still counts as a value.
  EXPECT_THAT(Result<int>(0), IsOk());
  EXPECT_THAT(Result<int>(kErrA), Not(IsOk()));
  EXPECT_EQ(Explain(IsOk(), Result<int>(kErrA)), "whose error is \"a failed\"");
}

}  // namespace
}  // namespace vostrel::testkit
