#pragma once
// Claude: the co-worker's Agent. Each session runs the Claude Code command-line program as a child
// process for as long as the session lives and talks to it in line-delimited JSON over its
// standard input and output. The process reaches the co-worker's MCP endpoint with a bearer token
// that is handed over in a private file, never on the command line.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "bridge/internal/respond/agent.h"

namespace vostrel::bridge::respond {

class Claude : public Agent {
 public:
  std::string Bin = {};                        // the program; empty: "claude" on the search path
  std::string Dir = {};                        // working folder when the Spec names none
  std::string Model = {};                      // model when the Spec names none; empty: none passed
  std::string PermissionMode = {};             // passed except for restricted sessions
  std::vector<std::string> AllowedTools = {};  // allowed without asking, except when restricted
  std::vector<std::string> Env = {};    // NAME=value appended to our environment for the child
  std::optional<log::Logger> Log = {};  // absent: discard
  Clock* clock = nullptr;               // waits of Close; null: the real clock

  // Starts a session. ctx is not tied to the process: it runs until Close or its own end.
  Result<std::unique_ptr<Session>> Start(const Context& ctx, const Spec& spec) override;

  // The argument list for a session whose MCP configuration is in the file mcp_config_path.
  std::vector<std::string> args(const Spec& spec, const std::string& mcp_config_path) const;
};

// The MCP configuration text: our endpoint as the only server, "vostrel", with the bearer token.
std::string mcpConfig(std::string_view url, std::string_view token);

// Keeps the last kLimit bytes written to it.
class tailBuffer {
 public:
  static constexpr size_t kLimit = 4096;
  void Write(std::string_view data);
  // The held bytes, trimmed of blanks.
  std::string String() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;  // guarded by mu_
};

// Output lines longer than this are logged and skipped.
inline constexpr size_t kMaxLineBytes = size_t{64} << 20;

}  // namespace vostrel::bridge::respond
