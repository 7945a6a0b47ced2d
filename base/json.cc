/*
 * Turns text into Json values under a nesting limit, with optional repair of invalid UTF-8, and
 * writes them back in compact form. Reader then pulls typed fields out of an object: each getter
 * looks its key up through Find, gives a zero value when there is nothing to read, and records a
 * mismatch. The first error sticks and makes later getters return zero values, so a caller can
 * read all its fields and check Err once at the end. The setters at the end build objects, leaving
 * out or nulling empty values.
 */
#include "base/json.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "base/format.h"

namespace vostrel::json {

namespace {
// Has static lifetime because Raw returns a reference to it.
const Json kNull = nullptr;
}

namespace {

// Builds the value like the library's own reader, but stops at the first array or object that
// would be nested deeper than kMaxDepth. The parser itself keeps its state on the heap; the
// limit protects everything that later walks the value recursively.
class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  explicit DepthLimitedBuilder(Json& out) : Base(out, /*allow_exceptions_=*/false) {}

  // Enter runs first, so a container past the limit is never built; returning false makes the
  // parser stop.
  bool start_object(std::size_t n) { return Enter() && Base::start_object(n); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t n) { return Enter() && Base::start_array(n); }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }

  bool too_deep() const { return too_deep_; }

 private:
  // Counts the containers now open: kMaxDepth of them pass and one more fails. The flag lets Parse
  // tell this stop from a syntax error.
  bool Enter() {
    if (++depth_ > kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    return true;
  }

  int depth_ = 0;
  bool too_deep_ = false;
};

// Length of the valid UTF-8 sequence at the start of s, or 0 when its first byte does not
// begin one (the ranges of Go's unicode/utf8, which refuse surrogates and overlong forms).
size_t ValidSequence(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n;
  // These bounds apply to the second byte only and narrow for four lead bytes. After ED it must
  // stay at or below 9F, so ED A0 80, which would be U+D800, is refused; after F4 the 8F limit
  // stops at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid: E2 82 alone gives 0.
  if (s.size() < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

// The length of the longest start of `text` that is valid UTF-8.
size_t ValidPrefix(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = ValidSequence(text.substr(i));
    if (n == 0) break;
    i += n;
  }
  return i;
}

}  // namespace

// Puts one U+FFFD in place of each offending byte, not each broken sequence: "a", E2, 82, "z"
// becomes "a", two replacements and "z". The result can thus be longer than the input.
std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const size_t valid = ValidPrefix(text);
    out.append(text.substr(0, valid));
    text.remove_prefix(valid);
    if (text.empty()) break;
    out += "\xEF\xBF\xBD";
    // Skips a single byte and scans again, so a valid character right after the bad byte is kept.
    // It also guarantees progress when the valid prefix is empty.
    text.remove_prefix(1);
  }
  return out;
}

Result<Json> Parse(std::string_view text, ParseOptions opts) {
  if (text.empty()) return Error("unexpected end of JSON input");
  // Most answers are valid UTF-8 throughout: they are parsed where they are, without a copy.
  std::string replaced;
  if (opts.replace_invalid_utf8 && ValidPrefix(text) != text.size()) {
    replaced = ReplaceInvalidUtf8(text);
    // text now views replaced, which therefore has to live until the parse is over.
    text = replaced;
  }
  Json out;
  DepthLimitedBuilder builder(out);
  // With first_value_only the parser stops after one complete value and tolerates whatever follows
  // it.
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                            /*strict=*/!opts.first_value_only);
  // Tested before ok, because the depth stop also makes sax_parse return false and would otherwise
  // be reported as invalid JSON.
  if (builder.too_deep()) return Errorf("%w (more than %d levels)", ErrTooDeep, kMaxDepth);
  if (!ok || out.is_discarded()) return Error("invalid JSON");
  return out;
}

// An indent of -1 puts everything on one line. The replace handler writes U+FFFD for invalid UTF-8
// in strings, where the default handler would throw.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string Dump(const OrderedJson& j) {
  return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string KindName(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// Keeps a pointer to value, which must outlive the Reader. A null reads like an object without
// fields; any other non-object is an error.
Reader::Reader(const Json& value) {
  if (value.is_object()) {
    obj_ = &value;
  } else if (!value.is_null()) {
    err_ = Errorf("json: cannot unmarshal %s into object", KindName(value));
  }
}

// Gives nullptr for a missing key, an explicit null and any lookup after an error, so callers
// treat the three alike.
const Json* Reader::Find(std::string_view key) {
  if (err_ || !obj_) return nullptr;
  auto it = obj_->find(key);
  if (it == obj_->end() || it->is_null()) return nullptr;
  return &*it;
}

// Unlike Find, counts a key whose value is null as present and takes no notice of an earlier
// error.
bool Reader::Has(std::string_view key) const { return obj_ && obj_->find(key) != obj_->end(); }

void Reader::TypeError(std::string_view key, const Json& got, std::string_view want) {
  // Keeps the first error, since later ones may only follow from it.
  if (!err_) {
    err_ = Errorf("json: cannot unmarshal %s into field %s of type %s", KindName(got), key, want);
  }
}

void Reader::Fail(Error err) {
  if (!err_) err_ = std::move(err);
}

Result<> Reader::Err() const {
  if (err_) return *err_;
  return Ok();
}

std::string Reader::String(std::string_view key) {
  const Json* v = Find(key);
  if (!v) return {};
  if (!v->is_string()) {
    TypeError(key, *v, "string");
    return {};
  }
  return v->get_ref<const std::string&>();
}

namespace {
template <typename T>
bool ReadInt(const Json& v, T* out) {
  // Comes first because is_number_integer is also true for unsigned values, and reading one above
  // the int64 range as int64 would change it. For int16, 40000 exceeds 32767 and fails.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    *out = static_cast<T>(u);
    return true;
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    // Splitting by signedness keeps each comparison between like types; otherwise -1 would turn
    // into a huge unsigned number.
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0) return false;
      if (static_cast<uint64_t>(i) > std::numeric_limits<T>::max()) return false;
    } else {
      if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) return false;
    }
    *out = static_cast<T>(i);
    return true;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Outside the 64-bit range (or NaN) the conversion itself would be undefined.
    if (!(d >= -0x1p63 && d < 0x1p63)) return false;
    // Accepts whole numbers written as floats: 3.0 survives the round trip through int64 and gives
    // 3, while 3.5 comes back as 3 and fails.
    if (d != static_cast<double>(static_cast<int64_t>(d))) return false;
    Json as_int = static_cast<int64_t>(d);
    // Goes through the integer branch for T's range check, so the recursion is one level deep.
    return ReadInt<T>(as_int, out);
  }
  return false;
}

}  // namespace

int64_t Reader::Int(std::string_view key) {
  const Json* v = Find(key);
  if (!v) return 0;
  int64_t out = 0;
  // ReadInt leaves out untouched on failure, so a wrong type, a fraction or an out-of-range number
  // returns 0 and records the error.
  if (!ReadInt<int64_t>(*v, &out)) TypeError(key, *v, "int64");
  return out;
}
uint32_t Reader::Uint32(std::string_view key) {
  const Json* v = Find(key);
  if (!v) return 0;
  uint32_t out = 0;
  if (!ReadInt<uint32_t>(*v, &out)) TypeError(key, *v, "uint32");
  return out;
}
int32_t Reader::Int32(std::string_view key) {
  const Json* v = Find(key);
  if (!v) return 0;
  int32_t out = 0;
  if (!ReadInt<int32_t>(*v, &out)) TypeError(key, *v, "int32");
  return out;
}
int16_t Reader::Int16(std::string_view key) {
  const Json* v = Find(key);
  if (!v) return 0;
  int16_t out = 0;
  if (!ReadInt<int16_t>(*v, &out)) TypeError(key, *v, "int16");
  return out;
}

bool Reader::Bool(std::string_view key) {
  const Json* v = Find(key);
  if (!v) return false;
  if (!v->is_boolean()) {
    TypeError(key, *v, "bool");
    return false;
  }
  return v->get<bool>();
}

Bytes Reader::Base64(std::string_view key) {
  const Json* v = Find(key);
  if (!v) return {};
  if (!v->is_string()) {
    TypeError(key, *v, "[]uint8");
    return {};
  }
  auto b = Base64Decode(v->get_ref<const std::string&>());
  if (!b) {
    // Passes the decoder's own error on, subject to the same first-error rule.
    Fail(b.error());
    return {};
  }
  return std::move(*b);
}

// The reference points into the parsed document, or at kNull when Find has nothing, so it must not
// outlive that document.
const Json& Reader::Raw(std::string_view key) {
  const Json* v = Find(key);
  return v ? *v : kNull;
}

// The span views the document's own array without copying, so changing or destroying that array
// invalidates it.
std::span<const Json> Reader::Array(std::string_view key) {
  const Json* v = Find(key);
  if (!v) return {};
  if (!v->is_array()) {
    TypeError(key, *v, "array");
    return {};
  }
  return v->get_ref<const Json::array_t&>();
}

// Omitting the key loses nothing for Reader, which gives the same empty value for a missing field.
// Pass a std::string: a string literal would convert to bool and pick that overload.
void SetOmitEmpty(Json& obj, std::string_view key, const std::string& v) {
  if (!v.empty()) obj[std::string(key)] = v;
}
void SetOmitEmpty(Json& obj, std::string_view key, int64_t v) {
  if (v != 0) obj[std::string(key)] = v;
}
void SetOmitEmpty(Json& obj, std::string_view key, bool v) {
  if (v) obj[std::string(key)] = v;
}
// Unlike SetOmitEmpty, writes the key even for empty input, as null, which Reader::Base64 reads
// back as no bytes.
void SetBytes(Json& obj, std::string_view key, std::span<const uint8_t> v) {
  if (v.empty()) {
    obj[std::string(key)] = nullptr;
  } else {
    obj[std::string(key)] = Base64Encode(v);
  }
}

}  // namespace vostrel::json
