#pragma once
// In-process fakes for the call: a room with scripted participants, tracks, frames, failures
// and a recorded voice track; ears whose transcripts the test plays; a mouth that records what
// it says; a mind whose answers the test scripts and can hold back.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/call/call.h"
#include "agent/call/room.h"

namespace vostrel::agent::call::testing {

// The real-time client of one call, with the room and voice track it makes. Events the test
// plays run the room's callbacks on the test's thread; after the room is disconnected they are
// dropped.
class FakeRoom : public Rtc {
 public:
  FakeRoom();
  ~FakeRoom() override;

  // Failures to script.
  void FailVoiceTrack(Error err);
  void FailJoin(Error err);
  void FailPublish(Error err);
  void FailReader(Error err);
  // When held, WaitForPlayout blocks until released, the queue is cleared or its context ends.
  void HoldPlayout(bool hold);

  void SetParticipants(std::vector<Participant> people);
  // Tracks the room subscribes to while joining, before Join returns.
  void SubscribeOnJoin(RemoteTrack track);
  // Plays the room's callbacks; each is a no-op unless the room is joined and not disconnected.
  void Subscribe(const RemoteTrack& track);
  void Unsubscribe(const std::string& publication_id);
  void Drop();  // the server ended the connection
  // Writes a decoded frame through the reader of the track; ErrClosed when there is none open.
  Result<> Frame(const std::string& publication_id, std::span<const int16_t> frame);

  struct Seen {
    bool track_made = false;
    bool track_closed = false;
    bool room_made = false;
    int joins = 0;
    std::string url;
    std::string token;
    bool auto_subscribe = false;
    std::string published_name;
    int disconnects = 0;
    std::vector<int16_t> samples;  // everything written to the voice track
    int clears = 0;
    int participant_polls = 0;
    int playout_waits = 0;
    int readers_open = 0;
    int reader_rate = 0;
    int reader_channels = 0;
  };
  Seen seen() const;
  // Blocks (really, at most ~10 s) until pred holds over seen(); returns whether it did.
  bool WaitFor(const std::function<bool(const Seen&)>& pred) const;

  Result<std::unique_ptr<VoiceTrack>> NewVoiceTrack(int sample_rate, int channels) override;
  std::unique_ptr<Room> NewRoom(RoomEvents events) override;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// Ears that make one FakeHearing per Listen; the test plays what each one hears.
class FakeEars : public Ears {
 public:
  Result<Listening> Listen(const Context& ctx,
                           std::function<void(const voice::Heard&)> on_heard) override;

  void FailListen(Error err);
  // Plays an event on the i-th hearing (in Listen order) on this thread; false when it is closed
  // or does not exist.
  bool Hear(size_t i, const std::string& text, bool final);
  // Puts the i-th hearing's one stop value on its error channel.
  void Stop(size_t i, Result<> why);
  size_t Count() const;
  bool Closed(size_t i) const;
  std::vector<int16_t> Written(size_t i) const;
  // Blocks (really, at most ~10 s) until the i-th hearing exists and has been sent n samples.
  bool WaitForWritten(size_t i, size_t n) const;
  // Blocks (really, at most ~10 s) until n hearings exist.
  bool WaitForCount(size_t n) const;

  struct One;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<Error> fail_;               // guarded by mu_
  std::vector<std::shared_ptr<One>> ones_;  // guarded by mu_
};

// A mouth that records every text and writes one sample per character to the output.
class FakeMouth : public Mouth {
 public:
  Result<> Speak(const Context& ctx, std::string_view text,
                 const std::function<Result<>(std::span<const int16_t>)>& on_samples) override;

  void Fail(Error err);
  // While held, Speak blocks (after writing its samples) until released or its context ends.
  void Hold(bool hold);
  std::vector<std::string> Said() const;
  // Blocks (really, at most ~10 s) until n texts have been started.
  bool WaitForSaid(size_t n) const;
  // How many Speak calls returned because their context ended.
  int CutOff() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<Error> fail_;      // guarded by mu_
  bool hold_ = false;              // guarded by mu_
  std::vector<std::string> said_;  // guarded by mu_
  int cut_off_ = 0;                // guarded by mu_
};

// A mind that answers from a script ("answer N" once it runs out) and records what it was given.
// While held, each call blocks until released or its context ends.
class FakeMind {
 public:
  FakeMind();
  Mind AsMind();
  void Script(std::vector<Result<std::string>> answers);
  void Hold(bool hold);
  std::vector<std::vector<Line>> Asked() const;
  // Blocks (really, at most ~10 s) until n calls have started.
  bool WaitForAsked(size_t n) const;

 private:
  Result<std::string> Think(const Context& ctx, const std::vector<Line>& lines);
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace vostrel::agent::call::testing
