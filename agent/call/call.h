#pragma once
// The call participant: puts an agent into a voice call as one participant of a LiveKit room. It
// publishes one voice track, transcribes every remote audio track on its own, keeps one transcript,
// answers when addressed, stops talking when talked over, and leaves when asked to, when left
// alone, or when the call has lasted too long.
//
// Hearing, speaking and thinking come in through Ears, Mouth and Mind; the room through Rtc.
// This participant cannot hear end-to-end encrypted rooms: a grant that asks for them is refused
// by the caller before it gets here.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/call/room.h"
#include "agent/voice/heard.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/result.h"
#include "base/secret.h"
#include "base/sync.h"

namespace vostrel::agent::call {

// How the agent takes turns.
struct Settings {
  std::vector<std::string> Names;  // the names the agent answers to
  Duration FollowUp{};             // <= 0: 8 s
  int Window = 0;                  // <= 0: 80 newest lines go to the mind
  int MaxLines = 0;                // <= 0: 4,000 lines kept
};

// One transcript line. Speaker is empty on the agent's own lines. Number counts the lines of the
// call from 1 in the order they were added, also past the oldest ones dropped, so that two lines
// that read the same are told apart and a window of the newest lines says where it stands.
struct Line {
  std::string Speaker;
  bool Self = false;
  std::string Text;
  TimePoint At;
  int64_t Number = 0;

  bool operator==(const Line&) const = default;
};

// One remote track's transcription: audio goes in with Write; Close ends it, after which its
// callback does not run.
class Hearing {
 public:
  virtual ~Hearing() = default;
  virtual Result<> Close() = 0;
  virtual Result<> Write(const Context& ctx, std::span<const int16_t> samples) = 0;
};

struct Listening {
  std::unique_ptr<Hearing> hearing;
  voice::ErrorChannel errors;  // one value: why transcription stopped
};

class Ears {
 public:
  virtual ~Ears() = default;
  virtual Result<Listening> Listen(const Context& ctx,
                                   std::function<void(const voice::Heard&)> on_heard) = 0;
};

class Mouth {
 public:
  virtual ~Mouth() = default;
  // Synthesises text into 24 kHz mono samples handed to on_samples, which may refuse them.
  virtual Result<> Speak(const Context& ctx, std::string_view text,
                         const std::function<Result<>(std::span<const int16_t>)>& on_samples) = 0;
};

using Mind = std::function<Result<std::string>(const Context&, const std::vector<Line>&)>;

// The outgoing audio.
class Output {
 public:
  virtual ~Output() = default;
  virtual void ClearQueue() = 0;
  virtual Result<> WaitForPlayout(const Context& ctx) = 0;
  virtual Result<> WriteSample(std::span<const int16_t> samples) = 0;
};

struct Options {
  std::string URL;
  Secret Token;  // the participant's access token; never logged
  call::Settings Settings;
  std::shared_ptr<call::Ears> Ears;    // required
  std::shared_ptr<call::Mouth> Mouth;  // required
  call::Mind Mind;                     // required
  std::shared_ptr<call::Rtc> Rtc;      // the real-time client of this call
  Duration MaxDuration{};              // <= 0: 2 hours
  Duration Alone{};                    // <= 0: 90 s
  std::string Greeting;                // spoken on arrival; empty: none
  log::Logger Log;
};

class engine;
class Session;

// Joins the room and returns once the agent is in it and publishing. The call runs on the clock
// of ctx; ctx's cancellation does not end the call (Leave does).
Result<std::unique_ptr<Session>> Join(const Context& ctx, Options opts);

class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Ends the call with this reason (no effect once it has ended).
  void Leave(const std::string& reason);
  struct Ended {
    std::vector<Line> Lines;
    std::string Reason;
  };
  // Blocks until the call has ended and every task of it has finished.
  Ended Wait();
  // Set once the call has ended.
  const Event& Done() const;

  struct Core;

 private:
  friend Result<std::unique_ptr<Session>> Join(const Context& ctx, Options opts);
  explicit Session(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace vostrel::agent::call
