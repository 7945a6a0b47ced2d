/*
 * Plays both sides of an OAuth sign-in for tests: a provider on a local HTTP server, and a browser
 * that opens addresses. The consent route records a valid request and redirects at once with a
 * fresh code; the token route exchanges that code, once, for a signed id_token. Tests can replace
 * the redirect's parameters or queue token answers, and read back what arrived. Server requests
 * and test calls meet in the provider's state under mu_; the browser guards its pages and held
 * addresses with its own mutex.
 */
#include "desktop/internal/zavauth/testing/fake_provider.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/http/http.h"
#include "base/http/url.h"
#include "base/httpserver/server.h"
#include "base/json.h"
#include "base/primitives/primitives.h"
#include "base/random.h"
#include "tests/httpkit/httpkit.h"

namespace vostrel::zavauth::testing {

namespace {

// Base64url without padding, the form JWT parts and PKCE challenges use: 32 bytes give 43
// characters.
std::string B64(std::span<const uint8_t> b) {
  std::string s = Base64UrlEncode(b);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

std::string Query(const QueryList& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += http::EscapeQuery(k) + "=" + http::EscapeQuery(v);
  }
  return out;
}

std::string JsonError(const std::string& code) { return json::Dump(json::Json{{"error", code}}); }

}  // namespace

FakeProvider::FakeProvider(Options options)
    : options_(std::move(options)), key_(SystemRandom().Bytes(32)) {}

FakeProvider::~FakeProvider() {
  if (server_) server_->Close();
}

// The server's callback keeps the raw pointer, which stays valid when the unique_ptr is moved to
// the caller, since the object itself does not move.
vostrel::Result<std::unique_ptr<FakeProvider>> FakeProvider::Start(Options options) {
  std::unique_ptr<FakeProvider> p(new FakeProvider(std::move(options)));
  FakeProvider* self = p.get();
  auto server = httpserver::Server::Start(
      {}, [self](const Context&, const httpserver::Request& req, httpserver::ResponseWriter& w) {
        int status = 200;
        std::string content_type = "application/json", location, body;
        self->Serve(req.method, req.target, req.body, &status, &content_type, &location, &body);
        httpserver::Response r{.status = status, .content_type = content_type, .body = body};
        if (!location.empty()) r.headers["Location"] = location;
        w.Reply(r);
      });
  if (!server) return std::move(server).error();
  p->server_ = std::move(*server);
  return p;
}

std::string FakeProvider::Issuer() const { return server_->URL(); }

Config FakeProvider::ConfigFor(std::string redirect_uri) const {
  return Config{
      .Issuer = Issuer(), .ClientID = options_.client_id, .RedirectURI = std::move(redirect_uri)};
}

// fn runs inside Serve with mu_ held, so it must not call back into methods that lock mu_.
void FakeProvider::SetRedirect(std::function<QueryList(const Authorization&)> fn) {
  std::lock_guard lock(mu_);
  redirect_ = std::move(fn);
}

// Answers are used up in the order queued, one per token request. They bypass the checks in Serve
// and leave the request's code unredeemed.
void FakeProvider::ScriptToken(TokenAnswer answer) {
  std::lock_guard lock(mu_);
  scripted_.push_back(std::move(answer));
}

std::vector<Authorization> FakeProvider::Authorizations() const {
  std::lock_guard lock(mu_);
  return authorizations_;
}

std::vector<std::string> FakeProvider::TokenRequests() const {
  std::lock_guard lock(mu_);
  return token_requests_;
}

// Builds header.claims.signature, where the HMAC covers the first two parts with their dot. Times
// are in seconds and the token lasts 300 of them. Serve calls this with mu_ held, so it must not
// lock mu_.
std::string FakeProvider::MintToken(const std::string& email, const std::string& nonce) const {
  int64_t now = UnixMillis(RealClock().Now()) / 1000;
  json::Json claims = {{"iss", Issuer()},       {"aud", options_.client_id},
                       {"sub", "zav|" + email}, {"email", email},
                       {"nonce", nonce},        {"iat", now},
                       {"exp", now + 300}};
  std::string input =
      B64(AsBytes(R"({"alg":"HS256","typ":"JWT"})")) + "." + B64(AsBytes(json::Dump(claims)));
  auto mac = primitives::HmacSha256(key_, AsBytes(input));
  return input + "." + B64(mac);
}

// The caller presets status 200 and JSON; branches override what differs.
void FakeProvider::Serve(const std::string& method, const std::string& target,
                         const std::string& body, int* status, std::string* content_type,
                         std::string* location, std::string* answer) {
  std::string path = target.substr(0, target.find('?'));
  size_t q = target.find('?');
  auto query = httpkit::ParseQuery(q == std::string::npos ? "" : target.substr(q + 1));
  auto get = [](const std::map<std::string, std::string>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? std::string() : it->second;
  };
  std::lock_guard lock(mu_);
  if (method == "GET" && path == "/oauth/consent") {
    Authorization a{.client_id = get(query, "client_id"),
                    .redirect_uri = get(query, "redirect_uri"),
                    .state = get(query, "state"),
                    .nonce = get(query, "nonce"),
                    .challenge = get(query, "code_challenge"),
                    .scope = get(query, "scope"),
                    .code = {}};
    auto redirect = http::ParseURL(a.redirect_uri);
    // An S256 challenge is a SHA-256 hash, 32 bytes, so its unpadded base64url form has exactly 43
    // characters. Nonce and scope are recorded but not checked.
    if (a.client_id != options_.client_id || get(query, "response_type") != "code" ||
        get(query, "code_challenge_method") != "S256" || a.challenge.size() != 43 ||
        a.state.empty() || !redirect || !http::IsLoopbackHost(redirect->host)) {
      *status = 400;
      *content_type = "text/plain; charset=utf-8";
      *answer = "bad authorization request\n";
      return;
    }
    a.code = B64(SystemRandom().Bytes(24));
    // Recorded before the redirect is chosen, so the code can be redeemed even if redirect_ sends
    // other parameters.
    authorizations_.push_back(a);
    // Joined with '&' when the redirect address already has a query: "/cb?x=1" becomes
    // "/cb?x=1&code=...".
    QueryList params = redirect_ ? redirect_(a) : QueryList{{"code", a.code}, {"state", a.state}};
    *status = 302;
    *location = a.redirect_uri + (a.redirect_uri.find('?') == std::string::npos ? "?" : "&") +
                Query(params);
    *content_type = "text/plain; charset=utf-8";
    return;
  }
  if (method == "POST" && path == "/api/oauth/token") {
    token_requests_.push_back(body);
    if (!scripted_.empty()) {
      TokenAnswer t = scripted_.front();
      scripted_.erase(scripted_.begin());
      *status = t.status;
      *content_type = t.content_type;
      *answer = t.body;
      return;
    }
    auto form = httpkit::ParseQuery(body);
    std::string code = get(form, "code");
    auto it = std::find_if(authorizations_.begin(), authorizations_.end(),
                           [&](const Authorization& a) { return a.code == code; });
    bool used = std::find(redeemed_.begin(), redeemed_.end(), code) != redeemed_.end();
    *status = 400;
    if (get(form, "grant_type") != "authorization_code") {
      *answer = JsonError("unsupported_grant_type");
      return;
    }
    // The end test comes first because the later ones dereference it. The verifier must hash to
    // the challenge from the consent request. A refused attempt does not mark the code as
    // redeemed, so a correct request can still follow.
    if (it == authorizations_.end() || used || get(form, "client_id") != it->client_id ||
        get(form, "redirect_uri") != it->redirect_uri ||
        B64(primitives::Sha256(AsBytes(get(form, "code_verifier")))) != it->challenge) {
      *answer = JsonError("invalid_grant");
      return;
    }
    redeemed_.push_back(code);
    *status = 200;
    *answer = json::Dump(
        json::Json{{"id_token", MintToken(options_.email, it->nonce)}, {"token_type", "Bearer"}});
    return;
  }
  *status = 404;
  *content_type = "text/plain; charset=utf-8";
  *answer = "404 page not found\n";
}

// The range 100 to 599 lets error statuses come back as pages, so tests can inspect a 404. A
// failed fetch is not recorded. The lock is taken only after the request has finished.
vostrel::Result<Page> Browser::Follow(const std::string& url) {
  auto r = http::Perform(Context::Background(), {.method = "GET",
                                                 .url = url,
                                                 .timeout = std::chrono::seconds(20),
                                                 .success_min = 100,
                                                 .success_max = 599});
  if (!r) return std::move(r).error();
  if (r->body_error) return *r->body_error;  // e.g. a redirect to where nobody listens
  Page page{.status = r->status, .content_type = r->Header("content-type"), .body = r->body};
  std::lock_guard lock(mu_);
  pages_.push_back(page);
  return page;
}

BrowserOpener Browser::Opener() {
  return [this](const std::string& url) { return Follow(url).has_value(); };
}

// Reports success without fetching anything; the address waits for WaitAddress.
BrowserOpener Browser::HoldingOpener() {
  return [this](const std::string& url) {
    {
      std::lock_guard lock(mu_);
      held_.push_back(url);
    }
    cv_.notify_all();
    return true;
  };
}

BrowserOpener Browser::Broken() {
  return [](const std::string&) { return false; };
}

// Picks a random port and probes it with a bind on loopback, up to 200 times; 0 means none was
// found. With first at 32768, candidates run from 24768 to 32767.
uint16_t RedirectPort() {
  // Outgoing connections take their ports from [first, last] of this range (32768 to 60999 by
  // default); listening ports are picked from the 8,000 below it.
  int first = 32768;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    int lo = 0, hi = 0;
    // The bound keeps candidates above the privileged ports: the lowest accepted lo, 9025, gives
    // 1025.
    if (std::fscanf(f, "%d %d", &lo, &hi) == 2 && lo > 9024) first = lo;
    std::fclose(f);
  }
  auto& random = DefaultPrng();
  for (int attempt = 0; attempt < 200; ++attempt) {
    auto port = static_cast<uint16_t>(first - 8000 + random.Int63n(8000));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
  }
  return 0;
}

// Hands out held addresses oldest first, each once. One that is already held is returned without
// waiting; after 20 seconds with none, the result is empty.
std::string Browser::WaitAddress() {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return !held_.empty(); })) return "";
  std::string url = held_.front();
  held_.erase(held_.begin());
  return url;
}

std::vector<Page> Browser::Pages() const {
  std::lock_guard lock(mu_);
  return pages_;
}

}  // namespace vostrel::zavauth::testing
