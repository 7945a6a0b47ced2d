// The vostrel program as a whole: its command line, its refusal to start on an unreadable
// registry, and the real window in preview mode under a virtual X server.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "desktop/internal/updater/updater.h"
#include "desktop/internal/webshell/window.h"

extern char** environ;

namespace vostrel::desktop {
namespace {

namespace fs = std::filesystem;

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

// Runs argv with `env` added (and DISPLAY and WAYLAND_DISPLAY removed unless given), stdout and
// stderr into `log`; returns the exit status (-1 if it did not exit).
int RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& log) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_all = env;
  for (char** e = environ; *e; ++e) {
    std::string_view v = *e;
    if (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=")) continue;
    env_all.push_back(*e);
  }
  for (const auto& e : env_all) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vostrel-program-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "config");
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Runs the program with these arguments, its per-user folders inside the test's directory and
  // no display; fills `output` with what it printed.
  int Run(const std::vector<std::string>& args, std::string* output) {
    std::vector<std::string> argv = {VOSTREL_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    fs::path log = dir_ / "out.log";
    int status =
        RunProgram(argv, {"XDG_CONFIG_HOME=" + (dir_ / "config").string(), "HOME=" + dir_.string()},
                   log.string());
    *output = ReadAll(log);
    return status;
  }

  fs::path dir_;
};

TEST_F(Program, CommandLineErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const Case cases[] = {
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"-preview", "-server"}, 2, "flag needs an argument: -server"},
      {{"-preview=perhaps"}, 2, "invalid boolean value for flag -preview: perhaps"},
      {{"-h"}, 0, "Usage of "},
      {{"-help"}, 0, "Usage of "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    std::string out;
    EXPECT_EQ(Run(c.args, &out), c.status) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    // Both print the usage with every flag's text.
    EXPECT_NE(out.find("run the shell against seeded sample data, with no server and no sign-in"),
              std::string::npos)
        << out;
  }
}

TEST_F(Program, VersionPrintsVersionAndBuildOnly) {
  std::string out;
  // Nothing else is opened: a registry that cannot be read does not matter.
  EXPECT_EQ(Run({"-version", "-root", "/proc/no/such/place"}, &out), 0) << out;
  EXPECT_EQ(out, vostrel::updater::VersionLine());
  EXPECT_THAT(out, ::testing::MatchesRegex("[^ ]+ [0-9]+\n"));
}

TEST_F(Program, UnreadableRegistryEndsTheProgramBeforeAnyWindow) {
  fs::path root = dir_ / "data";
  fs::create_directories(root);
  std::ofstream(root / "accounts.json") << "{not json";
  std::string out;
  // No display is set: reaching the window would fail differently.
  EXPECT_EQ(Run({"-root", root.string()}, &out), 1) << out;
  EXPECT_NE(out.find("accounts: parse"), std::string::npos) << out;
  // The standard log format's date and time come first.
  ASSERT_GE(out.size(), 20u);
  EXPECT_EQ(out[4], '/');
  EXPECT_EQ(out[7], '/');
  EXPECT_EQ(out[13], ':');
  EXPECT_EQ(ReadAll(root / "accounts.json"), "{not json");  // left as it was

  // The same through -db: the registry beside the database.
  fs::path db = root / "chat.db";
  EXPECT_EQ(Run({"-db", db.string()}, &out), 1) << out;
  EXPECT_NE(out.find("accounts: parse"), std::string::npos) << out;
}

TEST_F(Program, LiveModeIsRefusedClearlyUntilItIsBuilt) {
  std::string out;
  EXPECT_EQ(Run({}, &out), 1) << out;
  EXPECT_NE(out.find("start it with -preview"), std::string::npos) << out;
  // The registry was read (and made) in the per-user folder on the way.
  EXPECT_TRUE(fs::exists(dir_ / "config" / "chat" / "accounts.json"));
}

TEST_F(Program, PreviewWindowShowsTheFrontEnd) {
#if defined(__SANITIZE_THREAD__)
  // GLib, GTK, X11 and WebKit are not built with ThreadSanitizer; their own threads report
  // races the sanitizer cannot see through. The window runs in the ordinary builds.
  GTEST_SKIP() << "the window's toolkit is not instrumented for ThreadSanitizer";
#endif
  if (!OnPath("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
  ASSERT_TRUE(OnPath("dbus-run-session")) << "dbus-run-session is needed beside xvfb-run";
  fs::path png = dir_ / "window.png";
  std::vector<std::string> argv = {"xvfb-run",
                                   "-a",
                                   "-s",
                                   "-screen 0 1600x1000x24",
                                   "dbus-run-session",
                                   "--",
                                   VOSTREL_PROGRAM,
                                   "-preview",
                                   "-smoke",
                                   png.string()};
  fs::path log = dir_ / "window.log";
  int status = RunProgram(
      argv,
      {"NO_AT_BRIDGE=1", "XDG_CONFIG_HOME=" + (dir_ / "config").string(), "HOME=" + dir_.string()},
      log.string());
  std::string out = ReadAll(log);
  ASSERT_EQ(status, 0) << out;
  auto image = webshell::ReadPng(png.string());
  ASSERT_TRUE(image) << image.error().Text();
  EXPECT_EQ(image->width, 1280);
  EXPECT_EQ(image->height, 820);
  EXPECT_GT(image->CountDiffering(), 5000u);
  // Preview mode opened no registry.
  EXPECT_FALSE(fs::exists(dir_ / "config" / "chat" / "accounts.json"));
}

}  // namespace
}  // namespace vostrel::desktop
