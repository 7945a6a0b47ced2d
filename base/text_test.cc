#include "base/text.h"

#include <gtest/gtest.h>

namespace vostrel::text {
namespace {

TEST(Text, DecodeRuneSplitsInvalidBytesOneByOne) {
  struct Case {
    std::string in;
    char32_t value;
    size_t width;
  };
  const Case cases[] = {
      {"a", 'a', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x80\xA6", 0x2026, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xC0\x80", kRuneError, 1},          // overlong NUL
      {"\xE0\x80\x80", kRuneError, 1},      // overlong three-byte form
      {"\xED\xA0\x80", kRuneError, 1},      // a surrogate
      {"\xF4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xE2\x80", kRuneError, 1},          // cut short
      {"\x80", kRuneError, 1},              // lone continuation
      {"\xFF", kRuneError, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Rune r = DecodeRune(c.in);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.width, c.width);
  }
}

TEST(Text, RuneCountAndTrimSpace) {
  struct Case {
    std::string in;
    size_t runes;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", 0, ""},
      {"  hi\t\n", 6, "hi"},
      {"\xC2\xA0x\xE3\x80\x80", 3, "x"},      // no-break space, ideographic space
      {"\xE2\x80\x8Bx", 2, "\xE2\x80\x8Bx"},  // zero-width space is not white space
      {" \xFF ", 3, "\xFF"},                  // an invalid byte is kept, never trimmed
      {"\xE2\x80\xA6\xE2\x80", 3, "\xE2\x80\xA6\xE2\x80"},  // broken tail counts byte by byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RuneCount(c.in), c.runes);
    EXPECT_EQ(TrimSpace(c.in), c.trimmed);
  }
}

TEST(Text, EncodeRuneReplacesInvalidCodePoints) {
  EXPECT_EQ(EncodeRune(0x1F600), "\xF0\x9F\x98\x80");
  EXPECT_EQ(EncodeRune(0xD800), "\xEF\xBF\xBD");
  EXPECT_EQ(EncodeRune(0x110000), "\xEF\xBF\xBD");
}

TEST(Text, EscapeHtmlLeavesNoMarkupAndKeepsEverythingElse) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain 100% %s", "plain 100% %s"},
      {R"(<a href="x">&amp;</a>')", "&lt;a href=&#34;x&#34;&gt;&amp;amp;&lt;/a&gt;&#39;"},
      {"\xC3\xA9<\xFF>", "\xC3\xA9&lt;\xFF&gt;"},  // other bytes, valid or not, pass through
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeHtml(c.in), c.out);
  }
}

}  // namespace
}  // namespace vostrel::text
