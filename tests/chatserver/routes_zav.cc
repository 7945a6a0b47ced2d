// Identity tokens of a single sign-on provider, accepted by the sign-in exchange: compact JWTs
// signed with HS256 under a key the test shares with its fake provider.
#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/primitives/primitives.h"
#include "tests/chatserver/routes.h"

namespace vostrel::chatserver {

Result<std::string> VerifyIssuedIdentity(const State& state, std::string_view token,
                                         int64_t now_s) {
  size_t dot1 = token.find('.');
  size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return Error("token_malformed");
  }
  auto header_bytes = Base64UrlDecode(token.substr(0, dot1));
  auto claims_bytes = Base64UrlDecode(token.substr(dot1 + 1, dot2 - dot1 - 1));
  auto sig = Base64UrlDecode(token.substr(dot2 + 1));
  if (!header_bytes || !claims_bytes || !sig) return Error("token_malformed");
  auto header = json::Parse(AsString(*header_bytes));
  auto claims = json::Parse(AsString(*claims_bytes));
  if (!header || !claims || !header->is_object() || !claims->is_object()) {
    return Error("token_malformed");
  }
  json::Reader h(*header);
  if (h.String("alg") != "HS256" || !h.Err()) return Error("token_malformed");
  json::Reader c(*claims);
  std::string iss = c.String("iss");
  std::string aud = c.String("aud");
  std::string email = c.String("email");
  int64_t exp = c.Int("exp");
  if (!c.Err() || !c.Has("exp") || email.empty()) return Error("token_malformed");
  for (const auto& issuer : state.identity_issuers) {
    if (issuer.issuer != iss) continue;
    auto mac = primitives::HmacSha256(issuer.key, AsBytes(token.substr(0, dot2)));
    if (sig->size() != mac.size() || CRYPTO_memcmp(sig->data(), mac.data(), mac.size()) != 0) {
      return Error("token_signature");
    }
    if (aud != issuer.audience) return Error("token_audience");
    if (now_s >= exp) return Error("token_expired");
    return email;
  }
  return Error("token_issuer");
}

}  // namespace vostrel::chatserver
