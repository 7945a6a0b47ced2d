/*
 * Tests how the path of claude is found: cutting answers out of shell output, choosing among the
 * setting, the shell's answer and the usual places, and running the login shell under a time
 * limit. Small scripts in a temporary folder take the shell's place, so the output, the exit
 * status and the hanging are under the test's control. The choosing test points HOME at an empty
 * folder and fills it step by step, so its checks depend on their order.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "base/context.h"
#include "base/testing/temp_dir.h"
#include "desktop/internal/localagent/localagent.h"

namespace vostrel::localagent {
namespace {

// The temporary stream is closed at the end of its statement, before chmod; a script still open
// for writing could not be executed. chmod sets the exact mode, whatever the umask.
void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// between searches for the marker from the end and then for the first end mark behind it. An end
// mark in front of the marker does not count, so that case gives an empty result.
TEST(Between, LastMarkerAndFirstEndAfterIt) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"__VR_CLAUDE__/usr/bin/claude__VR_END__", "/usr/bin/claude"},
      {"banner\n__VR_CLAUDE__  /a/claude \n__VR_END__\nbye", "/a/claude"},
      // Start-up files that print the markers themselves: the last block wins.
      {"__VR_CLAUDE__old__VR_END__\n__VR_CLAUDE__new__VR_END__", "new"},
      {"__VR_CLAUDE__x__VR_END__y__VR_END__", "x"},
      {"__VR_CLAUDE__no end", ""},
      {"no marker__VR_END__", ""},
      {"__VR_END____VR_CLAUDE__", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(between(c.text, "__VR_CLAUDE__"), c.want);
  }
}

TEST(ResolveClaude, SettingAloneOrShellThenCandidates) {
  testkit::TempDir dir("claude");
  // candidates() builds its first two places from the home folder, so HOME has to change before
  // resolveClaude is called.
  const std::string home = dir.Path("home");
  ::mkdir(home.c_str(), 0700);
  ::setenv("HOME", home.c_str(), 1);
  const std::string exe = dir.Path("claude");
  const std::string plain = dir.Path("plain");
  const std::string folder = dir.Path("folder");
  const std::string link = dir.Path("link");
  WriteFile(exe, "#!/bin/sh\n", 0700);
  WriteFile(plain, "not runnable", 0600);
  ::mkdir(folder.c_str(), 0755);
  ::symlink(exe.c_str(), link.c_str());
  const std::string group_only = dir.Path("group");
  // Mode 0610 has the execute bit for the group alone. executable accepts any of the three bits,
  // and the file may be empty because it is not run.
  WriteFile(group_only, "", 0610);

  EXPECT_TRUE(executable(exe));
  // stat follows the link, so the target's mode decides.
  EXPECT_TRUE(executable(link));
  EXPECT_TRUE(executable(group_only));
  EXPECT_FALSE(executable(plain));
  EXPECT_FALSE(executable(folder));
  EXPECT_FALSE(executable(dir.Path("missing")));
  EXPECT_FALSE(executable(""));

  // A setting is the only place tried, even when it names nothing runnable.
  EXPECT_EQ(resolveClaude(exe, ""), exe);
  // The shell's answer would be runnable here, yet a setting that fails gives an empty result and
  // no fallback.
  EXPECT_EQ(resolveClaude(plain, exe), "");
  EXPECT_EQ(resolveClaude(folder, exe), "");
  EXPECT_EQ(resolveClaude(dir.Path("missing"), exe), "");
  // Without one: the shell's answer, unless it is not a file (an alias definition).
  EXPECT_EQ(resolveClaude("", exe), exe);
  EXPECT_EQ(resolveClaude("", "alias claude='~/.claude/local/claude'"), "");
  // Then the candidates in the home folder.
  const std::string local = home + "/.claude/local";
  ::mkdir((home + "/.claude").c_str(), 0700);
  ::mkdir(local.c_str(), 0700);
  WriteFile(local + "/claude", "", 0700);
  // The alias text names no file, so the search moves on to the second home candidate, the one
  // that exists by now.
  EXPECT_EQ(resolveClaude("", "alias claude=x"), local + "/claude");
  ::mkdir((home + "/.local").c_str(), 0700);
  ::mkdir((home + "/.local/bin").c_str(), 0700);
  WriteFile(home + "/.local/bin/claude", "", 0700);
  // Both home candidates exist at this point, so this pins their order: .local/bin comes before
  // .claude/local.
  EXPECT_EQ(resolveClaude("", ""), home + "/.local/bin/claude");
  EXPECT_EQ(candidates().front(), home + "/.local/bin/claude");
}

// In the first case shift drops "-ilc" and eval runs the actual probe under a PATH set by the
// script, which shows that its quoting survives a shell. The other scripts ignore the probe and
// print fixed text.
TEST(LoginShell, ReadsTheMarkersWhateverTheShellPrints) {
  testkit::TempDir dir("shell");
  struct Case {
    std::string name;
    std::string script;  // a stand-in for the shell; it sees "-ilc" and the probe
    std::string claude;
    std::string path;
  } cases[] = {
      {"a real shell running the probe", "#!/bin/sh\nshift\nPATH=/x/bin:/usr/bin\neval \"$1\"\n",
       "", "/x/bin:/usr/bin"},
      {"a banner around the markers",
       "#!/bin/sh\necho 'Welcome!'\nprintf '\\n__VR_PATH__/p__VR_END__\\n__VR_CLAUDE__/c/claude"
       "__VR_END__\\n'\necho bye\n",
       "/c/claude", "/p"},
      {"markers printed twice",
       "#!/bin/sh\nprintf '__VR_PATH__old__VR_END__ __VR_CLAUDE__old__VR_END__\\n'\n"
       "printf '__VR_PATH__new__VR_END__ __VR_CLAUDE__new__VR_END__\\n'\n",
       "new", "new"},
      {"exit 1 after printing",
       "#!/bin/sh\nprintf '__VR_PATH__/p__VR_END__ __VR_CLAUDE__/c__VR_END__'\nexit 1\n", "/c",
       "/p"},
      {"an alias line",
       "#!/bin/sh\nprintf \"__VR_PATH__/p__VR_END__ __VR_CLAUDE__alias claude="
       "'x'__VR_END__\"\n",
       "alias claude='x'", "/p"},
      {"exit 1 and nothing printed", "#!/bin/sh\nexit 1\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string shell = dir.Path("sh");
    ::unlink(shell.c_str());
    // The same path is used in each round, so the old script is removed above and this one starts
    // as a new file.
    WriteFile(shell, c.script, 0700);
    // These scripts end by themselves, which closes the pipe and ends the reading; the ten seconds
    // are just an upper bound.
    auto [claude, path] = LoginShellWith(Context::Background(), shell, Seconds(10));
    // The exit status does not decide: a shell that printed its markers and then left with 1 still
    // gives both values.
    EXPECT_EQ(claude, c.claude);
    EXPECT_EQ(path, c.path);
  }
  // A shell that cannot be started yields two empty strings, the same as one that prints nothing.
  auto [claude, path] =
      LoginShellWith(Context::Background(), dir.Path("no-such-shell"), Seconds(10));
  EXPECT_EQ(claude, "");
  EXPECT_EQ(path, "");
}

TEST(LoginShell, ASilentShellWhoseChildHoldsThePipeEndsAtTheLimit) {
  testkit::TempDir dir("shell");
  const std::string shell = dir.Path("sh");
  // The shell leaves a child holding its output open, then says nothing and waits: only killing
  // the whole group at the limit ends the reading.
  WriteFile(shell, "#!/bin/sh\nsleep 600 &\nwait\n", 0700);
  // After 300 ms the guard thread finds finished unset and kills the group, sleep included. That
  // closes the last writing end of the pipe, and the read loop stops with nothing collected.
  auto [claude, path] = LoginShellWith(Context::Background(), shell, Milliseconds(300));
  EXPECT_EQ(claude, "");
  EXPECT_EQ(path, "");
}

}  // namespace
}  // namespace vostrel::localagent
