#pragma once
// The progress line of a chat turn: "Thinking…" at first, then what the agent is doing, paced so
// that short turns show nothing and long ones do not flood the channel, and cleared at the end.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/result.h"

namespace vostrel::bridge::respond {

// Sends one progress control: the status text, or the clearing of the line when finished.
using SendFunc =
    std::function<Result<>(const Context& ctx, const std::string& text, bool finished)>;

class reporter {
 public:
  static constexpr Duration kSilence = std::chrono::milliseconds(1500);
  static constexpr Duration kMinGap = std::chrono::seconds(2);
  static constexpr Duration kRefresh = std::chrono::seconds(60);
  static constexpr int kMaxSends = 60;
  static constexpr Duration kSendTimeout = std::chrono::seconds(10);

  ~reporter();
  reporter(const reporter&) = delete;
  reporter& operator=(const reporter&) = delete;

  // Offers a new status text; never blocks.
  void step(const std::string& text);
  // Stops the reporter, waits for its task and clears the line when anything was shown.
  // Idempotent.
  void finish();

  // For tests on a fake clock: the task is waiting and has nothing left to act on.
  bool settled() const;

 private:
  friend std::unique_ptr<reporter> startReporter(SendFunc send, log::Logger log, Clock* clock);
  reporter(SendFunc send, log::Logger log, Clock& clock);
  void run();
  bool flush(bool force);
  // Waits until stop, a wake or the refresh timer; or, with until set, until that time.
  enum class Woke { kStop, kWake, kRefresh, kTime };
  Woke WaitFor(std::optional<TimePoint> until, bool take_wake);
  void ArmRefresh();

  const SendFunc send_;
  const log::Logger log_;
  Clock& clock_;

  // What the clock's timer calls touch lives apart, shared with them, so that a call already
  // under way when the reporter goes never reaches freed memory.
  struct Signals {
    std::mutex mu;
    std::condition_variable cv;
    bool refresh_due = false;  // guarded by mu
    bool time_due = false;     // guarded by mu
    uint64_t generation = 0;   // guarded by mu; tells stale refresh calls apart
  };
  const std::shared_ptr<Signals> sig_ = std::make_shared<Signals>();
  std::string latest_ = "Thinking…";      // guarded by sig_->mu
  bool wake_ = false;                     // guarded by sig_->mu
  bool stop_ = false;                     // guarded by sig_->mu
  bool waiting_ = false;                  // guarded by sig_->mu
  bool waiting_for_time_ = false;         // guarded by sig_->mu
  std::shared_ptr<Timer> refresh_timer_;  // guarded by sig_->mu
  std::shared_ptr<Timer> until_timer_;    // guarded by sig_->mu
  bool finished_ = false;                 // guarded by sig_->mu

  // Owned by the task until it ends; finish reads sends_ after joining it.
  std::string sent_text_;
  std::optional<TimePoint> sent_at_;
  int sends_ = 0;

  std::thread task_;
};

// Starts a reporter whose sends go through send. clock null: the real clock.
std::unique_ptr<reporter> startReporter(SendFunc send, log::Logger log, Clock* clock = nullptr);

// White space runs to one blank, trimmed, at most 120 code points (119 and "…").
std::string cleanStatus(std::string_view text);

// The status text of one tool use; the result has passed cleanStatus and the secret redaction.
std::string describeTool(std::string_view name, std::string_view input, std::string_view dir);

}  // namespace vostrel::bridge::respond
