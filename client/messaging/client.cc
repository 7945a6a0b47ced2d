// Construction, running and the receive path: envelopes into the queue, the drain loop,
// decryption in one transaction with the queue row, delivery in queue order.
#include <algorithm>
#include <memory>
#include <thread>
#include <utility>

#include "base/format.h"
#include "client/messaging/internal.h"
#include "client/messaging/messaging.h"
#include "client/store/keystore.h"

namespace vostrel::messaging {

namespace {

constexpr Duration kDefaultRetryInterval = Seconds(30);
constexpr Duration kDefaultTombstoneTTL = Seconds(30LL * 24 * 60 * 60);
constexpr int kPageSize = 64;
// At most this many envelopes are opened in one transaction, and at most this many messages
// taken wait for their marks.
constexpr size_t kRunSize = kMaxOfferedAgain;
constexpr int kDefaultDeliveryAttempts = 10;

}  // namespace

Client::Client(Config cfg) : cfg_(std::move(cfg)), log_(cfg_.Log.Component("messaging")) {}

Client::~Client() { (void)Close(); }

Result<std::unique_ptr<Client>> Client::New(Config cfg) {
  if (cfg.Engine == nullptr) return Error("messaging: Engine is required");
  if (cfg.API == nullptr) return Error("messaging: API is required");
  if (!cfg.Queue) return Error("messaging: Queue is required");
  if (cfg.Self.UserID.empty() || cfg.Self.DeviceID == 0) {
    return Error("messaging: Self address is required");
  }
  if (!cfg.OnMessage) return Error("messaging: OnMessage is required");
  if (cfg.RetryInterval <= Duration::zero()) cfg.RetryInterval = kDefaultRetryInterval;
  if (cfg.TombstoneTTL == Duration::zero()) cfg.TombstoneTTL = kDefaultTombstoneTTL;
  if (cfg.DeliveryAttempts <= 0) cfg.DeliveryAttempts = kDefaultDeliveryAttempts;

  crypto::TxEngine* tx_engine = nullptr;
  if (cfg.DB != nullptr) {
    tx_engine = dynamic_cast<crypto::TxEngine*>(cfg.Engine);
    if (tx_engine == nullptr) {
      return Error("messaging: DB is set but Engine does not implement crypto.TxEngine");
    }
  }

  std::unique_ptr<Client> c(new Client(std::move(cfg)));
  c->tx_engine_ = tx_engine;
  Client* self = c.get();

  // The frame client runs its callbacks on Run's thread and none after its Close returns.
  wsclient::Config wc;
  wc.URL = self->cfg_.WSURL;
  wc.Token = self->cfg_.Token;
  wc.OnEnvelopes = [self](const Context& ctx, std::span<const wsclient::Envelope> envelopes) {
    return self->HandleEnvelopes(ctx, envelopes);
  };
  wc.OnWelcome = [self](const Context& ctx, const wsclient::Welcome& welcome) {
    self->HandleWelcome(ctx, welcome);
  };
  wc.OnHuddleChanged = self->cfg_.OnHuddleChanged;
  wc.OnCheckDocuments = self->cfg_.OnCheckDocuments;
  wc.OnCheckMail = self->cfg_.OnCheckMail;
  wc.OnHuddleInvite = self->cfg_.OnHuddleInvite;
  wc.OnBackupsChanged = self->cfg_.OnBackupsChanged;
  wc.OnStateChange = self->cfg_.OnStateChange;
  auto ws = wsclient::Client::New(std::move(wc));
  if (!ws) return std::move(ws).error();
  c->ws_ = std::move(*ws);
  return c;
}

Result<> Client::Run(const Context& ctx) {
  auto [run_ctx, stop] = WithCancel(ctx);
  {
    std::lock_guard l(mu_);
    if (closed_) return Wrap(ErrClosed, "messaging: run: %w");
    if (runs_ > 0) return Error("messaging: run: already running");
    ++runs_;
    cancel_run_ = stop;
    run_thread_ = std::this_thread::get_id();
  }
  std::thread drain([this, dctx = run_ctx] { DrainLoop(dctx); });
  auto result = ws_->Run(run_ctx);
  stop();
  drain.join();
  {
    std::lock_guard l(mu_);
    --runs_;
    cancel_run_ = nullptr;
    run_thread_ = std::thread::id();
  }
  cv_.notify_all();
  return result;
}

Result<> Client::WaitConnected(const Context& ctx) { return ws_->WaitConnected(ctx); }

namespace {
// The client whose callback this thread is running, if any.
thread_local const Client* tls_in_callback = nullptr;
}  // namespace

template <typename F>
bool Client::Call(F&& fn) {
  {
    std::lock_guard l(mu_);
    if (closed_) return false;
    ++callbacks_;
  }
  const Client* outer = tls_in_callback;
  tls_in_callback = this;
  fn();
  tls_in_callback = outer;
  {
    std::lock_guard l(mu_);
    --callbacks_;
  }
  cv_.notify_all();
  return true;
}

bool Client::Closed() {
  std::lock_guard l(mu_);
  return closed_;
}

Result<> Client::Close() {
  CancelFunc cancel;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    cancel = cancel_run_;
  }
  cv_.notify_all();
  if (cancel) cancel();
  if (ws_) ws_->Close();
  // Called from a callback of this client, Close cannot wait for that callback, for the pass
  // that runs it or for the Run whose thread it is on: each of them ends soon after it returns.
  const bool inside = tls_in_callback == this;
  std::unique_lock l(mu_);
  const bool on_run_thread = runs_ > 0 && run_thread_ == std::this_thread::get_id();
  const bool on_pass_thread = pass_owner_ && *pass_owner_ == std::this_thread::get_id();
  // From the drain loop's own thread (a callback of its pass), Run cannot end before Close
  // returns: it joins that thread.
  const bool run_can_end = !on_run_thread && !inside && !on_pass_thread;
  cv_.wait(l, [&] {
    return callbacks_ == (inside ? 1 : 0) && (runs_ == 0 || !run_can_end) &&
           (!pass_owner_ || on_pass_thread);
  });
  return Ok();
}

void Client::Drain(const Context& ctx) { DrainPass(ctx); }

// ---- Receive path ----------------------------------------------------------------------------

void Client::ReportUndecryptable(const Context& ctx, const crypto::Address& from,
                                 const Bytes& msg_id, const Error& reason) {
  if (!cfg_.OnUndecryptable) return;
  Call([&] { cfg_.OnUndecryptable(ctx, UndecryptableError{from, msg_id, reason}); });
}

std::optional<store::Envelope> Client::ToQueued(const Context& ctx, const wsclient::Envelope& env) {
  auto from_user = Uuid::FromBytes(env.FromUserID);
  if (!from_user) {
    ReportUndecryptable(ctx, {}, env.MsgID, Wrap(from_user.error(), "invalid from_user_id: %w"));
    return std::nullopt;
  }
  if (env.FromDeviceID == 0) {
    ReportUndecryptable(ctx, {}, env.MsgID, Error("envelope has no from_device_id"));
    return std::nullopt;
  }
  crypto::Address from{from_user->String(), env.FromDeviceID};

  std::string channel;
  if (!env.ChannelID.empty()) {
    auto ch = Uuid::FromBytes(env.ChannelID);
    if (!ch) {
      ReportUndecryptable(ctx, from, env.MsgID, Wrap(ch.error(), "invalid channel id: %w"));
      return std::nullopt;
    }
    channel = ch->String();
  }

  return store::Envelope{
      .MsgID = env.MsgID,
      .From = std::move(from),
      .ChannelID = std::move(channel),
      .SignalType = env.SignalType,
      .Ciphertext = env.Ciphertext,
      .ServerTime = env.ServerTime,
  };
}

std::vector<bool> Client::HandleEnvelopes(const Context& ctx,
                                          std::span<const wsclient::Envelope> envelopes) {
  // An envelope that is unusable is reported and taken (acknowledged) without being queued.
  std::vector<bool> taken(envelopes.size(), true);
  std::vector<store::Envelope> queued;
  std::vector<size_t> index;  // queued[j] is envelopes[index[j]]
  queued.reserve(envelopes.size());
  index.reserve(envelopes.size());
  for (size_t i = 0; i < envelopes.size(); ++i) {
    auto e = ToQueued(ctx, envelopes[i]);
    if (!e) continue;
    queued.push_back(std::move(*e));
    index.push_back(i);
  }
  if (queued.empty()) return taken;

  // The whole burst in one commit; none of it is acknowledged unless it is stored.
  auto inserted = cfg_.Queue->PutAll(ctx, queued);
  if (!inserted && queued.size() > 1 && !ctx.Done()) {
    // One envelope the store refuses must not hold up the rest of its burst (which would come
    // back together on every connection): each is stored on its own instead.
    std::vector<bool> each(queued.size(), false);
    bool any = false;
    for (size_t j = 0; j < queued.size(); ++j) {
      auto put = cfg_.Queue->Put(ctx, queued[j]);
      if (!put) {
        taken[index[j]] = false;
        continue;
      }
      each[j] = *put;
      any = true;
    }
    if (any) inserted = std::move(each);
  }
  if (!inserted) {
    if (!ctx.Done()) log_.Warn("queue envelopes", {{"err", inserted.error()}});
    for (size_t i : index) taken[i] = false;
    return taken;
  }
  if (std::find(inserted->begin(), inserted->end(), true) != inserted->end()) wake_.TryPush(true);
  return taken;
}

void Client::DrainLoop(const Context& ctx) {
  Ticker ticker(cfg_.TimerClock != nullptr ? *cfg_.TimerClock : ctx.clock(), cfg_.RetryInterval);
  DrainPass(ctx);
  while (!ctx.Done()) {
    // A due tick goes first, so that a steady stream of nudges never holds pruning off.
    auto ready = WaitAny(ctx, {&ticker.C(), &wake_});
    if (!ready) return;
    if (*ready == 0) {
      if (ticker.C().TryPop()) {
        DrainPass(ctx);
        if (auto pruned = cfg_.Queue->Prune(ctx, cfg_.TombstoneTTL); !pruned && !ctx.Done()) {
          log_.Warn("prune envelope tombstones", {{"err", pruned.error()}});
        }
      }
    } else if (wake_.TryPop()) {
      DrainPass(ctx);
    }
  }
}

void Client::DrainPass(const Context& ctx) {
  const auto me = std::this_thread::get_id();
  {
    // Woken by the end of ctx as by any change; the hook is made before mu_ is taken, since it
    // runs at once on an ended context.
    auto hook = ctx.OnCancel([this] {
      { std::lock_guard l(mu_); }
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    if (pass_owner_ && *pass_owner_ == me) return;  // called from inside a pass
    cv_.wait(l, [&] { return !pass_owner_ || closed_ || ctx.Done(); });
    if (closed_ || ctx.Done()) return;
    pass_owner_ = me;
  }
  DrainPages(ctx);
  FlushDelivered(ctx);
  {
    std::lock_guard l(mu_);
    pass_owner_.reset();
  }
  cv_.notify_all();
}

void Client::DrainPages(const Context& ctx) {
  store::PendingOptions opts;
  opts.BeforeSetAside = [&](const store::Entry& entry, const Error& reason) {
    ReportUndecryptable(ctx, entry.From, entry.MsgID, reason);
  };
  while (!ctx.Done() && !Closed()) {
    auto page = cfg_.Queue->Pending(ctx, kPageSize, opts);
    if (!page) {
      if (!ctx.Done()) log_.Warn("read pending envelopes", {{"err", page.error()}});
      return;
    }
    size_t i = 0;
    while (i < page->size()) {
      if (ctx.Done() || Closed()) return;
      size_t done = 1;
      if (Runnable((*page)[i])) {
        auto n = OpenRun(ctx, *page, i);
        if (!n) return;
        done = *n;
      } else if (!Process(ctx, (*page)[i])) {
        return;
      }
      i += done;
      // Rows kept back for an identity change stay pending: read on past them.
      const store::Entry& last = (*page)[i - 1];
      opts.After = store::Cursor{.ServerTime = last.ServerTime, .MsgID = last.MsgID};
    }
    if (page->size() < static_cast<size_t>(kPageSize)) return;
  }
}

bool Client::Process(const Context& ctx, const store::Entry& entry) {
  if (MarkPending(entry.MsgID)) return true;  // taken already; only its mark is outstanding
  switch (entry.State) {
    case store::State::kQueued:
      return Open(ctx, entry);
    case store::State::kOpened:
      return Deliver(ctx, entry, entry.Payload);
    default:
      return true;
  }
}

bool Client::Open(const Context& ctx, const store::Entry& entry) {
  crypto::CiphertextType type = 0;
  switch (entry.SignalType) {
    case crypto::kCiphertextTypeWhisper:
    case crypto::kCiphertextTypePreKey:
      type = entry.SignalType;
      break;
    default:
      return DeadLetter(ctx, entry, Errorf("unknown signal_type %d", entry.SignalType));
  }
  if (cfg_.DB != nullptr) return OpenRun(ctx, std::span(&entry, 1), 0).has_value();
  auto plaintext = DecryptAndRecord(ctx, crypto::Message{type, entry.Payload}, entry);
  if (!plaintext) {
    if (As<internal::DecryptFailure>(plaintext.error()) != nullptr) {
      return Refuse(ctx, entry, plaintext.error());
    }
    return false;  // the store or the run failed: try again later
  }
  held_reported_.erase(entry.MsgID);
  return Deliver(ctx, entry, *plaintext);
}

bool Client::Refuse(const Context& ctx, const store::Entry& entry, const Error& failure) {
  const auto* bad = As<internal::DecryptFailure>(failure);
  if (Is(bad->err, ErrIdentityChanged)) return Hold(ctx, entry, bad->err);
  return DeadLetter(ctx, entry, bad->err);
}

bool Client::Runnable(const store::Entry& entry) const {
  return cfg_.DB != nullptr && entry.State == store::State::kQueued &&
         (entry.SignalType == crypto::kCiphertextTypeWhisper ||
          entry.SignalType == crypto::kCiphertextTypePreKey) &&
         !MarkPending(entry.MsgID);
}

bool Client::MarkPending(const Bytes& msg_id) const {
  return std::find(delivered_pending_.begin(), delivered_pending_.end(), msg_id) !=
         delivered_pending_.end();
}

namespace {

// What a failed decryption means: the store's (or the run's) failure, returned as it is so the
// pass stops and the envelope is decrypted again later; otherwise a fault of the message.
Error ClassifyDecryptFailure(const Context& ctx, const Error& err,
                             const internal::WatchedStore* watch) {
  if (watch != nullptr && watch->failure()) return *watch->failure();
  if (ctx.Done() || internal::IsStoreFailure(err)) return err;
  if (watch != nullptr && watch->untrusted()) {
    const auto& [peer, key] = *watch->untrusted();
    return internal::DecryptError(internal::IdentityChangedError(peer, key, err));
  }
  return internal::DecryptError(err);
}

}  // namespace

std::optional<size_t> Client::OpenRun(const Context& ctx, std::span<const store::Entry> page,
                                      size_t first) {
  struct Opened {
    size_t index;
    Bytes plaintext;
  };
  std::vector<Opened> opened;
  // The entry whose decryption failed for a fault of its own, which ends the run, and why.
  std::optional<std::pair<size_t, Error>> refused;
  size_t end = first;
  auto r = cfg_.DB->InTx(ctx, [&](store::Tx& tx) -> Result<> {
    opened.clear();
    refused.reset();
    end = first;
    store::Queue queue = tx.Envelopes();
    // The messages taken before are marked delivered in the same commit.
    for (const Bytes& id : delivered_pending_) {
      VOSTREL_RETURN_IF_ERROR(queue.Delivered(ctx, id));
    }
    store::KeyStore keys = tx.Keys();
    const size_t last = std::min(page.size(), first + kRunSize);
    for (size_t k = first; k < last; ++k) {
      const store::Entry& entry = page[k];
      if (k > first && (ctx.Done() || !Runnable(entry))) break;
      // A message that fails leaves nothing behind: its session stays as it was.
      auto savepoint = tx.BeginSavepoint(ctx);
      if (!savepoint) return std::move(savepoint).error();
      internal::WatchedStore watch(&keys);
      auto plaintext = tx_engine_->DecryptWith(
          ctx, &watch, entry.From,
          crypto::Message{static_cast<crypto::CiphertextType>(entry.SignalType), entry.Payload});
      if (!plaintext) {
        Error err = ClassifyDecryptFailure(ctx, plaintext.error(), &watch);
        if (As<internal::DecryptFailure>(err) == nullptr) return err;  // all of it again later
        VOSTREL_RETURN_IF_ERROR(savepoint->Rollback(ctx));
        refused.emplace(k, std::move(err));
        end = k + 1;
        break;
      }
      VOSTREL_RETURN_IF_ERROR(queue.Opened(ctx, entry.MsgID, *plaintext));
      VOSTREL_RETURN_IF_ERROR(savepoint->Release(ctx));
      opened.push_back({k, std::move(*plaintext)});
      end = k + 1;
    }
    return Ok();
  });
  if (!r) return std::nullopt;  // the store, the transaction or the run failed: try again later
  delivered_pending_.clear();

  // Handed over only now that they are opened for good, in queue order; a failed one after the
  // messages before it.
  for (Opened& o : opened) {
    const store::Entry& entry = page[o.index];
    held_reported_.erase(entry.MsgID);
    if (ctx.Done() || Closed() || !Deliver(ctx, entry, o.plaintext)) return std::nullopt;
  }
  if (refused && !Refuse(ctx, page[refused->first], refused->second)) return std::nullopt;
  return end - first;
}

Result<Bytes> Client::DecryptAndRecord(const Context& ctx, const crypto::Message& message,
                                       const store::Entry& entry) {
  auto opened = cfg_.Engine->Decrypt(ctx, entry.From, message);
  if (!opened) return ClassifyDecryptFailure(ctx, opened.error(), nullptr);
  auto recorded = cfg_.Queue->Opened(ctx, entry.MsgID, *opened);
  if (!recorded) {
    // The session has moved on: this message cannot be decrypted again.
    if (cfg_.OnMessageDropped) {
      Message dropped = MakeMessage(*opened, entry);
      Call([&] { cfg_.OnMessageDropped(ctx, dropped, recorded.error()); });
    }
    if (auto r = cfg_.Queue->Undecryptable(ctx, entry.MsgID,
                                           "local store failed: " + recorded.error().Text());
        !r) {
      log_.Warn("mark dropped envelope", {{"msg_id", HexEncode(entry.MsgID)}, {"err", r.error()}});
    }
    return ErrMessageDropped;
  }
  return opened;
}

bool Client::DeadLetter(const Context& ctx, const store::Entry& entry, const Error& reason) {
  if (!FlushDelivered(ctx)) return false;
  held_reported_.erase(entry.MsgID);
  ReportUndecryptable(ctx, entry.From, entry.MsgID, reason);
  if (auto r = cfg_.Queue->Undecryptable(ctx, entry.MsgID, reason.Text()); !r) {
    if (!ctx.Done()) {
      log_.Warn("mark undecryptable envelope",
                {{"msg_id", HexEncode(entry.MsgID)}, {"err", r.error()}});
    }
    return false;
  }
  return true;
}

bool Client::Hold(const Context& ctx, const store::Entry& entry, const Error& reason) {
  // The envelope stays queued as it is; the application is told once, and the pass goes on
  // with what lies behind it.
  if (held_reported_.insert(entry.MsgID).second) {
    ReportUndecryptable(ctx, entry.From, entry.MsgID, reason);
  }
  return true;
}

bool Client::Deliver(const Context& ctx, const store::Entry& entry, const Bytes& body) {
  // At most one run's worth of messages is ever taken without its marks.
  if (delivered_pending_.size() >= kRunSize && !FlushDelivered(ctx)) return false;
  Message message = MakeMessage(body, entry);
  Result<> taken = Ok();
  if (!Call([&] { taken = cfg_.OnMessage(ctx, message); })) return false;
  if (!taken) {
    if (entry.MsgID != refused_id_) {
      refused_id_ = entry.MsgID;
      refusals_ = 0;
    }
    if (++refusals_ < cfg_.DeliveryAttempts) return false;  // offered again at the next pass
    // Refused every time: set it aside so that the messages behind it go on.
    // Told first, marked after: a crash in between tells of it again rather than never.
    Error reason = Errorf("%w after %d offers: %w", ErrDeliveryRefused, refusals_, taken.error());
    if (cfg_.OnMessageDropped && !Call([&] { cfg_.OnMessageDropped(ctx, message, reason); })) {
      return false;  // closed
    }
    if (auto r = cfg_.Queue->SetAsideOpened(ctx, entry.MsgID, reason.Text()); !r) {
      if (!ctx.Done()) {
        log_.Warn("set aside refused message",
                  {{"msg_id", HexEncode(entry.MsgID)}, {"err", r.error()}});
      }
      return false;
    }
    refused_id_.clear();
    refusals_ = 0;
    return true;
  }
  if (entry.MsgID == refused_id_) {
    refused_id_.clear();
    refusals_ = 0;
  }
  if (cfg_.DB != nullptr) {
    // Marked in the transaction that opens the next run, or at the end of the pass.
    delivered_pending_.push_back(entry.MsgID);
    return true;
  }
  if (auto r = cfg_.Queue->Delivered(ctx, entry.MsgID); !r) {
    if (!ctx.Done()) {
      log_.Warn("mark delivered envelope",
                {{"msg_id", HexEncode(entry.MsgID)}, {"err", r.error()}});
    }
    return false;
  }
  return true;
}

bool Client::FlushDelivered(const Context& ctx) {
  if (delivered_pending_.empty()) return true;
  std::vector<Bytes> ids = std::move(delivered_pending_);
  delivered_pending_.clear();
  const Bytes* failed = &ids.front();
  auto mark = [&](store::Queue queue) -> Result<> {
    for (const Bytes& id : ids) {
      failed = &id;
      VOSTREL_RETURN_IF_ERROR(queue.Delivered(ctx, id));
    }
    return Ok();
  };
  Result<> r = cfg_.DB != nullptr
                   ? cfg_.DB->InTx(ctx, [&](store::Tx& tx) { return mark(tx.Envelopes()); })
                   : mark(*cfg_.Queue);
  if (!r) {
    // The rows stay opened, and the messages are offered again by a later pass.
    if (!ctx.Done()) {
      log_.Warn("mark delivered envelope", {{"msg_id", HexEncode(*failed)}, {"err", r.error()}});
    }
    return false;
  }
  return true;
}

Message Client::MakeMessage(const Bytes& body, const store::Entry& entry) const {
  Message m;
  if (!entry.ChannelID.empty()) {
    if (auto ch = Uuid::Parse(entry.ChannelID)) m.ChannelID = *ch;
  }
  m.From = entry.From;
  m.Body = body;
  m.SentAt = entry.ServerTime;
  m.ServerMsgID = entry.MsgID;
  return m;
}

}  // namespace vostrel::messaging
