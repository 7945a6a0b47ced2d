/*
 * Turns calls on a Client into HTTP requests, and their replies into decoded values, raw bytes or
 * streamed payloads. NewClient fills one State from the defaults and the options; after that it is
 * only read, and copies of the Client share it. json, getRaw and streamLines each start with
 * NewRequest, set their own limits, run http::Perform and then sort the outcome, with a status of
 * 400 or more going through Refusal. For streams, LineSplitter cuts the chunks into lines and
 * DataPayload picks those that reach the caller.
 */
#include "cloud/client.h"

#include <algorithm>

#include "base/format.h"
#include "base/http/http.h"
#include "base/http/url.h"
#include "cloud/service.h"

namespace vostrel::cloud {

struct Client::State {
  ClientSettings settings;
};

namespace {

ClientSettings Defaults() {
  ClientSettings s;
  s.baseURL = std::string(kDefaultBaseURL);
  s.userAgent = std::string(kDefaultUserAgent);
  s.timeout = kDefaultTimeout;
  return s;
}

// The body quoted in an error text: at most kMaxQuotedBody bytes, never half a UTF-8 character.
std::string Quoted(std::string_view body) {
  if (body.size() <= kMaxQuotedBody) return std::string(body);
  size_t end = kMaxQuotedBody;
  // Step back over continuation bytes so that a multi-byte character is kept whole or dropped.
  size_t back = end;
  while (back > 0 && back > end - 4 && (static_cast<unsigned char>(body[back]) & 0xC0) == 0x80) {
    --back;
  }
  // A 3-byte character starting at 4095 has a continuation byte at 4096, so back stops at 4095 and
  // the character is dropped. Four continuation bytes in a row cannot be UTF-8, and then the cut
  // stays at 4096.
  if (back > end - 4) end = back;
  return std::string(body.substr(0, end));
}

// A refused reply as an APIError: the body's JSON message and code, or "HTTP %d: %s".
APIError Refusal(const http::Response& resp, bool keep_body) {
  // A body over the limit is not decoded; it is only quoted in the fallback text below.
  if (!resp.over_limit) {
    APIError decoded;
    if (DecodeJSON(resp.body, decoded) && !decoded.Message.empty()) {
      decoded.StatusCode = resp.status;
      decoded.body = keep_body ? resp.body : std::string();
      return decoded;
    }
  }
  APIError e;
  e.StatusCode = resp.status;
  e.Message = Sprintf("HTTP %d: %s", resp.status, Quoted(resp.body));
  return e;
}

// The price in a refusal's body.
struct PriceBody {
  int64_t Total = 0;
};
const FieldList<PriceBody>& FieldsOf(const PriceBody*) {
  static const FieldList<PriceBody> f{Req("total", &PriceBody::Total)};
  return f;
}

// Holds the encoded body beside the request that sends it, so it must stay alive until
// http::Perform returns.
struct Prepared {
  http::Request req;
  std::string body;
};

}  // namespace

// The pointer argument is never read; its type alone selects the overload. StatusCode and body are
// not listed, so Refusal fills them in after decoding.
const FieldList<APIError>& FieldsOf(const APIError*) {
  static const FieldList<APIError> f{Req("message", &APIError::Message),
                                     Opt("code", &APIError::Code)};
  return f;
}

vostrel::Error APIError::ToError() const { return vostrel::Error::WithDetail(*this, Message); }

vostrel::Error PriceConfirmationError::ToError() const {
  const APIError& api = *this;
  // ToError is not virtual, so the call through the APIError reference runs the base version;
  // calling it on *this would recurse without end.
  return vostrel::Error::Wrapping(Message,
                                  {vostrel::Error::WithDetail(*this, Message), api.ToError()});
}

vostrel::Error priceConfirmation(const vostrel::Error& err) {
  const APIError* api = As<APIError>(err);
  // A reply without a decoded message has an empty Code, so even with status 409 its error comes
  // back unchanged.
  if (!api || api->StatusCode != 409) return err;
  if (api->Code != "ERR_PRICE_CHANGED" && api->Code != "ERR_PRICE_CONFIRMATION_REQUIRED") {
    return err;
  }
  PriceConfirmationError out;
  // Copies the base part only; Total and Changed are set separately below.
  static_cast<APIError&>(out) = *api;
  out.Changed = api->Code == "ERR_PRICE_CHANGED";
  PriceBody price;
  // The body is there to decode only for errors from json, which asks Refusal to keep it.
  if (DecodeJSON(api->body, price)) out.Total = price.Total;  // a failure leaves it at 0
  return out.ToError();
}

Option WithToken(std::string_view token) {
  // The option runs later, inside NewClient, when the caller's view may no longer be valid, so the
  // closure owns a copy.
  return [t = std::string(token)](ClientSettings& s) {
    s.token = Secret(std::span(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
  };
}

Option WithBaseURL(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return [u = std::string(url)](ClientSettings& s) { s.baseURL = u; };
}

Option WithUserAgent(std::string_view user_agent) {
  return [ua = std::string(user_agent)](ClientSettings& s) { s.userAgent = ua; };
}

Option WithTimeout(Duration timeout) {
  return [timeout](ClientSettings& s) { s.timeout = timeout; };
}

Client NewClient(std::vector<Option> options) {
  auto state = std::make_shared<Client::State>();
  state->settings = Defaults();
  for (const auto& option : options) {
    // An empty std::function throws when called, so empty options are skipped.
    if (option) option(state->settings);
  }
  return Client(std::move(state));
}

Client::Client() : Client(NewClient()) {}

// The references returned here and below last as long as some copy of the client holds the state.
// A moved-from Client has no state and must not be used.
const std::string& Client::baseURL() const { return s_->settings.baseURL; }
const std::string& Client::userAgent() const { return s_->settings.userAgent; }
Duration Client::timeout() const { return s_->settings.timeout; }
bool Client::hasToken() const { return !s_->settings.token.empty(); }
const Secret& Client::token() const { return s_->settings.token; }

WorkspaceClient Client::Workspace(std::string_view slug) const {
  return WorkspaceClient(*this, std::string(slug));
}

ServicesClient EnvClient::Services() const {
  return ServicesClient(client_, workspace_, project_, slug_);
}

namespace {

// newRequest: the URL, the body (when given) and the headers of one request.
Result<Prepared> NewRequest(const ClientSettings& s, std::string_view method, std::string_view path,
                            const Body* body) {
  Prepared p;
  p.req.method = std::string(method);
  p.req.url = s.baseURL + std::string(path);
  if (body && *body) {
    auto encoded = (*body)();
    if (!encoded) return Wrap(encoded.error(), "marshaling request body: %w");
    p.body = std::move(*encoded);
  }
  // The joined text is parsed, not the base URL alone, so the scheme and host checked next are
  // those of the full request URL.
  auto url = http::ParseURL(p.req.url);
  if (!url) return url.error();
  if (!s.token.empty() && url->scheme == "http" && !http::IsLoopbackHost(url->host)) {
    return ErrInsecureBaseURL;
  }
  if (body && *body) p.req.headers.emplace_back("Content-Type", "application/json");
  p.req.headers.emplace_back("Accept", "application/json");
  if (!s.userAgent.empty()) p.req.headers.emplace_back("User-Agent", s.userAgent);
  if (!s.token.empty()) {
    std::string bearer = "Bearer ";
    bearer.append(reinterpret_cast<const char*>(s.token.data()), s.token.size());
    p.req.headers.emplace_back("Authorization", std::move(bearer));
  }
  if (auto ok = http::CheckHeaders(p.req.headers); !ok) {
    // The values are ours (the token, the User-Agent); name the header, never the value.
    return Wrap(ok.error(), "cloud: %w");
  }
  p.req.timeout = s.timeout;
  p.req.success_min = 0;
  // Must agree with the callers' tests for a status of 400 or more; change them together.
  p.req.success_max = 399;
  return p;
}

// Runs once the Prepared is in its final place: a short std::string stores its text inside itself,
// so a view taken before a move would point into the old object.
void Attach(Prepared& p, const Body* body) {
  if (body && *body) p.req.body = AsBytes(p.body);
}

}  // namespace

Result<> Client::json(const Context& ctx, std::string_view method, std::string_view path,
                      const Body& body, const Into& out) const {
  auto p = NewRequest(s_->settings, method, path, &body);
  if (!p) return p.error();
  Attach(*p, &body);
  p->req.success_limit = kMaxJSONReply;
  p->req.error_limit = kMaxJSONReply;
  auto resp = http::Perform(ctx, p->req);
  if (!resp) return Wrap(resp.error(), "request failed: %w");
  if (resp->body_error) return Wrap(*resp->body_error, "reading response: %w");
  // Tested before over_limit, so an oversized refusal still reports its status instead of a size
  // error.
  if (resp->status >= 400) return Refusal(*resp, /*keep_body=*/true).ToError();
  if (resp->over_limit) return Wrap(http::BodyTooLarge(kMaxJSONReply), "reading response: %w");
  // An empty reply counts as success and leaves the caller's output as it was.
  if (out && !resp->body.empty()) {
    if (auto r = out(resp->body); !r) return Wrap(r.error(), "parsing response: %w");
  }
  return Ok();
}

Result<> Client::get(const Context& ctx, std::string_view path, Into out) const {
  // The null body becomes an empty Body, so neither a body nor a Content-Type header is set.
  return json(ctx, "GET", path, nullptr, out);
}
Result<> Client::post(const Context& ctx, std::string_view path, Body body, Into out) const {
  return json(ctx, "POST", path, body, out);
}
Result<> Client::put(const Context& ctx, std::string_view path, Body body, Into out) const {
  return json(ctx, "PUT", path, body, out);
}
Result<> Client::patch(const Context& ctx, std::string_view path, Body body, Into out) const {
  return json(ctx, "PATCH", path, body, out);
}
Result<> Client::delete_(const Context& ctx, std::string_view path, Into out) const {
  return json(ctx, "DELETE", path, nullptr, out);
}

Result<Bytes> Client::getRaw(const Context& ctx, std::string_view path) const {
  auto p = NewRequest(s_->settings, "GET", path, nullptr);
  if (!p) return p.error();
  p->req.success_limit = kMaxRawReply;
  // A refusal is expected to be a short JSON text, so it gets the smaller cap even though the
  // download may be larger.
  p->req.error_limit = kMaxJSONReply;
  auto resp = http::Perform(ctx, p->req);
  if (!resp) return resp.error();
  if (resp->body_error) return Wrap(*resp->body_error, "reading response: %w");
  if (resp->status >= 400) return Refusal(*resp, /*keep_body=*/false).ToError();
  if (resp->over_limit) return Wrap(http::BodyTooLarge(kMaxRawReply), "reading response: %w");
  return ToBytes(resp->body);
}

Result<> Client::streamLines(const Context& ctx, std::string_view path,
                             const std::function<void(std::string_view)>& fn) const {
  auto p = NewRequest(s_->settings, "GET", path, nullptr);
  if (!p) return p.error();
  for (auto& [name, value] : p->req.headers) {
    // Replaces the value NewRequest set, since adding a header would leave two Accept entries.
    if (name == "Accept") value = "text/event-stream";
  }
  p->req.timeout = Duration::zero();  // a stream lasts as long as the context allows
  p->req.error_limit = kMaxJSONReply;
  LineSplitter splitter;
  auto deliver = [&fn](std::string_view line) {
    if (auto payload = DataPayload(line)) fn(*payload);
  };
  p->req.sink = [&](std::string_view chunk) -> Result<> { return splitter.Feed(chunk, deliver); };
  // Sampled before the request so that a context already over at the call is reported as an error,
  // while one that ends later counts as a normal stop.
  bool was_done = ctx.Done();
  auto resp = http::Perform(ctx, p->req);
  if (!resp) {
    // The context ending once the stream was asked for is how a caller stops reading.
    if (!was_done && ctx.Done()) return Ok();
    return Wrap(resp.error(), "stream request failed: %w");
  }
  if (resp->status >= 400) {
    if (resp->body_error) return Wrap(*resp->body_error, "reading response: %w");
    return Refusal(*resp, /*keep_body=*/false).ToError();
  }
  if (resp->body_error) {
    // Returns without Finish, so a line cut off by the stop is not delivered.
    if (!was_done && ctx.Done()) return Ok();
    return *resp->body_error;
  }
  splitter.Finish(deliver);
  return Ok();
}

Result<> LineSplitter::Feed(std::string_view chunk,
                            const std::function<void(std::string_view)>& line) {
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      // The text may hold at most 65535 bytes, leaving one for the line feed. With 65000 bytes
      // pending, 535 more fit and 536 are refused. The test precedes the append, so pending_ never
      // outgrows the limit.
      if (pending_.size() + chunk.size() >= kStreamLineBuffer) {
        return Wrap(ErrLineTooLong, "%w (over %d bytes)", kStreamLineBuffer - 1);
      }
      pending_.append(chunk);
      return Ok();
    }
    if (pending_.size() + nl >= kStreamLineBuffer) {
      return Wrap(ErrLineTooLong, "%w (over %d bytes)", kStreamLineBuffer - 1);
    }
    std::string_view text;
    // A line wholly inside the chunk is passed without copying; otherwise its pieces are joined
    // first. Given "data: a\nda" and then "ta: b\n", the first call delivers "data: a" and keeps
    // "da", and the second delivers "data: b".
    if (pending_.empty()) {
      text = chunk.substr(0, nl);
    } else {
      pending_.append(chunk.substr(0, nl));
      text = pending_;
    }
    // Stripped after joining, so a carriage return that ended the previous chunk is dropped too.
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    line(text);
    // Cleared only after the callback, because text may point into pending_. The callback's view
    // is valid only during the call.
    pending_.clear();
    chunk.remove_prefix(nl + 1);
  }
  return Ok();
}

void LineSplitter::Finish(const std::function<void(std::string_view)>& line) {
  // A stream that ended with a line feed leaves nothing pending, so no extra empty line is
  // reported.
  if (pending_.empty()) return;
  std::string_view text = pending_;
  if (text.back() == '\r') text.remove_suffix(1);
  line(text);
  pending_.clear();
}

std::optional<std::string_view> DataPayload(std::string_view line) {
  constexpr std::string_view kPrefix = "data: ";
  // substr shortens itself to the line's length, so lines under six bytes simply fail to match. A
  // line of exactly "data: " yields an empty payload, which is still a value and not nullopt.
  if (line.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  return line.substr(kPrefix.size());
}

Result<std::string> BuildPath(
    std::string_view pattern,
    std::initializer_list<std::pair<std::string_view, std::string_view>> args) {
  std::string out;
  auto arg = args.begin();
  size_t i = 0;
  while (i < pattern.size()) {
    // Once the values run out, a further "{}" is copied as plain text. Only the pattern is
    // scanned, so a "{}" inside a value is never filled.
    if (pattern.compare(i, 2, "{}") == 0 && arg != args.end()) {
      std::string_view value = arg->second;
      // Percent-escaping leaves dots alone, and URL handling can resolve "." and ".." as path
      // steps, so they are refused here.
      if (value.empty() || value == "." || value == "..") {
        return Errorf("%w: %s %q", ErrInvalidSegment, arg->first, value);
      }
      out += http::EscapeSegment(value);
      ++arg;
      i += 2;
    } else {
      out.push_back(pattern[i++]);
    }
  }
  return out;
}

}  // namespace vostrel::cloud
