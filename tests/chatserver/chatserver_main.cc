// vostrel-chatserver: the project's test chat server as a program of its own, for trying the
// desktop program by hand and for the headless run. It listens on 127.0.0.1 only, keeps
// everything in memory (nothing survives it), and prints each e-mail sign-in code it would have
// mailed, marked as local. Everyone who asks for a code joins one shared workspace, "Local", and
// its channel "general", so that two people (or two accounts) have somewhere to talk. It is a
// test fixture, not a server for real use.
//
//   vostrel-chatserver        serves until SIGINT or SIGTERM
//
// Its first line on standard output is "vostrel-chatserver: listening at http://127.0.0.1:PORT".
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "tests/chatserver/server.h"

namespace {

constexpr char kUsage[] =
    "usage: vostrel-chatserver\n"
    "Runs the local test chat server on 127.0.0.1 (an ephemeral port, printed at start) until\n"
    "interrupted. Everything is kept in memory; sign-in codes are printed here instead of being\n"
    "mailed.\n";

// The shared workspace and its channel; everyone who asks for a code joins both.
struct Local {
  std::atomic<vostrel::chatserver::Server*> server{nullptr};
  std::string workspace;  // written before the server is published, read-only afterwards
  std::string channel;    // likewise

  void Join(const std::string& email) {
    vostrel::chatserver::Server* s = server.load();
    if (s == nullptr) return;
    std::string user = s->SeedUser(email);
    s->With([&](vostrel::chatserver::State& state) {
      auto& w = state.workspaces[workspace];
      if (!w.members.contains(user)) {
        w.members[user].role = 3;
        w.member_order.push_back(user);
      }
      auto& members = state.channels[channel].members;
      if (std::find(members.begin(), members.end(), user) == members.end()) {
        members.push_back(user);
      }
      return 0;
    });
  }
};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "-help" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    std::fprintf(stderr, "vostrel-chatserver: unknown argument %s\n%s", argv[i], kUsage);
    return 2;
  }

  // Taken before the server's threads start, so that only sigwait below sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::mutex out_mu;
  Local local;
  auto server = vostrel::chatserver::Server::Start({
      .on_mailed =
          [&out_mu, &local](const std::string& email, const std::string& code) {
            local.Join(email);
            std::lock_guard l(out_mu);
            std::printf("vostrel-chatserver: [local] sign-in code for %s: %s\n", email.c_str(),
                        code.c_str());
            std::fflush(stdout);
          },
  });
  if (!server) {
    std::fprintf(stderr, "vostrel-chatserver: %s\n", server.error().Text().c_str());
    return 1;
  }
  local.workspace = (*server)->SeedWorkspace("Local", "local", {});
  local.channel = (*server)->SeedChannel(local.workspace, 1, "general", {});
  local.server = server->get();
  {
    std::lock_guard l(out_mu);
    std::printf("vostrel-chatserver: listening at %s\n", (*server)->URL().c_str());
    std::printf(
        "vostrel-chatserver: local test chat server — in memory, loopback only; nothing is "
        "mailed and nothing is kept when it stops\n");
    std::printf(
        "vostrel-chatserver: everyone who signs in joins the workspace \"Local\" and its "
        "channel \"general\"\n");
    std::fflush(stdout);
  }

  int sig = 0;
  sigwait(&stop, &sig);
  (*server)->Stop();
  std::printf("vostrel-chatserver: stopped\n");
  return 0;
}
