#pragma once
// The WebSocket frame client: one session at a time to the chat server's /v1/ws endpoint, kept
// up with jittered exponential back-off while Run runs. It sends sealed copies and waits for the
// server's receipt of each, hands received envelopes to its owner and acknowledges them in
// batches once the owner has taken them, and passes the server's events to optional callbacks.
//
// Threads: the task that calls Run also takes in the frames and runs every callback, one at a
// time, in frame order; each session adds a writer and an acknowledger, owned and joined by the
// session. The connection's own I/O thread reads whole messages ahead (a bounded number), so
// that the envelopes that have arrived can be handed over as one burst. Send, Connected,
// WaitConnected and Close may be called from any thread.
//
// Time: every timed wait (back-off, acknowledgement ticks, send time-outs, dial and write
// deadlines, the liveness ping) runs on the clock of the context given to Run, so tests drive it
// with a FakeClock:
//   FakeClock clock;
//   auto [ctx, cancel] = WithCancel(Context::Background(&clock));
//   client->Run(ctx);

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/random.h"
#include "base/result.h"
#include "base/sync.h"
#include "proto/parleyd/v1/frames.h"

namespace vostrel::wsclient {

inline const Error ErrClosed = Error::Sentinel("wsclient: closed");
inline const Error ErrNotConnected = Error::Sentinel("wsclient: not connected");
// A session ended because the server sent nothing, not even the answer to a ping, in time.
inline const Error ErrServerSilent = Error::Sentinel("wsclient: server went silent");

// Sends of one SendAll awaited at once: two of the writer's batches, so that one batch's
// receipts come back while the next is written.
inline constexpr size_t kSendWindow = 128;

// A received envelope, handed to OnEnvelope.
struct Envelope {
  Bytes MsgID{};  // the server's message id
  Bytes FromUserID{};
  uint32_t FromDeviceID = 0;
  uint32_t SignalType = 0;
  Bytes Ciphertext{};
  Bytes ChannelID{};  // empty outside a channel
  TimePoint ServerTime{};
};

// The server's welcome, handed to OnWelcome.
struct Welcome {
  uint32_t OneTimePreKeysRemaining = 0;
  bool PreKeysLow = false;
  uint64_t PendingMessages = 0;
  TimePoint ServerTime{};
};

// One sealed copy for one recipient device (argument of Send).
struct Outgoing {
  Bytes ToUserID{};
  uint32_t ToDeviceID = 0;
  uint32_t SignalType = 0;
  Bytes Ciphertext{};
  Bytes ChannelID{};
  bool Notify = false;
};

struct Delivery {
  uint32_t DeviceID = 0;
  Bytes MsgID{};
  friend bool operator==(const Delivery&, const Delivery&) = default;
};

// The server's receipt of one send.
struct Receipt {
  TimePoint ServerTime{};
  std::vector<Delivery> DeliveredTo{};  // in the server's order
};

// The detail of a Send error when the server answered with an error frame:
//   if (auto* se = As<wsclient::ServerError>(err)) ... se->Code ...
// Its error text is "wsclient: server error <code name or number>: <message>".
struct ServerError {
  parleyd::ServerError::Code Code = parleyd::ServerError::Code::CODE_UNSPECIFIED;
  std::string Message{};
};

// The error carrying a ServerError.
Error NewServerError(parleyd::ServerError::Code code, std::string message);

// What carries the WebSocket handshake.
struct HTTPClient {
  // Trusted root certificates for wss://, PEM. Empty: the system's roots.
  std::string RootCAs{};
};

using TokenFunc = std::function<Result<std::string>(const Context&)>;

struct Config {
  std::string URL{};  // ws:// or wss://; required
  // Bearer token for each connection attempt; called once per attempt. Required.
  TokenFunc Token{};
  // Takes in one envelope; success lets it be acknowledged, an error withholds the
  // acknowledgement. Required unless OnEnvelopes is set.
  std::function<Result<>(const Context&, const Envelope&)> OnEnvelope{};
  // Takes in a burst: the envelopes that had arrived, one after another, by the time the first
  // of them was taken (at most 128, in frame order; a frame that runs another callback ends
  // the burst before that callback runs). Returns for each envelope whether it was taken in:
  // only those are acknowledged (missing entries count as not taken). When set, OnEnvelope is
  // not called.
  std::function<std::vector<bool>(const Context&, std::span<const Envelope>)> OnEnvelopes{};
  // Optional event callbacks. The context passed is the session's: it ends with the session.
  std::function<void(const Context&, const Welcome&)> OnWelcome{};
  std::function<void(const Context&, const Bytes& channel_id, int32_t epoch)> OnEpochChanged{};
  std::function<void(const Context&, const Bytes& channel_id, bool active,
                     const std::vector<std::string>& identities)>
      OnHuddleChanged{};
  std::function<void(const Context&)> OnCheckDocuments{};
  std::function<void(const Context&)> OnCheckMail{};
  std::function<void(const Context&, const Bytes& channel_id, const Bytes& from_user_id)>
      OnHuddleInvite{};
  std::function<void(const Context&)> OnBackupsChanged{};
  // A session came up (true, none), or an attempt or a session is over (false, its error).
  std::function<void(bool connected, const std::optional<Error>& err)> OnStateChange{};

  // Null: the system's trusted roots.
  std::shared_ptr<const wsclient::HTTPClient> HTTPClient{};

  // Zero or negative values mean the default.
  Duration MinBackoff{};   // 500 ms: first and reset back-off
  Duration MaxBackoff{};   // 30 s: back-off ceiling
  Duration AckInterval{};  // 100 ms: period of the acknowledgement flush
  int AckBatch = 0;        // 64: waiting ids that trigger an early flush
  Duration SendTimeout{};  // 15 s: wait for a receipt once the frame is queued
  // Liveness: after PingInterval with no frame from the server a WebSocket ping is sent; when
  // no frame at all (its pong or anything else) arrives within PongTimeout of it, the session
  // ends with ErrServerSilent and Run reconnects after the usual back-off. Checked on the
  // acknowledgement tick, so both are accurate to about AckInterval. The pong's wait also lasts
  // PongTimeout of real time, so that a test clock that jumps never ends a live session.
  Duration PingInterval{};  // 30 s
  Duration PongTimeout{};   // 10 s

  // Source of send-frame ids and back-off jitter; null: the process's DefaultPrng().
  Prng* Random = nullptr;

  // This configuration with every default filled in.
  Config WithDefaults() const;
};

class Client {
 public:
  // Checks URL, Token and OnEnvelope or OnEnvelopes (in that order), fills the defaults. Starts
  // nothing.
  static Result<std::unique_ptr<Client>> New(Config cfg);
  // Closes the client. Destroy it only once Run has returned.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The reconnect loop; returns only when ctx ends, with ctx's error.
  Result<> Run(const Context& ctx);
  // Whether a session is current.
  bool Connected() const;
  // Returns once a session is current; ErrClosed when the client is or gets closed; ctx's error
  // when ctx ends first.
  Result<> WaitConnected(const Context& ctx);
  // Sends one copy and waits for the server's receipt. Never waits for a connection. Fails
  // with "wsclient: empty ciphertext", ErrClosed, ErrNotConnected (no session, or the session
  // ended before the answer), an error carrying ServerError (the server refused the copy),
  // "wsclient: no receipt within <SendTimeout>", or ctx's error.
  Result<Receipt> Send(const Context& ctx, const Outgoing& out);
  // Sends the copies in their order without waiting for each receipt before the next frame:
  // up to kSendWindow sends are awaited at once, receipts are taken as they come, and a full
  // window is refilled once half of it is answered. results[i] is what Send would have returned
  // for outs[i], with the same errors (each copy's time-out runs from the moment its frame was
  // queued). The copies' bytes move into their frames.
  std::vector<Result<Receipt>> SendAll(const Context& ctx, std::vector<Outgoing> outs);
  // Closes the client for good: later Send and WaitConnected calls fail with ErrClosed, the
  // current session's connection is closed with 1000 "bye" and its end is awaited, so no frame
  // callback fires after Close returns (unless Close is called from inside one). Run keeps
  // running, each attempt failing with ErrClosed without a token or a dial, until its context
  // ends. Idempotent.
  void Close();

  const Config& config() const { return cfg_; }

 private:
  struct Session;
  struct SendResult;
  struct Waiter;
  struct Answer;
  // A send whose answer is awaited: the call that waits for it, and the copy's index there.
  struct Pending {
    std::shared_ptr<Waiter> waiter;
    size_t index = 0;
  };
  // A send's client message id, our sixteen random bytes, as a map key: two words, so that
  // neither registering a send nor looking up its answer allocates.
  struct IdKey {
    uint64_t hi = 0;
    uint64_t lo = 0;
    friend bool operator==(const IdKey&, const IdKey&) = default;
  };
  struct IdKeyHash {
    size_t operator()(const IdKey& k) const noexcept {
      return static_cast<size_t>(k.hi ^ (k.lo * 0x9E3779B97F4A7C15ULL));
    }
  };
  class Acker;
  class Liveness;

  explicit Client(Config cfg);
  // Registers outs[from, to) of a SendAll for their answers (which go to w) and queues their
  // frames in order, moving the copies' bytes into them: one lock of the client and one hand-over
  // to the writer for the lot, so that a sender's copies leave together. Each copy's outcome:
  // results[i] is set to its error when it was not queued; otherwise started gets its index, its
  // id's key in pending_, its session's clock and that clock's time as the frames were queued.
  // started and frames are the caller's, kept from one call to the next: both are cleared first.
  struct Started {
    size_t index = 0;
    IdKey key;
    Clock* clock = nullptr;
    TimePoint queued_at{};
  };
  void StartAll(const Context& ctx, std::span<Outgoing> outs, size_t from, size_t to,
                const std::shared_ptr<Waiter>& w, std::vector<Result<Receipt>>& results,
                std::vector<Started>& started, std::vector<parleyd::ClientFrame>& frames);
  // Removes a send's entry from pending_ if it is still w's.
  void Unregister(const IdKey& key, const Waiter* w);
  Error RunOnce(const Context& ctx);
  Error ReadLoop(const Context& sctx, const std::shared_ptr<Session>& sess, Acker& acker);
  // Hands these answers to the sends that wait for them, one wake-up per waiting call, and
  // clears them.
  void Resolve(std::vector<Answer>& answers);
  void EndSession(const std::shared_ptr<Session>& sess);
  Duration Jitter(Duration b);
  IdKey NewClientMsgID();
  // A client message id's bytes, and back: the key of an id, none unless it has the length of
  // ours.
  static Bytes IdBytes(const IdKey& key);
  static std::optional<IdKey> KeyOf(const Bytes& id);

  const Config cfg_;
  Prng& random_;

  mutable std::mutex mu_;
  std::shared_ptr<Session> session_;                       // guarded by mu_
  bool closed_ = false;                                    // guarded by mu_
  std::unordered_map<IdKey, Pending, IdKeyHash> pending_;  // guarded by mu_
  std::shared_ptr<Event> connected_;                       // guarded by mu_
  Event closed_event_;                                     // set by Close; wakes WaitConnected
};

// ws:// or wss:// endpoint of a chat server's base URL: trailing slashes removed, https:// ->
// wss://, http:// -> ws:// (any other beginning is kept), then "/v1/ws".
std::string EndpointURL(std::string_view base_url);

}  // namespace vostrel::wsclient
