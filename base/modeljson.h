#pragma once
// JSON written for a language model to read: indented by two spaces, no final line feed, `<`,
// `>` and `&` written as \u003c, \u003e and \u0026, U+2028 and U+2029 escaped, and every byte of
// invalid UTF-8 replaced by U+FFFD, so that whatever people wrote comes out as one safe,
// well-formed document. Objects keep the key order of the value they are given: records built
// as OrderedJson keep their own order, plain Json objects come out in sorted byte order. Build
// an absent list as null and an empty one as an empty array; the writer keeps the difference.

#include <string>

#include "base/clock.h"
#include "base/json.h"

namespace vostrel::json {

std::string WriteForModel(const Json& value);
std::string WriteForModel(const OrderedJson& value);

// RFC 3339 in the process's local time zone ("Z" when its offset is zero), with the fraction
// of a second only when it is not zero and without trailing zeros:
// "2026-03-04T10:11:12.5+01:00".
std::string ModelTime(TimePoint t);

}  // namespace vostrel::json
