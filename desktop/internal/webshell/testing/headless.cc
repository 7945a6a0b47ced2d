/*
 * Starts programs for tests with a chosen environment and a log file, and tells whether the tools
 * for a virtual display are present. Headless prefixes a command with the launcher, StartProgram
 * spawns it without waiting, and RunProgram adds the wait and turns the outcome into one number.
 */
#include "desktop/internal/webshell/testing/headless.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>

extern char** environ;

namespace vostrel::webshell::testing {
namespace {

// Walks the colon-separated directories: "/usr/bin:/bin" gives "/usr/bin", then start moves to 9
// and gives "/bin", where no colon is left and the loop ends. Empty entries are skipped.
bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    std::string dir =
        dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return false;
}

}  // namespace

std::optional<std::string> HeadlessMissing() {
  for (const char* tool : {"Xvfb", "dbus-run-session"}) {
    if (!OnPath(tool)) return std::string(tool) + " is not installed";
  }
  return std::nullopt;
}

std::vector<std::string> Headless(const std::vector<std::string>& argv) {
  std::vector<std::string> out = {"bash", VOSTREL_HEADLESS_LAUNCHER};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

pid_t StartProgram(const std::vector<std::string>& argv, const std::string& log,
                   const RunOptions& options) {
  std::vector<std::string> env_all = options.env;
  for (char** e = environ; *e; ++e) {
    std::string_view v = *e;
    // The name keeps its '=', so "DISPLAY=:0" gives "DISPLAY=" and cannot match a longer name.
    // Without a '=', npos + 1 wraps to 0 and the name is empty.
    std::string_view name = v.substr(0, v.find('=') + 1);
    if (options.drop_display && (name == "DISPLAY=" || name == "WAYLAND_DISPLAY=")) continue;
    bool replaced = false;
    for (const auto& mine : options.env) {
      replaced = replaced || mine.substr(0, mine.find('=') + 1) == name;
    }
    if (!replaced) env_all.push_back(*e);
  }
  // These arrays borrow the strings' storage, so argv and env_all must stay unchanged until the
  // spawn returns.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env_all) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Duplicating the descriptor, rather than opening the log twice, gives both streams one file
  // offset, so neither overwrites the other.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int RunProgram(const std::vector<std::string>& argv, const std::string& log,
               const RunOptions& options) {
  const pid_t pid = StartProgram(argv, log, options);
  if (pid < 0) return -1;
  int status = 0;
  // A program ended by a signal has no exit status and gives -1 as well.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace vostrel::webshell::testing
