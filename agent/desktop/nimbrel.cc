// The Nimbrel machine over the cloud client, managed machines, and screen links.

#include "agent/desktop/nimbrel.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/format.h"
#include "base/http/http.h"
#include "base/http/url.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace vostrel::agent::desktop {
namespace {

// 65536 bytes, the limit for both success and error bodies in the two requests this code sends
// itself.
constexpr int64_t kAnswerLimit = 64 << 10;
constexpr Duration kCheckTimeout = Seconds(20);
constexpr Duration kViewerTimeout = Seconds(30);
// Handed to the cloud client as its timeout; the two limits above belong to the requests made here
// directly.
constexpr Duration kCloudTimeout = Seconds(660);

// Removes all trailing slashes, not just one, so that a path starting with "/" can be appended
// without doubling it.
std::string TrimSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

Secret ToSecret(std::string_view s) {
  return Secret(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Makes a plain copy of the credential. It is called just where the Authorization header is built,
// and the result should go nowhere near a log or an error text.
std::string Reveal(const Secret& s) {
  auto v = s.view();
  return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}

// The credential goes only over https, or over http to a loopback host.
vostrel::Result<> CheckTransport(std::string_view url) {
  // A URL that does not parse returns its own error, so ErrInsecureURL means the URL was readable
  // but its transport was refused.
  if (auto parts = http::ParseURL(url); !parts) return parts.error();
  if (http::SafeForSecrets(url)) return Ok();
  return ErrInsecureURL;
}

// Fallback text for an error answer that carried no usable message. A status not listed gives an
// empty string, and the error's Message then stays empty.
std::string ReasonPhrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Request Entity Too Large";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

}  // namespace

// Members are initialised in the order they are declared, so computer_ is built from services and
// service before both are moved away. Declaring computer_ later in the class would make it read
// moved-from values.
Nimbrel::Nimbrel(cloud::ServicesClient services, std::string service)
    : computer_(services.Computer(service)),
      services_(std::move(services)),
      service_(std::move(service)) {}

// Sets up two ways to the same service: the cloud client for machine and power calls, and a base
// URL, path and token kept here for ViewerToken, which builds its own request.
std::shared_ptr<Nimbrel> NewNimbrel(NimbrelOptions o) {
  std::string user_agent = o.UserAgent.empty() ? "vostrel-agent" : o.UserAgent;
  std::vector<cloud::Option> options{cloud::WithToken(o.Token), cloud::WithUserAgent(user_agent),
                                     cloud::WithTimeout(kCloudTimeout)};
  // Without this option the client uses its own default; baseURL_ below falls back to
  // kDefaultBaseURL to match.
  if (!o.BaseURL.empty()) options.push_back(cloud::WithBaseURL(o.BaseURL));
  auto client = cloud::NewClient(std::move(options));
  cloud::ServicesClient services(client, o.Workspace, o.Project, o.Env);
  // The constructor is private and this function is a friend, so std::make_shared could not be
  // used.
  std::shared_ptr<Nimbrel> n(new Nimbrel(services, o.Service));
  n->baseURL_ = o.BaseURL.empty() ? std::string(cloud::kDefaultBaseURL) : TrimSlashes(o.BaseURL);
  n->token_ = ToSecret(o.Token);
  // An id that cannot form a path does not fail the construction. The error is kept and
  // ViewerToken returns it on each call.
  if (auto path = services.servicePath(o.Service)) {
    n->svcPath_ = *path;
  } else {
    n->svcPathErr_ = path.error();
  }
  n->userAgent_ = user_agent;
  return n;
}

// A managed machine is an ordinary one with a different base URL. All four ids are "me", so the
// service path is /v1/workspaces/me/projects/me/envs/me/svcs/me under that base.
std::shared_ptr<Nimbrel> NewManaged(std::string_view base_url, std::string_view credential,
                                    std::string_view user_agent) {
  return NewNimbrel({.BaseURL = TrimSlashes(base_url) + "/api/agents/me/computer",
                     .Token = std::string(credential),
                     .Workspace = "me",
                     .Project = "me",
                     .Env = "me",
                     .Service = "me",
                     .UserAgent = std::string(user_agent)});
}

// This and the input calls below pass straight to the cloud client, and its errors come back
// unchanged.
vostrel::Result<cloud::CommandResult> Nimbrel::Bash(const Context& ctx, std::string_view command,
                                                    Duration timeout) {
  return computer_.Bash(ctx, command, timeout);
}
vostrel::Result<> Nimbrel::Click(const Context& ctx, int64_t x, int64_t y,
                                 const cloud::MouseButton& button) {
  return computer_.Click(ctx, x, y, button);
}
vostrel::Result<cloud::DisplaySize> Nimbrel::Display(const Context& ctx) {
  return computer_.Display(ctx);
}
vostrel::Result<> Nimbrel::DoubleClick(const Context& ctx, int64_t x, int64_t y) {
  return computer_.DoubleClick(ctx, x, y);
}
vostrel::Result<> Nimbrel::Drag(const Context& ctx, int64_t start_x, int64_t start_y, int64_t end_x,
                                int64_t end_y) {
  return computer_.Drag(ctx, start_x, start_y, end_x, end_y);
}
vostrel::Result<> Nimbrel::Key(const Context& ctx, std::string_view key) {
  return computer_.Key(ctx, key);
}
vostrel::Result<> Nimbrel::MouseMove(const Context& ctx, int64_t x, int64_t y) {
  return computer_.MouseMove(ctx, x, y);
}
vostrel::Result<Bytes> Nimbrel::Screenshot(const Context& ctx) { return computer_.Screenshot(ctx); }
vostrel::Result<> Nimbrel::Scroll(const Context& ctx, int64_t x, int64_t y,
                                  const cloud::ScrollDirection& direction, int64_t amount) {
  return computer_.Scroll(ctx, x, y, direction, amount);
}
vostrel::Result<> Nimbrel::Type(const Context& ctx, std::string_view text) {
  return computer_.Type(ctx, text);
}
// Power goes through the services client by service name, while input goes through computer_; both
// were made from the same client.
vostrel::Result<> Nimbrel::Start(const Context& ctx) { return services_.StartVM(ctx, service_); }
vostrel::Result<> Nimbrel::Stop(const Context& ctx) { return services_.StopVM(ctx, service_); }

// Asks for a link to the screen, to watch or to control. Failures come in three kinds: the request
// did not complete, the answer could not be read, or the server refused, which gives a
// cloud::APIError with the status.
vostrel::Result<desktop::Viewer> Nimbrel::ViewerToken(const Context& ctx, bool control) {
  if (svcPathErr_) return *svcPathErr_;
  const std::string url = baseURL_ + svcPath_ + "/desktop/tokens";
  // Checked before the request is built, so the token is not revealed for a URL that will be
  // refused.
  VOSTREL_RETURN_IF_ERROR(CheckTransport(url));
  const std::string body = control ? R"({"mode":"control"})" : R"({"mode":"view"})";
  http::Request req{
      .method = "POST",
      .url = url,
      .headers = {{"Authorization", "Bearer " + Reveal(token_)},
                  {"Content-Type", "application/json"},
                  {"Accept", "application/json"},
                  {"User-Agent", userAgent_}},
      .body = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()),
      .timeout = kViewerTimeout,
      .success_limit = kAnswerLimit,
      .error_limit = kAnswerLimit,
  };
  // A header that does not pass ends the call before anything is sent.
  VOSTREL_RETURN_IF_ERROR(http::CheckHeaders(req.headers));
  auto resp = http::Perform(ctx, req);
  if (!resp) return Wrap(resp.error(), "desktop: ask for a viewer token: %w");
  if (resp->status >= 200 && resp->status <= 299) {
    // The lambda gathers the ways a body can fail to decode, so that one Wrap below gives them all
    // the same prefix.
    auto decode = [&]() -> vostrel::Result<desktop::Viewer> {
      if (resp->over_limit) return http::BodyTooLarge(kAnswerLimit);
      auto parsed = json::Parse(resp->body);
      if (!parsed) return parsed.error();
      json::Reader r(*parsed);
      desktop::Viewer v;
      v.URL = r.String("url");
      // Reports what the server granted, not what was asked. The match is exact: "Control" counts
      // as a view link even when control was requested.
      v.Control = r.String("mode") == "control";
      std::string expires = r.String("expires_at");
      VOSTREL_RETURN_IF_ERROR(r.Err());
      // A missing or null expiry leaves ExpiresAt at its default. Any other value must be an RFC
      // 3339 time, and "soon" fails the whole call.
      if (r.Has("expires_at") && !parsed->at("expires_at").is_null()) {
        auto t = ParseRFC3339(expires);
        if (!t) return t.error();
        v.ExpiresAt = *t;
      }
      return v;
    };
    auto v = decode();
    if (!v) return Wrap(v.error(), "desktop: read the viewer token: %w");
    // A link without a URL is useless to the caller, so it is an error even though the JSON was
    // valid.
    if (v->URL.empty()) return Error("desktop: the viewer token came without a URL");
    return v;
  }
  // From here the status is outside 200 to 299. A 404 with the message "no desktop" keeps that
  // text, and a 403 with an empty body becomes "Forbidden".
  cloud::APIError api;
  api.StatusCode = resp->status;
  if (auto parsed = json::Parse(resp->body); parsed && parsed->is_object()) {
    json::Reader r(*parsed);
    std::string message = r.String("message"), code = r.String("code");
    // Err() holds a value when the reads succeeded. Message and code are taken together or not at
    // all.
    if (r.Err().has_value()) {  // a body that does not decode is ignored
      api.Message = message;
      api.Code = code;
    }
  }
  if (api.Message.empty()) api.Message = ReasonPhrase(resp->status);
  return api.ToError();
}

// Tells "no computer is offered", which is a normal answer with a reason, from "could not find
// out", which is an error.
vostrel::Result<Availability> CheckManaged(const Context& ctx, std::string_view base_url,
                                           std::string_view credential) {
  const std::string url = TrimSlashes(base_url) + "/api/agents/me/computer";
  VOSTREL_RETURN_IF_ERROR(CheckTransport(url));
  // Statuses from 200 to 599 are declared a success here so that the code below can tell them
  // apart itself.
  http::Request req{
      .method = "GET",
      .url = url,
      .headers = {{"Authorization", "Bearer " + std::string(credential)},
                  {"Accept", "application/json"}},
      .timeout = kCheckTimeout,
      .success_min = 200,
      .success_max = 599,
      .success_limit = kAnswerLimit,
      .error_limit = kAnswerLimit,
  };
  VOSTREL_RETURN_IF_ERROR(http::CheckHeaders(req.headers));
  auto resp = http::Perform(ctx, req);
  if (!resp) return Wrap(resp.error(), "desktop: ask Zav about the computer: %w");
  // A server that does not know this path has no managed computers, so 404 is an answer and not a
  // failure.
  if (resp->status == 404) return Availability{false, "server_without_computers"};
  if (resp->status != 200)
    return Errorf("desktop: Zav answered %d about the computer", int64_t{resp->status});
  auto decode = [&]() -> vostrel::Result<Availability> {
    // Checked before parsing, so an oversized body is reported as too large and not as bad JSON.
    if (resp->over_limit) return http::BodyTooLarge(kAnswerLimit);
    auto parsed = json::Parse(resp->body);
    if (!parsed) return parsed.error();
    json::Reader r(*parsed);
    Availability a;
    a.available = r.Bool("available");
    a.reason = r.String("reason");
    VOSTREL_RETURN_IF_ERROR(r.Err());
    return a;
  };
  auto a = decode();
  if (!a) return Wrap(a.error(), "desktop: read Zav's answer about the computer: %w");
  return a;
}

}  // namespace vostrel::agent::desktop
