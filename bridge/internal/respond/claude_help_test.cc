// The real Claude Code program, pinned in the npm lock file, run offline: every option our
// argument list uses is one it lists in its help.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "base/process.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "bridge/internal/respond/claude.h"

namespace vostrel::bridge::respond {
namespace {

using testkit::IsOk;

TEST(ClaudeCodeHelpTest, ListsEveryOptionWePass) {
  testkit::TempDir home("claude-home");
  // A home and configuration folder of its own, no updater and no telemetry: nothing of the
  // user's is read and nothing needs the network.
  auto p = Process::Start({.argv = {"node", CLAUDE_CODE_CLI, "--help"},
                           .env =
                               std::vector<std::string>{
                                   "PATH=/usr/local/bin:/usr/bin:/bin",
                                   "HOME=" + home.dir().string(),
                                   "CLAUDE_CONFIG_DIR=" + home.dir().string(),
                                   "DISABLE_AUTOUPDATER=1",
                                   "DISABLE_TELEMETRY=1",
                                   "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
                               },
                           .pipe_stdout = true});
  ASSERT_THAT(p, IsOk());
  std::string help;
  char buf[4096];
  for (;;) {
    auto n = (*p)->ReadStdout(buf);
    if (!n || *n == 0) break;
    help.append(buf, *n);
  }
  ASSERT_THAT((*p)->Wait(), IsOk());

  Claude claude;
  claude.PermissionMode = "plan";
  claude.AllowedTools = {"Read"};
  // Between them these cover every branch of the argument list.
  const std::vector<Spec> specs = {
      {.Approvals = true, .Resume = "r", .Model = "m", .Restricted = true},
      {.SessionID = "s", .NoTools = true},
  };
  std::set<std::string> options;
  for (const auto& spec : specs) {
    for (const auto& a : claude.args(spec, "/tmp/mcp.json")) {
      if (a.starts_with("--")) options.insert(a);
    }
  }
  EXPECT_EQ(options.size(), 16u);
  for (const auto& opt : options) {
    SCOPED_TRACE(opt);
    // A whole option name: "--tools" is not found inside "--allowed-tools". The permission-prompt
    // tool option is named only in the text of --permission-prompts.
    EXPECT_TRUE(std::regex_search(help, std::regex("(^|[^A-Za-z-])" + opt + "([^A-Za-z-]|$)")));
  }
}

}  // namespace
}  // namespace vostrel::bridge::respond
