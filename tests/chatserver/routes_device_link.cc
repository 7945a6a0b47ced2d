// Device links: open, offer, claim, read, approve, reject and the new device's status poll.
// A link goes open (1) -> claimed (2, material and fingerprint known) -> approved (3, the device
// created) or refused (4); past its expiry, or once marked gone, every call on it answers 410.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <variant>

#include "base/format.h"
#include "client/crypto/attestation.h"
#include "tests/chatserver/routes.h"

namespace vostrel::chatserver {

namespace {

// The DER of a PEM public key, or empty.
Bytes PemToDer(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return {};
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) return {};
  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the buffer, hence the OPENSSL_free after the copy.
  // Re-encoding also means PEM texts that differ only in line breaks give the same bytes and so
  // the same fingerprint.
  int len = i2d_PUBKEY(key, &der);
  EVP_PKEY_free(key);
  if (len <= 0) return {};
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

// Checks a material body; empty text when it is acceptable.
std::string CheckMaterial(const Json& m) {
  json::Reader r(m);
  if (r.Uint32("registration_id") == 0) return "registration_id required";
  if (PemToDer(r.String("auth_pub_key")).empty()) return "auth_pub_key is not a PEM public key";
  if (r.Base64("identity_key").empty()) return "identity_key required";
  // Asked last, so a zero or empty field gets its own message. Err() tests true when the reads
  // went well.
  if (!r.Err()) return r.Err().error().Text();
  return "";
}

// The server's fingerprint of a link's material for the account `user_id`.
std::string Fingerprint(const DeviceLinkRec& l, const std::string& user_id) {
  // The account id is part of the statement, so the same material gives a different statement
  // under another account. Empty when no statement can be built.
  json::Reader r(l.material);
  auto statement =
      crypto::DeviceAttestation(user_id, r.Uint32("registration_id"), r.Base64("identity_key"),
                                PemToDer(r.String("auth_pub_key")));
  return statement ? crypto::AttestationFingerprint(*statement) : "";
}

Json LinkJson(const DeviceLinkRec& l) {
  return {{"link_id", l.id},
          {"secret", l.secret},
          {"expires_at", l.expires_at},
          {"uri", Sprintf("vostrel://link?id=%s", l.id)}};
}

// Stores a fresh link and returns the stored record, so what the caller sets afterwards sticks.
// Open keeps the record's initial status, Offer overwrites it.
DeviceLinkRec& NewLink(Call& call) {
  DeviceLinkRec l;
  l.id = NewId();
  l.secret = NewSecret();
  // Whole seconds, so the text and the millisecond limit name the same instant: at 1700000123456
  // ms this is 1700000123 + 600 = 1700000723, and expires_ms becomes 1700000723000.
  int64_t expires = call.NowMs() / 1000 + 600;
  std::time_t t = static_cast<std::time_t>(expires);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  l.expires_at = buf;
  l.expires_ms = expires * 1000;
  return call.state.device_links[l.id] = l;
}

// The link named in the path whose secret the request carries; else the refusal.
std::variant<DeviceLinkRec*, Response> FindLink(Call& call) {
  auto it = call.state.device_links.find(call.Param("link"));
  if (it == call.state.device_links.end()) return Refuse(404, "link not found", "link_not_found");
  // The secret is compared before the expiry, so a caller without it gets 403 and does not learn
  // whether the link has ended.
  if (call.Header("x-device-link-secret") != it->second.secret) {
    return Refuse(403, "wrong link secret", "link_secret");
  }
  // The limit itself counts as expired. Approved links expire too, so the new device has to poll
  // the outcome in time.
  if (it->second.gone || call.NowMs() >= it->second.expires_ms) {
    return Refuse(410, "link expired", "link_gone");
  }
  return &it->second;
}

Response Open(Call& call) {
  DeviceLinkRec& l = NewLink(call);
  l.creator_user_id = call.caller->user_id;
  return Reply(LinkJson(l));
}

Response Offer(Call& call) {
  if (std::string bad = CheckMaterial(call.body); !bad.empty()) return BadRequest(bad);
  DeviceLinkRec& l = NewLink(call);
  l.material = call.body;
  // The material is already here, so the link skips status 1 and Claim will refuse it. The creator
  // stays empty, which LinkAccount takes as the mark of an offered link.
  l.status = 2;
  return Reply(LinkJson(l));
}

Response Claim(Call& call) {
  auto found = FindLink(call);
  if (auto* r = std::get_if<Response>(&found)) return *r;
  DeviceLinkRec& l = *std::get<DeviceLinkRec*>(found);
  // Material is taken once, so a second claim cannot replace what the approver looks at. A body
  // refused below leaves the status at 1, and the claim can be tried again.
  if (l.status != 1) return Refuse(409, "link already claimed", "link_claimed");
  if (std::string bad = CheckMaterial(call.body); !bad.empty()) return BadRequest(bad);
  l.material = call.body;
  l.status = 2;
  return NoContent();
}

// The account a link joins: its creator's, or for an offered link the reader's.
std::string LinkAccount(const Call& call, const DeviceLinkRec& l) {
  // For an offered link this is the caller's own id, so the account checks in Get, Approve and
  // Reject refuse only links that have a creator.
  return l.creator_user_id.empty() ? call.caller->user_id : l.creator_user_id;
}

Response Get(Call& call) {
  auto found = FindLink(call);
  if (auto* r = std::get_if<Response>(&found)) return *r;
  DeviceLinkRec& l = *std::get<DeviceLinkRec*>(found);
  if (LinkAccount(call, l) != call.caller->user_id) {
    return Refuse(403, "link belongs to another account", "forbidden");
  }
  Json out = {{"link_id", l.id}, {"status", l.status}, {"expires_at", l.expires_at}};
  if (l.status >= 2) {
    for (const char* key :
         {"registration_id", "platform", "name", "app_version", "auth_pub_key", "identity_key"}) {
      if (l.material.contains(key)) out[key] = l.material[key];
    }
    // A stored fingerprint wins over the computed one here, but Approve always recomputes. A
    // stored value that differs therefore ends in a mismatch when the client sends it back.
    out["fingerprint"] =
        l.fingerprint.empty() ? Fingerprint(l, call.caller->user_id) : l.fingerprint;
  }
  return Reply(out);
}

Response Approve(Call& call) {
  auto found = FindLink(call);
  if (auto* r = std::get_if<Response>(&found)) return *r;
  DeviceLinkRec& l = *std::get<DeviceLinkRec*>(found);
  if (LinkAccount(call, l) != call.caller->user_id) {
    return Refuse(403, "link belongs to another account", "forbidden");
  }
  if (l.status != 2) return Refuse(409, "nothing has claimed this link", "link_not_claimed");
  json::Reader r(call.body);
  std::string fingerprint = r.String("fingerprint");
  Bytes signature = r.Base64("device_signature");
  std::string name = r.String("name");
  if (!r.Err() || signature.empty()) return BadRequest("fingerprint and device_signature required");
  // Recomputed from the stored material, so the approval only counts for the keys and the account
  // the approver's fingerprint was made from.
  if (fingerprint != Fingerprint(l, call.caller->user_id)) {
    return Refuse(409, "fingerprint mismatch", "fingerprint_mismatch");
  }
  json::Reader m(l.material);
  User* u = call.state.FindUser(call.caller->user_id);
  if (!u) return Refuse(404, "no such user", "not_found");
  // Taken after the last refusal, so a failed approval uses up no id and creates no device. The
  // counter is shared by all users: at 7, this device gets 7 and the next one 8.
  uint32_t id = call.state.next_device_id++;
  Device& d = u->devices[id];
  d.id = id;
  d.user_id = u->id;
  // The material's identity key is not copied to the device; UploadKeys sets it together with the
  // pre-keys.
  d.registration_id = m.Uint32("registration_id");
  d.platform = m.Int16("platform");
  d.name = name.empty() ? m.String("name") : name;
  d.app_version = m.String("app_version");
  d.auth_pub_key_pem = m.String("auth_pub_key");
  d.attested = true;
  d.created_ms = call.NowMs();
  l.status = 3;
  l.user_id = u->id;
  l.device_id = id;
  l.approver_device_id = call.caller->device_id;
  l.device_signature = signature;
  return Reply({{"device_id", id}});
}

Response Reject(Call& call) {
  auto found = FindLink(call);
  if (auto* r = std::get_if<Response>(&found)) return *r;
  DeviceLinkRec& l = *std::get<DeviceLinkRec*>(found);
  if (LinkAccount(call, l) != call.caller->user_id) {
    return Refuse(403, "link belongs to another account", "forbidden");
  }
  // An open link can be refused too, which also stops a later Claim. An approval cannot be undone
  // here.
  if (l.status != 1 && l.status != 2) return Refuse(409, "link already decided", "link_decided");
  l.status = 4;
  return NoContent();
}

// Never looks at the caller: the link secret alone admits the new device, which learns its ids and
// the approver's signature once the status is 3.
Response Status(Call& call) {
  auto found = FindLink(call);
  if (auto* r = std::get_if<Response>(&found)) return *r;
  DeviceLinkRec& l = *std::get<DeviceLinkRec*>(found);
  Json out = {{"status", l.status}, {"expires_at", l.expires_at}};
  if (l.status == 3) {
    out["user_id"] = l.user_id;
    out["device_id"] = l.device_id;
    out["approver_device_id"] = l.approver_device_id;
    out["device_signature"] = Base64Encode(l.device_signature);
  }
  return Reply(out);
}

}  // namespace

// Offer, Claim and Status are open to callers without a token, as the new device has no account
// yet. The other four use call.caller without a null check, so they need kDevice.
void AddDeviceLinkRoutes(std::vector<Route>& routes) {
  routes.push_back({"POST", "/v1/device-links", Auth::kDevice, Open});
  routes.push_back({"POST", "/v1/device-links/offer", Auth::kOptional, Offer});
  routes.push_back({"POST", "/v1/device-links/{link}/claim", Auth::kOptional, Claim});
  routes.push_back({"GET", "/v1/device-links/{link}", Auth::kDevice, Get});
  routes.push_back({"POST", "/v1/device-links/{link}/approve", Auth::kDevice, Approve});
  routes.push_back({"POST", "/v1/device-links/{link}/reject", Auth::kDevice, Reject});
  routes.push_back({"GET", "/v1/device-links/{link}/status", Auth::kOptional, Status});
}

}  // namespace vostrel::chatserver
