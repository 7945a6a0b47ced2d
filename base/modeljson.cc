/*
 * Writes a JSON value as indented text by walking it recursively and appending to one string. Both
 * WriteForModel overloads run the same Write template, which visits members in the order the value
 * holds them. Keys and strings go through WriteString for escaping, and other scalars use the
 * library's own text.
 */
#include "base/modeljson.h"

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/timefmt.h"

namespace vostrel::json {

namespace {

void WriteString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  while (!s.empty()) {
    text::Rune r = text::DecodeRune(s);
    // Both tests are needed: a U+FFFD that the text itself contains is three bytes wide and counts
    // as valid.
    const bool invalid = r.value == text::kRuneError && r.width == 1;
    s.remove_prefix(r.width);
    if (invalid) {
      out += "\xEF\xBF\xBD";
      continue;
    }
    switch (r.value) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '<':
      case '>':
      case '&':
      case 0x2028:
      case 0x2029:
        break;
      default:
        if (r.value >= 0x20) {
          out += text::EncodeRune(r.value);
          continue;
        }
    }
    out += "\\u";
    out += kHex[(r.value >> 12) & 0xF];
    out += kHex[(r.value >> 8) & 0xF];
    out += kHex[(r.value >> 4) & 0xF];
    out += kHex[r.value & 0xF];
  }
  out += '"';
}

template <typename J>
void Write(std::string& out, const J& v, int depth) {
  // Starts a new line at level d: newline(2) gives a line feed and four spaces. Items use depth +
  // 1, the closing bracket depth.
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      // Without this early return an empty object would be spread over two lines.
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        WriteString(out, it.key());
        out += ": ";
        Write(out, it.value(), depth + 1);
      }
      newline(depth);
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        Write(out, item, depth + 1);
      }
      newline(depth);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::string:
      // The reference avoids copying the string.
      WriteString(out, v.template get_ref<const std::string&>());
      return;
    default:
      // Numbers, booleans and null: nlohmann's own text is already the JSON form.
      out += v.dump();
      return;
  }
}

}  // namespace

std::string WriteForModel(const Json& value) {
  std::string out;
  Write(out, value, 0);
  return out;
}

std::string WriteForModel(const OrderedJson& value) {
  std::string out;
  Write(out, value, 0);
  return out;
}

std::string ModelTime(TimePoint t) { return FormatRFC3339NanoLocal(t); }

}  // namespace vostrel::json
