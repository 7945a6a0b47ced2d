#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "base/testing/temp_dir.h"
#include "desktop/internal/updater/updater.h"

namespace vostrel::updater {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The mode is set with chmod after writing, because a new file gets no execute bit from the
// stream. It also makes the mode exact, whatever the umask, including the set-id bits that some
// cases need.
void Write(const fs::path& p, const std::string& body, mode_t mode) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << body;
  ::chmod(p.c_str(), mode);
}

// Waits (really, briefly) for something another process does; false after 20 s.
template <typename F>
bool WaitUntil(F cond) {
  // 2000 rounds of 10 ms make up the 20 s.
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Asked once more, in case it came true during the last sleep.
  return cond();
}

TEST(VerifyBundle, TheNewExecutableMustBeSoundAndPrintTheBuild) {
  testkit::TempDir tmp("verify");
  struct Case {
    const char* name;
    std::function<void(const fs::path& exe)> make;
    const char* error;  // null: passes; else the start of the error
  };
  // Returns a function that writes the script, since the path of the executable is known only
  // inside the loop.
  auto script = [](std::string body, mode_t mode = 0755) {
    return [body, mode](const fs::path& exe) { Write(exe, "#!/bin/sh\n" + body, mode); };
  };
  // The LD_BIND_NOW script multiplies the variable by 200: set to 1 it prints the expected build,
  // unset it prints 0 and fails. The "fails" script writes to standard error, and its text must
  // still appear in the error, because both outputs go into the same pipe.
  const Case cases[] = {
      {"prints the build", script("[ \"$1\" = -version ] && echo '2.0 200'\n"), nullptr},
      {"runs with all symbols bound at start",
       script("echo \"2.0 $((${LD_BIND_NOW:-0} * 200))\"\n"), nullptr},
      {"prints another build", script("echo '2.0 201'\n"),
       "bin/vostrel -version printed \"2.0 201\", manifest says build 200"},
      {"prints the build only as part of a word", script("echo '2.0 x200'\n"),
       "bin/vostrel -version printed"},
      {"fails", script("echo 'no display' >&2; exit 1\n"),
       "bin/vostrel -version: exit status 1: no display"},
      {"not executable", script("echo '2.0 200'\n", 0644), "bin/vostrel is not executable"},
      {"set-user-id", script("echo '2.0 200'\n", 04755), "bin/vostrel is set-id"},
      {"set-group-id", script("echo '2.0 200'\n", 02755), "bin/vostrel is set-id"},
      {"a link",
       [](const fs::path& exe) {
         // The target would pass by itself, so the refusal can only come from the link.
         Write(exe.parent_path() / "real", "#!/bin/sh\necho '2.0 200'\n", 0755);
         fs::create_symlink("real", exe);
       },
       "bin/vostrel is not a regular file"},
      {"a folder", [](const fs::path& exe) { fs::create_directories(exe); },
       "bin/vostrel is not a regular file"},
      {"missing", [](const fs::path&) {}, "bin/vostrel: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path bundle = tmp.dir() / c.name / "vostrel";
    // Only bin is made here; each case decides what, if anything, stands at the executable's path.
    fs::create_directories(bundle / "bin");
    c.make(bundle / "bin" / "vostrel");
    auto r = verifyBundle(Context::Background(), bundle.string(), 200);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().Text(), ::testing::StartsWith(c.error));
    }
  }
}

TEST(VerifyBundle, TheContextEndsTheRunAndWhatItStarted) {
  testkit::TempDir tmp("verify-cancel");
  const fs::path bundle = tmp.dir() / "vostrel";
  const fs::path started = tmp.dir() / "started";
  // The child's own child holds the output pipe too: only killing the group ends the read.
  Write(bundle / "bin" / "vostrel",
        "#!/bin/sh\nsleep 300 &\ntouch '" + started.string() + "'\nwait\n", 0755);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancels from another thread, because verifyBundle blocks this one while it reads the child's
  // output.
  std::thread canceller([&, cancel = cancel] {
    // Waits for the script's file, so that the cancel hits a running child. An earlier one could
    // be caught by the check before the fork, and the group kill would go untested.
    WaitUntil([&] { return fs::exists(started); });
    cancel();
  });
  auto r = verifyBundle(ctx, bundle.string(), 200);
  canceller.join();
  ASSERT_FALSE(r);
  // The killed child also ends with a signal, but verifyBundle asks the context first and so
  // reports the cancel.
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
}

// The real relaunch shell, started by a stand-in for the running program. The recording
// executable notes its arguments and whether the stand-in had ended when it started.
TEST(RelaunchAfterExit, StartsTheNewCopyOnlyAfterWeEndThenRemovesTheFolder) {
  testkit::TempDir tmp("relaunch");
  // The space in "new place" tests the quoting of both paths in the shell script.
  const fs::path bundle = tmp.dir() / "new place" / "vostrel";
  const fs::path temp = tmp.dir() / "new place" / ".Vostrel-update-x";
  const fs::path marker = tmp.dir() / "ended";
  const fs::path record = tmp.dir() / "record";
  fs::create_directories(temp / "old" / "bin");
  // Writes the record under another name and then moves it into place, so that the test never sees
  // a half-written one once the file exists.
  Write(bundle / "bin" / "vostrel",
        "#!/bin/sh\n"
        "if [ -e '" +
            marker.string() +
            "' ]; then s=after; else s=before; fi\n"
            "{ printf '%s\\n' \"$s\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } > '" +
            record.string() +
            ".tmp'\n"
            "mv '" +
            record.string() + ".tmp' '" + record.string() + "'\n",
        0755);

  // Spaces, quotes, shell syntax and an empty argument must arrive unchanged. They would not if
  // the relaunch script pasted them into its text instead of passing them on as "$@".
  const std::vector<std::string> args = {
      "-server", "https://chat.example/a b", "it's \"quoted\"", "$HOME; rm -rf /", "", "-preview"};
  std::vector<std::string> argv_s = {VOSTREL_STAND_IN, bundle.string(), temp.string(),
                                     marker.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into argv_s, so it must be complete before they are taken; a later insert
  // could move the strings.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  char buf[16] = {0};
  ASSERT_EQ(::read(out[0], buf, 6), 6);
  EXPECT_EQ(std::string(buf, 6), "ready\n");
  ::close(out[0]);

  // The stand-in is still running: nothing may have started, nothing is removed.
  EXPECT_FALSE(fs::exists(record));
  // The shell removes the folder only after its wait has ended, so finding it here shows that the
  // shell is still waiting.
  EXPECT_TRUE(fs::exists(temp / "old"));

  ASSERT_EQ(::write(in[1], "\n", 1), 1);
  ::close(in[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  // The shell is not a child of this test, so waitpid cannot be used for it and the record file is
  // polled instead.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(record); }));
  std::string want = "after\n";
  // Brackets around each argument make the empty one and any blanks at the ends visible.
  for (const auto& a : args) want += "[" + a + "]\n";
  EXPECT_EQ(Read(record), want);
  // Polled separately, because the shell starts the new copy in the background and removes the
  // folder without waiting for it, so either can finish first.
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(temp); }));
  EXPECT_TRUE(fs::exists(bundle / "bin" / "vostrel"));
}

}  // namespace
}  // namespace vostrel::updater
