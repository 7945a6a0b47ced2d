/*
 * Checks name cleaning and object addresses with plain tables, and file reservation against a real
 * temporary folder. The Reserving fixture gives each of its tests an empty folder, which the test
 * fills with files, folders or links that occupy names before it calls ReserveDownload. What is
 * already there must come through unchanged.
 */
#include "desktop/internal/webshell/downloads.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace vostrel::webshell {
namespace {

namespace fs = std::filesystem;

TEST(CleanDownloadName, KeepsOnlyASafeBaseName) {
  const std::string long_name = std::string(300, 'x') + ".pdf";
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\me\\invoice.xlsx", "invoice.xlsx"},
      {"  .bashrc  ", "bashrc"},  // not hidden
      {"a\nb\x01\x7F"
       "c.txt",
       "abc.txt"},
      {"Grüße 🎉.txt", "Grüße 🎉.txt"},
      {"", "download"},
      {"..", "download"},
      {"folder/", "download"},
      {" . ", "download"},
  };
  // The input is the trace label, so a failing row can be told from the others.
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(CleanDownloadName(in), want);
  }
  std::string cut = CleanDownloadName(long_name);
  // 304 bytes go in; the 4 of ".pdf" are set aside first, which leaves 200 - 4 = 196 for the x's.
  EXPECT_EQ(cut, std::string(196, 'x') + ".pdf");
  // A cut never splits a character.
  std::string wide;
  // Two bytes each, 300 in all, and no dot, so the whole limit goes to the name itself.
  for (int i = 0; i < 150; ++i) wide += "é";
  std::string cut_wide = CleanDownloadName(wide);
  EXPECT_LE(cut_wide.size(), 200u);
  // An odd size would mean half an "é" was left at the end.
  EXPECT_EQ(cut_wide.size() % 2, 0u);
  // A last byte of the form 11xxxxxx would be a lead byte that lost its continuation.
  EXPECT_NE(static_cast<uint8_t>(cut_wide.back()) & 0xC0, 0xC0);
}

class Reserving : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folder.
    dir_ = fs::temp_directory_path() / ("webshell-downloads-" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process id may have left, since a leftover file
    // would shift the expected numbers.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  fs::path dir_;
};

TEST_F(Reserving, NeverOverwritesAndNumbersTheName) {
  std::ofstream(dir_ / "report.pdf") << "the one already there";
  fs::create_directories(dir_ / "report (1).pdf");  // a folder takes a name too
  struct Case {
    std::string suggested;
    std::string want;
  };
  // The order matters, as the rows share one folder and every reserved file stays. "report.pdf"
  // and the folder "report (1).pdf" are taken, so the first row gets 2 and the second, cleaned to
  // the same name, gets 3.
  const Case cases[] = {
      {"report.pdf", "report (2).pdf"},
      {"../report.pdf", "report (3).pdf"},
      {"notes", "notes"},
      {"notes", "notes (1)"},
      {"archive.tar.gz", "archive.tar.gz"},
      {"archive.tar.gz", "archive.tar (1).gz"},
      {".profile", "profile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suggested);
    auto path = ReserveDownload(dir_.string(), c.suggested);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, (dir_ / c.want).string());
    EXPECT_TRUE(fs::is_regular_file(*path));
    // The reservation is only a placeholder; its content is written later by whoever asked for the
    // path.
    EXPECT_EQ(fs::file_size(*path), 0u);
  }
  EXPECT_EQ(Read(dir_ / "report.pdf"), "the one already there");
}

TEST_F(Reserving, ALinkInTheWayIsNotFollowed) {
  std::ofstream(dir_ / "target.txt") << "keep me";
  fs::create_symlink(dir_ / "target.txt", dir_ / "photo.jpg");
  // The target does not exist, so an open that followed the link would create "nowhere" instead of
  // reporting the name as taken.
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling.txt");
  auto photo = ReserveDownload(dir_.string(), "photo.jpg");
  ASSERT_TRUE(photo) << photo.error();
  EXPECT_EQ(*photo, (dir_ / "photo (1).jpg").string());
  auto dangling = ReserveDownload(dir_.string(), "dangling.txt");
  ASSERT_TRUE(dangling) << dangling.error();
  EXPECT_EQ(*dangling, (dir_ / "dangling (1).txt").string());
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  EXPECT_EQ(Read(dir_ / "target.txt"), "keep me");
}

// ReserveDownload does not create the folder, and ENOENT ends its loop on the first try instead of
// using up the numbers.
TEST_F(Reserving, AMissingFolderFails) {
  auto r = ReserveDownload((dir_ / "missing").string(), "a.txt");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("No such file or directory"), std::string::npos) << r.error();
  EXPECT_EQ(r.error().Text().find("a.txt"), std::string::npos);  // the name stays out of it
}

TEST(IsAppObjectURL, OnlyTheAppsOwnObjectAddresses) {
  const std::pair<std::string, bool> cases[] = {
      {"blob:vostrel://app/5b1c-4e", true}, {"blob:vostrel://app", false},
      {"blob:vostrel://apps/5b1c", false},  {"blob:https://example.test/5b1c", false},
      {"vostrel://app/5b1c", false},        {"data:text/plain,hi", false},
  };
  for (const auto& [uri, want] : cases) {
    SCOPED_TRACE(uri);
    EXPECT_EQ(IsAppObjectURL(uri), want);
  }
}

}  // namespace
}  // namespace vostrel::webshell
