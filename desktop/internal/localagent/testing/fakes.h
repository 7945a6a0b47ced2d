#pragma once
// Test doubles for the local-agent manager: a home folder with a stand-in for Claude Code, a
// co-worker that records what it is asked, and the sentence a failed operation carries for people.

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "base/testing/temp_dir.h"
#include "desktop/internal/localagent/localagent.h"
#include "desktop/internal/uierr/uierr.h"

namespace vostrel::localagent::testing {

// Paths inside a test's temporary directory.
struct FakeHome {
  std::string home;     // HOME points here
  std::string project;  // a folder in home, for the co-worker's settings
  std::string claude;   // an executable script that does nothing, for Claude Code
};

// Makes home, project and claude inside `dir` and sets HOME for the rest of the process.
inline FakeHome MakeFakeHome(const testkit::TempDir& dir) {
  FakeHome fake{.home = dir.Path("home"), .project = "", .claude = dir.Path("claude")};
  fake.project = fake.home + "/project";
  std::filesystem::create_directories(fake.project);
  ::setenv("HOME", fake.home.c_str(), 1);
  std::ofstream(fake.claude) << "#!/bin/sh\n";
  ::chmod(fake.claude.c_str(), 0700);
  return fake;
}

// The sentence a failed operation carries for people ("" when it carries none).
inline std::string SentenceOf(const std::optional<Error>& err) {
  if (!err) return "";
  const uierr::Error* e = uierr::Find(*err);
  return e != nullptr ? e->Msg : "";
}

// A co-worker that only records what it is asked; the test drives its requests and its end.
class FakeRunner : public Runner {
 public:
  explicit FakeRunner(bridge::coworker::Config cfg) : config(std::move(cfg)) {}

  Result<> Close() override {
    closes.fetch_add(1);
    done.Set();
    return Ok();
  }
  bool Decide(const std::string& id, bool allow) override {
    std::lock_guard lock(mu);
    decided.emplace_back(id, allow);
    return known.erase(id) > 0;
  }
  const Event& Done() override { return done; }
  std::string Name(const Context&) override { return name; }
  bridge::coworker::Status Status() override {
    std::lock_guard lock(mu);
    return status;
  }
  // Asks the owners for leave to use a tool, as the co-worker does.
  void Ask(const std::string& id, const std::string& tool, const std::string& preview,
           TimePoint expires) {
    {
      std::lock_guard lock(mu);
      known.insert(id);
    }
    config.OnPermission(bridge::coworker::Permission{
        .ID = id, .ChannelID = "ch-1", .Tool = tool, .Preview = preview, .Expires = expires});
  }
  // Ends the run by itself with this error.
  void End(std::optional<Error> err) {
    {
      std::lock_guard lock(mu);
      status.Err = std::move(err);
    }
    done.Set();
  }

  bridge::coworker::Config config;
  std::string name = "Robin";
  std::atomic<int> closes{0};
  Event done;
  std::mutex mu;
  bridge::coworker::Status status{.Email = "robin@example.com",
                                  .Connected = true};   // guarded by mu
  std::set<std::string> known{};                        // requests still open; guarded by mu
  std::vector<std::pair<std::string, bool>> decided{};  // guarded by mu
};

}  // namespace vostrel::localagent::testing
