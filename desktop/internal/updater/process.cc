// The two child processes of the updater: the new copy's "-version" check and the shell that
// starts the new copy once this process has ended.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "desktop/internal/updater/updater.h"

extern char** environ;

namespace vostrel::updater {

namespace fs = std::filesystem;

namespace {

// Output kept of the "-version" run.
constexpr size_t kMaxOutput = 4096;

// The script of the relaunch shell. $1 is the temporary folder, $2 the new executable, the rest
// are the program's arguments. Descriptor 3 is the pipe whose end of file says we have exited.
constexpr const char* kRelaunchScript =
    "t=$1; b=$2; shift 2; "
    "/usr/bin/timeout 60 /bin/cat <&3 >/dev/null; s=$?; exec 3<&-; "
    "if [ \"$s\" -eq 0 ]; then \"$b\" \"$@\" </dev/null & fi; "
    "rm -rf -- \"$t\"";

std::vector<char*> Pointers(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<> verifyBundle(const Context& ctx, const std::string& bundle, int64_t build) {
  const std::string exe = (fs::path(bundle) / "bin" / "vostrel").string();
  struct stat st {};
  if (::lstat(exe.c_str(), &st) != 0) {
    return Error(Sprintf("bin/vostrel: %s", std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) return Error("bin/vostrel is not a regular file");
  if ((st.st_mode & (S_ISUID | S_ISGID)) != 0) return Error("bin/vostrel is set-id");
  if ((st.st_mode & S_IXUSR) == 0 || ::access(exe.c_str(), X_OK) != 0) {
    return Error("bin/vostrel is not executable");
  }
  if (auto err = ctx.Err(); !err) return err.error();

  // Everything the child needs is made before the fork.
  std::vector<std::string> args = {exe, "-version"};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "LD_BIND_NOW=", 12) != 0) env.emplace_back(*e);
  }
  env.emplace_back("LD_BIND_NOW=1");
  auto argv = Pointers(args);
  auto envp = Pointers(env);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Error(Sprintf("pipe: %s", std::strerror(errno)));
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return Error(Sprintf("fork: %s", std::strerror(e)));
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::close_range(3, ~0U, 0);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // either side may win the race; both ask for the same group
  ::close(out[1]);
  CancelHook hook = ctx.OnCancel([pid] { ::kill(-pid, SIGKILL); });

  std::string output;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t keep =
        std::min(static_cast<size_t>(n), kMaxOutput - std::min(kMaxOutput, output.size()));
    output.append(buf, keep);
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  hook.Reset();
  if (auto err = ctx.Err(); !err) return err.error();
  std::string trimmed(text::TrimSpace(output));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string how = WIFEXITED(status) ? Sprintf("exit status %d", WEXITSTATUS(status))
                                        : Sprintf("signal %d", WTERMSIG(status));
    return Error(Sprintf("bin/vostrel -version: %s: %s", how, trimmed));
  }
  // The line is "<version> <build>".
  std::string_view line = trimmed;
  if (size_t nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
  size_t sp = line.find_last_of(" \t");
  std::string_view word = sp == std::string_view::npos ? line : line.substr(sp + 1);
  int64_t got = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), got);
  if (sp == std::string_view::npos || ec != std::errc() || end != word.data() + word.size() ||
      got != build) {
    return Error(Sprintf("bin/vostrel -version printed %q, manifest says build %d",
                         std::string(line), build));
  }
  return Ok();
}

Result<> relaunchAfterExit(const std::string& bundle, const std::string& temp_dir,
                           const std::vector<std::string>& args) {
  std::vector<std::string> sh = {"/bin/sh",       "-c",
                                 kRelaunchScript, "sh",
                                 temp_dir,        (fs::path(bundle) / "bin" / "vostrel").string()};
  sh.insert(sh.end(), args.begin(), args.end());
  auto argv = Pointers(sh);

  // The read end goes to the shell as descriptor 3; the write end stays with us alone (closed on
  // exec, so no program we start holds it) until this process ends.
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Error(Sprintf("relaunch: pipe: %s", std::strerror(errno)));
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(p[0]);
    ::close(p[1]);
    return Error(Sprintf("relaunch: fork: %s", std::strerror(e)));
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    // Signals we block or ignore would otherwise carry over to the new copy.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    if (p[0] == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else if (::dup2(p[0], 3) < 0) {
      ::_exit(127);
    }
    ::close_range(4, ~0U, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(p[0]);
  // p[1] is kept open on purpose: the shell waits for its end, which comes with our exit.
  return Ok();
}

}  // namespace vostrel::updater
