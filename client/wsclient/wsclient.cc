#include "client/wsclient/wsclient.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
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
// The largest encoding buffer the writer keeps for the next batch.
constexpr size_t kKeptBufferBytes = 16 << 10;
// Messages taken in one round of the reader at most, and so envelopes in one burst.
constexpr size_t kMaxBurst = 128;
constexpr char kAppVersion[] = "desktop-dev";

constexpr uint16_t kCloseNormal = 1000;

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

// What the sends of one SendAll (or Send) wait on. The reader hands over the answers of one
// read round together, and wakes the call only once as many answers wait as it asked for: a call
// with many sends in flight is woken once per lot of receipts, not once per receipt or round.
struct Client::Waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<size_t, SendResult>> answers;  // by index in outs  (mu)
  size_t want = 1;                                     // answers that wake the call  (mu)
  bool woken = false;                                  // a timer fired or the context ended  (mu)

  void Deliver(std::vector<std::pair<size_t, SendResult>>& more) {
    bool wake = false;
    {
      std::lock_guard l(mu);
      if (answers.empty()) {
        answers.swap(more);
      } else {
        for (auto& a : more) answers.push_back(std::move(a));
      }
      wake = answers.size() >= want;
    }
    more.clear();
    if (wake) cv.notify_all();
  }
  void Wake() {
    {
      std::lock_guard l(mu);
      woken = true;
    }
    cv.notify_all();
  }
};

// An answer the reader took off the connection, for the send with this client message id.
struct Client::Answer {
  IdKey key;
  SendResult result;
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

Client::IdKey Client::NewClientMsgID() {
  // Two draws for the sixteen bytes: the shared generator takes a lock per draw.
  IdKey k;
  k.hi = random_.Uint64();
  k.lo = random_.Uint64();
  return k;
}

Bytes Client::IdBytes(const IdKey& key) {
  Bytes id(16);
  std::memcpy(id.data(), &key.hi, 8);
  std::memcpy(id.data() + 8, &key.lo, 8);
  return id;
}

std::optional<Client::IdKey> Client::KeyOf(const Bytes& id) {
  if (id.size() != 16) return std::nullopt;  // none of ours
  IdKey k;
  std::memcpy(&k.hi, id.data(), 8);
  std::memcpy(&k.lo, id.data() + 8, 8);
  return k;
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
      // Each frame is encoded into a buffer of this batch, kept from one batch to the next.
      std::vector<std::string> batch(kWriteBatch);
      // Frames taken off the queue and not yet written, oldest first: at most a batch of them.
      std::deque<parleyd::ClientFrame> taken;
      for (;;) {
        if (taken.empty()) {
          auto first = sess->out.Pop(c);
          if (!first || c.Done()) return;
          taken.push_back(std::move(*first));
        }
        // The frames queued behind these go with them, in their order, in one hand-over to the
        // connection: a fan-out's copies cost one wake-up of the connection's thread per batch
        // instead of one per frame. They leave the queue together too, which wakes a sender
        // waiting for room once for the lot. A batch is bounded, so that the queue keeps
        // throttling senders much as it did with one frame in the writer's hands.
        if (taken.size() < kWriteBatch) sess->out.TryPopMany(kWriteBatch - taken.size(), taken);
        size_t n = 0;
        size_t batch_bytes = 0;
        while (!taken.empty() && n < kWriteBatch && batch_bytes < kWriteBatchBytes) {
          // A frame that does not encode is nothing the peer could read: it is dropped.
          if (parleyd::EncodeTo(taken.front(), &batch[n])) batch_bytes += batch[n++].size();
          taken.pop_front();
        }
        if (n == 0) continue;
        auto [wctx, wcancel] = WithTimeout(c, kWriteTimeout);
        auto written = sess->conn->WriteAll(wctx, std::span<const std::string>(batch.data(), n));
        wcancel();
        // Buffers that a large frame grew are given back rather than kept for small ones.
        for (size_t i = 0; i < n; ++i) {
          if (batch[i].capacity() > kKeptBufferBytes) std::string().swap(batch[i]);
        }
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
  // The answers to sends of one round are handed over together at its end, or before any
  // owner callback runs, so that a slow callback never holds a receipt back.
  std::vector<Answer> answers;
  internal::Sinks sinks{
      .ack = [&acker](Bytes id) { acker.Add(std::move(id)); },
      .resolve =
          [&answers](const Bytes& id, std::optional<Receipt> receipt, std::optional<Error> err) {
            // An id that is not the length of ours answers none of our sends.
            if (auto key = KeyOf(id)) {
              answers.push_back({*key, SendResult{std::move(receipt), std::move(err)}});
            }
          },
      .envelope = nullptr,
      .before_callback = nullptr,
  };
  // The envelopes of one burst are handed over together and acknowledged together once the
  // owner has taken them.
  std::vector<Envelope> burst;
  auto hand_over = [&] {
    Resolve(answers);
    if (burst.empty()) return;
    const std::vector<bool> taken = cfg_.OnEnvelopes(sctx, burst);
    for (size_t i = 0; i < burst.size() && i < taken.size(); ++i) {
      if (taken[i]) acker.Add(std::move(burst[i].MsgID));
    }
    burst.clear();
  };
  sinks.before_callback = hand_over;
  if (cfg_.OnEnvelopes) sinks.envelope = [&burst](Envelope e) { burst.push_back(std::move(e)); };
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

void Client::Resolve(std::vector<Answer>& answers) {
  if (answers.empty()) return;
  // Grouped by the call that waits; a round's answers nearly always go to one.
  std::vector<std::pair<std::shared_ptr<Waiter>, std::vector<std::pair<size_t, SendResult>>>>
      groups;
  {
    std::lock_guard l(mu_);
    for (Answer& a : answers) {
      auto it = pending_.find(a.key);
      if (it == pending_.end()) continue;  // late, or not ours
      Pending p = std::move(it->second);
      pending_.erase(it);
      auto g = std::find_if(groups.begin(), groups.end(),
                            [&](const auto& e) { return e.first == p.waiter; });
      if (g == groups.end()) {
        groups.emplace_back(std::move(p.waiter), std::vector<std::pair<size_t, SendResult>>{});
        g = std::prev(groups.end());
      }
      g->second.emplace_back(p.index, std::move(a.result));
    }
  }
  answers.clear();
  for (auto& [w, got] : groups) w->Deliver(got);
}

void Client::EndSession(const std::shared_ptr<Session>& sess) {
  std::vector<Answer> ended;
  {
    std::lock_guard l(mu_);
    if (session_ == sess) session_.reset();
    ended.reserve(pending_.size());
    for (auto& [key, p] : pending_) {
      ended.push_back({key, SendResult{std::nullopt, ErrNotConnected}});
    }
  }
  Resolve(ended);
  sess->out.Close();
  sess->done.Set();
  sess->conn->Close(kCloseNormal, "bye");
}

void Client::Unregister(const IdKey& key, const Waiter* w) {
  std::lock_guard l(mu_);
  auto it = pending_.find(key);
  if (it != pending_.end() && it->second.waiter.get() == w) pending_.erase(it);
}

void Client::StartAll(const Context& ctx, std::span<Outgoing> outs, size_t from, size_t to,
                      const std::shared_ptr<Waiter>& w, std::vector<Result<Receipt>>& results,
                      std::vector<Started>& started, std::vector<parleyd::ClientFrame>& frames) {
  started.clear();
  frames.clear();
  for (size_t i = from; i < to; ++i) {
    Outgoing& out = outs[i];
    if (out.Ciphertext.empty()) {
      results[i] = Error("wsclient: empty ciphertext");
      continue;
    }
    Started& s = started.emplace_back();
    s.index = i;
    s.key = NewClientMsgID();
    frames.emplace_back().payload =
        parleyd::SendMessage{IdBytes(s.key), std::move(out.ToUserID),   out.ToDeviceID,
                             out.SignalType, std::move(out.Ciphertext), std::move(out.ChannelID),
                             out.Notify};
  }
  if (started.empty()) return;
  std::shared_ptr<Session> sess;
  {
    std::lock_guard l(mu_);
    if (closed_ || !session_) {
      for (const Started& s : started) results[s.index] = closed_ ? ErrClosed : ErrNotConnected;
      started.clear();
      return;
    }
    for (const Started& s : started) pending_[s.key] = Pending{w, s.index};
    sess = session_;
  }
  // Read before the frames can leave: whoever sees one on the wire knows its time-out has
  // started.
  const TimePoint queued_at = sess->clock->Now();
  size_t pushed = 0;
  auto queued = sess->out.PushMany(ctx, std::span(frames), &pushed);
  for (size_t k = 0; k < started.size(); ++k) {
    Started& s = started[k];
    if (k < pushed) {
      s.clock = sess->clock;
      s.queued_at = queued_at;
      continue;
    }
    Unregister(s.key, w.get());
    // The queue is closed when the session ends.
    results[s.index] =
        Is(queued.error(), vostrel::ErrClosed) ? Error(ErrNotConnected) : Error(queued.error());
  }
  started.resize(pushed);
}

Result<Receipt> Client::Send(const Context& ctx, const Outgoing& out) {
  return std::move(SendAll(ctx, std::vector<Outgoing>{out})[0]);
}

std::vector<Result<Receipt>> Client::SendAll(const Context& ctx, std::vector<Outgoing> outs) {
  std::vector<Result<Receipt>> results(outs.size(), Result<Receipt>(Receipt{}));
  auto w = std::make_shared<Waiter>();
  // The sends whose answers are still awaited, oldest (and so soonest due) first; settled ones
  // leave from the front.
  struct Awaited {
    size_t index = 0;
    IdKey key;
    Clock* clock = nullptr;
    TimePoint deadline{};  // the copy's time-out runs from the moment its frame is queued
    bool settled = false;
  };
  std::deque<Awaited> window;
  size_t awaited = 0;  // unsettled entries of window
  std::shared_ptr<Timer> timer;
  TimePoint timer_at{};
  std::vector<std::pair<size_t, SendResult>> got;
  auto settle = [&](Awaited& a, Result<Receipt> r) {
    results[a.index] = std::move(r);
    a.settled = true;
    --awaited;
  };
  // Waits until no more than `target` sends are awaited, or until at least one send was settled
  // by its time-out or by ctx's end.
  auto settle_some = [&](size_t target) {
    for (;;) {
      while (window.front().settled) window.pop_front();
      {
        std::lock_guard l(w->mu);
        w->woken = false;
        got.swap(w->answers);
      }
      if (!got.empty()) {
        for (auto& [index, res] : got) {
          auto a = std::lower_bound(window.begin(), window.end(), index,
                                    [](const Awaited& e, size_t i) { return e.index < i; });
          if (a == window.end() || a->index != index || a->settled) continue;
          if (res.err) {
            settle(*a, std::move(*res.err));
          } else {
            settle(*a, std::move(*res.receipt));
          }
        }
        got.clear();
        // Answers for copies that timed out meanwhile, or whose frames were never queued, are
        // stale and settle nothing: wait on for the rest.
        if (awaited <= target) return;
        continue;
      }
      if (ctx.Done()) {
        for (Awaited& a : window) {
          if (a.settled) continue;
          Unregister(a.key, w.get());
          settle(a, ctx.Err().error());
        }
        return;
      }
      Awaited& oldest = window.front();
      TimePoint now = oldest.clock->Now();
      if (now >= oldest.deadline) {
        for (Awaited& a : window) {
          if (a.deadline > now) break;
          if (a.settled) continue;
          Unregister(a.key, w.get());
          settle(a, Errorf("wsclient: no receipt within %s", GoDuration(cfg_.SendTimeout)));
        }
        return;
      }
      // The oldest deadline only moves later, so an armed timer that is not yet due stays: if it
      // comes before the oldest deadline, its wake-up just arms the next. Re-arming at every
      // settled round would cost a timer per round in a large fan-out.
      if (!timer || now >= timer_at || timer_at > oldest.deadline) {
        if (timer) timer->Stop();
        timer = oldest.clock->AfterFunc(oldest.deadline - now, [w] { w->Wake(); });
        timer_at = oldest.deadline;
      }
      std::unique_lock l(w->mu);
      w->want = awaited - target;
      w->cv.wait(l, [&] { return w->woken || w->answers.size() >= w->want; });
    }
  };
  {
    auto hook = ctx.OnCancel([w] { w->Wake(); });
    std::vector<Started> started;
    std::vector<parleyd::ClientFrame> frames;
    for (size_t i = 0; i < outs.size();) {
      // A full window is refilled once half of it is answered, so that the copies go out in
      // lots and the call is woken once per lot.
      if (awaited >= kSendWindow) settle_some(kSendWindow / 2);
      // As many copies as the window has room for go out together.
      const size_t to = std::min(outs.size(), i + (kSendWindow - awaited));
      StartAll(ctx, std::span(outs), i, to, w, results, started, frames);
      i = to;
      for (Started& s : started) {
        window.push_back(Awaited{.index = s.index,
                                 .key = s.key,
                                 .clock = s.clock,
                                 .deadline = s.queued_at + cfg_.SendTimeout});
        ++awaited;
      }
    }
    while (awaited > 0) settle_some(0);
  }
  if (timer) timer->Stop();
  return results;
}

}  // namespace vostrel::wsclient
