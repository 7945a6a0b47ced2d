/*
 * Works out small values for front-end records: an attachment's kind, a data URL, a shortened
 * text, a length in UTF-16 units and mentions moved onto a part of their text. Each function
 * depends on its arguments alone. Excerpts are cut by code points, while mention positions count
 * UTF-16 units.
 */
#include "desktop/internal/shell/helpers.h"

#include "base/encoding.h"
#include "base/text.h"

namespace vostrel::shell {

std::string KindFor(std::string_view mime) {
  std::string m(text::TrimSpace(mime));
  for (char& c : m) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (auto semi = m.find(';'); semi != std::string::npos) {
    m = std::string(text::TrimSpace(std::string_view(m).substr(0, semi)));
  }
  if (m.starts_with("image/")) return "image";
  if (m.starts_with("video/")) return "video";
  if (m.starts_with("audio/")) return "voice_note";
  return "file";
}

std::string DataURL(std::string_view mime, std::span<const uint8_t> data) {
  std::string out = "data:";
  out += mime.empty() ? std::string_view("application/octet-stream") : mime;
  out += ";base64,";
  out += Base64Encode(data);
  return out;
}

std::string Excerpt(std::string_view input, int64_t limit) {
  std::string_view s = text::TrimSpace(input);
  if (static_cast<int64_t>(text::RuneCount(s)) <= limit) return std::string(s);
  std::string out;
  for (int64_t i = 0; i < limit && !s.empty(); ++i) {
    text::Rune r = text::DecodeRune(s);
    // The width tells a bad byte from a U+FFFD that really stands in the text: the real one is
    // three bytes wide and is copied as it is.
    if (r.value == text::kRuneError && r.width == 1) {
      out += text::EncodeRune(text::kRuneError);
    } else {
      out.append(s.substr(0, r.width));
    }
    s.remove_prefix(r.width);
  }
  out += "\u2026";
  return out;
}

int64_t UTF16Len(std::string_view s) {
  int64_t n = 0;
  while (!s.empty()) {
    text::Rune r = text::DecodeRune(s);
    n += r.value > 0xFFFF ? 2 : 1;
    s.remove_prefix(r.width);
  }
  return n;
}

std::vector<Mention> ShiftMentions(const std::vector<Mention>& mentions, int64_t shift,
                                   int64_t length) {
  std::vector<Mention> out;
  for (const auto& m : mentions) {
    int64_t start = m.Start - shift;
    // Comparing with length - start avoids the sum start + Length, which could overflow. With
    // length 5 and start 2, a mention of 4 units is dropped because only 3 are left.
    if (start < 0 || m.Length <= 0 || m.Length > length - start) continue;
    Mention kept = m;
    kept.Start = start;
    out.push_back(std::move(kept));
  }
  return out;
}

}  // namespace vostrel::shell
