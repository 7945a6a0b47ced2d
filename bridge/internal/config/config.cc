/*
 * Checks the responder's settings, reporting the first one that fails, and derives the WebSocket
 * address from the chat server's base URL. Both work from the object's fields alone, apart from
 * one look at the file system.
 */
#include "bridge/internal/config/config.h"

#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/format.h"

namespace vostrel::bridge::config {

Result<> Respond::Validate() const {
  if (Agent != "claude") {
    return Errorf("config: BRIDGE_RESPOND must be \"claude\", got %q", Agent);
  }
  if (Dir.empty()) {
    return Error("config: BRIDGE_RESPOND_DIR is required — the directory the agent may work in");
  }
  std::error_code ec;
  // With ec given, nothing is thrown: a missing folder sets ec and ends in the stat message,
  // before the directory test.
  auto status = std::filesystem::status(Dir, ec);
  if (ec) {
    return Wrap(Error(Sprintf("stat %s: %s", Dir, ec.message())), "config: BRIDGE_RESPOND_DIR: %w");
  }
  if (!std::filesystem::is_directory(status)) {
    return Errorf("config: BRIDGE_RESPOND_DIR %s is not a directory", Dir);
  }
  if (PermissionMode == "bypassPermissions") {
    return Error(
        "config: BRIDGE_RESPOND_PERMISSION_MODE=bypassPermissions is refused — it would let "
        "anybody who can message this co-worker run commands here");
  }
  return Ok();
}

std::string Config::WSURL() const {
  std::string_view url = ServerURL;
  std::string out;
  if (url.starts_with("https://")) {
    out = "wss://";
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    out = "ws://";
    url.remove_prefix(7);
  }
  // Without a matching prefix, out is still empty here and the URL is copied whole.
  out.append(url);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out + "/v1/ws";
}

}  // namespace vostrel::bridge::config
