#pragma once
// UTF-8 text the way Go's unicode/utf8 and strings packages see it: a byte that does not start a
// valid encoding (bad lead, bad continuation, overlong form, surrogate, above U+10FFFF) decodes
// as U+FFFD with width 1, so every byte sequence splits into runes and nothing fails.

#include <cstddef>
#include <string>
#include <string_view>

namespace vostrel::text {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t value = 0;
  size_t width = 0;  // bytes taken from the input; 0 only for empty input
};

// The first rune of s (utf8.DecodeRuneInString).
Rune DecodeRune(std::string_view s);
// The last rune of s (utf8.DecodeLastRuneInString).
Rune DecodeLastRune(std::string_view s);
// Number of runes in s (utf8.RuneCountInString).
size_t RuneCount(std::string_view s);
// The UTF-8 encoding of r; invalid code points become U+FFFD.
std::string EncodeRune(char32_t r);

// unicode.IsSpace: the ASCII blanks and U+0085, U+00A0 and the Unicode space separators.
bool IsSpace(char32_t r);
// strings.TrimSpace: s without leading and trailing white space runes.
std::string_view TrimSpace(std::string_view s);

// html.EscapeString: "&", "<", ">", "'" and the double quote as character references
// ("&amp;", "&lt;", "&gt;", "&#39;", "&#34;"), so the text is inert in element content and in
// quoted attribute values. Every other byte is kept.
std::string EscapeHtml(std::string_view s);

}  // namespace vostrel::text
