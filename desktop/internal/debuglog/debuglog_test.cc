/*
 * Checks the debug log against real files in a folder per test, with a clock that stands still and
 * a string in place of standard error. The fixture fixes the time zone and the clock, so whole
 * lines can be compared with literal text, prefix included. Tests write through Log, LineWriter or
 * a base/log sink and then read the file back. Redact and Path are tested without the fixture.
 */
#include "desktop/internal/debuglog/debuglog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace vostrel::debuglog {
namespace {

namespace fs = std::filesystem;

// A missing file reads as an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A line feed at the end adds no empty entry, so the size is the number of lines written.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

class DebugLogTest : public ::testing::Test {
 protected:
  // UTC makes the local-time prefixes agree with the clock's value on any machine. The chat folder
  // is made here because Log does not create it.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    dir_ = fs::path(::testing::TempDir()) /
           ("debuglog-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what a crashed earlier run may have left, since the log would append to it.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "chat");
    path_ = (dir_ / "chat" / "debug.log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A cap of 0 selects the default. The lambda appends without a lock of its own because Log calls
  // Stderr under std_mu_; read stderr_ once the writers are done.
  Config Cfg(int64_t max_bytes = 0) {
    return Config{.Path = path_,
                  .MaxBytes = max_bytes,
                  .clock = &clock_,
                  .Stderr = [this](std::string_view line) { stderr_ += line; }};
  }

  // 2026-12-16T10:14:47.123456Z
  FakeClock clock_{TimePoint(std::chrono::microseconds(1'797'416'087'123'456))};
  fs::path dir_;
  std::string path_;
  std::string stderr_;
};

TEST_F(DebugLogTest, LinesGoToTheFileAndToStandardError) {
  Log log(Cfg());
  log.Print("uierr: Send failed: boom");
  // This text brings its own line feed, and the output must not show a second one.
  log.Print("second\n");
  EXPECT_EQ(ReadAll(path_),
            "2026/12/16 10:14:47.123456 uierr: Send failed: boom\n"
            "2026/12/16 10:14:47.123456 second\n");
  EXPECT_EQ(stderr_,
            "2026/12/16 10:14:47 uierr: Send failed: boom\n"
            "2026/12/16 10:14:47 second\n");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions that open was given.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DebugLogTest, AppendsAcrossRuns) {
  { Log(Cfg()).Print("first run"); }
  { Log(Cfg()).Print("second run"); }
  // Both temporary Logs are already destroyed and their descriptors closed, so two lines mean that
  // the second open did not truncate.
  auto lines = Lines(ReadAll(path_));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" first run"));
  EXPECT_TRUE(lines[1].ends_with(" second run"));
}

TEST_F(DebugLogTest, AMissingFolderAtTheFirstLineIsNeverRetried) {
  fs::remove_all(dir_ / "chat");
  Log log(Cfg());
  // This line uses up the one open attempt while the folder is missing.
  log.Print("before");
  fs::create_directories(dir_ / "chat");
  log.Print("after");
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(Lines(stderr_).size(), 2u);  // standard error still has both
}

TEST_F(DebugLogTest, LineWriterDropsTrailingLineFeedsAndReportsEveryByte) {
  Log log(Cfg());
  LineWriter w(&log);
  // Returns 3 for the three bytes passed in, although just "a" is logged.
  EXPECT_EQ(w.Write(std::string_view("a\n\n")), 3u);
  // An empty write still makes a line, which holds the prefix and nothing else.
  EXPECT_EQ(w.Write(std::string_view("")), 0u);
  EXPECT_EQ(ReadAll(path_),
            "2026/12/16 10:14:47.123456 a\n"
            "2026/12/16 10:14:47.123456 \n");
}

TEST_F(DebugLogTest, StructuredRecordsLandAsOneLineEach) {
  Log log(Cfg());
  auto sink = NewSink(&log);
  log::Logger(sink).Component("local-agent").Warn("tool refused", {{"tool", "shell"}});
  auto lines = Lines(ReadAll(path_));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=WARN msg=\"tool refused\" component=local-agent tool=shell"),
            std::string::npos)
      << lines[0];
}

// Eight threads write 50 lines each, 400 in all. A line is 27 bytes of prefix, 200 of text and a
// line feed, so the file reaches 91,200 bytes, far below the default cap, and no trimming disturbs
// the count.
TEST_F(DebugLogTest, ConcurrentLinesNeverInterleave) {
  Log log(Cfg());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&log, t] {
      // One letter per thread: a line mixed from two threads would contain two different letters.
      std::string body(200, static_cast<char>('a' + t));
      for (int i = 0; i < 50; ++i) log.Print(body);
    });
  }
  for (auto& t : threads) t.join();
  auto lines = Lines(ReadAll(path_));
  ASSERT_EQ(lines.size(), 400u);
  EXPECT_EQ(Lines(stderr_).size(), 400u);  // the standard-error copies are whole lines too
  for (const auto& line : lines) {
    // The body has no spaces, so the last space is the end of the prefix.
    std::string body = line.substr(line.rfind(' ') + 1);
    ASSERT_EQ(body, std::string(200, body[0])) << line;
  }
}

TEST_F(DebugLogTest, TheSizeCapKeepsTheNewestLines) {
  const int64_t cap = 1000;
  {
    // A file that grew past the cap in an earlier run is cut when opened.
    std::ofstream old(path_, std::ios::binary);
    for (int i = 0; i < 100; ++i) old << "old line " << i << "\n";
  }
  Log log(Cfg(cap));
  for (int i = 0; i < 40; ++i) log.Print("new line " + std::to_string(i));
  std::string text = ReadAll(path_);
  EXPECT_LE(static_cast<int64_t>(text.size()), cap);
  auto lines = Lines(text);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().ends_with(" new line 39")) << lines.back();
  for (const auto& line : lines) {
    // Every line is whole: a prefixed new line, never a piece of one.
    EXPECT_TRUE(line.starts_with("2026/12/16 10:14:47.123456 new line ")) << line;
  }
  // The temporary copy was renamed over the log, so none may remain.
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

TEST(Redact, CutsSecretsAndKeepsTheRest) {
  // The address rule runs to the next blank, which is why the colon after the presigned query
  // disappears with it. A fragment is also replaced by "?[redacted]", whatever sign introduced it.
  const struct {
    const char* name;
    const char* in;
    const char* want;
  } cases[] = {
      {"presigned address", "PUT https://s3.example/b/k?X-Amz-Signature=ab&X-Amz-Expires=60: 403",
       "PUT https://s3.example/b/k?[redacted] 403"},
      {"fragment", "open vostrel://link/abc#secret-part now",
       "open vostrel://link/abc?[redacted] now"},
      {"bearer", "Authorization: Bearer abc.def", "Authorization: Bearer [redacted]"},
      {"json web token", "token eyJhbGciOi.eyJzdWIi.sig expired", "token [redacted] expired"},
      {"key=value", "device link secret=xyz&id=3", "device link secret=[redacted]&id=3"},
      {"json field", R"({"jwt":"abc","user":"u"})", R"({"jwt":"[redacted]","user":"u"})"},
      {"plain errors stay", "chatapi: token: sign: bad key", "chatapi: token: sign: bad key"},
      {"address without a query stays", "GET https://chat.example/v1/me: 500",
       "GET https://chat.example/v1/me: 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Redact(c.in), c.want);
  }
}

TEST(Path, FollowsTheConfigurationDirectory) {
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  // Copied before setenv, which may invalidate the pointer that getenv returned; afterwards
  // old_xdg serves only as the sign that the variable was set.
  std::string saved_xdg = old_xdg ? old_xdg : "";
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(Path(), std::optional<std::string>("/cfg/chat/debug.log"));
  ::setenv("XDG_CONFIG_HOME", "relative/cfg", 1);
  EXPECT_EQ(Path(), std::nullopt);
  ::unsetenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  if (home && *home) {
    EXPECT_EQ(Path(), std::string(home) + "/.config/chat/debug.log");
  }
  // If it was not set before, the unsetenv above has already restored that state.
  if (old_xdg) ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
}

}  // namespace
}  // namespace vostrel::debuglog
