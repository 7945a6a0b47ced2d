#pragma once
// A conversation with a reference peer script under tests/interop/ (run with node in the
// repository root): one JSON request line in, one JSON answer line out, while the script keeps
// its state between requests. The script's stderr goes to ours.
//
// Only for test and benchmark binaries (they define VOSTREL_SOURCE_DIR). A missing node or
// node_modules is an error, never a reason to skip.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/result.h"

extern char** environ;

namespace vostrel::sigproto::testing {

class NodeSessionPeer {
 public:
  // Starts `node <script>` (a path relative to the repository root).
  static Result<NodeSessionPeer> Start(std::string_view script) {
    const std::string root = VOSTREL_SOURCE_DIR;
    const std::string pkg = root + "/node_modules/@signalapp/libsignal-client/package.json";
    struct stat st {};
    if (::stat(pkg.c_str(), &st) != 0) {
      return Errorf("interop: %s is missing; install the reference peer (npm ci)", pkg);
    }
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return Errorf("interop: pipe: %s", std::strerror(errno));
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return Errorf("interop: pipe: %s", std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addchdir_np(&actions, root.c_str());
    std::string node = "node", script_arg(script);
    std::vector<char*> argv = {node.data(), script_arg.data(), nullptr};
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      ::close(in[1]);
      ::close(out[0]);
      return Errorf("interop: cannot start node (is Node.js installed?): %s", std::strerror(rc));
    }
    NodeSessionPeer p;
    p.pid_ = pid;
    p.in_ = in[1];
    p.out_ = out[0];
    return p;
  }

  NodeSessionPeer() = default;
  NodeSessionPeer(NodeSessionPeer&& o) noexcept
      : pid_(std::exchange(o.pid_, -1)),
        in_(std::exchange(o.in_, -1)),
        out_(std::exchange(o.out_, -1)),
        buffered_(std::move(o.buffered_)) {}
  NodeSessionPeer& operator=(NodeSessionPeer&& o) noexcept {
    Stop();
    pid_ = std::exchange(o.pid_, -1);
    in_ = std::exchange(o.in_, -1);
    out_ = std::exchange(o.out_, -1);
    buffered_ = std::move(o.buffered_);
    return *this;
  }
  ~NodeSessionPeer() { Stop(); }

  // Sends one request and returns the answer; an answer {"error": text} becomes that error.
  Result<nlohmann::json> Call(const nlohmann::json& request) {
    std::string line = request.dump() + "\n";
    size_t done = 0;
    while (done < line.size()) {
      ssize_t w = ::write(in_, line.data() + done, line.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return Errorf("interop: peer closed its input: %s", std::strerror(errno));
      done += static_cast<size_t>(w);
    }
    std::string answer;
    while (true) {
      if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
        answer = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        break;
      }
      char buf[65536];
      ssize_t r = ::read(out_, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return Errorf("interop: peer exited before answering %s", request.dump());
      buffered_.append(buf, static_cast<size_t>(r));
    }
    auto j = nlohmann::json::parse(answer, nullptr, false);
    if (j.is_discarded()) return Errorf("interop: peer answered %q", answer);
    if (j.is_object() && j.contains("error")) return Error(j["error"].get<std::string>());
    return j;
  }

 private:
  void Stop() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    in_ = out_ = -1;
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
};

}  // namespace vostrel::sigproto::testing
