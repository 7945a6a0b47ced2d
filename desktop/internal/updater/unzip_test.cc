/*
 * Checks Unzip against archives made by MakeZip: what a good one leaves on disk, which entries are
 * refused, and how cancelling and damage are reported. Run writes the archive beside the
 * destination folder and unpacks it, so each test mostly supplies entries and looks at the result.
 * The kind of error matters as much as the failure, since ErrUnsafeEntry is meant for refused
 * entries alone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/context.h"
#include "base/testing/temp_dir.h"
#include "desktop/internal/updater/testing/zip_maker.h"
#include "desktop/internal/updater/updater.h"

namespace vostrel::updater {
namespace {

namespace fs = std::filesystem;
using updatertest::MakeZip;
using updatertest::ZipEntry;

class UnzipTest : public ::testing::Test {
 protected:
  // Also makes "work", where Run puts the zip; the destination lies two levels down, so climbing
  // paths still land inside the temporary folder.
  UnzipTest() { fs::create_directories(dest()); }
  fs::path dest() const { return tmp_.dir() / "work" / "new"; }

  Result<> Run(const std::vector<ZipEntry>& entries, const Context& ctx = Context::Background()) {
    const fs::path zip = tmp_.dir() / "work" / "update.zip";
    // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
    // closed before Unzip opens it.
    std::ofstream(zip, std::ios::binary | std::ios::trunc) << MakeZip(entries);
    return Unzip(ctx, zip.string(), dest().string());
  }

  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  testkit::TempDir tmp_{"unzip"};
};

TEST_F(UnzipTest, UnpacksFilesFoldersAndInsideLinksWithoutSetIdBits) {
  ASSERT_TRUE(Run({
      {.name = "vostrel/", .mode = 040755},
      {.name = "vostrel/bin/vostrel", .data = "#!/bin/sh\n", .mode = 0104755},
      {.name = "vostrel/lib/libx.so.1", .data = "elf", .mode = 0102644},
      {.name = "vostrel/lib/libx.so", .data = "libx.so.1", .mode = 0120777},
      {.name = "vostrel/share/", .mode = 041777},
      {.name = "vostrel/share/doc", .data = "../lib/libx.so.1", .mode = 0120777},
      {.name = "./vostrel/./notes.txt", .data = "hello", .mode = 0100600},
  }));
  const fs::path b = dest() / "vostrel";
  struct stat st {};
  ASSERT_EQ(::stat((b / "bin" / "vostrel").c_str(), &st), 0);
  // The mask takes in the set-id and sticky bits, so 04755 has to come out as exactly 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((b / "lib" / "libx.so.1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((b / "share").c_str(), &st), 0);
  // 01777 loses its sticky bit, and the other bits survive whatever the umask is.
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  EXPECT_EQ(Read(b / "notes.txt"), "hello");
  EXPECT_EQ(fs::read_symlink(b / "lib" / "libx.so"), "libx.so.1");
  // Reads through the link, which shows that a ".." target staying inside the root is kept and
  // works.
  EXPECT_EQ(Read(b / "share" / "doc"), "elf");
}

TEST_F(UnzipTest, RefusesEntriesThatReachOutside) {
  // Where "vostrel/../../../pwned" would land: one step up leaves vostrel, the next two leave
  // "new" and "work".
  const std::string outside = (tmp_.dir() / "pwned").string();
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
  };
  const Case cases[] = {
      {"absolute path", {{.name = outside, .data = "x"}}},
      {"climbing path", {{.name = "vostrel/../../../pwned", .data = "x"}}},
      {"only dots", {{.name = "..", .mode = 040755}}},
      {"absolute link", {{.name = "l", .data = outside, .mode = 0120777}}},
      {"climbing link", {{.name = "a/l", .data = "../../pwned", .mode = 0120777}}},
      {"write through a link",
       {{.name = "l", .data = "d", .mode = 0120777}, {.name = "l/f", .data = "x"}}},
      {"link out through another link",
       {{.name = "d/", .mode = 040755},
        {.name = "d/a", .data = ".", .mode = 0120777},
        {.name = "d/b", .data = "a/../..", .mode = 0120777}}},
      {"character device", {{.name = "tty", .mode = 020666}}},
      {"block device", {{.name = "sda", .mode = 060660}}},
      {"socket", {{.name = "s", .mode = 0140755}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused archive can leave its earlier entries behind, such as the link "l", so each case
    // starts with an empty folder.
    fs::remove_all(dest());
    fs::create_directories(dest());
    auto r = Run(c.entries);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrUnsafeEntry)) << r.error();
    // symlink_status does not follow links, so even a dangling link at this place would be
    // noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
    // The target of the "climbing link" case, "../../pwned" read from "a", ends up here.
    EXPECT_FALSE(fs::exists(tmp_.dir() / "work" / "pwned"));
  }
}

// libarchive reads a zip's FIFO entry as an empty regular file: whatever happens, no FIFO is made.
TEST_F(UnzipTest, FifoEntryNeverBecomesAFifo) {
  auto r = Run({{.name = "p", .mode = 010644}});
  struct stat st {};
  // Both outcomes are accepted: an empty regular file, or a refusal that leaves nothing under the
  // name.
  if (r) {
    ASSERT_EQ(::lstat((dest() / "p").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
  } else {
    EXPECT_TRUE(Is(r.error(), ErrUnsafeEntry));
    EXPECT_NE(::lstat((dest() / "p").c_str(), &st), 0);
  }
}

TEST_F(UnzipTest, StopsWithTheContext) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the call, so Unzip stops at its first check, before it reads any header.
  cancel();
  auto r = Run({{.name = "a", .data = "x"}}, ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_FALSE(fs::exists(dest() / "a"));
}

TEST_F(UnzipTest, DamagedArchivesFail) {
  std::string zip = MakeZip({{.name = "a", .data = std::string(1000, 'x')}});
  const fs::path path = tmp_.dir() / "work" / "cut.zip";
  // The first 100 bytes hold the 31 bytes of header and name and 69 of the 1000 data bytes, with
  // no directory at the end.
  for (std::string body : {zip.substr(0, 100), std::string("PK not a zip at all")}) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << body;
    auto r = Unzip(Context::Background(), path.string(), dest().string());
    ASSERT_FALSE(r);
    // Damage must not pass for a refused entry.
    EXPECT_FALSE(Is(r.error(), ErrUnsafeEntry));
  }
}

}  // namespace
}  // namespace vostrel::updater
