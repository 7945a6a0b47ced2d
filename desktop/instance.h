#pragma once
// One running copy per data folder: two copies must never run the same accounts. A second start
// hands over to the copy already running (which shows its window) and ends; should the hand-over
// not be possible, the folder's lock still keeps it out.

#include <string>

#include "base/error.h"
#include "base/result.h"

namespace vostrel::desktop {

// Another copy holds the data folder.
inline const Error ErrAlreadyRunning = Error::Sentinel("instance: another copy uses this folder");

// The application id of the copy that runs on `folder` (the same for every spelling of the
// folder's path).
std::string InstanceID(const std::string& folder);

// Asks a running copy with this id to show its window. True when one took it over.
bool HandOverToRunning(const std::string& app_id);

// Takes the data folder's lock for the life of the process (the returned descriptor). Fails with
// ErrAlreadyRunning when another process holds it.
Result<int> LockDataFolder(const std::string& folder);

}  // namespace vostrel::desktop
