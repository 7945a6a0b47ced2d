/*
 * Exchanges an agent's credential for an identity token meant for a given audience. New only
 * stores its arguments; each Token call sends one POST with the credential as a bearer header,
 * keeps nothing from the reply, and checks status, body and JSON in that order before returning
 * the token.
 */
#include "agent/zavid/zavid.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/http/http.h"
#include "base/http/url.h"
#include "base/json.h"

namespace vostrel::agent::zavid {

Client Client::New(std::string_view base_url, Secret credential, std::string audience) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  Client c;
  c.base_url_ = std::string(base_url);
  c.credential_ = std::move(credential);
  c.audience_ = std::move(audience);
  return c;
}

Result<std::string> Client::Token(const Context& ctx) const {
  std::string url = base_url_ + "/api/auth/agent/identity";
  // Checked before the bearer string is built, so a refused URL never gets as far as a request.
  if (!http::SafeForSecrets(url)) {
    return Wrap(ErrInsecureURL, "zavid: request identity token: %w");
  }
  std::string body = json::Dump(json::Json{{"audience", audience_}});
  std::string bearer = "Bearer ";
  bearer.append(reinterpret_cast<const char*>(credential_.data()), credential_.size());
  auto resp = http::Perform(
      ctx,
      {.method = "POST",
       .url = url,
       .headers = {{"Content-Type", "application/json"}, {"Authorization", bearer}},
       .body = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()),
       .timeout = kTimeout,
       .success_min = 200,
       .success_max = 200,
       .success_limit = 1 << 20,
       .error_limit = 0});
  std::fill(bearer.begin(), bearer.end(), '\0');
  if (!resp) return Wrap(resp.error(), "zavid: request identity token: %w");
  // Must come before the general status check: ErrRefused carries the status, letting callers tell
  // a rejected credential from other failures.
  if (resp->status == 401 || resp->status == 403) {
    return Error::WithDetail(ErrRefused{resp->status},
                             Sprintf("zavid: credential refused (status %d)", resp->status));
  }
  if (resp->status != 200) return Errorf("zavid: identity token: status %d", resp->status);
  if (resp->body_error) return Wrap(*resp->body_error, "zavid: request identity token: %w");
  if (resp->over_limit) {
    return Wrap(http::BodyTooLarge(1 << 20), "zavid: decode identity token: %w");
  }
  auto parsed = json::Parse(resp->body);
  if (!parsed) return Wrap(parsed.error(), "zavid: decode identity token: %w");
  json::Reader r(*parsed);
  std::string token = r.String("identity_token");
  // Read before the empty check, so a decoding failure is not reported as an empty token.
  if (auto e = r.Err(); !e) return Wrap(e.error(), "zavid: decode identity token: %w");
  if (token.empty()) return Error("zavid: identity token was empty");
  return token;
}

}  // namespace vostrel::agent::zavid
