/*
 * Checks how an installed copy is recognised, how its version file is read, which folder is
 * offered for applications and what the desktop entry contains. Most tests run a table of cases
 * against real files in a temporary folder, with SCOPED_TRACE naming the case that failed. Cases
 * that share a path either reset it or overwrite it, so their order does not change the results.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/testing/temp_dir.h"
#include "desktop/internal/updater/updater.h"

namespace vostrel::updater {
namespace {

namespace fs = std::filesystem;

void Write(const fs::path& p, const std::string& body) {
  // The stream below does not create folders, so the parents have to be there first. It is a
  // temporary, closed at the end of its statement, so the body is on disk when the function
  // returns.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << body;
}

TEST(BundleOf, AcceptsOnlyBinVostrelOfAVostrelFolder) {
  struct Case {
    const char* exe;
    const char* bundle;
  };
  // Each refused path breaks the expected layout in one place, apart from the distribution path,
  // whose bin folder lies in "usr". The paths need not exist, since bundleOf only looks at their
  // text.
  const Case cases[] = {
      {"/opt/vostrel/bin/vostrel", "/opt/vostrel"},
      {"/home/a b/.local/opt/vostrel/bin/vostrel", "/home/a b/.local/opt/vostrel"},
      {"/usr/bin/vostrel", ""},           // a distribution package
      {"/opt/vostrel/vostrel", ""},       // not in bin
      {"/opt/Vostrel/bin/vostrel", ""},   // folder of another name
      {"/opt/vostrel/bin/vostrel2", ""},  // another program
      {"vostrel/bin/vostrel", ""},        // relative
      {"/opt/vostrel/sbin/vostrel", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    EXPECT_EQ(bundleOf(c.exe), c.bundle);
  }
}

TEST(ReadBundleVersion, ReadsVersionAndPlainDecimalBuild) {
  testkit::TempDir tmp("bundle");
  struct Case {
    const char* name;
    const char* body;  // null: no file
    std::string version;
    int64_t build;
  };
  // The refused builds fail in different ways: "12a" leaves a letter unread, the twenty-digit
  // number does not fit in 64 bits, and 1.5 is a JSON number but no integer. In these cases the
  // version must still come through.
  const Case cases[] = {
      {"number", R"({"version":"1.4.2","build":1042})", "1.4.2", 1042},
      {"text with white space", R"({"version":" 1.4.2\n","build":" 1042 "})", "1.4.2", 1042},
      {"dotted build", R"({"version":"1.4.2","build":"1.4.2"})", "1.4.2", 0},
      {"build with letters", R"({"version":"1","build":"12a"})", "1", 0},
      {"build too large", R"({"version":"1","build":"99999999999999999999"})", "1", 0},
      {"fraction", R"({"version":"1","build":1.5})", "1", 0},
      {"no build", R"({"version":"1"})", "1", 0},
      {"not json", "version=1", "", 0},
      {"no file", nullptr, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case, so that a version.json written earlier cannot answer for the "no
    // file" case.
    fs::path bundle = tmp.dir() / c.name / "vostrel";
    fs::create_directories(bundle);
    if (c.body) Write(bundle / "version.json", c.body);
    EXPECT_EQ(readBundleVersion(bundle.string()), std::make_pair(c.version, c.build));
  }
}

TEST(ApplicationsDir, SystemFolderThenTheHomeFolders) {
  testkit::TempDir tmp("apps");
  const fs::path sys = tmp.dir() / "sys";
  struct Case {
    const char* name;
    std::function<void(const fs::path& home)> setup;
    bool system_exists;
    const char* want;  // relative to home; "SYS" for the system folder; "" for none
  };
  // With the system folder absent, the answer depends on the nearest thing that exists under home.
  // The two plain-file cases make sure that existing is not enough: it must be a folder.
  const Case cases[] = {
      {"system folder writable", [](const fs::path&) {}, true, "SYS"},
      {"home without .local", [](const fs::path&) {}, false, ".local/opt"},
      {"existing .local/opt",
       [](const fs::path& h) { fs::create_directories(h / ".local" / "opt"); }, false,
       ".local/opt"},
      {".local/opt is a file", [](const fs::path& h) { Write(h / ".local" / "opt", "x"); }, false,
       ""},
      {".local is a file", [](const fs::path& h) { Write(h / ".local", "x"); }, false, ""},
      {"no home folder", [](const fs::path& h) { fs::remove_all(h); }, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared each round, because the first case creates it and would otherwise win in the later
    // ones.
    fs::remove_all(sys);
    if (c.system_exists) fs::create_directories(sys);
    const fs::path home = tmp.dir() / c.name;
    fs::create_directories(home);
    // Runs after home is created, which lets the "no home folder" case delete it again.
    c.setup(home);
    std::string want = c.want;
    // The temporary path is known only at run time, so the table holds a marker that is replaced
    // here.
    if (want == "SYS")
      want = sys.string();
    else if (!want.empty())
      want = (home / want).string();
    EXPECT_EQ(applicationsDir(sys.string(), home.string()), want);
  }
  // The last case leaves the system folder removed, so with an empty home there is no candidate
  // left.
  EXPECT_EQ(applicationsDir(sys.string(), ""), "");
}

// The refusals come from a missing parent and from a parent that is a plain file, not from
// permission bits. They therefore hold for root too, which passes write checks on ordinary
// folders.
TEST(CanReplace, NeedsAWritableParentFolder) {
  testkit::TempDir tmp("replace");
  fs::create_directories(tmp.dir() / "apps" / "vostrel");
  Write(tmp.dir() / "file", "x");
  EXPECT_TRUE(canReplace((tmp.dir() / "apps" / "vostrel").string()));
  EXPECT_FALSE(canReplace((tmp.dir() / "missing" / "vostrel").string()));
  EXPECT_FALSE(canReplace((tmp.dir() / "file" / "vostrel").string()));
}

TEST(PointDesktopEntry, ExecNamesTheNewCopyQuotedAsEntriesNeed) {
  testkit::TempDir tmp("entry");
  struct Case {
    std::string bundle;
    std::string exec;
  };
  // In the last case the quote, dollar sign and backtick each gain two backslashes, the lone
  // backslash becomes four, and the percent sign is doubled. The space in the second case needs
  // only the surrounding quotes.
  const Case cases[] = {
      {"/opt/vostrel", "Exec=/opt/vostrel/bin/vostrel\n"},
      {"/home/a b/vostrel", "Exec=\"/home/a b/vostrel/bin/vostrel\"\n"},
      {"/home/a\"$`\\%/vostrel",
       "Exec=\"/home/a\\\\\"\\\\$\\\\`\\\\\\\\%%/vostrel/bin/vostrel\"\n"},
  };
  // All cases write this one file, so from the second case on the call also has to replace an
  // existing entry.
  const fs::path file = tmp.dir() / ".local" / "share" / "applications" / "vostrel.desktop";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle);
    ASSERT_TRUE(PointDesktopEntry(tmp.dir().string(), c.bundle));
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_THAT(ss.str(), ::testing::StartsWith("[Desktop Entry]\n"));
    // The leading line break proves that Exec starts a line of its own; the one at the end of
    // c.exec proves nothing follows the path.
    EXPECT_THAT(ss.str(), ::testing::HasSubstr("\n" + c.exec));
  }
  // The line break would otherwise put a second Exec key into the entry.
  EXPECT_FALSE(PointDesktopEntry(tmp.dir().string(), "/opt/a\nExec=/bin/evil/vostrel"));
}

}  // namespace
}  // namespace vostrel::updater
