/*
 * Carries every JSON call of the client from method, path and body to a decoded answer or an
 * error. Do and doWithHeaders both end in doShown, which builds the request, asks Token for the
 * bearer token and performs it. A 2xx body then goes through DecodeOne, while any other status
 * goes through errorBody into an Error record. The internal helpers serve the two ends of such a
 * call: BuildPath and Segment make request paths, OB64 and the DTO functions shape bodies, and dec
 * turns base64 text back into bytes.
 */
#include "client/chatapi/client.h"

#include "base/format.h"
#include "client/chatapi/internal.h"

namespace vostrel::chatapi {

using internal::Err;
using internal::Json;
using internal::OrderedJson;

namespace {
// The overall time-out of one JSON call: connecting, sending, waiting and reading the answer.
constexpr Duration kCallTimeout = std::chrono::seconds(30);
}  // namespace

std::string Error::Text() const { return Sprintf("chatapi: %s: %d %s", Path, Status, Message); }

vostrel::Error Error::ToError() const { return vostrel::Error::WithDetail(*this, Text()); }

std::unique_ptr<Client> Client::New(std::string_view server_url) {
  while (!server_url.empty() && server_url.back() == '/') server_url.remove_suffix(1);
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<Client>(new Client(std::string(server_url)));
}

Client::~Client() = default;

void Client::UseBootstrapToken(std::string jwt) {
  token_ = [jwt = std::move(jwt)](const Context&) -> Result<std::string> { return jwt; };
}

void Client::Authenticate(const DeviceKey& key, std::string user_id, uint32_t device_id) {
  token_ = key.TokenSource(std::move(user_id), device_id);
}

Result<std::optional<std::string>> Client::Token(const Context& ctx) const {
  // A client without a token function is not an error: the request simply goes out without an
  // Authorization header.
  if (!token_) return std::optional<std::string>();
  auto token = token_(ctx);
  if (!token) return Wrap(token.error(), "chatapi: token: %w");
  return std::optional<std::string>(std::move(*token));
}

Result<> Client::Do(const Context& ctx, std::string_view method, std::string_view path,
                    const OrderedJson* body, Json* result) const {
  return doWithHeaders(ctx, method, path, body, result, nullptr);
}

Result<> Client::doWithHeaders(const Context& ctx, std::string_view method, std::string_view path,
                               const OrderedJson* body, Json* result, const Headers* extra) const {
  return doShown(ctx, method, path, path, body, result, extra);
}

Result<> Client::doShown(const Context& ctx, std::string_view method, std::string_view path,
                         std::string_view shown, const OrderedJson* body, Json* result,
                         const Headers* extra) const {
  internal::HttpRequest req;
  req.method = std::string(method);
  req.url = base_url_ + std::string(path);
  req.timeout = kCallTimeout;
  req.success_limit = internal::kMaxAnswerBytes;
  // Declared outside the if because req.body refers to these bytes until Perform has sent them.
  std::string encoded;
  if (body) {
    encoded = json::Dump(*body);
    req.body = AsBytes(encoded);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  if (extra) {
    for (const auto& [name, value] : *extra) req.headers.emplace_back(name, value);
  }
  // Checked before the token is fetched, so a bad caller header ends the call without producing a
  // token.
  VOSTREL_RETURN_IF_ERROR(internal::CheckHeaders(req.headers));
  auto token = Token(ctx);
  if (!token) return token.error();
  if (*token) req.headers.emplace_back("Authorization", "Bearer " + **token);

  auto resp = internal::Perform(ctx, req);
  if (!resp) return Wrap(resp.error(), "chatapi: %s %s: %w", method, shown);
  if (resp->status >= 200 && resp->status < 300) {
    // With a null result or status 204 the body is not looked at, so even a failed read of it
    // still counts as success.
    if (result && resp->status != 204) {
      // A failed read and an oversized body are reported before decoding; otherwise a cut-off body
      // would show up as a JSON syntax error.
      if (resp->body_error) {
        return Wrap(*resp->body_error, "chatapi: decode %s %s: %w", method, shown);
      }
      if (resp->over_limit) {
        return Wrap(http::BodyTooLarge(internal::kMaxAnswerBytes), "chatapi: decode %s %s: %w",
                    method, shown);
      }
      auto decoded = internal::DecodeOne(resp->body);
      if (!decoded) return Wrap(decoded.error(), "chatapi: decode %s %s: %w", method, shown);
      *result = std::move(*decoded);
    }
    return Ok();
  }
  auto [message, reason] = internal::errorBody(resp->body, resp->body_error.has_value());
  return Error{resp->status, message, Sprintf("%s %s", method, shown), reason}.ToError();
}

namespace internal {

namespace {
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
}  // namespace

std::pair<std::string, std::string> errorBody(std::string_view body, bool read_failed) {
  // Only the first 8192 bytes count. A longer JSON body is cut, no longer parses and is therefore
  // shown as raw text.
  body = body.substr(0, 8192);
  if (read_failed || body.empty()) return {"(no body)", ""};
  auto parsed = json::Parse(body, {.replace_invalid_utf8 = true});
  const Json j = parsed ? std::move(*parsed) : Json();
  if (j.is_object()) {
    auto e = j.find("error");
    auto r = j.find("reason");
    // A member may be absent, null or a string. Any other type rejects the whole object:
    // {"error":"x","reason":5} yields the full body text as the message and no reason.
    bool e_ok = e == j.end() || e->is_string() || e->is_null();
    bool r_ok = r == j.end() || r->is_string() || r->is_null();
    if (e_ok && r_ok && e != j.end() && e->is_string() &&
        !e->get_ref<const std::string&>().empty()) {
      std::string reason = (r != j.end() && r->is_string()) ? r->get<std::string>() : "";
      return {e->get<std::string>(), reason};
    }
  }
  size_t start = 0, end = body.size();
  while (start < end && IsSpace(body[start])) ++start;
  while (end > start && IsSpace(body[end - 1])) --end;
  return {std::string(body.substr(start, end - start)), ""};
}

Result<Bytes> dec(std::string_view text, std::string_view field) {
  auto b = Base64Decode(text);
  if (!b) return Wrap(b.error(), "chatapi: invalid base64 in %s: %w", field);
  return std::move(*b);
}

OrderedJson oneTimeDTOs(const std::vector<crypto::PreKey>& keys) {
  OrderedJson out = OrderedJson::array();
  for (const auto& k : keys) {
    OrderedJson dto = OrderedJson::object();
    dto["key_id"] = k.ID;
    dto["public_key"] = OB64(k.PublicKey);
    out.push_back(std::move(dto));
  }
  return out;
}

OrderedJson kyberDTOs(const std::vector<crypto::KyberPreKey>& keys) {
  OrderedJson out = OrderedJson::array();
  for (const auto& k : keys) {
    OrderedJson dto = OrderedJson::object();
    dto["key_id"] = k.ID;
    dto["public_key"] = OB64(k.PublicKey);
    dto["signature"] = OB64(k.Signature);
    if (k.LastResort) dto["last_resort"] = true;
    out.push_back(std::move(dto));
  }
  return out;
}

Result<std::string> Segment(std::string_view value, std::string_view what) {
  if (value.empty()) return Err(Sprintf("chatapi: %s is empty", what));
  // Escaping leaves dots as they are, so these two would act as steps within the path instead of
  // as an identifier.
  if (value == "." || value == "..") {
    return Err(Sprintf("chatapi: %s is not a valid path segment", what));
  }
  return EscapeSegment(value);
}

Result<std::string> BuildPath(
    std::string_view pattern,
    std::initializer_list<std::pair<std::string_view, std::string_view>> args) {
  std::string out;
  auto arg = args.begin();
  size_t i = 0;
  while (i < pattern.size()) {
    // Arguments are used up in order, each as {description, value}: "/v1/channels/{}/join" with
    // {"channel id", "c1"} gives "/v1/channels/c1/join". The description only appears in Segment's
    // error.
    if (pattern.compare(i, 2, "{}") == 0 && arg != args.end()) {
      auto seg = Segment(arg->second, arg->first);
      if (!seg) return seg.error();
      out += *seg;
      ++arg;
      i += 2;
    } else {
      out.push_back(pattern[i++]);
    }
  }
  return out;
}

Result<Json> DecodeOne(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  // A body of nothing but white space is reported as EOF, apart from malformed JSON.
  if (i == text.size()) return Err("EOF");
  // A name with a stray byte must not fail a whole answer: such bytes read as U+FFFD.
  return json::Parse(text, {.first_value_only = true, .replace_invalid_utf8 = true});
}

OrderedJson OB64(std::span<const uint8_t> b) {
  // Becomes JSON null, not an empty string.
  if (b.empty()) return nullptr;
  return Base64Encode(b);
}

}  // namespace internal
}  // namespace vostrel::chatapi
