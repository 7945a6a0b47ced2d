/*
 * Drives the voice client end to end against fake recognition and synthesis services, checking
 * both what reaches the wire and what comes back. The recognition tests open a stream, let the
 * fake send messages or a close code, and gather events under a lock, because the callback runs on
 * the stream's reader thread. Order carries the proof: a sentinel transcript, the close code seen
 * by the fake or the single value of the error channel marks the point after which results can be
 * compared without sleeping. The synthesis tests get their samples on the calling thread and
 * compare them with the bytes the fake sent.
 */
#include "agent/voice/voice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/voice/testing/fakes.h"
#include "base/encoding.h"
#include "base/http/http.h"
#include "base/json.h"
#include "base/sync.h"
#include "client/wsclient/conn.h"

namespace vostrel::agent::voice {
namespace {

using testing::FakeRecognizer;
using testing::FakeSynthesizer;

constexpr std::string_view kKey = "sk-test-key-0123";

Secret Key() { return Secret(std::vector<uint8_t>(kKey.begin(), kKey.end())); }

// The static pair is made on the first call, so the 20 s run from then and are shared by the whole
// process, not granted to each test. A test that cancels needs a context of its own.
Context Timeout() {
  static auto pair = WithTimeout(Context::Background(), std::chrono::seconds(20));
  return pair.first;
}

// Collects recognition events on the reader thread.
class Events {
 public:
  void Add(const Heard& h) {
    {
      // The lock ends before notify_all, so a woken waiter can take the mutex at once.
      std::lock_guard l(mu_);
      got_.push_back(h);
    }
    cv_.notify_all();
  }
  // Waits (up to 10 s) for an event with this text.
  std::vector<Heard> WaitFor(const std::string& text) {
    std::unique_lock l(mu_);
    // The outcome of the wait is ignored: after 10 s the caller gets whatever has arrived and can
    // fail on its own comparison instead of hanging. The copy may also hold events that came after
    // the one waited for.
    cv_.wait_for(l, std::chrono::seconds(10), [&] {
      for (const auto& h : got_)
        if (h.Text == text) return true;
      return false;
    });
    return got_;
  }
  std::vector<Heard> Got() {
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Heard> got_;  // guarded by mu_
};

// The one value of the error channel, waited for up to 10 s.
Result<> TakeReason(const ErrorChannel& errors) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto got = errors->Pop(ctx);
  cancel();
  // Two results are folded into one: got tells whether Pop obtained a value in time, and *got is
  // the reason the reader sent. Success here therefore means that a success value was really taken
  // from the channel.
  if (!got) return got.error();
  return *got;
}

// Gives samples that differ from one another, so a lost, repeated or shifted one shows up. The
// cast wraps at 16 bits: i = 1697 gives 62789 - 30000 = 32789, stored as -32747. As 37 is odd, no
// value returns within 65,536 samples; the longest ramp used here has 4,800.
std::vector<int16_t> Ramp(size_t n) {
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<int16_t>(static_cast<int>(i * 37) - 30000);
  return out;
}

// Decodes one audio chunk message, checking its fixed fields.
std::vector<int16_t> DecodeChunk(const std::string& message) {
  // ASSERT macros need a function returning void, so failures are recorded with EXPECT and an
  // empty vector is returned, which then fails the caller's length check.
  auto j = json::Parse(message);
  EXPECT_TRUE(j.has_value());
  if (!j) return {};
  EXPECT_EQ((*j)["message_type"], "input_audio_chunk");
  EXPECT_EQ((*j)["commit"], false);
  EXPECT_TRUE((*j)["sample_rate"].is_number());
  EXPECT_EQ((*j)["sample_rate"], 16000);
  auto bytes = Base64Decode((*j)["audio_base_64"].get<std::string>());
  EXPECT_TRUE(bytes.has_value());
  if (!bytes) return {};
  std::vector<int16_t> out;
  for (size_t i = 0; i + 1 < bytes->size(); i += 2) {
    // Low byte first: the bytes 0x05 0x80 become 0x8005, which is -32763 as a signed sample.
    out.push_back(static_cast<int16_t>(
        static_cast<uint16_t>((*bytes)[i] | (static_cast<uint16_t>((*bytes)[i + 1]) << 8))));
  }
  return out;
}

// Builds one service message. An empty text or error leaves the field out altogether, so a message
// without a text field can be scripted by passing "".
std::string Msg(std::string_view type, std::string_view text, std::string_view error = "") {
  json::Json j = json::Json::object();
  j["message_type"] = std::string(type);
  if (!text.empty()) j["text"] = std::string(text);
  if (!error.empty()) j["error"] = std::string(error);
  return json::Dump(j);
}

TEST(VoiceListen, SendsTheKeyAndTheQueryInSortedOrder) {
  struct Case {
    std::string name;
    Options opts;
    std::string query;
  };
  // The expected strings fix the key order, with language_code between commit_strategy and
  // model_id and absent when no language is set. They also fix the encoding (a space becomes +)
  // and the rounding of the pause to hundredths of a second: 1234 ms gives 1.23 and 1239 ms gives
  // 1.24.
  std::vector<Case> cases = {
      {"defaults",
       {},
       "audio_format=pcm_16000&commit_strategy=vad&model_id=scribe_v2_realtime"
       "&vad_silence_threshold_secs=0.70"},
      {"negative silence is the default",
       {.Silence = -Milliseconds(5)},
       "audio_format=pcm_16000&commit_strategy=vad&model_id=scribe_v2_realtime"
       "&vad_silence_threshold_secs=0.70"},
      {"silence, model and language",
       {.STTModel = "scribe x", .Language = "pt-BR", .Silence = Milliseconds(1234)},
       "audio_format=pcm_16000&commit_strategy=vad&language_code=pt-BR&model_id=scribe+x"
       "&vad_silence_threshold_secs=1.23"},
      {"silence rounds to the nearest hundredth",
       {.Silence = Milliseconds(1239)},
       "audio_format=pcm_16000&commit_strategy=vad&model_id=scribe_v2_realtime"
       "&vad_silence_threshold_secs=1.24"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRecognizer rec;
    c.opts.APIKey = Key();
    // The extra path and double slash test how the URL is built: the handshake must still arrive
    // at /v1/speech-to-text/realtime, without the prefix.
    c.opts.BaseURL = rec.URL() + "/some/prefix//";
    auto listening = New(c.opts).Listen(Timeout(), [](const Heard&) {});
    ASSERT_TRUE(listening.has_value()) << listening.error();
    auto hs = rec.WaitHandshake();
    ASSERT_TRUE(hs.has_value());
    EXPECT_EQ(hs->Path(), "/v1/speech-to-text/realtime");
    EXPECT_EQ(hs->RawQuery(), c.query);
    EXPECT_EQ(hs->Header("xi-api-key"), kKey);
    EXPECT_EQ(hs->RawQuery().find(std::string(kKey)), std::string::npos);
    EXPECT_TRUE(listening->stream->Close().has_value());
  }
}

TEST(VoiceListen, RefusesToSendTheKeyInTheClear) {
  struct Case {
    std::string base;
  };
  // A private network address is refused like a public one, since only loopback may use plain
  // http. The ftp case is on loopback, so there it is the scheme alone that is refused.
  for (const auto& c : std::vector<Case>{
           {"http://example.com"}, {"http://192.168.1.10:8080"}, {"ftp://127.0.0.1"}}) {
    SCOPED_TRACE(c.base);
    // New accepts the bad URL because it cannot fail; the refusal comes from Listen and Speak, so
    // both are tried on the same client.
    auto el = New({.APIKey = Key(), .BaseURL = c.base});
    auto listening = el.Listen(Timeout(), [](const Heard&) {});
    ASSERT_FALSE(listening.has_value());
    EXPECT_TRUE(Is(listening.error(), ErrInsecureURL)) << listening.error();
    auto spoke = el.Speak(Timeout(), "hi", [](std::span<const int16_t>) { return Ok(); });
    ASSERT_FALSE(spoke.has_value());
    EXPECT_TRUE(Is(spoke.error(), ErrInsecureURL)) << spoke.error();
  }
}

TEST(VoiceListen, AFailedHandshakeIsAnOpenError) {
  FakeSynthesizer plain({.status = 200, .pieces = {}});  // answers no upgrade
  // The fake answers 200 instead of switching protocols. The empty callback is never called,
  // because Listen fails before any message could be read.
  auto listening = New({.APIKey = Key(), .BaseURL = plain.URL()}).Listen(Timeout(), {});
  ASSERT_FALSE(listening.has_value());
  EXPECT_EQ(listening.error().Text().rfind("voice: open transcription: ", 0), 0u)
      << listening.error();
}

TEST(VoiceWrite, SendsWholeChunksAndKeepsTheRest) {
  struct Case {
    std::string name;
    std::vector<size_t> writes;
    size_t chunks;
  };
  // With chunks of 1600, a write of 3500 sends 2 and keeps 300; a further 1300 makes exactly 1600
  // and sends the third. The 1599 and 1599 + 1 cases sit on either side of the boundary.
  std::vector<Case> cases = {
      {"one short of a chunk sends nothing", {1599}, 0},
      {"the missing sample completes it", {1599, 1}, 1},
      {"two chunks, 300 kept", {3500}, 2},
      {"the kept 300 lead the next chunk", {3500, 1300}, 3},
      {"an empty write", {0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRecognizer rec;
    auto listening =
        New({.APIKey = Key(), .BaseURL = rec.URL()}).Listen(Timeout(), [](const Heard&) {});
    ASSERT_TRUE(listening.has_value()) << listening.error();
    size_t total = 0;
    for (size_t n : c.writes) total += n;
    auto all = Ramp(total);
    size_t at = 0;
    for (size_t n : c.writes) {
      // Write succeeds even when it sends nothing, so the number of chunks has to be checked at
      // the fake's end.
      auto wrote = listening->stream->Write(Timeout(), std::span(all).subspan(at, n));
      ASSERT_TRUE(wrote.has_value()) << wrote.error();
      at += n;
    }
    rec.WaitMessages(c.chunks);
    ASSERT_TRUE(listening->stream->Close().has_value());
    // Messages are counted only after the close code has been seen, so a surplus chunk would be
    // counted too.
    ASSERT_EQ(rec.WaitEnded(), std::optional<uint16_t>(1000));
    // Everything the client sent came before its close frame.
    auto messages = rec.Messages();
    ASSERT_EQ(messages.size(), c.chunks);
    for (size_t i = 0; i < messages.size(); ++i) {
      auto samples = DecodeChunk(messages[i]);
      ASSERT_EQ(samples.size(), kChunkSamples);
      // Chunks are compared with the joined input, not with single writes. In the 3500 + 1300 case
      // the third chunk starts at sample 3200 and takes 300 samples from the first write and 1300
      // from the second.
      EXPECT_TRUE(std::equal(samples.begin(), samples.end(), all.begin() + i * kChunkSamples))
          << "chunk " << i;
    }
  }
}

TEST(VoiceWrite, AfterCloseIsRefusedAndCloseIsIdempotent) {
  FakeRecognizer rec;
  auto listening =
      New({.APIKey = Key(), .BaseURL = rec.URL()}).Listen(Timeout(), [](const Heard&) {});
  ASSERT_TRUE(listening.has_value()) << listening.error();
  // 1000 samples are fewer than a chunk, so the first Write only buffers them. The second would
  // bring the buffer to 2000 and send a chunk if it were not refused after Close.
  auto samples = Ramp(1000);
  ASSERT_TRUE(listening->stream->Write(Timeout(), samples).has_value());
  ASSERT_TRUE(listening->stream->Close().has_value());
  auto wrote = listening->stream->Write(Timeout(), samples);
  ASSERT_FALSE(wrote.has_value());
  EXPECT_TRUE(Is(wrote.error(), ErrStreamClosed));
  EXPECT_EQ(wrote.error().Text(), "voice: stream closed");
  EXPECT_TRUE(listening->stream->Close().has_value());
  // A Close by the caller counts as a normal end: the channel yields success, not a read error.
  EXPECT_TRUE(TakeReason(listening->errors).has_value());
  EXPECT_EQ(rec.WaitEnded(), std::optional<uint16_t>(1000));
  EXPECT_TRUE(rec.Messages().empty()) << "the buffered 1,000 samples are dropped";
}

TEST(VoiceRead, DeliversTranscriptsAndStopsOnErrors) {
  struct Case {
    std::string name;
    std::vector<std::string> script;
    std::vector<Heard> want;
    std::string error;  // empty: reading goes on until Close
  };
  // Partials keep their spaces because they are compared as received, while committed text is
  // trimmed; either kind is skipped when only white space is left. An error field alone does not
  // stop reading: warnings and the listed notices go on, but an unknown type that carries an error
  // ends it, and the transcript after it must not be delivered.
  std::vector<Case> cases = {
      {"partial kept as received, committed trimmed",
       {Msg("partial_transcript", "   \t"), Msg("partial_transcript", " hello"),
        Msg("committed_transcript", " hello "), Msg("committed_transcript", " \n ")},
       {{" hello", false}, {"hello", true}},
       ""},
      {"what carries nothing is skipped",
       {"not json", "[1,2]", R"({"message_type":7})", Msg("session_started", "x"),
        Msg("warning", "w", "careful"), Msg("mystery", "m"), Msg("partial_transcript", "a b")},
       {{"a b", false}},
       ""},
      {"notices go on",
       {Msg("commit_throttled", "", "slow down"), Msg("chunk_size_exceeded", "", "too big"),
        Msg("insufficient_audio_activity", "", "quiet"), Msg("committed_transcript", "still")},
       {{"still", true}},
       ""},
      {"an unknown type with an error ends reading",
       {Msg("partial_transcript", "before"), Msg("quota_exceeded", "", "no credits left"),
        Msg("committed_transcript", "after")},
       {{"before", false}},
       "voice: transcription quota_exceeded: no credits left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRecognizer rec;
    auto script = c.script;
    // END is a sentinel. Events are delivered in order, so once it arrives the earlier messages
    // have been handled, and a skipped one is known to be missing without a sleep.
    if (c.error.empty()) script.push_back(Msg("committed_transcript", "END"));
    rec.Script(script);
    // Declared before the stream and so destroyed after it: if an ASSERT leaves early, the
    // stream's destructor joins the reader while the callback's target still exists.
    Events events;
    auto listening =
        New({.APIKey = Key(), .BaseURL = rec.URL()}).Listen(Timeout(), [&](const Heard& h) {
          events.Add(h);
        });
    ASSERT_TRUE(listening.has_value()) << listening.error();
    auto want = c.want;
    if (c.error.empty()) {
      events.WaitFor("END");
      want.push_back({"END", true});
      EXPECT_TRUE(listening->stream->Close().has_value());
      EXPECT_TRUE(TakeReason(listening->errors).has_value());
    } else {
      auto reason = TakeReason(listening->errors);
      ASSERT_FALSE(reason.has_value());
      EXPECT_EQ(reason.error().Text(), c.error);
      // Closing must also succeed after the reader has stopped by itself.
      EXPECT_TRUE(listening->stream->Close().has_value());
    }
    // Compared after Close has joined the reader, so no event can be added during the check.
    EXPECT_EQ(events.Got(), want);
  }
}

TEST(VoiceRead, LogsNoticesWithoutTheKey) {
  auto sink = std::make_shared<log::RecordingSink>();
  FakeRecognizer rec;
  rec.Script({Msg("commit_throttled", "", "slow down"), Msg("committed_transcript", "END")});
  Events events;
  auto listening = New({.APIKey = Key(), .BaseURL = rec.URL(), .Log = log::Logger(sink)})
                       .Listen(Timeout(), [&](const Heard& h) { events.Add(h); });
  ASSERT_TRUE(listening.has_value()) << listening.error();
  // The notice was scripted before END, so it has been logged by the time END is delivered.
  events.WaitFor("END");
  ASSERT_TRUE(listening->stream->Close().has_value());
  auto notices = sink->Matching("transcription notice");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].level, log::Level::kDebug);
  EXPECT_EQ(notices[0].Get("type"), "commit_throttled");
  EXPECT_EQ(notices[0].Get("error"), "slow down");
  // Goes through the full formatted line of each record, not just the notice, so the key would be
  // found in any field.
  for (const auto& r : sink->Records()) {
    EXPECT_EQ(log::FormatLine(r).find(std::string(kKey)), std::string::npos);
  }
}

TEST(VoiceRead, TheServiceClosingSaysWhetherItWasNormal) {
  struct Case {
    uint16_t code;
    bool ok;
  };
  // 1000 is the WebSocket code for a normal closure and must end in success; 1011 reports a server
  // error and must come back as a failure.
  for (const auto& c : std::vector<Case>{{1000, true}, {1011, false}}) {
    SCOPED_TRACE(c.code);
    FakeRecognizer rec;
    auto listening =
        New({.APIKey = Key(), .BaseURL = rec.URL()}).Listen(Timeout(), [](const Heard&) {});
    ASSERT_TRUE(listening.has_value()) << listening.error();
    ASSERT_TRUE(rec.WaitHandshake().has_value());
    ASSERT_TRUE(rec.CloseWith(c.code));
    auto reason = TakeReason(listening->errors);
    EXPECT_EQ(reason.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(reason.error().Text().rfind("voice: transcription: ", 0), 0u) << reason.error();
      // The close code must survive the wrapping: As finds the CloseStatus beneath the "voice:
      // transcription: " prefix.
      auto* status = As<wsclient::internal::CloseStatus>(reason.error());
      ASSERT_NE(status, nullptr);
      EXPECT_EQ(status->code, c.code);
    }
    // Audio has nowhere to go now.
    auto wrote = listening->stream->Write(Timeout(), Ramp(kChunkSamples));
    // A whole chunk was written on purpose, since fewer samples would only be buffered and
    // succeed. The stream has not been closed on this side, so the failure is a send error, not
    // ErrStreamClosed.
    ASSERT_FALSE(wrote.has_value());
    EXPECT_EQ(wrote.error().Text().rfind("voice: send audio: ", 0), 0u) << wrote.error();
    // The channel carries one value and is closed.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    auto again = listening->errors->Pop(ctx);
    cancel();
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(Is(again.error(), ErrClosed));
    EXPECT_TRUE(listening->stream->Close().has_value());
  }
}

TEST(VoiceRead, CloseDuringABlockedReadJoinsTheReader) {
  FakeRecognizer rec;
  std::mutex mu;
  // Set only once Close has returned, so a callback that finds it true has run too late.
  bool closed = false;         // guarded by mu
  bool late_callback = false;  // guarded by mu
  Events events;
  auto listening =
      New({.APIKey = Key(), .BaseURL = rec.URL()}).Listen(Timeout(), [&](const Heard& h) {
        {
          std::lock_guard l(mu);
          if (closed) late_callback = true;
        }
        events.Add(h);
      });
  ASSERT_TRUE(listening.has_value()) << listening.error();
  ASSERT_TRUE(rec.WaitHandshake().has_value());
  ASSERT_TRUE(rec.Send(Msg("partial_transcript", "one")));
  // Shows that the reader has delivered its first event and gone back for more before Close is
  // called.
  events.WaitFor("one");
  // The reader is now blocked waiting for the next message; the service keeps talking.
  for (int i = 0; i < 20; ++i) (void)rec.Send(Msg("partial_transcript", "more"));
  ASSERT_TRUE(listening->stream->Close().has_value());
  {
    std::lock_guard l(mu);
    closed = true;
  }
  EXPECT_TRUE(TakeReason(listening->errors).has_value());
  EXPECT_EQ(rec.WaitEnded(), std::optional<uint16_t>(1000));
  std::lock_guard l(mu);
  EXPECT_FALSE(late_callback);
}

TEST(VoiceRead, CloseWaitsForTheCallbackThatIsRunning) {
  FakeRecognizer rec;
  // These two events fix the order: the callback reports that it is running, then stays there
  // until the test lets it go, so Close is sure to meet a callback in progress.
  Event entered, release;
  std::atomic<bool> callback_done{false};
  auto listening =
      New({.APIKey = Key(), .BaseURL = rec.URL()}).Listen(Timeout(), [&](const Heard&) {
        entered.Set();
        (void)release.Wait(Timeout());
        callback_done = true;
      });
  ASSERT_TRUE(listening.has_value()) << listening.error();
  ASSERT_TRUE(rec.WaitHandshake().has_value());
  ASSERT_TRUE(rec.Send(Msg("partial_transcript", "hold")));
  ASSERT_TRUE(entered.Wait(Timeout()).has_value());
  bool done_when_closed = false;
  // Close has to run on its own thread, because it blocks until the callback ends and the callback
  // waits for this one. The flag is copied straight after Close returns; false would mean that
  // Close did not wait.
  std::thread closer([&] {
    (void)listening->stream->Close();
    done_when_closed = callback_done;
  });
  // The close frame has gone out while the callback still runs.
  EXPECT_EQ(rec.WaitEnded(), std::optional<uint16_t>(1000));
  release.Set();
  closer.join();
  // The plain bool can be read here because join orders the closer's write before this read.
  EXPECT_TRUE(done_when_closed);
  EXPECT_TRUE(TakeReason(listening->errors).has_value());
}

TEST(VoiceRead, DestroyingAnOpenStreamClosesIt) {
  FakeRecognizer rec;
  ErrorChannel errors;
  {
    auto listening =
        New({.APIKey = Key(), .BaseURL = rec.URL()}).Listen(Timeout(), [](const Heard&) {});
    ASSERT_TRUE(listening.has_value()) << listening.error();
    ASSERT_TRUE(rec.WaitHandshake().has_value());
    // The copy of the channel outlives the stream, so the reason can still be taken after the
    // destructor has run.
    errors = listening->errors;
  }
  EXPECT_TRUE(TakeReason(errors).has_value());
  EXPECT_EQ(rec.WaitEnded(), std::optional<uint16_t>(1000));
}

TEST(VoiceRead, OutlivesTheCallersContext) {
  FakeRecognizer rec;
  auto [ctx, cancel] = WithCancel(Context::Background());
  Events events;
  auto listening = New({.APIKey = Key(), .BaseURL = rec.URL()}).Listen(ctx, [&](const Heard& h) {
    events.Add(h);
  });
  ASSERT_TRUE(listening.has_value()) << listening.error();
  // The recogniser has taken the connection before anything is sent on it.
  ASSERT_TRUE(rec.WaitHandshake().has_value());
  // ctx bounds only the handshake, which is over by now. The transcript sent next must still
  // arrive, which it would not if the reader depended on ctx.
  cancel();
  ASSERT_TRUE(rec.Send(Msg("committed_transcript", "still here")));
  EXPECT_EQ(events.WaitFor("still here"), (std::vector<Heard>{{"still here", true}}));
  EXPECT_TRUE(listening->stream->Close().has_value());
}

// Samples handed to Speak's callback, one vector per call.
struct Spoken {
  std::vector<std::vector<int16_t>> calls;
  // The returned function keeps a pointer to this Spoken, which must outlive the Speak call. With
  // a fake given, each call releases it after storing the samples, so its next piece follows only
  // then.
  std::function<Result<>(std::span<const int16_t>)> Sink(FakeSynthesizer* release = nullptr) {
    return [this, release](std::span<const int16_t> s) -> Result<> {
      calls.emplace_back(s.begin(), s.end());
      if (release) release->Release();
      return Ok();
    };
  }
};

TEST(VoiceSpeak, PostsTheTextAndHandsOnSamplesPerRead) {
  // 5 bytes, then 3: the fifth byte waits for the next read.
  FakeSynthesizer synth(
      {.status = 200,
       .pieces = {std::string("\x01\x02\x03\x04\x05", 5), std::string("\x80\xff\x7f", 3)}});
  Spoken spoken;
  auto el = New(
      {.APIKey = Key(), .BaseURL = synth.URL() + "/", .VoiceID = "v/1 x", .TTSModel = "model-t"});
  auto spoke = el.Speak(Timeout(), "Hello \"there\"", spoken.Sink(&synth));
  ASSERT_TRUE(spoke.has_value()) << spoke.error();
  // The first read gives 0x0201 and 0x0403 and leaves 0x05 over. That byte pairs with the 0x80
  // that opens the second read to make 0x8005, and 0xff 0x7f makes 0x7fff.
  std::vector<std::vector<int16_t>> want = {{0x0201, 0x0403},
                                            {static_cast<int16_t>(0x8005), 0x7fff}};
  EXPECT_EQ(spoken.calls, want);

  auto requests = synth.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // The voice ID is escaped as one path segment: its slash becomes %2F, so it cannot add a path
  // level, and its space %20, not the + used in a query. The base URL's trailing slash leaves no
  // double slash.
  EXPECT_EQ(requests[0].target, "/v1/text-to-speech/v%2F1%20x/stream?output_format=pcm_24000");
  EXPECT_EQ(requests[0].Header("xi-api-key"), kKey);
  EXPECT_EQ(requests[0].Header("content-type"), "application/json");
  auto body = json::Parse(requests[0].body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, (json::Json{{"text", "Hello \"there\""}, {"model_id", "model-t"}}));
}

TEST(VoiceSpeak, CutsLongReadsInto40msPieces) {
  struct Case {
    std::string name;
    size_t bytes;
  };
  for (const auto& c : std::vector<Case>{{"five pieces and a bit", 5000},
                                         {"a trailing odd byte is dropped", 1921}}) {
    SCOPED_TRACE(c.name);
    std::string pcm(c.bytes, '\0');
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<char>(i * 7);
    FakeSynthesizer synth({.status = 200, .pieces = {pcm}});
    Spoken spoken;
    auto spoke =
        New({.APIKey = Key(), .BaseURL = synth.URL()}).Speak(Timeout(), "long", spoken.Sink());
    ASSERT_TRUE(spoke.has_value()) << spoke.error();
    std::vector<int16_t> all;
    for (const auto& call : spoken.calls) {
      // kSpeakPiece counts bytes, so a call holds at most 960 samples. The number of calls is left
      // open, as it depends on how the body is split into reads.
      EXPECT_LE(call.size(), kSpeakPiece / 2);
      all.insert(all.end(), call.begin(), call.end());
    }
    // Integer division covers the odd case: 1921 bytes give 960 samples and the last byte is
    // dropped, while 5000 bytes give 2500.
    ASSERT_EQ(all.size(), c.bytes / 2);
    for (size_t i = 0; i < all.size(); ++i) {
      auto lo = static_cast<uint8_t>(pcm[2 * i]);
      auto hi = static_cast<uint8_t>(pcm[2 * i + 1]);
      ASSERT_EQ(all[i], static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)))) << i;
    }
  }
}

TEST(VoiceSpeak, ARefusalCarriesTheStatusAndTheStartOfItsBody) {
  // The error keeps the first 512 bytes of the body and then trims them: 3 bytes of white space
  // and 509 of the letter a, which leaves the 509 expected below. Trimming before cutting would
  // leave 512.
  std::string body = "  \n" + std::string(700, 'a') + std::string(1400, 'b');
  FakeSynthesizer synth({.status = 401, .pieces = {body}});
  Spoken spoken;
  auto spoke = New({.APIKey = Key(), .BaseURL = synth.URL()}).Speak(Timeout(), "hi", spoken.Sink());
  ASSERT_FALSE(spoke.has_value());
  EXPECT_EQ(spoke.error().Text(), "voice: speak: status 401: " + std::string(509, 'a'));
  // The body of a refusal must not reach the callback as if it were audio.
  EXPECT_TRUE(spoken.calls.empty());
}

TEST(VoiceSpeak, TheCallbacksErrorIsReturnedUnchanged) {
  const Error stop = Error::Sentinel("player: gone");
  FakeSynthesizer synth({.status = 200, .pieces = {"abcd", "efgh"}});
  int calls = 0;
  auto spoke = New({.APIKey = Key(), .BaseURL = synth.URL()})
                   .Speak(Timeout(), "hi", [&](std::span<const int16_t>) -> Result<> {
                     ++calls;
                     return stop;
                   });
  ASSERT_FALSE(spoke.has_value());
  EXPECT_TRUE(Is(spoke.error(), stop));
  // No "voice: speak: " prefix is added, so the caller can tell its own error from one of the
  // service or the connection.
  EXPECT_EQ(spoke.error().Text(), "player: gone");
  EXPECT_EQ(calls, 1);
}

TEST(VoiceSpeak, CancellingMidBodyIsASpeakError) {
  FakeSynthesizer synth({.status = 200, .pieces = {"abcd", "efgh"}});  // never released
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto spoke = New({.APIKey = Key(), .BaseURL = synth.URL()})
                   .Speak(ctx, "hi", [&](std::span<const int16_t>) -> Result<> {
                     // The callback cancels but still returns success, so the error can come only
                     // from Speak noticing the cancelled context.
                     cancel();
                     return Ok();
                   });
  ASSERT_FALSE(spoke.has_value());
  EXPECT_TRUE(Is(spoke.error(), ErrCanceled)) << spoke.error();
  EXPECT_EQ(spoke.error().Text().rfind("voice: speak: ", 0), 0u) << spoke.error();
}

}  // namespace
}  // namespace vostrel::agent::voice
