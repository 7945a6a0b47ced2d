#pragma once
// Computer tasks: the pieces of a task that stand on their own. The operator answers the
// computer tool of one task's session; the feed posts that task's screenshots into its channel,
// the first at once with a caption and later ones at most once per interval in its thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/result.h"
#include "bridge/internal/respond/agent.h"
#include "bridge/internal/respond/features.h"
#include "bridge/internal/respond/responder.h"

namespace vostrel::mcp {
class Server;
struct CallResult;
}  // namespace vostrel::mcp

namespace vostrel::agent::screenshare {
class Session;
}  // namespace vostrel::agent::screenshare

namespace vostrel::bridge::respond {

// The running task.
struct Responder::computerJob {
  std::string channelID{};
  std::string task{};         // trimmed
  std::string requester{};    // e-mail of whom the conversation answered; may be empty
  std::string requesterID{};  // that person's user id, when known
  CancelFunc cancel{};
  // Guarded by the responder's deskMu_.
  bool stopped = false;   // stop_computer_task
  bool shutdown = false;  // the responder is closing
  std::shared_ptr<agent::screenshare::Session> screen{};
};

// What operate hands back.
struct Responder::operated {
  Reply reply{};
  int steps = 0;
  std::optional<Error> err{};
};

// The sentences of a computer task.
inline constexpr std::string_view kSayWhat = "Say what to do on the computer.";
inline constexpr std::string_view kTooLong =
    "That task is too long (over %d characters). Say what to do, not everything about it.";
inline constexpr std::string_view kComputerShuttingDown = "I'm shutting down and can't start that.";
inline constexpr std::string_view kBusy = "The computer is busy with another task: ";
inline constexpr std::string_view kBusyTail = ". Offer to do this one after it.";
inline constexpr std::string_view kStarted =
    "Started. Screenshots will be posted here as it goes, and the result when it is done.";
inline constexpr std::string_view kStoppedAsAsked = "Stopped, as asked.";
inline constexpr std::string_view kNoTask =
    "There is no computer task running for this conversation.";
inline constexpr std::string_view kNotUp = "I couldn't start my computer, so I haven't done this: ";
inline constexpr std::string_view kTaskStopped = "The task has been stopped. Stop too.";
inline constexpr std::string_view kMostActions =
    "That is the most actions one task may take (%d). Stop now and say how far you got and what "
    "is left.";
inline constexpr std::string_view kWhichAction =
    "Say which action: screenshot, left_click, type, key and so on.";
inline constexpr std::string_view kCaption = "Working on this on my computer: ";

// The longest task text, in characters.
inline constexpr size_t kMaxTask = 4000;

// The settings with their defaults filled in.
Duration timeout(const Computer& c);
int steps(const Computer& c);
Duration snapshotEvery(const Computer& c);

// The first line of the trimmed text, cut to 200 characters followed by "…".
std::string brief(std::string_view text);

// The chat text that ends a task. op_err is what running the operator failed with; ctx_err is
// the task context's state when the task ended.
std::string computerAnswer(std::string_view task, const std::optional<Error>& op_err, bool stopped,
                           const Result<>& ctx_err, Duration timeout, const Reply& reply);

// The screenshots of one task.
class screenFeed {
 public:
  screenFeed(std::shared_ptr<Screens> screens, std::string channel_id, std::string task,
             Duration every, log::Logger log, Clock& clock);

  // Keeps the picture as the newest and posts it when one is due.
  void show(const Context& ctx, std::span<const uint8_t> png);
  // Posts the newest picture not yet posted, if any.
  void flush(const Context& ctx);

 private:
  void post(const Context& ctx);

  const std::shared_ptr<Screens> screens_;
  const std::string channelID_;
  const std::string task_;
  const Duration every_;
  const log::Logger log_;
  Clock& clock_;

  std::mutex mu_;
  std::string anchor_{};              // guarded by mu_; the first posted screenshot's id
  std::optional<TimePoint> shown_{};  // guarded by mu_; the last post attempt
  std::optional<Bytes> latest_{};     // guarded by mu_; the newest picture not yet posted
};

// The computer tool of one task.
class computerOperator {
 public:
  computerOperator(std::shared_ptr<Desk> desk, screenFeed* feed, int max, Context job);

  // Adds the computer tool to the task's server.
  void registerTool(mcp::Server& server);
  // Answers one call of the computer tool; args is the call's raw JSON.
  mcp::CallResult act(std::string_view args);
  // The actions counted so far.
  int taken();

 private:
  const std::shared_ptr<Desk> desk_;
  screenFeed* const feed_;
  const int max_;
  const Context job_;

  std::mutex mu_;  // held for the whole of each call
  int steps_ = 0;  // guarded by mu_
};

}  // namespace vostrel::bridge::respond
