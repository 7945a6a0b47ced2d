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
  auto jwt = ParseCompactJwt(token, "HS256");
  if (!jwt) return jwt.error();
  json::Reader c(jwt->claims);
  std::string iss = c.String("iss");
  std::string aud = c.String("aud");
  std::string email = c.String("email");
  int64_t exp = c.Int("exp");
  if (!c.Err() || !c.Has("exp") || email.empty()) return Error("token_malformed");
  for (const auto& issuer : state.identity_issuers) {
    if (issuer.issuer != iss) continue;
    auto mac = primitives::HmacSha256(issuer.key, AsBytes(jwt->signed_part));
    const Bytes& sig = jwt->signature;
    if (sig.size() != mac.size() || CRYPTO_memcmp(sig.data(), mac.data(), mac.size()) != 0) {
      return Error("token_signature");
    }
    if (aud != issuer.audience) return Error("token_audience");
    if (now_s >= exp) return Error("token_expired");
    return email;
  }
  return Error("token_issuer");
}

}  // namespace vostrel::chatserver
