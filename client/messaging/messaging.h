#pragma once
// The messaging engine of one signed-in device: it turns received envelopes into messages and
// messages into sealed envelopes.
//
// Receiving: the frame client's reader hands the envelopes of each read burst to the engine,
// which writes them into the account's envelope queue in one commit before the server may be
// told they arrived. A drain loop then takes
// the queue oldest first: each envelope is decrypted in one database transaction together with
// its queue row's move to "opened" (a run of envelopes shares one transaction, and one that
// fails to decrypt leaves nothing of its own in it), handed to OnMessage once that has
// committed, and reduced to a tombstone once OnMessage has taken it (the marks of one run's
// messages commit together with the next run). A message that OnMessage refuses is offered again,
// before anything newer, at the next pass; after DeliveryAttempts refusals it is set aside and
// handed to OnMessageDropped, and the messages behind it go on. An envelope from a peer whose
// identity key changed is reported (ErrIdentityChanged) and kept queued, untouched, while the
// messages of other peers go on; once the application stores the new key as that peer's identity, a
// later pass decrypts it. Every other envelope that can never become a message is reported to
// OnUndecryptable and kept as a dead letter.
//
// Sending: SendToChannel seals one copy of a payload for every member device of a channel
// except this one, each in that device's own Signal session (built on demand from a fetched
// pre-key bundle, one build at a time per peer device: other senders wait for it), and sends the
// copies one after another, each waiting for the server's receipt. Reaching some but not all
// devices is a PartialDeliveryError.
//
// Threads: Run runs the frame client (its reader and every frame callback) on the calling
// thread and the drain loop on a thread of its own, joined before Run returns. OnMessage,
// OnMessageDropped and the drain's OnUndecryptable calls run on the thread of the drain pass,
// one at a time. The send operations may be called from any number of threads. No lock of the
// engine is held across a network call, database work or a callback. Close ends Run and every
// pass, and no callback runs once it has returned. Failures that no caller sees (pre-key
// generation and upload, pruning, a queue row that cannot be updated) go to Config::Log.
//
// Lock order: the database's write lock before the Signal engine's lock. The drain decrypts in
// a transaction it has begun; the Signal engine must then take the write lock first for its
// own calls too (libsignal::Options::transact), or a send during a drain waits out the busy
// time-out.
//
//   auto engine = messaging::Client::New({.Engine = signal, .API = api, .Self = self,
//                                         .WSURL = url, .Token = token,
//                                         .Queue = db->Envelopes(), .DB = db,
//                                         .OnMessage = receive});
//   std::thread t([&] { (void)(*engine)->Run(ctx); });
//   (*engine)->SendToChannel(ctx, channel, payload);

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/log.h"
#include "base/result.h"
#include "base/sync.h"
#include "client/chatapi/client.h"
#include "client/crypto/crypto.h"
#include "client/store/db.h"
#include "client/store/queue.h"
#include "client/wsclient/wsclient.h"

namespace vostrel::messaging {

// Path without DB: a message was decrypted but its queue row could not be moved to "opened".
inline const Error ErrMessageDropped =
    Error::Sentinel("messaging: message dropped by the local store");

// A peer device presented an identity key other than the one stored for it, so no session can
// be built with it (sending) or its message cannot be opened (receiving) until the application
// decides to trust the new key. Test with Is(err, ErrIdentityChanged); the IdentityChanged
// detail (As<IdentityChanged>(err)) names the device and carries the new key. To trust it,
// store it as the peer's identity (KeyStore::SaveIdentity) and send again. Found only when DB is
// set.
inline const Error ErrIdentityChanged =
    Error::Sentinel("messaging: identity key of peer device changed");

// A decrypted message that the receiver refused DeliveryAttempts times; it was set aside and
// handed to OnMessageDropped with an error carrying the receiver's last refusal.
inline const Error ErrDeliveryRefused =
    Error::Sentinel("messaging: receiver refused the message too often");

struct IdentityChanged {
  crypto::Address Peer{};
  // The new serialized identity key.
  Bytes IdentityKey{};
};

// A decrypted message handed to OnMessage.
struct Message {
  // The all-zero UUID when the envelope carried no channel.
  Uuid ChannelID{};
  crypto::Address From{};
  // The payload exactly as the sender sealed it.
  Bytes Body{};
  // The server's time of the envelope (millisecond precision).
  TimePoint SentAt{};
  // The server's message id: what a receiver recognises a redelivery by.
  Bytes ServerMsgID{};
};

// An envelope that will never become a message, handed to OnUndecryptable.
struct UndecryptableError {
  // The zero address when the sender itself was unusable.
  crypto::Address From{};
  Bytes MsgID{};
  vostrel::Error Reason{std::string()};

  // "messaging: undecryptable from <user id>.<device id>: <reason>".
  std::string Text() const;
  // The error carrying this record; it unwraps to Reason.
  vostrel::Error ToError() const;
};

// SendToChannel reached some but not all of the channel's other devices.
struct PartialDeliveryError {
  Uuid ChannelID{};
  // Devices whose copy the server accepted.
  int Delivered = 0;
  // Devices a copy was attempted for (this device is not counted).
  int Total = 0;
  // The failures joined, one per line, in the order of the device list.
  vostrel::Error Err{std::string()};

  // "messaging: send to channel <id> reached <n> of <m> devices: <failures>".
  std::string Text() const;
  // The error carrying this record; it unwraps to Err.
  vostrel::Error ToError() const;
};

// With Config::DB: at most this many messages are taken by OnMessage before their rows are
// marked delivered (the marks of the messages opened together commit with the next ones), so a
// crash leaves at most this many to be offered again.
inline constexpr size_t kMaxOfferedAgain = 64;

struct Config {
  // The Signal engine of this device. Required; not owned, must outlive the client.
  crypto::Engine* Engine = nullptr;
  // Member devices, pre-key bundles and top-ups. Required; not owned.
  const chatapi::Client* API = nullptr;
  // This device: a non-empty user id and a non-zero device id. Required.
  crypto::Address Self{};
  // The chat server's WebSocket URL (checked by the frame client).
  std::string WSURL{};
  // The bearer token of each connection attempt (checked by the frame client).
  wsclient::TokenFunc Token{};
  // The account's envelope queue over the database pool (DB->Envelopes() when DB is set).
  // Required.
  std::optional<store::Queue> Queue{};
  // Optional; when set, a decryption and its queue row's move to "opened" commit in one
  // transaction, and Engine must also be a crypto::TxEngine. Not owned.
  const store::DB* DB = nullptr;

  // Takes one decrypted message; an error means it was not taken and is to be offered again
  // later (ahead of everything newer). Must tolerate a message offered twice (after a crash,
  // up to kMaxOfferedAgain of those taken last come again). Required.
  std::function<Result<>(const Context&, const Message&)> OnMessage{};
  // Passed to the frame client unchanged.
  std::function<void(const Context&, const Bytes& channel_id, bool active,
                     const std::vector<std::string>& identities)>
      OnHuddleChanged{};
  std::function<void(const Context&)> OnCheckDocuments{};
  std::function<void(const Context&)> OnCheckMail{};
  std::function<void(const Context&, const Bytes& channel_id, const Bytes& from_user_id)>
      OnHuddleInvite{};
  std::function<void(const Context&)> OnBackupsChanged{};
  // Passed to the frame client unchanged: a session came up (true, none), or an attempt or a
  // session is over (false, its error).
  std::function<void(bool connected, const std::optional<Error>& err)> OnStateChange{};
  // Told of every envelope that will never become a message, and of an envelope from a peer
  // whose identity key changed (Is(Reason, ErrIdentityChanged)): that one is kept queued and
  // decrypted once the new key is stored as the peer's identity, so it is told of once per run
  // of the engine, not once per pass.
  std::function<void(const Context&, const UndecryptableError&)> OnUndecryptable{};
  // A decrypted message that will not be delivered: one the receiver refused DeliveryAttempts
  // times (ErrDeliveryRefused), and, on the path without DB, one whose queue row could not be
  // updated.
  std::function<void(const Context&, const Message&, const Error&)> OnMessageDropped{};

  // Period of the drain loop's timer (retry of failed deliveries, pruning); 30 s when zero or
  // less.
  Duration RetryInterval{};
  // The clock of that timer; the clock of Run's context when null. Not owned.
  Clock* TimerClock = nullptr;
  // How long delivered and undecryptable rows are kept; 30 days when zero.
  Duration TombstoneTTL{};
  // One-time and Kyber pre-keys published per top-up; 0 or less turns the top-up off.
  int PreKeyTopUp = 0;
  // Offers of one message that OnMessage may refuse before it is set aside (counted within
  // one run of the engine); 10 when zero or less.
  int DeliveryAttempts = 0;
  // Where failures that no caller sees are reported, under component=messaging; the
  // process-wide default sink when not set.
  log::Logger Log{};
};

class Client {
 public:
  // Validates cfg (Engine, API, Queue, Self, OnMessage, in that order), fills the defaults and
  // builds the frame client. Starts nothing.
  static Result<std::unique_ptr<Client>> New(Config cfg);
  // Closes the client (waiting for Run to end).
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs the drain loop on a thread of its own and the frame client on this one until ctx ends
  // or Close is called; returns after both have ended, with the frame client's result (the
  // context's error). On a closed client: "messaging: run: closed" (Is ErrClosed) at once.
  Result<> Run(const Context& ctx);
  // One drain pass on the calling thread. Passes never overlap: a pass waits (as long as ctx
  // lasts) for one already running; called from inside OnMessage, or on a closed client, it
  // returns at once.
  void Drain(const Context& ctx);
  // The frame client's WaitConnected.
  Result<> WaitConnected(const Context& ctx);
  // Closes the client for good: ends Run (its drain loop and frame client) and every drain
  // pass, and waits for them; no callback runs after it returns (unless it is called from
  // inside one, which it does not wait for). Idempotent.
  Result<> Close();

  // Seals the payload for every member device of the channel except this one and sends the
  // copies one after another. Errors: "messaging: member devices: %w"; "messaging: send to
  // channel %s: no other member device to deliver to"; "messaging: send to channel %s: %w" when
  // no copy went out; a PartialDeliveryError when some did.
  Result<> SendToChannel(const Context& ctx, const Uuid& channel_id,
                         std::span<const uint8_t> payload);
  // Seals and sends one copy for one device (no channel id on the frame for the zero UUID).
  Result<> SendToDevice(const Context& ctx, const crypto::Address& address, const Uuid& channel_id,
                        std::span<const uint8_t> payload);
  // Seals a plaintext for one device without sending it.
  Result<crypto::Message> SealFor(const Context& ctx, const crypto::Address& address,
                                  std::span<const uint8_t> plaintext);
  // Opens a message from one device with the engine's own store, outside the queue.
  Result<Bytes> OpenFrom(const Context& ctx, const crypto::Address& address,
                         const crypto::Message& message);

  const Config& config() const { return cfg_; }

  // The frame client's callbacks, for tests and fuzz targets (client/messaging/testing).
  struct Access;

 private:
  friend struct Access;

  explicit Client(Config cfg);

  struct Establishing;

  // Callbacks: each user callback runs through Call, which skips it once the client is closed
  // and lets Close wait for the ones running.
  template <typename F>
  bool Call(F&& fn);

  // Receive path.
  // Queues the usable envelopes of one burst in one commit and reports the others; gives for
  // each envelope whether it may be acknowledged.
  std::vector<bool> HandleEnvelopes(const Context& ctx,
                                    std::span<const wsclient::Envelope> envelopes);
  // The envelope as a queue row, or nullopt when it was unusable (and reported).
  std::optional<store::Envelope> ToQueued(const Context& ctx, const wsclient::Envelope& env);
  void DrainLoop(const Context& ctx);
  void DrainPass(const Context& ctx);
  void DrainPages(const Context& ctx);
  // false: the pass must stop.
  bool Process(const Context& ctx, const store::Entry& entry);
  bool Open(const Context& ctx, const store::Entry& entry);
  // With DB: opens queued entries of the page from `first` on in one transaction (each under a
  // savepoint of its own) and hands them over after the commit. Gives how many entries it
  // finished with (at least one) or nullopt when the pass must stop.
  std::optional<size_t> OpenRun(const Context& ctx, std::span<const store::Entry> page,
                                size_t first);
  // Whether OpenRun can take the entry.
  bool Runnable(const store::Entry& entry) const;
  // What a failed decryption of the entry leads to: kept back for an identity change or made a
  // dead letter.
  bool Refuse(const Context& ctx, const store::Entry& entry, const Error& failure);
  Result<Bytes> DecryptAndRecord(const Context& ctx, const crypto::Message& message,
                                 const store::Entry& entry);
  bool DeadLetter(const Context& ctx, const store::Entry& entry, const Error& reason);
  bool Hold(const Context& ctx, const store::Entry& entry, const Error& reason);
  bool Deliver(const Context& ctx, const store::Entry& entry, const Bytes& body);
  // Marks the messages taken whose marks are still outstanding as delivered; false when that
  // fails (the pass must stop).
  bool FlushDelivered(const Context& ctx);
  bool MarkPending(const Bytes& msg_id) const;
  Message MakeMessage(const Bytes& body, const store::Entry& entry) const;
  void ReportUndecryptable(const Context& ctx, const crypto::Address& from, const Bytes& msg_id,
                           const Error& reason);
  bool Closed();

  // Send path.
  void HandleWelcome(const Context& ctx, const wsclient::Welcome& welcome);
  struct Copy;
  // Seals the payload for every copy that has no error yet; a copy that cannot be sealed gets
  // its error.
  void SealCopies(const Context& ctx, std::vector<Copy>& copies, std::span<const uint8_t> payload);
  Result<> SendTo(const Context& ctx, const crypto::Address& address, const Uuid& channel_id,
                  std::span<const uint8_t> payload);
  Result<> EnsureSession(const Context& ctx, const crypto::Address& address);
  Result<> NewSession(const Context& ctx, const crypto::Address& address);
  // Builds a session with the address from a fetched bundle, one build at a time per address:
  // a caller that finds one under way waits for it (as long as ctx lasts) and is done when it
  // succeeded, or builds one itself when it failed. With `unless_present` the builder first
  // looks again whether a session exists by now (a build that ended just before this one began
  // leaves one, and a second bundle must not be fetched).
  Result<> Establish(const Context& ctx, const crypto::Address& address, bool unless_present);
  Result<> FetchAndProcess(const Context& ctx, const crypto::Address& address);
  // Encrypt, and once more after a fresh session when the engine reports none.
  Result<crypto::Message> SealWithRetry(const Context& ctx, const crypto::Address& address,
                                        std::span<const uint8_t> plaintext,
                                        const char* failure_format);

  Config cfg_;
  log::Logger log_;
  std::unique_ptr<wsclient::Client> ws_;
  crypto::TxEngine* tx_engine_ = nullptr;
  Slot<bool> wake_;

  // Held only for short bookkeeping, never across I/O or a callback; cv_ signals every change.
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;  // guarded by mu_
  // Ends the Run in progress (its drain loop and frame client); set while one runs.
  CancelFunc cancel_run_;  // guarded by mu_
  int runs_ = 0;           // guarded by mu_
  // The thread running Run, whose frame callbacks Close (called from one) must not wait for.
  std::thread::id run_thread_{};  // guarded by mu_
  // User callbacks running now.
  int callbacks_ = 0;  // guarded by mu_
  // The thread running the current drain pass, if any.
  std::optional<std::thread::id> pass_owner_;  // guarded by mu_
  // Session builds under way, one per address; an entry lives only while its build runs.
  std::map<crypto::Address, std::shared_ptr<Establishing>> establishing_;  // guarded by mu_

  // State of the drain, touched only by the thread running the current pass.
  // The message OnMessage refused last, and how often in a row.
  Bytes refused_id_;
  int refusals_ = 0;
  // Envelopes kept for an identity change that OnUndecryptable was already told of.
  std::set<Bytes> held_reported_;
  // With DB: the messages the receiver took whose rows are not yet marked delivered, in the
  // order taken. The marks go into the transaction that opens the next run of envelopes, or are
  // written on their own before a dead letter is marked and at the end of the pass, so a crash
  // leaves at most the messages of one run (and those offered again since) to be offered again.
  std::vector<Bytes> delivered_pending_;
};

}  // namespace vostrel::messaging
