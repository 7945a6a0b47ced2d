#pragma once
// The tray item: the program's icon with a red badge while messages are unread, the count as a
// text label beside it, and a menu with "Open Vostrel", the local agent's status line and
// "Quit". Reports come from any thread; they are applied on the main thread from the values
// current at that moment, so reports that overtake each other never leave a stale picture.
//
// The indicator and toolkit headers stay in tray.cc.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "desktop/internal/webshell/dispatcher.h"

namespace vostrel::desktop {

// A picture: width x height pixels of 8-bit non-premultiplied RGBA, row by row.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba{};

  // The pixel's four components.
  const uint8_t* At(int x, int y) const { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
};

// The tray's text for a count: empty for 0 or less, the decimal count to 99, "99+" above.
std::string TrayLabel(int64_t count);
// The agent's status line for its State record (empty: the entry is hidden).
std::string AgentLine(const webshell::Json& state);

// Decodes a PNG and shrinks it to size x size by averaging blocks of pixels.
Result<Picture> ScaledIcon(const std::vector<uint8_t>& png, int size);
// A copy of the picture with a red disc and a clear ring around it at its top right.
Picture WithBadge(const Picture& picture);
// The picture as PNG.
Result<std::vector<uint8_t>> EncodePng(const Picture& picture);

// What the tray shows on the screen. Called on the main thread only.
class TrayItem {
 public:
  virtual ~TrayItem() = default;
  virtual Result<> SetIcon(const std::vector<uint8_t>& png) = 0;
  virtual void SetLabel(const std::string& label) = 0;
  // Shows the agent entry with this label; an empty line hides it.
  virtual void SetAgentLine(const std::string& line) = 0;
};

struct TrayConfig {
  TrayItem* item = nullptr;         // required
  std::vector<uint8_t> icon_png{};  // the application icon
  // Runs work on the main thread (OnMain by default).
  std::function<void(std::function<void()>)> post{};
  std::function<void(const std::string&)> log{};  // one debug-log line
};

class Tray {
 public:
  // Draws the plain picture with an empty label at once (on the main thread).
  explicit Tray(TrayConfig config);

  // Safe from any thread. A negative count counts as 0.
  void SetUnread(int64_t count);
  // Safe from any thread.
  void SetAgent(const webshell::Json& state);

 private:
  void Schedule();  // with mu_ held
  void Apply();     // main thread
  void Render(int64_t count);

  TrayConfig config_;
  Picture base_;
  std::mutex mu_;
  int64_t unread_ = 0;        // guarded by mu_: the latest count reported
  std::string agent_line_{};  // guarded by mu_: the latest line
  bool pending_ = false;      // guarded by mu_: an Apply is queued
  int64_t drawn_ = 0;         // main thread only
  std::string shown_line_{};  // main thread only
};

struct IndicatorConfig {
  std::string id = "vostrel";
  std::string title = "Vostrel";
  std::function<void()> open{};  // "Open Vostrel" and the middle click
  std::function<void()> quit{};  // "Quit"
};

// The tray item as a status-notifier item through libayatana-appindicator3. Its pictures go to
// a private folder in the user's runtime folder under two alternating names (the indicator
// reloads a picture only when its name changes); the folder goes with the item. Create and use
// it on the main thread.
Result<std::unique_ptr<TrayItem>> NewIndicatorItem(IndicatorConfig config);

}  // namespace vostrel::desktop
