#pragma once
// JSON helpers over nlohmann-json, with Go encoding/json's habits: reading is lenient (unknown
// keys ignored, a missing key or null leaves the zero value, a wrong type is an error), writing
// can leave out empty values, byte fields are standard base64 and a missing byte field is null.
// Nothing here throws.
//
// Only nlohmann's forward declarations are included here, so that headers which pass JSON values
// by pointer or reference stay light; a .cc file that builds or reads values includes
// <nlohmann/json.hpp> itself.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/result.h"

namespace vostrel::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Deepest nesting of arrays and objects any reader accepts. Our own documents and the server's
// answers stay far below it; anything deeper is refused before a value is built, so that no
// recursive walk over a parsed value (copy, compare, dump) can exhaust the stack.
inline constexpr int kMaxDepth = 256;

// Input nested deeper than kMaxDepth.
inline const Error ErrTooDeep = Error::Sentinel("json: nesting too deep");

struct ParseOptions {
  // Read only the first value and ignore what follows it (as a stream decoder does).
  bool first_value_only = false;
  // Read each byte that is not part of valid UTF-8 as U+FFFD instead of failing the whole text.
  bool replace_invalid_utf8 = false;
};

// Parses text; a syntax error is an Error, never an exception. Nesting deeper than kMaxDepth
// fails with ErrTooDeep.
Result<Json> Parse(std::string_view text, ParseOptions opts = {});

// Text with every byte that does not begin or continue a valid UTF-8 sequence replaced by
// U+FFFD, one replacement per byte (surrogates and overlong forms are invalid). Valid text is
// returned unchanged.
std::string ReplaceInvalidUtf8(std::string_view text);

// Serialises compactly; invalid UTF-8 in strings is replaced, never thrown.
std::string Dump(const Json& j);
std::string Dump(const OrderedJson& j);

// Reads fields of one JSON object. The first failure is kept and later reads return zero values.
// A value that is not an object (other than null) is itself an error.
class Reader {
 public:
  explicit Reader(const Json& value);

  std::string String(std::string_view key);
  int64_t Int(std::string_view key);
  uint32_t Uint32(std::string_view key);
  int32_t Int32(std::string_view key);
  int16_t Int16(std::string_view key);
  bool Bool(std::string_view key);
  // Standard base64 text; null or missing gives empty bytes.
  Bytes Base64(std::string_view key);
  // The raw value (null when missing).
  const Json& Raw(std::string_view key);
  // An array value's elements (none when missing or null), valid while the value read is; a
  // non-array is an error.
  std::span<const Json> Array(std::string_view key);
  // A nested object's reader is made by the caller from Raw().

  bool Has(std::string_view key) const;
  // Ok, or the first failure: "json: cannot unmarshal <type> into field <key> of type <want>".
  Result<> Err() const;
  // Record a failure found by the caller (e.g. a nested reader's).
  void Fail(Error err);

 private:
  const Json* Find(std::string_view key);
  void TypeError(std::string_view key, const Json& got, std::string_view want);
  const Json* obj_ = nullptr;
  std::optional<Error> err_;
};

// The Go type name of a JSON value's kind, for error texts ("string", "number", "bool", ...).
std::string KindName(const Json& v);

// Writing helpers: set key only when the value is not empty/zero/false.
void SetOmitEmpty(Json& obj, std::string_view key, const std::string& v);
void SetOmitEmpty(Json& obj, std::string_view key, int64_t v);
void SetOmitEmpty(Json& obj, std::string_view key, bool v);
// Bytes as standard base64; empty bytes are written as null.
void SetBytes(Json& obj, std::string_view key, std::span<const uint8_t> v);

}  // namespace vostrel::json
