#include "desktop/internal/shell/helpers.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace vostrel::shell {
namespace {

TEST(KindFor, ReadsTheTypeBeforeParameters) {
  const std::pair<const char*, const char*> cases[] = {
      {"image/png", "image"},
      {"  IMAGE/JPEG ; q=1 ", "image"},
      {"video/mp4", "video"},
      {"audio/ogg; codecs=opus", "voice_note"},
      {"Audio/Webm", "voice_note"},
      {"video", "file"},  // no slash: not a video type
      {"image", "file"},
      {"", "file"},
      {"text/plain; charset=utf-8", "file"},
      {"application/pdf", "file"},
      {" ; image/png", "file"},        // only what stands before the first ";" counts
      {"\xC2\xA0image/gif", "image"},  // Unicode white space is trimmed too
  };
  for (const auto& [mime, kind] : cases) {
    SCOPED_TRACE(mime);
    EXPECT_EQ(KindFor(mime), kind);
  }
}

TEST(DataURL, WritesPaddedBase64WithADefaultType) {
  const struct {
    const char* mime;
    std::string data;
    const char* want;
  } cases[] = {
      {"", "abc", "data:application/octet-stream;base64,YWJj"},
      {"image/png", "ab", "data:image/png;base64,YWI="},
      {"image/png", "", "data:image/png;base64,"},
      {"text/plain", std::string("\xff\x00", 2), "data:text/plain;base64,/wA="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(DataURL(c.mime, AsBytes(c.data)), c.want);
  }
}

TEST(Excerpt, CutsByCodePointsAfterTrimming) {
  const std::string a240(240, 'a');
  const std::string e240 = [] {
    std::string s;
    for (int i = 0; i < 240; ++i) s += "\xC3\xA9";  // é: two bytes, one code point
    return s;
  }();
  const struct {
    std::string name, in;
    int64_t limit;
    std::string want;
  } cases[] = {
      {"exactly the limit", a240, 240, a240},
      {"one over", a240 + "b", 240, a240 + "\u2026"},
      {"spaces never count", "   " + a240 + "\n\t", 240, a240},
      {"multi-byte code points", e240 + "\xC3\xA9", 240, e240 + "\u2026"},
      {"emoji counts once", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80x", 2,
       "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\u2026"},
      {"short text whole", "  hi  ", 240, "hi"},
      {"invalid bytes count one each and stay when not cut", "a\xFF\xFE", 3, "a\xFF\xFE"},
      {"invalid bytes that are kept in a cut become U+FFFD", "\xFF\xFEzz", 2,
       "\xEF\xBF\xBD\xEF\xBF\xBD\u2026"},
      {"empty", "   ", 5, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Excerpt(c.in, c.limit), c.want);
  }
}

TEST(UTF16Len, CountsCodeUnits) {
  const std::pair<std::string, int64_t> cases[] = {
      {"", 0},
      {"hello", 5},
      {"\xF0\x9F\x98\x80", 2},                   // one emoji above U+FFFF
      {"\xC3\xA9\xE2\x80\xA6", 2},               // é and …: one unit each
      {"a\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 5},  // thumbs up with a skin tone: two pairs
      {"\xFF\xFE", 2},                           // undecodable bytes: one each
      {"\xF0\x9F\x98", 3},                       // a cut-off emoji: three stray bytes
      {"\xED\xA0\x80", 3},                       // an encoded surrogate is three bad bytes
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(UTF16Len(text), want);
  }
}

TEST(ShiftMentions, KeepsOnlyMentionsInsideTheNewText) {
  const std::vector<Mention> in = {
      {2, 5, "u-keep"},    // -> start 0, fits exactly
      {1, 3, "u-before"},  // new start -1
      {3, 0, "u-empty"},   // no length
      {4, 4, "u-past"},    // new start 2, ends at 6 > 5
      {6, 1, "u-last"},    // -> start 4, ends at 5
      {3, -2, "u-negative"},
  };
  auto out = ShiftMentions(in, 2, 5);
  const std::vector<Mention> want = {{0, 5, "u-keep"}, {4, 1, "u-last"}};
  EXPECT_EQ(out, want);

  EXPECT_TRUE(ShiftMentions(in, 10, 5).empty());
  EXPECT_TRUE(ShiftMentions({}, 0, 5).empty());
  // Huge values from the front end do not wrap around.
  EXPECT_TRUE(ShiftMentions({{0, INT64_MAX, "u-huge"}}, 0, 5).empty());
}

}  // namespace
}  // namespace vostrel::shell
