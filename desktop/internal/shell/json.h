#pragma once
// The JSON form of the front-end records (see records.h for the rules). Kept apart from
// records.h so that users of the records alone do not pull in the JSON library.

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "desktop/internal/shell/records.h"

namespace vostrel::shell {

json::OrderedJson ToJson(const User& v);
json::OrderedJson ToJson(const Customer& v);
json::OrderedJson ToJson(const BackupRestoreNote& v);
json::OrderedJson ToJson(const BackupNotice& v);
json::OrderedJson ToJson(const Workspace& v);
json::OrderedJson ToJson(const Channel& v);
json::OrderedJson ToJson(const Snapshot& v);
json::OrderedJson ToJson(const Attachment& v);
json::OrderedJson ToJson(const ScreenControl& v);
json::OrderedJson ToJson(const MessageControl& v);
json::OrderedJson ToJson(const Quote& v);
json::OrderedJson ToJson(const Forward& v);
json::OrderedJson ToJson(const Reaction& v);
json::OrderedJson ToJson(const Mention& v);
json::OrderedJson ToJson(const Message& v);
json::OrderedJson ToJson(const OutgoingFile& v);
json::OrderedJson ToJson(const SendOptions& v);
json::OrderedJson ToJson(const File& v);
json::OrderedJson ToJson(const CallRecord& v);
json::OrderedJson ToJson(const PresenceUpdate& v);
json::OrderedJson ToJson(const HuddleUpdate& v);
json::OrderedJson ToJson(const HuddleGrant& v);

// Compact JSON text of a record.
template <typename T>
std::string EncodeJson(const T& v) {
  return json::Dump(ToJson(v));
}

// Readers of what the front end sends (and of File, whose bytes go both ways). Missing keys and
// null give empty values, unknown keys are ignored; a value of the wrong type or a byte field
// that is not standard padded base64 is an error.
Result<Mention> MentionFromJson(const json::Json& j);
Result<OutgoingFile> OutgoingFileFromJson(const json::Json& j);
Result<SendOptions> SendOptionsFromJson(const json::Json& j);
Result<CallRecord> CallRecordFromJson(const json::Json& j);
Result<File> FileFromJson(const json::Json& j);

}  // namespace vostrel::shell
