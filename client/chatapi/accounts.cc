// Sign-in, devices, pre-keys and workspaces.
#include "base/format.h"
#include "client/chatapi/internal.h"

namespace vostrel::chatapi {

using namespace internal;  // NOLINT

namespace {

// Parses the answer of both sign-in calls, CompleteEmailLogin and ExchangeIdentity. Parse failures
// stay in the reader, so this returns a plain Login and leaves the error check to the caller that
// owns r.
Login ReadLogin(json::Reader& r) {
  Login l;
  l.BootstrapJWT = r.String("jwt");
  l.UserID = r.String("user_id");
  l.Email = r.String("email");
  return l;
}

// Copies a view into an owning string, so a JSON body built from it does not depend on the
// caller's buffer.
std::string S(std::string_view v) { return std::string(v); }

}  // namespace

// First half of the email sign-in. The returned verification_id has to be handed to
// CompleteEmailLogin together with the code.
Result<std::string> Client::StartEmailLogin(const Context& ctx, std::string_view email) const {
  OrderedJson body = {{"email", S(email)}};
  return Fetch(*this, ctx, "POST", "/v1/auth/email/start", &body,
               [](json::Reader& r) { return r.String("verification_id"); });
}

// Second half of the email sign-in: pairs the id from StartEmailLogin with the code and gets back
// the token and user id.
Result<Login> Client::CompleteEmailLogin(const Context& ctx, std::string_view verification_id,
                                         std::string_view code) const {
  OrderedJson body = {{"verification_id", S(verification_id)}, {"code", S(code)}};
  auto login = Fetch(*this, ctx, "POST", "/v1/auth/email/complete", &body, ReadLogin);
  // ReadLogin fills Email, but this call always hands it back empty, so callers must not rely on
  // it here. ExchangeIdentity uses the same parser and keeps the field. The test on login comes
  // first because a failed result has no Login to touch.
  if (login) login->Email.clear();
  return login;
}

// Signs in with a single request, with no verification id to carry between calls. Unlike
// CompleteEmailLogin, it returns the Login exactly as ReadLogin parsed it, Email included.
Result<Login> Client::ExchangeIdentity(const Context& ctx, std::string_view identity_token) const {
  OrderedJson body = {{"identity_token", S(identity_token)}};
  return Fetch(*this, ctx, "POST", "/v1/auth/exchange", &body, ReadLogin);
}

Result<Account> Client::Me(const Context& ctx) const {
  return Fetch(*this, ctx, "GET", "/v1/me", nullptr, ReadAccount);
}

Result<uint32_t> Client::RegisterDevice(const Context& ctx, const DeviceKey& key,
                                        uint32_t registration_id, int16_t platform,
                                        std::string_view name, std::string_view app_version) const {
  // The key is exported before anything is sent, so a key that cannot be turned into PEM fails
  // here and no device gets registered.
  auto pem = key.PublicKeyPEM();
  if (!pem) return pem.error();
  OrderedJson body = OrderedJson::object();
  body["registration_id"] = registration_id;
  body["platform"] = platform;
  body["name"] = S(name);
  body["app_version"] = S(app_version);
  body["auth_pub_key"] = *pem;
  // The device id is chosen by the server and read from the answer. It is the number DeleteDevice
  // takes later.
  return Fetch(*this, ctx, "POST", "/v1/devices", &body,
               [](json::Reader& r) { return r.Uint32("device_id"); });
}

Result<> Client::DeleteDevice(const Context& ctx, uint32_t device_id) const {
  // The id is an integer and formats to plain digits, so it goes straight into the path without
  // BuildPath: 7 gives /v1/devices/7. The two null arguments mean there is no body to send and no
  // answer to read.
  return Do(ctx, "DELETE", Sprintf("/v1/devices/%d", device_id), nullptr, nullptr);
}

// Publishes the whole key set in one request: identity key, signed pre-key, and both lists of
// pre-keys. The Kyber list is passed on unfiltered, so this is the call that carries a last-resort
// key. TopUpOneTimePreKeys and TopUpKyberPreKeys send one list each and nothing else.
Result<> Client::UploadKeys(const Context& ctx, const crypto::PublishedPreKeys& keys,
                            bool replace_all) const {
  OrderedJson signed_prekey = OrderedJson::object();
  signed_prekey["key_id"] = keys.SignedPreKeyID;
  signed_prekey["public_key"] = OB64(keys.SignedPreKeyPublic);
  signed_prekey["signature"] = OB64(keys.SignedPreKeySignature);
  OrderedJson body = OrderedJson::object();
  body["identity_key"] = OB64(keys.IdentityKey);
  // signed_prekey is moved from here, so any further field for it must be set above this line.
  body["signed_prekey"] = std::move(signed_prekey);
  body["one_time_prekeys"] = oneTimeDTOs(keys.OneTimePreKeys);
  body["kyber_prekeys"] = kyberDTOs(keys.KyberPreKeys);
  body["replace_all"] = replace_all;
  return Do(ctx, "POST", "/v1/keys", &body, nullptr);
}

// Sends only the one-time keys, in the same form UploadKeys uses since both go through
// oneTimeDTOs. The identity key, signed pre-key and replace_all are not part of this request.
Result<> Client::TopUpOneTimePreKeys(const Context& ctx,
                                     const std::vector<crypto::PreKey>& keys) const {
  OrderedJson body = OrderedJson::object();
  body["one_time_prekeys"] = oneTimeDTOs(keys);
  return Do(ctx, "POST", "/v1/keys/onetime", &body, nullptr);
}

Result<> Client::TopUpKyberPreKeys(const Context& ctx,
                                   const std::vector<crypto::KyberPreKey>& keys) const {
  // A last-resort key is published only with a full upload, never with a top-up.
  std::vector<crypto::KyberPreKey> one_time;
  // Copies the keys that may be topped up and leaves the caller's vector alone. Given three keys
  // of which one has LastResort set, two are posted. If nothing is left, the request is still
  // made, with an empty list.
  for (const auto& k : keys) {
    if (!k.LastResort) one_time.push_back(k);
  }
  OrderedJson body = OrderedJson::object();
  body["kyber_prekeys"] = kyberDTOs(one_time);
  return Do(ctx, "POST", "/v1/keys/kyber/onetime", &body, nullptr);
}

Result<std::vector<uint32_t>> Client::ListRecipientDevices(const Context& ctx,
                                                           std::string_view user_id) const {
  // The user id comes from the caller as text, so BuildPath fills it into the placeholder and may
  // refuse it. In that case the error is returned and no request goes out.
  auto path = BuildPath("/v1/keys/{}/devices", {{"user id", user_id}});
  if (!path) return path.error();
  return Fetch(*this, ctx, "GET", *path, nullptr, [](json::Reader& r) {
    std::vector<uint32_t> ids;
    for (const Json& v : r.Array("device_ids")) {
      // The type test must come first, because reading a string or object as a number would throw.
      // The value is then compared at 64 bits, before narrowing: 4294967295 is accepted, while
      // 4294967296 is rejected instead of wrapping to 0. Negative and fractional numbers fail the
      // first test.
      if (!v.is_number_unsigned() || v.get<uint64_t>() > UINT32_MAX) {
        r.Fail(Errorf("json: cannot unmarshal %s into field device_ids of type uint32",
                      json::KindName(v)));
        // One bad element fails the whole answer through r.Fail, so there is no point in reading
        // the rest.
        break;
      }
      ids.push_back(v.get<uint32_t>());
    }
    return ids;
  });
}

// Works in two stages: the lambda reads the JSON into Answer with the keys still encoded, then the
// code below decodes each one and fills the bundle. The one-time pre-key may be absent, but a
// bundle without a Kyber pre-key is refused.
Result<crypto::PreKeyBundle> Client::FetchPreKeyBundle(const Context& ctx, std::string_view user_id,
                                                       uint32_t device_id) const {
  // Formatting happens in two passes. Sprintf puts in the device id and leaves the braces alone,
  // so device 3 gives /v1/keys/{}/3, and BuildPath then fills the user id into what remains.
  auto path = BuildPath(Sprintf("/v1/keys/{}/%d", device_id), {{"user id", user_id}});
  if (!path) return path.error();
  // Holds the parsed fields before decoding. The has_ flags record whether an optional object was
  // there, since a key id of 0 could not tell an absent key from one numbered 0.
  struct Answer {
    uint32_t device_id = 0, registration_id = 0;
    std::string identity_key;
    uint32_t spk_id = 0;
    std::string spk_public, spk_signature;
    bool has_prekey = false;
    uint32_t prekey_id = 0;
    std::string prekey_public;
    bool has_kyber = false;
    uint32_t kyber_id = 0;
    std::string kyber_public, kyber_signature;
  };
  auto answer = Fetch(*this, ctx, "GET", *path, nullptr, [](json::Reader& r) {
    Answer a;
    a.device_id = r.Uint32("device_id");
    a.registration_id = r.Uint32("registration_id");
    a.identity_key = r.String("identity_key");
    json::Reader spk(r.Raw("signed_prekey"));
    a.spk_id = spk.Uint32("key_id");
    a.spk_public = spk.String("public_key");
    a.spk_signature = spk.String("signature");
    // The nested reader keeps its own error state, so a failure inside signed_prekey has to be
    // copied to r or it would go unnoticed. The same is done for the other two nested objects.
    if (auto e = spk.Err(); !e) r.Fail(e.error());
    // A null prekey is a normal answer and leaves has_prekey false. Only a non-null value is
    // parsed, and its fields are then checked like the rest.
    if (!r.Raw("prekey").is_null()) {
      json::Reader pk(r.Raw("prekey"));
      a.has_prekey = true;
      a.prekey_id = pk.Uint32("key_id");
      a.prekey_public = pk.String("public_key");
      if (auto e = pk.Err(); !e) r.Fail(e.error());
    }
    if (!r.Raw("kyber_prekey").is_null()) {
      json::Reader kp(r.Raw("kyber_prekey"));
      a.has_kyber = true;
      a.kyber_id = kp.Uint32("key_id");
      a.kyber_public = kp.String("public_key");
      a.kyber_signature = kp.String("signature");
      if (auto e = kp.Err(); !e) r.Fail(e.error());
    }
    return a;
  });
  if (!answer) return answer.error();
  crypto::PreKeyBundle b;
  // Each dec call gets the JSON field name, so an error can tell which key was malformed. All
  // three mandatory values are decoded before any is moved into the bundle.
  auto identity = dec(answer->identity_key, "identity_key");
  if (!identity) return identity.error();
  auto spk_public = dec(answer->spk_public, "signed_prekey.public_key");
  if (!spk_public) return spk_public.error();
  auto spk_signature = dec(answer->spk_signature, "signed_prekey.signature");
  if (!spk_signature) return spk_signature.error();
  b.IdentityKey = std::move(*identity);
  b.SignedPreKeyPublic = std::move(*spk_public);
  b.SignedPreKeySignature = std::move(*spk_signature);
  b.RegistrationID = answer->registration_id;
  b.DeviceID = answer->device_id;
  b.SignedPreKeyID = answer->spk_id;
  // Without a one-time pre-key the bundle is still returned, and its pre-key fields are left
  // untouched. Users of the bundle must look at HasPreKey before reading PreKeyID or PreKeyPublic.
  if (answer->has_prekey) {
    auto pk = dec(answer->prekey_public, "prekey.public_key");
    if (!pk) return pk.error();
    b.HasPreKey = true;
    b.PreKeyID = answer->prekey_id;
    b.PreKeyPublic = std::move(*pk);
  }
  // A missing Kyber pre-key is an error, unlike a missing one-time key. The message uses the ids
  // that were asked for, so user u1 and device 3 give "chatapi: u1.3 published no kyber prekey".
  if (!answer->has_kyber) {
    return vostrel::Error(Sprintf("chatapi: %s.%d published no kyber prekey", user_id, device_id));
  }
  auto kpub = dec(answer->kyber_public, "kyber_prekey.public_key");
  if (!kpub) return kpub.error();
  auto ksig = dec(answer->kyber_signature, "kyber_prekey.signature");
  if (!ksig) return ksig.error();
  b.KyberPreKeyID = answer->kyber_id;
  b.KyberPreKeyPublic = std::move(*kpub);
  b.KyberPreKeySignature = std::move(*ksig);
  return b;
}

Result<Workspace> Client::CreateWorkspace(const Context& ctx, std::string_view name,
                                          std::string_view slug) const {
  OrderedJson body = {{"name", S(name)}, {"slug", S(slug)}};
  return Fetch(*this, ctx, "POST", "/v1/workspaces", &body, ReadWorkspace);
}

Result<std::vector<Workspace>> Client::ListWorkspaces(const Context& ctx) const {
  // ReadList applies ReadWorkspace to each element, the same parser that reads the single
  // workspace returned by CreateWorkspace, RedeemJoinLink and AcceptInvite. A change to that
  // parser affects all four calls.
  return Fetch(*this, ctx, "GET", "/v1/workspaces", nullptr,
               [](json::Reader& r) { return ReadList<Workspace>(r, "workspaces", ReadWorkspace); });
}

Result<std::vector<Member>> Client::ListWorkspaceMembers(const Context& ctx,
                                                         std::string_view workspace_id) const {
  auto path = BuildPath("/v1/workspaces/{}/members", {{"workspace id", workspace_id}});
  if (!path) return path.error();
  return Fetch(*this, ctx, "GET", *path, nullptr,
               [](json::Reader& r) { return ReadList<Member>(r, "members", ReadMember); });
}

Result<std::vector<Presence>> Client::ListWorkspacePresence(const Context& ctx,
                                                            std::string_view workspace_id) const {
  auto path = BuildPath("/v1/workspaces/{}/presence", {{"workspace id", workspace_id}});
  if (!path) return path.error();
  return Fetch(*this, ctx, "GET", *path, nullptr,
               [](json::Reader& r) { return ReadList<Presence>(r, "presence", ReadPresence); });
}

Result<Invite> Client::InviteToWorkspace(const Context& ctx, std::string_view workspace_id,
                                         std::string_view email, int16_t role,
                                         int16_t affiliation) const {
  auto path = BuildPath("/v1/workspaces/{}/invites", {{"workspace id", workspace_id}});
  if (!path) return path.error();
  OrderedJson body = OrderedJson::object();
  body["email"] = S(email);
  body["role"] = role;
  // An affiliation of 0 counts as unset and is sent as 1; any other value goes out unchanged.
  // InviteGuest posts to the same path with 2.
  body["affiliation"] = affiliation == 0 ? int16_t{1} : affiliation;
  return Fetch(*this, ctx, "POST", *path, &body, ReadInvite);
}

Result<Invite> Client::InviteGuest(const Context& ctx, std::string_view workspace_id,
                                   std::string_view email, std::string_view customer_id) const {
  auto path = BuildPath("/v1/workspaces/{}/invites", {{"workspace id", workspace_id}});
  if (!path) return path.error();
  OrderedJson body = OrderedJson::object();
  body["email"] = S(email);
  // Guests are marked by the fixed affiliation 2 and tied to a customer by customer_id. No role is
  // sent, unlike in InviteToWorkspace.
  body["affiliation"] = 2;
  body["customer_id"] = S(customer_id);
  return Fetch(*this, ctx, "POST", *path, &body, ReadInvite);
}

Result<std::vector<Customer>> Client::ListCustomers(const Context& ctx,
                                                    std::string_view workspace_id) const {
  auto path = BuildPath("/v1/workspaces/{}/customers", {{"workspace id", workspace_id}});
  if (!path) return path.error();
  return Fetch(*this, ctx, "GET", *path, nullptr,
               [](json::Reader& r) { return ReadList<Customer>(r, "customers", ReadCustomer); });
}

Result<Customer> Client::CreateCustomer(const Context& ctx, std::string_view workspace_id,
                                        std::string_view name) const {
  auto path = BuildPath("/v1/workspaces/{}/customers", {{"workspace id", workspace_id}});
  if (!path) return path.error();
  OrderedJson body = {{"name", S(name)}};
  return Fetch(*this, ctx, "POST", *path, &body, ReadCustomer);
}

Result<JoinLink> Client::CreateJoinLink(const Context& ctx, std::string_view workspace_id,
                                        std::string_view customer_id, std::string_view label,
                                        int32_t max_uses, int32_t expires_in_days) const {
  // The values are listed in the order of the placeholders: workspace first, then customer. Both
  // are strings, so the compiler would not notice a swap.
  auto path = BuildPath("/v1/workspaces/{}/customers/{}/join-links",
                        {{"workspace id", workspace_id}, {"customer id", customer_id}});
  if (!path) return path.error();
  OrderedJson body = OrderedJson::object();
  body["label"] = S(label);
  // Both limits are passed on as given, with no range check here, so zero and negative values
  // reach the server too.
  body["max_uses"] = max_uses;
  body["expires_in_days"] = expires_in_days;
  return Fetch(*this, ctx, "POST", *path, &body, ReadJoinLink);
}

Result<std::vector<JoinLink>> Client::ListJoinLinks(const Context& ctx,
                                                    std::string_view workspace_id) const {
  // Listing needs only the workspace, although CreateJoinLink also puts a customer in its path.
  // RevokeJoinLink likewise works from the workspace and link id.
  auto path = BuildPath("/v1/workspaces/{}/join-links", {{"workspace id", workspace_id}});
  if (!path) return path.error();
  return Fetch(*this, ctx, "GET", *path, nullptr,
               [](json::Reader& r) { return ReadList<JoinLink>(r, "join_links", ReadJoinLink); });
}

Result<> Client::RevokeJoinLink(const Context& ctx, std::string_view workspace_id,
                                std::string_view link_id) const {
  auto path = BuildPath("/v1/workspaces/{}/join-links/{}",
                        {{"workspace id", workspace_id}, {"join link id", link_id}});
  if (!path) return path.error();
  return Do(ctx, "DELETE", *path, nullptr, nullptr);
}

Result<JoinLinkPreview> Client::PreviewJoinLink(const Context& ctx, std::string_view token) const {
  auto path = BuildPath("/v1/workspaces/join/{}", {{"join link token", token}});
  if (!path) return path.error();
  // The token is a credential: error texts show the route, not the token.
  constexpr std::string_view kShown = "/v1/workspaces/join/{token}";
  Json answer;
  // Sends the request to the real path but passes kShown as the text to display. On failure the
  // macro returns at once, so ReadAnswer below only runs on an answer that arrived. It gets kShown
  // as well, which keeps the token out of parse errors.
  VOSTREL_RETURN_IF_ERROR(doShown(ctx, "GET", *path, kShown, nullptr, &answer, nullptr));
  return ReadAnswer(answer, "GET", kShown, ReadJoinLinkPreview);
}

Result<Workspace> Client::RedeemJoinLink(const Context& ctx, std::string_view token) const {
  // Here the token travels in the body and the path is fixed, so plain Fetch is enough and the
  // masking used in PreviewJoinLink is not needed.
  OrderedJson body = {{"token", S(token)}};
  return Fetch(*this, ctx, "POST", "/v1/workspaces/join", &body, ReadWorkspace);
}

Result<Member> Client::PromoteWorkspaceMember(const Context& ctx, std::string_view workspace_id,
                                              std::string_view user_id) const {
  auto path = BuildPath("/v1/workspaces/{}/members/{}/promote",
                        {{"workspace id", workspace_id}, {"user id", user_id}});
  if (!path) return path.error();
  // The path alone says who is promoted, so the POST has no body. The answer is the member record,
  // read by the same parser as the entries of ListWorkspaceMembers.
  return Fetch(*this, ctx, "POST", *path, nullptr, ReadMember);
}

Result<Workspace> Client::AcceptInvite(const Context& ctx, std::string_view token) const {
  // Takes an invite token, not a join-link token: the body looks the same as in RedeemJoinLink,
  // but the endpoint differs.
  OrderedJson body = {{"token", S(token)}};
  return Fetch(*this, ctx, "POST", "/v1/workspaces/accept-invite", &body, ReadWorkspace);
}

}  // namespace vostrel::chatapi
