// Organisation backups of a workspace: status, keys, wraps, key holders, writer, segments, files,
// restores, grants and holds.
#include <openssl/evp.h>

#include <algorithm>

#include "base/format.h"
#include "proto/backup/v1/records.h"
#include "tests/chatserver/routes.h"

namespace vostrel::chatserver {

namespace {

// The public keys of a device as others need them to seal something for it. A key the device has
// not provided is null, so the field is present either way.
Json DeviceKeysJson(const Device& d) {
  Json out = {{"user_id", d.user_id}, {"device_id", d.id}};
  out["identity_key"] = d.identity_key.empty() ? Json(nullptr) : Json(Base64Encode(d.identity_key));
  out["sealing_key"] = d.sealing_key.empty() ? Json(nullptr) : Json(Base64Encode(d.sealing_key));
  out["sealing_signature"] =
      d.sealing_signature.empty() ? Json(nullptr) : Json(Base64Encode(d.sealing_signature));
  return out;
}

// Both pointers lead into the call's state and own nothing. They are set together by Open and are
// meant for the length of one call.
struct Ctx {
  Workspace* ws = nullptr;
  Backups* b = nullptr;
};

// The caller's workspace and its backup state; refuses when the caller is not a member.
std::variant<Ctx, Response> Open(Call& call) {
  Workspace* w = FindWorkspace(call, call.Param("ws"));
  if (!w) return Refuse(404, "workspace not found", "workspace_not_found");
  // Indexing creates an empty backup record the first time a workspace is looked at, so the
  // pointer is never null and a workspace without backups simply reads as not enabled.
  return Ctx{w, &call.state.backups[w->id]};
}

bool IsAdmin(const Workspace& w, const std::string& user) {
  auto m = w.members.find(user);
  return m != w.members.end() && m->second.affiliation != 2 &&
         (m->second.role == 1 || m->second.role == 2);
}

// The user and the device must both match, so a second device of a key holder is not a holder
// until it is approved itself.
bool IsKeyHolder(const Backups& b, const Caller& c) {
  for (const Json& k : b.key_holders) {
    if (k.value("user_id", "") == c.user_id && k.value("device_id", 0u) == c.device_id) return true;
  }
  return false;
}

// Declares the named context in the calling handler, or returns the refusal from it. It expands to
// several statements and expects a variable called call, so it belongs at the top level of a
// handler and not under a bare if.
#define OPEN_OR_RETURN(name)                                  \
  auto name##_found = Open(call);                             \
  if (auto* refused = std::get_if<Response>(&name##_found)) { \
    return *refused;                                          \
  }                                                           \
  Ctx name = std::get<Ctx>(name##_found)

// Must follow OPEN_OR_RETURN, whose context it reads. It is a complete if statement, so the
// semicolon after a use is just an empty statement.
#define ADMIN_OR_RETURN(ctx)                        \
  if (!IsAdmin(*ctx.ws, call.caller->user_id)) {    \
    return Refuse(403, "admins only", "forbidden"); \
  }

// Everything a client shows about backups in one answer, seen from the calling user and device. It
// reads the writer and cursor maps with find, so asking for the status adds no entries to them.
Response Status(Call& call) {
  OPEN_OR_RETURN(c);
  const Backups& b = *c.b;
  const std::string& user = call.caller->user_id;
  Json restores = Json::array();
  int64_t pending = 0;
  for (const Json& g : b.grants) {
    if (g.value("subject_user_id", "") != user) continue;
    // Indexing a constant JSON object requires the key to exist. Grant writes all of these fields,
    // and value() supplies a default for the others.
    restores.push_back({{"id", g["id"]},
                        {"created_at_ms", g["created_at_ms"]},
                        {"used_at_ms", g.value("used_at_ms", int64_t{0})},
                        {"device_id", g["device_id"]},
                        {"granted_by", g.value("granted_by", "")}});
    // A use time of 0 marks a grant not yet used, so two grants of which one was used give a
    // pending count of 1.
    if (g.value("used_at_ms", int64_t{0}) == 0) ++pending;
  }
  bool has_backup = false;
  for (const auto& [id, s] : b.segments) {
    // A segment that was announced but not committed does not count as a backup.
    if (s.value("user_id", "") == user && s.value("committed", false)) has_backup = true;
  }
  auto writer = b.writers.find(user);
  auto cursor = b.cursors.find(user);
  Json out = {{"enabled", b.enabled},
              {"enabled_at_ms", b.enabled_at_ms},
              {"retention_days", b.retention_days},
              {"include_files", b.include_files},
              {"current_key_version", b.current_key_version},
              {"keys", b.keys},
              {"org_name", c.ws->name},
              {"rotation_recommended", b.rotation_recommended},
              {"is_admin", IsAdmin(*c.ws, user)},
              {"is_key_holder", IsKeyHolder(b, *call.caller)},
              {"can_write", b.enabled},
              {"is_writer", writer != b.writers.end() && writer->second == call.caller->device_id},
              {"writer_device_id", writer == b.writers.end() ? 0u : writer->second},
              {"cursor_ms", cursor == b.cursors.end() ? int64_t{0} : cursor->second},
              {"has_backup", has_backup},
              {"restores", restores},
              {"pending_restore_grants", pending}};
  return Reply(out);
}

// The e-mail and names are copied as they are now, so a later change to the user or device does
// not show in the key holder list.
Json KeyHolderJson(Call& call, const Device& d, int64_t since) {
  const User* u = call.state.FindUser(d.user_id);
  return {{"user_id", d.user_id},       {"device_id", d.id},
          {"email", u ? u->email : ""}, {"name", u ? u->display_name : ""},
          {"device_name", d.name},      {"since_ms", since}};
}

// Turns backups on with a first key. The calling device gets the first wrapped seed and becomes
// the first key holder. All checks come before the first change, so a refusal leaves the backup
// record disabled.
Response Enable(Call& call) {
  OPEN_OR_RETURN(c);
  ADMIN_OR_RETURN(c);
  if (c.b->enabled) return Refuse(409, "backups already enabled", "already_enabled");
  json::Reader r(call.body);
  int32_t retention = r.Int32("retention_days");
  bool files = r.Bool("include_files");
  const Json& key = r.Raw("key");
  Bytes seed = r.Base64("sealed_seed");
  // A second reader for the nested key object, with its own error state; both must be checked
  // below.
  json::Reader kr(key);
  int32_t version = kr.Int32("version");
  // The value is not needed here. The read makes a missing or badly encoded public key show up in
  // Err().
  kr.Base64("public_key");
  if (!r.Err() || !kr.Err() || !key.is_object() || seed.empty() || version < 1) {
    return BadRequest("key and sealed_seed required");
  }
  Device* d = call.state.FindDevice(call.caller->user_id, call.caller->device_id);
  if (!d) return Refuse(404, "no such device", "device_not_found");
  Backups& b = *c.b;
  b.enabled = true;
  b.enabled_at_ms = call.NowMs();
  b.retention_days = retention;
  b.include_files = files;
  b.current_key_version = version;
  b.keys = {key};
  // Wraps are filed by user and device together, one list entry for each key version.
  b.wraps[{d->user_id, d->id}] =
      Json::array({{{"version", version}, {"sealed_seed", Base64Encode(seed)}}});
  // Without this first holder nobody could approve another or rotate the key, since both handlers
  // accept key holders only.
  b.key_holders.push_back(KeyHolderJson(call, *d, call.NowMs()));
  return NoContent();
}

Response Settings(Call& call) {
  OPEN_OR_RETURN(c);
  ADMIN_OR_RETURN(c);
  json::Reader r(call.body);
  int32_t retention = r.Int32("retention_days");
  bool files = r.Bool("include_files");
  // The reader alone does not show whether a field was sent. Both must be present because both
  // stored values are replaced, and contains() tells an omitted include_files from one sent as
  // false.
  if (!r.Err() || !call.body.contains("retention_days") || !call.body.contains("include_files")) {
    return BadRequest("retention_days and include_files required");
  }
  c.b->retention_days = retention;
  c.b->include_files = files;
  return NoContent();
}

Response WrapsMine(Call& call) {
  OPEN_OR_RETURN(c);
  auto it = c.b->wraps.find({call.caller->user_id, call.caller->device_id});
  // A device that holds no wraps gets an empty list, not an error.
  return Reply({{"wraps", it == c.b->wraps.end() ? Json::array() : it->second}});
}

// Stores the calling device's own wrap for one key version, replacing an earlier wrap of that
// version and keeping the others.
Response PutWrap(Call& call) {
  OPEN_OR_RETURN(c);
  json::Reader r(call.body);
  int32_t version = r.Int32("version");
  Bytes seed = r.Base64("sealed_seed");
  if (!r.Err() || seed.empty()) return BadRequest("version and sealed_seed required");
  Json& list = c.b->wraps[{call.caller->user_id, call.caller->device_id}];
  // Indexing creates a null value for a device without wraps, so it is made an array before use.
  if (!list.is_array()) list = Json::array();
  Json kept = Json::array();
  for (const Json& w : list) {
    // Dropping the same version first keeps one wrap per version: with 1 and 2 stored, sending 2
    // again leaves 1 and the new 2.
    if (w.value("version", 0) != version) kept.push_back(w);
  }
  kept.push_back({{"version", version}, {"sealed_seed", Base64Encode(seed)}});
  list = kept;
  return NoContent();
}

// Files a request that waits until a key holder approves or rejects it. The device's public keys
// are copied in now, so keys it provides later do not appear in the request.
Response RequestKeyHolder(Call& call) {
  OPEN_OR_RETURN(c);
  Device* d = call.state.FindDevice(call.caller->user_id, call.caller->device_id);
  if (!d) return Refuse(404, "no such device", "device_not_found");
  const User* u = call.state.FindUser(d->user_id);
  c.b->key_holder_requests.push_back({{"id", NewId()},
                                      {"email", u->email},
                                      {"name", u->display_name},
                                      {"device_name", d->name},
                                      {"created_at_ms", call.NowMs()},
                                      {"device", DeviceKeysJson(*d)}});
  return NoContent();
}

Response KeyHolderRequests(Call& call) {
  OPEN_OR_RETURN(c);
  return Reply({{"requests", c.b->key_holder_requests}});
}

// Removes the request with that id; null when there is none.
std::optional<Json> TakeRequest(std::vector<Json>& list, const std::string& id) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->value("id", "") == id) {
      // Copied before the erase, which destroys the element. Returning at once also means the
      // invalidated iterator is not advanced.
      Json out = *it;
      list.erase(it);
      return out;
    }
  }
  return std::nullopt;
}

// Makes the requesting device a key holder, using the wraps that the approving holder sealed for
// it.
Response ApproveKeyHolder(Call& call) {
  OPEN_OR_RETURN(c);
  if (!IsKeyHolder(*c.b, *call.caller)) return Refuse(403, "key holders only", "forbidden");
  json::Reader r(call.body);
  std::span<const Json> wraps = r.Array("wraps");
  if (!r.Err()) return BadRequest(r.Err().error().Text());
  // Taken only after the body has been read without error, so a malformed approval leaves the
  // request waiting.
  auto req = TakeRequest(c.b->key_holder_requests, call.Param("id"));
  if (!req) return Refuse(404, "request not found", "request_not_found");
  // The device to approve comes from the stored request and not from the body.
  std::string user = (*req)["device"].value("user_id", "");
  uint32_t device = (*req)["device"].value("device_id", 0u);
  // Replaces the device's whole list, so the approver must send a wrap for every key version the
  // device is to open.
  c.b->wraps[{user, device}] = wraps;
  Device* d = call.state.FindDevice(user, device);
  // The device may have been deleted since it asked; then the wraps are stored but no holder is
  // listed.
  if (d) c.b->key_holders.push_back(KeyHolderJson(call, *d, call.NowMs()));
  return NoContent();
}

Response RejectKeyHolder(Call& call) {
  OPEN_OR_RETURN(c);
  if (!TakeRequest(c.b->key_holder_requests, call.Param("id"))) {
    return Refuse(404, "request not found", "request_not_found");
  }
  return NoContent();
}

Response KeyHolders(Call& call) {
  OPEN_OR_RETURN(c);
  return Reply({{"key_holders", c.b->key_holders}});
}

// Adds the next key version and hands its seed, already wrapped by the caller, to the listed
// devices.
Response Rotate(Call& call) {
  OPEN_OR_RETURN(c);
  if (!IsKeyHolder(*c.b, *call.caller)) return Refuse(403, "key holders only", "forbidden");
  json::Reader r(call.body);
  const Json& key = r.Raw("key");
  std::span<const Json> wraps = r.Array("wraps");
  json::Reader kr(key);
  int32_t version = kr.Int32("version");
  // Versions rise by exactly one. If two holders both rotate from 3 to 4, the first succeeds and
  // the second gets a 409, because the current version is then 4. A body that cannot be read gets
  // the same answer.
  if (!r.Err() || !kr.Err() || version != c.b->current_key_version + 1) {
    return Refuse(409, "key version must follow the current one", "bad_version");
  }
  // Appended, not replaced: segments name the key version they were written with, so the earlier
  // public keys stay listed.
  c.b->keys.push_back(key);
  c.b->current_key_version = version;
  c.b->rotation_recommended = false;
  for (const Json& w : wraps) {
    json::Reader wr(w);
    auto& list = c.b->wraps[{wr.String("user_id"), wr.Uint32("device_id")}];
    if (!list.is_array()) list = Json::array();
    // The version is that of the new key, whatever the wrap itself says, and wraps of older
    // versions stay in the list.
    list.push_back({{"version", version}, {"sealed_seed", w.value("sealed_seed", "")}});
  }
  return Reply({{"version", version}});
}

// Makes the calling device the one that writes this user's backup. The latest claim wins, and the
// device that wrote before is refused by AnnounceSegment from then on.
Response Writer(Call& call) {
  OPEN_OR_RETURN(c);
  if (!c.b->enabled) return Refuse(409, "backups are not enabled", "not_enabled");
  const std::string& user = call.caller->user_id;
  c.b->writers[user] = call.caller->device_id;
  return Reply({{"is_writer", true},
                {"writer_device_id", call.caller->device_id},
                {"cursor_ms", c.b->cursors[user]},
                {"key_version", c.b->current_key_version},
                {"include_files", c.b->include_files},
                {"enabled_at_ms", c.b->enabled_at_ms}});
}

// First of three steps: this call records the segment and answers with an upload address, the
// client PUTs the bytes there, and CommitSegment makes the segment visible.
Response AnnounceSegment(Call& call) {
  OPEN_OR_RETURN(c);
  // A user without a writer reads as device 0, the same value Status reports for none.
  if (c.b->writers[call.caller->user_id] != call.caller->device_id) {
    return Refuse(409, "not the writer", "not_writer");
  }
  json::Reader r(call.body);
  Bytes header = r.Base64("header");
  int64_t size = r.Int("size");
  Bytes sha = r.Base64("sha256");
  // 32 bytes is the length of a SHA-256 digest; CommitSegment compares it with the uploaded bytes.
  if (!r.Err() || header.empty() || size <= 0 || sha.size() != 32) {
    return BadRequest("header, size and sha256 required");
  }
  // The listing describes each segment by its clear header; a header that does not decode (the
  // transport's own tests send arbitrary bytes) is listed with nothing filled in.
  backuppb::SegmentHeader h =
      backuppb::DecodeSegmentHeader(header).value_or(backuppb::SegmentHeader{});
  std::string id = NewId();
  std::string object = "seg-" + id;
  StoredObject& obj = call.state.objects[object];
  // The PUT handler refuses a body of any other length, so the size listed for a segment is the
  // size that was stored.
  obj.expected_size = size;
  obj.headers = {{"content-type", "application/octet-stream"}};
  // The last three fields, user_id, object and committed, are for the server's own use, and
  // SegmentJson removes them before a segment is sent out.
  Json seg = {{"id", id},
              {"header", Base64Encode(header)},
              {"kind", static_cast<int>(h.kind)},
              {"day", h.day},
              {"key_version", h.key_version},
              {"first_item_ms", h.first_item_ms},
              {"last_item_ms", h.last_item_ms},
              {"item_count", h.item_count},
              {"size", size},
              {"sha256", Base64Encode(sha)},
              {"user_id", call.caller->user_id},
              {"object", object},
              {"committed", false}};
  c.b->segments[id] = seg;
  // Ids are random, so this list is what keeps the segments in the order they were announced.
  c.b->segment_order.push_back(id);
  return Reply({{"segment_id", id},
                {"upload_url", PresignedURL(call.server, "PUT", object)},
                {"headers", {{"Content-Type", "application/octet-stream"}}}});
}

Bytes Sha256(const Bytes& data) {
  // Sized for the full digest beforehand, since EVP_Digest writes into the buffer and does not
  // grow it.
  Bytes out(32);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// Makes an uploaded segment count. Until then it is left out of the status, the listings and
// GetSegment.
Response CommitSegment(Call& call) {
  OPEN_OR_RETURN(c);
  auto it = c.b->segments.find(call.Param("id"));
  // Another user's segment answers like an unknown one.
  if (it == c.b->segments.end() || it->second.value("user_id", "") != call.caller->user_id) {
    return Refuse(404, "segment not found", "segment_not_found");
  }
  Json& seg = it->second;
  const StoredObject& obj = call.state.objects[seg.value("object", "")];
  if (!obj.uploaded) return Refuse(409, "segment not uploaded", "not_uploaded");
  // Both sides went through the same encoder, so comparing the texts is the same as comparing the
  // digests.
  if (Base64Encode(Sha256(obj.data)) != seg.value("sha256", "")) {
    return Refuse(409, "segment digest differs", "digest_mismatch");
  }
  seg["committed"] = true;
  // The cursor says how far the member's backup has been written: the latest item time of its
  // segments, whenever they were committed.
  int64_t& cursor = c.b->cursors[call.caller->user_id];
  // Taking the larger value keeps the cursor from moving back when an older segment is committed
  // late: at 5000, a segment ending at 3000 leaves 5000, and one ending at 8000 moves it to 8000.
  cursor = std::max(cursor, seg.value("last_item_ms", int64_t{0}));
  // This is the time of the commit itself, while the cursor follows the times of the items inside.
  c.b->last_commits[call.caller->user_id] = call.NowMs();
  return NoContent();
}

Json SegmentJson(const Json& seg) {
  // Works on a copy, because the stored record still needs the fields removed here.
  Json out = seg;
  out.erase("user_id");
  out.erase("object");
  out.erase("committed");
  return out;
}

Response GetSegment(Call& call) {
  OPEN_OR_RETURN(c);
  auto it = c.b->segments.find(call.Param("id"));
  if (it == c.b->segments.end() || !it->second.value("committed", false)) {
    return Refuse(404, "segment not found", "segment_not_found");
  }
  // The bytes are not sent here. The client fetches them from the signed address, which needs no
  // token and works for one hour.
  return Reply({{"url", PresignedURL(call.server, "GET", it->second.value("object", ""))},
                {"segment", SegmentJson(it->second)}});
}

// Brings attachments into the backup and sorts the requested keys by outcome. Only a reference to
// the attachment's stored object is recorded; no bytes are duplicated.
Response Files(Call& call) {
  OPEN_OR_RETURN(c);
  json::Reader r(call.body);
  std::span<const Json> keys = r.Array("cdn_keys");
  if (!r.Err()) return BadRequest(r.Err().error().Text());
  Json copied = Json::array(), present = Json::array(), missing = Json::array();
  for (const Json& k : keys) {
    // An entry that is not a string is looked up as the empty key instead of failing the whole
    // request.
    std::string key = k.is_string() ? k.get<std::string>() : "";
    // A key sent twice in one request is therefore reported as copied the first time and as
    // present the second.
    if (c.b->files.count(key)) {
      present.push_back(key);
      continue;
    }
    auto a = call.state.attachments.find(key);
    // A form that was requested but whose upload has not arrived counts as missing, so the client
    // can ask again later.
    if (a == call.state.attachments.end() || !call.state.objects[a->second].uploaded) {
      missing.push_back(key);
      continue;
    }
    int64_t size = static_cast<int64_t>(call.state.objects[a->second].data.size());
    c.b->files[key] = {{"object", a->second}, {"size", size}};
    copied.push_back(key);
  }
  return Reply({{"copied", copied},
                {"present", present},
                {"missing", missing},
                {"over_cap", Json::array()},
                {"skipped", Json::array()}});
}

Response GetFile(Call& call) {
  OPEN_OR_RETURN(c);
  // Looks only among the files recorded by Files, so an attachment key that was not backed up
  // gives 404 even if the attachment exists.
  auto it = c.b->files.find(call.Param("key"));
  if (it == c.b->files.end()) return Refuse(404, "file not found", "file_not_found");
  return Reply({{"url", PresignedURL(call.server, "GET", it->second.value("object", ""))},
                {"size", it->second.value("size", int64_t{0})}});
}

// Sums up the committed segments for each user. The list starts from segments and not from
// membership: a user who has left still appears, with is_member false, and a member without a
// committed segment does not.
Response Members(Call& call) {
  OPEN_OR_RETURN(c);
  ADMIN_OR_RETURN(c);
  std::map<std::string, Json> by_user;
  for (const auto& id : c.b->segment_order) {
    const Json& s = c.b->segments[id];
    if (!s.value("committed", false)) continue;
    std::string user = s.value("user_id", "");
    Json& m = by_user[user];
    const int64_t first = s.value("first_item_ms", int64_t{0});
    const int64_t last = s.value("last_item_ms", int64_t{0});
    // The smallest time needs the contains() test, because a default of 0 would win every
    // comparison. For segments starting at 500 and 200 it goes from 500 to 200. The largest time
    // below can start from 0.
    m["first_item_ms"] =
        m.contains("first_item_ms") ? std::min(m["first_item_ms"].get<int64_t>(), first) : first;
    m["last_item_ms"] = std::max(m.value("last_item_ms", int64_t{0}), last);
    m["segments"] = m.value("segments", int64_t{0}) + 1;
    m["bytes"] = m.value("bytes", int64_t{0}) + s.value("size", int64_t{0});
  }
  Json list = Json::array();
  for (auto& [user, m] : by_user) {
    const User* u = call.state.FindUser(user);
    m["user_id"] = user;
    m["email"] = u ? u->email : "";
    m["name"] = u ? u->display_name : "";
    // CommitSegment sets this together with the committed flag, so users who reach this loop have
    // a value.
    m["last_commit_ms"] = c.b->last_commits[user];
    m["is_member"] = IsWorkspaceMember(*c.ws, user);
    m["held"] = c.b->holds.count(user) > 0;
    list.push_back(m);
  }
  return Reply({{"members", list}});
}

Response MemberSegments(Call& call) {
  OPEN_OR_RETURN(c);
  const std::string& user = call.Param("user");
  // Users may list their own segments; for anyone else's the caller must be an admin.
  if (user != call.caller->user_id && !IsAdmin(*c.ws, call.caller->user_id)) {
    return Refuse(403, "admins only", "forbidden");
  }
  Json list = Json::array();
  // Walks the order list and not the map, so segments come out as they were announced.
  for (const auto& id : c.b->segment_order) {
    const Json& s = c.b->segments[id];
    if (s.value("user_id", "") == user && s.value("committed", false)) {
      list.push_back(SegmentJson(s));
    }
  }
  return Reply({{"segments", list}});
}

// Asks the admins to let this device restore. The request carries the device's public keys and its
// creation time, and waits until Grant uses it up or RejectRestore removes it.
Response RequestRestore(Call& call) {
  OPEN_OR_RETURN(c);
  Device* d = call.state.FindDevice(call.caller->user_id, call.caller->device_id);
  if (!d) return Refuse(404, "no such device", "device_not_found");
  const User* u = call.state.FindUser(d->user_id);
  std::string id = NewId();
  c.b->restore_requests.push_back({{"id", id},
                                   {"user_id", u->id},
                                   {"email", u->email},
                                   {"name", u->display_name},
                                   {"device_name", d->name},
                                   {"device_created_at_ms", d->created_ms},
                                   {"created_at_ms", call.NowMs()},
                                   {"device", DeviceKeysJson(*d)}});
  // The id is what an admin passes back, as request_id to Grant or in the path of the rejection.
  return Reply({{"id", id}});
}

Response RestoreRequests(Call& call) {
  OPEN_OR_RETURN(c);
  ADMIN_OR_RETURN(c);
  return Reply({{"requests", c.b->restore_requests}});
}

Response RejectRestore(Call& call) {
  OPEN_OR_RETURN(c);
  ADMIN_OR_RETURN(c);
  // The removed request is not needed, only whether there was one.
  if (!TakeRequest(c.b->restore_requests, call.Param("id"))) {
    return Refuse(404, "request not found", "request_not_found");
  }
  return NoContent();
}

Response MemberDevices(Call& call) {
  OPEN_OR_RETURN(c);
  ADMIN_OR_RETURN(c);
  const User* u = call.state.FindUser(call.Param("user"));
  // The null test must come first, since the membership test reads the user's id. An unknown user
  // and a user outside the workspace get the same answer.
  if (!u || !IsWorkspaceMember(*c.ws, u->id)) {
    return Refuse(404, "member not found", "member_not_found");
  }
  Json list = Json::array();
  // Devices without keys are listed too, with null in the key fields.
  for (const auto& [id, d] : u->devices) list.push_back({{"keys", DeviceKeysJson(d)}});
  return Reply({{"devices", list}});
}

// Gives one device the sealed keys it needs for a restore. It can answer a waiting request or,
// with an empty request_id, be made without one.
Response Grant(Call& call) {
  OPEN_OR_RETURN(c);
  ADMIN_OR_RETURN(c);
  json::Reader r(call.body);
  std::string request_id = r.String("request_id");
  std::string subject = r.String("subject_user_id");
  int32_t device = r.Int32("device_id");
  Bytes sealed = r.Base64("sealed_keys");
  const Json& segments = r.Raw("segment_ids");
  if (!r.Err() || subject.empty() || device <= 0 || sealed.empty()) {
    return BadRequest("subject_user_id, device_id and sealed_keys required");
  }
  // Taking the request is the last check and also a change, so a body refused above leaves the
  // request in the list.
  if (!request_id.empty() && !TakeRequest(c.b->restore_requests, request_id)) {
    return Refuse(404, "request not found", "request_not_found");
  }
  c.b->grants.push_back({{"id", NewId()},
                         {"request_id", request_id},
                         {"subject_user_id", subject},
                         {"device_id", device},
                         {"sealed_keys", Base64Encode(sealed)},
                         {"segment_ids", segments.is_array() ? segments : Json::array()},
                         {"created_at_ms", call.NowMs()},
                         {"expires_at_ms", call.NowMs() + 7 * 86400 * 1000LL},
                         {"used_at_ms", 0},
                         {"granted_by", call.caller->user_id}});
  return NoContent();
}

// The grants still open for the calling device. One that GrantUsed has marked is left out here but
// stays in the restores that Status lists.
Response MyGrants(Call& call) {
  OPEN_OR_RETURN(c);
  Json list = Json::array();
  for (const Json& g : c.b->grants) {
    if (g.value("device_id", 0u) != call.caller->device_id) continue;
    if (g.value("used_at_ms", int64_t{0}) != 0) continue;
    Device* d = call.state.FindDevice(call.caller->user_id, call.caller->device_id);
    if (!d) continue;
    // A copy, so that the stored grant keeps the fields taken out of the answer; GrantUsed and
    // Status still read them.
    Json out = g;
    out.erase("request_id");
    out.erase("device_id");
    out.erase("used_at_ms");
    out.erase("granted_by");
    list.push_back(out);
  }
  return Reply({{"grants", list}});
}

Response GrantUsed(Call& call) {
  OPEN_OR_RETURN(c);
  for (Json& g : c.b->grants) {
    // The grant must also be for the calling device; for a grant made to another device the answer
    // is the same 404 as for an unknown id.
    if (g.value("id", "") == call.Param("id") &&
        g.value("device_id", 0u) == call.caller->device_id) {
      g["used_at_ms"] = call.NowMs();
      return NoContent();
    }
  }
  return Refuse(404, "grant not found", "grant_not_found");
}

Response SetHold(Call& call) {
  OPEN_OR_RETURN(c);
  ADMIN_OR_RETURN(c);
  std::string reason = json::Reader(call.body).String("reason");
  // Setting a hold again replaces its reason. Members reports only whether a hold exists.
  c.b->holds[call.Param("user")] = reason;
  return NoContent();
}

Response ReleaseHold(Call& call) {
  OPEN_OR_RETURN(c);
  ADMIN_OR_RETURN(c);
  // erase returns the number of entries removed, so 0 means there was no hold to release.
  if (!c.b->holds.erase(call.Param("user"))) {
    return Refuse(404, "no hold on that member", "hold_not_found");
  }
  return NoContent();
}

// A handler whose success changes what the workspace's members see of its backups: every device
// of every member is told so (a backups_changed event) once the call is over.
Handler Announcing(Handler h) {
  // The handler is moved into the returned function, which owns it for as long as the route table
  // keeps that function.
  return [h = std::move(h)](Call& call) {
    Response answer = h(call);
    // A refused call sends no events; only 2xx answers go on.
    if (answer.status < 200 || answer.status >= 300) return answer;
    // Found again through the path, because the context the wrapped handler opened is not visible
    // here. The route's pattern must therefore contain {ws}.
    auto w = call.state.workspaces.find(call.Param("ws"));
    if (w == call.state.workspaces.end()) return answer;
    for (const auto& [user_id, member] : w->second.members) {
      auto u = call.state.users.find(user_id);
      if (u == call.state.users.end()) continue;
      for (const auto& [device_id, device] : u->second.devices) {
        // Only queued here, one entry per device, the calling device included.
        call.backups_changed.emplace_back(user_id, device_id);
      }
    }
    return answer;
  };
}

}  // namespace

void AddBackupRoutes(std::vector<Route>& routes) {
  // The segment must be named {ws}, since Open and Announcing look it up by that name.
  const std::string b = "/v1/workspaces/{ws}/backups";
  // The status address ends in a slash, unlike the others.
  routes.push_back({"GET", b + "/", Auth::kDevice, Status});
  routes.push_back({"POST", b + "/enable", Auth::kDevice, Announcing(Enable)});
  routes.push_back({"PUT", b + "/settings", Auth::kDevice, Announcing(Settings)});
  routes.push_back({"GET", b + "/wraps/mine", Auth::kDevice, WrapsMine});
  routes.push_back({"PUT", b + "/wraps/mine", Auth::kDevice, PutWrap});
  routes.push_back(
      {"POST", b + "/key-holder-requests", Auth::kDevice, Announcing(RequestKeyHolder)});
  routes.push_back({"GET", b + "/key-holder-requests", Auth::kDevice, KeyHolderRequests});
  routes.push_back({"POST", b + "/key-holder-requests/{id}/approve", Auth::kDevice,
                    Announcing(ApproveKeyHolder)});
  routes.push_back(
      {"POST", b + "/key-holder-requests/{id}/reject", Auth::kDevice, Announcing(RejectKeyHolder)});
  routes.push_back({"GET", b + "/key-holders", Auth::kDevice, KeyHolders});
  routes.push_back({"POST", b + "/keys", Auth::kDevice, Announcing(Rotate)});
  // Claiming the writer role and the segment, file and hold routes are registered without
  // Announcing, so they send no event.
  routes.push_back({"POST", b + "/writer", Auth::kDevice, Writer});
  routes.push_back({"POST", b + "/segments", Auth::kDevice, AnnounceSegment});
  routes.push_back({"POST", b + "/segments/{id}/commit", Auth::kDevice, CommitSegment});
  routes.push_back({"GET", b + "/segments/{id}", Auth::kDevice, GetSegment});
  routes.push_back({"POST", b + "/files", Auth::kDevice, Files});
  routes.push_back({"GET", b + "/files/{key}", Auth::kDevice, GetFile});
  routes.push_back({"GET", b + "/members", Auth::kDevice, Members});
  routes.push_back({"GET", b + "/members/{user}/segments", Auth::kDevice, MemberSegments});
  routes.push_back({"GET", b + "/members/{user}/devices", Auth::kDevice, MemberDevices});
  routes.push_back({"PUT", b + "/members/{user}/hold", Auth::kDevice, SetHold});
  routes.push_back({"DELETE", b + "/members/{user}/hold", Auth::kDevice, ReleaseHold});
  routes.push_back({"POST", b + "/restore-requests", Auth::kDevice, Announcing(RequestRestore)});
  routes.push_back({"GET", b + "/restore-requests", Auth::kDevice, RestoreRequests});
  routes.push_back(
      {"POST", b + "/restore-requests/{id}/reject", Auth::kDevice, Announcing(RejectRestore)});
  routes.push_back({"POST", b + "/grants", Auth::kDevice, Announcing(Grant)});
  routes.push_back({"GET", b + "/grants/mine", Auth::kDevice, MyGrants});
  // Marking a grant used is likewise not announced; other devices see it when they next ask for
  // the status.
  routes.push_back({"POST", b + "/grants/{id}/used", Auth::kDevice, GrantUsed});
}

}  // namespace vostrel::chatserver
