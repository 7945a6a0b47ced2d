/*
 * Runs two tables of cases, one for the derived WebSocket address and one for the checks on the
 * responder's settings. The expected errors are written out in full, so a change in their wording
 * or in the order of the checks fails a case.
 */
#include "bridge/internal/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"

namespace vostrel::bridge::config {
namespace {

using testkit::HasErrorText;
using testkit::IsOk;

TEST(WSURL, Table) {
  struct Case {
    std::string server, want;
  };
  const std::vector<Case> cases = {
      {"https://chat.example.com", "wss://chat.example.com/v1/ws"},
      {"https://chat.example.com/", "wss://chat.example.com/v1/ws"},
      {"https://chat.example.com///", "wss://chat.example.com/v1/ws"},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/v1/ws"},
      {"http://127.0.0.1:8080/", "ws://127.0.0.1:8080/v1/ws"},
      {"https://example.com/chat/", "wss://example.com/chat/v1/ws"},
      // Only the scheme is rewritten: "http" elsewhere in the address stays.
      {"https://http.example.com/https://", "wss://http.example.com/https:/v1/ws"},
      // The prefix test is exact: other schemes and capitals are kept as they are.
      {"HTTPS://chat.example.com", "HTTPS://chat.example.com/v1/ws"},
      {"wss://chat.example.com/", "wss://chat.example.com/v1/ws"},
      {"chat.example.com", "chat.example.com/v1/ws"},
      {"", "/v1/ws"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    EXPECT_EQ(Config{.ServerURL = c.server}.WSURL(), c.want);
  }
}

TEST(Validate, Table) {
  testkit::TempDir tmp("config");
  const std::string dir = tmp.dir().string();
  const std::string file = tmp.Path("plain.txt");
  // The unnamed stream is destroyed at the end of this statement, so the file is written and
  // closed before a case looks at it.
  std::ofstream(file) << "x";
  // Nothing is created at this path, so the stat call itself fails.
  const std::string missing = tmp.Path("missing");

  struct Case {
    std::string name;
    Respond respond;
    std::string want_err;  // empty: valid
  };
  // Cases with two faults pin the order of the checks: "no folder" also carries the refused
  // permission mode, yet the folder's error is the one expected. "acceptEdits" passes because a
  // single exact mode is refused.
  const std::vector<Case> cases = {
      {"valid", {.Agent = "claude", .Dir = dir}, ""},
      {"valid with another permission mode",
       {.Agent = "claude", .Dir = dir, .PermissionMode = "acceptEdits"},
       ""},
      {"no agent", {.Dir = dir}, "config: BRIDGE_RESPOND must be \"claude\", got \"\""},
      {"another agent",
       {.Agent = "codex \"x\"", .Dir = dir},
       "config: BRIDGE_RESPOND must be \"claude\", got \"codex \\\"x\\\"\""},
      {"agent in capitals",
       {.Agent = "Claude", .Dir = dir},
       "config: BRIDGE_RESPOND must be \"claude\", got \"Claude\""},
      // The agent is checked first, before the folder.
      {"bad agent and no folder",
       {.Agent = "x"},
       "config: BRIDGE_RESPOND must be \"claude\", got \"x\""},
      {"no folder",
       {.Agent = "claude", .PermissionMode = "bypassPermissions"},
       "config: BRIDGE_RESPOND_DIR is required — the directory the agent may work in"},
      {"missing folder",
       {.Agent = "claude", .Dir = missing},
       "config: BRIDGE_RESPOND_DIR: stat " + missing + ": No such file or directory"},
      {"a file, not a folder",
       {.Agent = "claude", .Dir = file},
       "config: BRIDGE_RESPOND_DIR " + file + " is not a directory"},
      {"bypassing permissions",
       {.Agent = "claude", .Dir = dir, .PermissionMode = "bypassPermissions"},
       "config: BRIDGE_RESPOND_PERMISSION_MODE=bypassPermissions is refused — it would let "
       "anybody who can message this co-worker run commands here"},
  };
  for (const auto& c : cases) {
    // Adds the case's name to a failure; the EXPECT checks let the remaining cases run.
    SCOPED_TRACE(c.name);
    if (c.want_err.empty()) {
      EXPECT_THAT(c.respond.Validate(), IsOk());
    } else {
      EXPECT_THAT(c.respond.Validate(), HasErrorText(c.want_err));
    }
  }
}

}  // namespace
}  // namespace vostrel::bridge::config
