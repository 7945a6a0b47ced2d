#pragma once
// Organisation backups as the account takes part in them: the statuses the backup loop caches,
// the notice a workspace shows, and the member export's two files.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "client/backupsync/backupsync.h"
#include "desktop/internal/shell/records.h"
#include "proto/backup/v1/records.h"

namespace vostrel::app {

// The text a workspace's notice carries while its key chain does not check out.
inline constexpr std::string_view kBackupKeyProblem =
    "The organisation's backup key changed in a way this device cannot verify. Nothing is being "
    "backed up from here until an admin checks it.";

// The statuses of one pass of the backup loop, by workspace id.
struct BackupStatuses {
  std::map<std::string, backupsync::Status, std::less<>> by_workspace;
};

// What the settings view lists for one workspace. The lists are filled only for admins (the
// requests only for admins who hold the key) and stay empty when their fetch fails.
struct BackupOverview {
  bool Enabled = false;                                     // "enabled"
  std::optional<shell::BackupNotice> Notice{};              // "notice", left out when absent
  bool RotationRecommended = false;                         // "rotationRecommended"
  std::vector<chatapi::KeyHolder> KeyHolders{};             // "keyHolders"
  std::vector<chatapi::KeyHolderRequest> HolderRequests{};  // "holderRequests"
  std::vector<chatapi::RestoreRequest> RestoreRequests{};   // "restoreRequests"
  std::vector<chatapi::BackupMember> Members{};             // "members"
};

// The overview as the front end reads it: the four lists always present (empty arrays when not
// fetched), their elements with the chat server's own keys.
json::OrderedJson ToJson(const BackupOverview& v);

// The notice for a workspace: none without a status or while backups are off.
std::optional<shell::BackupNotice> backupNotice(const backupsync::Status* status);

// The engine's and the server's refusals as sentences the person can act on; anything else is
// returned unchanged.
Error backupErr(Error err);

// The frames as one JSON array (the standard protocol-buffer JSON mapping of each frame, two
// blanks of indent per level), written to `path` with permissions 0600.
Result<> writeFramesJSON(const std::string& path, std::span<const backuppb::Frame> frames);

// The frames as one readable HTML page, grouped by conversation and in time order within each.
// Every text that came from a person is HTML-escaped.
std::string transcript(std::span<const backuppb::Frame> frames);

}  // namespace vostrel::app
