#pragma once
// RFC 3339 time texts as Go's time package writes and reads them.
//
// The zero TimePoint (the Unix epoch) stands for Go's zero time: it is written as
// "0001-01-01T00:00:00Z" and that text reads back as the zero TimePoint, so records that never
// had a time keep round-tripping. Other times must lie within TimePoint's range (years 1678 to
// 2262).

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"

namespace vostrel {

// "2006-01-02T15:04:05Z": UTC, whole seconds (the fraction is dropped, not rounded).
std::string FormatRFC3339(TimePoint t);
// "2006-01-02T15:04:05.999999999Z": UTC, the fraction to nanoseconds without trailing zeros.
std::string FormatRFC3339Nano(TimePoint t);
// The same in the local time zone: "Z" when it is UTC at that moment, else "+hh:mm" or "-hh:mm".
std::string FormatRFC3339NanoLocal(TimePoint t);
// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)", the form both writers give and other
// RFC 3339 producers use. Error: `parsing time "<text>" as RFC 3339: <what>`.
Result<TimePoint> ParseRFC3339(std::string_view text);

}  // namespace vostrel
