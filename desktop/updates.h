#pragma once
// The self-updater as the front end reaches it: the UpdateService's calls bound on the window's
// dispatcher as "UpdateService.State", ".Check", ".Install" and ".MoveToApplications", and its
// state changes sent as the event "update:state".

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "desktop/internal/updater/updater.h"
#include "desktop/internal/webshell/dispatcher.h"

namespace vostrel::desktop {

// Where the maker publishes the manifest of the newest Linux build.
inline constexpr const char* kUpdateManifestURL =
    "https://vostrel.app/download/vostrel/latest-linux.json";

struct UpdatesConfig {
  webshell::Dispatcher* dispatcher = nullptr;  // required; the calls are bound on it
  std::string manifest_url{};                  // empty (preview): no updates
  std::vector<std::string> args{};             // the program's arguments, for the new copy
  std::function<void()> quit{};                // asks the application to quit
  // Test settings passed through to the service (empty: the program's own).
  std::string executable{};
};

// Builds the service and binds its calls. Fails with the dispatcher's error when a name is
// already taken. Close the dispatcher before the service goes.
Result<std::unique_ptr<updater::UpdateService>> StartUpdates(UpdatesConfig config);

}  // namespace vostrel::desktop
