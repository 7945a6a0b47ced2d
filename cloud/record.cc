/*
 * Reads JSON text into an ordered value, writes it back as text, and supplies the key comparison
 * and type error text that the record codecs use. ParseJSON feeds the text to a SAX handler that
 * builds the value as it goes; the handler ends the parse when nesting goes too deep and keeps a
 * message, which ParseJSON hands back as an Error. Bad text is thus reported through the Result,
 * not by an exception.
 */
#include "cloud/record.h"

#include <cctype>
#include <nlohmann/json.hpp>

namespace vostrel::cloud {

namespace {

// Builds the value like nlohmann's own DOM parser while counting the depth, and keeps the
// parser's message instead of throwing it.
class DepthLimitedSax : public nlohmann::detail::json_sax_dom_parser<OrderedJson> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<OrderedJson>;
  explicit DepthLimitedSax(OrderedJson& out) : Base(out, /*allow_exceptions=*/false) {}

  bool start_object(std::size_t n) {
    // Counted before Base builds the level: the 512th open array or object passes, the 513th ends
    // the parse and is never added.
    if (++depth_ > kMaxJSONDepth) return TooDeep();
    return Base::start_object(n);
  }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t n) {
    if (++depth_ > kMaxJSONDepth) return TooDeep();
    return Base::start_array(n);
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    // The first message stands; a later call does not overwrite it.
    if (message_.empty()) {
      std::string what = ex.what();
      // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ...".
      if (size_t close = what.find("] ");
          what.rfind("[json.exception", 0) == 0 && close != std::string::npos) {
        what = what.substr(close + 2);
      }
      message_ = "json: " + what;
    }
    return false;
  }

  const std::string& message() const { return message_; }

 private:
  bool TooDeep() {
    message_ = Sprintf("json: nesting deeper than %d levels", kMaxJSONDepth);
    return false;
  }
  int depth_ = 0;
  std::string message_;
};

}  // namespace

Result<OrderedJson> ParseJSON(std::string_view text) {
  OrderedJson out;
  DepthLimitedSax sax(out);
  bool ok = OrderedJson::sax_parse(text.begin(), text.end(), &sax,
                                   OrderedJson::input_format_t::json, /*strict=*/true);
  // Returning false from a handler call stops sax_parse, so a depth refusal and a syntax error
  // both arrive here.
  if (!ok || out.is_discarded()) {
    return Error(sax.message().empty() ? std::string("json: invalid JSON") : sax.message());
  }
  return out;
}

std::string DumpJSON(const OrderedJson& j) {
  // Indent -1 keeps everything on one line; without the replace handler, dump would throw on
  // invalid UTF-8.
  return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast is needed because tolower is undefined for negative values other than EOF, which a
    // byte above 0x7F gives where char is signed.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

namespace detail {

Error TypeError(const OrderedJson& got, std::string_view field, std::string_view want) {
  std::string kind = got.is_string()    ? "string"
                     : got.is_boolean() ? "bool"
                     : got.is_number()  ? "number"
                     : got.is_array()   ? "array"
                     : got.is_object()  ? "object"
                                        : "null";
  // Only a number shows its value, as in "number 1.5"; a string is named by kind, so its text
  // stays out of the error.
  if (got.is_number()) kind += " " + DumpJSON(got);
  return Error(Sprintf("json: cannot unmarshal %s into field %s of type %s", kind, field, want));
}

}  // namespace detail

}  // namespace vostrel::cloud
