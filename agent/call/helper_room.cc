/*
 * Implements the call's room, voice track and track readers by running a helper process and
 * exchanging length-prefixed frames over its standard input and output. Control calls become JSON
 * messages with an id from Core; a reader thread parses the output, hands answers to the waiting
 * requests and queues events and incoming audio. A dispatch thread takes these in order and runs
 * the RoomEvents callbacks and the readers' writers. The helper starts with the first Join or
 * NewVoiceTrack and is not started again once it has ended or been closed.
 */
#include "agent/call/helper_room.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/http/url.h"
#include "base/json.h"
#include "base/process.h"
#include "base/sync.h"

#ifndef VOSTREL_CALL_HELPER_DIR
#define VOSTREL_CALL_HELPER_DIR "agent/call/helper"
#endif

namespace vostrel::agent::call {

namespace {

using json::Json;

constexpr size_t kDefaultMaxFrame = 1 << 20;
constexpr size_t kDefaultMaxQueued = 256;
constexpr Duration kShortWait = Seconds(5);
constexpr std::string_view kVoiceID = "voice";

// Whether the access token may be sent to this room address.
bool SafeRoomURL(std::string_view url) {
  Result<http::URLParts> parts = http::ParseURL(url);
  if (!parts) return false;
  if (parts->scheme == "wss" || parts->scheme == "https") return true;
  // Without encryption the token would cross the network readable, so ws and http pass only for a
  // loopback host.
  return (parts->scheme == "ws" || parts->scheme == "http") && http::IsLoopbackHost(parts->host);
}

std::string HelperScript() { return std::string(VOSTREL_CALL_HELPER_DIR) + "/helper.mjs"; }

std::vector<std::string> CommandOf(const HelperOptions& o) {
  if (!o.Command.empty()) return o.Command;
  return {"node", HelperScript()};
}

// The program's path when it is found, as the child's exec would find it.
bool OnPath(const std::string& program) {
  namespace fs = std::filesystem;
  if (program.find('/') != std::string::npos) return access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  // With PATH unset these two directories are searched. An empty entry, as in "/a::/b", stands for
  // the current directory.
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) dir = ".";
    const std::string p = dir + "/" + program;
    if (access(p.c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Appends v with the high byte first, as ReadLoop decodes it: 258 becomes 00 00 01 02.
void PutU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xff));
}

std::string JsonFrame(const Json& j) {
  // The tag is part of the body, so the length counts it: "J{}" has length 3.
  const std::string body = "J" + json::Dump(j);
  std::string out;
  PutU32(out, static_cast<uint32_t>(body.size()));
  return out + body;
}

// Lays out the tag, a two-byte id length with the high byte first, the id, then the samples with
// the low byte first. For the id "voice" and 480 samples the length is 1 + 2 + 5 + 960 = 968, not
// counting the four length bytes.
std::string AudioFrame(std::string_view id, std::span<const int16_t> samples) {
  std::string out;
  PutU32(out, static_cast<uint32_t>(1 + 2 + id.size() + 2 * samples.size()));
  out.push_back('A');
  out.push_back(static_cast<char>((id.size() >> 8) & 0xff));
  out.push_back(static_cast<char>(id.size() & 0xff));
  out.append(id);
  for (int16_t s : samples) {
    const auto u = static_cast<uint16_t>(s);
    out.push_back(static_cast<char>(u & 0xff));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

// One thing the helper sent that is handled in order on the dispatch thread.
struct Incoming {
  Json event;                    // an event, when id is empty
  std::string id;                // the track of an audio frame
  std::vector<int16_t> samples;  // its samples
};

// A reader's writer; Close waits for a write in progress.
struct ReaderState {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<FrameWriter> writer;  // guarded by mu
  bool closed = false;                  // guarded by mu
  int busy = 0;                         // guarded by mu
};

}  // namespace

struct HelperRtc::Core {
  explicit Core(HelperOptions o) : opts(std::move(o)), incoming(opts.MaxQueued) {}

  const HelperOptions opts;
  BoundedQueue<Incoming> incoming;
  // Kept apart from mu: a write that blocks on a full pipe must not stop the reader thread, which
  // needs mu to route answers.
  std::mutex write_mu;  // serialises frames on the helper's standard input

  std::mutex mu;
  // Guarded by mu:
  std::shared_ptr<Process> proc;
  bool closed = false;  // Close has run or is running: no new start, no more callbacks
  bool gone = false;    // the helper's output has ended
  pid_t pid = 0;
  uint64_t next_id = 1;
  std::map<uint64_t, std::shared_ptr<Slot<Result<Json>>>> pending;
  RoomEvents events;
  bool told_disconnected = false;
  std::map<std::string, std::shared_ptr<ReaderState>> readers;
  std::thread reader;
  std::thread dispatcher;

  // Does nothing when the helper has already been started. mu is held throughout, so two callers
  // cannot start two helpers, and ReadLoop cannot read proc before it is set.
  Result<> Start() {
    std::lock_guard l(mu);
    if (closed || gone) return ErrHelperGone;
    if (proc) return Ok();
    ProcessOptions po{
        .argv = CommandOf(opts),
        .pipe_stdin = true,
        .pipe_stdout = true,
        .on_stderr =
            [log = opts.Log](std::string_view chunk) {
              log.Debug("call helper", {{"stderr", chunk}});
            },
    };
    Result<std::unique_ptr<Process>> started = Process::Start(po);
    if (!started) return Wrap(started.error(), "start helper: %w");
    proc = std::move(*started);
    pid = proc->pid();
    reader = std::thread([this] { ReadLoop(); });
    dispatcher = std::thread([this] { Dispatch(); });
    return Ok();
  }

  std::shared_ptr<Process> Proc() {
    std::lock_guard l(mu);
    return gone ? nullptr : proc;
  }

  Result<> Send(const std::string& frame) {
    std::shared_ptr<Process> p = Proc();
    if (!p) return ErrHelperGone;
    std::lock_guard w(write_mu);
    if (Result<> r = p->WriteStdin(frame); !r)
      return Wrap(ErrHelperGone, "%w: %s", r.error().Text());
    return Ok();
  }

  // Sends a request and waits for its answer.
  Result<Json> Request(const Context& ctx, Json msg) {
    auto slot = std::make_shared<Slot<Result<Json>>>();
    uint64_t id = 0;
    {
      std::lock_guard l(mu);
      if (closed || gone || !proc) return ErrHelperGone;
      id = next_id++;
      // Registered before sending, since the answer may arrive before Send returns. The check of
      // gone shares this lock because ReadLoop sets it while taking pending: a request is either
      // refused or woken.
      pending[id] = slot;
    }
    msg["id"] = id;
    Result<> sent = Send(JsonFrame(msg));
    // The outer result is that of the wait, which fails when the send fails or ctx ends; the inner
    // one is the helper's answer or its error.
    Result<Result<Json>> got = sent ? slot->Pop(ctx) : Result<Result<Json>>(sent.error());
    {
      std::lock_guard l(mu);
      // Done also when the wait was given up; a late answer then finds no slot and Handle drops
      // it.
      pending.erase(id);
    }
    if (!got) return got.error();
    return std::move(*got);
  }

  // Sends a request whose answer nobody waits for.
  Result<> Tell(Json msg) {
    {
      std::lock_guard l(mu);
      if (closed || gone || !proc) return ErrHelperGone;
      // This id is not entered in pending, so Handle ignores the answer.
      msg["id"] = next_id++;
    }
    return Send(JsonFrame(msg));
  }

  void ReadLoop() {
    std::shared_ptr<Process> p;
    {
      std::lock_guard l(mu);
      p = proc;
    }
    std::string buf;
    std::vector<char> chunk(64 * 1024);
    bool ok = true;
    while (ok) {
      Result<size_t> n = p->ReadStdout(chunk);
      if (!n || *n == 0) break;
      buf.append(chunk.data(), *n);
      // Counts the bytes of buf already handled. If a chunk holds a 7-byte frame and 3 bytes of
      // the next, at ends at 7 and the 3 bytes stay for the next read.
      size_t at = 0;
      while (ok && buf.size() - at >= 4) {
        const auto* b = reinterpret_cast<const unsigned char*>(buf.data() + at);
        const size_t len = (size_t{b[0]} << 24) | (size_t{b[1]} << 16) | (size_t{b[2]} << 8) | b[3];
        // Checked before waiting for the body, so a huge length cannot make buf grow to match.
        // Zero is refused because Handle reads body[0].
        if (len == 0 || len > opts.MaxFrame) {
          opts.Log.Warn("call helper sent an oversized frame", {{"size", len}});
          ok = false;
          break;
        }
        if (buf.size() - at - 4 < len) break;
        ok = Handle(std::string_view(buf).substr(at + 4, len));
        at += 4 + len;
      }
      buf.erase(0, at);
    }
    if (!ok) p->Kill();
    std::map<uint64_t, std::shared_ptr<Slot<Result<Json>>>> waiting;
    {
      std::lock_guard l(mu);
      gone = true;
      waiting.swap(pending);
    }
    // A request may wait without a deadline, as NewReader's does, so it has to be woken here.
    for (auto& [id, slot] : waiting) (void)slot->TryPush(Result<Json>(ErrHelperGone));
    incoming.Close();
  }

  // Handles one frame body; false ends the helper.
  bool Handle(std::string_view body) {
    if (body[0] == 'J') {
      Result<Json> j = json::Parse(body.substr(1));
      if (!j || !j->is_object()) {
        opts.Log.Warn("call helper sent a malformed message");
        return false;
      }
      // Events go through the queue, but answers are delivered straight from this thread. So a
      // callback on the dispatch thread can make a request without waiting for itself.
      if (j->contains("ev"))
        return Queue(Incoming{.event = std::move(*j), .id = {}, .samples = {}});
      const auto id_it = j->find("id");
      if (id_it == j->end() || !id_it->is_number_unsigned()) return true;
      std::shared_ptr<Slot<Result<Json>>> slot;
      {
        std::lock_guard l(mu);
        auto it = pending.find(id_it->get<uint64_t>());
        if (it != pending.end()) slot = it->second;
      }
      if (!slot) return true;
      const auto err = j->find("error");
      if (err != j->end() && err->is_string()) {
        (void)slot->TryPush(Result<Json>(Error(err->get<std::string>())));
      } else {
        (void)slot->TryPush(Result<Json>(std::move(*j)));
      }
      return true;
    }
    if (body[0] == 'A' && body.size() >= 3) {
      const size_t n =
          (size_t{static_cast<unsigned char>(body[1])} << 8) | static_cast<unsigned char>(body[2]);
      // The size is tested before the subtraction, which is unsigned and would wrap for a short
      // body. With a 2-byte id and 9 bytes in all, 4 remain, which makes two samples.
      if (body.size() < 3 + n || (body.size() - 3 - n) % 2 != 0) return false;
      Incoming in;
      in.id = std::string(body.substr(3, n));
      const std::string_view pcm = body.substr(3 + n);
      in.samples.resize(pcm.size() / 2);
      for (size_t i = 0; i < in.samples.size(); ++i) {
        const auto lo = static_cast<unsigned char>(pcm[2 * i]);
        const auto hi = static_cast<unsigned char>(pcm[2 * i + 1]);
        in.samples[i] = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
      }
      return Queue(std::move(in));
    }
    opts.Log.Warn("call helper sent a malformed message");
    return false;
  }

  // A full queue ends the helper: false goes back to ReadLoop, which kills it. The reader thread
  // does not wait for a slow callback or writer.
  bool Queue(Incoming in) {
    if (incoming.TryPush(std::move(in))) return true;
    opts.Log.Warn("call helper sent more than we could handle");
    return false;
  }

  void Dispatch() {
    for (;;) {
      Result<Incoming> in = incoming.Pop(Context::Background());
      if (!in) break;
      if (!in->id.empty()) {
        Deliver(in->id, in->samples);
        continue;
      }
      const Json& ev = in->event;
      const std::string kind = ev.value("ev", "");
      if (kind == "subscribed") {
        RemoteTrack t{
            .Kind = ev.value("kind", "") == "audio" ? TrackKind::kAudio : TrackKind::kVideo,
            .PublicationID = ev.value("sid", ""),
            .From = {.Identity = ev.value("identity", ""), .Name = ev.value("name", "")},
        };
        if (auto cb = Callback(&RoomEvents::TrackSubscribed)) cb(t);
      } else if (kind == "unsubscribed") {
        if (auto cb = Callback(&RoomEvents::TrackUnsubscribed)) cb(ev.value("sid", ""));
      } else if (kind == "disconnected") {
        TellDisconnected();
      }
    }
    // The output can end without a "disconnected" event, so the end is reported here too;
    // told_disconnected keeps it to one call.
    TellDisconnected();
  }

  template <typename F>
  F Callback(F RoomEvents::*which) {
    // The callback is copied out so that it runs without mu and may itself call the room or its
    // tracks. After Close there is none to run.
    std::lock_guard l(mu);
    if (closed) return nullptr;
    return events.*which;
  }

  void TellDisconnected() {
    std::function<void()> cb;
    {
      std::lock_guard l(mu);
      if (closed || told_disconnected) return;
      told_disconnected = true;
      cb = events.Disconnected;
    }
    if (cb) cb();
  }

  void Deliver(const std::string& id, std::span<const int16_t> samples) {
    std::shared_ptr<ReaderState> r;
    {
      std::lock_guard l(mu);
      auto it = readers.find(id);
      if (it == readers.end()) return;
      r = it->second;
    }
    std::shared_ptr<FrameWriter> w;
    {
      std::lock_guard l(r->mu);
      if (r->closed) return;
      // Raised under the same lock that checks closed, so a closing reader either prevents this
      // write or waits for it. The write itself runs unlocked.
      ++r->busy;
      w = r->writer;
    }
    (void)w->WriteSample(samples);
    {
      std::lock_guard l(r->mu);
      --r->busy;
    }
    r->cv.notify_all();
  }

  // May be called more than once: the threads are moved out, so a later call does not join them
  // again. mu is released before the joins because both threads need it to finish.
  void Close() {
    std::shared_ptr<Process> p;
    std::thread rd, ds;
    {
      std::lock_guard l(mu);
      closed = true;
      p = proc;
      if (reader.joinable()) rd = std::move(reader);
      // When a callback calls Close, this is the dispatch thread, which cannot join itself; it
      // stays in dispatcher for a later call from another thread.
      if (dispatcher.joinable() && dispatcher.get_id() != std::this_thread::get_id()) {
        ds = std::move(dispatcher);
      }
    }
    if (p) {
      p->CloseStdin();
      p->Kill();
    }
    // Killing the helper ends its output and so ReadLoop, which then closes the queue and lets
    // Dispatch end. The joins follow that order.
    if (rd.joinable()) rd.join();
    if (p) (void)p->Wait();
    if (ds.joinable()) ds.join();
  }
};

namespace {

class HelperTrack : public VoiceTrack {
 public:
  explicit HelperTrack(std::shared_ptr<HelperRtc::Core> c) : c_(std::move(c)) {}
  Result<> WriteSample(std::span<const int16_t> samples) override {
    return c_->Send(AudioFrame(kVoiceID, samples));
  }
  void ClearQueue() override { (void)c_->Tell({{"op", "clear"}}); }
  Result<> WaitForPlayout(const Context& ctx) override {
    Result<Json> r = c_->Request(ctx, {{"op", "playout"}});
    if (!r) return r.error();
    return Ok();
  }
  Result<> Close() override {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kShortWait);
    Result<Json> r = c_->Request(ctx, {{"op", "closeTrack"}});
    cancel();
    // A helper that has gone plays nothing any more, so the track counts as closed.
    if (!r && !Is(r.error(), ErrHelperGone)) return r.error();
    return Ok();
  }

 private:
  std::shared_ptr<HelperRtc::Core> c_;
};

class HelperReader : public TrackReader {
 public:
  HelperReader(std::shared_ptr<HelperRtc::Core> c, std::string id, std::shared_ptr<ReaderState> r)
      : c_(std::move(c)), id_(std::move(id)), r_(std::move(r)) {}
  ~HelperReader() override { (void)Close(); }
  // Setting closed first keeps new writes from starting, then the one in progress is awaited. Must
  // not be called from the reader's own writer, where busy would never reach 0.
  Result<> Close() override {
    {
      std::lock_guard l(r_->mu);
      if (r_->closed) return Ok();
      r_->closed = true;
    }
    {
      std::lock_guard l(c_->mu);
      auto it = c_->readers.find(id_);
      // A newer reader of the same track may have replaced this entry, and that one must stay.
      if (it != c_->readers.end() && it->second == r_) c_->readers.erase(it);
    }
    (void)c_->Tell({{"op", "unread"}, {"track", id_}});
    std::unique_lock l(r_->mu);
    r_->cv.wait(l, [&] { return r_->busy == 0; });
    return Ok();
  }

 private:
  std::shared_ptr<HelperRtc::Core> c_;
  const std::string id_;
  std::shared_ptr<ReaderState> r_;
};

class HelperRoom : public Room {
 public:
  explicit HelperRoom(std::shared_ptr<HelperRtc::Core> c) : c_(std::move(c)) {}
  Result<> Join(const Context& ctx, std::string_view url, const Secret& token,
                bool auto_subscribe) override {
    // Comes before Start, so a refused address launches no process and the token is not sent.
    if (!SafeRoomURL(url)) return ErrInsecureURL;
    if (Result<> r = c_->Start(); !r) return r;
    Json msg = {{"op", "join"},
                {"url", std::string(url)},
                {"token", std::string(token.view().begin(), token.view().end())},
                {"autoSubscribe", auto_subscribe}};
    Result<Json> r = c_->Request(ctx, std::move(msg));
    if (!r) return r.error();
    return Ok();
  }
  std::vector<Participant> RemoteParticipants() override {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kShortWait);
    Result<Json> r = c_->Request(ctx, {{"op", "participants"}});
    cancel();
    std::vector<Participant> out;
    if (!r) return out;
    const auto list = r->find("participants");
    if (list == r->end() || !list->is_array()) return out;
    for (const auto& p : *list) {
      if (!p.is_object()) continue;
      out.push_back({.Identity = p.value("identity", ""), .Name = p.value("name", "")});
    }
    return out;
  }
  void Disconnect() override {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kShortWait);
    (void)c_->Request(ctx, {{"op", "disconnect"}});
    cancel();
    // Stops the helper for good: voice tracks and readers on the same core end with it, and a
    // later Join returns ErrHelperGone.
    c_->Close();
  }
  Result<> Publish(const Context& ctx, VoiceTrack&, std::string_view name, TrackSource) override {
    Result<Json> r = c_->Request(
        ctx, {{"op", "publish"}, {"name", std::string(name)}, {"source", "microphone"}});
    if (!r) return r.error();
    return Ok();
  }
  Result<std::unique_ptr<TrackReader>> NewReader(const RemoteTrack& track, int sample_rate,
                                                 int channels,
                                                 std::shared_ptr<FrameWriter> writer) override {
    auto r = std::make_shared<ReaderState>();
    r->writer = std::move(writer);
    {
      std::lock_guard l(c_->mu);
      // Entered before the request, as audio may arrive ahead of the answer and Deliver drops
      // frames for tracks it does not find.
      c_->readers[track.PublicationID] = r;
    }
    Result<Json> got = c_->Request(Context::Background(), {{"op", "read"},
                                                           {"track", track.PublicationID},
                                                           {"rate", sample_rate},
                                                           {"channels", channels}});
    if (!got) {
      std::lock_guard l(c_->mu);
      auto it = c_->readers.find(track.PublicationID);
      if (it != c_->readers.end() && it->second == r) c_->readers.erase(it);
      return got.error();
    }
    return std::unique_ptr<TrackReader>(
        std::make_unique<HelperReader>(c_, track.PublicationID, std::move(r)));
  }

 private:
  std::shared_ptr<HelperRtc::Core> c_;
};

}  // namespace

bool Available(const HelperOptions& opts) {
  const std::vector<std::string> cmd = CommandOf(opts);
  if (cmd.empty() || !OnPath(cmd[0])) return false;
  // A custom command is checked for its program alone; the script and its node_modules matter only
  // to the default command.
  if (!opts.Command.empty()) return true;
  namespace fs = std::filesystem;
  std::error_code ec;
  return fs::exists(HelperScript(), ec) &&
         fs::exists(std::string(VOSTREL_CALL_HELPER_DIR) + "/node_modules/@livekit/rtc-node", ec);
}

HelperRtc::HelperRtc(HelperOptions opts) {
  // Filled in before Core is built, since Core keeps the options const and sizes its queue from
  // them.
  if (opts.MaxFrame == 0) opts.MaxFrame = kDefaultMaxFrame;
  if (opts.MaxQueued == 0) opts.MaxQueued = kDefaultMaxQueued;
  core_ = std::make_shared<Core>(std::move(opts));
}

// Tracks and rooms share core_ and may outlive this object; their requests then fail with
// ErrHelperGone.
HelperRtc::~HelperRtc() { Close(); }

void HelperRtc::Close() { core_->Close(); }

pid_t HelperRtc::Pid() const {
  std::lock_guard l(core_->mu);
  return core_->pid;
}

Result<std::unique_ptr<VoiceTrack>> HelperRtc::NewVoiceTrack(int sample_rate, int channels) {
  if (Result<> r = core_->Start(); !r) return r.error();
  Result<Json> r = core_->Request(Context::Background(),
                                  {{"op", "track"}, {"rate", sample_rate}, {"channels", channels}});
  if (!r) return r.error();
  return std::unique_ptr<VoiceTrack>(std::make_unique<HelperTrack>(core_));
}

std::unique_ptr<Room> HelperRtc::NewRoom(RoomEvents events) {
  {
    // The core holds one set of callbacks, so another NewRoom replaces those of a room made
    // earlier.
    std::lock_guard l(core_->mu);
    core_->events = std::move(events);
  }
  return std::make_unique<HelperRoom>(core_);
}

}  // namespace vostrel::agent::call
