#pragma once
// The co-worker's computer: a remote desktop that a model drives one action at a time (Act), that
// is started on demand and stopped after a quiet period (Ready, Idle, Shutdown), that a person can
// take over and hand back (TakeOver, HandBack), and whose screen can be shown through a link
// (Viewer).
//
// Actions: most pointer and keyboard actions become one `xdotool` command line run through the
// machine's shell; keys, text and screenshots use the machine's own operations. Coordinates are
// pixels of the latest screenshot, rounded, never scaled. A screenshot waits until 600 ms after
// the last input so that the screen has settled.
//
// Takeover: while a person holds the computer, the next action waits (up to the hold wait) for
// the hand-back instead of running; after a hand-back the action is not done and the model gets a
// fresh screenshot instead. Known limit: an action that passed the gate before the takeover began
// still finishes while the person holds the computer.
//
// Power: Ready disarms the idle timer, waits for an idle stop already under way to end (so that
// it never powers the machine off under the new task), then probes the display size, starting the
// machine on a 503 (at most one start request every 30 s). Idle arms a one-shot timer that stops
// the machine after the quiet period; the stop runs on a task the computer owns, joined when the
// computer is destroyed.
//
// Every wait and timer runs on the clock of Options; tests pass a FakeClock.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/log.h"
#include "base/result.h"
#include "base/sync.h"
#include "cloud/computer.h"

namespace vostrel::agent::desktop {

// Screenshots and zoomed pictures are never larger than this on either side.
inline constexpr int64_t kMaxPictureSide = 8192;
// Coordinates from the model beyond this (either sign) are refused when the input is read.
inline constexpr double kMaxCoordinate = 1'000'000;

inline const Error ErrNoViewer = Error::Sentinel("desktop: this computer cannot show its screen");
inline const Error ErrNotUp = Error::Sentinel("computer: the machine did not come up in time");

// The outcome of one action.
struct Result {
  std::string Text{};  // empty for a plain success; a position, a failure or a takeover notice
  Bytes Image{};       // a PNG screenshot or a zoomed part of one; empty without a picture
  bool IsError = false;
  bool Held = false;  // not done because a person holds the computer
};

// The remote machine. Implementations may be called from several tasks at once.
class Machine {
 public:
  virtual ~Machine() = default;
  virtual vostrel::Result<cloud::CommandResult> Bash(const Context& ctx, std::string_view command,
                                                     Duration timeout) = 0;
  virtual vostrel::Result<> Click(const Context& ctx, int64_t x, int64_t y,
                                  const cloud::MouseButton& button) = 0;
  virtual vostrel::Result<cloud::DisplaySize> Display(const Context& ctx) = 0;
  virtual vostrel::Result<> DoubleClick(const Context& ctx, int64_t x, int64_t y) = 0;
  virtual vostrel::Result<> Drag(const Context& ctx, int64_t start_x, int64_t start_y,
                                 int64_t end_x, int64_t end_y) = 0;
  virtual vostrel::Result<> Key(const Context& ctx, std::string_view key) = 0;
  virtual vostrel::Result<> MouseMove(const Context& ctx, int64_t x, int64_t y) = 0;
  virtual vostrel::Result<Bytes> Screenshot(const Context& ctx) = 0;
  virtual vostrel::Result<> Scroll(const Context& ctx, int64_t x, int64_t y,
                                   const cloud::ScrollDirection& direction, int64_t amount) = 0;
  virtual vostrel::Result<> Type(const Context& ctx, std::string_view text) = 0;
};

// Starts and stops the machine.
class Power {
 public:
  virtual ~Power() = default;
  virtual vostrel::Result<> Start(const Context& ctx) = 0;
  virtual vostrel::Result<> Stop(const Context& ctx) = 0;
};

// A link to the screen.
struct Viewer {
  std::string URL{};      // never empty in a returned Viewer
  bool Control = false;   // the holder may use mouse and keyboard
  TimePoint ExpiresAt{};  // zero when the issuer gave none
};

// The optional ability of a machine to issue screen links.
class viewers {
 public:
  virtual ~viewers() = default;
  virtual vostrel::Result<Viewer> ViewerToken(const Context& ctx, bool control) = 0;
};

struct Options {
  std::shared_ptr<desktop::Machine>
      Machine{};  // required; when it also implements viewers, links work
  std::shared_ptr<desktop::Power>
      Power{};                       // optional: absent means never started or stopped from here
  Duration IdleStop{};               // quiet time before the idle stop; 0 or less: never
  Duration ReadyTimeout{};           // 0 or less: 240 s
  Duration HoldWait{};               // 0 or less: an action waits for a hand-back without limit
  std::optional<log::Logger> Log{};  // none: lines are dropped
  vostrel::Clock* Clock = nullptr;   // none: the real clock
};

class Computer {
 public:
  // Contacts nothing.
  static std::unique_ptr<Computer> New(Options options);
  // Waits for an idle stop under way to end and joins its task.
  ~Computer();
  Computer(const Computer&) = delete;
  Computer& operator=(const Computer&) = delete;

  // Runs one action; failures come back as a Result with IsError set, never as an error.
  desktop::Result Act(const Context& ctx, std::string_view name, std::string_view input);

  vostrel::Result<> Ready(const Context& ctx);
  void Idle();
  vostrel::Result<> Shutdown(const Context& ctx);
  // The display size learnt by Ready, or 1280 by 800.
  std::pair<int64_t, int64_t> size() const;

  bool TakeOver();
  bool HandBack();
  bool TakenOver() const;
  vostrel::Result<desktop::Viewer> Viewer(const Context& ctx, bool control);

 private:
  struct takeover;
  explicit Computer(Options options);

  // The gate before each action: a result of its own when the action must not go ahead.
  std::optional<desktop::Result> turn(const Context& ctx);
  desktop::Result act(const Context& ctx, std::string_view name, std::string_view input);
  desktop::Result screenshot(const Context& ctx);
  desktop::Result zoom(const Context& ctx, const std::vector<double>& region);
  desktop::Result wait(const Context& ctx, double duration);
  desktop::Result cursor(const Context& ctx);
  vostrel::Result<> bash(const Context& ctx, const std::string& line, Duration timeout);
  void settle(const Context& ctx);
  void touched();
  void stopNow();

  std::shared_ptr<desktop::Machine> machine_;
  std::shared_ptr<desktop::Power> power_;
  Duration idleStop_;
  Duration readyTimeout_;
  Duration readyPoll_;
  Duration holdWait_;
  log::Logger log_;
  vostrel::Clock* clock_;

  mutable std::mutex mu_;
  std::condition_variable stopped_;            // signalled when an idle stop ends
  std::optional<cloud::DisplaySize> display_;  // guarded by mu_
  TimePoint lastInput_{};                      // guarded by mu_
  std::shared_ptr<Timer> stopTimer_;           // guarded by mu_
  uint64_t stopGen_ = 0;                       // guarded by mu_: the armed timer's number
  int stopping_ = 0;                           // guarded by mu_: idle stops under way
  std::shared_ptr<takeover> held_;             // guarded by mu_
  bool resumed_ = false;                       // guarded by mu_

  TaskGroup tasks_;  // the idle stops; last, so it is joined first
};

// Enlarges the region between (x0, y0) and (x1, y1) of a PNG screenshot to fit a display of
// width w and height h, keeping its proportions (Catmull-Rom), and returns it as PNG.
vostrel::Result<Bytes> Zoom(std::span<const uint8_t> png, int64_t w, int64_t h, int64_t x0,
                            int64_t y0, int64_t x1, int64_t y1);

struct PreviewImage {
  Bytes JPEG{};
  int64_t Width = 0;   // of the screenshot
  int64_t Height = 0;  // of the screenshot
};
// A small JPEG (at most 320 pixels wide, quality 60) of a PNG screenshot.
vostrel::Result<PreviewImage> Preview(std::span<const uint8_t> png);

// A PNG that does not decode, or whose header announces more than kMaxPictureSide on a side.
inline const Error ErrBadPicture = Error::Sentinel("not a usable PNG picture");
inline const Error ErrPictureTooLarge = Error::Sentinel("picture too large");

}  // namespace vostrel::agent::desktop
