#pragma once
// Screen sharing in a direct message: while the agent works on its computer for a member, that
// member can watch the screen and take the computer over.
//
// The exchange is made of KIND_SCREEN controls in the conversation. The agent offers the screen
// at once and then every minute (OFFER, with whether a person holds the computer now); the member
// asks to watch, to take control or to hand control back (WATCH, TAKE_CONTROL, HAND_BACK, each
// with a request id); the agent answers each request with a short-lived link (LINK) or a refusal
// with a sentence for the member (REFUSED), both carrying the request's id; when the work ends the
// agent ends the share (END), which is the last thing the share sends on its own.
//
// Only the member the share is for (Options::Member) controls it: controls from anybody else,
// the agent's own included, are ignored. A take-over made for a request whose link then fails is
// undone; a take-over that was already in place is left alone.
//
// The links and the takeover state come from the computer through Screen; sending goes through
// Send. Nothing here reads the chat: the caller hands Handle the controls that arrive.
//
// Requests are answered one at a time and never interleave with Stop, so a request is either
// answered before the share stops or refused after it. That turn is not a mutex held across the
// link request and the send: a request that waits for it gives up when its context ends.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/desktop/computer.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "base/sync.h"
#include "client/payload/payload.h"

namespace vostrel::agent::screenshare {

// The refusal sentences.
inline constexpr std::string_view kFinished =
    "The task has finished, so there is nothing to watch.";
inline constexpr std::string_view kNoScreen = "My computer can't show its screen.";
inline constexpr std::string_view kNotNow =
    "I couldn't open my screen just now. Try again in a moment.";

// The computer as the share sees it. Implementations may be called from several tasks at once.
class Screen {
 public:
  virtual ~Screen() = default;
  // A person gives the computer back; false when nobody had it.
  virtual bool HandBack() = 0;
  // A person takes the computer; false when it was taken already.
  virtual bool TakeOver() = 0;
  // Whether a person holds the computer now.
  virtual bool TakenOver() = 0;
  // A fresh link for watching (control false) or controlling (true); desktop::ErrNoViewer when
  // the machine cannot show its screen.
  virtual vostrel::Result<desktop::Viewer> Viewer(const Context& ctx, bool control) = 0;
};

// The desktop computer as a Screen. The computer must outlive it.
class ComputerScreen : public Screen {
 public:
  explicit ComputerScreen(desktop::Computer& computer) : computer_(computer) {}
  bool HandBack() override { return computer_.HandBack(); }
  bool TakeOver() override { return computer_.TakeOver(); }
  bool TakenOver() override { return computer_.TakenOver(); }
  vostrel::Result<desktop::Viewer> Viewer(const Context& ctx, bool control) override {
    return computer_.Viewer(ctx, control);
  }

 private:
  desktop::Computer& computer_;
};

// Delivers one control message into the conversation.
using Send = std::function<vostrel::Result<>(const Context&, const payload::Control&)>;

struct Options {
  std::shared_ptr<screenshare::Screen> Screen{};  // required
  screenshare::Send Send{};                       // required
  std::string ChannelID{};                        // the conversation's channel
  std::string Self{};                             // the agent's own user id
  std::string Member{};              // the member the share is for; empty: nobody controls it
  std::optional<log::Logger> Log{};  // none: the default logger
  vostrel::Clock* Clock = nullptr;   // of the offer ticker; none: the real clock
};

class Session {
 public:
  // Begins offering at once, on a task of the session's own that keeps ctx's values but not its
  // cancellation: only Stop ends it. Never fails.
  static std::unique_ptr<Session> Start(const Context& ctx, Options options);
  // Stops the share when that has not been done yet.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Ends the share: no more offers, the computer goes back to the agent, END is sent. Later calls
  // do nothing; any call returns once the share has ended.
  void Stop(const Context& ctx);
  // Answers one incoming control (from sender, in channel_id); ignores every control that is not
  // a request of the member to this share.
  void Handle(const Context& ctx, std::string_view channel_id, std::string_view sender,
              const payload::Control& control);
  // The conversation the share belongs to.
  const std::string& ChannelID() const { return options_.ChannelID; }

 private:
  explicit Session(Options options);
  void offer(const Context& ctx);
  void send(const Context& ctx, const std::string& request_id, payload::Screen screen);
  void answer(const Context& ctx, const std::string& request_id, payload::Screen::Action action);
  bool acquire(const Context& ctx);
  void release();

  Options options_;
  log::Logger log_;
  vostrel::Clock* clock_;

  std::mutex mu_;
  std::condition_variable turnFree_;  // signalled when busy_ clears
  bool busy_ = false;                 // guarded by mu_: a request or Stop has the turn
  bool closed_ = false;               // guarded by mu_: Stop has begun

  Event stop_;       // set by Stop; ends the offer loop
  TaskGroup tasks_;  // the offer loop; last, so it is joined first
};

}  // namespace vostrel::agent::screenshare
