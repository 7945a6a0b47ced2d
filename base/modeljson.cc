#include "base/modeljson.h"

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace vostrel::json {

namespace {

void WriteString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  while (!s.empty()) {
    text::Rune r = text::DecodeRune(s);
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
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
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

std::string ModelTime(TimePoint t) {
  int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (frac != 0) {
    char fb[16];
    std::snprintf(fb, sizeof fb, ".%09lld", static_cast<long long>(frac));
    std::string f = fb;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char zb[48];
    const char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(zb, sizeof zb, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    out += zb;
  }
  return out;
}

}  // namespace vostrel::json
