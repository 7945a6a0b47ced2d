/*
 * Gets a gateway access token by posting a freshly minted assertion to the token endpoint, and
 * caches it with an expiry time. Token drives the path: it returns the cached token if enough time
 * is left, else calls the minter, then SignIn, and stores the grant only when both succeed. SignIn
 * touches neither the cache nor the lock, which its caller already holds. Forget empties the
 * cache, which forces the next Token into an exchange.
 */
#include "agent/garvel/garvel.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/http/http.h"
#include "base/http/url.h"
#include "base/json.h"

namespace vostrel::agent::garvel {

namespace {

std::string_view TrimSlashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

Secret ToSecret(const std::string& s) {
  return Secret(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

}  // namespace

std::string MCPURL(std::string_view base_url) {
  return std::string(TrimSlashes(base_url)) + "/mcp";
}

std::unique_ptr<Session> Session::New(std::string_view base_url, Minter minter, Clock* clock) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Session> s(new Session());
  s->token_url_ = std::string(TrimSlashes(base_url)) + "/oauth/token";
  s->minter_ = std::move(minter);
  s->clock_ = clock ? clock : &RealClock();
  return s;
}

Result<std::string> Session::Token(const Context& ctx) {
  std::lock_guard l(mu_);
  // With a lifetime of 3600 s the held token is returned for 3480 s; at exactly 120 s left the
  // strict comparison sends the call on to an exchange.
  if (!token_.empty() && clock_->Now() < expires_ - kMargin) {
    return std::string(reinterpret_cast<const char*>(token_.data()), token_.size());
  }
  auto assertion = minter_(ctx);
  if (!assertion) return Wrap(assertion.error(), "garvel: mint assertion: %w");
  auto grant = SignIn(ctx, *assertion);
  // The assertion is overwritten whether or not sign-in worked, which is why the grant is checked
  // only afterwards.
  std::fill(assertion->begin(), assertion->end(), '\0');
  if (!grant) return std::move(grant).error();
  // Must come before the return below, which moves grant->token away.
  token_ = ToSecret(grant->token);
  expires_ = clock_->Now() + grant->lifetime;
  return std::move(grant->token);
}

void Session::Forget() {
  std::lock_guard l(mu_);
  token_ = Secret();
  expires_ = TimePoint{};
}

Result<Session::Grant> Session::SignIn(const Context& ctx, const std::string& assertion) {
  // Checked before the form is built, so a refused URL never gets a request.
  if (!http::SafeForSecrets(token_url_)) return Wrap(ErrInsecureURL, "garvel: sign in: %w");
  // Keys in sorted order.
  std::string form = "assertion=" + http::EscapeQuery(assertion) + "&grant_type=" +
                     http::EscapeQuery("urn:ietf:params:oauth:grant-type:jwt-bearer");
  auto resp = http::Perform(
      ctx,
      {.method = "POST",
       .url = token_url_,
       .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
       .body = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(form.data()), form.size()),
       .timeout = kTimeout,
       .success_min = 200,
       .success_max = 200,
       .success_limit = 1 << 20,
       .error_limit = 1 << 16});
  std::fill(form.begin(), form.end(), '\0');
  if (!resp) return Wrap(resp.error(), "garvel: sign in: %w");
  std::string access_token, error, description;
  int64_t expires_in = 0;
  if (auto parsed = json::Parse(resp->body); parsed && parsed->is_object()) {
    // Each field on its own: one of the wrong type leaves only that one empty.
    auto text = [&](const char* key) {
      auto it = parsed->find(key);
      return it != parsed->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    access_token = text("access_token");
    error = text("error");
    description = text("error_description");
    auto it = parsed->find("expires_in");
    if (it != parsed->end() && it->is_number_integer()) expires_in = it->get<int64_t>();
  }
  if (resp->status != 200) {
    if (error == "access_denied") return ErrConnectionOff;
    return Errorf("garvel: sign in: status %d %s %s", resp->status, error, description);
  }
  if (access_token.empty()) return Error("garvel: sign in returned no token");
  Duration lifetime = kShortLifetime;
  // A missing, non-integer or small count gives 180 s, which leaves 60 s of reuse after the
  // margin; taking 120 as given would leave none. Larger counts are capped as integers, before
  // Seconds sees them: 121 stays 121.
  if (expires_in > 120) {
    lifetime = std::min<Duration>(Seconds(std::min<int64_t>(expires_in, 24 * 3600)), kMaxLifetime);
  }
  return Grant{.token = std::move(access_token), .lifetime = lifetime};
}

}  // namespace vostrel::agent::garvel
