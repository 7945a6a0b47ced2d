#pragma once
// Helpers for code that works with generated protocol-buffer messages (used from .cc files of
// this package, client/payload and the other packages that include generated headers).
// protobuf 3.21 parses proto3 `string` fields strictly (invalid UTF-8 fails the parse) but
// serializes them without a check, so every encoder here checks first: a record we write must be
// readable again.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/result.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace vostrel::protoutil {

// The visitor of std::visit made from several lambdas.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Fails with `string field "<full field name>" contains invalid UTF-8` for the first string
// field (depth first, in field-number order, repeated elements in order) whose bytes are not
// valid UTF-8.
Result<> CheckUtf8(const google::protobuf::Message& msg);

// Whether `s` is valid UTF-8 by the same rule the parser applies.
bool IsValidUtf8(std::string_view s);

// The deterministic binary encoding (fields by ascending number, defaults left out, repeated
// elements in list order, no unknown fields), after CheckUtf8. Fails for invalid UTF-8 and for a
// message too large to encode.
Result<Bytes> Encode(const google::protobuf::Message& msg);

// The same encoding without CheckUtf8, for a caller that has itself checked every string field
// of `msg` and of the messages it holds with IsValidUtf8 (a typed check costs a fraction of the
// reflective walk). Fails only for a message too large to encode.
Result<Bytes> EncodeCheckedStrings(const google::protobuf::Message& msg);

// Sends the protocol-buffer library's own log lines (e.g. its complaint about invalid UTF-8 in
// a parsed string field) to base/log's default sink instead of stderr, with quoted text that
// came from outside masked. Idempotent; Decode installs it on first use.
void InstallLogHandler();

// A library log line made safe to keep: each quoted span ('...' or "...") is kept only when it
// looks like a schema name (letters, digits, '_' and '.'), else it becomes "[redacted]"; other
// bytes outside printable ASCII become '?'; at most 300 bytes are kept.
std::string ScrubLibraryMessage(std::string_view message);

// Parses `data` into `msg` (cleared first) with the standard decoder; unknown fields are kept.
// Fails with "invalid <full message name>" when the bytes are not a valid encoding.
Result<> Decode(std::span<const uint8_t> data, google::protobuf::Message* msg);

// The standard protocol-buffer JSON mapping: lowerCamelCase keys, enums by name, 64-bit
// integers as decimal text, bytes in Base64, default-valued fields left out.
Result<std::string> ToJson(const google::protobuf::Message& msg);

// Conversions between our byte vectors and protobuf's std::string byte fields.
inline std::string Str(std::span<const uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}
inline Bytes Bin(std::string_view s) { return ToBytes(s); }

}  // namespace vostrel::protoutil
