// The system browser: xdg-open started directly (no shell), so the address is one argument
// whatever it holds.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "desktop/internal/zavauth/zavauth.h"

extern char** environ;

namespace vostrel::zavauth {

namespace {
std::mutex started_mu;
std::vector<pid_t> started;  // guarded by started_mu: browsers started and not yet reaped
}  // namespace

bool openBrowser(const std::string& url) {
  if (url.empty() || url.front() == '-') return false;  // never an option of xdg-open
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = "xdg-open";
  std::string arg = url;
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  // Not waited for: xdg-open may stay until the browser ends. Earlier ones that have ended are
  // reaped now, so finished children do not pile up.
  {
    std::lock_guard lock(started_mu);
    started.push_back(pid);
    std::erase_if(started, [](pid_t p) { return ::waitpid(p, nullptr, WNOHANG) != 0; });
  }
  return true;
}

}  // namespace vostrel::zavauth
