/*
 * Runs a browser sign-in from end to end. SignIn checks the settings, makes a fresh state, nonce
 * and PKCE pair, binds the loopback port, and only then opens the authorization address.
 * RedirectHandler judges the redirect on the listener's thread and passes one outcome, a code or
 * an error, through a shared slot to the waiting SignIn. SignIn then closes the listener and lets
 * redeem trade the code and verifier for the identity token. Failures found here carry a sentinel
 * from the header plus a detailed text, while an ended wait returns the context's error untagged.
 */
#include "desktop/internal/zavauth/zavauth.h"

#include <cctype>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <variant>

#include "base/encoding.h"
#include "base/format.h"
#include "base/http/http.h"
#include "base/http/url.h"
#include "base/json.h"
#include "base/primitives/primitives.h"
#include "base/random.h"
#include "base/scope_guard.h"
#include "base/sync.h"
#include "base/text.h"
#include "desktop/internal/zavauth/redirect_listener.h"

namespace vostrel::zavauth {

namespace {

constexpr Duration kTokenTimeout = std::chrono::seconds(20);
// 1 MiB (1,048,576 bytes), applied by redeem to successful and error answers alike.
constexpr int64_t kMaxTokenAnswerBytes = 1 << 20;

// The order here is the order in the request: authorizeURL joins the list to "openid email profile
// organization".
const std::vector<std::string>& DefaultScopes() {
  static const std::vector<std::string> scopes = {"openid", "email", "profile", "organization"};
  return scopes;
}

// An error with this exact text that Is() finds as `sentinel` (and as `cause`, when given).
Error Tagged(const Error& sentinel, std::string text, std::optional<Error> cause = std::nullopt) {
  std::vector<Error> causes = {sentinel};
  if (cause) causes.push_back(*cause);
  return Error::Wrapping(std::move(text), std::move(causes));
}

std::string TrimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Parameters form-encoded in the order given (callers give them sorted by key).
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    // Once the first pair is in, the output holds at least its "=", so a non-empty output means a
    // separator is due. An empty list gives an empty string.
    if (!out.empty()) out += '&';
    out += http::EscapeQuery(k);
    out += '=';
    out += http::EscapeQuery(v);
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // -1 lies outside 0 to 15, so QueryUnescape can tell a bad digit from the digit 0.
  return -1;
}

// A query component decoded ("+" is a space); nullopt when a "%" escape is broken.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must exist: "%4" at the end has i + 2 == size and is refused, while "%41"
      // passes.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2B" gives 2 * 16 + 11 = 43, a plus sign. It goes straight to the output, so it is not
      // turned into a space as a literal "+" is.
      out += static_cast<char>(hi * 16 + lo);
      // Lands on the second digit; the loop's own increment then steps past it.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The first value of each key of the target's query; pairs that do not decode are skipped.
std::map<std::string, std::string> FirstQueryValues(std::string_view target) {
  std::map<std::string, std::string> out;
  size_t q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view query = target.substr(q + 1);
  // Cuts off a fragment; with no "#" the find gives npos and the whole query stays.
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The rest is moved on before any "continue" below, so skipped pairs cannot stall the loop.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // Splitting comes before decoding, so an escaped "&" or "=" stays part of its key or value. A
    // pair without "=" is a key with an empty value.
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // A skipped pair does not claim its key: after a broken "code=%zz", a later "code=a" is the
    // one that counts.
    if (!key || !value) continue;
    out.emplace(std::move(*key), std::move(*value));  // the first one stays
  }
  return out;
}

std::string StatusText(int status) {
  static const std::map<int, std::string> reasons = {
      {200, "OK"},
      {201, "Created"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {413, "Request Entity Too Large"},
      {415, "Unsupported Media Type"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  auto it = reasons.find(status);
  // A code outside the table still gives readable text: 418 becomes "418 status code 418".
  if (it == reasons.end()) return Sprintf("%d status code %d", status, status);
  return Sprintf("%d %s", status, it->second);
}

// The redirect address split for listening: host, the port as written ("" when none) and the
// path.
struct Redirect {
  std::string host;
  std::string port;
  std::string path;
};

// Splits the URI without judging it. SignIn decides which hosts are allowed and whether the port
// is usable, so a missing port is an empty string here and not an error.
vostrel::Result<Redirect> ParseRedirect(const std::string& uri) {
  auto parts = http::ParseURL(uri);
  if (!parts) {
    return Tagged(ErrRedirectURI, Sprintf("zavauth: redirect uri: %s", parts.error().Text()),
                  parts.error());
  }
  Redirect r;
  r.host = parts->host;
  r.path = parts->path.empty() ? "/" : parts->path;
  // The port only as written: "scheme://[userinfo@]host[:port]/...".
  std::string_view rest(uri);
  size_t scheme_end = rest.find("://");
  if (scheme_end != std::string_view::npos) rest = rest.substr(scheme_end + 3);
  // The authority ends at the first "/", "?" or "#", so a colon in the path or query is not taken
  // for the port's.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  size_t colon = authority.rfind(':');
  size_t bracket = authority.rfind(']');
  // A colon inside IPv6 brackets is not a port separator. "[::1]:8721" has its last colon after
  // the bracket and gives "8721"; "[::1]" has it before the bracket and gives no port.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    r.port = std::string(authority.substr(colon + 1));
  }
  return r;
}

}  // namespace

// Builds the one-shot judge of redirects. The flag is shared through a pointer because the handler
// is stored as a copyable function, and copies must agree on whether an answer was given.
RedirectListener::Handler RedirectHandler(std::string state,
                                          std::function<void(Callback)> deliver) {
  auto answered = std::make_shared<bool>(false);  // touched only on the listener's thread
  return [state = std::move(state), deliver = std::move(deliver),
          answered](std::string_view target) -> RedirectAnswer {
    if (*answered) {
      return {.status = 409,
              .title = "Sign-in already answered",
              .message = "This sign-in has already been answered. You can close this tab."};
    }
    *answered = true;
    auto q = FirstQueryValues(target);
    // An absent parameter and an empty one look the same to the checks below.
    auto value = [&q](const std::string& key) {
      auto it = q.find(key);
      return it == q.end() ? std::string() : it->second;
    };
    // Delivery is packed into "after" for the caller to run, not done here: it wakes SignIn, which
    // closes the listener, and that could happen before the page is sent. The inner lambda copies
    // deliver because it outlives this call.
    auto hand_over = [&deliver](Callback cb) {
      return [deliver, cb = std::move(cb)] { deliver(cb); };
    };
    // Checked first, so neither an error text nor a code from a redirect that does not belong to
    // this request is used.
    if (value("state") != state) {
      return {.status = 400,
              .title = "Sign-in could not be verified",
              .message =
                  "The response did not match the request this app started. Nothing has "
                  "been changed. Please try again.",
              .after = hand_over(ErrStateMismatch)};
    }
    // An error wins over a code sent along with it. Without a description the error code fills
    // both places, as in "zavauth: access_denied: access_denied".
    if (std::string error = value("error"); !error.empty()) {
      std::string message = value("error_description");
      if (message.empty()) message = error;
      return {.status = 200,
              .title = "Sign-in cancelled",
              .message = message,
              .after = hand_over(Tagged(ErrProvider, Sprintf("zavauth: %s: %s", error, message)))};
    }
    if (std::string code = value("code"); !code.empty()) {
      return {.status = 200,
              .title = "You're signed in",
              .message = "You can close this tab and go back to Vostrel.",
              .after = hand_over(code)};
    }
    return {.status = 400,
            .title = "Sign-in failed",
            .message = "No authorization code was returned.",
            .after = hand_over(ErrNoCode)};
  };
}

std::string authorizeEndpoint(const Config& cfg) {
  // A configured endpoint is used exactly as written, without trimming. authorizeURL appends "?"
  // to it, so it must not already carry a query.
  if (!cfg.AuthorizeURL.empty()) return cfg.AuthorizeURL;
  return TrimSlash(cfg.Issuer) + "/oauth/consent";
}

std::string tokenEndpoint(const Config& cfg) {
  if (!cfg.TokenURL.empty()) return cfg.TokenURL;
  return TrimSlash(cfg.Issuer) + "/api/oauth/token";
}

std::string authorizeURL(const std::vector<std::string>& scopes, std::string_view state,
                         std::string_view nonce, std::string_view challenge, const Config& cfg) {
  std::string scope;
  for (const auto& s : scopes) {
    if (!scope.empty()) scope += ' ';
    scope += s;
  }
  // Only the challenge goes through the browser; the verifier stays in SignIn until redeem sends
  // it. The space between scopes is encoded as "+".
  return authorizeEndpoint(cfg) + "?" +
         FormEncode({{"client_id", cfg.ClientID},
                     {"code_challenge", std::string(challenge)},
                     {"code_challenge_method", "S256"},
                     {"nonce", std::string(nonce)},
                     {"redirect_uri", cfg.RedirectURI},
                     {"response_type", "code"},
                     {"scope", scope},
                     {"state", std::string(state)}});
}

// Padding is stripped, so 32 bytes give 43 characters (44 with padding) and 64 bytes give 86 (88
// with padding).
std::string randomString(size_t n) {
  std::vector<uint8_t> bytes = SystemRandom().Bytes(n);
  std::string out = Base64UrlEncode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

PKCE pkce() {
  PKCE p;
  p.verifier = randomString(64);
  // The hash covers the 86 characters of the verifier, not the 64 random bytes behind them,
  // because the provider hashes the text it receives.
  auto digest = primitives::Sha256(AsBytes(p.verifier));
  p.challenge = Base64UrlEncode(digest);
  while (!p.challenge.empty() && p.challenge.back() == '=') p.challenge.pop_back();
  return p;
}

std::string pageHTML(std::string_view title_in, std::string_view message_in) {
  // The message can be the error_description taken from the redirect, so both texts are escaped
  // before they enter the markup.
  std::string title = text::EscapeHtml(title_in);
  std::string message = text::EscapeHtml(message_in);
  // The title fills two places and so is passed twice. A literal percent sign in the styles has to
  // be doubled, as in "height:100%%".
  return Sprintf(
      "<!doctype html>\n"
      "<html lang=\"en\">\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>%s</title>\n"
      "<style>\n"
      "html,body{height:100%%;margin:0}\n"
      "body{display:flex;align-items:center;justify-content:center;"
      "font-family:system-ui,-apple-system,\"Segoe UI\",Roboto,sans-serif;font-size:16px;"
      "line-height:1.5;color:#111;background:#fff}\n"
      "@media (prefers-color-scheme:dark){body{color:#eee;background:#111}}\n"
      ".card{max-width:28rem;padding:2rem;text-align:center}\n"
      "h1{font-size:1.25rem;margin:0 0 .5rem}\n"
      "p{margin:0;opacity:.7}\n"
      "</style>\n"
      "</head>\n"
      "<body>\n"
      "<div class=\"card\">\n"
      "<h1>%s</h1>\n"
      "<p>%s</p>\n"
      "</div>\n"
      "</body>\n"
      "</html>\n",
      title, title, message);
}

vostrel::Result<Result> redeem(const Context& ctx, std::string_view code, std::string_view verifier,
                               const Config& cfg) {
  // The redirect URI must be the same string that authorizeURL sent, since the provider compares
  // the two.
  std::string body = FormEncode({{"client_id", cfg.ClientID},
                                 {"code", std::string(code)},
                                 {"code_verifier", std::string(verifier)},
                                 {"grant_type", "authorization_code"},
                                 {"redirect_uri", cfg.RedirectURI}});
  // The request holds only a view of these bytes, so this object must outlive the Perform call.
  Secret body_bytes(AsBytes(body));
  http::Request req{
      .method = "POST",
      .url = tokenEndpoint(cfg),
      .headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                  {"Accept", "application/json"}},
      .body = body_bytes.view(),
      .timeout = kTokenTimeout,
      .success_limit = kMaxTokenAnswerBytes,
      .error_limit = kMaxTokenAnswerBytes,
  };
  auto res = http::Perform(ctx, req);
  if (!res) {
    return Tagged(ErrTokenRequest, Sprintf("zavauth: token request: %s", res.error().Text()),
                  res.error());
  }
  // A response can arrive with an error for its body. That counts as a failed request, before any
  // parsing or look at the status.
  if (res->body_error) {
    return Tagged(ErrTokenRequest, Sprintf("zavauth: token request: %s", res->body_error->Text()),
                  *res->body_error);
  }
  // Parsed before the status is checked, because a refusal explains itself in JSON. As a result a
  // 502 with an HTML page is ErrTokenResponse, not ErrTokenRefused.
  auto decoded = json::Parse(res->body);
  std::optional<Error> decode_err;
  if (!decoded) {
    decode_err = decoded.error();
  } else if (!decoded->is_object() && !decoded->is_null()) {
    decode_err =
        Error(Sprintf("json: cannot decode %s into the token answer", json::KindName(*decoded)));
  }
  std::string id_token, error, description;
  if (!decode_err && decoded->is_object()) {
    json::Reader r(*decoded);
    id_token = r.String("id_token");
    error = r.String("error");
    description = r.String("error_description");
    // The reader is asked once for an error after all three reads, so a field of the wrong type,
    // such as "id_token":42, makes the whole answer unreadable.
    if (auto e = r.Err(); !e) decode_err = e.error();
  }
  // The token has to be in the Secret before the plain string is overwritten, and both happen
  // ahead of the returns below.
  Secret token(AsBytes(id_token));
  if (!id_token.empty()) std::fill(id_token.begin(), id_token.end(), '\0');
  if (decode_err) {
    return Tagged(ErrTokenResponse, Sprintf("zavauth: token response: %s", decode_err->Text()),
                  *decode_err);
  }
  // Only exactly 200 counts as success, and an "error" field refuses even a 200 that also carries
  // an id_token. The reason is the description, else the error code, else the status text.
  if (res->status != 200 || !error.empty()) {
    std::string why = !description.empty() ? description
                      : !error.empty()     ? error
                                           : StatusText(res->status);
    return Tagged(ErrTokenRefused, Sprintf("zavauth: token request refused: %s", why));
  }
  if (token.empty()) return ErrNoIDToken;
  return Result{.IdentityToken = std::move(token)};
}

vostrel::Result<Result> SignIn(const Context& ctx,
                               const std::function<void(const std::string& url)>& on_address,
                               Config cfg) {
  if (cfg.Issuer.empty() || cfg.ClientID.empty() || cfg.RedirectURI.empty()) return ErrConfig;
  if (cfg.Scopes.empty()) cfg.Scopes = DefaultScopes();

  auto redirect = ParseRedirect(cfg.RedirectURI);
  if (!redirect) return std::move(redirect).error();
  if (redirect->host != "127.0.0.1" && redirect->host != "localhost") {
    return Tagged(ErrNotLoopback,
                  Sprintf("zavauth: redirect uri must be loopback, got %q", redirect->host));
  }

  PKCE pair = pkce();
  std::string state = randomString(32);
  std::string nonce = randomString(32);

  std::string address = redirect->host + ":" + redirect->port;
  // Called on the spot, so that a missing port, a bad port and a failed bind all reach the single
  // ErrListen report below.
  auto listen = [&]() -> vostrel::Result<std::unique_ptr<RedirectListener>> {
    int port = 0;
    if (redirect->port.empty()) return Error("missing port in address");
    for (char c : redirect->port) {
      // Testing the range before the next digit is added keeps the int from overflowing:
      // "99999999999" stops at its sixth digit, when port is 99999.
      if (!std::isdigit(static_cast<unsigned char>(c)) || port > 65535) {
        return Error(Sprintf("invalid port %q", redirect->port));
      }
      port = port * 10 + (c - '0');
    }
    // Catches what the loop cannot: zero, and a last digit that goes over the limit, as in
    // "65536".
    if (port == 0 || port > 65535) return Error(Sprintf("invalid port %q", redirect->port));
    return RedirectListener::Listen(
        {.host = redirect->host, .port = static_cast<uint16_t>(port), .path = redirect->path});
  }();
  if (!listen) {
    return Tagged(ErrListen,
                  Sprintf("zavauth: cannot listen on %s for the sign-in redirect (is another copy "
                          "of the app running?): %s",
                          address, listen.error().Text()),
                  listen.error());
  }
  std::unique_ptr<RedirectListener> listener = std::move(*listen);
  // Declared after the listener, so it runs before the listener is destroyed. On the usual path
  // Close has already been called below, so Close must accept a second call.
  ScopeGuard close_listener([&] { listener->Close(); });

  // The first redirect is the answer; any later one is answered and ignored.
  auto results = std::make_shared<Slot<Callback>>();
  // Serving starts before the browser opens, so even an immediate redirect is answered. The
  // handler shares ownership of the slot, which keeps it alive for as long as the handler exists.
  listener->Serve(
      RedirectHandler(state, [results](Callback cb) { results->TryPush(std::move(cb)); }));

  std::string url = authorizeURL(cfg.Scopes, state, nonce, pair.challenge, cfg);
  bool opened = cfg.OpenBrowser ? cfg.OpenBrowser(url) : openBrowser(url);
  // Failing to open a browser does not end the sign-in: it goes on waiting, and the address can
  // still be opened by hand.
  if (!opened && on_address) on_address(url);

  auto got = results->Pop(ctx);
  // Frees the port before the token request, which may take up to 20 seconds.
  listener->Close();
  if (!got) return std::move(got).error();
  if (auto* err = std::get_if<Error>(&*got)) return *err;
  return redeem(ctx, std::get<std::string>(*got), pair.verifier, cfg);
}

}  // namespace vostrel::zavauth
