/*
 * Runs WriteFileAtomic against real files in a temporary folder and compares what is left on disk
 * with what was asked for. The two table tests share one shape: a case's `before` hook plants the
 * starting state, the write runs, and Get reads the outcome back independently of the code under
 * test. One table holds writes that must succeed, the other writes that must fail with a given
 * text and step. The last test covers a path with no folder part.
 */
#include "base/file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"

namespace vostrel {
namespace {

namespace fs = std::filesystem;
using testkit::HasErrorText;

void Put(const std::string& path, const std::string& content, mode_t mode = 0644) {
  // The stream is a temporary, so it is flushed and closed when this statement ends, before chmod
  // sets the exact mode whatever the umask.
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

// A file that cannot be opened reads as "", just like an empty one, so the empty-file case relies
// on the Mode check to show that the file exists.
std::string Get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(WriteFileAtomic, LeavesTheWholeNewFilePrivateAndNoTemporaryFile) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> before;
    std::string content;
  };
  testkit::TempDir dir("file");
  const std::string outside = dir.Path("outside");
  const Case cases[] = {
      {"a new file", [](const std::string&) {}, "{\"a\": 1}\n"},
      {"an empty file", [](const std::string&) {}, ""},
      {"replacing a longer, readable file",
       [](const std::string& path) { Put(path, std::string(100000, 'o'), 0644); }, "short"},
      {"a stale temporary file left by a crash",
       [](const std::string& path) { Put(path + ".tmp", "{\"half\": ", 0644); }, "whole"},
      {"a link left at the temporary file's name",
       [&](const std::string& path) {
         Put(outside, "not ours");
         fs::create_symlink(outside, path + ".tmp");
       },
       "ours"},
      {"a large file", [](const std::string&) {}, std::string(3 << 20, 'x')},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Path("f" + std::to_string(i++) + ".json");
    c.before(path);
    ASSERT_THAT(WriteFileAtomic(path, c.content), testkit::IsOk());
    EXPECT_EQ(Get(path), c.content);
    // One case replaces a file of mode 0644, so 0600 here shows that the old file's mode is not
    // carried over.
    EXPECT_EQ(Mode(path), 0600u);
    // symlink_status does not follow links, so even a dangling link left at this name would be
    // noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".tmp")));
  }
  EXPECT_EQ(Get(outside), "not ours") << "written through the link";
}

TEST(WriteFileAtomic, FailsWithTheStepAndLeavesTheOldFile) {
  struct Case {
    const char* name;
    std::string path;
    std::function<void()> before;
    std::string error;
    WriteFileStep step;
    bool needs_unprivileged = false;  // root writes into any folder
  };
  testkit::TempDir dir("file");
  const std::string locked = dir.Path("locked");
  const std::string held = dir.Path("held.json");
  const std::string folder = dir.Path("folder");
  const std::string plain = dir.Path("plain");
  const Case cases[] = {
      {"an unwritable folder", locked + "/f.json",
       [&] {
         fs::create_directory(locked);
         Put(locked + "/f.json", "old");
         ::chmod(locked.c_str(), 0500);
       },
       "open " + locked + "/f.json.tmp: Permission denied", WriteFileStep::kWrite, true},
      {"a missing folder", dir.Path("missing/f.json"), [] {},
       "open " + dir.Path("missing/f.json.tmp") + ": No such file or directory",
       WriteFileStep::kWrite},
      {"a file where the folder should be", plain + "/f.json", [&] { Put(plain, "old"); },
       "remove " + plain + "/f.json.tmp: Not a directory", WriteFileStep::kWrite},
      {"a folder at the temporary file's name", held,
       [&] {
         Put(held, "old");
         fs::create_directories(held + ".tmp/blocker");
       },
       "remove " + held + ".tmp: Is a directory", WriteFileStep::kWrite},
      {"a folder at the file's name", folder, [&] { fs::create_directories(folder + "/inside"); },
       "rename " + folder + ".tmp: Is a directory", WriteFileStep::kReplace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_unprivileged && ::geteuid() == 0) continue;
    c.before();
    // Taken after `before` but ahead of the write. Only the unwritable folder and the blocked
    // temporary name start with a regular file, so only they have old content to compare.
    const bool had_file = fs::is_regular_file(c.path);
    auto r = WriteFileAtomic(c.path, "new");
    EXPECT_THAT(r, HasErrorText(c.error));
    ASSERT_FALSE(r);
    const WriteFileStep* step = As<WriteFileStep>(r.error());
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(*step, c.step);
    if (had_file) {
      EXPECT_EQ(Get(c.path), "old");
    }
  }
  ::chmod(locked.c_str(), 0700);
}

TEST(WriteFileAtomic, AFileInTheWorkingFolder) {
  testkit::TempDir dir("file");
  const fs::path was = fs::current_path();
  fs::current_path(dir.dir());
  auto r = WriteFileAtomic("plain.json", "text");
  // The working folder belongs to the whole process, so it is put back before the ASSERT, which
  // leaves the test at once on failure.
  fs::current_path(was);
  ASSERT_THAT(r, testkit::IsOk());
  EXPECT_EQ(Get(dir.Path("plain.json")), "text");
}

}  // namespace
}  // namespace vostrel
