#pragma once
// The dock badge: the unread count on the program's launcher icon. On Linux desktops the count
// goes out as the launcher-entry D-Bus signal that docks (Dash to Dock, Plank, the Unity and KDE
// task managers) read for the program's desktop entry.
//
// GIO headers stay in dock.cc.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"

namespace vostrel::desktop {

// The badge text for a count: empty for 0 or less, the decimal count below 100, "99+" above.
std::string DockLabel(int64_t count);

// Where the badge is shown.
class DockService {
 public:
  virtual ~DockService() = default;
  // Shows `label` on the badge; an empty label removes the badge.
  virtual Result<> SetBadge(const std::string& label) = 0;
};

// Keeps the dock's badge on the last count it showed: a count is sent only when it differs from
// the one shown, and a failed send leaves the shown count as it was so that the next report of
// the same count tries again. Safe from any thread; sends are serialised.
class DockBadge {
 public:
  // `dock` may be null (no dock here): Set then does nothing. `log` takes one debug-log line.
  DockBadge(DockService* dock, std::function<void(const std::string&)> log);

  void Set(int64_t count);

 private:
  DockService* dock_;
  std::function<void(const std::string&)> log_;
  std::mutex mu_;      // held across the send, so badge changes never cross
  int64_t shown_ = 0;  // guarded by mu_
};

struct LauncherEntryConfig {
  // The desktop entry the badge belongs to, as docks know it.
  std::string app_uri = "application://app.vostrel.Vostrel.desktop";
  // The object path the signal is sent from.
  std::string object_path = "/app/vostrel/Vostrel/LauncherEntry";
};

// The dock over the session bus: each SetBadge emits com.canonical.Unity.LauncherEntry.Update
// with the count and whether it is visible. Fails when there is no session bus.
Result<std::unique_ptr<DockService>> NewLauncherEntryDock(LauncherEntryConfig config = {});

}  // namespace vostrel::desktop
