#include "base/json.h"

#include <gtest/gtest.h>

#include "base/testing/matchers.h"

namespace vostrel::json {
namespace {

using testkit::HasErrorText;

TEST(Json, LenientRead) {
  auto j = Parse(R"({"name":"x","n":7,"extra":{"a":1},"gone":null,"b":"AQI="})");
  ASSERT_TRUE(j);
  Reader r(*j);
  EXPECT_EQ(r.String("name"), "x");
  EXPECT_EQ(r.Uint32("n"), 7u);
  EXPECT_EQ(r.String("missing"), "");
  EXPECT_EQ(r.Int("gone"), 0);
  EXPECT_EQ(r.Base64("b"), Bytes({1, 2}));
  EXPECT_TRUE(r.Err());
}

TEST(Json, WrongTypeIsAnError) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"n":"7"})", "json: cannot unmarshal string into field n of type uint32"},
      {R"({"n":-1})", "json: cannot unmarshal number into field n of type uint32"},
      {R"({"n":4294967296})", "json: cannot unmarshal number into field n of type uint32"},
      {R"({"n":1.5})", "json: cannot unmarshal number into field n of type uint32"},
      {R"([1])", "json: cannot unmarshal array into object"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto parsed = Parse(text);
    ASSERT_TRUE(parsed);
    Reader r(*parsed);
    (void)r.Uint32("n");
    ASSERT_FALSE(r.Err());
    EXPECT_EQ(r.Err().error().Text(), want);
  }
  EXPECT_THAT(Parse("{"), HasErrorText("invalid JSON"));
  EXPECT_THAT(Parse(""), HasErrorText("unexpected end of JSON input"));
}

TEST(Json, WriteOmitsEmptyAndNeverThrows) {
  Json o = Json::object();
  SetOmitEmpty(o, "a", std::string());
  SetOmitEmpty(o, "b", int64_t{0});
  SetOmitEmpty(o, "c", true);
  SetBytes(o, "d", Bytes{});
  SetBytes(o, "e", Bytes{0xff});
  EXPECT_EQ(Dump(o), R"({"c":true,"d":null,"e":"/w=="})");
  Json bad = std::string("\xff\xfe");
  EXPECT_EQ(Dump(bad), "\"\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace vostrel::json
