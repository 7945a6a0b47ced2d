#pragma once
// Go-style formatting for error texts: Sprintf("store: open %s: %w", path, err) prints exactly what
// Go's fmt.Errorf would. Supported verbs: %s %v %q %d %x %X %w %%, with optional '-'/'0' flags
// and a width. %w prints an Error's text; Errorf keeps every %w operand as a testable cause.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace vostrel {

// One formatting operand.
class FmtArg {
 public:
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kError, kDuration, kBytes };

  FmtArg(std::string_view s) : kind_(Kind::kString), str_(s) {}      // NOLINT
  FmtArg(const std::string& s) : kind_(Kind::kString), str_(s) {}    // NOLINT
  FmtArg(const char* s) : kind_(Kind::kString), str_(s ? s : "") {}  // NOLINT
  FmtArg(bool b) : kind_(Kind::kBool), u_(b) {}                      // NOLINT
  template <typename I>
  requires(std::is_integral_v<I>&& std::is_signed_v<I> && !std::is_same_v<I, bool>) FmtArg(I i)
      : kind_(Kind::kInt), i_(i) {}  // NOLINT
  template <typename I>
  requires(std::is_integral_v<I>&& std::is_unsigned_v<I> && !std::is_same_v<I, bool>) FmtArg(I u)
      : kind_(Kind::kUint), u_(u) {}                                         // NOLINT
  FmtArg(double d) : kind_(Kind::kFloat), d_(d) {}                           // NOLINT
  FmtArg(const Error& e) : kind_(Kind::kError), str_(e.Text()), err_(&e) {}  // NOLINT
  template <typename Rep, typename Period>
  FmtArg(std::chrono::duration<Rep, Period> d)  // NOLINT
      : kind_(Kind::kDuration),
        i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  FmtArg(std::span<const uint8_t> b)  // NOLINT
      : kind_(Kind::kBytes), str_(reinterpret_cast<const char*>(b.data()), b.size()) {}

  Kind kind() const { return kind_; }
  std::string_view str() const { return str_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double d() const { return d_; }
  const Error* err() const { return err_; }

 private:
  Kind kind_;
  std::string_view str_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  const Error* err_ = nullptr;
};

std::string FormatArgs(std::string_view format, std::span<const FmtArg> args);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg("")};
  return FormatArgs(format, std::span<const FmtArg>(list, sizeof...(Args)));
}

// Go's fmt.Errorf: the formatted text, wrapping every Error operand printed with %w.
Error ErrorfArgs(std::string_view format, std::span<const FmtArg> args);

template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg("")};
  return ErrorfArgs(format, std::span<const FmtArg>(list, sizeof...(Args)));
}

// Wrap(err, "store: open %s: %w", path): `err` fills the %w, the other operands fill the rest in
// order. The result prints like Go's %w and keeps `err` testable.
template <typename... Args>
Error Wrap(const Error& err, std::string_view format, const Args&... args) {
  std::vector<FmtArg> list;
  list.reserve(sizeof...(Args) + 1);
  const FmtArg given[] = {FmtArg(args)..., FmtArg("")};
  size_t next = 0;
  // Place err at the position of the first %w verb.
  size_t verb_index = 0;
  bool placed = false;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    size_t j = i + 1;
    while (j < format.size() &&
           (format[j] == '-' || format[j] == '0' || format[j] == '+' || format[j] == '#' ||
            format[j] == ' ' || (format[j] >= '0' && format[j] <= '9')))
      ++j;
    if (j >= format.size()) break;
    if (format[j] == '%') {
      i = j;
      continue;
    }
    if (format[j] == 'w' && !placed) {
      while (list.size() < verb_index && next < sizeof...(Args)) list.push_back(given[next++]);
      list.push_back(FmtArg(err));
      placed = true;
    }
    ++verb_index;
    i = j;
  }
  while (next < sizeof...(Args)) list.push_back(given[next++]);
  if (!placed) list.push_back(FmtArg(err));
  return ErrorfArgs(format, list);
}

// Go's strconv.Quote.
std::string Quote(std::string_view s);

// Go's time.Duration.String: "10m0s", "1.5s", "500ms", "0s", "1h2m3.5s", "-2µs".
std::string GoDuration(std::chrono::nanoseconds d);

}  // namespace vostrel
