/*
 * Turns Go-style format strings and typed operands into text. Format is the single parsing loop:
 * it reads flags, width and verb, has Plain, Quote or Hex render the operand, and lets Pad apply
 * the width. FormatArgs returns that text alone, while ErrorfArgs also collects the errors printed
 * with %w and makes them the causes of a new Error. A wrong verb or operand count never fails the
 * call; it leaves a "%!" marker in the text.
 */
#include "base/format.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace vostrel {
namespace {

struct Spec {
  bool minus = false;
  bool zero = false;
  bool plus = false;
  int width = 0;
};

// A body as wide as the width or wider is appended uncut. '-' wins over '0', and '0' counts only
// for numbers, where the zeros go between sign and digits: "-42" at width 6 becomes "-00042".
void Pad(std::string& out, std::string_view body, const Spec& spec, bool numeric) {
  const int pad = spec.width - static_cast<int>(body.size());
  if (pad <= 0) {
    out.append(body);
    return;
  }
  if (spec.minus) {
    out.append(body);
    out.append(static_cast<size_t>(pad), ' ');
  } else if (spec.zero && numeric) {
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out.append(body.substr(0, sign));
    out.append(static_cast<size_t>(pad), '0');
    out.append(body.substr(sign));
  } else {
    out.append(static_cast<size_t>(pad), ' ');
    out.append(body);
  }
}

std::string Hex(std::string_view bytes, bool upper) {
  static const char* lo = "0123456789abcdef";
  static const char* hi = "0123456789ABCDEF";
  const char* digits = upper ? hi : lo;
  std::string s;
  s.reserve(bytes.size() * 2);
  // Taking each byte as unsigned keeps c >> 4 within 0 to 15; a negative char would index outside
  // the digit table.
  for (unsigned char c : bytes) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

std::string FormatFloat(double d) {
  // Go's %v for float64 is strconv.FormatFloat(f, 'g', -1, 64): the shortest text that reads back.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Tries ever more digits until the text reads back as the same value: 0.5 stops at one digit,
  // 0.25 needs two. Seventeen significant digits are enough for a double, so the last round always
  // leaves a usable text.
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  std::string s(buf);
  // C prints e+06 where Go prints e+06 too; both use at least two exponent digits.
  return s;
}

// Strings, errors and bytes share one text view in the operand, a bool sits in the unsigned field,
// and a duration is a count of nanoseconds in the signed one.
std::string Plain(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::kString:
    case FmtArg::Kind::kError:
    case FmtArg::Kind::kBytes:
      return std::string(a.str());
    case FmtArg::Kind::kInt:
      return std::to_string(a.i());
    case FmtArg::Kind::kUint:
      return std::to_string(a.u());
    case FmtArg::Kind::kFloat:
      return FormatFloat(a.d());
    case FmtArg::Kind::kBool:
      return a.u() ? "true" : "false";
    case FmtArg::Kind::kDuration:
      return GoDuration(std::chrono::nanoseconds(a.i()));
  }
  return {};
}

// Marks a verb that does not fit its operand and still shows the value: %d with the string "abc"
// gives "%!d(string=abc)". Errors get one fixed type name, whatever they carry.
std::string BadVerb(char verb, const FmtArg& a) {
  std::string type;
  switch (a.kind()) {
    case FmtArg::Kind::kString:
      type = "string";
      break;
    case FmtArg::Kind::kInt:
      type = "int";
      break;
    case FmtArg::Kind::kUint:
      type = "uint";
      break;
    case FmtArg::Kind::kFloat:
      type = "float64";
      break;
    case FmtArg::Kind::kBool:
      type = "bool";
      break;
    case FmtArg::Kind::kError:
      type = "*errors.errorString";
      break;
    case FmtArg::Kind::kDuration:
      type = "time.Duration";
      break;
    case FmtArg::Kind::kBytes:
      type = "[]uint8";
      break;
  }
  return std::string("%!") + verb + "(" + type + "=" + Plain(a) + ")";
}

// `wrapped` may be null, in which case %w only prints. `next` is the first unused operand and
// moves on by one for each verb other than %%. For example, "%-5s|%03d" with "ab" and 7 gives "ab
// |007".
std::string Format(std::string_view format, std::span<const FmtArg> args,
                   std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(format.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    Spec spec;
    size_t j = i + 1;
    // Flags may come in any order; '#' and ' ' are accepted without effect. A leading 0 is a flag,
    // but in "%10s" the 1 ends this loop, so the 0 counts as part of the width.
    for (; j < format.size(); ++j) {
      if (format[j] == '-')
        spec.minus = true;
      else if (format[j] == '0')
        spec.zero = true;
      else if (format[j] == '+')
        spec.plus = true;
      else if (format[j] == '#' || format[j] == ' ')
        continue;
      else
        break;
    }
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
      spec.width = spec.width * 10 + (format[j] - '0');
      ++j;
    }
    // The text ended inside a directive: "50%" becomes "50%!(NOVERB)". Operands not yet used are
    // still reported after the loop.
    if (j >= format.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    char verb = format[j];
    // Leaves i on the verb, so the loop's own step goes on to the character after it.
    i = j;
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out.append("%!").push_back(verb);
      out.append("(MISSING)");
      continue;
    }
    const FmtArg& a = args[next++];
    switch (verb) {
      case 's':
      case 'v':
        Pad(out, Plain(a), spec, false);
        break;
      case 'w':
        if (a.kind() == FmtArg::Kind::kError) {
          // The operand only points at the caller's Error, so a copy is kept here for the result
          // to own.
          if (wrapped) wrapped->push_back(*a.err());
          Pad(out, Plain(a), spec, false);
        } else {
          out.append(BadVerb('w', a));
        }
        break;
      case 'q':
        if (a.kind() == FmtArg::Kind::kString || a.kind() == FmtArg::Kind::kBytes ||
            a.kind() == FmtArg::Kind::kError) {
          Pad(out, Quote(a.str()), spec, false);
        } else {
          out.append(BadVerb('q', a));
        }
        break;
      case 'd':
        if (a.kind() == FmtArg::Kind::kInt) {
          std::string s = std::to_string(a.i());
          // The sign goes in before padding so that Pad can put the zeros behind it: %+05d with 7
          // gives "+0007".
          if (spec.plus && a.i() >= 0) s.insert(s.begin(), '+');
          Pad(out, s, spec, true);
        } else if (a.kind() == FmtArg::Kind::kUint) {
          std::string s = std::to_string(a.u());
          if (spec.plus) s.insert(s.begin(), '+');
          Pad(out, s, spec, true);
        } else if (a.kind() == FmtArg::Kind::kDuration) {
          Pad(out, std::to_string(a.i()), spec, true);
        } else {
          out.append(BadVerb('d', a));
        }
        break;
      case 'x':
      case 'X': {
        bool upper = verb == 'X';
        if (a.kind() == FmtArg::Kind::kString || a.kind() == FmtArg::Kind::kBytes) {
          Pad(out, Hex(a.str(), upper), spec, false);
        } else if (a.kind() == FmtArg::Kind::kInt || a.kind() == FmtArg::Kind::kUint) {
          char buf[32];
          bool neg = a.kind() == FmtArg::Kind::kInt && a.i() < 0;
          // Negating in unsigned arithmetic is defined even for the smallest int64_t, whose
          // positive value does not fit the signed type. The sign is printed apart, so -255 gives
          // "-ff".
          uint64_t v = a.kind() == FmtArg::Kind::kInt
                           ? (neg ? 0 - static_cast<uint64_t>(a.i()) : static_cast<uint64_t>(a.i()))
                           : a.u();
          std::snprintf(buf, sizeof buf, upper ? "%" PRIX64 : "%" PRIx64, v);
          Pad(out, std::string(neg ? "-" : "") + buf, spec, true);
        } else {
          out.append(BadVerb(verb, a));
        }
        break;
      }
      default:
        out.append(BadVerb(verb, a));
    }
  }
  // Operands no verb used are listed at the end: "a" with 1 and 2 gives "a%!(EXTRA 1, 2)".
  if (next < args.size()) {
    out.append("%!(EXTRA ");
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out.append(", ");
      out.append(Plain(args[k]));
    }
    out.push_back(')');
  }
  return out;
}

// Decodes one UTF-8 sequence; returns the rune and its length, or -1 and 1 when invalid.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c0 = b(i);
  if (c0 < 0x80) return {c0, 1};
  size_t n = 0;
  int32_t r = 0, min = 0;
  if ((c0 & 0xE0) == 0xC0) {
    n = 2;
    r = c0 & 0x1F;
    min = 0x80;
  } else if ((c0 & 0xF0) == 0xE0) {
    n = 3;
    r = c0 & 0x0F;
    min = 0x800;
  } else if ((c0 & 0xF8) == 0xF0) {
    n = 4;
    r = c0 & 0x07;
    min = 0x10000;
  } else
    return {-1, 1};
  // Checked before any further byte is read, so a sequence cut off by the end of the text counts
  // as invalid and is not read past.
  if (i + n > s.size()) return {-1, 1};
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {-1, 1};
    // Each continuation byte adds six bits: C2 B5 starts with 2 and ends as 0xB5.
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  // `min` is the smallest value that needs this many bytes, so overlong forms such as C0 80 are
  // refused, as are surrogates and values past the Unicode range.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {r, n};
}

bool IsPrintRune(int32_t r) {
  // Close to Go's unicode.IsPrint for the ranges that matter in error texts: controls,
  // C1 controls, the soft hyphen, surrogates and non-characters are not printable.
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD) return false;
  if (r >= 0x2028 && r <= 0x2029) return false;
  if (r == 0xFEFF || r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

}  // namespace

std::string FormatArgs(std::string_view format, std::span<const FmtArg> args) {
  return Format(format, args, nullptr);
}

Error ErrorfArgs(std::string_view format, std::span<const FmtArg> args) {
  std::vector<Error> wrapped;
  std::string text = Format(format, args, &wrapped);
  return Error::Wrapping(std::move(text), std::move(wrapped));
}

std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    // Only the one bad byte is escaped and skipped, so valid text right after it is still decoded.
    if (r < 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintRune(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            out.push_back(hex[(r >> 4) & 15]);
            out.push_back(hex[r & 15]);
          } else if (r < 0x10000) {
            out += "\\u";
            for (int sh = 12; sh >= 0; sh -= 4) out.push_back(hex[(r >> sh) & 15]);
          } else {
            out += "\\U";
            for (int sh = 28; sh >= 0; sh -= 4) out.push_back(hex[(r >> sh) & 15]);
          }
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

// Fills buf from its end towards its start, with w at the first byte used, so units are written
// before their numbers and seconds before minutes and hours. The longest result,
// "-2562047h47m16.854775808s", is 25 bytes and fits.
std::string GoDuration(std::chrono::nanoseconds d) {
  // A port of Go's time.Duration.String.
  char buf[32];
  int w = sizeof buf;
  int64_t v = d.count();
  uint64_t u = static_cast<uint64_t>(v);
  bool neg = v < 0;
  if (neg) u = 0 - u;

  // Writes the last `prec` digits of val as a fraction without trailing zeros, and returns the
  // whole part. 1500000000 with prec 9 writes ".5" and returns 1; with no non-zero digit, even the
  // point is left out.
  auto fmt_frac = [&](uint64_t val, int prec) -> uint64_t {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      uint64_t digit = val % 10;
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>(digit + '0');
      val /= 10;
    }
    if (print) buf[--w] = '.';
    return val;
  };
  auto fmt_int = [&](uint64_t val) {
    if (val == 0) {
      buf[--w] = '0';
    } else {
      while (val > 0) {
        buf[--w] = static_cast<char>(val % 10 + '0');
        val /= 10;
      }
    }
  };

  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    // Zero has to leave here, or the branch below would print it as "0ns".
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // "µ" is two bytes in UTF-8.
      buf[--w] = static_cast<char>(0xB5);
      // The lead byte comes second because the buffer fills backwards.
      buf[--w] = static_cast<char>(0xC2);
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmt_frac(u, prec);
    fmt_int(u);
  } else {
    buf[--w] = 's';
    u = fmt_frac(u, 9);
    fmt_int(u % 60);
    u /= 60;
    // Larger units appear only when reached, but smaller ones are then kept even at zero: 600 s
    // gives "10m0s" and 3600 s gives "1h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      fmt_int(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmt_int(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace vostrel
