// Route patterns and query parsing of the shared test-server kit.
#include "tests/httpkit/httpkit.h"

#include <gtest/gtest.h>

namespace vostrel::httpkit {
namespace {

// Each case runs one pattern against one raw path. They cover an escaped slash, an empty segment,
// a surplus segment, a bad escape, a missing leading slash and a plus that stays a plus.
TEST(HttpkitTest, MatchPattern) {
  using Params = std::map<std::string, std::string>;
  struct Case {
    std::string pattern, path;
    bool match;
    Params params;
  };
  const Case cases[] = {
      {"/v1/a/{x}/b", "/v1/a/1/b", true, {{"x", "1"}}},
      {"/v1/a/{x}/b", "/v1/a/a%2Fb%20c/b", true, {{"x", "a/b c"}}},
      {"/v1/a/{x}/b", "/v1/a//b", false, {}},
      {"/v1/a/{x}/b", "/v1/a/1/2/b", false, {}},
      {"/v1/a/{x}", "/v1/a/%zz", false, {}},
      {"/v1/a", "v1/a", false, {}},
      {"/v1/{w}/{p}", "/v1/w1/p+1", true, {{"w", "w1"}, {"p", "p+1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " " + c.path);
    Params got;
    EXPECT_EQ(MatchPattern(c.pattern, c.path, &got), c.match);
    // Captures are compared only on a match.
    if (c.match) {
      EXPECT_EQ(got, c.params);
    }
  }
}

// The query repeats "a" so that the later value must win, has "d" without "=", and escapes an
// equals sign that must not split its pair.
TEST(HttpkitTest, ParseQuery) {
  auto q = ParseQuery("a=1&b=x+y&c=%3D&d&a=2");
  EXPECT_EQ(q,
            (std::map<std::string, std::string>{{"a", "2"}, {"b", "x y"}, {"c", "="}, {"d", ""}}));
  RecordedRequest r{.target = "/p/q?x=1"};
  EXPECT_EQ(r.Path(), "/p/q");
  EXPECT_EQ(r.RawQuery(), "x=1");
}

}  // namespace
}  // namespace vostrel::httpkit
