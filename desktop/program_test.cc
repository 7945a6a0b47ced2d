// The vostrel program as a whole: its command line, its refusal to start on an unreadable
// registry, and the real window in preview mode under a virtual X server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/internal/webshell/testing/headless.h"
#include "desktop/internal/webshell/window.h"

namespace vostrel::desktop {
namespace {

namespace fs = std::filesystem;

using webshell::testing::Headless;
using webshell::testing::HeadlessMissing;
using webshell::testing::ReadAll;

// Runs argv with `env` added and no display of the caller's, output into `log`.
int RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const fs::path& log) {
  return webshell::testing::RunProgram(argv, log.string(), {.env = env, .drop_display = true});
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
    int status = RunProgram(
        argv, {"XDG_CONFIG_HOME=" + (dir_ / "config").string(), "HOME=" + dir_.string()}, log);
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

TEST_F(Program, LiveModeBuildsTheAppWhereTheFlagsSayBeforeTheWindow) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    fs::path registry;
  };
  const Case cases[] = {
      {"per-user folder", {}, dir_ / "config" / "chat" / "accounts.json"},
      {"root", {"-root", (dir_ / "data").string()}, dir_ / "data" / "accounts.json"},
      {"beside the database",
       {"-db", (dir_ / "elsewhere" / "chat.db").string()},
       dir_ / "elsewhere" / "accounts.json"},
  };
  fs::create_directories(dir_ / "elsewhere");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    // No display: the App is made (with its registry), then the window cannot open.
    EXPECT_EQ(Run(c.args, &out), 1) << out;
    EXPECT_TRUE(fs::exists(c.registry)) << out;
  }
}

TEST_F(Program, PreviewWindowShowsTheFrontEnd) {
#if defined(__SANITIZE_THREAD__)
  // GLib, GTK, X11 and WebKit are not built with ThreadSanitizer; their own threads report
  // races the sanitizer cannot see through. The window runs in the ordinary builds.
  GTEST_SKIP() << "the window's toolkit is not instrumented for ThreadSanitizer";
#endif
  if (auto missing = HeadlessMissing()) GTEST_SKIP() << *missing;
  fs::path png = dir_ / "window.png";
  fs::path log = dir_ / "window.log";
  int status =
      RunProgram(Headless({VOSTREL_PROGRAM, "-preview", "-smoke", png.string()}),
                 {"XDG_CONFIG_HOME=" + (dir_ / "config").string(), "HOME=" + dir_.string()}, log);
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
