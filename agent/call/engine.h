#pragma once
// The call's turn-taking: the transcript, when the agent is addressed, answering through the
// mind, speaking through the mouth, and stopping when talked over. Inside the package only.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/call/call.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"

namespace vostrel::agent::call {

inline constexpr std::string_view kLeaveSentence = "Okay, I'll leave the call now.";
inline constexpr std::string_view kApology = "Sorry, I couldn't come up with an answer to that.";

// The lower-cased words of text: split at every character that is neither a letter, a decimal
// digit nor an apostrophe.
std::vector<std::string> splitWords(std::string_view text);
// Whether one of names, as whole words, occurs in text.
bool addressed(std::string_view text, const std::vector<std::string>& names);
// Whether text asks to leave: leave (the call | now), drop off, hang up or disconnect, as whole
// words, in any case.
bool leavePhrase(std::string_view text);

// Threads a call starts; all are joined by Close, after which Go refuses new ones.
class Tasks {
 public:
  ~Tasks() { Close(); }
  // Starts fn on a thread of its own; false once closed.
  bool Go(std::function<void()> fn);
  // Joins the tasks started so far; new ones may still start.
  void Drain();
  // Refuses new tasks and joins every task started. Never call either from one of the tasks.
  void Close();

 private:
  std::mutex mu_;
  bool closed_ = false;               // guarded by mu_
  std::vector<std::thread> threads_;  // guarded by mu_
};

class engine {
 public:
  engine(const Context& call_ctx, const Settings& settings, std::shared_ptr<Mouth> mouth, Mind mind,
         std::shared_ptr<Output> output, log::Logger log, Tasks& tasks);

  // Called on a speaker's transcription thread with each recognition event.
  void heard(const std::string& speaker, const std::string& text, bool final);
  // Speaks text; returns when it has been played, cut off or the call has ended.
  void say(const std::string& text);
  void interrupt();
  std::vector<Line> transcript();

  // What the leave phrase calls; does nothing until set. Set before the call's threads start.
  std::function<void(const std::string& reason)> leave = [](const std::string&) {};

  const Settings& settings() const { return settings_; }

 private:
  void ask();
  void answerLoop();
  void answer();
  void AppendLocked(Line line);
  TimePoint now() const { return ctx_.clock().Now(); }

  const Context ctx_;  // the call's context
  const Settings settings_;
  const std::shared_ptr<Mouth> mouth_;
  const Mind mind_;
  const std::shared_ptr<Output> output_;
  const log::Logger log_;
  Tasks& tasks_;

  std::mutex mu_;
  // Guarded by mu_:
  std::deque<Line> lines_;
  int64_t numbered_ = 0;  // the number of the last line added
  bool speaking_ = false;
  CancelFunc stopSpeech_;
  std::string lastAsker_;
  std::optional<TimePoint> spokeAt_;
  bool pending_ = false;
  bool answering_ = false;
};

// Applies the Settings defaults.
std::unique_ptr<engine> newEngine(const Context& call_ctx, Settings settings,
                                  std::shared_ptr<Mouth> mouth, Mind mind,
                                  std::shared_ptr<Output> output, log::Logger log, Tasks& tasks);

}  // namespace vostrel::agent::call
