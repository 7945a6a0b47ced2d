#pragma once
// The runner's inner steps, for its own tests: the responder's settings in the node's form, and
// the computer.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/desktop/computer.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/secret.h"
#include "bridge/coworker/coworker.h"
#include "bridge/internal/config/config.h"
#include "bridge/internal/respond/features.h"

namespace vostrel::bridge::coworker {

// The responder's settings as the node takes them, with the defaults filled in.
config::Respond toConfig(const Respond& r);

// Hands each approval request of the responder on to the desktop's callback as a Permission;
// none without a callback.
respond::PermissionFunc permissionBridge(std::function<void(const Permission&)> on_permission);

// The computer and the responder's settings for it, or neither with the reason.
struct computerSetup {
  std::shared_ptr<agent::desktop::Computer> desk{};
  std::optional<respond::Computer> settings{};
  std::string reason{};
};

// Never fails: a managed computer that cannot be checked leaves the co-worker without one. The
// context bounds only the managed check (20 s at most); the computer's waits and timers run on
// `clock` (null: the real clock).
computerSetup newComputer(const Context& ctx, const std::optional<Computer>& computer,
                          std::string_view identity_url, const Secret& credential,
                          const log::Logger& log, Clock* clock = nullptr);
computerSetup newManagedComputer(const Context& ctx, const Computer& computer,
                                 std::string_view identity_url, const Secret& credential,
                                 const log::Logger& log, Clock* clock = nullptr);

}  // namespace vostrel::bridge::coworker
