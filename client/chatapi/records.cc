// Reading and writing the API's JSON records.
#include "base/format.h"
#include "client/chatapi/internal.h"

namespace vostrel::chatapi {

// Puts the stored HTTP status in brackets, so a server that answered 501 gives "chatapi:
// attachments are not available on this server (501)".
std::string ErrAttachmentsUnavailable::Text() const {
  return Sprintf("chatapi: attachments are not available on this server (%d)", Status);
}

std::string ErrAttachmentTooLarge::Text() const {
  return Sprintf("chatapi: the server will not store %d bytes", Size);
}

// The number printed is the limit that was passed, not the attachment's real length, which stays
// unknown because the transfer ends at the limit.
std::string ErrDownloadTooLarge::Text() const {
  return Sprintf("chatapi: attachment is larger than the %d bytes its pointer claimed", Limit);
}

// An ordered JSON object keeps insertion order, so the order of the statements below is the order
// of the keys in the output, and moving one changes the text that the golden test compares.
// ReadMember must accept the same key names. A member with only a user ID and an email comes out
// with exactly three keys: user_id, email and role, the last as 0.
json::OrderedJson MemberJSON(const Member& m) {
  json::OrderedJson o = json::OrderedJson::object();
  // Writes into o by reference. With `always` set, an empty string is still written as "",
  // otherwise the key is left out altogether.
  auto text = [&](const char* key, const std::string& v, bool always) {
    if (always || !v.empty()) o[key] = v;
  };
  text("picture", m.Picture, false);
  text("user_id", m.UserID, true);
  text("email", m.Email, true);
  text("display_name", m.DisplayName, false);
  // Written without a test, because 0 must appear here, whereas an affiliation of 0 is dropped
  // below.
  o["role"] = m.Role;
  text("kind", m.Kind, false);
  text("title", m.Title, false);
  text("phone", m.Phone, false);
  if (m.Affiliation != 0) o["affiliation"] = m.Affiliation;
  text("customer_id", m.CustomerID, false);
  text("customer_name", m.CustomerName, false);
  return o;
}

namespace internal {

// Collects the array's strings in their order and stops at the first element of another type, null
// included. For ["a", 7, "b"] it reports the number through r.Fail and returns just "a", so a
// short list can mean a failure, and the caller has to consult the reader to tell.
std::vector<std::string> ReadStrings(json::Reader& r, std::string_view key) {
  std::vector<std::string> out;
  for (const Json& item : r.Array(key)) {
    if (!item.is_string()) {
      r.Fail(Errorf("json: cannot unmarshal %s into field %s of type string", json::KindName(item),
                    key));
      // Ends the loop so that one list reports one bad element; what was gathered before it is
      // still returned.
      break;
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Like the other readers here, it returns a plain record with no error of its own. Problems are
// left in r, so a caller checks r.Err() before relying on the fields.
Account ReadAccount(json::Reader& r) {
  Account a;
  a.Picture = r.String("picture");
  a.UserID = r.String("user_id");
  a.Email = r.String("email");
  a.DisplayName = r.String("display_name");
  return a;
}

Customer ReadCustomer(json::Reader& r) {
  Customer c;
  c.ID = r.String("id");
  c.Name = r.String("name");
  c.MemberCount = r.Int32("member_count");
  c.ChannelCount = r.Int32("channel_count");
  c.CreatedAt = r.String("created_at");
  return c;
}

Workspace ReadWorkspace(json::Reader& r) {
  Workspace w;
  w.ID = r.String("id");
  w.Name = r.String("name");
  w.Slug = r.String("slug");
  w.MemberCount = r.Int32("member_count");
  // Workspace::IsAdmin needs this field and the affiliation together: role 1 with affiliation 1 is
  // an administrator, role 1 with affiliation 2 is not.
  w.Role = r.Int16("role");
  w.Affiliation = r.Int16("affiliation");
  // The null test keeps the optional empty when there is no customer. Assigning the nested result
  // unconditionally would fill it every time, and code testing for a customer would find a blank
  // one.
  if (!r.Raw("customer").is_null()) w.Customer = ReadNested<Customer>(r, "customer", ReadCustomer);
  return w;
}

// The counterpart of MemberJSON: a key renamed in one must be renamed in the other, or the field
// is lost on the way back. Here the order of the reads does not affect the result.
Member ReadMember(json::Reader& r) {
  Member m;
  m.Picture = r.String("picture");
  m.UserID = r.String("user_id");
  m.Email = r.String("email");
  m.DisplayName = r.String("display_name");
  m.Role = r.Int16("role");
  m.Kind = r.String("kind");
  m.Title = r.String("title");
  m.Phone = r.String("phone");
  m.Affiliation = r.Int16("affiliation");
  m.CustomerID = r.String("customer_id");
  m.CustomerName = r.String("customer_name");
  return m;
}

Presence ReadPresence(json::Reader& r) {
  Presence p;
  p.UserID = r.String("user_id");
  p.Presence = r.String("presence");
  p.LastSeenAt = r.String("last_seen_at");
  return p;
}

Invite ReadInvite(json::Reader& r) {
  Invite i;
  i.InviteID = r.String("invite_id");
  i.Email = r.String("email");
  i.Token = r.String("token");
  i.Affiliation = r.Int16("affiliation");
  i.Emailed = r.Bool("emailed");
  return i;
}

JoinLink ReadJoinLink(json::Reader& r) {
  JoinLink l;
  l.ID = r.String("id");
  l.Label = r.String("label");
  l.CustomerID = r.String("customer_id");
  l.CustomerName = r.String("customer_name");
  l.Token = r.String("token");
  // Int32 returns a plain number, so assigning it always sets the optional. Skipping null keeps
  // "no limit" apart from a limit of 0: null leaves MaxUses empty, while 0 is stored as 0.
  if (!r.Raw("max_uses").is_null()) l.MaxUses = r.Int32("max_uses");
  l.UseCount = r.Int32("use_count");
  l.ExpiresAt = r.String("expires_at");
  l.CreatedAt = r.String("created_at");
  return l;
}

JoinLinkPreview ReadJoinLinkPreview(json::Reader& r) {
  JoinLinkPreview p;
  p.WorkspaceName = r.String("workspace_name");
  p.CustomerName = r.String("customer_name");
  p.MemberCount = r.Int32("member_count");
  return p;
}

Channel ReadChannel(json::Reader& r) {
  Channel c;
  c.ID = r.String("id");
  c.WorkspaceID = r.String("workspace_id");
  c.Kind = r.Int16("kind");
  c.Name = r.String("name");
  c.Topic = r.String("topic");
  c.MemberCount = r.Int32("member_count");
  c.EncryptionEpoch = r.Int32("encryption_epoch");
  c.Audience = r.Int16("audience");
  c.CustomerID = r.String("customer_id");
  return c;
}

MemberDevice ReadMemberDevice(json::Reader& r) {
  MemberDevice d;
  d.UserID = r.String("user_id");
  // Device IDs are unsigned in the channel and history-sync records but signed 32-bit in the
  // backup records, so comparing the two kinds needs a deliberate conversion.
  d.DeviceID = r.Uint32("device_id");
  d.Attested = r.Bool("attested");
  return d;
}

HuddleGrant ReadHuddleGrant(json::Reader& r) {
  HuddleGrant g;
  g.Token = r.String("token");
  g.URL = r.String("url");
  g.Room = r.String("room");
  g.E2EE = r.Bool("e2ee");
  return g;
}

HistorySyncRequest ReadHistorySyncRequest(json::Reader& r) {
  HistorySyncRequest h;
  h.RequestID = r.String("request_id");
  h.RequesterUserID = r.String("requester_user_id");
  h.RequesterDeviceID = r.Uint32("requester_device_id");
  h.CreatedAt = r.String("created_at");
  h.Since = r.String("since");
  h.Limit = r.Int32("limit");
  return h;
}

// Unlike ReadHistorySyncRequest, this takes the channel from the record and reads no requester
// user, since the requesting device belongs to the signed-in user.
OwnHistorySyncRequest ReadOwnHistorySyncRequest(json::Reader& r) {
  OwnHistorySyncRequest h;
  h.RequestID = r.String("request_id");
  h.ChannelID = r.String("channel_id");
  h.RequesterDeviceID = r.Uint32("requester_device_id");
  h.Since = r.String("since");
  h.Limit = r.Int32("limit");
  h.CreatedAt = r.String("created_at");
  return h;
}

UploadForm ReadUploadForm(json::Reader& r) {
  UploadForm f;
  f.CDNKey = r.String("cdn_key");
  f.CDNNumber = r.Uint32("cdn_number");
  f.UploadURL = r.String("upload_url");
  const Json& headers = r.Raw("headers");
  // Three cases: an object is copied entry by entry, null leaves Headers empty without an error,
  // and anything else, such as an array, is reported as a failure.
  if (headers.is_object()) {
    for (const auto& [k, v] : headers.items()) {
      if (!v.is_string()) {
        r.Fail(Errorf("json: cannot unmarshal %s into field headers of type string",
                      json::KindName(v)));
        // Entries copied earlier stay in the form. With {"a":"1","b":2}, Headers holds "a" and the
        // failure concerns "b"; the expiry below is still read.
        break;
      }
      f.Headers[k] = v.get<std::string>();
    }
  } else if (!headers.is_null()) {
    r.Fail(Errorf("json: cannot unmarshal %s into field headers of type map[string]string",
                  json::KindName(headers)));
  }
  f.ExpiresAt = r.String("expires_at");
  return f;
}

BackupKey ReadBackupKey(json::Reader& r) {
  BackupKey k;
  k.Version = r.Int32("version");
  k.PublicKey = r.Base64("public_key");
  k.Statement = r.Base64("statement");
  k.CreatorSignature = r.Base64("creator_signature");
  k.OrgSignature = r.Base64("org_signature");
  k.PreviousSeedSealed = r.Base64("previous_seed_sealed");
  // Millisecond times use the 64-bit read: a signed 32-bit count of milliseconds runs out at
  // 2,147,483,647, which is under 25 days.
  k.CreatedAtMs = r.Int("created_at_ms");
  return k;
}

BackupRestore ReadBackupRestore(json::Reader& r) {
  BackupRestore b;
  b.ID = r.String("id");
  b.CreatedAtMs = r.Int("created_at_ms");
  b.UsedAtMs = r.Int("used_at_ms");
  b.DeviceID = r.Int32("device_id");
  b.GrantedBy = r.String("granted_by");
  return b;
}

BackupStatus ReadBackupStatus(json::Reader& r) {
  BackupStatus s;
  s.Enabled = r.Bool("enabled");
  s.EnabledAtMs = r.Int("enabled_at_ms");
  s.RetentionDays = r.Int32("retention_days");
  s.IncludeFiles = r.Bool("include_files");
  s.CurrentKeyVersion = r.Int32("current_key_version");
  // The element reader is handed to ReadList, so a change to ReadBackupKey also changes what a
  // status contains.
  s.Keys = ReadList<BackupKey>(r, "keys", ReadBackupKey);
  s.OrgName = r.String("org_name");
  s.RotationRecommended = r.Bool("rotation_recommended");
  s.IsAdmin = r.Bool("is_admin");
  s.IsKeyHolder = r.Bool("is_key_holder");
  s.CanWrite = r.Bool("can_write");
  s.IsWriter = r.Bool("is_writer");
  s.WriterDeviceID = r.Int32("writer_device_id");
  s.CursorMs = r.Int("cursor_ms");
  s.HasBackup = r.Bool("has_backup");
  s.Restores = ReadList<BackupRestore>(r, "restores", ReadBackupRestore);
  s.PendingRestoreGrants = r.Int("pending_restore_grants");
  return s;
}

BackupWrap ReadBackupWrap(json::Reader& r) {
  BackupWrap w;
  w.Version = r.Int32("version");
  w.SealedSeed = r.Base64("sealed_seed");
  return w;
}

// Also decodes the nested "device" object of key-holder requests and restore requests, so a key
// renamed here affects all three records.
DeviceKeys ReadDeviceKeys(json::Reader& r) {
  DeviceKeys d;
  d.UserID = r.String("user_id");
  d.DeviceID = r.Int32("device_id");
  d.IdentityKey = r.Base64("identity_key");
  d.SealingKey = r.Base64("sealing_key");
  d.SealingSignature = r.Base64("sealing_signature");
  return d;
}

// Shares several keys with ReadBackupStatus, but the key version is "key_version" here and
// "current_key_version" there.
BackupWriter ReadBackupWriter(json::Reader& r) {
  BackupWriter w;
  w.IsWriter = r.Bool("is_writer");
  w.WriterDeviceID = r.Int32("writer_device_id");
  w.CursorMs = r.Int("cursor_ms");
  w.KeyVersion = r.Int32("key_version");
  w.IncludeFiles = r.Bool("include_files");
  w.EnabledAtMs = r.Int("enabled_at_ms");
  return w;
}

BackupMember ReadBackupMember(json::Reader& r) {
  BackupMember m;
  m.UserID = r.String("user_id");
  m.Email = r.String("email");
  m.Name = r.String("name");
  m.Segments = r.Int("segments");
  // Inside BackupMember this name is a 64-bit number and hides the Bytes buffer type used by the
  // other records.
  m.Bytes = r.Int("bytes");
  m.FirstItemMs = r.Int("first_item_ms");
  m.LastItemMs = r.Int("last_item_ms");
  m.LastCommitMs = r.Int("last_commit_ms");
  m.IsMember = r.Bool("is_member");
  m.Held = r.Bool("held");
  return m;
}

BackupSegment ReadBackupSegment(json::Reader& r) {
  BackupSegment s;
  s.ID = r.String("id");
  s.Header = r.Base64("header");
  s.Kind = r.Int16("kind");
  s.Day = r.String("day");
  s.KeyVersion = r.Int32("key_version");
  s.FirstItemMs = r.Int("first_item_ms");
  s.LastItemMs = r.Int("last_item_ms");
  s.ItemCount = r.Int32("item_count");
  s.Size = r.Int("size");
  // The digest travels as base64, not hex, so 32 bytes of SHA-256 take 44 characters of text.
  s.SHA256 = r.Base64("sha256");
  return s;
}

// Each list is read separately: a bad element in "copied" cuts that list short, yet ReadStrings is
// still called for the other four.
BackupFilesResult ReadBackupFilesResult(json::Reader& r) {
  BackupFilesResult f;
  f.Copied = ReadStrings(r, "copied");
  f.Present = ReadStrings(r, "present");
  f.Missing = ReadStrings(r, "missing");
  f.OverCap = ReadStrings(r, "over_cap");
  f.Skipped = ReadStrings(r, "skipped");
  return f;
}

KeyHolder ReadKeyHolder(json::Reader& r) {
  KeyHolder k;
  k.UserID = r.String("user_id");
  k.DeviceID = r.Int32("device_id");
  k.Email = r.String("email");
  k.Name = r.String("name");
  k.DeviceName = r.String("device_name");
  k.SinceMs = r.Int("since_ms");
  return k;
}

KeyHolderRequest ReadKeyHolderRequest(json::Reader& r) {
  KeyHolderRequest k;
  k.ID = r.String("id");
  k.Email = r.String("email");
  k.Name = r.String("name");
  k.DeviceName = r.String("device_name");
  k.CreatedAtMs = r.Int("created_at_ms");
  k.Device = ReadNested<DeviceKeys>(r, "device", ReadDeviceKeys);
  return k;
}

RestoreRequest ReadRestoreRequest(json::Reader& r) {
  RestoreRequest q;
  q.ID = r.String("id");
  q.UserID = r.String("user_id");
  q.Email = r.String("email");
  q.Name = r.String("name");
  q.DeviceName = r.String("device_name");
  // The JSON key says "created_at" where the field says only "Created", so searching for one name
  // will not find the other.
  q.DeviceCreatedMs = r.Int("device_created_at_ms");
  q.CreatedAtMs = r.Int("created_at_ms");
  q.Device = ReadNested<DeviceKeys>(r, "device", ReadDeviceKeys);
  return q;
}

RestoreGrant ReadRestoreGrant(json::Reader& r) {
  RestoreGrant g;
  g.ID = r.String("id");
  g.SubjectUserID = r.String("subject_user_id");
  g.SealedKeys = r.Base64("sealed_keys");
  g.SegmentIDs = ReadStrings(r, "segment_ids");
  g.CreatedAtMs = r.Int("created_at_ms");
  g.ExpiresAtMs = r.Int("expires_at_ms");
  return g;
}

// Mirrors the key names of ReadBackupKey. The first five keys are written even when their values
// are empty; the last two appear only when set. Version 3 with no previous seed and a creation
// time of 0 therefore gives five keys.
OrderedJson WriteBackupKey(const BackupKey& k) {
  OrderedJson o = OrderedJson::object();
  o["version"] = k.Version;
  o["public_key"] = OB64(k.PublicKey);
  o["statement"] = OB64(k.Statement);
  o["creator_signature"] = OB64(k.CreatorSignature);
  o["org_signature"] = OB64(k.OrgSignature);
  if (!k.PreviousSeedSealed.empty()) o["previous_seed_sealed"] = OB64(k.PreviousSeedSealed);
  if (k.CreatedAtMs != 0) o["created_at_ms"] = k.CreatedAtMs;
  return o;
}

// Names no recipient, because the seed is wrapped for the calling device.
OrderedJson WriteBackupWrap(const BackupWrap& w) {
  OrderedJson o = OrderedJson::object();
  o["version"] = w.Version;
  o["sealed_seed"] = OB64(w.SealedSeed);
  return o;
}

// Carries the user and device the seed is wrapped for, as each wrap is for a different key-holder
// device, and has no version of its own.
OrderedJson WriteRotationWrap(const RotationWrap& w) {
  OrderedJson o = OrderedJson::object();
  o["user_id"] = w.UserID;
  o["device_id"] = w.DeviceID;
  o["sealed_seed"] = OB64(w.SealedSeed);
  return o;
}

}  // namespace internal
}  // namespace vostrel::chatapi
