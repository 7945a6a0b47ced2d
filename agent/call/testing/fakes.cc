/*
 * Scripted fakes for the room, the ears, the mouth and the mind of a call. Each keeps its state
 * under a mutex, records what the engine asked of it, and signals a condition variable so that a
 * test on another thread can wait for it. The room and the mind keep their state in a shared
 * block, and the tracks, readers and connections made by the room hold on to it too. The engine's
 * callbacks run with the mutex released, because they may call back into the same fake. Failures
 * and held states apply to calls made after they are set.
 */
#include "agent/call/testing/fakes.h"

#include <chrono>
#include <utility>

#include "base/sync.h"

namespace vostrel::agent::call::testing {

namespace {

// Real time, whatever clock the contexts use. A wait that runs this long returns false and the
// test fails.
constexpr auto kPatience = std::chrono::seconds(10);

}  // namespace

// Shared by the FakeRoom and the objects it hands out, so these stay usable after the FakeRoom is
// gone.
struct FakeRoom::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Guarded by mu:
  std::optional<Error> fail_track, fail_join, fail_publish, fail_reader;
  bool hold = false;
  // Goes up by one with each ClearQueue, so a playout wait can tell a clear that came after it
  // began from an earlier one.
  uint64_t clear_epoch = 0;
  std::vector<Participant> people;
  std::vector<RemoteTrack> on_join;
  RoomEvents events;
  bool joined = false;
  bool disconnected = false;
  std::map<std::string, std::shared_ptr<FrameWriter>> readers;
  Seen seen;

  // The callback to run, when the room may still call back.
  template <typename F>
  F Callback(F RoomEvents::*which) {
    // Gives an empty function before a join and after a disconnection. The function is copied
    // under the lock and run by the caller without it.
    std::lock_guard l(mu);
    if (!joined || disconnected) return nullptr;
    return events.*which;
  }
  // Called with mu held, so a waiter cannot miss the change between testing its condition and
  // going to sleep.
  void Changed() { cv.notify_all(); }
};

namespace {

class Track : public VoiceTrack {
 public:
  explicit Track(std::shared_ptr<FakeRoom::State> s) : s_(std::move(s)) {}
  Result<> WriteSample(std::span<const int16_t> samples) override {
    std::lock_guard l(s_->mu);
    if (s_->seen.track_closed) return ErrClosed;
    s_->seen.samples.insert(s_->seen.samples.end(), samples.begin(), samples.end());
    s_->Changed();
    return Ok();
  }
  // Ends waits in progress but leaves seen.samples alone, so a test still sees audio that was
  // written and then cleared.
  void ClearQueue() override {
    std::lock_guard l(s_->mu);
    ++s_->seen.clears;
    ++s_->clear_epoch;
    s_->Changed();
  }
  Result<> WaitForPlayout(const Context& ctx) override {
    // The hook locks mu before notifying, so a cancellation cannot slip in between the condition's
    // test and the sleep. It is declared before the lock below, so on return the lock is released
    // first and a hook running at that moment can still take mu.
    auto hook = ctx.OnCancel([s = s_] {
      std::lock_guard l(s->mu);
      s->Changed();
    });
    std::unique_lock l(s_->mu);
    ++s_->seen.playout_waits;
    s_->Changed();
    const uint64_t epoch = s_->clear_epoch;
    // Without a hold this returns at once. With one, a wait that began at epoch 3 ends when
    // ClearQueue makes it 4, when the hold is lifted, or when ctx ends; only the last gives an
    // error.
    s_->cv.wait(l, [&] { return !s_->hold || s_->clear_epoch != epoch || ctx.Done(); });
    return ctx.Err();
  }
  Result<> Close() override {
    std::lock_guard l(s_->mu);
    s_->seen.track_closed = true;
    s_->Changed();
    return Ok();
  }

 private:
  std::shared_ptr<FakeRoom::State> s_;
};

class Reader : public TrackReader {
 public:
  Reader(std::shared_ptr<FakeRoom::State> s, std::string id)
      : s_(std::move(s)), id_(std::move(id)) {}
  ~Reader() override { (void)Close(); }
  Result<> Close() override {
    std::lock_guard l(s_->mu);
    // The destructor closes as well, so without this test an explicit Close followed by
    // destruction would take two off readers_open.
    if (closed_) return Ok();
    closed_ = true;
    s_->readers.erase(id_);
    --s_->seen.readers_open;
    s_->Changed();
    return Ok();
  }

 private:
  std::shared_ptr<FakeRoom::State> s_;
  const std::string id_;
  bool closed_ = false;  // guarded by s_->mu
};

class FakeRoomConn : public Room {
 public:
  explicit FakeRoomConn(std::shared_ptr<FakeRoom::State> s) : s_(std::move(s)) {}
  Result<> Join(const Context&, std::string_view url, const Secret& token,
                bool auto_subscribe) override {
    std::unique_lock l(s_->mu);
    // Counted before the failure is looked at, so refused attempts are recorded too.
    ++s_->seen.joins;
    s_->seen.url = std::string(url);
    s_->seen.token.assign(token.view().begin(), token.view().end());
    s_->seen.auto_subscribe = auto_subscribe;
    s_->Changed();
    if (s_->fail_join) return *s_->fail_join;
    s_->joined = true;
    std::vector<RemoteTrack> tracks = s_->on_join;
    auto cb = s_->events.TrackSubscribed;
    // A TrackSubscribed callback may call NewReader or RemoteParticipants, which lock mu and would
    // deadlock if it were still held. The tracks and the callback were copied for this reason.
    l.unlock();
    // Runs on the joining thread before Join returns, so the engine has to cope with tracks that
    // arrive during its own Join call.
    for (const auto& t : tracks) cb(t);
    return Ok();
  }
  std::vector<Participant> RemoteParticipants() override {
    std::lock_guard l(s_->mu);
    ++s_->seen.participant_polls;
    s_->Changed();
    if (s_->disconnected) return {};
    return s_->people;
  }
  // Stops further callbacks but does not itself run Disconnected; Drop plays the part of a
  // connection lost from the other side.
  void Disconnect() override {
    std::lock_guard l(s_->mu);
    ++s_->seen.disconnects;
    s_->disconnected = true;
    s_->Changed();
  }
  Result<> Publish(const Context&, VoiceTrack&, std::string_view name, TrackSource) override {
    std::lock_guard l(s_->mu);
    if (s_->fail_publish) return *s_->fail_publish;
    s_->seen.published_name = std::string(name);
    s_->Changed();
    return Ok();
  }
  Result<std::unique_ptr<TrackReader>> NewReader(const RemoteTrack& track, int sample_rate,
                                                 int channels,
                                                 std::shared_ptr<FrameWriter> writer) override {
    std::lock_guard l(s_->mu);
    if (s_->fail_reader) return *s_->fail_reader;
    // From here Frame with this publication id reaches the writer, until the Reader returned below
    // is closed.
    s_->readers[track.PublicationID] = std::move(writer);
    ++s_->seen.readers_open;
    s_->seen.reader_rate = sample_rate;
    s_->seen.reader_channels = channels;
    s_->Changed();
    return std::unique_ptr<TrackReader>(std::make_unique<Reader>(s_, track.PublicationID));
  }

 private:
  std::shared_ptr<FakeRoom::State> s_;
};

}  // namespace

FakeRoom::FakeRoom() : s_(std::make_shared<State>()) {}
FakeRoom::~FakeRoom() = default;

// Like the other three Fail methods, this makes each later matching call fail with the same error;
// nothing resets it.
void FakeRoom::FailVoiceTrack(Error err) {
  std::lock_guard l(s_->mu);
  s_->fail_track = std::move(err);
}
void FakeRoom::FailJoin(Error err) {
  std::lock_guard l(s_->mu);
  s_->fail_join = std::move(err);
}
void FakeRoom::FailPublish(Error err) {
  std::lock_guard l(s_->mu);
  s_->fail_publish = std::move(err);
}
void FakeRoom::FailReader(Error err) {
  std::lock_guard l(s_->mu);
  s_->fail_reader = std::move(err);
}
void FakeRoom::HoldPlayout(bool hold) {
  std::lock_guard l(s_->mu);
  s_->hold = hold;
  s_->Changed();
}
void FakeRoom::SetParticipants(std::vector<Participant> people) {
  std::lock_guard l(s_->mu);
  s_->people = std::move(people);
}

// Must be called before Join, which copies the list and announces the tracks in the order they
// were added.
void FakeRoom::SubscribeOnJoin(RemoteTrack track) {
  std::lock_guard l(s_->mu);
  s_->on_join.push_back(std::move(track));
}

// Runs the callback on the test's own thread, so its effects are complete on return. Before a join
// or after a disconnection nothing happens.
void FakeRoom::Subscribe(const RemoteTrack& track) {
  if (auto cb = s_->Callback(&RoomEvents::TrackSubscribed)) cb(track);
}
void FakeRoom::Unsubscribe(const std::string& publication_id) {
  if (auto cb = s_->Callback(&RoomEvents::TrackUnsubscribed)) cb(publication_id);
}
void FakeRoom::Drop() {
  if (auto cb = s_->Callback(&RoomEvents::Disconnected)) cb();
}

Result<> FakeRoom::Frame(const std::string& publication_id, std::span<const int16_t> frame) {
  std::shared_ptr<FrameWriter> w;
  {
    std::lock_guard l(s_->mu);
    auto it = s_->readers.find(publication_id);
    if (it == s_->readers.end()) return ErrClosed;
    // The copied pointer keeps the writer alive through the call below, even if its reader is
    // closed meanwhile.
    w = it->second;
  }
  return w->WriteSample(frame);
}

FakeRoom::Seen FakeRoom::seen() const {
  std::lock_guard l(s_->mu);
  return s_->seen;
}

// The predicate runs with mu held, so it must look only at its argument; calling seen() from it
// would deadlock. It is tested at once, so something that has already happened needs no wait.
bool FakeRoom::WaitFor(const std::function<bool(const Seen&)>& pred) const {
  std::unique_lock l(s_->mu);
  return s_->cv.wait_for(l, kPatience, [&] { return pred(s_->seen); });
}

Result<std::unique_ptr<VoiceTrack>> FakeRoom::NewVoiceTrack(int, int) {
  std::lock_guard l(s_->mu);
  if (s_->fail_track) return *s_->fail_track;
  s_->seen.track_made = true;
  return std::unique_ptr<VoiceTrack>(std::make_unique<Track>(s_));
}

std::unique_ptr<Room> FakeRoom::NewRoom(RoomEvents events) {
  std::lock_guard l(s_->mu);
  s_->events = std::move(events);
  s_->seen.room_made = true;
  return std::make_unique<FakeRoomConn>(s_);
}

// ---- ears

struct FakeEars::One {
  std::mutex mu;
  std::condition_variable cv;
  std::function<void(const voice::Heard&)> on_heard;  // guarded by mu
  bool closed = false;                                // guarded by mu
  // Callbacks running now; Close waits for this to reach zero.
  int busy = 0;                                       // guarded by mu
  std::vector<int16_t> written;                       // guarded by mu
  voice::ErrorChannel errors = std::make_shared<Slot<Result<>>>();
};

namespace {

class FakeHearing : public Hearing {
 public:
  explicit FakeHearing(std::shared_ptr<FakeEars::One> one) : one_(std::move(one)) {}
  ~FakeHearing() override { (void)Close(); }
  // Like a real stream, returns only once no callback is running, and none runs after.
  Result<> Close() override {
    std::unique_lock l(one_->mu);
    // Set before waiting, so no new callback can start and busy can only fall. If one callback is
    // running, busy is 1 and Close waits until Hear brings it to 0. Close must not be called from
    // inside on_heard, since it would wait for itself.
    one_->closed = true;
    one_->cv.wait(l, [&] { return one_->busy == 0; });
    return Ok();
  }
  Result<> Write(const Context& ctx, std::span<const int16_t> samples) override {
    // An ended context is reported ahead of a closed stream.
    if (!ctx.Err()) return ctx.Err();
    std::lock_guard l(one_->mu);
    if (one_->closed) return ErrClosed;
    one_->written.insert(one_->written.end(), samples.begin(), samples.end());
    one_->cv.notify_all();
    return Ok();
  }

 private:
  std::shared_ptr<FakeEars::One> one_;
};

}  // namespace

Result<Listening> FakeEars::Listen(const Context&,
                                   std::function<void(const voice::Heard&)> on_heard) {
  std::lock_guard l(mu_);
  if (fail_) return *fail_;
  auto one = std::make_shared<One>();
  one->on_heard = std::move(on_heard);
  // The position in this list is the index the test methods take, in order of Listen calls. The
  // entry stays after the hearing is destroyed, so Written and Closed still work then.
  ones_.push_back(one);
  cv_.notify_all();
  return Listening{.hearing = std::make_unique<FakeHearing>(one), .errors = one->errors};
}

void FakeEars::FailListen(Error err) {
  std::lock_guard l(mu_);
  fail_ = std::move(err);
}

bool FakeEars::Hear(size_t i, const std::string& text, bool final) {
  std::shared_ptr<One> one;
  {
    std::lock_guard l(mu_);
    if (i >= ones_.size()) return false;
    one = ones_[i];
  }
  std::function<void(const voice::Heard&)> cb;
  {
    std::lock_guard l(one->mu);
    if (one->closed) return false;
    // Raised under the same lock that tested closed, so Close either refuses this callback or
    // waits for it.
    ++one->busy;
    cb = one->on_heard;
  }
  // Run with neither lock held, so the callback may write to the hearing or start another.
  cb(voice::Heard{.Text = text, .Final = final});
  {
    std::lock_guard l(one->mu);
    --one->busy;
  }
  one->cv.notify_all();
  return true;
}

void FakeEars::Stop(size_t i, Result<> why) {
  std::shared_ptr<One> one;
  {
    std::lock_guard l(mu_);
    // Throws std::out_of_range if there has been no such Listen call.
    one = ones_.at(i);
  }
  (void)one->errors->TryPush(std::move(why));
  one->errors->Close();
}

size_t FakeEars::Count() const {
  std::lock_guard l(mu_);
  return ones_.size();
}

bool FakeEars::Closed(size_t i) const {
  std::shared_ptr<One> one;
  {
    std::lock_guard l(mu_);
    one = ones_.at(i);
  }
  std::lock_guard l(one->mu);
  return one->closed;
}

std::vector<int16_t> FakeEars::Written(size_t i) const {
  std::shared_ptr<One> one;
  {
    std::lock_guard l(mu_);
    one = ones_.at(i);
  }
  std::lock_guard l(one->mu);
  return one->written;
}

bool FakeEars::WaitForWritten(size_t i, size_t n) const {
  // Index 0 needs a count of 1. The listener and its samples each get the full ten seconds, so
  // this can take up to twenty.
  if (!WaitForCount(i + 1)) return false;
  std::shared_ptr<One> one;
  {
    std::lock_guard l(mu_);
    one = ones_.at(i);
  }
  std::unique_lock l(one->mu);
  return one->cv.wait_for(l, kPatience, [&] { return one->written.size() >= n; });
}

bool FakeEars::WaitForCount(size_t n) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, kPatience, [&] { return ones_.size() >= n; });
}

// ---- mouth

Result<> FakeMouth::Speak(const Context& ctx, std::string_view text,
                          const std::function<Result<>(std::span<const int16_t>)>& on_samples) {
  {
    std::lock_guard l(mu_);
    // Recorded before the failure is checked, so Said also lists texts that failed.
    said_.emplace_back(text);
    cv_.notify_all();
    if (fail_) return *fail_;
  }
  // One sample per byte of text, so "Hi" gives two.
  std::vector<int16_t> samples(text.size(), 7);
  // The samples are delivered before any hold takes effect, so a held or cut-off text has already
  // handed over all its audio. An error from the callback is passed on and not counted as a
  // cut-off.
  if (Result<> r = on_samples(samples); !r) return r;
  auto hook = ctx.OnCancel([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return !hold_ || ctx.Done(); });
  // Cancellation counts even when nothing was held.
  if (ctx.Done()) {
    ++cut_off_;
    return ctx.Err();
  }
  return Ok();
}

void FakeMouth::Fail(Error err) {
  std::lock_guard l(mu_);
  fail_ = std::move(err);
}

void FakeMouth::Hold(bool hold) {
  std::lock_guard l(mu_);
  hold_ = hold;
  cv_.notify_all();
}

std::vector<std::string> FakeMouth::Said() const {
  std::lock_guard l(mu_);
  return said_;
}

// Counts all texts since construction, not just those after this call.
bool FakeMouth::WaitForSaid(size_t n) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, kPatience, [&] { return said_.size() >= n; });
}

int FakeMouth::CutOff() const {
  std::lock_guard l(mu_);
  return cut_off_;
}

// ---- mind

struct FakeMind::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Answers still to be given, front first; an entry may be an error.
  std::deque<Result<std::string>> script;  // guarded by mu
  bool hold = false;                       // guarded by mu
  std::vector<std::vector<Line>> asked;    // guarded by mu
};

FakeMind::FakeMind() : s_(std::make_shared<State>()) {}

Mind FakeMind::AsMind() {
  // Captures this, so the FakeMind must outlive every Mind taken from it.
  return [this](const Context& ctx, const std::vector<Line>& lines) { return Think(ctx, lines); };
}

void FakeMind::Script(std::vector<Result<std::string>> answers) {
  std::lock_guard l(s_->mu);
  // Replaces whatever was left of an earlier script.
  s_->script.assign(answers.begin(), answers.end());
}

void FakeMind::Hold(bool hold) {
  std::lock_guard l(s_->mu);
  s_->hold = hold;
  s_->cv.notify_all();
}

std::vector<std::vector<Line>> FakeMind::Asked() const {
  std::lock_guard l(s_->mu);
  return s_->asked;
}

bool FakeMind::WaitForAsked(size_t n) const {
  std::unique_lock l(s_->mu);
  return s_->cv.wait_for(l, kPatience, [&] { return s_->asked.size() >= n; });
}

Result<std::string> FakeMind::Think(const Context& ctx, const std::vector<Line>& lines) {
  // Registered before the lock is taken, because the hook needs the same mutex.
  auto hook = ctx.OnCancel([s = s_] {
    std::lock_guard l(s->mu);
    s->cv.notify_all();
  });
  std::unique_lock l(s_->mu);
  // Recorded before the hold, so WaitForAsked can see a question that is still waiting for its
  // answer.
  s_->asked.push_back(lines);
  s_->cv.notify_all();
  s_->cv.wait(l, [&] { return !s_->hold || ctx.Done(); });
  // A cancelled question returns before the script is touched, so the next one still gets the
  // front answer.
  if (ctx.Done()) return ctx.Err().error();
  // The count already includes this question: with no script the first gets "answer 1", and after
  // two scripted answers the third gets "answer 3".
  if (s_->script.empty()) return "answer " + std::to_string(s_->asked.size());
  Result<std::string> next = std::move(s_->script.front());
  s_->script.pop_front();
  return next;
}

}  // namespace vostrel::agent::call::testing
