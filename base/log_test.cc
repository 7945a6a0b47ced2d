/*
 * Checks the text of a log line, the attributes a Logger gathers, and the process-wide default
 * sink with its level filter. Records are read back through a RecordingSink, so no test has to
 * capture stderr.
 */
#include "base/log.h"

#include <gtest/gtest.h>

namespace vostrel::log {
namespace {

TEST(Log, LineQuotesWhatWouldBreakIt) {
  struct Case {
    std::string message;
    std::vector<Attr> attrs;
    std::string want;
  };
  const Case cases[] = {
      {"started", {}, "level=INFO msg=started"},
      {"prekey upload failed",
       {{"component", "messaging"}, {"err", "chatapi: 503"}},
       "level=INFO msg=\"prekey upload failed\" component=messaging err=\"chatapi: 503\""},
      {"x", {{"k", "a=b"}, {"n", 42}, {"ok", true}}, "level=INFO msg=x k=\"a=b\" n=42 ok=true"},
      {"x", {{"k", ""}, {"nl", "a\nb"}}, "level=INFO msg=x k=\"\" nl=\"a\\nb\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The time is 123 ms past the second and prints with six digits, as .123000. The level is left
    // at its default, kInfo.
    Record r{.time = FromUnixMillis(1'700'000'000'123), .message = c.message, .attrs = c.attrs};
    EXPECT_EQ(FormatLine(r), "time=2023-11-14T22:13:20.123000Z " + c.want);
  }
}

TEST(Log, LoggerCarriesItsAttributesToItsOwnSink) {
  auto sink = std::make_shared<RecordingSink>();
  Logger base(sink);
  auto l = base.Component("store").With({{"account", "a1"}});
  l.Warn("outbox row set aside", {{"row", 7}});
  // Debug lies below the default minimum level, yet it is recorded because this logger has its own
  // sink. It carries no component, since Component and With return new loggers and leave base as
  // it was.
  base.Debug("plain");
  auto got = sink->Records();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].level, Level::kWarn);
  EXPECT_EQ(got[0].Get("component"), "store");
  EXPECT_EQ(got[0].Get("account"), "a1");
  EXPECT_EQ(got[0].Get("row"), "7");
  EXPECT_EQ(got[1].Get("component"), "");
  EXPECT_EQ(sink->Matching("set aside").size(), 1u);
}

TEST(Log, DefaultSinkIsReplaceableAndFiltersByLevel) {
  auto sink = std::make_shared<RecordingSink>();
  SetDefaultSink(sink);
  Logger().Debug("hidden");
  Logger().Error("shown", {{"err", Error("boom")}});
  SetMinLevel(Level::kDebug);
  Logger().Debug("now shown");
  // Level and sink belong to the whole process, so both are put back for the tests that run after
  // this one.
  SetMinLevel(Level::kInfo);
  SetDefaultSink(nullptr);
  Logger().Info("to stderr, not recorded");
  auto got = sink->Records();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message, "shown");
  EXPECT_EQ(got[0].Get("err"), "boom");
  EXPECT_EQ(got[1].message, "now shown");
}

}  // namespace
}  // namespace vostrel::log
