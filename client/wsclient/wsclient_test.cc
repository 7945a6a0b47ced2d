// The frame client against the project's test chat server on loopback. Time is a FakeClock:
// back-off waits, acknowledgement ticks, send time-outs and write deadlines move only when a
// test advances it.
#include "client/wsclient/wsclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>
#include <thread>

#include "base/format.h"
#include "base/scope_guard.h"
#include "base/testing/eventually.h"
#include "client/chatapi/device_key.h"
#include "client/wsclient/testing/quiet_server.h"
#include "tests/chatserver/server.h"
#include "tests/chatserver/ws_server.h"

namespace vostrel::wsclient {
namespace {

using chatserver::FrameHub;
using Code = parleyd::ServerError::Code;

constexpr auto kGuard = std::chrono::seconds(10);  // failure guard for event waits, never a delay

// A thread-safe list that tests wait on.
template <typename T>
class Log {
 public:
  void Add(T v) {
    // Notified under the lock: a waiter that sees the item may destroy the log right after.
    std::lock_guard l(mu_);
    items_.push_back(std::move(v));
    cv_.notify_all();
  }
  bool WaitSize(size_t n) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kGuard, [&] { return items_.size() >= n; });
  }
  std::vector<T> Items() const {
    std::lock_guard l(mu_);
    return items_;
  }
  size_t Size() const {
    std::lock_guard l(mu_);
    return items_.size();
  }
  void Clear() {
    std::lock_guard l(mu_);
    items_.clear();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<T> items_;
};

struct StateChange {
  bool connected = false;
  std::optional<Error> err;
};

Bytes Fill(size_t n, uint8_t v) { return Bytes(n, v); }

parleyd::ServerFrame EventFrame(const parleyd::SystemEvent& e) {
  parleyd::ServerFrame f;
  f.payload.emplace<parleyd::SystemEvent>(e);
  return f;
}

// Ack frames among a device's frames, with their ids.
std::vector<std::vector<Bytes>> Acks(const std::vector<FrameHub::Received>& frames) {
  std::vector<std::vector<Bytes>> out;
  for (const auto& r : frames) {
    if (const auto* a = r.frame.ack()) out.push_back(a->msg_ids);
  }
  return out;
}

size_t CountSends(const std::vector<FrameHub::Received>& frames) {
  size_t n = 0;
  for (const auto& r : frames) n += r.frame.send() != nullptr;
  return n;
}

// ------------------------------------------------------------------------------------------
// Construction and refusals without a server.

TEST(WsClientConfig, NewChecksRequiredFieldsInOrder) {
  TokenFunc token = [](const Context&) -> Result<std::string> { return std::string("t"); };
  auto on_envelope = [](const Context&, const Envelope&) -> Result<> { return Ok(); };
  struct Case {
    const char* name;
    Config cfg;
    std::string want;
  };
  std::vector<Case> cases = {
      {"nothing set", Config{}, "wsclient: URL is required"},
      {"URL missing, others set", Config{.Token = token, .OnEnvelope = on_envelope},
       "wsclient: URL is required"},
      {"only Token missing", Config{.URL = "ws://x/v1/ws", .OnEnvelope = on_envelope},
       "wsclient: Token is required"},
      {"OnEnvelope missing", Config{.URL = "ws://x/v1/ws", .Token = token},
       "wsclient: OnEnvelope is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client::New(c.cfg);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().Text(), c.want);
  }
}

TEST(WsClientConfig, DefaultsFillZeroAndNegativeValuesOnly) {
  Config zero = Config{}.WithDefaults();
  EXPECT_EQ(zero.MinBackoff, Milliseconds(500));
  EXPECT_EQ(zero.MaxBackoff, Seconds(30));
  EXPECT_EQ(zero.AckInterval, Milliseconds(100));
  EXPECT_EQ(zero.AckBatch, 64);
  EXPECT_EQ(zero.SendTimeout, Seconds(15));
  EXPECT_EQ(zero.PingInterval, Seconds(30));
  EXPECT_EQ(zero.PongTimeout, Seconds(10));
  EXPECT_EQ(zero.Random, &DefaultPrng());

  auto prng = NewPrng(1);
  Config set = Config{.MinBackoff = Milliseconds(7),
                      .MaxBackoff = Seconds(9),
                      .AckInterval = Milliseconds(11),
                      .AckBatch = 3,
                      .SendTimeout = Seconds(2),
                      .PingInterval = Seconds(5),
                      .PongTimeout = Seconds(1),
                      .Random = prng.get()}
                   .WithDefaults();
  EXPECT_EQ(set.MinBackoff, Milliseconds(7));
  EXPECT_EQ(set.MaxBackoff, Seconds(9));
  EXPECT_EQ(set.AckInterval, Milliseconds(11));
  EXPECT_EQ(set.AckBatch, 3);
  EXPECT_EQ(set.SendTimeout, Seconds(2));
  EXPECT_EQ(set.PingInterval, Seconds(5));
  EXPECT_EQ(set.PongTimeout, Seconds(1));
  EXPECT_EQ(set.Random, prng.get());

  Config negative =
      Config{.MinBackoff = -Seconds(1), .AckInterval = -Seconds(1), .AckBatch = -2}.WithDefaults();
  EXPECT_EQ(negative.MinBackoff, Milliseconds(500));
  EXPECT_EQ(negative.AckInterval, Milliseconds(100));
  EXPECT_EQ(negative.AckBatch, 64);
}

TEST(WsClientConfig, EndpointURLFromServerBase) {
  struct Case {
    const char* base;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{
           {"https://chat.example.com", "wss://chat.example.com/v1/ws"},
           {"https://chat.example.com///", "wss://chat.example.com/v1/ws"},
           {"http://127.0.0.1:8080/", "ws://127.0.0.1:8080/v1/ws"},
           {"wss://already.example", "wss://already.example/v1/ws"},
           {"HTTPS://upper.example", "HTTPS://upper.example/v1/ws"},
       }) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(EndpointURL(c.base), c.want);
  }
}

TEST(WsClientConfig, ServerErrorTextNamesTheCodeOrItsNumber) {
  Error named = NewServerError(Code::CODE_NOT_A_MEMBER, "not in channel");
  EXPECT_EQ(named.Text(), "wsclient: server error CODE_NOT_A_MEMBER: not in channel");
  const ServerError* se = As<ServerError>(Wrap(named, "messaging: send to x.1: %w"));
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Code, Code::CODE_NOT_A_MEMBER);
  EXPECT_EQ(se->Message, "not in channel");
  EXPECT_EQ(NewServerError(static_cast<Code>(42), "odd").Text(), "wsclient: server error 42: odd");
}

Config Minimal() {
  return Config{.URL = "ws://127.0.0.1:1/v1/ws",
                .Token = [](const Context&) -> Result<std::string> { return std::string("t"); },
                .OnEnvelope = [](const Context&, const Envelope&) -> Result<> { return Ok(); }};
}

TEST(WsClientConfig, SendRefusesAtOnceWithoutASession) {
  auto client = Client::New(Minimal()).value();
  Outgoing ok{.ToDeviceID = 1, .Ciphertext = {1}};
  auto r = client->Send(Context::Background(), ok);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNotConnected));

  client->Close();
  client->Close();  // idempotent
  struct Case {
    const char* name;
    Outgoing out;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"empty ciphertext wins over closed", Outgoing{.ToDeviceID = 1},
            "wsclient: empty ciphertext"},
           {"closed", ok, "wsclient: closed"},
       }) {
    SCOPED_TRACE(c.name);
    auto res = client->Send(Context::Background(), c.out);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Text(), c.want);
  }
  EXPECT_TRUE(Is(client->Send(Context::Background(), ok).error(), ErrClosed));
}

TEST(WsClientConfig, WaitConnectedEndsOnCloseOrContext) {
  auto client = Client::New(Minimal()).value();
  // The caller's context ends first.
  FakeClock clock;
  auto [tctx, tcancel] = WithTimeout(Context::Background(&clock), Seconds(1));
  std::thread waiter([&, ctx = tctx] {
    auto r = client->WaitConnected(ctx);
    EXPECT_TRUE(!r && Is(r.error(), ErrDeadlineExceeded));
  });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(Seconds(1));
  waiter.join();
  tcancel();

  // A caller already waiting when the client is closed is woken with ErrClosed.
  std::atomic<bool> woke{false};
  std::thread closed_waiter([&] {
    auto r = client->WaitConnected(Context::Background());
    EXPECT_TRUE(!r && Is(r.error(), ErrClosed));
    woke = true;
  });
  EXPECT_FALSE(woke);
  client->Close();
  closed_waiter.join();
  EXPECT_TRUE(woke);
  // After Close: at once.
  auto r = client->WaitConnected(Context::Background());
  EXPECT_TRUE(!r && Is(r.error(), ErrClosed));
}

// ------------------------------------------------------------------------------------------
// Liveness against a server that completes the handshake and then says nothing.

TEST(WsClientLiveness, SilentServerIsDroppedAndDialledAgain) {
  testing::QuietServer server(testing::QuietServer::Mode::kSilent);
  FakeClock clock;
  Log<StateChange> states;
  Config cfg;
  cfg.URL = Sprintf("ws://127.0.0.1:%d/v1/ws", server.Port());
  cfg.Token = [](const Context&) -> Result<std::string> { return std::string("t"); };
  cfg.OnEnvelope = [](const Context&, const Envelope&) -> Result<> { return Ok(); };
  cfg.OnStateChange = [&](bool connected, const std::optional<Error>& err) {
    states.Add({connected, err});
  };
  cfg.MaxBackoff = Milliseconds(500);
  // Both well inside the 15 s write deadline, so that no advance below can reach the Hello's
  // write while it is still in flight.
  cfg.PingInterval = Seconds(5);
  // The pong's wait is also real time (see Config): keep that short.
  cfg.PongTimeout = Milliseconds(50);
  auto client = Client::New(cfg).value();
  auto [ctx, cancel] = WithCancel(Context::Background(&clock));
  std::thread run([&, ctx = ctx] { (void)client->Run(ctx); });

  // What the client writes on its own: the Hello, then nothing but pings (a ping without
  // payload from a client is 6 bytes: two of header, four of mask).
  parleyd::ClientFrame hello;
  hello.payload = parleyd::Hello{"desktop-dev"};
  const size_t hello_bytes = parleyd::Encode(hello).value().size() + 6;
  constexpr size_t kPingBytes = 6;

  for (size_t conn = 0; conn < 2; ++conn) {
    SCOPED_TRACE(Sprintf("connection %d", conn));
    ASSERT_TRUE(server.WaitConnections(conn + 1));
    ASSERT_TRUE(states.WaitSize(2 * conn + 1));
    EXPECT_TRUE(states.Items()[2 * conn].connected);
    ASSERT_TRUE(server.WaitBytes(conn, hello_bytes));

    // A quiet server is pinged once PingInterval has passed, and only once.
    clock.Advance(Seconds(5));
    ASSERT_TRUE(server.WaitBytes(conn, hello_bytes + kPingBytes))
        << server.Bytes(conn) << " bytes, " << states.Size() << " state changes, last "
        << (states.Items().back().err ? states.Items().back().err->Text() : "none");
    // No frame within PongTimeout of the ping: the session ends, as a silent server's. The
    // check comes with a tick once the real part of the wait is over as well.
    const auto guard = std::chrono::steady_clock::now() + kGuard;
    while (states.Size() < 2 * conn + 2 && std::chrono::steady_clock::now() < guard) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      clock.Advance(Milliseconds(100));
    }
    ASSERT_TRUE(states.WaitSize(2 * conn + 2));
    const auto ended = states.Items()[2 * conn + 1];
    EXPECT_FALSE(ended.connected);
    ASSERT_TRUE(ended.err);
    EXPECT_TRUE(Is(*ended.err, ErrServerSilent)) << *ended.err;
    EXPECT_EQ(ended.err->Text(), "wsclient: server went silent: no frame within 50ms of a ping");
    EXPECT_FALSE(client->Connected());
    EXPECT_EQ(server.Bytes(conn), hello_bytes + kPingBytes);

    // Run dials again after the back-off (the loop's second round checks it came).
    if (conn == 0) {
      ASSERT_TRUE(clock.WaitForTimers(1));
      clock.Advance(Milliseconds(750));
    }
  }
  // Ended while Run waits out the back-off: no connection to close.
  cancel();
  run.join();
}

// ------------------------------------------------------------------------------------------
// Back-off, driven by a token source that fails at once.

inline const Error ErrNoToken = Error::Sentinel("no token for now");

// Draws only zeros: every back-off wait is exactly half the back-off.
class ZeroPrng : public Prng {
 public:
  uint64_t Uint64() override { return 0; }
};

class WsClientBackoff : public ::testing::Test {
 protected:
  void Start(std::function<void(int attempt)> on_token = nullptr) {
    Config cfg = Minimal();
    // Attempt n waits for the test's n-th grant, so that it never arms its back-off timer
    // while the test is still advancing the clock.
    cfg.Token = [this, on_token](const Context&) -> Result<std::string> {
      int n = ++attempts_;
      attempt_log_.Add(n);
      EXPECT_TRUE(grants_.WaitSize(static_cast<size_t>(n)));
      if (on_token) on_token(n);
      return ErrNoToken;
    };
    cfg.OnStateChange = [this](bool connected, const std::optional<Error>& err) {
      states_.Add({connected, err});
    };
    cfg.Random = prng_.get();
    client_ = Client::New(cfg).value();
    auto [ctx, cancel] = WithCancel(Context::Background(&clock_));
    cancel_ = cancel;
    grants_.Add(1);
    run_ = std::thread([this, ctx = ctx] { result_ = client_->Run(ctx); });
  }

  void TearDown() override {
    for (int i = 0; i < 64; ++i) grants_.Add(0);
    if (cancel_) cancel_();
    if (run_.joinable()) run_.join();
    grants_.Clear();
  }

  // After attempt n has failed, checks that attempt n+1 starts no earlier than lo and no later
  // than just below hi after it, measured on the fake clock.
  void ExpectNextAttemptWithin(int n, Duration lo, Duration hi) {
    SCOPED_TRACE(Sprintf("after attempt %d", n));
    ASSERT_TRUE(states_.WaitSize(static_cast<size_t>(n)));
    ASSERT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(lo - Duration(1));
    EXPECT_EQ(clock_.PendingTimers(), 1u) << "attempt came before " << GoDuration(lo);
    EXPECT_EQ(attempts_.load(), n);
    clock_.Advance(hi - lo);  // now at hi - 1ns: the attempt must come without more time
    ASSERT_TRUE(attempt_log_.WaitSize(static_cast<size_t>(n + 1)))
        << "no attempt before " << GoDuration(hi);
    grants_.Add(n + 1);
  }

  // The same for an exactly known wait.
  void ExpectNextAttemptAfter(int n, Duration wait) {
    SCOPED_TRACE(Sprintf("after attempt %d", n));
    ASSERT_TRUE(states_.WaitSize(static_cast<size_t>(n)));
    ASSERT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(wait - Duration(1));
    EXPECT_EQ(clock_.PendingTimers(), 1u) << "attempt came early";
    EXPECT_EQ(attempts_.load(), n);
    clock_.Advance(Duration(1));
    ASSERT_TRUE(attempt_log_.WaitSize(static_cast<size_t>(n + 1)));
    grants_.Add(n + 1);
  }

  FakeClock clock_;
  std::unique_ptr<Prng> prng_ = NewPrng(7);
  std::atomic<int> attempts_{0};
  Log<int> attempt_log_;
  Log<int> grants_;
  Log<StateChange> states_;
  std::unique_ptr<Client> client_;
  CancelFunc cancel_;
  std::thread run_;
  Result<> result_;
};

TEST_F(WsClientBackoff, WaitsGrowToTheCeilingWithJitter) {
  Start();
  ASSERT_TRUE(attempt_log_.WaitSize(1));  // the first attempt is made at once
  struct Range {
    Duration lo, hi;
  };
  std::vector<Range> ranges = {
      {Milliseconds(250), Milliseconds(750)},
      {Milliseconds(500), Milliseconds(1500)},
      {Seconds(1), Seconds(3)},
      {Seconds(2), Seconds(6)},
      {Seconds(4), Seconds(12)},
      {Seconds(8), Seconds(24)},
      {Seconds(15), Seconds(45)},
      {Seconds(15), Seconds(45)},
      {Seconds(15), Seconds(45)},
  };
  for (size_t i = 0; i < ranges.size(); ++i) {
    ExpectNextAttemptWithin(static_cast<int>(i + 1), ranges[i].lo, ranges[i].hi);
    if (HasFatalFailure()) return;
  }
  auto states = states_.Items();
  ASSERT_FALSE(states.empty());
  EXPECT_FALSE(states[0].connected);
  ASSERT_TRUE(states[0].err);
  EXPECT_EQ(states[0].err->Text(), "wsclient: token: no token for now");
  EXPECT_TRUE(Is(*states[0].err, ErrNoToken));
}

TEST_F(WsClientBackoff, LongAttemptResetsTheBackoff) {
  // With zero jitter every wait is half the back-off: 250 ms, 500 ms, 1 s, then 2 s, or
  // 250 ms again after an attempt that lasted over 30 s.
  struct Case {
    const char* name;
    Duration fourth_attempt;
    Duration wait_after;
  };
  for (const auto& c : std::vector<Case>{
           {"31 s resets", Seconds(31), Milliseconds(250)},
           {"30 s does not", Seconds(30), Seconds(2)},
           {"short does not", Seconds(1), Seconds(2)},
       }) {
    SCOPED_TRACE(c.name);
    TearDown();
    attempts_ = 0;
    attempt_log_.Clear();
    states_.Clear();
    prng_ = std::make_unique<ZeroPrng>();
    Start([&](int attempt) {
      if (attempt == 4) clock_.Advance(c.fourth_attempt);
    });
    ASSERT_TRUE(attempt_log_.WaitSize(1));
    ExpectNextAttemptAfter(1, Milliseconds(250));
    ExpectNextAttemptAfter(2, Milliseconds(500));
    ExpectNextAttemptAfter(3, Seconds(1));
    ExpectNextAttemptAfter(4, c.wait_after);
    if (HasFailure()) return;
  }
}

TEST_F(WsClientBackoff, EndingTheContextDuringAWaitReturnsAtOnce) {
  Start();
  ASSERT_TRUE(states_.WaitSize(1));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  cancel_();
  run_.join();
  ASSERT_FALSE(result_);
  EXPECT_TRUE(Is(result_.error(), ErrCanceled));
  EXPECT_EQ(states_.Size(), 1u);  // no state callback for the cancelled run
  EXPECT_EQ(attempts_.load(), 1);
}

// ------------------------------------------------------------------------------------------
// Sessions against the test chat server.

class WsClientSession : public ::testing::Test {
 protected:
  void SetUp() override {
    envelopes_.Clear();
    welcomes_.Clear();
    events_.Clear();
    states_.Clear();
    refuse_tag_ = -1;
    server_ = chatserver::Server::Start().value();
    hub_ = &chatserver::WebSocketHub(*server_);
    alice_key_ = std::make_unique<chatapi::DeviceKey>(chatapi::DeviceKey::Generate().value());
    auto bob_key = chatapi::DeviceKey::Generate().value();
    alice_ = server_->SeedUser("alice@example.com");
    alice_dev_ = server_->SeedDevice(alice_, alice_key_->PublicKeyPEM().value());
    bob_ = server_->SeedUser("bob@example.com");
    bob_dev_ = server_->SeedDevice(bob_, bob_key.PublicKeyPEM().value());
    alice_id_ = Uuid::Parse(alice_)->ToBytes();
    bob_id_ = Uuid::Parse(bob_)->ToBytes();
  }

  void TearDown() override {
    if (cancel_) cancel_();
    if (run_.joinable()) run_.join();
    client_.reset();
    server_->Stop();
  }

  Config BaseConfig() {
    Config cfg;
    cfg.URL = EndpointURL(server_->URL());
    cfg.Token = alice_key_->TokenSource(alice_, alice_dev_);
    cfg.OnEnvelope = [this](const Context&, const Envelope& e) -> Result<> {
      envelopes_.Add(e);
      if (!e.Ciphertext.empty() && e.Ciphertext[0] == refuse_tag_) return Error("not taken");
      return Ok();
    };
    cfg.OnWelcome = [this](const Context&, const Welcome& w) { welcomes_.Add(w); };
    cfg.OnCheckMail = [this](const Context&) { events_.Add("mail"); };
    cfg.OnStateChange = [this](bool connected, const std::optional<Error>& err) {
      states_.Add({connected, err});
    };
    cfg.MaxBackoff = Milliseconds(500);  // every reconnection within 750 ms
    return cfg;
  }

  void Start(Config cfg) {
    client_ = Client::New(std::move(cfg)).value();
    auto [ctx, cancel] = WithCancel(Context::Background(&clock_));
    cancel_ = cancel;
    run_ = std::thread([this, ctx = ctx] { result_ = client_->Run(ctx); });
  }

  // Ends Run, for tests whose callbacks use the test's own locals.
  void StopClient() {
    if (cancel_) cancel_();
    if (run_.joinable()) run_.join();
    client_.reset();
  }

  // Holds every send unanswered (the test answers them, or never); Held lists them in their
  // order.
  void HoldSends() {
    {
      std::lock_guard l(held_mu_);
      held_.clear();
    }
    hub_->SetSendHook(
        [this](const chatserver::Caller&,
               const parleyd::SendMessage& s) -> std::optional<std::vector<parleyd::ServerFrame>> {
          std::lock_guard l(held_mu_);
          held_.push_back(s);
          return std::vector<parleyd::ServerFrame>{};
        });
  }
  std::vector<parleyd::SendMessage> Held() {
    std::lock_guard l(held_mu_);
    return held_;
  }

  void StartConnected(Config cfg) {
    Start(std::move(cfg));
    ASSERT_TRUE(client_->WaitConnected(Context::Background()));
    ASSERT_TRUE(welcomes_.WaitSize(1));
  }

  // After the current session ended (state change number `ended`), lets the back-off pass and
  // waits for the device's connection number `n`.
  void Reconnect(size_t ended, size_t n) {
    ASSERT_TRUE(WaitState(ended, false));
    ASSERT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(Milliseconds(750));
    ASSERT_TRUE(hub_->WaitConnections(alice_, alice_dev_, n));
  }

  // Waits for state change number n (1-based) and checks its direction.
  bool WaitState(size_t n, bool connected) {
    if (!states_.WaitSize(n)) return false;
    return states_.Items()[n - 1].connected == connected;
  }

  // Makes sure the reader has finished with everything pushed before: a mail nudge comes back
  // only after the frames ahead of it were handled.
  void Sync() {
    size_t n = events_.Size();
    ASSERT_TRUE(hub_->Push(alice_, alice_dev_, MailNudge()));
    ASSERT_TRUE(events_.WaitSize(n + 1));
  }

  static parleyd::ServerFrame MailNudge() { return EventFrame({parleyd::CheckMail{}}); }

  Bytes DepositForAlice(uint8_t tag) {
    parleyd::EnvelopeIn e;
    e.from_user_id = bob_id_;
    e.from_device_id = bob_dev_;
    e.signal_type = 3;
    e.ciphertext = {tag, tag, tag};
    return hub_->Deposit(alice_, alice_dev_, e);
  }

  Outgoing ToBob(uint8_t tag) {
    return Outgoing{
        .ToUserID = bob_id_, .ToDeviceID = bob_dev_, .SignalType = 2, .Ciphertext = {tag}};
  }

  // Copies to Bob tagged 0 to n - 1.
  std::vector<Outgoing> CopiesToBob(int n) {
    std::vector<Outgoing> outs;
    for (int i = 0; i < n; ++i) outs.push_back(ToBob(static_cast<uint8_t>(i)));
    return outs;
  }

  // A SendAll of these copies on a thread of its own. When a failed check leaves it waiting, the
  // end of the session releases it.
  class Sending {
   public:
    Sending(WsClientSession* t, std::vector<Outgoing> outs)
        : t_(t), outs_(std::move(outs)), thread_([this] {
            got_ = t_->client_->SendAll(Context::Background(), outs_);
            done_ = true;
          }) {}
    ~Sending() {
      if (!thread_.joinable()) return;
      t_->hub_->Drop(t_->alice_, t_->alice_dev_);
      thread_.join();
    }
    bool Done() const { return done_; }
    // Waits for the call and gives its results.
    std::vector<Result<Receipt>>& Results() {
      if (thread_.joinable()) thread_.join();
      return got_;
    }

   private:
    WsClientSession* t_;
    std::vector<Outgoing> outs_;
    std::vector<Result<Receipt>> got_;
    std::atomic<bool> done_{false};
    std::thread thread_;  // last: it starts once the rest is made
  };

  std::vector<FrameHub::Received> AliceFrames() const { return hub_->Frames(alice_, alice_dev_); }

  FakeClock clock_;
  std::unique_ptr<chatserver::Server> server_;
  FrameHub* hub_ = nullptr;
  std::unique_ptr<chatapi::DeviceKey> alice_key_;
  std::string alice_, bob_;
  uint32_t alice_dev_ = 0, bob_dev_ = 0;
  Bytes alice_id_, bob_id_;

  std::atomic<int> refuse_tag_{-1};  // OnEnvelope refuses envelopes whose ciphertext starts so
  Log<Envelope> envelopes_;
  Log<Welcome> welcomes_;
  Log<std::string> events_;
  Log<StateChange> states_;
  std::mutex held_mu_;
  std::vector<parleyd::SendMessage> held_;  // guarded by held_mu_

  std::unique_ptr<Client> client_;
  CancelFunc cancel_;
  std::thread run_;
  Result<> result_;
};

TEST_F(WsClientSession, SendIsRelayedAndAnsweredWithAReceipt) {
  std::string ws = server_->SeedWorkspace("Acme", "acme", {{alice_, 1}, {bob_, 3}});
  std::string channel = server_->SeedChannel(ws, 1, "general", {alice_, bob_});
  Bytes channel_id = Uuid::Parse(channel)->ToBytes();
  StartConnected(BaseConfig());
  EXPECT_TRUE(client_->Connected());

  Outgoing out{.ToUserID = bob_id_,
               .ToDeviceID = bob_dev_,
               .SignalType = 3,
               .Ciphertext = {9, 8, 7},
               .ChannelID = channel_id,
               .Notify = true};
  auto receipt = client_->Send(Context::Background(), out);
  ASSERT_TRUE(receipt) << receipt.error();
  ASSERT_EQ(receipt->DeliveredTo.size(), 1u);
  EXPECT_EQ(receipt->DeliveredTo[0].DeviceID, bob_dev_);

  auto mailbox = hub_->Mailbox(bob_, bob_dev_);
  ASSERT_EQ(mailbox.size(), 1u);
  EXPECT_EQ(mailbox[0].msg_id, receipt->DeliveredTo[0].MsgID);
  EXPECT_EQ(mailbox[0].from_user_id, alice_id_);
  EXPECT_EQ(mailbox[0].from_device_id, alice_dev_);
  EXPECT_EQ(mailbox[0].ciphertext, out.Ciphertext);
  EXPECT_EQ(mailbox[0].channel_id, channel_id);
  EXPECT_EQ(FromUnixMillis(static_cast<int64_t>(mailbox[0].server_ts_ms)), receipt->ServerTime);

  // The connection opened with a Hello; the send frame carried every field and a fresh id.
  auto frames = AliceFrames();
  ASSERT_GE(frames.size(), 2u);
  ASSERT_NE(frames[0].frame.hello(), nullptr);
  EXPECT_EQ(frames[0].frame.hello()->app_version, "desktop-dev");
  const parleyd::SendMessage* sent = frames[1].frame.send();
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->client_msg_id.size(), 16u);
  EXPECT_EQ(sent->to_user_id, bob_id_);
  EXPECT_EQ(sent->to_device_id, bob_dev_);
  EXPECT_EQ(sent->signal_type, 3u);
  EXPECT_EQ(sent->ciphertext, out.Ciphertext);
  EXPECT_EQ(sent->channel_id, channel_id);
  EXPECT_TRUE(sent->notify);

  Bytes first_id = sent->client_msg_id;
  auto second = client_->Send(Context::Background(), ToBob(1));
  ASSERT_TRUE(second);
  frames = AliceFrames();
  ASSERT_EQ(CountSends(frames), 2u);
  EXPECT_NE(frames.back().frame.send()->client_msg_id, first_id);
}

TEST_F(WsClientSession, ErrorFramesFailTheirSend) {
  std::string ws = server_->SeedWorkspace("Acme", "acme", {{alice_, 1}, {bob_, 3}});
  Bytes alone = Uuid::Parse(server_->SeedChannel(ws, 2, "private", {alice_}))->ToBytes();
  StartConnected(BaseConfig());

  Outgoing unknown = ToBob(1);
  unknown.ToDeviceID = bob_dev_ + 100;
  Outgoing big = ToBob(1);
  big.Ciphertext = Fill(chatserver::kMaxCiphertext + 1, 5);
  Outgoing outsider = ToBob(1);
  outsider.ChannelID = alone;
  struct Case {
    const char* name;
    Outgoing out;
    Code code;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {"unknown device", unknown, Code::CODE_UNKNOWN_RECIPIENT,
            "wsclient: server error CODE_UNKNOWN_RECIPIENT: unknown recipient"},
           {"ciphertext too large", big, Code::CODE_CIPHERTEXT_TOO_LARGE,
            "wsclient: server error CODE_CIPHERTEXT_TOO_LARGE: ciphertext too large"},
           {"recipient not in the channel", outsider, Code::CODE_NOT_A_MEMBER,
            "wsclient: server error CODE_NOT_A_MEMBER: not a member"},
       }) {
    SCOPED_TRACE(c.name);
    auto r = client_->Send(Context::Background(), c.out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.text);
    const ServerError* se = As<ServerError>(r.error());
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->Code, c.code);
  }
  EXPECT_TRUE(hub_->Mailbox(bob_, bob_dev_).empty());
  EXPECT_TRUE(client_->Connected());
}

TEST_F(WsClientSession, FirstAnswerForASendDecidesAndLateOnesAreDropped) {
  auto receipt_for = [](const parleyd::SendMessage& s) {
    parleyd::ServerFrame f;
    f.payload = parleyd::SendReceipt{s.client_msg_id, 1'700'000'123'456, {{7, {0xAA}}}};
    return f;
  };
  auto error_for = [](const parleyd::SendMessage& s, Code code) {
    parleyd::ServerFrame f;
    f.payload = parleyd::ServerError{code, "refused", s.client_msg_id};
    return f;
  };
  parleyd::ServerFrame anonymous_error;
  anonymous_error.payload = parleyd::ServerError{Code::CODE_INTERNAL, "oops", {}};
  struct Case {
    const char* name;
    std::function<std::vector<parleyd::ServerFrame>(const parleyd::SendMessage&)> answers;
    std::string want_error;  // empty: a receipt
  };
  std::vector<Case> cases = {
      {"error then receipt",
       [&](const auto& s) {
         return std::vector{error_for(s, Code::CODE_INTERNAL), receipt_for(s)};
       },
       "wsclient: server error CODE_INTERNAL: refused"},
      {"receipt then error",
       [&](const auto& s) {
         return std::vector{receipt_for(s), error_for(s, Code::CODE_INTERNAL)};
       },
       ""},
      {"error without an id is ignored",
       [&](const auto& s) {
         return std::vector{anonymous_error, receipt_for(s)};
       },
       ""},
      {"code outside the table",
       [&](const auto& s) { return std::vector{error_for(s, static_cast<Code>(42))}; },
       "wsclient: server error 42: refused"},
  };
  StartConnected(BaseConfig());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub_->SetSendHook(
        [&](const chatserver::Caller&,
            const parleyd::SendMessage& s) -> std::optional<std::vector<parleyd::ServerFrame>> {
          return c.answers(s);
        });
    auto r = client_->Send(Context::Background(), ToBob(1));
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(UnixMillis(r->ServerTime), 1'700'000'123'456);
      ASSERT_EQ(r->DeliveredTo.size(), 1u);
      EXPECT_EQ(r->DeliveredTo[0], (Delivery{7, {0xAA}}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.want_error);
    }
    Sync();  // the second answer has been read and dropped
  }
  EXPECT_TRUE(client_->Connected());
  hub_->SetSendHook(nullptr);
}

TEST_F(WsClientSession, SendWithoutReceiptTimesOut) {
  // Time-outs shorter than half the 15 s write deadline, so that no advance below can reach a
  // write that is still in flight.
  struct Case {
    const char* name;
    Duration timeout;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"fractional", Milliseconds(2500), "wsclient: no receipt within 2.5s"},
           {"whole seconds", Seconds(7), "wsclient: no receipt within 7s"},
       }) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Config cfg = BaseConfig();
    cfg.SendTimeout = c.timeout;
    StartConnected(cfg);
    HoldSends();
    Log<Result<Receipt>> got;
    std::thread sender([&] { got.Add(client_->Send(Context::Background(), ToBob(1))); });
    ASSERT_TRUE(
        hub_->WaitFrames(alice_, alice_dev_, [](const auto& f) { return CountSends(f) == 1; }));
    ASSERT_TRUE(clock_.WaitForTimers(2));  // the acknowledgement tick and the send's timer
    clock_.Advance(c.timeout - Milliseconds(1));
    Sync();
    EXPECT_EQ(got.Size(), 0u) << "timed out early";
    // Had the send armed its timer only after the first advance, one more round reaches it.
    for (int round = 0; round < 2 && got.Size() == 0; ++round) {
      clock_.Advance(round == 0 ? Milliseconds(1) : c.timeout);
      Sync();
    }
    sender.join();
    ASSERT_EQ(got.Size(), 1u);
    ASSERT_FALSE(got.Items()[0]);
    EXPECT_EQ(got.Items()[0].error().Text(), c.want);

    // The receipt arriving late is dropped, and so are receipts whose ids cannot be ours (not
    // the sixteen bytes we send); the session goes on.
    const Bytes id = Held().at(0).client_msg_id;
    Bytes longer = id;
    longer.push_back(0);
    for (const Bytes& answered : {id, Bytes{}, Bytes(id.begin(), id.end() - 1), longer}) {
      parleyd::ServerFrame late;
      late.payload = parleyd::SendReceipt{answered, 1, {}};
      ASSERT_TRUE(hub_->Push(alice_, alice_dev_, late));
    }
    Sync();
    hub_->SetSendHook(nullptr);
    EXPECT_TRUE(client_->Send(Context::Background(), ToBob(2)));
    EXPECT_EQ(states_.Size(), 1u);
  }
}

// SendAll puts frames out without waiting for each receipt, at most kSendWindow awaited at once,
// and matches answers that come in any order to their copies.
TEST_F(WsClientSession, SendAllKeepsAWindowOfFramesInFlight) {
  StartConnected(BaseConfig());
  HoldSends();
  // Copy i carries tag i; copy 3 is empty and never becomes a frame.
  constexpr int kCopies = kSendWindow + 6;
  constexpr uint8_t kEmpty = 3, kRefused = 5;
  std::vector<Outgoing> outs = CopiesToBob(kCopies);
  outs[kEmpty].Ciphertext.clear();
  Sending sending(this, std::move(outs));
  auto answer_in_reverse = [&](size_t from, size_t to) {
    const std::vector<parleyd::SendMessage> held = Held();
    const std::vector<parleyd::SendMessage> batch(held.begin() + static_cast<ptrdiff_t>(from),
                                                  held.begin() + static_cast<ptrdiff_t>(to));
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
      parleyd::ServerFrame f;
      const uint8_t tag = it->ciphertext.at(0);
      if (tag == kRefused) {
        f.payload = parleyd::ServerError{Code::CODE_UNKNOWN_RECIPIENT, "unknown recipient",
                                         it->client_msg_id};
      } else {
        f.payload = parleyd::SendReceipt{it->client_msg_id, 1, {{tag, {tag}}}};
      }
      ASSERT_TRUE(hub_->Push(alice_, alice_dev_, f));
    }
  };
  // The first kSendWindow frames go out before any receipt; the window holds the rest back.
  ASSERT_TRUE(hub_->WaitFrames(alice_, alice_dev_,
                               [](const auto& f) { return CountSends(f) == kSendWindow; }));
  Sync();
  EXPECT_EQ(CountSends(AliceFrames()), kSendWindow);
  ASSERT_NO_FATAL_FAILURE(answer_in_reverse(0, kSendWindow));
  ASSERT_TRUE(hub_->WaitFrames(alice_, alice_dev_,
                               [](const auto& f) { return CountSends(f) == kCopies - 1; }));
  ASSERT_NO_FATAL_FAILURE(answer_in_reverse(kSendWindow, kCopies - 1));
  const std::vector<Result<Receipt>>& got = sending.Results();
  hub_->SetSendHook(nullptr);

  {
    // Frames went out in the copies' order, the empty one left out.
    const std::vector<parleyd::SendMessage> held = Held();
    ASSERT_EQ(held.size(), static_cast<size_t>(kCopies - 1));
    for (size_t k = 0; k < held.size(); ++k) {
      EXPECT_EQ(held[k].ciphertext.at(0), k < kEmpty ? k : k + 1) << k;
    }
  }
  ASSERT_EQ(got.size(), static_cast<size_t>(kCopies));
  for (int i = 0; i < kCopies; ++i) {
    SCOPED_TRACE(i);
    if (i == kEmpty) {
      ASSERT_FALSE(got[i]);
      EXPECT_EQ(got[i].error().Text(), "wsclient: empty ciphertext");
    } else if (i == kRefused) {
      ASSERT_FALSE(got[i]);
      const ServerError* se = As<ServerError>(got[i].error());
      ASSERT_NE(se, nullptr);
      EXPECT_EQ(se->Code, Code::CODE_UNKNOWN_RECIPIENT);
    } else {
      ASSERT_TRUE(got[i]) << got[i].error();
      ASSERT_EQ(got[i]->DeliveredTo.size(), 1u);
      EXPECT_EQ(got[i]->DeliveredTo[0], (Delivery{static_cast<uint32_t>(i), {uint8_t(i)}}));
    }
  }
}

// A full window is refilled once half of it is answered, with every copy that fits in one go.
TEST_F(WsClientSession, SendAllRefillsTheWindowOnceHalfOfItIsAnswered) {
  StartConnected(BaseConfig());
  HoldSends();
  constexpr size_t kHalf = kSendWindow / 2;
  constexpr int kCopies = kSendWindow + kHalf + 4;
  Sending sending(this, CopiesToBob(kCopies));
  auto answer = [&](size_t from, size_t to) {
    const std::vector<parleyd::SendMessage> held = Held();
    for (size_t k = from; k < to; ++k) {
      parleyd::ServerFrame f;
      f.payload = parleyd::SendReceipt{held.at(k).client_msg_id, 1, {}};
      ASSERT_TRUE(hub_->Push(alice_, alice_dev_, f));
    }
  };
  ASSERT_TRUE(hub_->WaitFrames(alice_, alice_dev_,
                               [](const auto& f) { return CountSends(f) == kSendWindow; }));
  ASSERT_NO_FATAL_FAILURE(answer(0, kHalf - 1));
  Sync();
  EXPECT_EQ(CountSends(AliceFrames()), kSendWindow)
      << "refilled before half the window was answered";
  ASSERT_NO_FATAL_FAILURE(answer(kHalf - 1, kHalf));
  ASSERT_TRUE(hub_->WaitFrames(alice_, alice_dev_,
                               [](const auto& f) { return CountSends(f) == kSendWindow + kHalf; }));
  ASSERT_NO_FATAL_FAILURE(answer(kHalf, kSendWindow + kHalf));
  ASSERT_TRUE(
      hub_->WaitFrames(alice_, alice_dev_, [](const auto& f) { return CountSends(f) == kCopies; }));
  ASSERT_NO_FATAL_FAILURE(answer(kSendWindow + kHalf, kCopies));
  const std::vector<Result<Receipt>>& got = sending.Results();
  hub_->SetSendHook(nullptr);
  const std::vector<parleyd::SendMessage> held = Held();
  ASSERT_EQ(held.size(), static_cast<size_t>(kCopies));
  for (size_t k = 0; k < held.size(); ++k) EXPECT_EQ(held[k].ciphertext.at(0), k) << k;
  ASSERT_EQ(got.size(), static_cast<size_t>(kCopies));
  for (int i = 0; i < kCopies; ++i) EXPECT_TRUE(got[i]) << i << ": " << got[i].error();
}

// A copy queued once the window had room again times out on its own, later deadline: the time-out
// armed for the first copies wakes the call early, and it waits on.
TEST_F(WsClientSession, ACopyQueuedLaterTimesOutOnItsOwnDeadline) {
  Config cfg = BaseConfig();
  cfg.SendTimeout = Seconds(5);
  StartConnected(cfg);
  HoldSends();
  constexpr int kCopies = kSendWindow + 1;  // one more than the window holds
  Sending sending(this, CopiesToBob(kCopies));
  ASSERT_TRUE(hub_->WaitFrames(alice_, alice_dev_,
                               [](const auto& f) { return CountSends(f) == kSendWindow; }));
  clock_.Advance(Seconds(2));
  // The first kSendWindow are answered 2 s in; the last copy goes out then, due 7 s in.
  const std::vector<parleyd::SendMessage> first = Held();
  for (const parleyd::SendMessage& m : first) {
    parleyd::ServerFrame f;
    f.payload = parleyd::SendReceipt{m.client_msg_id, 1, {}};
    ASSERT_TRUE(hub_->Push(alice_, alice_dev_, f));
  }
  ASSERT_TRUE(
      hub_->WaitFrames(alice_, alice_dev_, [](const auto& f) { return CountSends(f) == kCopies; }));
  Sync();
  clock_.Advance(Seconds(3));  // the first copies' deadline
  Sync();
  EXPECT_FALSE(sending.Done()) << "timed out on the first copies' deadline";
  clock_.Advance(Seconds(2) - Milliseconds(1));
  Sync();
  EXPECT_FALSE(sending.Done()) << "timed out early";
  clock_.Advance(Milliseconds(1));
  // The call armed its next timer for the time left as it read the clock when woken at 5 s; had
  // the test moved the clock on before that timer was armed, it comes due a little late. The
  // call still ends once the clock passes it: the clock moves on while the test waits.
  ASSERT_TRUE(testkit::Eventually([&] {
    if (!sending.Done()) clock_.Advance(Milliseconds(10));
    return sending.Done();
  }));
  const std::vector<Result<Receipt>>& got = sending.Results();
  ASSERT_EQ(got.size(), static_cast<size_t>(kCopies));
  for (int i = 0; i + 1 < kCopies; ++i) EXPECT_TRUE(got[i]) << i << ": " << got[i].error();
  ASSERT_FALSE(got.back());
  EXPECT_EQ(got.back().error().Text(), "wsclient: no receipt within 5s");
}

// Answers for two callers arrive together and each reaches its own call; the copies left
// unanswered time out on their own deadline, which runs from the moment their frame was queued,
// and take no receipt that comes later.
TEST_F(WsClientSession, AnswersReachTheirCallersAndTheRestTimeOut) {
  Config cfg = BaseConfig();
  cfg.SendTimeout = Seconds(5);  // well within the 15 s write deadline
  StartConnected(cfg);
  HoldSends();
  std::vector<Outgoing> outs;
  for (uint8_t tag = 0; tag < 4; ++tag) outs.push_back(ToBob(tag));
  std::vector<Result<Receipt>> all;
  std::optional<Result<Receipt>> one;
  std::atomic<bool> batch_done{false};
  std::thread batch([&] {
    all = client_->SendAll(Context::Background(), outs);
    batch_done = true;
  });
  ASSERT_TRUE(
      hub_->WaitFrames(alice_, alice_dev_, [](const auto& f) { return CountSends(f) == 4; }));
  std::thread single([&] { one = client_->Send(Context::Background(), ToBob(9)); });
  ScopeGuard release([&] {
    if (batch.joinable()) clock_.Advance(Seconds(60));
    if (batch.joinable()) batch.join();
    if (single.joinable()) single.join();
  });
  ASSERT_TRUE(
      hub_->WaitFrames(alice_, alice_dev_, [](const auto& f) { return CountSends(f) == 5; }));
  // The acknowledgement tick and one time-out per waiting call.
  ASSERT_TRUE(clock_.WaitForTimers(3));
  const std::vector<parleyd::SendMessage> sent = Held();
  ASSERT_EQ(sent.size(), 5u);
  auto receipt = [](const parleyd::SendMessage& m) {
    parleyd::ServerFrame f;
    const uint8_t tag = m.ciphertext.at(0);
    f.payload = parleyd::SendReceipt{m.client_msg_id, 1, {{tag, {tag}}}};
    return f;
  };
  // The single send's answer between two of the batch's, as one read may take them.
  for (size_t k : {size_t{3}, size_t{4}, size_t{1}}) {
    ASSERT_TRUE(hub_->Push(alice_, alice_dev_, receipt(sent[k])));
  }
  single.join();
  ASSERT_TRUE(one.has_value());
  ASSERT_TRUE(*one) << one->error();
  EXPECT_EQ(one->value().DeliveredTo, (std::vector<Delivery>{{9, {9}}}));
  Sync();
  // One time-out covers copies 0 and 2, queued at the same moment.
  clock_.Advance(Seconds(5) - Milliseconds(1));
  Sync();
  EXPECT_FALSE(batch_done) << "timed out early";
  clock_.Advance(Milliseconds(1));
  batch.join();
  ASSERT_TRUE(hub_->Push(alice_, alice_dev_, receipt(sent[0])));  // too late
  Sync();
  ASSERT_EQ(all.size(), 4u);
  for (size_t i : {size_t{0}, size_t{2}}) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(all[i]);
    EXPECT_EQ(all[i].error().Text(), "wsclient: no receipt within 5s");
  }
  for (size_t i : {size_t{1}, size_t{3}}) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(all[i]) << all[i].error();
    EXPECT_EQ(all[i]->DeliveredTo,
              (std::vector<Delivery>{{static_cast<uint32_t>(i), {static_cast<uint8_t>(i)}}}));
  }
  hub_->SetSendHook(nullptr);
  EXPECT_TRUE(client_->Send(Context::Background(), ToBob(7)));
}

// A session that ends fails every copy still awaited; copies already answered keep their
// receipts.
TEST_F(WsClientSession, SendAllFailsTheCopiesStillAwaitedWhenTheSessionEnds) {
  StartConnected(BaseConfig());
  hub_->SetSendHook(
      [](const chatserver::Caller&,
         const parleyd::SendMessage& s) -> std::optional<std::vector<parleyd::ServerFrame>> {
        if (s.ciphertext.at(0) % 2 == 1) return std::vector<parleyd::ServerFrame>{};
        parleyd::ServerFrame f;
        f.payload = parleyd::SendReceipt{s.client_msg_id, 1, {}};
        return std::vector<parleyd::ServerFrame>{f};
      });
  std::vector<Outgoing> outs;
  for (uint8_t i = 0; i < 6; ++i) outs.push_back(ToBob(i));
  std::vector<Result<Receipt>> got;
  std::thread sender([&] { got = client_->SendAll(Context::Background(), outs); });
  ASSERT_TRUE(
      hub_->WaitFrames(alice_, alice_dev_, [](const auto& f) { return CountSends(f) == 6; }));
  Sync();  // the even copies' receipts have been read
  hub_->Drop(alice_, alice_dev_);
  sender.join();
  hub_->SetSendHook(nullptr);
  ASSERT_EQ(got.size(), 6u);
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    if (i % 2 == 0) {
      EXPECT_TRUE(got[i]) << got[i].error();
    } else {
      ASSERT_FALSE(got[i]);
      EXPECT_TRUE(Is(got[i].error(), ErrNotConnected));
    }
  }
}

TEST_F(WsClientSession, SendEndsWithTheCallersContext) {
  StartConnected(BaseConfig());
  hub_->SetSendHook(
      [](const chatserver::Caller&,
         const parleyd::SendMessage&) -> std::optional<std::vector<parleyd::ServerFrame>> {
        return std::vector<parleyd::ServerFrame>{};
      });
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<Result<Receipt>> got;
  std::thread sender([&, c = ctx] { got = client_->Send(c, ToBob(1)); });
  ASSERT_TRUE(
      hub_->WaitFrames(alice_, alice_dev_, [](const auto& f) { return CountSends(f) == 1; }));
  cancel();
  sender.join();
  ASSERT_TRUE(got && !*got);
  EXPECT_TRUE(Is(got->error(), ErrCanceled));
}

TEST_F(WsClientSession, FullBatchIsAcknowledgedAtOnce) {
  std::vector<Bytes> ids;
  for (int i = 0; i < 64; ++i) ids.push_back(DepositForAlice(static_cast<uint8_t>(i)));
  StartConnected(BaseConfig());
  EXPECT_EQ(welcomes_.Items()[0].PendingMessages, 64u);

  // No tick has passed: only the 64th id can have triggered this flush.
  ASSERT_TRUE(hub_->WaitFrames(alice_, alice_dev_, [](const auto& f) { return !Acks(f).empty(); }));
  auto frames = AliceFrames();
  ASSERT_NE(frames[0].frame.hello(), nullptr);  // the Hello precedes every Ack
  auto acks = Acks(frames);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0], ids);  // in order of arrival
  EXPECT_TRUE(hub_->Mailbox(alice_, alice_dev_).empty());
  ASSERT_EQ(envelopes_.Size(), 64u);
  auto first = envelopes_.Items()[0];
  EXPECT_EQ(first.MsgID, ids[0]);
  EXPECT_EQ(first.FromUserID, bob_id_);
  EXPECT_EQ(first.FromDeviceID, bob_dev_);
  EXPECT_EQ(first.SignalType, 3u);
  EXPECT_EQ(first.Ciphertext, (Bytes{0, 0, 0}));
  EXPECT_TRUE(first.ChannelID.empty());
}

TEST_F(WsClientSession, AcknowledgesOnTheNextTickAndNeverARefusedEnvelope) {
  refuse_tag_ = 2;
  StartConnected(BaseConfig());
  Bytes e1 = DepositForAlice(1);
  Bytes e2 = DepositForAlice(2);
  Bytes e3 = DepositForAlice(3);
  ASSERT_TRUE(envelopes_.WaitSize(3));
  Sync();
  EXPECT_TRUE(Acks(AliceFrames()).empty()) << "acknowledged before the tick";

  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(Milliseconds(100));
  ASSERT_TRUE(hub_->WaitFrames(alice_, alice_dev_, [](const auto& f) { return !Acks(f).empty(); }));
  auto acks = Acks(AliceFrames());
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0], (std::vector<Bytes>{e1, e3}));

  // Later ticks never acknowledge the refused one.
  for (int i = 0; i < 5; ++i) clock_.Advance(Milliseconds(100));
  Sync();
  EXPECT_EQ(Acks(AliceFrames()).size(), 1u);
  auto mailbox = hub_->Mailbox(alice_, alice_dev_);
  ASSERT_EQ(mailbox.size(), 1u);
  EXPECT_EQ(mailbox[0].msg_id, e2);
}

// With OnEnvelopes the envelopes come in bursts, in frame order, never past a frame whose own
// callback runs; each envelope of a burst is acknowledged only if it was taken in.
TEST_F(WsClientSession, BurstsKeepFrameOrderAndAcknowledgeWhatWasTaken) {
  constexpr uint8_t kRefused = 5;
  std::vector<Bytes> ids;
  for (uint8_t tag = 0; tag < 12; ++tag) ids.push_back(DepositForAlice(tag));
  Log<std::string> log;
  std::atomic<size_t> largest{0};
  Config cfg = BaseConfig();
  cfg.OnEnvelope = nullptr;
  cfg.OnEnvelopes = [&](const Context&, std::span<const Envelope> burst) {
    largest = std::max(largest.load(), burst.size());
    std::vector<bool> taken;
    for (const Envelope& e : burst) {
      log.Add(Sprintf("envelope %d", e.Ciphertext.at(0)));
      taken.push_back(e.Ciphertext.at(0) != kRefused);
    }
    if (burst.size() > 1) taken.pop_back();  // a short answer: the last one counts as refused
    return taken;
  };
  cfg.OnCheckMail = [&](const Context&) {
    events_.Add("mail");
    log.Add("mail");
  };
  StartConnected(cfg);
  ASSERT_TRUE(log.WaitSize(12));
  ids.push_back(DepositForAlice(20));
  ASSERT_TRUE(hub_->Push(alice_, alice_dev_, MailNudge()));
  ids.push_back(DepositForAlice(21));
  ASSERT_TRUE(log.WaitSize(15));
  std::vector<std::string> want;
  for (int tag = 0; tag < 12; ++tag) want.push_back(Sprintf("envelope %d", tag));
  want.insert(want.end(), {"envelope 20", "mail", "envelope 21"});
  EXPECT_EQ(log.Items(), want);
  EXPECT_LE(largest.load(), 128u);

  Sync();
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(Milliseconds(100));
  ASSERT_TRUE(hub_->WaitFrames(alice_, alice_dev_, [](const auto& f) { return !Acks(f).empty(); }));
  auto acks = Acks(AliceFrames());
  ASSERT_EQ(acks.size(), 1u);
  // Acknowledged: every envelope taken in, in order of arrival; what is left waits in the
  // mailbox. Which ones a short answer left out depends on how the bursts fell.
  std::vector<Bytes> left;
  for (const auto& e : hub_->Mailbox(alice_, alice_dev_)) left.push_back(e.msg_id);
  std::vector<Bytes> merged;
  std::merge(acks[0].begin(), acks[0].end(), left.begin(), left.end(), std::back_inserter(merged),
             [&](const Bytes& x, const Bytes& y) {
               return std::find(ids.begin(), ids.end(), x) < std::find(ids.begin(), ids.end(), y);
             });
  EXPECT_EQ(merged, ids);
  EXPECT_TRUE(std::find(left.begin(), left.end(), ids[kRefused]) != left.end());
  EXPECT_TRUE(std::find(acks[0].begin(), acks[0].end(), ids[kRefused]) == acks[0].end());
  EXPECT_TRUE(std::find(acks[0].begin(), acks[0].end(), ids[0]) != acks[0].end());
  StopClient();
}

TEST_F(WsClientSession, UnacknowledgedEnvelopesComeAgainAfterADrop) {
  refuse_tag_ = 2;
  StartConnected(BaseConfig());
  Bytes refused = DepositForAlice(2);
  Bytes unflushed = DepositForAlice(4);  // taken, but the session ends before the tick
  ASSERT_TRUE(envelopes_.WaitSize(2));
  Sync();
  hub_->Drop(alice_, alice_dev_);
  ASSERT_NO_FATAL_FAILURE(Reconnect(2, 2));
  ASSERT_TRUE(WaitState(3, true));

  ASSERT_TRUE(welcomes_.WaitSize(2));
  EXPECT_EQ(welcomes_.Items()[1].PendingMessages, 2u);
  ASSERT_TRUE(envelopes_.WaitSize(4));
  auto got = envelopes_.Items();
  EXPECT_EQ(got[2].MsgID, refused);
  EXPECT_EQ(got[3].MsgID, unflushed);

  Sync();
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(Milliseconds(100));
  ASSERT_TRUE(hub_->WaitFrames(alice_, alice_dev_, [](const auto& f) { return !Acks(f).empty(); }));
  auto frames = AliceFrames();
  auto acks = Acks(frames);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0], (std::vector<Bytes>{unflushed}));  // the refused one is still refused
  for (const auto& r : frames) {
    if (r.frame.ack()) {
      EXPECT_EQ(r.connection, 2u);  // nothing of session 1 leaked into 2
    }
  }
}

TEST_F(WsClientSession, DroppedConnectionFailsEveryPendingSend) {
  StartConnected(BaseConfig());
  hub_->SetSendHook(
      [](const chatserver::Caller&,
         const parleyd::SendMessage&) -> std::optional<std::vector<parleyd::ServerFrame>> {
        return std::vector<parleyd::ServerFrame>{};
      });
  constexpr int kSends = 3;
  std::vector<std::optional<Result<Receipt>>> got(kSends);
  std::vector<std::thread> senders;
  for (int i = 0; i < kSends; ++i) {
    senders.emplace_back([&, i] {
      got[i] = client_->Send(Context::Background(), ToBob(static_cast<uint8_t>(i + 1)));
    });
  }
  ASSERT_TRUE(
      hub_->WaitFrames(alice_, alice_dev_, [](const auto& f) { return CountSends(f) == kSends; }));
  hub_->Drop(alice_, alice_dev_);
  for (auto& t : senders) t.join();
  for (int i = 0; i < kSends; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(got[i] && !*got[i]);
    EXPECT_TRUE(Is(got[i]->error(), ErrNotConnected));
  }
  ASSERT_TRUE(WaitState(2, false));
  EXPECT_TRUE(states_.Items()[1].err);

  // A waiter arriving now waits for the next session.
  std::atomic<bool> connected{false};
  std::thread waiter([&] {
    EXPECT_TRUE(client_->WaitConnected(Context::Background()));
    connected = true;
  });
  EXPECT_FALSE(client_->Connected());
  ASSERT_NO_FATAL_FAILURE(Reconnect(2, 2));
  waiter.join();
  EXPECT_TRUE(connected);
  hub_->SetSendHook(nullptr);
  EXPECT_TRUE(client_->Send(Context::Background(), ToBob(9)));
}

TEST_F(WsClientSession, StalledWriteEndsTheSession) {
  Config cfg = BaseConfig();
  cfg.SendTimeout = Seconds(24 * 3600);
  StartConnected(cfg);
  hub_->StallReads(alice_, alice_dev_, true);
  // More than the loopback socket buffers take in while the server reads nothing, so that a
  // write blocks.
  constexpr int kSends = 32;
  Log<Result<Receipt>> got;
  std::vector<std::thread> senders;
  for (int i = 0; i < kSends; ++i) {
    senders.emplace_back([&, i] {
      Outgoing out = ToBob(1);
      out.Ciphertext = Fill(512 << 10, static_cast<uint8_t>(i));
      got.Add(client_->Send(Context::Background(), out));
    });
  }
  // While a write is in flight the timers are: the tick, one per send and the write's deadline.
  // Writes that still complete stop their deadline; the one that blocks keeps it, and the
  // advance makes it expire.
  for (int round = 0; round < 100 && got.Size() == 0; ++round) {
    if (clock_.WaitForTimers(kSends + 2) && got.Size() == 0) {
      clock_.Advance(Seconds(15));
      got.WaitSize(kSends);  // at once, unless that write had just finished
    }
  }
  for (auto& t : senders) t.join();
  ASSERT_EQ(got.Size(), static_cast<size_t>(kSends));
  for (const auto& r : got.Items()) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrNotConnected)) << r.error();
  }
  ASSERT_TRUE(WaitState(2, false));
  auto err = states_.Items()[1].err;
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(*err, ErrDeadlineExceeded)) << *err;
  EXPECT_EQ(err->Text().rfind("wsclient: write: ", 0), 0u) << *err;
  hub_->StallReads(alice_, alice_dev_, false);
}

TEST_F(WsClientSession, EventsReachTheirCallbacks) {
  Log<std::string> log;
  Config cfg = BaseConfig();
  auto text = [](const Bytes& b) { return std::string(AsString(b)); };
  cfg.OnEpochChanged = [&](const Context&, const Bytes& ch, int32_t epoch) {
    log.Add(Sprintf("epoch %s %d", text(ch), epoch));
  };
  cfg.OnHuddleChanged = [&](const Context&, const Bytes& ch, bool active,
                            const std::vector<std::string>& ids) {
    std::string joined;
    for (const auto& id : ids) joined += id + ";";
    log.Add(Sprintf("huddle %s %v %s", text(ch), active, joined));
  };
  cfg.OnCheckDocuments = [&](const Context&) { log.Add("documents"); };
  cfg.OnCheckMail = [&](const Context&) {
    events_.Add("mail");
    log.Add("mail");
  };
  cfg.OnHuddleInvite = [&](const Context&, const Bytes& ch, const Bytes& from) {
    log.Add(Sprintf("invite %s %s", text(ch), text(from)));
  };
  cfg.OnBackupsChanged = [&](const Context&) { log.Add("backups"); };
  StartConnected(cfg);

  using parleyd::SystemEvent;
  std::vector<SystemEvent> events = {
      {parleyd::ClosedByNewer{}},
      {},  // no case
      {parleyd::ChannelEpochChanged{ToBytes("ch1"), -5}},
      {parleyd::HuddleChanged{ToBytes("ch2"), true, {"u1.a", "u2.b"}}},
      {parleyd::CheckDocuments{}},
      {parleyd::HuddleInvite{ToBytes("ch3"), ToBytes("bob")}},
      {parleyd::BackupsChanged{}},
      {parleyd::CheckMail{}},
  };
  for (const auto& e : events) ASSERT_TRUE(hub_->Push(alice_, alice_dev_, EventFrame(e)));
  parleyd::ServerFrame pong;
  pong.payload = parleyd::Pong{5};
  ASSERT_TRUE(hub_->Push(alice_, alice_dev_, pong));
  ASSERT_TRUE(hub_->Push(alice_, alice_dev_, parleyd::ServerFrame{}));
  ASSERT_TRUE(log.WaitSize(6));
  // A last nudge: everything pushed before it has been handled once it is logged.
  ASSERT_TRUE(hub_->Push(alice_, alice_dev_, MailNudge()));
  ASSERT_TRUE(log.WaitSize(7));
  EXPECT_EQ(log.Items(),
            (std::vector<std::string>{"epoch ch1 -5", "huddle ch2 true u1.a;u2.b;", "documents",
                                      "invite ch3 bob", "backups", "mail", "mail"}));
  EXPECT_TRUE(client_->Connected());
  StopClient();
}

TEST_F(WsClientSession, EventsWithoutCallbacksAreIgnored) {
  Config cfg = BaseConfig();
  cfg.OnWelcome = nullptr;
  cfg.OnCheckMail = nullptr;
  Start(cfg);
  ASSERT_TRUE(client_->WaitConnected(Context::Background()));
  ASSERT_TRUE(hub_->WaitConnections(alice_, alice_dev_, 1));
  for (parleyd::SystemEvent e : std::vector<parleyd::SystemEvent>{{parleyd::ChannelEpochChanged{}},
                                                                  {parleyd::HuddleChanged{}},
                                                                  {parleyd::CheckDocuments{}},
                                                                  {parleyd::CheckMail{}},
                                                                  {parleyd::HuddleInvite{}},
                                                                  {parleyd::BackupsChanged{}}}) {
    ASSERT_TRUE(hub_->Push(alice_, alice_dev_, EventFrame(e)));
  }
  DepositForAlice(1);
  ASSERT_TRUE(envelopes_.WaitSize(1));
  EXPECT_TRUE(client_->Connected());
  EXPECT_EQ(states_.Size(), 1u);
}

TEST_F(WsClientSession, WelcomeCarriesTheServersCounts) {
  DepositForAlice(1);
  DepositForAlice(2);
  StartConnected(BaseConfig());
  Welcome w = welcomes_.Items()[0];
  EXPECT_EQ(w.OneTimePreKeysRemaining, 0u);
  EXPECT_TRUE(w.PreKeysLow);
  EXPECT_EQ(w.PendingMessages, 2u);
  EXPECT_GT(w.ServerTime, FromUnixMillis(0));
}

TEST_F(WsClientSession, MessageSizeLimitAndUnreadableMessages) {
  StartConnected(BaseConfig());
  // An envelope frame of exactly 131072 bytes is read.
  parleyd::ServerFrame frame;
  parleyd::EnvelopeIn env;
  env.msg_id = {1};
  frame.payload = env;
  std::string exact;
  for (size_t n = 131072 - 32; n <= 131072; ++n) {
    std::get<parleyd::EnvelopeIn>(frame.payload).ciphertext = Fill(n, 7);
    auto bytes = parleyd::Encode(frame).value();
    if (bytes.size() == 131072) exact = std::string(AsString(bytes));
  }
  ASSERT_EQ(exact.size(), 131072u);
  ASSERT_TRUE(hub_->PushMessage(alice_, alice_dev_, exact, true));
  ASSERT_TRUE(envelopes_.WaitSize(1));

  // Text messages, undecodable binary messages and frames without a case are dropped quietly.
  ASSERT_TRUE(hub_->PushMessage(alice_, alice_dev_, "hello", false));
  ASSERT_TRUE(hub_->PushMessage(alice_, alice_dev_, "\xff\xff\xff", true));
  Sync();
  EXPECT_EQ(states_.Size(), 1u);
  EXPECT_TRUE(client_->Connected());

  struct Case {
    const char* name;
    std::function<bool()> push;
  };
  std::vector<Case> cases = {
      {"one byte over the limit",
       [&] { return hub_->PushMessage(alice_, alice_dev_, std::string(131073, 'x'), true); }},
      {"reserved opcode",
       [&] { return hub_->PushWire(alice_, alice_dev_, std::string("\x83\x00", 2)); }},
      {"masked server frame",
       [&] {
         return hub_->PushWire(alice_, alice_dev_, std::string("\x82\x81\x01\x02\x03\x04\x05", 7));
       }},
  };
  size_t states = 1;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(cases[i].push());
    ASSERT_TRUE(WaitState(states + 1, false));
    auto err = states_.Items()[states].err;
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text().rfind("wsclient: read: ", 0), 0u) << *err;
    ASSERT_NO_FATAL_FAILURE(Reconnect(states + 1, i + 2));
    ASSERT_TRUE(WaitState(states + 2, true));
    states += 2;
  }
}

TEST_F(WsClientSession, DialFailuresAreReported) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string prefix;
  };
  std::vector<Case> cases = {
      {"refused token",
       [](Config& c) {
         c.Token = [](const Context&) -> Result<std::string> { return std::string("garbage"); };
       },
       "wsclient: dial: 401 Unauthorized: "},
      {"nothing listening", [](Config& c) { c.URL = "ws://127.0.0.1:1/v1/ws"; },
       "wsclient: dial: Connection refused"},
      {"unsupported scheme", [](Config& c) { c.URL = "http://127.0.0.1:1/v1/ws"; },
       "wsclient: dial: unsupported URL scheme \"http\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Config cfg = BaseConfig();
    c.change(cfg);
    Start(cfg);
    ASSERT_TRUE(states_.WaitSize(1));
    auto s = states_.Items()[0];
    EXPECT_FALSE(s.connected);
    ASSERT_TRUE(s.err);
    EXPECT_EQ(s.err->Text().rfind(c.prefix, 0), 0u) << *s.err;
    EXPECT_FALSE(client_->Connected());
  }
}

TEST_F(WsClientSession, CloseEndsTheSessionForGood) {
  std::atomic<int> tokens{0};
  Config cfg = BaseConfig();
  auto source = alice_key_->TokenSource(alice_, alice_dev_);
  cfg.Token = [&, source](const Context& ctx) {
    ++tokens;
    return source(ctx);
  };
  StartConnected(cfg);
  client_->Close();
  // The session is over when Close returns.
  EXPECT_FALSE(client_->Connected());
  EXPECT_TRUE(hub_->WaitDisconnected(alice_, alice_dev_));
  size_t seen = envelopes_.Size();
  DepositForAlice(1);
  EXPECT_TRUE(Is(client_->Send(Context::Background(), ToBob(1)).error(), ErrClosed));
  EXPECT_TRUE(Is(client_->WaitConnected(Context::Background()).error(), ErrClosed));

  // Run goes on, each attempt failing with ErrClosed, with no token and no connection.
  ASSERT_TRUE(WaitState(2, false));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(Milliseconds(750));
  ASSERT_TRUE(WaitState(3, false));
  auto err = states_.Items()[2].err;
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(*err, ErrClosed));
  EXPECT_EQ(tokens.load(), 1);
  EXPECT_EQ(hub_->Connections(alice_, alice_dev_), 1u);
  EXPECT_EQ(envelopes_.Size(), seen);
  client_->Close();
  StopClient();
}

TEST_F(WsClientSession, CloseFromInsideACallback) {
  Config cfg = BaseConfig();
  cfg.OnCheckMail = [this](const Context&) {
    client_->Close();
    events_.Add("closed");
  };
  StartConnected(cfg);
  ASSERT_TRUE(hub_->Push(alice_, alice_dev_, MailNudge()));
  ASSERT_TRUE(events_.WaitSize(1));
  ASSERT_TRUE(WaitState(2, false));
  EXPECT_TRUE(hub_->WaitDisconnected(alice_, alice_dev_));
  EXPECT_TRUE(Is(client_->Send(Context::Background(), ToBob(1)).error(), ErrClosed));
}

}  // namespace
}  // namespace vostrel::wsclient
