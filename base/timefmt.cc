/*
 * Writes TimePoints as RFC 3339 text and reads such text back. The writers share Format, which
 * splits the nanosecond count into whole seconds and a non-negative fraction. ParseRFC3339 checks
 * the fields from left to right at fixed positions, then computes the instant arithmetically
 * through DaysFromCivil. The UTC writers and the parser both map kZeroText to the default
 * TimePoint, so that rule must change on both sides together.
 */
#include "base/timefmt.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "base/format.h"

namespace vostrel {

namespace {

constexpr const char* kZeroText = "0001-01-01T00:00:00Z";

// Days since 1970-01-01 of a civil date (proleptic Gregorian), after H. Hinnant.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end of a year; January and
  // February belong to the year before.
  y -= m <= 2;
  // Subtracting 399 makes the truncating division round down for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Example: 1970-01-01 has y = 1969, era 4, yoe 369 and doy 306, so doe is 135080 and 4 * 146097
  // + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::string Format(TimePoint t, bool nanos, bool local = false) {
  if (!local && t == TimePoint{}) return kZeroText;
  int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ns becomes second -1
  // with fraction 999,999,999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (local) {
    localtime_r(&tt, &tm);
  } else {
    gmtime_r(&tt, &tm);
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (nanos && frac != 0) {
    char fb[16];
    std::snprintf(fb, sizeof fb, ".%09lld", static_cast<long long>(frac));
    // ".120000000" becomes ".12". Because frac is not zero, a non-zero digit stops the loop before
    // it reaches the dot.
    std::string f = fb;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  long off = local ? tm.tm_gmtoff : 0;
  if (off == 0) {
    out += 'Z';
  } else {
    char zb[48];
    // The sign is taken before off is made positive: -12600 prints as "-03:30".
    const char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(zb, sizeof zb, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    out += zb;
  }
  return out;
}

// Returns false when the text is too short, and leaves *out unset on failure.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::string FormatRFC3339(TimePoint t) { return Format(t, false); }
std::string FormatRFC3339Nano(TimePoint t) { return Format(t, true); }
std::string FormatRFC3339NanoLocal(TimePoint t) { return Format(t, true, true); }

Result<TimePoint> ParseRFC3339(std::string_view text) {
  auto fail = [&](std::string_view what) {
    return Error(Sprintf("parsing time %q as RFC 3339: %s", text, what));
  };
  int year, month, day, hour, minute, second;
  // Each length test stands before the index it guards, and || stops at the first failure, so
  // short text is refused without reading past its end.
  if (!Digits(text, 0, 4, &year) || text.size() < 5 || text[4] != '-' ||
      !Digits(text, 5, 2, &month) || text.size() < 8 || text[7] != '-' ||
      !Digits(text, 8, 2, &day)) {
    return fail("bad date");
  }
  if (text.size() < 11 || (text[10] != 'T' && text[10] != 't'))
    return fail("bad date-time separator");
  if (!Digits(text, 11, 2, &hour) || text.size() < 14 || text[13] != ':' ||
      !Digits(text, 14, 2, &minute) || text.size() < 17 || text[16] != ':' ||
      !Digits(text, 17, 2, &second)) {
    return fail("bad time of day");
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Must come before the kDays lookup, which month indexes.
  if (month < 1 || month > 12) return fail("month out of range");
  int month_days = kDays[month - 1] + (month == 2 && LeapYear(year) ? 1 : 0);
  if (day < 1 || day > month_days) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");
  size_t pos = 19;
  int64_t frac_ns = 0;
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
    size_t start = ++pos;
    int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // ".5" adds 5 * 100,000,000 ns. From the tenth digit on scale is 0, so further digits are
      // accepted but add nothing.
      frac_ns += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return fail("bad fraction");
  }
  int64_t offset_s = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!Digits(text, pos + 1, 2, &oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !Digits(text, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return fail("bad time zone offset");
    }
    // A positive offset is ahead of UTC, so it is subtracted later: 00:13:20+02:00 is 22:13:20Z on
    // the day before.
    offset_s = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return fail("missing time zone");
  }
  if (pos != text.size()) return fail("extra text after the time");
  // Has to precede the range check, which would refuse the year 1.
  if (text == kZeroText) return TimePoint{};
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_s;
  // TimePoint counts nanoseconds in 64 bits: about 292 years either side of 1970.
  constexpr int64_t kMaxSecs = INT64_MAX / 1'000'000'000 - 1;
  // The limit stays a second inside the 64-bit range, so adding the fraction cannot overflow.
  if (secs > kMaxSecs || secs < -kMaxSecs) return fail("year out of range");
  return TimePoint(Duration(secs * 1'000'000'000 + frac_ns));
}

}  // namespace vostrel
