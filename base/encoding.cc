/*
 * Turns bytes into base64, hex and UUID text and back. The public base64 functions only choose
 * alphabet and padding for one shared Encode and one shared Decode, while hex and UUID parsing
 * share HexVal. A failed decode returns an error and no partial output; for base64 the error
 * carries a byte offset into the input. No state is kept between calls.
 */
#include "base/encoding.h"

#include "base/format.h"

namespace vostrel {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs three bytes into 24 bits and emits four 6-bit symbols, highest first: "foo" is 0x666F6F,
// which splits into 25, 38, 61, 47 and gives "Zm9v". One or two bytes left over become two or
// three symbols with the unused low bits zero, so "f" gives 25, 32 and thus "Zg".
std::string Encode(std::span<const uint8_t> in, const char* alpha, bool pad) {
  std::string out;
  // Rounds up to whole groups of four: 5 bytes give 7 / 3 * 4 = 8. Unpadded output may use less.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    out.push_back(alpha[(v >> 18) & 63]);
    out.push_back(alpha[(v >> 12) & 63]);
    out.push_back(alpha[(v >> 6) & 63]);
    out.push_back(alpha[v & 63]);
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(in[i]) << 16;
    out.push_back(alpha[(v >> 18) & 63]);
    out.push_back(alpha[(v >> 12) & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8);
    out.push_back(alpha[(v >> 18) & 63]);
    out.push_back(alpha[(v >> 12) & 63]);
    out.push_back(alpha[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Maps a symbol to its 6-bit value, or to -1 when it is outside the chosen alphabet. '=' also
// gives -1, which is how padding in a wrong place is caught by the callers' range check.
int Value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

Error Illegal(size_t at) { return Errorf("illegal base64 data at input byte %d", at); }

Result<Bytes> Decode(std::string_view s, bool url, bool pad) {
  size_t n = s.size();
  size_t data_len = n;  // symbols before any padding
  if (pad) {
    if (n % 4 != 0) {
      // A bad character is reported ahead of the bad length. When all are valid, the offset is the
      // start of the incomplete group: "Zm9" gives 3 - 3 = 0.
      for (size_t i = 0; i < n; ++i) {
        if (Value(s[i], url) < 0) return Illegal(i);
      }
      return Illegal(n - n % 4);
    }
    if (n >= 1 && s[n - 1] == '=') data_len = n - 1;
    if (n >= 2 && s[n - 2] == '=') data_len = n - 2;
  } else if (n % 4 == 1) {
    for (size_t i = 0; i < n; ++i) {
      if (Value(s[i], url) < 0) return Illegal(i);
    }
    return Illegal(n - 1);
  }
  Bytes out;
  out.reserve(data_len * 3 / 4 + 3);
  // Holds the bits not yet written out, with `bits` as their count. At most 6 remain before a
  // symbol is added, so the accumulator never needs more than 12.
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; ++i) {
    int v = Value(s[i], url);
    if (v < 0) return Illegal(i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      // Drops the bits just written, leaving only the remainder for the next symbol and for the
      // zero check at the end.
      acc &= (1u << bits) - 1;
    }
  }
  // A lone symbol in the last quantum cannot make a byte; left-over bits must be zero.
  if (data_len % 4 == 1) return Illegal(data_len - 1);
  // Rejects a second spelling of the same bytes. "Zh" is 25, 33, or 1633 in 12 bits: 1633 >> 4
  // yields 'f' and the remaining 1 is not zero, so only "Zg" decodes to "f".
  if (acc != 0) return Illegal(data_len - 1);
  return out;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Base64Encode(std::span<const uint8_t> data) { return Encode(data, kStd, true); }
Result<Bytes> Base64Decode(std::string_view text) { return Decode(text, false, true); }
std::string Base64UrlEncode(std::span<const uint8_t> data) { return Encode(data, kUrl, false); }
Result<Bytes> Base64UrlDecode(std::string_view text) { return Decode(text, true, false); }

std::string HexEncode(std::span<const uint8_t> data) {
  static const char* d = "0123456789abcdef";
  std::string s;
  s.reserve(data.size() * 2);
  for (uint8_t b : data) {
    s.push_back(d[b >> 4]);
    s.push_back(d[b & 15]);
  }
  return s;
}

Result<Bytes> HexDecode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  // Goes through the complete pairs first, so a bad digit among them is reported before an odd
  // length is.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = HexVal(text[i]), lo = HexVal(text[i + 1]);
    if (hi < 0)
      return Errorf("encoding/hex: invalid byte: U+%04X %s", uint32_t(uint8_t(text[i])),
                    Quote(text.substr(i, 1)));
    if (lo < 0)
      return Errorf("encoding/hex: invalid byte: U+%04X %s", uint32_t(uint8_t(text[i + 1])),
                    Quote(text.substr(i + 1, 1)));
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (text.size() % 2 != 0) {
    // The unpaired last character is still checked: "abz" complains about 'z', "abc" about the
    // length.
    if (HexVal(text.back()) < 0)
      return Errorf("encoding/hex: invalid byte: U+%04X %s", uint32_t(uint8_t(text.back())),
                    Quote(text.substr(text.size() - 1)));
    return Error("encoding/hex: odd length hex string");
  }
  return out;
}

Uuid Uuid::New(SecureRandom& rnd) {
  Uuid u;
  rnd.Fill(u.bytes);
  // Overwrites the high four bits with the version, so 0xFF becomes 0x4F. The next line sets the
  // top two bits of byte 8 to binary 10, the variant, so 0xFF becomes 0xBF. That leaves 122 random
  // bits.
  u.bytes[6] = (u.bytes[6] & 0x0F) | 0x40;
  u.bytes[8] = (u.bytes[8] & 0x3F) | 0x80;
  return u;
}

Result<Uuid> Uuid::Parse(std::string_view s) {
  Uuid u;
  auto hexpair = [](char a, char b) -> int {
    int hi = HexVal(a), lo = HexVal(b);
    if (hi < 0 || lo < 0) return -1;
    return hi << 4 | lo;
  };
  // The length alone selects the form. The urn and brace forms are cut down to the 36-character
  // text and share the checks below; the 32-digit form has no hyphens and returns from its own
  // case.
  switch (s.size()) {
    case 36:
      break;
    case 36 + 9: {
      std::string lower;
      for (char c : s.substr(0, 9)) lower.push_back(static_cast<char>(std::tolower(c)));
      if (lower != "urn:uuid:") return Errorf("invalid urn prefix: %q", s.substr(0, 9));
      s = s.substr(9);
      break;
    }
    case 36 + 2:
      if (s.front() != '{' || s.back() != '}') return Error("invalid UUID format");
      s = s.substr(1, 36);
      break;
    case 32:
      for (size_t i = 0; i < 16; ++i) {
        int v = hexpair(s[2 * i], s[2 * i + 1]);
        if (v < 0) return Error("invalid UUID format");
        u.bytes[i] = static_cast<uint8_t>(v);
      }
      return u;
    default:
      return Errorf("invalid UUID length: %d", s.size());
  }
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') {
    return Error("invalid UUID format");
  }
  // Offset of the first digit of each byte, stepping over the hyphens at 8, 13, 18 and 23.
  static const int kPos[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 16; ++i) {
    int v = hexpair(s[kPos[i]], s[kPos[i] + 1]);
    if (v < 0) return Error("invalid UUID format");
    u.bytes[i] = static_cast<uint8_t>(v);
  }
  return u;
}

// The length check must come first, since the copy into the fixed array has no bound of its own.
Result<Uuid> Uuid::FromBytes(std::span<const uint8_t> b) {
  if (b.size() != 16) return Errorf("invalid UUID (got %d bytes)", b.size());
  Uuid u;
  std::copy(b.begin(), b.end(), u.bytes.begin());
  return u;
}

std::string Uuid::String() const {
  std::string h = HexEncode(bytes);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

bool Uuid::IsZero() const {
  for (uint8_t b : bytes) {
    if (b) return false;
  }
  return true;
}

}  // namespace vostrel
