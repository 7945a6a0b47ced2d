/*
 * Decodes, counts, trims and encodes UTF-8 text and escapes it for HTML. Counting and trimming
 * step through the text with DecodeRune and DecodeLastRune, whose width is at least 1 for
 * non-empty input; their loops rely on that to end.
 */
#include "base/text.h"

namespace vostrel::text {

namespace {

bool Cont(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

}  // namespace

Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  unsigned char b0 = b[0];
  if (b0 < 0x80) return {b0, 1};
  const Rune bad{kRuneError, 1};
  // Leads C0 and C1 could only begin overlong forms, so the range starts at C2. Example: C3 A9
  // gives 3 << 6 | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (n < 2 || !Cont(b[1])) return bad;
    return {static_cast<char32_t>((b0 & 0x1F) << 6 | (b[1] & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned char lo = 0x80, hi = 0xBF;
    // Only the second byte needs narrower limits. After E0, a byte below A0 would encode a value
    // under 0x800, which belongs in two bytes.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
    if (n < 2 || b[1] < lo || b[1] > hi) return bad;
    if (n < 3 || !Cont(b[2])) return bad;
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (b[1] & 0x3F) << 6 | (b[2] & 0x3F)), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned char lo = 0x80, hi = 0xBF;
    // Below 90 the value would be under 0x10000 and fit in three bytes.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    if (n < 2 || b[1] < lo || b[1] > hi) return bad;
    if (n < 3 || !Cont(b[2])) return bad;
    if (n < 4 || !Cont(b[3])) return bad;
    return {static_cast<char32_t>((b0 & 0x07) << 18 | (b[1] & 0x3F) << 12 | (b[2] & 0x3F) << 6 |
                                  (b[3] & 0x3F)),
            4};
  }
  return bad;
}

Rune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  // A rune is at most 4 bytes: try the widest start that decodes to exactly the tail.
  size_t start = s.size() - 1;
  size_t lim = s.size() >= 4 ? s.size() - 4 : 0;
  while (start > lim && Cont(static_cast<unsigned char>(s[start]))) --start;
  Rune r = DecodeRune(s.substr(start));
  // The rune must end exactly where s ends. For "a" followed by a stray 80, the walk back stops at
  // "a", whose width 1 leaves the 80 uncovered, so the 80 itself is reported as one bad byte.
  if (start + r.width != s.size()) return {kRuneError, 1};
  return r;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).width);
    ++n;
  }
  return n;
}

std::string EncodeRune(char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  std::string out;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    // Example: U+2026 splits into 2, 0 and 0x26, giving E2 80 A6.
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
  return out;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+200B, the zero-width space, lies just past this run and does not count as white space.
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    // A genuine U+FFFD in the text has width 3, so the width tells it from an undecodable byte.
    if (r.width == 1 && r.value == kRuneError) break;  // an invalid byte is not a space
    if (!IsSpace(r.value)) break;
    s.remove_prefix(r.width);
  }
  while (!s.empty()) {
    Rune r = DecodeLastRune(s);
    if (r.width == 1 && r.value == kRuneError) break;
    if (!IsSpace(r.value)) break;
    s.remove_suffix(r.width);
  }
  return s;
}

std::string EscapeHtml(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Going byte by byte is enough, since no byte of a multi-byte UTF-8 sequence equals an ASCII
  // character. Existing references are escaped again: "&amp;" becomes "&amp;amp;".
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace vostrel::text
