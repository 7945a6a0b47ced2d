// The loopback bridge in a real browser: headless Chromium opens the bridge's address and runs
// testdata/bridge-page, which calls through window.vostrel (the runtime the bridge injects),
// listens to events over the WebSocket, and reports what it saw with Test.Report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/sync.h"
#include "desktop/internal/webshell/bridge.h"
#include "desktop/internal/webshell/testing/bridge_page_files.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn below so that the
// browser inherits the test's environment.
extern char** environ;

namespace vostrel::webshell {
namespace {

// Returns the first executable match, or an empty string when there is none. The order of names
// outranks the order of directories: "chromium" in /bin is chosen before "chromium-browser" in
// /usr/bin.
std::string FindProgram(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
      std::string path = std::string(dir) + "/" + name;
      if (access(path.c_str(), X_OK) == 0) return path;
    }
  }
  return "";
}

// A browser process in its own process group, killed with the whole group when destroyed.
class Browser {
 public:
  Browser(const std::string& program, const std::string& url, const std::string& profile) {
    std::vector<std::string> argv = {program,
                                     "--headless=new",
                                     "--no-sandbox",  // the tests run as root in a container
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--disable-extensions",
                                     "--user-data-dir=" + profile,
                                     url};
    // posix_spawn takes a null-terminated array of mutable char pointers. These point into the
    // strings of argv, so argv must not change or go away before the spawn.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child lead a new group whose id is its own pid. The destructor depends on
    // this to reach the browser's helper processes without hitting the test itself.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // posix_spawn returns an error number and leaves the pid unspecified on failure, so it is
    // reset to 0, which started() and the destructor read as no process.
    if (posix_spawn(&pid_, program.c_str(), &actions, &attr, args.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  ~Browser() {
    if (pid_ <= 0) return;
    // A negative pid signals the whole process group. The waitpid that follows reaps the group's
    // leader, so no zombie is left and the browser process has ended before its profile directory
    // is removed.
    kill(-pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
};

TEST(BridgeInBrowser, PageCallsAndReceivesEventsThroughTheInjectedRuntime) {
  std::string chromium = FindProgram({"chromium", "chromium-browser"});
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";

  auto dispatcher = Dispatcher::New();
  // Carries the page's report from the thread that runs the bound call to the test thread waiting
  // in Pop.
  Slot<Json> report;
  ASSERT_TRUE((dispatcher->Bind<std::string, int>(
      "Test.Echo", [](const Context&, std::string s, int n) -> Result<Json> {
        return Json{{"s", s}, {"n", n}};
      })));
  ASSERT_TRUE(dispatcher->Bind<>("Test.Fail", [](const Context&) -> Result<Json> {
    return Error("Wrong passphrase. Try again.");
  }));
  ASSERT_TRUE(dispatcher->Bind<int>("Test.Tick", [&](const Context&, int n) -> Result<Json> {
    // The event is emitted while the call is still running. It travels over the WebSocket and the
    // call's null result over HTTP, so the page can't rely on which arrives first.
    dispatcher->Emit("test:tick", Json{{"n", n}});
    return Json(nullptr);
  }));
  ASSERT_TRUE(dispatcher->Bind<Json>("Test.Report", [&](const Context&, Json r) -> Result<Json> {
    (void)report.TryPush(std::move(r));
    return Json(nullptr);
  }));
  Assets assets(testing::BridgePageFiles());
  auto bridge = Bridge::Start({.dispatcher = dispatcher.get(), .assets = &assets});
  ASSERT_TRUE(bridge) << bridge.error().Text();

  // The pid in the name keeps test processes running at the same time from sharing a browser
  // profile.
  auto profile =
      std::filesystem::temp_directory_path() / ("webshell-browser-" + std::to_string(getpid()));
  std::filesystem::create_directories(profile);
  // Declared outside the block so that the report outlives the browser, which is killed at the
  // block's end, before the bridge and the dispatcher close.
  Json got;
  {
    Browser browser(chromium, (*bridge)->OpenURL(), profile.string());
    ASSERT_TRUE(browser.started());
    // A generous bound for a cold browser start; the page reports as soon as it is done.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(90));
    auto r = report.Pop(ctx);
    cancel();
    ASSERT_TRUE(r) << "the page did not report";
    got = std::move(*r);
  }
  (*bridge)->Close();
  dispatcher->Close();
  std::filesystem::remove_all(profile);

  // Printing the whole report on failure shows what the page recorded before it crashed.
  EXPECT_FALSE(got.contains("crashed")) << got.dump();
  EXPECT_EQ(got["runtimeFirst"], "/__vostrel/runtime.js");
  EXPECT_EQ(got["echo"], (Json{{"value", {{"s", "a"}, {"n", 2}}}}));
  EXPECT_EQ(got["fail"], (Json{{"error", "Wrong passphrase. Try again."}}));
  // Test.Echo is bound with two parameters, a string and an int, so one argument is refused before
  // the handler runs. The page sees the dispatcher's sentence just as it sees the handler's own
  // error from Test.Fail.
  EXPECT_EQ(got["badArgs"], (Json{{"error", "webshell: Test.Echo takes 2 argument(s), got 1"}}));
  EXPECT_EQ(got["unknown"], (Json{{"error", "webshell: unknown call \"Nope.Nope\""}}));
  EXPECT_EQ(got["tickPayload"], (Json{{"n", 1}}));
  // Together these two show that unsubscribing removes one listener only: the removed one counts 0
  // further events while the other still counts 1.
  EXPECT_EQ(got["afterUnsubscribe"], 0);
  EXPECT_EQ(got["otherStillSubscribed"], 1);
}

}  // namespace
}  // namespace vostrel::webshell
