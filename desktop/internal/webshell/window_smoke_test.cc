// Opens the real window under a virtual X server with its own D-Bus session: the demo program
// shows the embedded placeholder page, which calls ChatService.State, shows the answer, receives
// an event, and reports back; the demo then checks a snapshot of the window and exits.
//
// WebKitGTK 2.50 runs here under Xvfb as root without special settings (no sandbox switch, no
// software-rendering switch). NO_AT_BRIDGE=1 only spares the accessibility bus's start-up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json.h"
#include "desktop/internal/webshell/testing/headless.h"
#include "desktop/internal/webshell/window.h"

namespace vostrel::webshell {
namespace {

// A scratch directory for one test's files.
class WindowSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = testing::HeadlessMissing()) GTEST_SKIP() << *missing;
    dir_ = std::filesystem::temp_directory_path() /
           ("webshell-smoke-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Runs the demo with these flags on a virtual display in a D-Bus session of its own; returns
  // its exit status and fills `output` with what it printed.
  int RunDemo(const std::vector<std::string>& flags, std::string* output) {
    std::vector<std::string> argv = {VOSTREL_WEBSHELL_DEMO};
    argv.insert(argv.end(), flags.begin(), flags.end());
    std::string log = (dir_ / "demo.log").string();
    int status = testing::RunProgram(testing::Headless(argv), log);
    *output = testing::ReadAll(log);
    return status;
  }

  std::filesystem::path dir_;
};

TEST_F(WindowSmoke, PageCallsTheNativeSideAndTheWindowIsNotBlank) {
  std::string png = (dir_ / "window.png").string();
  std::string output;
  int status = RunDemo({"--smoke", "--snapshot", png, "--timeout", "90"}, &output);
  ASSERT_EQ(status, 0) << output;
  // The page's first bound call arrived, its answer was shown, and an event reached the page.
  EXPECT_NE(output.find("demo: ChatService.State called"), std::string::npos) << output;
  EXPECT_NE(output.find("demo: ui: placeholder: rendered"), std::string::npos) << output;
  EXPECT_NE(output.find("demo: ui: placeholder: got chat:message"), std::string::npos) << output;

  // The snapshot, read back independently: the window's default size (no window manager runs
  // on the virtual display to change it) and not one flat colour.
  auto image = ReadPng(png);
  ASSERT_TRUE(image) << image.error().Text();
  EXPECT_EQ(image->width, 1280);
  EXPECT_EQ(image->height, 820);
  EXPECT_GT(image->CountDiffering(), 500u);
}

// The bridge tests' page, this time in the window: the same contract through the script message
// handler and evaluated events.
TEST_F(WindowSmoke, RuntimeContractHoldsInTheWindow) {
  std::string output;
  int status = RunDemo({"--check-page", "--timeout", "90"}, &output);
  ASSERT_EQ(status, 0) << output;
  const std::string marker = "demo: report ";
  size_t at = output.find(marker);
  ASSERT_NE(at, std::string::npos) << output;
  size_t end = output.find('\n', at);
  auto got = json::Parse(output.substr(at + marker.size(), end - at - marker.size()));
  ASSERT_TRUE(got) << output;
  EXPECT_FALSE(got->contains("crashed")) << got->dump();
  EXPECT_EQ((*got)["runtimeFirst"], nullptr);  // injected as a user script, not a tag
  EXPECT_EQ((*got)["echo"], (Json{{"value", {{"s", "a"}, {"n", 2}}}}));
  EXPECT_EQ((*got)["fail"], (Json{{"error", "Wrong passphrase. Try again."}}));
  EXPECT_EQ((*got)["badArgs"], (Json{{"error", "webshell: Test.Echo takes 2 argument(s), got 1"}}));
  EXPECT_EQ((*got)["unknown"], (Json{{"error", "webshell: unknown call \"Nope.Nope\""}}));
  EXPECT_EQ((*got)["tickPayload"], (Json{{"n", 1}}));
  EXPECT_EQ((*got)["afterUnsubscribe"], 0);
  EXPECT_EQ((*got)["otherStillSubscribed"], 1);
}

TEST(Image, CountDifferingSeesAnythingButTheFirstPixelsColour) {
  Image flat{4, 2, std::vector<uint32_t>(8, 0xff0f1014)};
  EXPECT_EQ(flat.CountDiffering(), 0u);
  Image text = flat;
  text.pixels[5] = 0xffe8e9ee;
  text.pixels[6] = 0xff101318;  // within the tolerance of the background
  EXPECT_EQ(text.CountDiffering(), 1u);
  EXPECT_EQ(Image{}.CountDiffering(), 0u);
}

}  // namespace
}  // namespace vostrel::webshell
