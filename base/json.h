#pragma once
// JSON helpers over nlohmann-json, with Go encoding/json's habits: reading is lenient (unknown
// keys ignored, a missing key or null leaves the zero value, a wrong type is an error), writing
// can leave out empty values, byte fields are standard base64 and a missing byte field is null.
// Nothing here throws.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/result.h"

namespace vostrel::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses text; a syntax error is an Error, never an exception.
Result<Json> Parse(std::string_view text);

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
  // An array value (empty when missing or null); a non-array is an error.
  std::vector<Json> Array(std::string_view key);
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
