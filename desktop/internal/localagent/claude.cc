// Where Claude Code is: the person's setting, what their login shell finds, or a few usual
// places. Nothing found here is run; the path goes to the co-worker, which runs it.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/process.h"
#include "base/sync.h"
#include "base/text.h"
#include "desktop/internal/localagent/localagent.h"

namespace vostrel::localagent {

namespace {

constexpr std::string_view kEnd = "__VR_END__";
constexpr std::string_view kPathMarker = "__VR_PATH__";
constexpr std::string_view kClaudeMarker = "__VR_CLAUDE__";
// Prints the shell's PATH and where `claude` resolves, each between markers, so that whatever
// the start-up files print around them is ignored.
constexpr std::string_view kProbe =
    R"probe(printf '\n__VR_PATH__%s__VR_END__\n__VR_CLAUDE__%s__VR_END__\n' "$PATH" "$(command -v claude)")probe";
// The most of the shell's output that is kept.
constexpr size_t kMaxOutput = 1 << 20;

// $SHELL, else the password database's shell, else "/bin/sh".
std::string UserShell() {
  if (const char* s = std::getenv("SHELL"); s != nullptr && *s != '\0') return s;
  std::array<char, 4096> buf{};
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_shell != nullptr && found->pw_shell[0] != '\0') {
    return found->pw_shell;
  }
  return "/bin/sh";
}

}  // namespace

std::string between(std::string_view text, std::string_view marker) {
  size_t at = text.rfind(marker);
  if (at == std::string_view::npos) return {};
  text.remove_prefix(at + marker.size());
  size_t end = text.find(kEnd);
  if (end == std::string_view::npos) return {};
  return std::string(text::TrimSpace(text.substr(0, end)));
}

std::vector<std::string> candidates() {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  const std::string home = HomeFolder();
  if (!home.empty()) {
    out.push_back((fs::path(home) / ".local" / "bin" / "claude").string());
    out.push_back((fs::path(home) / ".claude" / "local" / "claude").string());
  }
  out.push_back("/opt/homebrew/bin/claude");
  out.push_back("/usr/local/bin/claude");
  return out;
}

bool executable(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::string resolveClaude(const std::string& setting, const std::string& shell_answer) {
  if (!setting.empty()) return executable(setting) ? setting : std::string();
  std::vector<std::string> places{shell_answer};
  for (auto& c : candidates()) places.push_back(std::move(c));
  for (const auto& p : places) {
    if (!p.empty() && executable(p)) return p;
  }
  return {};
}

std::pair<std::string, std::string> LoginShellWith(const Context& ctx, const std::string& shell,
                                                   Duration limit) {
  ProcessOptions po;
  po.argv = {shell, "-ilc", std::string(kProbe)};
  po.pipe_stdout = true;
  auto proc = Process::Start(po);
  if (!proc) return {};
  // The shell runs in a process group of its own; at the deadline the whole group is killed, so
  // a child that keeps the pipe open cannot hold the reading up either.
  auto [lctx, cancel] = WithTimeout(ctx, limit);
  Event finished;
  std::thread guard([&, lctx = lctx] {
    (void)finished.Wait(lctx);
    if (!finished.IsSet()) (*proc)->Kill();
  });
  std::string out;
  std::array<char, 4096> buf{};
  for (;;) {
    auto n = (*proc)->ReadStdout(buf);
    if (!n || *n == 0) break;
    if (out.size() < kMaxOutput) out.append(buf.data(), std::min(*n, kMaxOutput - out.size()));
  }
  // Reading ended: whatever the shell left behind goes with it.
  (*proc)->Kill();
  auto waited = (*proc)->Wait();
  finished.Set();
  cancel();
  guard.join();
  if (!waited && out.empty()) return {};
  return {between(out, kClaudeMarker), between(out, kPathMarker)};
}

std::pair<std::string, std::string> LoginShell(const Context& ctx, Duration limit) {
  return LoginShellWith(ctx, UserShell(), limit);
}

}  // namespace vostrel::localagent
