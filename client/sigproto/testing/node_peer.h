#pragma once
// Runs the reference peer for interop tests and benchmarks: a Node script under tests/interop/
// that uses @signalapp/libsignal-client from the repository's node_modules. The script reads
// request lines on stdin and answers on stdout; the caller writes all requests, closes stdin and
// reads every answer.
//
// Only for test and benchmark binaries (they define VOSTREL_SOURCE_DIR). A missing node or
// node_modules is an error, never a reason to skip: CI installs both (scripts/install-deps.sh).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/result.h"

extern char** environ;

namespace vostrel::sigproto::testing {

// The repository root, where node runs.
inline std::string SourceDir() { return VOSTREL_SOURCE_DIR; }

// Fails with a clear text when the reference peer is not installed.
inline Result<> CheckNodePeer() {
  const std::string pkg = SourceDir() + "/node_modules/@signalapp/libsignal-client/package.json";
  struct stat st {};
  if (::stat(pkg.c_str(), &st) != 0) {
    return Errorf(
        "interop: %s is missing; install the reference peer with scripts/install-deps.sh "
        "(npm ci)",
        pkg);
  }
  return Ok();
}

// Runs `node <script>` (a path relative to the repository root) in the repository root, feeds it
// input on stdin and returns its stdout. Fails when node cannot be started or exits non-zero; the
// error carries the script's stderr.
inline Result<std::string> RunNodeScript(std::string_view script, std::string_view input) {
  VOSTREL_RETURN_IF_ERROR(CheckNodePeer());
  // A peer that exits early must not kill the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);

  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return Errorf("interop: pipe: %s", std::strerror(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return Errorf("interop: pipe: %s", std::strerror(errno));
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    return Errorf("interop: pipe: %s", std::strerror(errno));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  const std::string dir = SourceDir();
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::string script_arg(script);
  std::string node = "node";
  std::vector<char*> argv = {node.data(), script_arg.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    for (int fd : {in[1], out[0], err[0]}) ::close(fd);
    return Errorf("interop: cannot start node (is Node.js installed?): %s", std::strerror(rc));
  }

  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  std::string stdout_text, stderr_text;
  size_t written = 0;
  int in_fd = in[1];
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  int out_fd = out[0], err_fd = err[0];
  char buf[65536];
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        const ssize_t w = ::write(in_fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN && errno != EINTR) written = input.size();  // peer gone
        if (written == input.size()) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (fds[i].fd == out_fd ? stdout_text : stderr_text).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        ::close(fds[i].fd);
        (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Errorf("interop: node %s failed (status %d): %s", script_arg, status, stderr_text);
  }
  return stdout_text;
}

}  // namespace vostrel::sigproto::testing
