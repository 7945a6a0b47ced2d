#pragma once
// The agent's client of the ElevenLabs speech service: real-time recognition over a WebSocket
// (16 kHz, 16-bit mono PCM in; partial and committed transcripts out) and streamed synthesis over
// HTTP (text in; 24 kHz, 16-bit mono PCM out while the service is still producing it).
//
//   auto el = voice::New({.APIKey = key});
//   auto listening = el.Listen(ctx, [](const voice::Heard& h) { ... });
//   listening->stream->Write(ctx, samples);   // sends every whole 100 ms chunk
//   listening->stream->Close();               // joins the reader; no callback after it returns
//   el.Speak(ctx, "Hello", [](std::span<const int16_t> pcm) -> Result<> { ... });
//
// The API key goes only in the xi-api-key header, over https or plain http to a loopback host,
// and is never logged.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/voice/heard.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/result.h"
#include "base/secret.h"

namespace vostrel::wsclient::internal {
class Conn;
}

namespace vostrel::agent::voice {

// The base URL would carry the key over plain http to a host that is not loopback (or uses a
// scheme other than http and https); nothing was sent.
inline const Error ErrInsecureURL =
    Error::Sentinel("voice: the API key goes only over https, or plain http to a loopback host");

// Write on a closed stream.
inline const Error ErrStreamClosed = Error::Sentinel("voice: stream closed");

// Samples per chunk sent to the recogniser: 100 ms at 16 kHz.
inline constexpr size_t kChunkSamples = 1600;
// Largest recognition message accepted.
inline constexpr uint64_t kMaxMessage = 1 << 20;
// Most bytes of synthesised audio handed on at once: 40 ms at 24 kHz.
inline constexpr size_t kSpeakPiece = 1920;

inline constexpr std::string_view kDefaultBaseURL = "https://api.elevenlabs.io";
inline constexpr std::string_view kDefaultSTTModel = "scribe_v2_realtime";
inline constexpr std::string_view kDefaultVoiceID = "JBFqnCBsd6RMkjVDRZzb";
inline constexpr std::string_view kDefaultTTSModel = "eleven_flash_v2_5";
inline constexpr Duration kDefaultSilence = Milliseconds(700);

// How both the WebSocket handshake and synthesis reach the service.
struct HTTPClient {
  // A PEM file of the certificate authorities trusted instead of the system's (empty: the
  // system's).
  std::string CAFile{};
};

struct Options {
  Secret APIKey{};                   // the user's key, sent in xi-api-key; required
  std::string BaseURL{};             // empty: the public endpoint; trailing slashes are removed
  std::string STTModel{};            // empty: "scribe_v2_realtime"
  std::string Language{};            // recognition language code; empty: none is sent
  Duration Silence{};                // pause that ends an utterance; zero or negative: 700 ms
  std::string VoiceID{};             // empty: "JBFqnCBsd6RMkjVDRZzb"
  std::string TTSModel{};            // empty: "eleven_flash_v2_5"
  std::optional<HTTPClient> HTTP{};  // none: a plain client with no overall time-out
  std::optional<log::Logger> Log{};  // none: the process's default logger
};

// One open recognition connection. It owns the thread that reads the service's messages and
// calls the callback; Close, or the destructor, joins it.
class Stream {
 public:
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Queues 16 kHz mono samples and sends every whole chunk of kChunkSamples, in order; fewer
  // samples stay buffered for the next call. ErrStreamClosed after Close; "voice: send audio: %w"
  // when a send fails (the chunks after it are dropped). One writer at a time.
  Result<> Write(const Context& ctx, std::span<const int16_t> samples);

  // Closes the connection with status 1000 and joins the reader: no callback runs after it
  // returns. Buffered samples are dropped. Later calls do nothing. It may be called from the
  // callback (it then does not wait for its own thread), but the Stream must not be destroyed
  // there.
  Result<> Close();

 private:
  friend class ElevenLabs;
  Stream(std::shared_ptr<wsclient::internal::Conn> conn, log::Logger log);
  void Read(const Context& ctx, const std::function<void(const Heard&)>& on_heard,
            const ErrorChannel& errors);
  void Join();

  const std::shared_ptr<wsclient::internal::Conn> conn_;
  const log::Logger log_;
  std::mutex mu_;
  std::vector<int16_t> buffer_;  // samples not yet sent; guarded by mu_
  bool closed_ = false;          // guarded by mu_
  std::mutex join_mu_;           // held while joining reader_
  std::thread reader_;           // started once in Listen; joined under join_mu_
};

struct Listening {
  std::unique_ptr<Stream> stream;
  ErrorChannel errors;  // one value (success, or why reading stopped), then closed
};

// The resolved options; never changes after New, so one value serves any number of Listen and
// Speak calls at once.
class ElevenLabs {
 public:
  const Options& options() const { return opts_; }

  // Opens a recognition connection. The callback runs on the stream's reader thread, one event
  // at a time in arrival order. Recognition ends when the stream is closed or the connection
  // ends, not when ctx ends (ctx bounds only the handshake). "voice: open transcription: %w" when
  // the handshake fails.
  Result<Listening> Listen(const Context& ctx, std::function<void(const Heard&)> on_heard) const;

  // Synthesises text and hands the 24 kHz samples to on_samples as they arrive, on this thread;
  // an error from on_samples stops it and is returned unchanged.
  Result<> Speak(const Context& ctx, std::string_view text,
                 const std::function<Result<>(std::span<const int16_t>)>& on_samples) const;

 private:
  // The recognition URL with its query (keys in sorted order).
  Result<std::string> RecognitionURL() const;

  friend ElevenLabs New(Options opts);
  explicit ElevenLabs(Options opts) : opts_(std::move(opts)) {}
  Options opts_;
};

// Fills the defaults; never fails.
ElevenLabs New(Options opts);

}  // namespace vostrel::agent::voice
