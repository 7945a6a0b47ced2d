#pragma once
// A recording fake machine for the computer's tests: it keeps every call it gets, in order, and
// answers from what the test set up. Safe to use from several threads.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/desktop/computer.h"
#include "base/clock.h"

namespace vostrel::agent::desktop::testing {

struct Call {
  std::string op{};    // "bash", "key", "type", "screenshot", "display", ...
  std::string text{};  // the command line, key text or typed text
  Duration timeout{};  // of a bash call
  TimePoint at{};      // when it came, on the fake's clock (when it has one)
};

class FakeMachine : public Machine {
 public:
  explicit FakeMachine(Clock* clock = nullptr) : clock_(clock) {}

  // What the next calls get (kept until changed).
  void SetBash(vostrel::Result<cloud::CommandResult> r);
  void SetScreenshot(vostrel::Result<Bytes> r);
  void SetDisplay(vostrel::Result<cloud::DisplaySize> r);
  void SetKeyError(std::optional<Error> err);

  std::vector<Call> Calls() const;
  // Calls other than "screenshot" and "display" (the ones that change the screen).
  std::vector<Call> Inputs() const;
  void Clear();

  vostrel::Result<cloud::CommandResult> Bash(const Context& ctx, std::string_view command,
                                             Duration timeout) override;
  vostrel::Result<> Click(const Context& ctx, int64_t x, int64_t y,
                          const cloud::MouseButton& button) override;
  vostrel::Result<cloud::DisplaySize> Display(const Context& ctx) override;
  vostrel::Result<> DoubleClick(const Context& ctx, int64_t x, int64_t y) override;
  vostrel::Result<> Drag(const Context& ctx, int64_t start_x, int64_t start_y, int64_t end_x,
                         int64_t end_y) override;
  vostrel::Result<> Key(const Context& ctx, std::string_view key) override;
  vostrel::Result<> MouseMove(const Context& ctx, int64_t x, int64_t y) override;
  vostrel::Result<Bytes> Screenshot(const Context& ctx) override;
  vostrel::Result<> Scroll(const Context& ctx, int64_t x, int64_t y,
                           const cloud::ScrollDirection& direction, int64_t amount) override;
  vostrel::Result<> Type(const Context& ctx, std::string_view text) override;

 private:
  void Record(std::string op, std::string text, Duration timeout = {});

  Clock* clock_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;                                                      // guarded by mu_
  vostrel::Result<cloud::CommandResult> bash_ = cloud::CommandResult{};          // guarded by mu_
  vostrel::Result<Bytes> screenshot_ = Bytes{0x89, 'P', 'N', 'G'};               // guarded by mu_
  vostrel::Result<cloud::DisplaySize> display_ = cloud::DisplaySize{1280, 800};  // guarded by mu_
  std::optional<Error> keyError_;                                                // guarded by mu_
};

// A PNG of the given size (a simple gradient), for the picture tests.
Bytes MakePNG(int64_t width, int64_t height);

}  // namespace vostrel::agent::desktop::testing
