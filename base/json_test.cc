/*
 * Exercises the JSON helpers in both directions: Parse turns text into a value or an Error, Reader
 * takes typed fields out of an object, and the Set helpers with Dump write one back. Most tests
 * are tables that pair an input with the exact error text or output, so a change of wording fails
 * them just as a change of behaviour does. Nested builds the documents that sit at the depth limit
 * and one past it.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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
  // "AQI=" is standard base64 for the two bytes 0x01 0x02.
  EXPECT_EQ(r.Base64("b"), Bytes({1, 2}));
  // Err() converts to true when nothing failed: neither the missing key nor the null may have been
  // recorded as an error.
  EXPECT_TRUE(r.Err());
}

TEST(Json, WrongTypeIsAnError) {
  // 4294967296 is 2^32, one more than a uint32 holds, so the range is checked as well as the kind
  // of value.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"n":"7"})", "json: cannot unmarshal string into field n of type uint32"},
      {R"({"n":-1})", "json: cannot unmarshal number into field n of type uint32"},
      {R"({"n":4294967296})", "json: cannot unmarshal number into field n of type uint32"},
      {R"({"n":1.5})", "json: cannot unmarshal number into field n of type uint32"},
      // A whole number beyond 64 bits is read as a double, which must not be cast as it stands.
      {R"({"n":21466666666666666666666666666666666666666666666666666666666666666666666666666669623397})",
       "json: cannot unmarshal number into field n of type uint32"},
      {R"({"n":-1e300})", "json: cannot unmarshal number into field n of type uint32"},
      {R"([1])", "json: cannot unmarshal array into object"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto parsed = Parse(text);
    ASSERT_TRUE(parsed);
    // For [1] the Reader holds its error from construction on. The Uint32 call that follows must
    // not replace it, which is why that message names no field.
    Reader r(*parsed);
    (void)r.Uint32("n");
    ASSERT_FALSE(r.Err());
    EXPECT_EQ(r.Err().error().Text(), want);
  }
  EXPECT_THAT(Parse("{"), HasErrorText("invalid JSON"));
  // Empty text has a message of its own, apart from text that breaks off inside a value.
  EXPECT_THAT(Parse(""), HasErrorText("unexpected end of JSON input"));
}

TEST(Json, WriteOmitsEmptyAndNeverThrows) {
  Json o = Json::object();
  // The std::string is spelled out because a bare "" would convert to bool ahead of std::string,
  // pick that overload and write "a":true.
  SetOmitEmpty(o, "a", std::string());
  // A plain 0 would be ambiguous between the int64_t and bool overloads.
  SetOmitEmpty(o, "b", int64_t{0});
  SetOmitEmpty(o, "c", true);
  SetBytes(o, "d", Bytes{});
  SetBytes(o, "e", Bytes{0xff});
  EXPECT_EQ(Dump(o), R"({"c":true,"d":null,"e":"/w=="})");
  // Neither byte can occur in UTF-8, so two bytes come out as two U+FFFD.
  Json bad = std::string("\xff\xfe");
  EXPECT_EQ(Dump(bad), "\"\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

// Wraps inner in exactly depth containers: Nested(2, '{', '}') gives {"k":{"k":1}}.
std::string Nested(int depth, char open, char close, std::string_view inner = "1") {
  std::string s;
  for (int i = 0; i < depth; ++i) {
    s += open;
    if (open == '{') s += "\"k\":";
  }
  s += inner;
  s += std::string(static_cast<size_t>(depth), close);
  return s;
}

TEST(Json, NestingIsBounded) {
  struct Case {
    std::string name;
    std::string text;
    bool too_deep;
  };
  // The loop includes kMaxDepth, so it opens 257 containers for a limit of 256, arrays and objects
  // in turn. This catches a reader that counts the two kinds separately.
  const std::string mixed_deep = [] {
    std::string s;
    for (int i = 0; i <= kMaxDepth; ++i) s += i % 2 ? "{\"a\":" : "[";
    return s;  // left open: refused before the parser sees the end
  }();
  // 50000 small arrays lie side by side at depth 2. A count that did not go down at a closing
  // bracket would pass the limit here. The last [] takes the place after the final comma.
  std::string wide = "[";
  for (int i = 0; i < 50000; ++i) wide += "[1],";
  wide += "[]]";
  const Case cases[] = {
      {"arrays at the limit", Nested(kMaxDepth, '[', ']'), false},
      {"objects at the limit", Nested(kMaxDepth, '{', '}'), false},
      {"arrays one past the limit", Nested(kMaxDepth + 1, '[', ']'), true},
      {"objects one past the limit", Nested(kMaxDepth + 1, '{', '}'), true},
      {"100000 arrays", Nested(100000, '[', ']'), true},
      {"100000 objects", Nested(100000, '{', '}'), true},
      {"mixed and unterminated", mixed_deep, true},
      {"brackets inside a string do not nest", "[\"" + std::string(100000, '[') + "\"]", false},
      {"wide is not deep", wide, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = Parse(c.text);
    if (c.too_deep) {
      ASSERT_FALSE(j);
      EXPECT_TRUE(Is(j.error(), ErrTooDeep)) << j.error().Text();
    } else {
      ASSERT_TRUE(j) << j.error().Text();
      Json copy = *j;  // a full recursive walk
      EXPECT_EQ(copy, *j);
    }
    // The stream form (first value only) applies the same bound.
    auto first = Parse(c.text + " trailing", {.first_value_only = true});
    // The trailing word would be a syntax error for a full parse; here it is ignored, so depth
    // alone decides the outcome.
    EXPECT_EQ(first.has_value(), !c.too_deep);
    if (!first) {
      EXPECT_TRUE(Is(first.error(), ErrTooDeep));
    }
  }
}

TEST(Json, FirstValueOnlyIgnoresTheRest) {
  auto j = Parse(R"({"a":1} {"b":2} garbage)", {.first_value_only = true});
  ASSERT_TRUE(j);
  EXPECT_EQ(Dump(*j), R"({"a":1})");
  // Without the option, the same kind of leftover text makes the whole parse fail.
  auto strict = Parse(R"({"a":1} x)");
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().Text(), "invalid JSON");
}

TEST(Json, InvalidUtf8IsReplacedByteByByte) {
  const std::string r = "\xEF\xBF\xBD";
  // The literal after \xFF is split because a hex escape takes in all hex digits that follow it,
  // and b is one.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xC3", r},                          // truncated at the end
      {"\xE2\x82x", r + r + "x"},           // truncated inside
      {"\xC0\xAF", r + r},                  // overlong '/'
      {"\xE0\x80\xAF", r + r + r},          // overlong, three bytes
      {"\xED\xA0\x80", r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
      {"\xF5\x80", r + r},                  // never a first byte
      {"\x80\x80", r + r},                  // continuation without a start
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},     // the replacement itself is valid
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(testing::PrintToString(in));
    EXPECT_EQ(ReplaceInvalidUtf8(in), want);
  }
}

TEST(Json, ParseReadsInvalidUtf8AsReplacementOnlyWhenAsked) {
  // 0xE9 opens a three-byte sequence, but a space follows. Just that byte is replaced and the
  // space survives.
  const std::string text = "{\"name\":\"Ann\xE9 B\",\"n\":1}";
  auto strict = Parse(text);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().Text(), "invalid JSON");
  auto lenient = Parse(text, {.replace_invalid_utf8 = true});
  ASSERT_TRUE(lenient) << lenient.error().Text();
  Reader r(*lenient);
  EXPECT_EQ(r.String("name"), "Ann\xEF\xBF\xBD B");
  EXPECT_EQ(r.Int("n"), 1);
  // Outside strings a stray byte is still a syntax error.
  EXPECT_FALSE(Parse("{\"n\":1\xFF}", {.replace_invalid_utf8 = true}));
}

}  // namespace
}  // namespace vostrel::json
