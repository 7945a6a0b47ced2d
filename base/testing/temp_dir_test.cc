/*
 * Checks both ends of a directory's life: objects with the same prefix get different directories,
 * the tree is gone after the scope ends, and construction aborts with a named cause when TMPDIR is
 * unusable. The failure cases set TMPDIR through a guard that restores the earlier state.
 */
#include "base/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace vostrel::testkit {
namespace {

namespace fs = std::filesystem;

// Sets TMPDIR for the life of the object.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::string& value) {
    // The old value is copied before setenv can invalidate getenv's pointer. An empty old_ means
    // the variable was unset, which differs from being set to "".
    if (const char* old = getenv("TMPDIR")) old_ = old;
    setenv("TMPDIR", value.c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (old_) {
      setenv("TMPDIR", old_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(TempDirTest, MakesAFreshDirectoryAndRemovesItWithItsContents) {
  fs::path kept;
  {
    TempDir a("kit");
    TempDir b("kit");
    kept = a.dir();
    EXPECT_NE(a.dir(), b.dir());
    EXPECT_TRUE(fs::is_directory(a.dir()));
    EXPECT_EQ(a.dir().parent_path(), fs::temp_directory_path());
    EXPECT_EQ(a.dir().filename().string().rfind("vostrel-kit-", 0), 0u) << a.dir();
    EXPECT_EQ(a.Path("x.db"), (a.dir() / "x.db").string());
    fs::create_directory(a.dir() / "sub");
    std::ofstream(a.Path("sub/file")) << "data";
  }
  EXPECT_FALSE(fs::exists(kept));
}

// Without a directory a test would write its files wherever it runs; it stops instead, naming
// the cause.
TEST(TempDirDeathTest, StopsWhenTheDirectoryCannotBeMade) {
  // This style executes the test binary again for each death check instead of only forking.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir scratch("kit");
  const std::string file = scratch.Path("not-a-directory");
  std::ofstream(file) << "x";
  struct Case {
    std::string tmpdir;
    std::string message;
  };
  // A regular file already fails the directory check in temp_directory_path; /proc passes it, so
  // there it is mkdtemp that fails.
  const Case cases[] = {
      {file, "TempDir: cannot find the temporary directory"},
      {"/proc", "TempDir: cannot create /proc/vostrel-kit-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpdir);
    ScopedTmpdir env(c.tmpdir);
    EXPECT_DEATH({ TempDir t("kit"); }, c.message);
  }
}

}  // namespace
}  // namespace vostrel::testkit
