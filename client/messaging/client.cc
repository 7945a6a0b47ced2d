// Construction, running and the receive path: envelopes into the queue, the drain loop,
// decryption in one transaction with the queue row, delivery in queue order.
#include <memory>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/scope_guard.h"
#include "client/messaging/internal.h"
#include "client/messaging/messaging.h"
#include "client/store/keystore.h"

namespace vostrel::messaging {

namespace {

constexpr Duration kDefaultRetryInterval = Seconds(30);
constexpr Duration kDefaultTombstoneTTL = Seconds(30LL * 24 * 60 * 60);
constexpr int kPageSize = 64;

}  // namespace

Client::Client(Config cfg) : cfg_(std::move(cfg)) {}

Client::~Client() = default;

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

  wsclient::Config wc;
  wc.URL = self->cfg_.WSURL;
  wc.Token = self->cfg_.Token;
  wc.OnEnvelope = [self](const Context& ctx, const wsclient::Envelope& env) {
    return self->HandleEnvelope(ctx, env);
  };
  wc.OnWelcome = [self](const Context& ctx, const wsclient::Welcome& welcome) {
    self->HandleWelcome(ctx, welcome);
  };
  wc.OnHuddleChanged = self->cfg_.OnHuddleChanged;
  wc.OnCheckDocuments = self->cfg_.OnCheckDocuments;
  wc.OnCheckMail = self->cfg_.OnCheckMail;
  wc.OnHuddleInvite = self->cfg_.OnHuddleInvite;
  wc.OnBackupsChanged = self->cfg_.OnBackupsChanged;
  auto ws = wsclient::Client::New(std::move(wc));
  if (!ws) return std::move(ws).error();
  c->ws_ = std::move(*ws);
  return c;
}

Result<> Client::Run(const Context& ctx) {
  auto [drain_ctx, stop_drain] = WithCancel(ctx);
  std::thread drain([this, dctx = drain_ctx] { DrainLoop(dctx); });
  auto result = ws_->Run(ctx);
  stop_drain();
  drain.join();
  return result;
}

Result<> Client::WaitConnected(const Context& ctx) { return ws_->WaitConnected(ctx); }

Result<> Client::Close() {
  ws_->Close();
  return Ok();
}

void Client::Drain(const Context& ctx) { DrainPass(ctx); }

// ---- Receive path ----------------------------------------------------------------------------

void Client::ReportUndecryptable(const Context& ctx, const crypto::Address& from,
                                 const Bytes& msg_id, const Error& reason) {
  if (cfg_.OnUndecryptable) cfg_.OnUndecryptable(ctx, UndecryptableError{from, msg_id, reason});
}

Result<> Client::HandleEnvelope(const Context& ctx, const wsclient::Envelope& env) {
  auto from_user = Uuid::FromBytes(env.FromUserID);
  if (!from_user) {
    ReportUndecryptable(ctx, {}, env.MsgID, Wrap(from_user.error(), "invalid from_user_id: %w"));
    return Ok();
  }
  if (env.FromDeviceID == 0) {
    ReportUndecryptable(ctx, {}, env.MsgID, Error("envelope has no from_device_id"));
    return Ok();
  }
  crypto::Address from{from_user->String(), env.FromDeviceID};

  std::string channel;
  if (!env.ChannelID.empty()) {
    auto ch = Uuid::FromBytes(env.ChannelID);
    if (!ch) {
      ReportUndecryptable(ctx, from, env.MsgID, Wrap(ch.error(), "invalid channel id: %w"));
      return Ok();
    }
    channel = ch->String();
  }

  store::Envelope e{
      .MsgID = env.MsgID,
      .From = from,
      .ChannelID = channel,
      .SignalType = env.SignalType,
      .Ciphertext = env.Ciphertext,
      .ServerTime = env.ServerTime,
  };
  auto inserted = cfg_.Queue->Put(ctx, e);
  if (!inserted) return Wrap(inserted.error(), "messaging: queue envelope: %w");
  if (*inserted) wake_.TryPush(true);
  return Ok();
}

void Client::DrainLoop(const Context& ctx) {
  Ticker ticker(ctx.clock(), cfg_.RetryInterval);
  DrainPass(ctx);
  while (!ctx.Done()) {
    // A due tick goes first, so that a steady stream of nudges never holds pruning off.
    auto ready = WaitAny(ctx, {&ticker.C(), &wake_});
    if (!ready) return;
    if (*ready == 0) {
      if (ticker.C().TryPop()) {
        DrainPass(ctx);
        (void)cfg_.Queue->Prune(ctx, cfg_.TombstoneTTL);
      }
    } else if (wake_.TryPop()) {
      DrainPass(ctx);
    }
  }
}

void Client::DrainPass(const Context& ctx) {
  {
    std::lock_guard l(pass_owner_mu_);
    if (pass_owner_ == std::this_thread::get_id()) return;  // called from inside a pass
  }
  std::lock_guard pass(pass_mu_);
  {
    std::lock_guard l(pass_owner_mu_);
    pass_owner_ = std::this_thread::get_id();
  }
  ScopeGuard release([this] {
    std::lock_guard l(pass_owner_mu_);
    pass_owner_ = std::thread::id();
  });

  while (!ctx.Done()) {
    auto page = cfg_.Queue->Pending(ctx, kPageSize);
    if (!page || page->empty()) return;
    for (const store::Entry& entry : *page) {
      if (ctx.Done() || !Process(ctx, entry)) return;
    }
    if (page->size() < static_cast<size_t>(kPageSize)) return;
  }
}

bool Client::Process(const Context& ctx, const store::Entry& entry) {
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
  auto plaintext = DecryptAndRecord(ctx, crypto::Message{type, entry.Payload}, entry);
  if (!plaintext) {
    if (const auto* bad = As<internal::DecryptFailure>(plaintext.error())) {
      return DeadLetter(ctx, entry, bad->err);
    }
    return false;  // the store, the transaction or the run failed: try again later
  }
  return Deliver(ctx, entry, *plaintext);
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

Result<Bytes> Client::DecryptAndRecord(const Context& ctx, const crypto::Message& message,
                                       const store::Entry& entry) {
  if (cfg_.DB != nullptr) {
    Bytes plaintext;
    auto r = cfg_.DB->InTx(ctx, [&](store::Tx& tx) -> Result<> {
      store::KeyStore keys = tx.Keys();
      internal::WatchedStore watch(&keys);
      auto opened = tx_engine_->DecryptWith(ctx, &watch, entry.From, message);
      if (!opened) return ClassifyDecryptFailure(ctx, opened.error(), &watch);
      VOSTREL_RETURN_IF_ERROR(tx.Envelopes().Opened(ctx, entry.MsgID, *opened));
      plaintext = std::move(*opened);
      return Ok();
    });
    if (!r) return std::move(r).error();
    return plaintext;
  }

  auto opened = cfg_.Engine->Decrypt(ctx, entry.From, message);
  if (!opened) return ClassifyDecryptFailure(ctx, opened.error(), nullptr);
  auto recorded = cfg_.Queue->Opened(ctx, entry.MsgID, *opened);
  if (!recorded) {
    // The session has moved on: this message cannot be decrypted again.
    if (cfg_.OnMessageDropped) {
      cfg_.OnMessageDropped(ctx, MakeMessage(*opened, entry), recorded.error());
    }
    (void)cfg_.Queue->Undecryptable(ctx, entry.MsgID,
                                    "local store failed: " + recorded.error().Text());
    return ErrMessageDropped;
  }
  return opened;
}

bool Client::DeadLetter(const Context& ctx, const store::Entry& entry, const Error& reason) {
  ReportUndecryptable(ctx, entry.From, entry.MsgID, reason);
  return cfg_.Queue->Undecryptable(ctx, entry.MsgID, reason.Text()).has_value();
}

bool Client::Deliver(const Context& ctx, const store::Entry& entry, const Bytes& body) {
  if (!cfg_.OnMessage(ctx, MakeMessage(body, entry))) return false;
  return cfg_.Queue->Delivered(ctx, entry.MsgID).has_value();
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
