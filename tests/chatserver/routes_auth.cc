// Sign-in, the account and devices.
#include "base/format.h"
#include "base/random.h"
#include "tests/chatserver/routes.h"

namespace vostrel::chatserver {

namespace {

// First step of e-mail sign-in. The code is filed under a fresh verification id, which the client
// must send back with it to CompleteEmail.
Response StartEmail(Call& call) {
  std::string email = json::Reader(call.body).String("email");
  if (email.empty()) return BadRequest("email required");
  std::string id = NewId();
  // Zero-padded to six digits, so a draw of 42 becomes "000042".
  std::string code = Sprintf("%06d", DefaultPrng().Uint64n(1000000));
  call.state.verifications[id] = {email, code};
  // Holds only the latest code for an address, while each verification id keeps the code it was
  // created with.
  call.state.mailed_codes[email] = code;
  // Queued, not reported here: the listener in chatserver_main.cc goes back into the server's
  // state, which is locked while a handler runs.
  call.mailed.emplace_back(email, code);
  return Reply({{"verification_id", id}});
}

// Common end of both sign-in ways. The token is bound to the user with device 0, meaning none yet;
// RegisterDevice fills in the device.
Response IssueLogin(Call& call, const std::string& email, bool with_email) {
  User& user = call.state.AddUser(email);
  std::string token = "boot." + NewSecret();
  call.state.bootstrap_tokens[token] = {user.id, 0};
  Json out = {{"jwt", token}, {"user_id", user.id}};
  if (with_email) out["email"] = email;
  return Reply(out);
}

Response CompleteEmail(Call& call) {
  json::Reader r(call.body);
  std::string id = r.String("verification_id");
  std::string code = r.String("code");
  auto it = call.state.verifications.find(id);
  if (it == call.state.verifications.end()) {
    return Refuse(404, "unknown verification", "verification_not_found");
  }
  // A wrong code leaves the verification in place, so the client can try again with the same id.
  if (it->second.second != code) return Refuse(401, "wrong code", "invalid_code");
  // Copied out first, because the erase destroys the entry that holds it. The erase makes a
  // verification good for one sign-in.
  std::string email = it->second.first;
  call.state.verifications.erase(it);
  return IssueLogin(call, email, false);
}

// Tokens listed in the state are accepted as they are and stay listed. Anything else must pass
// VerifyIssuedIdentity, which takes the time in seconds, hence the division.
Response Exchange(Call& call) {
  std::string token = json::Reader(call.body).String("identity_token");
  auto it = call.state.identity_tokens.find(token);
  if (it != call.state.identity_tokens.end()) return IssueLogin(call, it->second, true);
  auto issued = VerifyIssuedIdentity(call.state, token, call.NowMs() / 1000);
  if (!issued) return Refuse(401, "identity token not accepted", "invalid_identity_token");
  return IssueLogin(call, *issued, true);
}

Response Me(Call& call) {
  User* u = call.state.FindUser(call.caller->user_id);
  if (!u) return Refuse(404, "no such user", "not_found");
  Json out = {{"user_id", u->id}, {"email", u->email}};
  if (!u->display_name.empty()) out["display_name"] = u->display_name;
  if (!u->picture.empty()) out["picture"] = u->picture;
  return Reply(out);
}

// Creates a device for the signed-in user. A bootstrap token is then tied to the new device; a
// caller who came with a device token gets a further device and its token is left alone.
Response RegisterDevice(Call& call) {
  json::Reader r(call.body);
  uint32_t registration_id = r.Uint32("registration_id");
  int16_t platform = r.Int16("platform");
  std::string name = r.String("name");
  std::string app_version = r.String("app_version");
  std::string pem = r.String("auth_pub_key");
  // Err() converts to false once a read has failed, so the test is negated and error() is then
  // there to be read.
  if (!r.Err()) return BadRequest(r.Err().error().Text());
  if (registration_id == 0 || pem.empty())
    return BadRequest("registration_id and auth_pub_key required");
  User* u = call.state.FindUser(call.caller->user_id);
  if (!u) return Refuse(404, "no such user", "not_found");
  // One counter serves all users, so a device id is unique across the whole server and not just
  // within one account.
  uint32_t id = call.state.next_device_id++;
  Device& d = u->devices[id];
  d.id = id;
  d.user_id = u->id;
  d.registration_id = registration_id;
  d.platform = platform;
  d.name = name;
  d.app_version = app_version;
  d.auth_pub_key_pem = pem;
  d.created_ms = call.NowMs();
  if (call.caller->bootstrap) {
    // Skips the seven characters of "Bearer " to get the token that keys the map. The caller was
    // let in by this header, so the prefix is known to be there.
    call.state.bootstrap_tokens[call.request.Header("authorization").substr(7)].second = id;
  }
  return Reply({{"device_id", id}});
}

Response DeleteDevice(Call& call) {
  const std::string& text = call.Param("device");
  char* end = nullptr;
  unsigned long id = std::strtoul(text.c_str(), &end, 10);
  // The end pointer must reach the terminator, so "12x" is refused. The empty text needs its own
  // test, because there the pointer is already at the terminator.
  if (text.empty() || *end != '\0') return BadRequest("bad device id");
  User* u = call.state.FindUser(call.caller->user_id);
  // Only the caller's own devices are searched, so another user's device id gives the same 404 as
  // an unknown one.
  if (!u || u->devices.erase(static_cast<uint32_t>(id)) == 0) {
    return Refuse(404, "no such device", "device_not_found");
  }
  return NoContent();
}

}  // namespace

void AddAuthRoutes(std::vector<Route>& routes) {
  routes.push_back({"POST", "/v1/auth/email/start", Auth::kNone, StartEmail});
  routes.push_back({"POST", "/v1/auth/email/complete", Auth::kNone, CompleteEmail});
  routes.push_back({"POST", "/v1/auth/exchange", Auth::kNone, Exchange});
  routes.push_back({"GET", "/v1/me", Auth::kDevice, Me});
  routes.push_back({"POST", "/v1/devices", Auth::kBootstrap, RegisterDevice});
  routes.push_back({"DELETE", "/v1/devices/{device}", Auth::kDevice, DeleteDevice});
}

}  // namespace vostrel::chatserver
