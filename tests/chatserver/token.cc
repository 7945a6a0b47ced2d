// Token checks and seeding helpers of the test chat server.
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "base/encoding.h"
#include "base/format.h"
#include "base/primitives/openssl.h"
#include "tests/chatserver/routes.h"
#include "tests/chatserver/server.h"

namespace vostrel::chatserver {

namespace {

// Verifies a raw r||s ES256 signature over `input` with a PEM public key.
bool VerifyES256(const std::string& pem, std::string_view input, std::span<const uint8_t> sig) {
  // The size check keeps both 32-byte reads below inside the span: r is bytes 0 to 31 and s is
  // bytes 32 to 63, each big-endian.
  if (sig.size() != 64) return false;
  primitives::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return false;
  primitives::PkeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  // PEM_read_bio_PUBKEY also accepts other key types, so an RSA key, for example, is turned away
  // here before an ECDSA check is tried with it.
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_EC) return false;
  primitives::EcdsaSigPtr es(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(sig.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(sig.data() + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s when it succeeds, so they are freed by hand on the
  // failure path alone; freeing them after success would free them twice. BN_free accepts null,
  // which covers a failed BN_bin2bn.
  if (!es || !r || !s || ECDSA_SIG_set0(es.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  // EVP_DigestVerify expects an ECDSA signature in DER, while the token carries the bare 64 bytes,
  // so the pair is re-encoded. With der null on entry, i2d_ECDSA_SIG allocates the buffer, which
  // is released below whatever the check says.
  unsigned char* der = nullptr;
  int der_len = i2d_ECDSA_SIG(es.get(), &der);
  if (der_len <= 0) return false;
  primitives::MdCtxPtr ctx(EVP_MD_CTX_new());
  bool ok =
      ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), der, static_cast<size_t>(der_len),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

}  // namespace

Result<CompactJwt> ParseCompactJwt(std::string_view token, std::string_view alg) {
  size_t dot1 = token.find('.');
  // Without a first dot dot2 becomes npos too, so the one test below refuses zero, one and three
  // or more dots. For aa.bb.cc, dot1 is 2 and dot2 is 5, and the parts are substr(0, 2), substr(3,
  // 2) and substr(6).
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
  // The left operand reads alg before Err is asked, so a problem with that read counts too. The
  // expected algorithm comes from the caller; the token can't pick another.
  if (h.String("alg") != alg || !h.Err()) return Error("token_malformed");
  // The signature covers the encoded text before the second dot (aa.bb in aa.bb.cc), so those
  // exact characters are passed on, not the parsed JSON.
  return CompactJwt{std::move(*header), std::move(*claims), std::move(*sig), token.substr(0, dot2)};
}

// Refusal reasons are the error texts: "token_malformed", "token_signature", "token_expired",
// "token_not_yet_valid", "token_subject", "unknown_device", "bootstrap_not_allowed".
Result<Caller> Server::VerifyTokenLocked(std::string_view token, bool allow_bootstrap) const {
  // Reads state_ without taking mu_, so the caller must hold it. Bootstrap tokens are matched as
  // whole strings before any JWT parsing, since they aren't JWTs.
  auto boot = state_.bootstrap_tokens.find(std::string(token));
  if (boot != state_.bootstrap_tokens.end()) {
    if (!allow_bootstrap) return Error("bootstrap_not_allowed");
    return Caller{boot->second.first, boot->second.second, true};
  }
  auto jwt = ParseCompactJwt(token, "ES256");
  if (!jwt) return jwt.error();
  json::Reader c(jwt->claims);
  std::string sub = c.String("sub");
  std::string uid = c.String("uid");
  uint32_t dev = c.Uint32("dev");
  int64_t exp = c.Int("exp");
  int64_t nbf = c.Int("nbf");
  // One Err call covers the five reads above. The time checks below need real values, so exp and
  // nbf must also be present.
  if (!c.Err() || !c.Has("exp") || !c.Has("nbf")) return Error("token_malformed");
  if (sub.empty() || sub != uid) return Error("token_subject");
  // The claims are still unproven here, yet they have to select the device whose stored key checks
  // the signature. An unknown user or device is therefore refused before the signature is looked
  // at.
  auto user = state_.users.find(uid);
  if (user == state_.users.end()) return Error("unknown_device");
  auto device = user->second.devices.find(dev);
  if (device == user->second.devices.end()) return Error("unknown_device");
  if (!VerifyES256(device->second.auth_pub_key_pem, jwt->signed_part, jwt->signature)) {
    return Error("token_signature");
  }
  // The clock is cut to whole seconds to match the claims. With nbf 100 and exp 200 the token is
  // good from second 100 through 199: at 199999 ms now is 199 and passes, at 200000 ms it is 200
  // and has expired.
  int64_t now = UnixMillis(clock().Now()) / 1000;
  if (now >= exp) return Error("token_expired");
  if (now < nbf) return Error("token_not_yet_valid");
  return Caller{uid, dev, false};
}

User* State::FindUser(const std::string& id) {
  auto it = users.find(id);
  return it == users.end() ? nullptr : &it->second;
}

User* State::FindUserByEmail(const std::string& email) {
  auto it = user_by_email.find(email);
  return it == user_by_email.end() ? nullptr : FindUser(it->second);
}

Device* State::FindDevice(const std::string& user_id, uint32_t device_id) {
  User* u = FindUser(user_id);
  if (!u) return nullptr;
  auto it = u->devices.find(device_id);
  return it == u->devices.end() ? nullptr : &it->second;
}

User& State::AddUser(const std::string& email, const std::string& display_name) {
  // Seeding a known email again returns the existing user and leaves its display_name unchanged.
  // For a new one both maps must be filled, because FindUserByEmail reaches users through
  // user_by_email.
  if (User* u = FindUserByEmail(email)) return *u;
  std::string id = NewId();
  User& u = users[id];
  u.id = id;
  u.email = email;
  u.display_name = display_name;
  user_by_email[email] = id;
  return u;
}

std::string Server::SeedUser(const std::string& email, const std::string& display_name) {
  std::lock_guard l(mu_);
  return state_.AddUser(email, display_name).id;
}

uint32_t Server::SeedDevice(const std::string& user_id, const std::string& auth_pub_key_pem,
                            uint32_t registration_id) {
  std::lock_guard l(mu_);
  User* u = state_.FindUser(user_id);
  // An unknown user yields 0 and uses up no id. The counter is shared by all users, so devices of
  // different users get different ids too.
  if (!u) return 0;
  uint32_t id = state_.next_device_id++;
  Device& d = u->devices[id];
  d.id = id;
  d.user_id = user_id;
  d.registration_id = registration_id;
  d.auth_pub_key_pem = auth_pub_key_pem;
  d.platform = 1;
  d.created_ms = UnixMillis(clock().Now());
  return id;
}

std::string Server::SeedBootstrapToken(const std::string& user_id) {
  std::lock_guard l(mu_);
  std::string token = "boot." + NewSecret();
  // VerifyTokenLocked returns this pair as the Caller, so a bootstrap caller carries device id 0.
  state_.bootstrap_tokens[token] = {user_id, 0};
  return token;
}

std::string Server::SeedIdentityToken(const std::string& email) {
  std::lock_guard l(mu_);
  std::string token = "idt." + NewSecret();
  state_.identity_tokens[token] = email;
  return token;
}

std::string Server::SeedWorkspace(const std::string& name, const std::string& slug,
                                  const std::vector<std::pair<std::string, int16_t>>& members) {
  std::lock_guard l(mu_);
  std::string id = NewId();
  Workspace& w = state_.workspaces[id];
  w.id = id;
  w.name = name;
  w.slug = slug;
  for (const auto& [user, role] : members) {
    w.members[user].role = role;
    w.member_order.push_back(user);
  }
  state_.workspace_order.push_back(id);
  return id;
}

std::string Server::SeedChannel(const std::string& workspace_id, int16_t kind,
                                const std::string& name, const std::vector<std::string>& members) {
  std::lock_guard l(mu_);
  std::string id = NewId();
  Channel& c = state_.channels[id];
  c.id = id;
  c.workspace_id = workspace_id;
  c.kind = kind;
  c.name = name;
  // These are user ids as text; the WebSocket side's membership check compares them as strings
  // with the sender's and the recipient's ids.
  c.members = members;
  state_.channel_order.push_back(id);
  return id;
}

}  // namespace vostrel::chatserver
