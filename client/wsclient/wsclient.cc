#include "client/wsclient/wsclient.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/scope_guard.h"
#include "client/wsclient/conn.h"
#include "client/wsclient/dispatch.h"

namespace vostrel::wsclient {
namespace {

constexpr Duration kDefaultMinBackoff = Milliseconds(500);
constexpr Duration kDefaultMaxBackoff = Seconds(30);
constexpr Duration kDefaultAckInterval = Milliseconds(100);
constexpr int kDefaultAckBatch = 64;
constexpr Duration kDefaultSendTimeout = Seconds(15);
constexpr Duration kDefaultPingInterval = Seconds(30);
constexpr Duration kDefaultPongTimeout = Seconds(10);

constexpr Duration kDialTimeout = Seconds(30);
constexpr Duration kWriteTimeout = Seconds(15);
// An attempt that lasted longer than this starts the back-off over.
constexpr Duration kBackoffReset = Seconds(30);
constexpr uint64_t kReadLimit = 131072;
constexpr size_t kOutCapacity = 64;
// The most frames, and about the most bytes, the writer hands to the connection at once.
constexpr size_t kWriteBatch = 64;
constexpr size_t kWriteBatchBytes = 256 << 10;
// Messages taken in one round of the reader at most, and so envelopes in one burst.
constexpr size_t kMaxBurst = 128;
// Sends of one SendAll whose receipts may be outstanding at once.
constexpr size_t kSendWindow = 64;
constexpr char kAppVersion[] = "desktop-dev";

constexpr uint16_t kCloseNormal = 1000;

std::string Key(const Bytes& id) { return std::string(id.begin(), id.end()); }

}  // namespace

Error NewServerError(parleyd::ServerError::Code code, std::string message) {
  std::string text = Sprintf("wsclient: server error %s: %s", parleyd::Name(code), message);
  return Error::WithDetail(ServerError{code, std::move(message)}, std::move(text));
}

std::string EndpointURL(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string url;
  if (base_url.starts_with("https://")) {
    url = "wss://" + std::string(base_url.substr(8));
  } else if (base_url.starts_with("http://")) {
    url = "ws://" + std::string(base_url.substr(7));
  } else {
    url = std::string(base_url);
  }
  return url + "/v1/ws";
}

Config Config::WithDefaults() const {
  Config c = *this;
  if (c.MinBackoff <= Duration::zero()) c.MinBackoff = kDefaultMinBackoff;
  if (c.MaxBackoff <= Duration::zero()) c.MaxBackoff = kDefaultMaxBackoff;
  if (c.AckInterval <= Duration::zero()) c.AckInterval = kDefaultAckInterval;
  if (c.AckBatch <= 0) c.AckBatch = kDefaultAckBatch;
  if (c.SendTimeout <= Duration::zero()) c.SendTimeout = kDefaultSendTimeout;
  if (c.PingInterval <= Duration::zero()) c.PingInterval = kDefaultPingInterval;
  if (c.PongTimeout <= Duration::zero()) c.PongTimeout = kDefaultPongTimeout;
  if (c.Random == nullptr) c.Random = &DefaultPrng();
  return c;
}

struct Client::SendResult {
  std::optional<Receipt> receipt;
  std::optional<Error> err;
};

struct Client::Session {
  std::shared_ptr<internal::Conn> conn;
  BoundedQueue<parleyd::ClientFrame> out{kOutCapacity};
  Event done;
  Clock* clock = nullptr;
  CancelFunc cancel;       // ends the session's context
  std::thread::id reader;  // the thread that runs Run, the reader and the callbacks
  std::mutex mu;
  std::optional<Error> write_err;   // why the writer ended the session, if it did  (mu)
  bool write_timed_out = false;     // (mu)
  std::optional<Error> silent_err;  // why the liveness check ended the session  (mu)
};

// Watches a session's connection for frames from the server, pinging when it has been quiet.
// Used by the acknowledger's thread only, on each of its ticks.
class Client::Liveness {
 public:
  Liveness(const Config& cfg, std::shared_ptr<Session> sess)
      : cfg_(cfg),
        sess_(std::move(sess)),
        last_frame_(sess_->clock->Now()),
        seen_(sess_->conn->Received()) {}

  // Looks at the connection; ends the session once the server has been silent too long.
  void Check() {
    TimePoint now = sess_->clock->Now();
    uint64_t received = sess_->conn->Received();
    if (received != seen_) {
      seen_ = received;
      last_frame_ = now;
      ping_sent_.reset();
      return;
    }
    if (!ping_sent_) {
      if (now - last_frame_ >= cfg_.PingInterval) {
        ping_sent_ = now;
        ping_sent_steady_ = std::chrono::steady_clock::now();
        sess_->conn->Ping();
      }
      return;
    }
    // The answer gets PongTimeout on the session's clock and as much real time: a clock that
    // jumps ahead (a test's) must not end a session before a pong could have come back.
    if (now - *ping_sent_ < cfg_.PongTimeout) return;
    if (std::chrono::steady_clock::now() - ping_sent_steady_ < cfg_.PongTimeout) return;
    {
      std::lock_guard l(sess_->mu);
      if (sess_->silent_err) return;
      sess_->silent_err =
          Errorf("%w: no frame within %s of a ping", ErrServerSilent, GoDuration(cfg_.PongTimeout));
    }
    // No close handshake with a peer that does not answer: drop the connection, which ends
    // the reader, and the session with it.
    sess_->conn->Drop();
    sess_->cancel();
  }

 private:
  const Config& cfg_;
  std::shared_ptr<Session> sess_;
  TimePoint last_frame_;  // when a frame was last seen to have arrived
  uint64_t seen_;         // the connection's frame count then
  std::optional<TimePoint> ping_sent_;
  std::chrono::steady_clock::time_point ping_sent_steady_{};
};

// Collects the ids of envelopes the owner has taken in and sends them in Ack frames: every
// AckInterval, or at once when AckBatch ids are waiting.
class Client::Acker {
 public:
  // The tick starts here, on the session's own thread, before the first frame is read.
  Acker(const Config& cfg, std::shared_ptr<Session> sess)
      : cfg_(cfg), sess_(std::move(sess)), ticker_(*sess_->clock, cfg_.AckInterval) {}

  void Add(Bytes id) {
    size_t n;
    {
      std::lock_guard l(mu_);
      ids_.push_back(std::move(id));
      n = ids_.size();
    }
    if (n >= static_cast<size_t>(cfg_.AckBatch)) flush_.TryPush(1);
  }

  // on_tick runs after each tick's flush.
  void Run(const Context& ctx, const std::function<void()>& on_tick) {
    for (;;) {
      auto w = WaitAny(ctx, {&sess_->done, &flush_, &ticker_.C()});
      if (!w) {
        Flush();
        return;
      }
      if (*w == 0) return;
      flush_.TryPop();
      bool ticked = ticker_.C().TryPop().has_value();
      Flush();
      if (ticked) on_tick();
    }
  }

 private:
  void Flush() {
    std::vector<Bytes> ids;
    {
      std::lock_guard l(mu_);
      ids.swap(ids_);
    }
    if (ids.empty()) return;
    parleyd::ClientFrame frame;
    frame.payload = parleyd::Ack{ids};
    if (sess_->out.TryPush(std::move(frame))) return;
    // The queue is full: keep the ids, oldest first, for the next flush.
    std::lock_guard l(mu_);
    ids.insert(ids.end(), std::make_move_iterator(ids_.begin()),
               std::make_move_iterator(ids_.end()));
    ids_.swap(ids);
  }

  const Config& cfg_;
  std::shared_ptr<Session> sess_;
  std::mutex mu_;
  std::vector<Bytes> ids_;  // guarded by mu_
  Slot<int> flush_;
  Ticker ticker_;
};

Result<std::unique_ptr<Client>> Client::New(Config cfg) {
  if (cfg.URL.empty()) return Error("wsclient: URL is required");
  if (!cfg.Token) return Error("wsclient: Token is required");
  if (!cfg.OnEnvelope && !cfg.OnEnvelopes) return Error("wsclient: OnEnvelope is required");
  return std::unique_ptr<Client>(new Client(cfg.WithDefaults()));
}

Client::Client(Config cfg)
    : cfg_(std::move(cfg)), random_(*cfg_.Random), connected_(std::make_shared<Event>()) {}

Client::~Client() { Close(); }

bool Client::Connected() const {
  std::lock_guard l(mu_);
  return session_ != nullptr;
}

Result<> Client::WaitConnected(const Context& ctx) {
  std::shared_ptr<Event> connected;
  {
    std::lock_guard l(mu_);
    if (closed_) return ErrClosed;
    if (session_) return Ok();
    connected = connected_;
  }
  auto w = WaitAny(ctx, {connected.get(), &closed_event_});
  if (!w) return w.error();
  if (*w == 1) return ErrClosed;
  return Ok();
}

void Client::Close() {
  std::shared_ptr<Session> sess;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    sess = session_;
  }
  closed_event_.Set();
  if (!sess) return;
  sess->conn->Close(kCloseNormal, "bye");
  sess->cancel();
  // Called from a callback the session ends once the callback returns; anywhere else wait for
  // it, so that no frame callback runs after Close.
  if (sess->reader != std::this_thread::get_id()) sess->done.Wait(Context::Background()).value();
}

Duration Client::Jitter(Duration b) {
  if (b <= Duration::zero()) return Duration::zero();
  return b / 2 + Duration(random_.Int63n(b.count()));
}

Bytes Client::NewClientMsgID() {
  Bytes id(16);
  for (auto& byte : id) byte = static_cast<uint8_t>(random_.Uint64n(256));
  return id;
}

Result<> Client::Run(const Context& ctx) {
  Duration b = cfg_.MinBackoff;
  for (;;) {
    if (auto e = ctx.Err(); !e) return e;
    TimePoint start = ctx.clock().Now();
    Error err = RunOnce(ctx);
    if (auto e = ctx.Err(); !e) return e;
    if (cfg_.OnStateChange) cfg_.OnStateChange(false, err);
    if (ctx.clock().Now() - start > kBackoffReset) b = cfg_.MinBackoff;
    if (auto e = SleepFor(ctx, Jitter(b)); !e) return e;
    b = b > cfg_.MaxBackoff / 2 ? cfg_.MaxBackoff : std::min(b * 2, cfg_.MaxBackoff);
  }
}

Error Client::RunOnce(const Context& ctx) {
  {
    std::lock_guard l(mu_);
    if (closed_) return ErrClosed;
  }
  auto token = cfg_.Token(ctx);
  if (!token) return Wrap(token.error(), "wsclient: token: %w");

  std::string status;
  Result<std::shared_ptr<internal::Conn>> dialed = Error("wsclient: dial");
  {
    auto [dctx, dcancel] = WithTimeout(ctx, kDialTimeout);
    dialed = internal::Dial(dctx, cfg_.URL, cfg_.HTTPClient.get(),
                            {{"Authorization", "Bearer " + *token}}, &status);
    dcancel();
  }
  if (!dialed) {
    if (!status.empty()) return Wrap(dialed.error(), "wsclient: dial: %s: %w", status);
    return Wrap(dialed.error(), "wsclient: dial: %w");
  }
  auto conn = std::move(*dialed);
  conn->SetReadLimit(kReadLimit);

  auto [sctx, scancel] = WithCancel(ctx);
  auto sess = std::make_shared<Session>();
  sess->conn = conn;
  sess->clock = &ctx.clock();
  sess->cancel = scancel;
  sess->reader = std::this_thread::get_id();
  // The Hello goes first on every connection, ahead of any send or acknowledgement.
  parleyd::ClientFrame hello;
  hello.payload = parleyd::Hello{kAppVersion};
  sess->out.TryPush(std::move(hello));

  std::shared_ptr<Event> fired;
  {
    std::unique_lock l(mu_);
    if (closed_) {
      l.unlock();
      conn->Close(kCloseNormal, "closed");
      scancel();
      return ErrClosed;
    }
    session_ = sess;
    fired = std::exchange(connected_, std::make_shared<Event>());
  }
  fired->Set();
  if (cfg_.OnStateChange) cfg_.OnStateChange(true, std::nullopt);

  Error err = ErrNotConnected;
  {
    Acker acker(cfg_, sess);
    // Quiet time is counted from here, before anything is sent.
    Liveness liveness(cfg_, sess);
    TaskGroup tasks(sctx);
    tasks.Go([sess](const Context& c) {
      for (;;) {
        auto first = sess->out.Pop(c);
        if (!first || c.Done()) return;
        // The frames queued behind this one go with it, in their order, in one hand-over to the
        // connection: a fan-out's copies cost one wake-up of the connection's thread per batch
        // instead of one per frame. A batch is bounded, so that the queue keeps throttling
        // senders much as it did with one frame in the writer's hands.
        std::vector<std::string> batch;
        size_t batch_bytes = 0;
        for (std::optional<parleyd::ClientFrame> frame = std::move(*first); frame;
             frame = sess->out.TryPop()) {
          // A frame that does not encode is nothing the peer could read: it is dropped.
          if (auto bytes = parleyd::Encode(*frame)) {
            batch_bytes += bytes->size();
            batch.emplace_back(AsString(*bytes));
          }
          if (batch.size() >= kWriteBatch || batch_bytes >= kWriteBatchBytes) break;
        }
        if (batch.empty()) continue;
        auto [wctx, wcancel] = WithTimeout(c, kWriteTimeout);
        auto written = sess->conn->WriteAll(wctx, std::move(batch));
        wcancel();
        if (!written) {
          // A connection that cannot be written is no use: end the whole session, so that
          // pending sends fail now instead of waiting for a reader that may never fail.
          bool timed_out = Is(written.error(), ErrDeadlineExceeded);
          if (c.Done() && !timed_out) return;
          {
            std::lock_guard l(sess->mu);
            sess->write_err = Wrap(written.error(), "wsclient: write: %w");
            sess->write_timed_out = timed_out;
          }
          // A connection that is failing anyway ends through the reader, with the reader's
          // error; one that would still read is ended here.
          if (timed_out || sess->conn->Open()) sess->cancel();
          return;
        }
      }
    });
    tasks.Go(
        [&acker, &liveness](const Context& c) { acker.Run(c, [&liveness] { liveness.Check(); }); });
    err = ReadLoop(sctx, sess, acker);
    scancel();
    tasks.Wait();
  }
  {
    // The session's error is the reader's, unless the writer ended the session: a write past
    // its deadline tore the connection down (the reader then fails on the closed socket), or
    // a failed write cancelled a reader that had no error of its own. A silent server that the
    // liveness check gave up on ends the reader with a dropped connection: silence is the cause.
    std::lock_guard l(sess->mu);
    if (sess->write_err && (sess->write_timed_out || Is(err, ErrCanceled))) {
      err = *sess->write_err;
    } else if (sess->silent_err) {
      err = *sess->silent_err;
    }
  }
  EndSession(sess);
  return err;
}

Error Client::ReadLoop(const Context& sctx, const std::shared_ptr<Session>& sess, Acker& acker) {
  internal::Sinks sinks{
      .ack = [&acker](Bytes id) { acker.Add(std::move(id)); },
      .resolve = [this](
                     const Bytes& id, std::optional<Receipt> receipt,
                     std::optional<Error> err) { Resolve(id, std::move(receipt), std::move(err)); },
      .envelope = nullptr,
      .before_callback = nullptr,
  };
  // The envelopes of one burst are handed over together and acknowledged together once the
  // owner has taken them.
  std::vector<Envelope> burst;
  auto hand_over = [&] {
    if (burst.empty()) return;
    const std::vector<bool> taken = cfg_.OnEnvelopes(sctx, burst);
    for (size_t i = 0; i < burst.size() && i < taken.size(); ++i) {
      if (taken[i]) acker.Add(std::move(burst[i].MsgID));
    }
    burst.clear();
  };
  if (cfg_.OnEnvelopes) {
    sinks.envelope = [&burst](Envelope e) { burst.push_back(std::move(e)); };
    sinks.before_callback = hand_over;
  }
  for (;;) {
    // The connection reads ahead on its own I/O thread; this waits only when nothing has
    // arrived.
    auto msg = sess->conn->Read(sctx);
    if (!msg) return Wrap(std::move(msg).error(), "wsclient: read: %w");
    internal::HandleMessage(sctx, cfg_, sinks, msg->kind, msg->data);
    // Whatever else has arrived joins the burst (a bounded number of messages, so that a
    // stream of other frames cannot keep the burst's envelopes waiting).
    for (size_t taken_in = 1; taken_in < kMaxBurst; ++taken_in) {
      auto more = sess->conn->TryRead();
      if (!more) break;
      internal::HandleMessage(sctx, cfg_, sinks, more->kind, more->data);
    }
    hand_over();
  }
}

void Client::Resolve(const Bytes& client_msg_id, std::optional<Receipt> receipt,
                     std::optional<Error> err) {
  std::shared_ptr<Slot<SendResult>> slot;
  {
    std::lock_guard l(mu_);
    auto it = pending_.find(Key(client_msg_id));
    if (it == pending_.end()) return;
    slot = std::move(it->second);
    pending_.erase(it);
  }
  slot->TryPush(SendResult{std::move(receipt), std::move(err)});
}

void Client::EndSession(const std::shared_ptr<Session>& sess) {
  std::vector<std::shared_ptr<Slot<SendResult>>> waiting;
  {
    std::lock_guard l(mu_);
    if (session_ == sess) session_.reset();
    for (auto& [id, slot] : pending_) waiting.push_back(std::move(slot));
    pending_.clear();
  }
  for (auto& slot : waiting) slot->TryPush(SendResult{std::nullopt, ErrNotConnected});
  sess->out.Close();
  sess->done.Set();
  sess->conn->Close(kCloseNormal, "bye");
}

// One send whose frame is queued: its receipt slot in pending_ (removed again when the send is
// dropped) and its time-out, which runs from the moment the frame was queued.
struct Client::InFlight {
  Client* client = nullptr;
  std::string key;
  std::shared_ptr<Slot<SendResult>> slot;
  std::shared_ptr<Session> sess;
  std::shared_ptr<Event> timed_out;
  std::shared_ptr<Timer> timer;

  InFlight() = default;
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() {
    if (timer) timer->Stop();
    if (client == nullptr) return;
    std::lock_guard l(client->mu_);
    auto it = client->pending_.find(key);
    if (it != client->pending_.end() && it->second == slot) client->pending_.erase(it);
  }
};

Result<std::unique_ptr<Client::InFlight>> Client::Start(const Context& ctx, const Outgoing& out) {
  if (out.Ciphertext.empty()) return Error("wsclient: empty ciphertext");
  Bytes id = NewClientMsgID();
  auto f = std::make_unique<InFlight>();
  f->key = Key(id);
  f->slot = std::make_shared<Slot<SendResult>>();
  {
    std::lock_guard l(mu_);
    if (closed_) return ErrClosed;
    if (!session_) return ErrNotConnected;
    pending_[f->key] = f->slot;
    f->sess = session_;
  }
  f->client = this;

  parleyd::ClientFrame frame;
  frame.payload = parleyd::SendMessage{
      id, out.ToUserID, out.ToDeviceID, out.SignalType, out.Ciphertext, out.ChannelID, out.Notify};
  if (auto queued = f->sess->out.Push(ctx, std::move(frame)); !queued) {
    // The queue is closed when the session ends.
    if (Is(queued.error(), vostrel::ErrClosed)) return ErrNotConnected;
    return queued.error();
  }
  f->timed_out = std::make_shared<Event>();
  f->timer =
      f->sess->clock->AfterFunc(cfg_.SendTimeout, [timed_out = f->timed_out] { timed_out->Set(); });
  return f;
}

Result<Receipt> Client::Await(const Context& ctx, InFlight& f) {
  for (;;) {
    auto w = WaitAny(ctx, {f.slot.get(), &f.sess->done, f.timed_out.get()});
    if (!w) return w.error();
    switch (*w) {
      case 0:
        if (auto res = f.slot->TryPop()) {
          if (res->err) return *res->err;
          return std::move(*res->receipt);
        }
        continue;
      case 1:
        // The session ended; an answer that came before it still counts.
        if (auto res = f.slot->TryPop()) {
          if (res->err) return *res->err;
          return std::move(*res->receipt);
        }
        return ErrNotConnected;
      default:
        return Errorf("wsclient: no receipt within %s", GoDuration(cfg_.SendTimeout));
    }
  }
}

Result<Receipt> Client::Send(const Context& ctx, const Outgoing& out) {
  auto f = Start(ctx, out);
  if (!f) return std::move(f).error();
  return Await(ctx, **f);
}

std::vector<Result<Receipt>> Client::SendAll(const Context& ctx, std::span<const Outgoing> outs) {
  std::vector<Result<Receipt>> results(outs.size(), Result<Receipt>(Receipt{}));
  // The sends whose receipts are still awaited, oldest first, with their index in outs.
  std::deque<std::pair<size_t, std::unique_ptr<InFlight>>> window;
  auto settle_oldest = [&] {
    auto& [i, f] = window.front();
    results[i] = Await(ctx, *f);
    window.pop_front();
  };
  for (size_t i = 0; i < outs.size(); ++i) {
    if (window.size() >= kSendWindow) settle_oldest();
    auto f = Start(ctx, outs[i]);
    if (!f) {
      results[i] = std::move(f).error();
      continue;
    }
    window.emplace_back(i, std::move(*f));
  }
  while (!window.empty()) settle_oldest();
  return results;
}

}  // namespace vostrel::wsclient
