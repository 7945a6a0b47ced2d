// The organisation backup's JSON calls. Object transfers are in transfers.cc.
#include "base/format.h"
#include "client/chatapi/internal.h"

namespace vostrel::chatapi {

using namespace internal;  // NOLINT

namespace {

// Fills the single {} in the pattern with the workspace id. The label travels with the value so
// that BuildPath can tell which one it is dealing with. The result can be an error, which is why
// the callers test it before they send anything.
Result<std::string> WsPath(std::string_view pattern, std::string_view workspace_id) {
  return BuildPath(pattern, {{"workspace id", workspace_id}});
}

// The same for patterns with two placeholders, filled from left to right: the workspace id first,
// then the second id under the label in what. The two ids are both plain strings, so swapping them
// would still compile.
Result<std::string> WsPath2(std::string_view pattern, std::string_view workspace_id,
                            std::string_view what, std::string_view id) {
  return BuildPath(pattern, {{"workspace id", workspace_id}, {what, id}});
}

}  // namespace

// The method and the record it returns share a name. The namespace in the return type tells them
// apart, as the bare name inside Client means the method.
Result<chatapi::BackupStatus> Client::BackupStatus(const Context& ctx,
                                                   std::string_view workspace_id) const {
  // This route ends in a slash, unlike the others here; it is part of the path that gets
  // requested.
  auto path = WsPath("/v1/workspaces/{}/backups/", workspace_id);
  // A path that cannot be built ends the call here, and its error is returned without a request
  // being made. The other methods with ids in their path do the same.
  if (!path) return path.error();
  return Fetch(*this, ctx, "GET", *path, nullptr, ReadBackupStatus);
}

// The path says "self" in place of a device id, so the caller cannot publish a key for another
// device. With no id to fill in, there is no path to build or check first.
Result<> Client::PutSealingKey(const Context& ctx, std::span<const uint8_t> public_key,
                               std::span<const uint8_t> signature) const {
  OrderedJson body = OrderedJson::object();
  // JSON has no byte type, so keys, signatures and sealed data go through OB64 on their way into a
  // body.
  body["public_key"] = OB64(public_key);
  body["signature"] = OB64(signature);
  return Do(ctx, "PUT", "/v1/devices/self/sealing-key", &body, nullptr);
}

// Sends the settings, the first key and the sealed seed in a single request, so there is no
// separate step at which backups are on but the key has yet to be sent. The answer's body is not
// decoded; the caller learns of success or failure.
Result<> Client::EnableBackups(const Context& ctx, std::string_view workspace_id,
                               const EnableBackupsRequest& request) const {
  auto path = WsPath("/v1/workspaces/{}/backups/enable", workspace_id);
  if (!path) return path.error();
  OrderedJson body = OrderedJson::object();
  body["retention_days"] = request.RetentionDays;
  body["include_files"] = request.IncludeFiles;
  body["key"] = WriteBackupKey(request.Key);
  body["sealed_seed"] = OB64(request.SealedSeed);
  return Do(ctx, "POST", *path, &body, nullptr);
}

// Both settings are sent on each call. To change one of them, the caller has to pass the current
// value of the other, or it will be overwritten with whatever was given.
Result<> Client::UpdateBackupSettings(const Context& ctx, std::string_view workspace_id,
                                      int32_t retention_days, bool include_files) const {
  auto path = WsPath("/v1/workspaces/{}/backups/settings", workspace_id);
  if (!path) return path.error();
  OrderedJson body = OrderedJson::object();
  body["retention_days"] = retention_days;
  body["include_files"] = include_files;
  return Do(ctx, "PUT", *path, &body, nullptr);
}

// Takes no user id: "mine" leaves it to the server to tell from the sign-in whose wraps to return.
// ReadList takes the "wraps" list and runs ReadBackupWrap on its entries.
Result<std::vector<BackupWrap>> Client::MyBackupWraps(const Context& ctx,
                                                      std::string_view workspace_id) const {
  auto path = WsPath("/v1/workspaces/{}/backups/wraps/mine", workspace_id);
  if (!path) return path.error();
  return Fetch(*this, ctx, "GET", *path, nullptr,
               [](json::Reader& r) { return ReadList<BackupWrap>(r, "wraps", ReadBackupWrap); });
}

Result<> Client::PutMyBackupWrap(const Context& ctx, std::string_view workspace_id,
                                 const BackupWrap& wrap) const {
  auto path = WsPath("/v1/workspaces/{}/backups/wraps/mine", workspace_id);
  if (!path) return path.error();
  // Stores one wrap per call, and the wrap is itself the body. ApproveKeyHolder differs, as it
  // puts a list under "wraps".
  OrderedJson body = WriteBackupWrap(wrap);
  return Do(ctx, "PUT", *path, &body, nullptr);
}

// Asks on behalf of the signed-in user, with no body. No request id is returned; those who decide
// on requests find them through KeyHolderRequests.
Result<> Client::RequestKeyHolder(const Context& ctx, std::string_view workspace_id) const {
  auto path = WsPath("/v1/workspaces/{}/backups/key-holder-requests", workspace_id);
  if (!path) return path.error();
  return Do(ctx, "POST", *path, nullptr, nullptr);
}

// Uses the same path as RequestKeyHolder; the method alone makes the difference, GET to list and
// POST to ask.
Result<std::vector<KeyHolderRequest>> Client::KeyHolderRequests(
    const Context& ctx, std::string_view workspace_id) const {
  auto path = WsPath("/v1/workspaces/{}/backups/key-holder-requests", workspace_id);
  if (!path) return path.error();
  return Fetch(*this, ctx, "GET", *path, nullptr, [](json::Reader& r) {
    return ReadList<KeyHolderRequest>(r, "requests", ReadKeyHolderRequest);
  });
}

// Approval carries the wraps along, so the decision and the key material for the new holder arrive
// in one request. The caller must have the wraps ready beforehand; nothing here checks that the
// list is complete or non-empty.
Result<> Client::ApproveKeyHolder(const Context& ctx, std::string_view workspace_id,
                                  std::string_view request_id,
                                  const std::vector<BackupWrap>& wraps) const {
  auto path = WsPath2("/v1/workspaces/{}/backups/key-holder-requests/{}/approve", workspace_id,
                      "request id", request_id);
  if (!path) return path.error();
  // Starting from an array makes an empty vector go out as [] and not as null. The wraps keep the
  // caller's order.
  OrderedJson list = OrderedJson::array();
  for (const auto& w : wraps) list.push_back(WriteBackupWrap(w));
  OrderedJson body = OrderedJson::object();
  body["wraps"] = std::move(list);
  return Do(ctx, "POST", *path, &body, nullptr);
}

// The counterpart of ApproveKeyHolder. It has no body, so no reason is passed along.
Result<> Client::RejectKeyHolder(const Context& ctx, std::string_view workspace_id,
                                 std::string_view request_id) const {
  auto path = WsPath2("/v1/workspaces/{}/backups/key-holder-requests/{}/reject", workspace_id,
                      "request id", request_id);
  if (!path) return path.error();
  return Do(ctx, "POST", *path, nullptr, nullptr);
}

Result<std::vector<KeyHolder>> Client::KeyHolders(const Context& ctx,
                                                  std::string_view workspace_id) const {
  auto path = WsPath("/v1/workspaces/{}/backups/key-holders", workspace_id);
  if (!path) return path.error();
  return Fetch(*this, ctx, "GET", *path, nullptr, [](json::Reader& r) {
    return ReadList<KeyHolder>(r, "key_holders", ReadKeyHolder);
  });
}

// Sends the new key together with the wraps made for it, in one request. RotationWrap has a writer
// of its own and cannot be swapped for the BackupWrap used elsewhere.
Result<int32_t> Client::RotateBackupKey(const Context& ctx, std::string_view workspace_id,
                                        const BackupKey& key,
                                        const std::vector<RotationWrap>& wraps) const {
  auto path = WsPath("/v1/workspaces/{}/backups/keys", workspace_id);
  if (!path) return path.error();
  OrderedJson list = OrderedJson::array();
  for (const auto& w : wraps) list.push_back(WriteRotationWrap(w));
  OrderedJson body = OrderedJson::object();
  body["key"] = WriteBackupKey(key);
  body["wraps"] = std::move(list);
  // The version number comes from the server's answer. A caller should use this number for the new
  // key and not work it out by adding one to the old.
  return Fetch(*this, ctx, "POST", *path, &body,
               [](json::Reader& r) { return r.Int32("version"); });
}

// A POST without a body that still returns a record: calling it makes a claim, so it should not be
// used just to look up the current writer.
Result<BackupWriter> Client::ClaimBackupWriter(const Context& ctx,
                                               std::string_view workspace_id) const {
  auto path = WsPath("/v1/workspaces/{}/backups/writer", workspace_id);
  if (!path) return path.error();
  return Fetch(*this, ctx, "POST", *path, nullptr, ReadBackupWriter);
}

// Uses POST because the keys travel in the body, where a long list does not run into limits on the
// length of a URL. An empty list is sent as it is.
Result<BackupFilesResult> Client::BackupFiles(const Context& ctx, std::string_view workspace_id,
                                              const std::vector<std::string>& cdn_keys) const {
  auto path = WsPath("/v1/workspaces/{}/backups/files", workspace_id);
  if (!path) return path.error();
  OrderedJson body = OrderedJson::object();
  body["cdn_keys"] = cdn_keys;
  return Fetch(*this, ctx, "POST", *path, &body, ReadBackupFilesResult);
}

Result<std::vector<BackupMember>> Client::BackupMembers(const Context& ctx,
                                                        std::string_view workspace_id) const {
  auto path = WsPath("/v1/workspaces/{}/backups/members", workspace_id);
  if (!path) return path.error();
  return Fetch(*this, ctx, "GET", *path, nullptr, [](json::Reader& r) {
    return ReadList<BackupMember>(r, "members", ReadBackupMember);
  });
}

Result<std::vector<BackupSegment>> Client::MemberBackupSegments(const Context& ctx,
                                                                std::string_view workspace_id,
                                                                std::string_view user_id) const {
  // The label "user id" goes with the second placeholder, so a fault there is not put down to the
  // workspace id.
  auto path =
      WsPath2("/v1/workspaces/{}/backups/members/{}/segments", workspace_id, "user id", user_id);
  if (!path) return path.error();
  return Fetch(*this, ctx, "GET", *path, nullptr, [](json::Reader& r) {
    return ReadList<BackupSegment>(r, "segments", ReadBackupSegment);
  });
}

// Returns the id of the new request. It is the same kind of id that RejectBackupRestore takes, and
// that a grant can carry to show which request it answers.
Result<std::string> Client::RequestBackupRestore(const Context& ctx,
                                                 std::string_view workspace_id) const {
  auto path = WsPath("/v1/workspaces/{}/backups/restore-requests", workspace_id);
  if (!path) return path.error();
  return Fetch(*this, ctx, "POST", *path, nullptr, [](json::Reader& r) { return r.String("id"); });
}

Result<std::vector<RestoreRequest>> Client::RestoreRequests(const Context& ctx,
                                                            std::string_view workspace_id) const {
  auto path = WsPath("/v1/workspaces/{}/backups/restore-requests", workspace_id);
  if (!path) return path.error();
  return Fetch(*this, ctx, "GET", *path, nullptr, [](json::Reader& r) {
    return ReadList<RestoreRequest>(r, "requests", ReadRestoreRequest);
  });
}

// Has no body, so the decision is sent without a reason. A request is granted through
// GrantBackupRestore, which has a path of its own.
Result<> Client::RejectBackupRestore(const Context& ctx, std::string_view workspace_id,
                                     std::string_view request_id) const {
  auto path = WsPath2("/v1/workspaces/{}/backups/restore-requests/{}/reject", workspace_id,
                      "request id", request_id);
  if (!path) return path.error();
  return Do(ctx, "POST", *path, nullptr, nullptr);
}

Result<std::vector<DeviceKeys>> Client::MemberDevicesForRestore(const Context& ctx,
                                                                std::string_view workspace_id,
                                                                std::string_view user_id) const {
  auto path =
      WsPath2("/v1/workspaces/{}/backups/members/{}/devices", workspace_id, "user id", user_id);
  if (!path) return path.error();
  return Fetch(*this, ctx, "GET", *path, nullptr, [](json::Reader& r) {
    // The entries of "devices" wrap the part that is needed: each has a "keys" object inside, and
    // ReadNested steps into it before ReadDeviceKeys runs. For {"devices":[{"keys":{...}}]} the
    // result has one element. Other fields beside "keys" are not read here.
    return ReadList<DeviceKeys>(r, "devices", [](json::Reader& d) {
      return ReadNested<DeviceKeys>(d, "keys", ReadDeviceKeys);
    });
  });
}

Result<> Client::GrantBackupRestore(const Context& ctx, std::string_view workspace_id,
                                    const GrantRequest& request) const {
  auto path = WsPath("/v1/workspaces/{}/backups/grants", workspace_id);
  if (!path) return path.error();
  OrderedJson body = OrderedJson::object();
  // Left out when empty, so a grant can be made without a prior request. An empty string would
  // instead name a request with an empty id.
  if (!request.RequestID.empty()) body["request_id"] = request.RequestID;
  body["subject_user_id"] = request.SubjectUserID;
  body["device_id"] = request.DeviceID;
  body["sealed_keys"] = OB64(request.SealedKeys);
  // Unset and empty are kept apart: without a list the field is written as null, while an empty
  // list goes out as []. The field itself is present either way. Both branches are wrapped in
  // OrderedJson because the two sides of the conditional need a common type.
  body["segment_ids"] =
      request.SegmentIDs ? OrderedJson(*request.SegmentIDs) : OrderedJson(nullptr);
  return Do(ctx, "POST", *path, &body, nullptr);
}

// Lists the grants of the signed-in user, so no user or device id is passed.
Result<std::vector<RestoreGrant>> Client::MyRestoreGrants(const Context& ctx,
                                                          std::string_view workspace_id) const {
  auto path = WsPath("/v1/workspaces/{}/backups/grants/mine", workspace_id);
  if (!path) return path.error();
  return Fetch(*this, ctx, "GET", *path, nullptr, [](json::Reader& r) {
    return ReadList<RestoreGrant>(r, "grants", ReadRestoreGrant);
  });
}

// A separate call, not a side effect of listing: MyRestoreGrants leaves a grant as it is, and the
// client has to report its use here by grant id.
Result<> Client::MarkRestoreGrantUsed(const Context& ctx, std::string_view workspace_id,
                                      std::string_view grant_id) const {
  auto path =
      WsPath2("/v1/workspaces/{}/backups/grants/{}/used", workspace_id, "grant id", grant_id);
  if (!path) return path.error();
  return Do(ctx, "POST", *path, nullptr, nullptr);
}

Result<> Client::SetBackupHold(const Context& ctx, std::string_view workspace_id,
                               std::string_view user_id, std::string_view reason) const {
  auto path =
      WsPath2("/v1/workspaces/{}/backups/members/{}/hold", workspace_id, "user id", user_id);
  if (!path) return path.error();
  // The view is copied into a string so that the body owns its text. The double braces make an
  // object with one field, and an empty reason is still sent as "".
  OrderedJson body = {{"reason", std::string(reason)}};
  return Do(ctx, "PUT", *path, &body, nullptr);
}

// Removes what SetBackupHold put in place, through the same path with DELETE. It takes no reason
// and sends no body.
Result<> Client::ReleaseBackupHold(const Context& ctx, std::string_view workspace_id,
                                   std::string_view user_id) const {
  auto path =
      WsPath2("/v1/workspaces/{}/backups/members/{}/hold", workspace_id, "user id", user_id);
  if (!path) return path.error();
  return Do(ctx, "DELETE", *path, nullptr, nullptr);
}

}  // namespace vostrel::chatapi
