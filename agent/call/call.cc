/*
 * Runs one voice call from joining to teardown. Join builds a Core, wires the room's callbacks and
 * the engine's leave hook to it, joins, publishes the voice track, then starts the alone watch,
 * the greeting if there is one, and the closer thread. A remote track's audio goes through its
 * reader into its hearing, and the recognised text comes back through a callback into the engine.
 * Core::end records the first reason and cancels the call's context; the closer wakes on that and
 * does the blocking teardown, so that callbacks and tasks of the call can end it without waiting
 * for themselves.
 */
#include "agent/call/call.h"

#include <map>
#include <utility>

#include "agent/call/engine.h"
#include "agent/call/outputs.h"
#include "base/format.h"

namespace vostrel::agent::call {

namespace {

constexpr int kOutRate = 24000;
constexpr int kInRate = 16000;
constexpr Duration kWatchPeriod = Seconds(5);

// What the session keeps per remote track.
struct heard {
  // Declared before the reader so that it is destroyed after it: the reader's writer is given a
  // raw pointer to this hearing.
  std::unique_ptr<Hearing> hearing;
  std::unique_ptr<TrackReader> reader;
};

// The reader feeds the hearing, so it is closed first. Either pointer may be null, as in a record
// that was moved from.
void CloseHeard(heard& h) {
  if (h.reader) (void)h.reader->Close();
  if (h.hearing) (void)h.hearing->Close();
}

}  // namespace

struct Session::Core {
  Options opts;
  Context ctx;  // the call's context
  CancelFunc cancel;
  log::Logger log;
  std::unique_ptr<VoiceTrack> track;
  std::unique_ptr<Room> room;
  Tasks tasks;
  std::unique_ptr<engine> eng;
  std::thread closer;  // waits for the call's end, then tears it down
  Event done;

  std::mutex mu;
  std::map<std::string, heard> heards;  // guarded by mu; by track publication id
  std::string reason;                   // guarded by mu
  bool ended = false;                   // guarded by mu

  // Ends the call once, from any thread; never blocks on the call's threads.
  void end(const std::string& why) {
    {
      std::lock_guard l(mu);
      if (ended) return;
      ended = true;
      reason = why;
    }
    cancel();  // wakes the closer
  }

  // Runs on the closer thread once the call's context has ended.
  void TearDown() {
    // After a call to end the reason is already recorded and this second call changes nothing. It
    // counts when the deadline passed by itself: ended must be true before the swap below, so that
    // a listen still running closes its own record instead of adding it to a map nobody empties
    // again.
    const Result<> why_ended = ctx.Err();
    end(!why_ended && Is(why_ended.error(), ErrDeadlineExceeded) ? "the call reached its time limit"
                                                                 : "left");
    std::map<std::string, heard> taken;
    std::string why;
    {
      std::lock_guard l(mu);
      taken.swap(heards);
      why = reason;
    }
    for (auto& [key, h] : taken) CloseHeard(h);
    room->Disconnect();
    // The tasks go before the track, because the engine's output works on the track through a raw
    // pointer.
    tasks.Close();
    (void)track->Close();
    log.Info("left the call", {{"reason", why}});
    // Set last, because Wait reads the reason and the transcript as soon as this is set.
    done.Set();
  }

  // Opens a hearing, then a reader that feeds it, and files the pair under the publication id. A
  // failure at either step is logged and the call goes on without that participant.
  void listen(const RemoteTrack& t, const std::string& speaker) {
    if (ctx.Done()) return;
    Result<Listening> got = opts.Ears->Listen(
        ctx, [this, speaker](const voice::Heard& h) { eng->heard(speaker, h.Text, h.Final); });
    if (!got) {
      log.Warn("could not transcribe a participant",
               {{"speaker", speaker}, {"error", got.error()}});
      return;
    }
    heard h{.hearing = std::move(got->hearing), .reader = nullptr};
    if (voice::ErrorChannel errs = got->errors) {
      tasks.Go([this, errs, speaker] {
        // The wait is bound to the call's context, so this task does not outlast the call; a pop
        // that fails is not logged.
        Result<Result<>> v = errs->Pop(ctx);
        if (v && !*v) {
          log.Warn("transcription stopped", {{"speaker", speaker}, {"error", v->error()}});
        }
      });
    }
    auto writer = std::make_shared<streamWriter>(ctx, h.hearing.get());
    Result<std::unique_ptr<TrackReader>> reader = room->NewReader(t, kInRate, 1, writer);
    if (!reader) {
      (void)h.hearing->Close();
      log.Warn("could not decode a participant", {{"speaker", speaker}, {"error", reader.error()}});
      return;
    }
    h.reader = std::move(*reader);
    {
      std::lock_guard l(mu);
      // The teardown sets ended before it swaps the map under this same lock. So either the record
      // is filed in time to be closed there, or it stays in h and is closed below.
      if (!ended) {
        auto old = heards.find(t.PublicationID);
        if (old != heards.end())
          std::swap(old->second, h);
        else
          heards.emplace(t.PublicationID, std::move(h));
      }
    }
    // Whatever was not kept (the call ended meanwhile, or a record this one replaced) is closed.
    CloseHeard(h);
    if (!ctx.Done()) log.Info("listening", {{"speaker", speaker}});
  }

  // A key that was never filed, such as a video track's, has no effect. The record is removed
  // under the lock but closed after it, so a slow close holds up nobody else.
  void stopListening(const std::string& key) {
    heard h;
    {
      std::lock_guard l(mu);
      auto it = heards.find(key);
      if (it == heards.end()) return;
      h = std::move(it->second);
      heards.erase(it);
    }
    CloseHeard(h);
  }

  // Time alone counts from the first tick that finds the room empty, not from the moment the last
  // person left. With 90 s, a room found empty at the 5 s tick ends the call at the 95 s tick. A
  // tick that finds someone starts the count afresh.
  void watch(Duration alone_for) {
    Ticker ticker(ctx.clock(), kWatchPeriod);
    bool alone = false;
    TimePoint alone_since{};
    for (;;) {
      if (!WaitAny(ctx, {&ticker.C()})) return;
      if (!ticker.C().TryPop()) continue;
      const TimePoint t = ctx.clock().Now();
      if (!room->RemoteParticipants().empty()) {
        alone = false;
      } else if (!alone) {
        alone = true;
        alone_since = t;
      } else if (t - alone_since >= alone_for) {
        end("everyone else left");
        return;
      }
    }
  }
};

Result<std::unique_ptr<Session>> Join(const Context& ctx, Options opts) {
  if (!opts.Ears || !opts.Mouth || !opts.Mind) {
    return Error("call: ears, mouth and mind are all required");
  }
  if (opts.MaxDuration <= Duration::zero()) opts.MaxDuration = std::chrono::hours(2);
  if (opts.Alone <= Duration::zero()) opts.Alone = Seconds(90);
  if (!opts.Rtc) return Errorf("call: join: %s", "no real-time client");

  auto core = std::make_shared<Session::Core>();
  Session::Core& c = *core;
  Result<std::unique_ptr<VoiceTrack>> track = opts.Rtc->NewVoiceTrack(kOutRate, 1);
  if (!track) return Wrap(track.error(), "call: voice track: %w");
  c.track = std::move(*track);

  // The caller's cancellation is cut off, but the deadline is still measured on the caller's
  // clock.
  auto [call_ctx, cancel] = WithDeadline(WithoutCancel(ctx), ctx.clock().Now() + opts.MaxDuration);
  c.ctx = call_ctx;
  c.cancel = cancel;
  c.log = opts.Log;
  c.opts = std::move(opts);
  c.eng = newEngine(c.ctx, c.opts.Settings, c.opts.Mouth, c.opts.Mind,
                    std::make_shared<pcmOutput>(c.track.get()), c.log, c.tasks);
  // The callbacks below hold a raw pointer because Core owns the objects that keep them; a shared
  // pointer would form a cycle and Core would never be freed.
  Session::Core* cp = core.get();
  c.eng->leave = [cp](const std::string& reason) { cp->end(reason); };

  c.room = c.opts.Rtc->NewRoom(RoomEvents{
      .TrackSubscribed =
          [cp](const RemoteTrack& t) {
            if (t.Kind != TrackKind::kAudio) return;
            cp->listen(t, t.From.Name.empty() ? "Someone" : t.From.Name);
          },
      .TrackUnsubscribed = [cp](const std::string& key) { cp->stopListening(key); },
      .Disconnected = [cp] { cp->end("disconnected from the call"); },
  });

  // Tears everything down when joining or publishing fails.
  auto fail = [&](Error err) -> Result<std::unique_ptr<Session>> {
    // The closer thread does not exist yet, so the teardown is done here. Setting ended makes a
    // subscription that is still being handled close its own record.
    c.cancel();
    std::map<std::string, heard> taken;
    {
      std::lock_guard l(c.mu);
      c.ended = true;
      taken.swap(c.heards);
    }
    for (auto& [key, h] : taken) CloseHeard(h);
    (void)c.track->Close();
    c.room->Disconnect();
    c.tasks.Close();
    c.done.Set();
    return err;
  };

  // Participants already present can be subscribed while this runs, so the engine and the
  // callbacks must be in place before it.
  Result<> joined = c.room->Join(WithoutCancel(ctx), c.opts.URL, c.opts.Token, true);
  if (!joined) return fail(Wrap(joined.error(), "call: join: %w"));
  Result<> published = c.room->Publish(c.ctx, *c.track, "voice", TrackSource::kMicrophone);
  if (!published) return fail(Wrap(published.error(), "call: publish voice: %w"));

  c.tasks.Go([cp, alone = c.opts.Alone] { cp->watch(alone); });
  if (!c.opts.Greeting.empty()) {
    c.tasks.Go([cp, greeting = c.opts.Greeting] { cp->eng->say(greeting); });
  }
  // Started after the last step that can fail: from here on Core holds a thread that must be
  // joined before Core is destroyed, which the Session destructor does.
  c.closer = std::thread([cp] {
    cp->ctx.Wait();
    cp->TearDown();
  });
  return std::unique_ptr<Session>(new Session(std::move(core)));
}

Session::~Session() {
  Leave("left");
  if (core_->closer.joinable()) core_->closer.join();
}

void Session::Leave(const std::string& reason) { core_->end(reason); }

Session::Ended Session::Wait() {
  (void)core_->done.Wait(Context::Background());
  std::string reason;
  {
    std::lock_guard l(core_->mu);
    reason = core_->reason;
  }
  return Ended{.Lines = core_->eng->transcript(), .Reason = std::move(reason)};
}

const Event& Session::Done() const { return core_->done; }

}  // namespace vostrel::agent::call
