#pragma once
// Byte encodings: standard base64 (padded, strict), base64url without padding, hex, and UUIDs.
// Error texts match Go's encoding/base64, encoding/hex and google/uuid, which peers' messages and
// our error formats quote.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/random.h"
#include "base/result.h"

namespace vostrel {

using Bytes = std::vector<uint8_t>;

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsString(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
// Through a span of bytes, so that the copy is one block move rather than a loop converting
// each char.
inline Bytes ToBytes(std::string_view s) {
  std::span<const uint8_t> b = AsBytes(s);
  return Bytes(b.begin(), b.end());
}

// RFC 4648 section 4, with padding.
std::string Base64Encode(std::span<const uint8_t> data);
// Strict: only the alphabet, correct padding, no line breaks, zero trailing bits.
// Error: "illegal base64 data at input byte N".
Result<Bytes> Base64Decode(std::string_view text);

// RFC 4648 section 5, without padding.
std::string Base64UrlEncode(std::span<const uint8_t> data);
Result<Bytes> Base64UrlDecode(std::string_view text);

std::string HexEncode(std::span<const uint8_t> data);
Result<Bytes> HexDecode(std::string_view text);

// A 16-byte UUID.
struct Uuid {
  std::array<uint8_t, 16> bytes{};

  // Random version 4.
  static Uuid New(SecureRandom& rnd = SystemRandom());
  // Canonical text (36 characters), standard brace and urn forms, or 32 hex digits.
  static Result<Uuid> Parse(std::string_view text);
  // Exactly 16 bytes. Error: "invalid UUID (got N bytes)".
  static Result<Uuid> FromBytes(std::span<const uint8_t> b);

  // Lower-case canonical text, 8-4-4-4-12.
  std::string String() const;
  bool IsZero() const;
  Bytes ToBytes() const { return Bytes(bytes.begin(), bytes.end()); }
  auto operator<=>(const Uuid&) const = default;
};

}  // namespace vostrel
