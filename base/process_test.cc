#include "base/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"

namespace vostrel {
namespace {

using testkit::HasErrorText;
using testkit::IsOk;

std::string ReadAll(Process& p) {
  std::string out;
  char buf[256];
  for (;;) {
    auto n = p.ReadStdout(buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// A process that is gone, or a zombie nobody reaps (a container's first process may not).
bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, comm, state;
  stat >> pid_field >> comm >> state;
  return state == "Z";
}

// Polls for what another process does (the kernel finishes a killed process's exit on its own
// time); never a stand-in for a clock.
bool Eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 2000 && !f(); ++i) ::usleep(5000);
  return f();
}

// How the child ends, what it reads and writes, and where and with what it runs.
TEST(ProcessTest, RunsTheArgumentVectorAndReportsHowItEnded) {
  testkit::TempDir dir("process");
  struct Case {
    std::string name;
    ProcessOptions options;
    std::string input;
    std::string want_out;
    std::string want_err;  // empty: ok
  };
  std::vector<Case> cases = {
      {"arguments reach the program unparsed by a shell",
       {.argv = {"/bin/echo", "a b", "$HOME", ";", "*"}, .pipe_stdout = true},
       "",
       "a b $HOME ; *\n",
       ""},
      {"standard input is piped through",
       {.argv = {"cat"}, .pipe_stdin = true, .pipe_stdout = true},
       "line one\nline two",
       "line one\nline two",
       ""},
      {"the environment replaces ours",
       {.argv = {"/usr/bin/env"}, .env = std::vector<std::string>{"ONLY=1"}, .pipe_stdout = true},
       "",
       "ONLY=1\n",
       ""},
      {"the working folder",
       {.argv = {"/bin/pwd"}, .dir = dir.dir().string(), .pipe_stdout = true},
       "",
       dir.dir().string() + "\n",
       ""},
      {"non-zero status", {.argv = {"/bin/sh", "-c", "exit 3"}}, "", "", "exit status 3"},
      {"ended by a signal", {.argv = {"/bin/sh", "-c", "kill -9 $$"}}, "", "", "signal: killed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Process::Start(c.options);
    ASSERT_THAT(p, IsOk());
    if (c.options.pipe_stdin) {
      ASSERT_THAT((*p)->WriteStdin(c.input), IsOk());
      (*p)->CloseStdin();
    }
    if (c.options.pipe_stdout) {
      EXPECT_EQ(ReadAll(**p), c.want_out);
    }
    auto r = (*p)->Wait();
    if (c.want_err.empty()) {
      EXPECT_THAT(r, IsOk());
    } else {
      EXPECT_THAT(r, HasErrorText(c.want_err));
    }
    // A second Wait gives the same outcome without blocking.
    EXPECT_EQ((*p)->Wait().has_value(), r.has_value());
  }
}

TEST(ProcessTest, StartFailuresGiveTheSystemsReason) {
  testkit::TempDir dir("process");
  struct Case {
    std::string name;
    ProcessOptions options;
    std::string want;
  };
  std::vector<Case> cases = {
      {"not on the search path",
       {.argv = {"vostrel-no-such-program"}},
       "No such file or directory"},
      {"missing folder",
       {.argv = {"/bin/true"}, .dir = dir.Path("missing")},
       "No such file or directory"},
      {"not executable", {.argv = {dir.dir().string()}}, "Permission denied"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(Process::Start(c.options), HasErrorText(c.want));
  }
}

TEST(ProcessTest, StandardErrorIsCopiedToTheCallback) {
  std::mutex mu;
  std::string got;
  auto p = Process::Start({.argv = {"/bin/sh", "-c", "echo oops >&2; echo more >&2"},
                           .on_stderr = [&](std::string_view s) {
                             std::lock_guard l(mu);
                             got.append(s);
                           }});
  ASSERT_THAT(p, IsOk());
  ASSERT_THAT((*p)->Wait(), IsOk());
  std::lock_guard l(mu);
  EXPECT_EQ(got, "oops\nmore\n");
}

// Kill reaches the whole group: a grandchild that holds the output pipe open ends too, so the
// reader sees end of file.
TEST(ProcessTest, KillEndsTheChildAndItsGrandchildren) {
  auto p = Process::Start(
      {.argv = {"/bin/sh", "-c", "sleep 1000 & echo $!; exec sleep 1000"}, .pipe_stdout = true});
  ASSERT_THAT(p, IsOk());
  EXPECT_EQ(::getpgid((*p)->pid()), (*p)->pid());
  std::string line;
  char c;
  while ((*p)->ReadStdout(std::span(&c, 1)).value_or(0) == 1 && c != '\n') line += c;
  const pid_t grandchild = std::stoi(line);
  EXPECT_EQ(::getpgid(grandchild), (*p)->pid());
  (*p)->Kill();
  EXPECT_EQ(ReadAll(**p), "");
  EXPECT_THAT((*p)->Wait(), HasErrorText("signal: killed"));
  EXPECT_TRUE(Eventually([&] { return Gone(grandchild); }));
  (*p)->Kill();  // after reaping: nothing to reach, nothing happens
}

// Our ends of the pipes are close-on-exec: a later child does not hold an earlier child's input
// open, so closing it gives the earlier child its end of input.
TEST(ProcessTest, PipesDoNotLeakIntoOtherChildren) {
  auto first = Process::Start({.argv = {"cat"}, .pipe_stdin = true, .pipe_stdout = true});
  ASSERT_THAT(first, IsOk());
  auto second = Process::Start({.argv = {"sleep", "1000"}, .pipe_stdin = true});
  ASSERT_THAT(second, IsOk());
  (*first)->CloseStdin();
  EXPECT_EQ(ReadAll(**first), "");
  EXPECT_THAT((*first)->Wait(), IsOk());
  (*second)->Kill();
  EXPECT_THAT((*second)->Wait(), HasErrorText("signal: killed"));
}

TEST(ProcessTest, WritingToAChildThatEndedFailsWithoutASignal) {
  auto p = Process::Start({.argv = {"/bin/true"}, .pipe_stdin = true});
  ASSERT_THAT(p, IsOk());
  ASSERT_THAT((*p)->Wait(), IsOk());
  EXPECT_THAT((*p)->WriteStdin("hello\n"), HasErrorText("Broken pipe"));
  (*p)->CloseStdin();
  (*p)->CloseStdin();
  EXPECT_THAT((*p)->WriteStdin("x"), HasErrorText("Bad file descriptor"));
}

// Dropping a Process that still runs ends and reaps it.
TEST(ProcessTest, DestroyingARunningProcessKillsItsGroup) {
  pid_t pid;
  {
    auto p = Process::Start({.argv = {"sleep", "1000"}});
    ASSERT_THAT(p, IsOk());
    pid = (*p)->pid();
  }
  EXPECT_TRUE(Gone(pid));
}

}  // namespace
}  // namespace vostrel
