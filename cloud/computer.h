#pragma once
// The remote control of a machine service's desktop: screenshots, display size, mouse, keyboard,
// waiting and shell commands. Machine power and the other service calls are in service.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/result.h"
#include "cloud/client.h"
#include "cloud/record.h"

namespace vostrel::cloud {

// The machine record of a service ("kubevirt_vm_svc").
struct VMConfig {
  std::string Image;
  uint64_t StorageGB = 0;                      // optional
  std::vector<std::string> SSHAuthorizedKeys;  // optional
};
const FieldList<VMConfig>& FieldsOf(const VMConfig*);

// The image whose machines carry a desktop.
inline constexpr std::string_view kDesktopImage = "ubuntu-24.04-desktop";

// True exactly when the configuration is present and its image is kDesktopImage (exact text).
bool HasDesktop(const VMConfig* config);

struct DisplaySize {
  int64_t Width = 0;
  int64_t Height = 0;
};
const FieldList<DisplaySize>& FieldsOf(const DisplaySize*);

struct CommandResult {
  std::string Output;
  int64_t ExitCode = 0;
  bool TimedOut = false;
  bool Truncated = false;
};
const FieldList<CommandResult>& FieldsOf(const CommandResult*);

// Names passed to the platform as they are ("left", "right", "middle"; "up", "down", ...).
using MouseButton = std::string;
using ScrollDirection = std::string;

class ComputerClient {
 public:
  ComputerClient(Client client, std::string workspace, std::string project, std::string env,
                 std::string service);

  // "/v1/workspaces/{w}/projects/{p}/envs/{e}/svcs/{service}/computer", each identifier escaped
  // as one segment; ErrInvalidSegment for an empty identifier, "." or "..".
  Result<std::string> path() const;

  Result<Bytes> Screenshot(const Context& ctx) const;
  Result<DisplaySize> Display(const Context& ctx) const;
  Result<> Click(const Context& ctx, int64_t x, int64_t y, const MouseButton& button) const;
  Result<> DoubleClick(const Context& ctx, int64_t x, int64_t y) const;
  Result<> MouseMove(const Context& ctx, int64_t x, int64_t y) const;
  Result<> Drag(const Context& ctx, int64_t start_x, int64_t start_y, int64_t end_x,
                int64_t end_y) const;
  Result<> Type(const Context& ctx, std::string_view text) const;
  Result<> Key(const Context& ctx, std::string_view key) const;
  Result<> Scroll(const Context& ctx, int64_t x, int64_t y, const ScrollDirection& direction,
                  int64_t amount) const;
  // Asks the machine to wait; sent as seconds with a fraction. The client itself does not sleep.
  Result<> Wait(const Context& ctx, Duration duration) const;
  // A command's failure or time-out on the machine comes back in the record, not as an error.
  // A positive time-out is sent rounded to whole seconds (half away from zero).
  Result<CommandResult> Bash(const Context& ctx, std::string_view command, Duration timeout) const;
  Result<CommandResult> Exec(const Context& ctx, std::string_view code, Duration timeout) const;

 private:
  Result<> action(const Context& ctx, std::string_view name, const Json& body) const;
  Result<CommandResult> command(const Context& ctx, std::string_view name, Json body,
                                Duration timeout) const;

  Client client_;
  std::string workspace_, project_, env_, service_;
};

}  // namespace vostrel::cloud
