/*
 * Turns speech into text over a WebSocket and text into speech over a streamed POST. Listen dials
 * and starts a reader thread, which passes transcripts to on_heard and leaves one final result in
 * the error channel. Meanwhile Write cuts the caller's samples into chunks and sends them on the
 * caller's own thread, until Close ends both directions. Speak needs no Stream: it blocks while
 * the answer arrives and hands over samples as they come. Both routes check the base URL before
 * the key is sent.
 */
#include "agent/voice/voice.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "base/encoding.h"
#include "base/format.h"
#include "base/http/http.h"
#include "base/http/url.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/text.h"
#include "client/wsclient/conn.h"
#include "client/wsclient/wsclient.h"

namespace vostrel::agent::voice {
namespace {

using wsclient::internal::CloseStatus;
using wsclient::internal::Conn;

std::string KeyText(const Secret& key) {
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

// "0.70" for 700 ms: seconds with two decimals.
std::string SilenceSeconds(Duration d) {
  char out[64];
  std::snprintf(out, sizeof out, "%.2f", std::chrono::duration<double>(d).count());
  return out;
}

// The service's base URL, refused when the key would travel in the clear.
Result<http::URLParts> CheckBase(const std::string& base) {
  // A malformed URL reports its own parse error; ErrInsecureURL is kept for one that parses but
  // may not carry the key.
  auto parts = http::ParseURL(base);
  if (!parts) return parts.error();
  if (!http::SafeForSecrets(base)) return ErrInsecureURL;
  return parts;
}

// One chunk as the recogniser takes it: little-endian samples in standard base64.
std::string ChunkMessage(std::span<const int16_t> chunk) {
  // Two bytes for each sample, low byte first: -2 is 0xFFFE and goes out as FE FF. The cast to
  // unsigned makes the shift independent of the sign.
  std::vector<uint8_t> bytes(chunk.size() * 2);
  for (size_t i = 0; i < chunk.size(); ++i) {
    auto v = static_cast<uint16_t>(chunk[i]);
    bytes[2 * i] = static_cast<uint8_t>(v & 0xff);
    bytes[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
  // Base64 contains no character that JSON must escape, so the text can be put in directly. commit
  // stays false because the URL asks for the vad commit strategy, and the rate has to agree with
  // the URL's pcm_16000.
  return Sprintf(R"({"message_type":"input_audio_chunk","audio_base_64":"%s","commit":false,)"
                 R"("sample_rate":16000})",
                 Base64Encode(bytes));
}

// The message types that report something about the audio without ending recognition.
bool IsNotice(std::string_view type) {
  // Any other type that carries an error text makes Read stop.
  return type == "commit_throttled" || type == "chunk_size_exceeded" ||
         type == "insufficient_audio_activity";
}

Result<std::string> ReadCAFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("read %s: cannot open it", path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

ElevenLabs New(Options opts) {
  if (opts.BaseURL.empty()) opts.BaseURL = std::string(kDefaultBaseURL);
  while (!opts.BaseURL.empty() && opts.BaseURL.back() == '/') opts.BaseURL.pop_back();
  if (opts.STTModel.empty()) opts.STTModel = std::string(kDefaultSTTModel);
  // Zero and negative durations both count as not set.
  if (opts.Silence <= Duration::zero()) opts.Silence = kDefaultSilence;
  if (opts.VoiceID.empty()) opts.VoiceID = std::string(kDefaultVoiceID);
  if (opts.TTSModel.empty()) opts.TTSModel = std::string(kDefaultTTSModel);
  // Listen dereferences Log without a check and relies on this line.
  if (!opts.Log) opts.Log = log::Logger();
  return ElevenLabs(std::move(opts));
}

Result<std::string> ElevenLabs::RecognitionURL() const {
  auto parts = CheckBase(opts_.BaseURL);
  if (!parts) return parts.error();
  // The WebSocket scheme follows the base URL: https gives wss, anything else that CheckBase lets
  // through gives ws.
  std::string scheme = parts->scheme == "https" ? "wss" : "ws";
  // A host with a colon in it is an IPv6 address and needs its brackets back: ::1 becomes [::1],
  // so that a port can follow.
  std::string host =
      parts->host.find(':') != std::string::npos ? "[" + parts->host + "]" : parts->host;
  // Keys in sorted order.
  std::string query = "audio_format=pcm_16000&commit_strategy=vad";
  if (!opts_.Language.empty()) query += "&language_code=" + http::EscapeQuery(opts_.Language);
  query += "&model_id=" + http::EscapeQuery(opts_.STTModel);
  query += "&vad_silence_threshold_secs=" + SilenceSeconds(opts_.Silence);
  // The port is left out only where the scheme implies it: wss on 443 has none, while ws on 8080
  // gets ":8080".
  bool default_port =
      (scheme == "wss" && parts->port == 443) || (scheme == "ws" && parts->port == 80);
  if (!default_port) host += Sprintf(":%d", parts->port);
  return Sprintf("%s://%s/v1/speech-to-text/realtime?%s", scheme, host, query);
}

Result<Listening> ElevenLabs::Listen(const Context& ctx,
                                     std::function<void(const Heard&)> on_heard) const {
  auto url = RecognitionURL();
  if (!url) return url.error();
  wsclient::HTTPClient client;
  // The file is read anew for each Listen, and a failure is returned before anything is dialled.
  if (opts_.HTTP && !opts_.HTTP->CAFile.empty()) {
    auto pem = ReadCAFile(opts_.HTTP->CAFile);
    if (!pem) return Wrap(pem.error(), "voice: open transcription: %w");
    client.RootCAs = std::move(*pem);
  }
  auto conn = wsclient::internal::Dial(ctx, *url, &client, {{"xi-api-key", KeyText(opts_.APIKey)}},
                                       nullptr);
  if (!conn) return Wrap(conn.error(), "voice: open transcription: %w");
  (*conn)->SetReadLimit(kMaxMessage);

  Listening out;
  out.stream.reset(new Stream(std::move(*conn), *opts_.Log));
  out.errors = std::make_shared<Slot<Result<>>>();
  // Recognition outlives the caller's context: it ends with Close or with the connection.
  Stream* s = out.stream.get();
  // Started last, when the stream and the error slot both exist. The thread holds a bare pointer
  // to the Stream, whose destructor joins it; the Stream must therefore be destroyed on another
  // thread and not from inside on_heard.
  s->reader_ = std::thread([s, read_ctx = WithoutCancel(ctx), on_heard = std::move(on_heard),
                            errors = out.errors] { s->Read(read_ctx, on_heard, errors); });
  return out;
}

Stream::Stream(std::shared_ptr<Conn> conn, log::Logger log)
    : conn_(std::move(conn)), log_(std::move(log)) {}

Stream::~Stream() {
  (void)Close();
  Join();
}

// Runs on the reader thread until the connection ends or the service reports an error, then pushes
// one result. on_heard is called on this thread, so a slow callback delays the messages behind it.
void Stream::Read(const Context& ctx, const std::function<void(const Heard&)>& on_heard,
                  const ErrorChannel& errors) {
  Result<> reason = Ok();
  for (;;) {
    auto msg = conn_->Read(ctx);
    if (!msg) {
      // Null when the failure was not a close frame, for example a lost connection.
      const CloseStatus* status = As<CloseStatus>(msg.error());
      bool closed;
      {
        std::lock_guard l(mu_);
        closed = closed_;
      }
      // A failure after our own Close, or a normal close by the service, counts as success. Any
      // other close code or a broken read becomes the reason.
      if (!closed && !(status && status->code == wsclient::internal::kCloseNormal)) {
        reason = Wrap(msg.error(), "voice: transcription: %w");
      }
      break;
    }
    auto parsed = json::Parse(msg->data);
    // Text that is not a JSON object is skipped and recognition goes on.
    if (!parsed || !parsed->is_object()) continue;
    json::Reader r(*parsed);
    std::string type = r.String("message_type");
    std::string text = r.String("text");
    std::string error = r.String("error");
    // Skips a message with a field that could not be read as a string.
    if (!r.Err()) continue;

    if (type == "warning" || type == "session_started") continue;
    if (type == "partial_transcript") {
      // A blank partial is dropped, but any other is passed on untrimmed; only committed text is
      // trimmed.
      if (on_heard && !text::TrimSpace(text).empty()) on_heard(Heard{.Text = text, .Final = false});
      continue;
    }
    if (type == "committed_transcript") {
      std::string_view trimmed = text::TrimSpace(text);
      if (on_heard && !trimmed.empty())
        on_heard(Heard{.Text = std::string(trimmed), .Final = true});
      continue;
    }
    // An unknown type without an error text is ignored, so message types added by the service
    // don't end recognition.
    if (error.empty()) continue;
    if (IsNotice(type)) {
      log_.Debug("transcription notice", {{"type", type}, {"error", error}});
      continue;
    }
    // The connection stays open until Close.
    reason = Errorf("voice: transcription %s: %s", type, error);
    break;
  }
  (void)errors->TryPush(std::move(reason));
  // Nothing else pushes to this slot, so the value above finds it empty. Closing it marks that no
  // second value will follow.
  errors->Close();
}

// Adds the samples to the buffer and sends as many whole chunks as it then holds: two and a half
// chunks' worth sends two and keeps the half for the next call. Sending happens outside mu_, so
// calls must not overlap if the audio is to stay in order.
Result<> Stream::Write(const Context& ctx, std::span<const int16_t> samples) {
  // Chunks are copied out under the lock and sent after it is released, so that a slow send does
  // not hold up Close.
  std::vector<std::vector<int16_t>> chunks;
  {
    std::lock_guard l(mu_);
    if (closed_) return ErrStreamClosed;
    buffer_.insert(buffer_.end(), samples.begin(), samples.end());
    size_t whole = buffer_.size() / kChunkSamples;
    for (size_t i = 0; i < whole; ++i) {
      auto from = buffer_.begin() + static_cast<std::ptrdiff_t>(i * kChunkSamples);
      chunks.emplace_back(from, from + static_cast<std::ptrdiff_t>(kChunkSamples));
    }
    // What is left is shorter than a chunk and moves to the front of the buffer.
    buffer_.erase(buffer_.begin(),
                  buffer_.begin() + static_cast<std::ptrdiff_t>(whole * kChunkSamples));
  }
  for (const auto& chunk : chunks) {
    auto sent = conn_->WriteText(ctx, ChunkMessage(chunk));
    // The chunks were already taken out of the buffer, so those not sent are not tried again by a
    // later Write.
    if (!sent) return Wrap(sent.error(), "voice: send audio: %w");
  }
  return Ok();
}

Result<> Stream::Close() {
  bool first = false;
  {
    std::lock_guard l(mu_);
    if (!closed_) {
      // Set before the connection is closed, because Read uses it to tell our own close from a
      // failure.
      closed_ = true;
      first = true;
      // An incomplete last chunk is dropped, not sent.
      buffer_.clear();
    }
  }
  // Only the first call closes the connection, but later ones still go on to wait for the reader.
  if (first) conn_->Close(wsclient::internal::kCloseNormal, "");
  Join();
  return Ok();
}

// A thread cannot join itself, so a Close made from on_heard skips the join. join_mu_ keeps two
// callers from joining at the same time; the second finds the thread no longer joinable.
void Stream::Join() {
  std::lock_guard j(join_mu_);
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
}

// Returns once the whole body has been handed to on_samples, or with the first error. Samples
// delivered before an error are not taken back.
Result<> ElevenLabs::Speak(
    const Context& ctx, std::string_view text,
    const std::function<Result<>(std::span<const int16_t>)>& on_samples) const {
  auto base = CheckBase(opts_.BaseURL);
  if (!base) return base.error();
  json::Json body = json::Json::object();
  body["text"] = std::string(text);
  body["model_id"] = opts_.TTSModel;
  // req.body is only a view of this string, which must live until Perform returns.
  std::string encoded = json::Dump(body);

  http::Request req;
  req.method = "POST";
  // Escaped as a path segment, so a slash in the voice id cannot change the path.
  req.url = opts_.BaseURL + "/v1/text-to-speech/" + http::EscapeSegment(opts_.VoiceID) +
            "/stream?output_format=pcm_24000";
  req.headers = {{"xi-api-key", KeyText(opts_.APIKey)}, {"Content-Type", "application/json"}};
  req.body =
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size());
  if (opts_.HTTP) req.ca_file = opts_.HTTP->CAFile;
  // A redirect would carry the key to wherever it points.
  req.no_redirects = true;
  req.success_min = 200;
  req.success_max = 200;
  req.error_limit = 512;

  // Kept aside so that the caller gets its own error back as it was, without the "voice: speak"
  // wrapping.
  std::optional<Error> callback_error;
  // The low byte of a sample whose high byte has not arrived yet. If the body ends on an odd byte,
  // that byte is dropped.
  std::optional<uint8_t> carried;
  // Reused for every piece, so the span given to on_samples is valid only during the call.
  std::vector<int16_t> samples;
  // Network chunks may split a sample. The bytes 01 02 03 give the sample 0x0201 and carry 03; if
  // the next chunk is 04, the two make 0x0403.
  req.sink = [&](std::string_view chunk) -> Result<> {
    // Pieces of at most 40 ms, so that playback can start before synthesis ends.
    while (!chunk.empty()) {
      std::string_view piece = chunk.substr(0, kSpeakPiece);
      chunk.remove_prefix(piece.size());
      samples.clear();
      size_t i = 0;
      if (carried && !piece.empty()) {
        auto lo = *carried;
        auto hi = static_cast<uint8_t>(piece[0]);
        samples.push_back(static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8))));
        carried.reset();
        i = 1;
      }
      for (; i + 1 < piece.size(); i += 2) {
        auto lo = static_cast<uint8_t>(piece[i]);
        auto hi = static_cast<uint8_t>(piece[i + 1]);
        samples.push_back(static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8))));
      }
      if (i < piece.size()) carried = static_cast<uint8_t>(piece[i]);
      // A piece of one byte with nothing carried completes no sample, and on_samples is not called
      // with an empty span.
      if (samples.empty()) continue;
      auto handed = on_samples(samples);
      if (!handed) {
        callback_error = handed.error();
        // Returning the error to Perform ends the transfer early.
        return handed;
      }
    }
    return Ok();
  };

  auto resp = http::Perform(ctx, req);
  // Checked first, since a refusal by the callback may also make Perform report a failure.
  if (callback_error) return *callback_error;
  if (!resp) return Wrap(resp.error(), "voice: speak: %w");
  // The service answered but refused; its trimmed body goes into the message.
  if (resp->status != 200) {
    return Errorf("voice: speak: status %d: %s", resp->status,
                  std::string(text::TrimSpace(resp->body)));
  }
  // The status was 200 but the body failed on the way, so on_samples may already have received
  // part of the speech.
  if (resp->body_error) return Wrap(*resp->body_error, "voice: speak: %w");
  return Ok();
}

}  // namespace vostrel::agent::voice
