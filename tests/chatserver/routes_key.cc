// Signal pre-keys of devices and the backup sealing key.
#include "base/format.h"
#include "tests/chatserver/routes.h"

namespace vostrel::chatserver {

namespace {

// The device the caller's token stands for; under a bootstrap token the device registered with
// it. Null when there is none.
Device* CallerDevice(Call& call) {
  // Device id 0 stands for a token with no device behind it.
  if (!call.caller || call.caller->device_id == 0) return nullptr;
  return call.state.FindDevice(call.caller->user_id, call.caller->device_id);
}

// On false, out may be partly filled, so callers must drop it. A key id of 0 is accepted; an empty
// key is not.
bool ReadPreKey(const Json& j, PreKeyRec* out) {
  json::Reader r(j);
  out->id = r.Uint32("key_id");
  out->public_key = r.Base64("public_key");
  return r.Err().has_value() && !out->public_key.empty();
}

bool ReadKyber(const Json& j, KyberPreKeyRec* out) {
  json::Reader r(j);
  out->id = r.Uint32("key_id");
  out->public_key = r.Base64("public_key");
  out->signature = r.Base64("signature");
  out->last_resort = r.Bool("last_resort");
  return r.Err().has_value() && !out->public_key.empty() && !out->signature.empty();
}

// Everything is parsed into locals before the device is touched, so a malformed upload leaves the
// old keys in place.
Response UploadKeys(Call& call) {
  Device* d = CallerDevice(call);
  if (!d) return Refuse(409, "register a device first", "no_device");
  json::Reader r(call.body);
  Bytes identity = r.Base64("identity_key");
  json::Reader spk(r.Raw("signed_prekey"));
  SignedPreKeyRec signed_prekey{spk.Uint32("key_id"), spk.Base64("public_key"),
                                spk.Base64("signature")};
  bool replace_all = r.Bool("replace_all");
  // The nested signed pre-key has its own reader, so its errors do not show in r and both must be
  // asked.
  if (!r.Err() || !spk.Err() || identity.empty() || signed_prekey.public_key.empty()) {
    return BadRequest("malformed keys");
  }
  std::deque<PreKeyRec> one_time;
  for (const Json& j : r.Array("one_time_prekeys")) {
    PreKeyRec k;
    if (!ReadPreKey(j, &k)) return BadRequest("malformed one-time prekey");
    one_time.push_back(k);
  }
  std::deque<KyberPreKeyRec> kyber;
  std::optional<KyberPreKeyRec> last_resort;
  for (const Json& j : r.Array("kyber_prekeys")) {
    KyberPreKeyRec k;
    if (!ReadKyber(j, &k)) return BadRequest("malformed kyber prekey");
    // The last-resort key is kept out of the pool, since Bundle uses up pool keys. If several are
    // sent, the last one wins.
    if (k.last_resort) {
      last_resort = k;
    } else {
      kyber.push_back(k);
    }
  }
  d->identity_key = identity;
  d->signed_prekey = signed_prekey;
  // The identity and signed pre-key are replaced either way; this decides about the rest. With
  // keys 1 and 2 stored and 3 sent, replacing leaves 3, adding leaves 1, 2, 3. Replacing also
  // clears the last-resort key when none was sent, while adding keeps the old one.
  if (replace_all) {
    d->one_time_prekeys = one_time;
    d->kyber_prekeys = kyber;
    d->last_resort_kyber = last_resort;
  } else {
    d->one_time_prekeys.insert(d->one_time_prekeys.end(), one_time.begin(), one_time.end());
    d->kyber_prekeys.insert(d->kyber_prekeys.end(), kyber.begin(), kyber.end());
    if (last_resort) d->last_resort_kyber = last_resort;
  }
  return NoContent();
}

Response TopUpOneTime(Call& call) {
  Device* d = CallerDevice(call);
  if (!d) return Refuse(409, "register a device first", "no_device");
  json::Reader r(call.body);
  for (const Json& j : r.Array("one_time_prekeys")) {
    PreKeyRec k;
    if (!ReadPreKey(j, &k)) return BadRequest("malformed one-time prekey");
    d->one_time_prekeys.push_back(k);
  }
  // This covers reading the array itself; each entry was checked by the reader inside ReadPreKey.
  if (!r.Err()) return BadRequest("malformed body");
  return NoContent();
}

Response TopUpKyber(Call& call) {
  Device* d = CallerDevice(call);
  if (!d) return Refuse(409, "register a device first", "no_device");
  json::Reader r(call.body);
  for (const Json& j : r.Array("kyber_prekeys")) {
    KyberPreKeyRec k;
    if (!ReadKyber(j, &k)) return BadRequest("malformed kyber prekey");
    // In the pool it would be handed out once and be gone. The last-resort slot is filled by
    // UploadKeys.
    if (k.last_resort) return BadRequest("a top-up carries no last-resort key");
    d->kyber_prekeys.push_back(k);
  }
  if (!r.Err()) return BadRequest("malformed body");
  return NoContent();
}

Response ListDevices(Call& call) {
  User* u = call.state.FindUser(call.Param("user"));
  if (!u) return Refuse(404, "no such user", "user_not_found");
  Json ids = Json::array();
  for (const auto& [id, d] : u->devices) {
    // The same condition as in Bundle, so a device that has not uploaded keys yet is not offered
    // to senders.
    if (d.signed_prekey) ids.push_back(id);
  }
  return Reply({{"device_ids", ids}});
}

// A GET that changes state: each successful fetch uses up one one-time key and one pooled Kyber
// key, oldest first, so two senders do not get the same one while the pools last.
Response Bundle(Call& call) {
  uint32_t device_id = 0;
  if (!ParseDeviceId(call.Param("device"), &device_id)) return BadRequest("bad device id");
  Device* d = call.state.FindDevice(call.Param("user"), device_id);
  if (!d || !d->signed_prekey) return Refuse(404, "no keys for that device", "device_not_found");
  Json out = Json::object();
  out["device_id"] = d->id;
  out["registration_id"] = d->registration_id;
  out["identity_key"] = Base64Encode(d->identity_key);
  out["signed_prekey"] = {{"key_id", d->signed_prekey->id},
                          {"public_key", Base64Encode(d->signed_prekey->public_key)},
                          {"signature", Base64Encode(d->signed_prekey->signature)}};
  if (!d->one_time_prekeys.empty()) {
    // A reference into the deque, so the key must be encoded before pop_front destroys it.
    const PreKeyRec& k = d->one_time_prekeys.front();
    out["prekey"] = {{"key_id", k.id}, {"public_key", Base64Encode(k.public_key)}};
    d->one_time_prekeys.pop_front();
  } else {
    out["prekey"] = nullptr;
  }
  std::optional<KyberPreKeyRec> kyber;
  if (!d->kyber_prekeys.empty()) {
    kyber = d->kyber_prekeys.front();
    d->kyber_prekeys.pop_front();
  } else {
    // The last-resort key is handed out without being removed. With one pooled key, the first
    // fetch gets that and every later one gets the last-resort key until a top-up. With neither,
    // kyber_prekey is left out, whereas a missing prekey is sent as null.
    kyber = d->last_resort_kyber;
  }
  if (kyber) {
    Json k = {{"key_id", kyber->id},
              {"public_key", Base64Encode(kyber->public_key)},
              {"signature", Base64Encode(kyber->signature)}};
    if (kyber->last_resort) k["last_resort"] = true;
    out["kyber_prekey"] = k;
  }
  return Reply(out);
}

Response PutSealingKey(Call& call) {
  Device* d = CallerDevice(call);
  if (!d) return Refuse(404, "no such device", "device_not_found");
  json::Reader r(call.body);
  Bytes key = r.Base64("public_key");
  Bytes sig = r.Base64("signature");
  if (!r.Err() || key.empty() || sig.empty())
    return BadRequest("public_key and signature required");
  d->sealing_key = key;
  d->sealing_signature = sig;
  return NoContent();
}

}  // namespace

bool ParseDeviceId(const std::string& text, uint32_t* out) {
  // Ten digits are enough for UINT32_MAX, 4294967295, and at most 9999999999 keeps v far from
  // overflow. The check after the loop then refuses 4294967296 and above. Signs and spaces fail,
  // leading zeros pass, and out is untouched on failure.
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// UploadKeys accepts a bootstrap token because a new device has to upload its first keys with one.
// The path ending in "devices" also fits {user}/{device}, so keep it in front: Bundle would answer
// it with 400.
void AddKeyRoutes(std::vector<Route>& routes) {
  routes.push_back({"POST", "/v1/keys", Auth::kBootstrap, UploadKeys});
  routes.push_back({"POST", "/v1/keys/onetime", Auth::kDevice, TopUpOneTime});
  routes.push_back({"POST", "/v1/keys/kyber/onetime", Auth::kDevice, TopUpKyber});
  routes.push_back({"GET", "/v1/keys/{user}/devices", Auth::kDevice, ListDevices});
  routes.push_back({"GET", "/v1/keys/{user}/{device}", Auth::kDevice, Bundle});
  routes.push_back({"PUT", "/v1/devices/self/sealing-key", Auth::kDevice, PutSealingKey});
}

}  // namespace vostrel::chatserver
