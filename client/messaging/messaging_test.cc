// The messaging engine with real Signal engines and real account stores, against the project's
// test chat server on loopback. Receive-path tests mostly seal envelopes with one device's
// engine, put them into another device's queue and run drain passes by hand; the rest run the
// engine with its frame client.
#include "client/messaging/messaging.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "base/testing/eventually.h"
#include "client/chatapi/client.h"
#include "client/crypto/libsignal/engine.h"
#include "client/messaging/testing/access.h"
#include "client/messaging/testing/device.h"
#include "client/messaging/testing/log.h"
#include "client/messaging/testing/running.h"
#include "client/payload/payload.h"
#include "tests/chatserver/server.h"
#include "tests/chatserver/ws_server.h"

namespace vostrel::messaging {
namespace {

using msgtest::Device;
using msgtest::Log;
using msgtest::Running;
using Access = Client::Access;
using Code = parleyd::ServerError::Code;

// A fixed instant from which the tests build server times as small offsets. Since the queue orders
// rows by server time first, kT0 + 1 ms before kT0 + 2 ms sets the delivery order by hand,
// independent of the real clock and of how fast a test runs.
const TimePoint kT0 = FromUnixMillis(1'700'000'000'000);

// What a receiver saw. OnMessage refuses while `refuse` is positive, and every message that
// `refuse_if` holds for.
struct Inbox {
  Log<Message> offers;    // every call of OnMessage
  Log<Message> messages;  // the calls that took the message
  Log<UndecryptableError> undecryptable;
  // The same drops are kept twice: here with the error's text, for comparing with the failure text
  // stored in the row, and in dropped_errors with the error itself, so that a test can match it
  // with Is.
  Log<std::pair<Message, std::string>> dropped;
  Log<std::pair<Message, Error>> dropped_errors;
  // Counts down by one for each refused offer. It is atomic because a test may set it while a
  // running engine is calling Take from another thread.
  std::atomic<int> refuse{0};
  // Asked before `refuse` is looked at, so a message turned away here doesn't use up one of the
  // counted refusals.
  std::function<bool(const Message&)> refuse_if;
  // Runs inside the callback, after the decision to accept but before the message enters
  // `messages`. A hook therefore sees the other logs as they stood when this message was handed
  // over.
  std::function<void()> during_take;

  // Every call is recorded in offers first, then may be refused, and only an accepted one reaches
  // messages. With refuse = 1 and a single queued message, two passes leave two offers and one
  // message, which is how the tests tell a repeated offer from a repeated delivery.
  Result<> Take(const Message& m) {
    offers.Add(m);
    if (refuse_if && refuse_if(m)) return Error("receiver: never this one");
    if (refuse > 0) {
      --refuse;
      return Error("receiver: not now");
    }
    if (during_take) during_take();
    messages.Add(m);
    return Ok();
  }
};

// A Signal engine that passes every call to a real one, and can be told to report a missing
// session from Encrypt.
class ForwardingEngine final : public crypto::TxEngine {
 public:
  // The inner engine is borrowed, not owned: it belongs to a Device, which must outlive this
  // wrapper. The wrapper in turn must outlive the client whose configuration points at it.
  explicit ForwardingEngine(crypto::TxEngine* inner) : inner_(inner) {}
  // The number of coming encryptions to fail with ErrNoSession. Encrypt and EncryptWith draw on
  // the same count, so a test needn't know which of the two the client picks. A value of 2 fails
  // two attempts in a row and lets the third through.
  std::atomic<int> encrypt_reports_no_session{0};
  // Runs after DecryptWith of the inner engine succeeded, on the store it was given; an error
  // it returns is the decryption's (whatever the inner engine wrote stays written).
  std::function<Result<>(const Context&, crypto::Store*, const crypto::Address&, const Bytes&)>
      after_decrypt;

  Result<> Close(const Context& ctx) override { return inner_->Close(ctx); }
  Result<Bytes> Decrypt(const Context& ctx, const crypto::Address& a,
                        const crypto::Message& m) override {
    return inner_->Decrypt(ctx, a, m);
  }
  Result<Bytes> DecryptWith(const Context& ctx, crypto::Store* s, const crypto::Address& a,
                            const crypto::Message& m) override {
    // The inner engine runs first, so by the time the hook is called its session changes are
    // already written to the store it was given. An error from the hook then looks like a
    // decryption that failed halfway, and only a rollback by the caller can take those writes
    // back.
    auto plaintext = inner_->DecryptWith(ctx, s, a, m);
    if (plaintext && after_decrypt) VOSTREL_RETURN_IF_ERROR(after_decrypt(ctx, s, a, *plaintext));
    return plaintext;
  }
  Result<crypto::Message> Encrypt(const Context& ctx, const crypto::Address& a,
                                  std::span<const uint8_t> p) override {
    // Tested before the inner engine is called, so a simulated failure doesn't advance the real
    // session. The retry that follows starts from unchanged state.
    if (encrypt_reports_no_session > 0) {
      --encrypt_reports_no_session;
      return crypto::ErrNoSession;
    }
    return inner_->Encrypt(ctx, a, p);
  }
  Result<crypto::Message> EncryptWith(const Context& ctx, crypto::Store* s,
                                      const crypto::Address& a,
                                      std::span<const uint8_t> p) override {
    // Same rule as in Encrypt, for encryptions that work on a store handed in by the caller.
    if (encrypt_reports_no_session > 0) {
      --encrypt_reports_no_session;
      return crypto::ErrNoSession;
    }
    return inner_->EncryptWith(ctx, s, a, p);
  }
  Result<crypto::PublishedPreKeys> GeneratePreKeys(const Context& ctx, int o, int k) override {
    return inner_->GeneratePreKeys(ctx, o, k);
  }
  Result<bool> HasSession(const Context& ctx, const crypto::Address& a) override {
    return inner_->HasSession(ctx, a);
  }
  Result<Bytes> Identity(const Context& ctx) override { return inner_->Identity(ctx); }
  Result<> ProcessPreKeyBundle(const Context& ctx, const crypto::Address& a,
                               const crypto::PreKeyBundle& b) override {
    return inner_->ProcessPreKeyBundle(ctx, a, b);
  }
  Result<uint32_t> RegistrationID(const Context& ctx) override {
    return inner_->RegistrationID(ctx);
  }
  Result<Bytes> SignWithIdentity(const Context& ctx, std::span<const uint8_t> m) override {
    return inner_->SignWithIdentity(ctx, m);
  }
  Result<bool> VerifyIdentitySignature(const Context& ctx, std::span<const uint8_t> k,
                                       std::span<const uint8_t> m,
                                       std::span<const uint8_t> s) override {
    return inner_->VerifyIdentitySignature(ctx, k, m, s);
  }

 private:
  crypto::TxEngine* inner_;
};

// Each test gets its own chat server on loopback, so accounts, mailboxes, request logs and
// injected failures don't carry over from one test to the next. The helpers below either build
// accounts and clients, fill and inspect a device's local queue, or read what a device wrote to
// the server.
class MessagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = chatserver::Server::Start();
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so the bodies can use
    // server_ without checking it.
    ASSERT_TRUE(s) << s.error();
    server_ = std::move(*s);
  }

  // Signing up twice with the same email yields two devices of one user; the multi-device tests
  // rely on that. A failed sign-up is recorded as a test failure and returns null, so callers have
  // to check the pointer before they use it.
  std::unique_ptr<Device> SignUp(const std::string& email, int one_time_prekeys = 20,
                                 store::Options store_options = {}) {
    auto d = Device::SignUp(
        ctx_, {.ServerURL = server_->URL(),
               .Email = email,
               .MailedCode = [this](const std::string& e) { return server_->MailedCode(e); },
               .OneTimePreKeys = one_time_prekeys,
               .StoreOptions = store_options});
    // EXPECT and not ASSERT, because the fatal GoogleTest macros need a function that returns
    // void. The same holds for the other helpers here that return a value.
    EXPECT_TRUE(d) << d.error();
    return d ? std::move(*d) : nullptr;
  }

  // A workspace with a channel whose members are these users, in this order.
  Uuid Channel(const std::vector<std::string>& users) {
    std::vector<std::pair<std::string, int16_t>> members;
    for (const auto& u : users) members.emplace_back(u, 3);
    // The random part of the name keeps workspaces apart when one test seeds more than one.
    // Workspace and channel are put straight into the server's state, not created through a
    // client.
    std::string ws = server_->SeedWorkspace("Team", "team-" + Uuid::New().String(), members);
    return *Uuid::Parse(server_->SeedChannel(ws, 1, "general", users));
  }

  // Builds the configuration of a client whose three callbacks all write into inbox. Tests adjust
  // the returned copy, for instance its Engine or DeliveryAttempts, before they pass it to
  // NewClient.
  Config Receiving(const Device& d, Inbox& inbox) {
    Config cfg =
        d.MessagingConfig([&inbox](const Context&, const Message& m) { return inbox.Take(m); });
    cfg.OnUndecryptable = [&inbox](const Context&, const UndecryptableError& e) {
      inbox.undecryptable.Add(e);
    };
    cfg.OnMessageDropped = [&inbox](const Context&, const Message& m, const Error& err) {
      inbox.dropped.Add({m, err.Text()});
      inbox.dropped_errors.Add({m, err});
    };
    return cfg;
  }

  // Client::New validates the configuration, so a null result here goes with a recorded failure
  // that carries the reason.
  std::unique_ptr<Client> NewClient(Config cfg) {
    auto c = Client::New(std::move(cfg));
    EXPECT_TRUE(c) << c.error();
    return c ? std::move(*c) : nullptr;
  }

  // A client for sealing and sending from d, whose receiver drops everything.
  std::unique_ptr<Client> Sender(const Device& d) {
    // The receiver returns Ok for whatever it gets, so such a client never holds its own queue up
    // with a refusal.
    return NewClient(d.MessagingConfig([](const Context&, const Message&) { return Ok(); }));
  }

  // Alice's sending client and Bob's receiving one, which hands what it opens to inbox; adjust,
  // if given, changes the receiver's configuration first. The receiver is null if any of it
  // failed.
  struct Pair {
    // Members are destroyed in reverse order, so both clients go before the devices whose engines
    // and stores they use. Keep the devices first if this struct changes; the tests unpack it by
    // position, in this order.
    std::unique_ptr<Device> alice, bob;
    std::unique_ptr<Client> sender, receiver;
  };
  Pair AliceToBob(Inbox& inbox, const std::function<void(Config&)>& adjust = nullptr) {
    Pair p;
    p.alice = SignUp("alice@example.com");
    p.bob = SignUp("bob@example.com");
    // Each step that fails returns the pair as it stands, with the receiver still null. The
    // receiver is made last, so a test that finds it non-null may use the other three members as
    // well.
    if (!p.alice || !p.bob) return p;
    p.sender = Sender(*p.alice);
    if (!p.sender) return p;
    Config cfg = Receiving(*p.bob, inbox);
    if (adjust) adjust(cfg);
    p.receiver = NewClient(std::move(cfg));
    return p;
  }

  // An envelope as d's queue would hold it: `text` sealed by `from` for `to`.
  store::Envelope Sealed(Client& from, const crypto::Address& to, std::string_view text, uint8_t id,
                         TimePoint at, const std::string& channel = "") {
    // Sealing uses the sender's real session: the first call for a peer fetches a pre-key bundle
    // from the server and builds the session, and later calls advance it. The order of calls is
    // thus the order of the sender's messages, whatever id and time the envelope gets.
    auto m = from.SealFor(ctx_, to, AsBytes(text));
    EXPECT_TRUE(m) << m.error();
    store::Envelope e;
    // The id is one byte repeated sixteen times. Id 1 is the row that the SQL triggers below
    // address as X'01010101010101010101010101010101', and the same byte passed to Row finds it
    // again.
    e.MsgID = Bytes(16, id);
    e.From = from.config().Self;
    e.ChannelID = channel;
    if (m) {
      e.SignalType = m->Type;
      e.Ciphertext = m->Ciphertext;
    }
    e.ServerTime = at;
    return e;
  }

  // Places the envelope directly in the device's local queue, as if it had arrived and been
  // stored. A failed ASSERT here ends only this helper: the test is marked failed, but the
  // caller's next line still runs.
  void Put(const Device& d, const store::Envelope& e) {
    auto r = d.DB().Envelopes().Put(ctx_, e);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(*r);
  }

  // Runs raw SQL on the device's own database. Tests use it to install triggers that make one
  // chosen write fail, to drop them again, or to damage a stored payload.
  void Exec(const Device& d, std::string_view sql) {
    auto r = d.DB().SQL().ExecContext(ctx_, sql);
    ASSERT_TRUE(r) << r.error();
  }

  // Rows per state; a state without rows has no key. Comparing with {{kDelivered, 3}} therefore
  // also asserts that nothing is queued, opened or dead-lettered, and an empty map means that the
  // table holds no envelope.
  std::map<store::State, int64_t> Counts(const Device& d) {
    auto c = d.DB().Envelopes().Counts(ctx_);
    EXPECT_TRUE(c) << c.error();
    return c ? *c : std::map<store::State, int64_t>{};
  }

  // Gives nullopt when the queue holds no row with this id, which is how tests see that an
  // envelope wasn't stored or that its tombstone was pruned. A failing lookup also gives nullopt,
  // but is recorded as a test failure.
  std::optional<store::Entry> Row(const Device& d, uint8_t id) {
    auto e = d.DB().Envelopes().Get(ctx_, Bytes(16, id));
    EXPECT_TRUE(e) << e.error();
    return e ? *e : std::nullopt;
  }

  // Counts bundle requests from all devices since the server started, including those made while
  // sealing. Tests take the count before and after a step and compare the difference.
  size_t BundleFetches() {
    size_t n = 0;
    for (const auto& r : server_->Requests()) n += r.route == "GET /v1/keys/{user}/{device}";
    return n;
  }

  chatserver::FrameHub& Hub() { return chatserver::WebSocketHub(*server_); }

  // The send frames a device wrote, oldest first.
  std::vector<parleyd::SendMessage> Sends(const crypto::Address& a) {
    // Reads the frames the hub recorded for the device, so it includes sends that a test's send
    // hook answered in the server's place. The list grows over the whole test; index i is the i-th
    // send since the start.
    std::vector<parleyd::SendMessage> out;
    for (const auto& r : Hub().Frames(a.UserID, a.DeviceID)) {
      if (const auto* s = r.frame.send()) out.push_back(*s);
    }
    return out;
  }

  // Whether any acknowledgement of the device names the id, and how often.
  size_t Acked(const crypto::Address& a, const Bytes& id) {
    // Counts the acknowledgements recorded up to now and doesn't wait. To prove that something was
    // not acknowledged, first wait for the acknowledgement of a later envelope and then call this.
    size_t n = 0;
    for (const auto& r : Hub().Frames(a.UserID, a.DeviceID)) {
      if (const auto* ack = r.frame.ack()) {
        for (const auto& m : ack->msg_ids) n += m == id;
      }
    }
    return n;
  }
  bool WaitAcked(const crypto::Address& a, const Bytes& id, size_t times = 1) {
    // Blocks until the device's frames name the id at least `times` times in total. Earlier
    // acknowledgements count too, so a redelivered envelope needs times = 2 to show that both
    // copies were answered.
    return Hub().WaitFrames(a.UserID, a.DeviceID, [&](const auto& frames) {
      size_t n = 0;
      for (const auto& r : frames) {
        if (const auto* ack = r.frame.ack()) {
          for (const auto& m : ack->msg_ids) n += m == id;
        }
      }
      return n >= times;
    });
  }

  // An envelope of the frame protocol carrying a sealed copy from `from`.
  parleyd::EnvelopeIn Wire(const store::Envelope& e) {
    // Converts a queue envelope into the form the server delivers. User and channel ids travel as
    // raw bytes instead of text, so they have to parse as UUIDs here. The envelope's ServerTime is
    // not carried over.
    parleyd::EnvelopeIn in;
    in.msg_id = e.MsgID;
    in.from_user_id = Uuid::Parse(e.From.UserID)->ToBytes();
    in.from_device_id = e.From.DeviceID;
    in.signal_type = e.SignalType;
    in.ciphertext = e.Ciphertext;
    // An envelope without a channel leaves the field empty; only a non-empty id is parsed.
    if (!e.ChannelID.empty()) in.channel_id = Uuid::Parse(e.ChannelID)->ToBytes();
    return in;
  }

  Context ctx_;
  std::unique_ptr<chatserver::Server> server_;
};

// ---- Construction ----------------------------------------------------------------------------

// An engine without DecryptWith.
class PlainEngine final : public crypto::Engine {
 public:
  // The bodies are mere stubs: what counts is that the class derives from crypto::Engine and not
  // from crypto::TxEngine, which is what New checks when a database is configured. Nearly all of
  // them return an error, so a test that came to depend on one would notice.
  Result<> Close(const Context&) override { return Ok(); }
  Result<Bytes> Decrypt(const Context&, const crypto::Address&, const crypto::Message&) override {
    return Error("unused");
  }
  Result<crypto::Message> Encrypt(const Context&, const crypto::Address&,
                                  std::span<const uint8_t>) override {
    return Error("unused");
  }
  Result<crypto::PublishedPreKeys> GeneratePreKeys(const Context&, int, int) override {
    return Error("unused");
  }
  Result<bool> HasSession(const Context&, const crypto::Address&) override { return false; }
  Result<Bytes> Identity(const Context&) override { return Error("unused"); }
  Result<> ProcessPreKeyBundle(const Context&, const crypto::Address&,
                               const crypto::PreKeyBundle&) override {
    return Error("unused");
  }
  Result<uint32_t> RegistrationID(const Context&) override { return Error("unused"); }
  Result<Bytes> SignWithIdentity(const Context&, std::span<const uint8_t>) override {
    return Error("unused");
  }
  Result<bool> VerifyIdentitySignature(const Context&, std::span<const uint8_t>,
                                       std::span<const uint8_t>,
                                       std::span<const uint8_t>) override {
    return false;
  }
};

TEST_F(MessagingTest, NewRefusesIncompleteConfigurationsInOrder) {
  auto bob = SignUp("bob@example.com");
  ASSERT_NE(bob, nullptr);
  // A complete configuration that the cases copy and then spoil, so one case can't influence the
  // next. It refers to Bob's engine and store, so bob has to stay alive for the whole test.
  const Config good = bob->MessagingConfig([](const Context&, const Message&) { return Ok(); });
  PlainEngine plain;

  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string want;
  };
  // The first case spoils two fields and expects the complaint about Engine, which pins down that
  // Engine is checked before API. The last two expect errors of the frame client, so New also
  // builds that client and passes its refusal on unchanged.
  std::vector<Case> cases = {
      {"engine and API missing",
       [](Config& c) {
         c.Engine = nullptr;
         c.API = nullptr;
       },
       "messaging: Engine is required"},
      {"API missing", [](Config& c) { c.API = nullptr; }, "messaging: API is required"},
      {"queue missing", [](Config& c) { c.Queue.reset(); }, "messaging: Queue is required"},
      {"device 0", [](Config& c) { c.Self.DeviceID = 0; }, "messaging: Self address is required"},
      {"no user id", [](Config& c) { c.Self.UserID.clear(); },
       "messaging: Self address is required"},
      {"no receiver", [](Config& c) { c.OnMessage = nullptr; }, "messaging: OnMessage is required"},
      {"database without a transactional engine", [&](Config& c) { c.Engine = &plain; },
       "messaging: DB is set but Engine does not implement crypto.TxEngine"},
      {"no WebSocket URL", [](Config& c) { c.WSURL.clear(); }, "wsclient: URL is required"},
      {"no token", [](Config& c) { c.Token = nullptr; }, "wsclient: Token is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = good;
    c.change(cfg);
    auto client = Client::New(cfg);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().Text(), c.want);
  }

  // Without a database any engine will do; zero durations take their defaults.
  Config plain_cfg = good;
  // The transactional engine is needed only to commit a decryption together with the queue row.
  // With DB null there is no shared transaction, so the plain engine that was refused above is
  // accepted here.
  plain_cfg.DB = nullptr;
  plain_cfg.Engine = &plain;
  auto client = Client::New(plain_cfg);
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ((*client)->config().RetryInterval, Seconds(30));
  // 2,592,000 seconds are 30 days of 86,400 seconds each.
  EXPECT_EQ((*client)->config().TombstoneTTL, Seconds(2'592'000));

  // Durations that aren't zero have to come through unchanged, so that the defaults don't override
  // a caller's choice.
  Config set = good;
  set.RetryInterval = Seconds(5);
  set.TombstoneTTL = Seconds(60);
  auto kept = Client::New(set);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ((*kept)->config().RetryInterval, Seconds(5));
  EXPECT_EQ((*kept)->config().TombstoneTTL, Seconds(60));
}

// ---- Receive path: drain passes --------------------------------------------------------------

TEST_F(MessagingTest, DeliversInQueueOrderOnceAndLeavesTombstones) {
  // The three messages are sealed as one, three last, but "two" and "three" share a server time
  // and "three" has the smaller id. Delivery thus runs one, three, two, which also makes the
  // session open a later message before an earlier one.
  Inbox inbox;
  auto [alice, bob, sender, receiver] = AliceToBob(inbox);
  ASSERT_NE(receiver, nullptr);
  Uuid channel = Uuid::New();

  // Put in reverse: the queue orders by server time, then by id.
  std::vector<store::Envelope> sealed = {
      Sealed(*sender, bob->Address(), "one", 3, kT0 + Milliseconds(1), channel.String()),
      Sealed(*sender, bob->Address(), "two", 2, kT0 + Milliseconds(2), channel.String()),
      Sealed(*sender, bob->Address(), "three", 1, kT0 + Milliseconds(2)),
  };
  // Inserting in reverse rules out that rows simply come back in insertion order.
  for (auto it = sealed.rbegin(); it != sealed.rend(); ++it) Put(*bob, *it);

  receiver->Drain(ctx_);
  receiver->Drain(ctx_);  // nothing left for a second pass

  auto got = inbox.messages.Items();
  ASSERT_EQ(got.size(), 3u);
  // Equal times go by id: 0x01.. before 0x02...
  std::vector<std::pair<std::string, uint8_t>> want = {{"one", 3}, {"three", 1}, {"two", 2}};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(AsString(got[i].Body), want[i].first);
    EXPECT_EQ(got[i].ServerMsgID, Bytes(16, want[i].second));
    EXPECT_EQ(got[i].From, alice->Address());
  }
  EXPECT_EQ(got[0].ChannelID, channel);
  EXPECT_EQ(got[0].SentAt, kT0 + Milliseconds(1));
  EXPECT_TRUE(got[1].ChannelID.IsZero());  // no channel on the envelope
  EXPECT_EQ(got[2].SentAt, kT0 + Milliseconds(2));

  // Delivered rows stay in the table as tombstones with their payload emptied. The id is what
  // remains useful: it lets a redelivered envelope be recognised until the tombstone is pruned.
  EXPECT_EQ(Counts(*bob), (std::map<store::State, int64_t>{{store::State::kDelivered, 3}}));
  auto row = Row(*bob, 2);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->Payload.empty());
  EXPECT_EQ(inbox.undecryptable.Size(), 0u);
}

TEST_F(MessagingTest, RefusedMessageIsOfferedAgainBeforeAnythingNewer) {
  Inbox inbox;
  auto [alice, bob, sender, receiver] = AliceToBob(inbox);
  ASSERT_NE(receiver, nullptr);

  Put(*bob, Sealed(*sender, bob->Address(), "A", 1, kT0 + Milliseconds(1)));
  Put(*bob, Sealed(*sender, bob->Address(), "B", 2, kT0 + Milliseconds(2)));
  Put(*bob, Sealed(*sender, bob->Address(), "C", 3, kT0 + Milliseconds(3)));

  // One refusal in total. The first pass offers A, is refused and stops; the second offers A, B
  // and C, which makes the four offers expected below.
  inbox.refuse = 1;
  receiver->Drain(ctx_);
  ASSERT_EQ(inbox.offers.Size(), 1u);
  EXPECT_EQ(inbox.messages.Size(), 0u);
  // A waits opened; B and C, opened in the same transaction, are not offered before it.
  EXPECT_EQ(Counts(*bob), (std::map<store::State, int64_t>{{store::State::kOpened, 3}}));

  // The second offer comes from the opened row, not from a new decryption: a Signal message key
  // works once, so the plaintext has to be stored when the envelope is first opened. Id, sender
  // and time must match those of the first offer for the receiver to recognise it.
  receiver->Drain(ctx_);
  auto offers = inbox.offers.Items();
  ASSERT_EQ(offers.size(), 4u);
  EXPECT_EQ(AsString(offers[1].Body), "A");
  EXPECT_EQ(offers[1].ServerMsgID, offers[0].ServerMsgID);
  EXPECT_EQ(offers[1].SentAt, offers[0].SentAt);
  EXPECT_EQ(offers[1].From, offers[0].From);
  EXPECT_EQ(AsString(offers[2].Body), "B");
  EXPECT_EQ(AsString(offers[3].Body), "C");
  EXPECT_EQ(Counts(*bob), (std::map<store::State, int64_t>{{store::State::kDelivered, 3}}));
}

TEST_F(MessagingTest, UnopenableEnvelopesBecomeDeadLettersAndThePassGoesOn) {
  auto alice = SignUp("alice@example.com");
  auto bob = SignUp("bob@example.com");
  ASSERT_TRUE(alice && bob);
  auto sender = Sender(*alice);
  ASSERT_NE(sender, nullptr);
  store::Envelope good = Sealed(*sender, bob->Address(), "good", 9, kT0 + Milliseconds(9));

  struct Case {
    const char* name;
    std::function<void(store::Envelope&)> spoil;
    std::string want_reason_prefix;
    bool exact;
  };
  // The texts for unknown signal types are the messaging layer's own and are compared in full. For
  // damaged ciphertext the wording after "libsignal: " comes from the library, so only the prefix
  // is checked.
  std::vector<Case> cases = {
      {"signal type 1", [](store::Envelope& e) { e.SignalType = 1; }, "unknown signal_type 1",
       true},
      {"signal type 7", [](store::Envelope& e) { e.SignalType = 7; }, "unknown signal_type 7",
       true},
      {"damaged ciphertext", [](store::Envelope& e) { e.Ciphertext = Bytes(40, 0x33); },
       "libsignal: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new account per case starts with an empty queue and no session with Alice, so both
    // envelopes are first-contact messages for it.
    auto fresh = SignUp(Uuid::New().String() + "@example.com");
    ASSERT_NE(fresh, nullptr);
    Inbox inbox;
    auto receiver = NewClient(Receiving(*fresh, inbox));
    auto from_alice = Sealed(*sender, fresh->Address(), "first", 1, kT0 + Milliseconds(1));
    c.spoil(from_alice);
    Put(*fresh, from_alice);
    // Alice hasn't heard back from this device, so under the Signal protocol her second message
    // still carries the pre-key data. It can open on its own although the first one, which would
    // have set up the session, was spoiled.
    Put(*fresh, Sealed(*sender, fresh->Address(), "second", 2, kT0 + Milliseconds(2)));

    receiver->Drain(ctx_);

    ASSERT_EQ(inbox.undecryptable.Size(), 1u);
    UndecryptableError u = inbox.undecryptable.Items()[0];
    EXPECT_EQ(u.From, alice->Address());
    EXPECT_EQ(u.MsgID, Bytes(16, 1));
    if (c.exact) {
      EXPECT_EQ(u.Reason.Text(), c.want_reason_prefix);
    } else {
      EXPECT_EQ(u.Reason.Text().rfind(c.want_reason_prefix, 0), 0u) << u.Reason.Text();
    }
    // The readable text names the peer as user.device followed by the reason, while the reason
    // alone is what the row keeps in Failure.
    EXPECT_EQ(u.Text(), Sprintf("messaging: undecryptable from %s.%d: %s", alice->Address().UserID,
                                alice->Address().DeviceID, u.Reason.Text()));
    Error as_error = u.ToError();
    EXPECT_EQ(as_error.Text(), u.Text());
    // The typed report survives the conversion to a general Error: As finds it again with its
    // fields, so an application that passes errors around can still get at the message id.
    ASSERT_NE(As<UndecryptableError>(as_error), nullptr);
    EXPECT_EQ(As<UndecryptableError>(as_error)->MsgID, u.MsgID);

    auto row = Row(*fresh, 1);
    ASSERT_TRUE(row);
    // The row becomes a dead letter: the reason is kept, the payload is cleared, and later passes
    // have nothing left to try.
    EXPECT_EQ(row->State, store::State::kUndecryptable);
    EXPECT_EQ(row->Failure, u.Reason.Text());
    EXPECT_TRUE(row->Payload.empty());

    ASSERT_EQ(inbox.messages.Size(), 1u);
    EXPECT_EQ(AsString(inbox.messages.Items()[0].Body), "second");
  }
}

// Envelopes opened together: one whose decryption fails in the middle leaves nothing of its
// own behind (its session step included, so it would still open), is reported after the
// messages before it and before those after it, and the others are delivered in order.
TEST_F(MessagingTest, FailedDecryptionAmongOthersLeavesNothingAndTheRestArrive) {
  auto alice = SignUp("alice@example.com");
  auto sender = Sender(*alice);
  ASSERT_NE(sender, nullptr);
  struct Case {
    const char* name;
    bool identity_change;  // otherwise a fault of the message
  } cases[] = {{"dead letter", false}, {"kept back for an identity change", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bob = SignUp(Uuid::New().String() + "@example.com");
    ASSERT_NE(bob, nullptr);
    // Wraps Bob's real engine, so A, C and D are truly decrypted and only B is made to fail. It is
    // declared before the receiver, which holds a pointer to it and is destroyed first.
    ForwardingEngine engine(&bob->Engine());
    // Fails B after the inner engine has already opened it and written the advanced session. If
    // the client kept those writes, B's message key would be spent and the later attempt to open B
    // would fail.
    engine.after_decrypt = [&](const Context& ctx, crypto::Store* s, const crypto::Address& from,
                               const Bytes& plaintext) -> Result<> {
      if (AsString(plaintext) != "B") return Ok();
      if (c.identity_change) {
        // Asks the store about a key that isn't the one saved for Alice, and then fails with the
        // library's wording. The case without this question has to end as a dead letter; the one
        // with it has to come out as ErrIdentityChanged.
        auto trusted =
            s->IsTrustedIdentity(ctx, from, Bytes(33, 0x05), crypto::kDirectionReceiving);
        if (!trusted) return std::move(trusted).error();
        return Error("libsignal: untrusted identity");
      }
      return Error("libsignal: invalid message");
    };
    Inbox inbox;
    // Holds, for each accepted message, how many failures had been reported by then. {0, 1, 1}
    // means that A came before the report on B, while C and D came after it: reports keep their
    // place in queue order.
    std::vector<size_t> reports_at_take;
    inbox.during_take = [&] { reports_at_take.push_back(inbox.undecryptable.Size()); };
    Config cfg = Receiving(*bob, inbox);
    cfg.Engine = &engine;
    auto receiver = NewClient(std::move(cfg));
    ASSERT_NE(receiver, nullptr);

    std::vector<store::Envelope> sealed;
    // The id doubles as the offset in milliseconds, so A to D are queued in the order in which
    // they were sealed. The envelopes are kept as well, since B's row loses its payload when it
    // becomes a dead letter.
    for (auto [text, id] :
         {std::pair<const char*, uint8_t>{"A", 1}, {"B", 2}, {"C", 3}, {"D", 4}}) {
      sealed.push_back(Sealed(*sender, bob->Address(), text, id, kT0 + Milliseconds(id)));
      Put(*bob, sealed.back());
    }
    receiver->Drain(ctx_);

    auto got = inbox.messages.Items();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(AsString(got[0].Body), "A");
    EXPECT_EQ(AsString(got[1].Body), "C");
    EXPECT_EQ(AsString(got[2].Body), "D");
    EXPECT_EQ(reports_at_take, (std::vector<size_t>{0, 1, 1}));
    ASSERT_EQ(inbox.undecryptable.Size(), 1u);
    const UndecryptableError u = inbox.undecryptable.Items()[0];
    EXPECT_EQ(u.MsgID, Bytes(16, 2));
    EXPECT_EQ(Is(u.Reason, ErrIdentityChanged), c.identity_change) << u.Reason;
    auto row = Row(*bob, 2);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->State, c.identity_change ? store::State::kQueued : store::State::kUndecryptable);

    // B's message key is still there: B opens now, and so does what Alice sends next.
    engine.after_decrypt = nullptr;
    if (c.identity_change) {
      receiver->Drain(ctx_);  // B, still queued, goes through now
    } else {
      // The dead letter can't go through the queue again, so the saved ciphertext is opened
      // directly. That it opens shows that the failed attempt used up neither the message key nor
      // the session step.
      auto opened = receiver->OpenFrom(
          ctx_, alice->Address(),
          crypto::Message{static_cast<crypto::CiphertextType>(sealed[1].SignalType),
                          sealed[1].Ciphertext});
      ASSERT_TRUE(opened) << opened.error();
      EXPECT_EQ(AsString(*opened), "B");
    }
    Put(*bob, Sealed(*sender, bob->Address(), "E", 5, kT0 + Milliseconds(5)));
    receiver->Drain(ctx_);
    got = inbox.messages.Items();
    // Three messages had arrived before. The identity case adds B from the queue and then E, which
    // makes five. In the other case OpenFrom returned B to the test without calling OnMessage, so
    // only E is added and the total is four.
    ASSERT_EQ(got.size(), c.identity_change ? 5u : 4u);
    if (c.identity_change) {
      EXPECT_EQ(AsString(got[3].Body), "B");
    }
    EXPECT_EQ(AsString(got.back().Body), "E");
    EXPECT_EQ(inbox.undecryptable.Size(), 1u);
  }
}

// A message refused in the middle of envelopes opened together stops the pass: the messages
// before it are marked delivered, it and the rest wait opened, and it comes first next time.
TEST_F(MessagingTest, RefusalAmongOthersStopsThePassAndKeepsTheRestOpened) {
  Inbox inbox;
  int refusals = 0;
  // Refuses B the first time and accepts it afterwards. The counter moves only when the body is B,
  // because && doesn't evaluate its right side otherwise.
  inbox.refuse_if = [&](const Message& m) { return AsString(m.Body) == "B" && refusals++ == 0; };
  auto [alice, bob, sender, receiver] = AliceToBob(inbox);
  ASSERT_NE(receiver, nullptr);
  for (auto [text, id] : {std::pair<const char*, uint8_t>{"A", 1}, {"B", 2}, {"C", 3}}) {
    Put(*bob, Sealed(*sender, bob->Address(), text, id, kT0 + Milliseconds(id)));
  }

  receiver->Drain(ctx_);
  // A was offered and taken, B offered and refused, C not offered at all. A's delivery is recorded
  // although the pass stopped early; otherwise the next pass would hand A over a second time.
  ASSERT_EQ(inbox.offers.Size(), 2u);
  ASSERT_EQ(inbox.messages.Size(), 1u);
  EXPECT_EQ(Counts(*bob), (std::map<store::State, int64_t>{{store::State::kDelivered, 1},
                                                           {store::State::kOpened, 2}}));

  receiver->Drain(ctx_);
  auto offers = inbox.offers.Items();
  // Two offers from each pass: A and B, then B and C. C being absent from the first pass is what
  // preserves the order across a refusal.
  ASSERT_EQ(offers.size(), 4u);
  EXPECT_EQ(AsString(offers[2].Body), "B");
  EXPECT_EQ(AsString(offers[3].Body), "C");
  EXPECT_EQ(inbox.messages.Size(), 3u);
  EXPECT_EQ(Counts(*bob), (std::map<store::State, int64_t>{{store::State::kDelivered, 3}}));
}

// A failing database is no fault of the message: the envelope stays queued, nobody is told it
// is undecryptable, and it is decrypted once the database works again.
TEST_F(MessagingTest, DatabaseFailureDuringDecryptionIsRetriedNeverDropped) {
  auto alice = SignUp("alice@example.com");
  auto sender = Sender(*alice);
  ASSERT_NE(sender, nullptr);

  struct Case {
    const char* name;
    const char* fail;     // SQL that makes the database fail
    const char* recover;  // SQL that mends it
  };
  // Each trigger aborts one write of the receive path: storing the session, deleting the used
  // pre-key, marking a row opened, or marking only the second row opened. Wherever the failure
  // falls, the outcome has to be the same: both envelopes still queued and no other trace.
  std::vector<Case> cases = {
      {"session write fails inside the decryption",
       "CREATE TRIGGER fail_session_insert BEFORE INSERT ON sessions BEGIN "
       "SELECT RAISE(ABORT, 'disk I/O error'); END; "
       "CREATE TRIGGER fail_session_update BEFORE UPDATE ON sessions BEGIN "
       "SELECT RAISE(ABORT, 'disk I/O error'); END",
       "DROP TRIGGER fail_session_insert; DROP TRIGGER fail_session_update"},
      {"pre-key removal fails inside the decryption",
       "CREATE TRIGGER fail_prekey BEFORE DELETE ON prekeys BEGIN "
       "SELECT RAISE(ABORT, 'database is locked'); END",
       "DROP TRIGGER fail_prekey"},
      {"queue row cannot be opened after the decryption",
       "CREATE TRIGGER fail_open BEFORE UPDATE ON envelopes WHEN NEW.state = 2 BEGIN "
       "SELECT RAISE(ABORT, 'disk full'); END",
       "DROP TRIGGER fail_open"},
      // The first envelope opened well; the transaction they share takes it back too.
      {"second queue row of the transaction cannot be opened",
       "CREATE TRIGGER fail_open BEFORE UPDATE ON envelopes "
       "WHEN NEW.state = 2 AND NEW.msg_id = X'02020202020202020202020202020202' BEGIN "
       "SELECT RAISE(ABORT, 'disk full'); END",
       "DROP TRIGGER fail_open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bob = SignUp(Uuid::New().String() + "@example.com");
    ASSERT_NE(bob, nullptr);
    Inbox inbox;
    auto receiver = NewClient(Receiving(*bob, inbox));
    // Opening a first message uses up one of Bob's one-time pre-keys. The count taken here reveals
    // whether a failed attempt gave it back.
    auto prekeys_before = bob->DB().Keys().PreKeyCount(ctx_);
    ASSERT_TRUE(prekeys_before);
    // "hello" is the first contact between the two, so opening it both creates a session row and
    // removes a pre-key. That is what makes the first two triggers fire.
    Put(*bob, Sealed(*sender, bob->Address(), "hello", 1, kT0));
    Put(*bob, Sealed(*sender, bob->Address(), "again", 2, kT0 + Milliseconds(1)));

    Exec(*bob, c.fail);
    // Two passes with the fault in place: a failed attempt must not count against the message, and
    // the second attempt has to fail as cleanly as the first.
    receiver->Drain(ctx_);
    receiver->Drain(ctx_);

    EXPECT_EQ(inbox.offers.Size(), 0u);
    EXPECT_EQ(inbox.undecryptable.Size(), 0u);
    EXPECT_EQ(Counts(*bob), (std::map<store::State, int64_t>{{store::State::kQueued, 2}}));
    // Everything the failed decryption wrote was rolled back with the queue row.
    EXPECT_EQ(*bob->Engine().HasSession(ctx_, alice->Address()), false);
    // If the pre-key stayed deleted while the envelope was still queued, the message could not be
    // opened any more once the database recovered. Both changes therefore have to succeed or fail
    // together.
    EXPECT_EQ(*bob->DB().Keys().PreKeyCount(ctx_), *prekeys_before);

    // With the trigger gone, an ordinary pass delivers both messages in order, with no special
    // recovery step in between.
    Exec(*bob, c.recover);
    receiver->Drain(ctx_);
    ASSERT_EQ(inbox.messages.Size(), 2u);
    EXPECT_EQ(AsString(inbox.messages.Items()[0].Body), "hello");
    EXPECT_EQ(AsString(inbox.messages.Items()[1].Body), "again");
    EXPECT_EQ(inbox.undecryptable.Size(), 0u);
  }
}

// A closed engine says nothing about the message either.
TEST_F(MessagingTest, ClosedEngineLeavesEnvelopesQueued) {
  Inbox inbox;
  auto [alice, bob, sender, receiver] = AliceToBob(inbox);
  ASSERT_NE(receiver, nullptr);
  Put(*bob, Sealed(*sender, bob->Address(), "hello", 1, kT0));

  // Closed only after the envelope was queued, so the pass finds work but no usable engine.
  // Marking the envelope undecryptable here would lose a message that a working engine can still
  // open.
  ASSERT_TRUE(bob->Engine().Close(ctx_));
  receiver->Drain(ctx_);

  EXPECT_EQ(inbox.undecryptable.Size(), 0u);
  EXPECT_EQ(Counts(*bob), (std::map<store::State, int64_t>{{store::State::kQueued, 1}}));
}

TEST_F(MessagingTest, PathWithoutDatabaseDropsAMessageItCannotRecord) {
  Inbox inbox;
  // Without DB the client can't commit the decryption and the queue row in one transaction. Once a
  // message has been decrypted its key is spent, so a failure to store the plaintext can't be
  // repaired by decrypting again.
  auto [alice, bob, sender, receiver] = AliceToBob(inbox, [](Config& cfg) { cfg.DB = nullptr; });
  ASSERT_NE(receiver, nullptr);
  Put(*bob, Sealed(*sender, bob->Address(), "lost", 1, kT0));
  Put(*bob, Sealed(*sender, bob->Address(), "kept", 2, kT0 + Milliseconds(1)));
  // The trigger blocks just one change: row 1 going to the opened state. The later update that
  // marks the same row undecryptable goes through, and so do the changes to row 2.
  Exec(*bob,
       "CREATE TRIGGER fail_open BEFORE UPDATE ON envelopes WHEN NEW.state = 2 AND "
       "NEW.msg_id = X'01010101010101010101010101010101' BEGIN "
       "SELECT RAISE(ABORT, 'disk full'); END");

  receiver->Drain(ctx_);

  ASSERT_EQ(inbox.dropped.Size(), 1u);
  // OnMessageDropped receives the decrypted message itself, which is the application's last chance
  // to see it. The reason it gets is the same text that the row records after "local store failed:
  // ".
  auto [message, reason] = inbox.dropped.Items()[0];
  EXPECT_EQ(AsString(message.Body), "lost");
  EXPECT_EQ(message.ServerMsgID, Bytes(16, 1));
  auto row = Row(*bob, 1);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->State, store::State::kUndecryptable);
  EXPECT_EQ(row->Failure, "local store failed: " + reason);
  // The pass stopped at the drop; the next one goes on.
  EXPECT_EQ(inbox.messages.Size(), 0u);
  receiver->Drain(ctx_);
  ASSERT_EQ(inbox.messages.Size(), 1u);
  EXPECT_EQ(AsString(inbox.messages.Items()[0].Body), "kept");
}

TEST_F(MessagingTest, OnePassDrainsPageAfterPage) {
  Inbox inbox;
  auto [alice, bob, sender, receiver] = AliceToBob(inbox);
  ASSERT_NE(receiver, nullptr);
  // The ids 0 to 129 fit in the single byte that Sealed repeats, and each message has its own
  // millisecond, so the order is fully determined. One call of Drain must deliver all 130, however
  // many the queue hands out at a time.
  for (int i = 0; i < 130; ++i) {
    Put(*bob, Sealed(*sender, bob->Address(), Sprintf("m%d", i), static_cast<uint8_t>(i),
                     kT0 + Milliseconds(i)));
  }

  receiver->Drain(ctx_);

  auto got = inbox.messages.Items();
  ASSERT_EQ(got.size(), 130u);
  for (int i = 0; i < 130; ++i) EXPECT_EQ(AsString(got[i].Body), Sprintf("m%d", i));
}

TEST_F(MessagingTest, DrainCalledByTheReceiverReturnsAtOnce) {
  Inbox inbox;
  auto [alice, bob, sender, receiver] = AliceToBob(inbox);
  ASSERT_NE(receiver, nullptr);
  // The receiver calls Drain while a pass is handing it a message. The inner call has to return
  // without waiting for the outer pass, which can't finish before this callback does, and without
  // offering anything itself.
  inbox.during_take = [&] { receiver->Drain(ctx_); };
  Put(*bob, Sealed(*sender, bob->Address(), "A", 1, kT0));
  Put(*bob, Sealed(*sender, bob->Address(), "B", 2, kT0 + Milliseconds(1)));

  receiver->Drain(ctx_);

  // Two offers for two messages: the nested calls neither offered A again nor delivered B out of
  // turn.
  EXPECT_EQ(inbox.offers.Size(), 2u);
  EXPECT_EQ(inbox.messages.Size(), 2u);
}

// A peer that comes back with a new identity key is reported in a form the application can act
// on.
TEST_F(MessagingTest, MessageUnderChangedIdentityIsReportedAsSuch) {
  Inbox inbox;
  auto [alice, bob, sender, receiver] = AliceToBob(inbox);
  ASSERT_NE(receiver, nullptr);
  // The first message makes Bob's store remember Alice's identity key. Without it there would be
  // no known key for the next message to conflict with.
  Put(*bob, Sealed(*sender, bob->Address(), "before", 1, kT0));
  receiver->Drain(ctx_);
  ASSERT_EQ(inbox.messages.Size(), 1u);

  // Alice's device starts over with a new identity under the same address.
  auto db = store::DB::Open(ctx_, ":memory:", AsBytes(msgtest::kPassphrase));
  ASSERT_TRUE(db) << db.error();
  auto identity = libsignal::GenerateIdentity();
  ASSERT_TRUE(identity);
  // A second store with its own identity stands in for a reinstalled device. Its engine is created
  // under Alice's old address, so to Bob the sender is the same and only the key differs.
  ASSERT_TRUE((*db)->Keys().SetIdentity(ctx_, identity->KeyPair, identity->RegistrationID));
  auto engine =
      libsignal::Engine::New(std::make_shared<store::KeyStore>((*db)->Keys()), alice->Address());
  ASSERT_TRUE(engine) << engine.error();
  // The bundle is fetched through Alice's existing account, since only the local keys were
  // replaced and her access to the server was not. The new engine then builds a fresh session, so
  // what Bob gets is a pre-key message under the new identity.
  auto bundle =
      alice->API().FetchPreKeyBundle(ctx_, bob->Address().UserID, bob->Address().DeviceID);
  ASSERT_TRUE(bundle) << bundle.error();
  ASSERT_TRUE((*engine)->ProcessPreKeyBundle(ctx_, bob->Address(), *bundle));
  auto sealed = (*engine)->Encrypt(ctx_, bob->Address(), AsBytes("after"));
  ASSERT_TRUE(sealed) << sealed.error();
  Put(*bob, store::Envelope{.MsgID = Bytes(16, 2),
                            .From = alice->Address(),
                            .SignalType = sealed->Type,
                            .Ciphertext = sealed->Ciphertext,
                            .ServerTime = kT0 + Milliseconds(1)});

  receiver->Drain(ctx_);

  ASSERT_EQ(inbox.undecryptable.Size(), 1u);
  UndecryptableError u = inbox.undecryptable.Items()[0];
  // The cause can be recognised both in the reason and in the report converted to an Error, so an
  // application can test for it in either form.
  EXPECT_TRUE(Is(u.Reason, ErrIdentityChanged)) << u.Reason;
  EXPECT_TRUE(Is(u.ToError(), ErrIdentityChanged));
  const auto* changed = As<IdentityChanged>(u.ToError());
  ASSERT_NE(changed, nullptr);
  // The error carries the peer and the new key, the two values the application needs to save the
  // key if it decides to trust it.
  EXPECT_EQ(changed->Peer, alice->Address());
  EXPECT_EQ(changed->IdentityKey, identity->KeyPair.PublicKey);
  (void)(*engine)->Close(ctx_);
}

// The message of a peer whose identity key changed waits, queued as it came, until the
// application has decided; once it stores the new key, the next pass delivers the message.
// Messages of other peers go on meanwhile, and the application is told once, not every pass.
TEST_F(MessagingTest, MessageUnderChangedIdentityWaitsForTrustAndThenArrives) {
  auto alice = SignUp("alice@example.com");
  auto bob = SignUp("bob@example.com");
  auto carol = SignUp("carol@example.com");
  ASSERT_TRUE(alice && bob && carol);
  auto sender = Sender(*alice);
  auto from_carol = Sender(*carol);
  // The inbox is declared after the devices but before the receiver, so the callbacks can refer to
  // it until the receiver is gone.
  Inbox inbox;
  auto receiver = NewClient(Receiving(*bob, inbox));
  ASSERT_TRUE(sender && from_carol && receiver);
  Put(*bob, Sealed(*sender, bob->Address(), "before", 1, kT0));
  receiver->Drain(ctx_);
  ASSERT_EQ(inbox.messages.Size(), 1u);

  // Alice's device starts over with a new identity under the same address.
  auto db = store::DB::Open(ctx_, ":memory:", AsBytes(msgtest::kPassphrase));
  ASSERT_TRUE(db) << db.error();
  auto identity = libsignal::GenerateIdentity();
  ASSERT_TRUE(identity);
  ASSERT_TRUE((*db)->Keys().SetIdentity(ctx_, identity->KeyPair, identity->RegistrationID));
  auto engine =
      libsignal::Engine::New(std::make_shared<store::KeyStore>((*db)->Keys()), alice->Address());
  ASSERT_TRUE(engine) << engine.error();
  auto bundle =
      alice->API().FetchPreKeyBundle(ctx_, bob->Address().UserID, bob->Address().DeviceID);
  ASSERT_TRUE(bundle) << bundle.error();
  ASSERT_TRUE((*engine)->ProcessPreKeyBundle(ctx_, bob->Address(), *bundle));
  // Two messages are sealed under the new identity, because each held envelope has to be reported
  // once and both have to arrive in order after the decision.
  for (auto [text, id] : {std::pair<const char*, uint8_t>{"after", 2}, {"after again", 3}}) {
    auto sealed = (*engine)->Encrypt(ctx_, bob->Address(), AsBytes(text));
    ASSERT_TRUE(sealed) << sealed.error();
    Put(*bob, store::Envelope{.MsgID = Bytes(16, id),
                              .From = alice->Address(),
                              .SignalType = sealed->Type,
                              .Ciphertext = sealed->Ciphertext,
                              .ServerTime = kT0 + Milliseconds(id)});
  }
  // Carol's message is queued behind both held ones. It shows that waiting for a decision about
  // one peer doesn't block the others.
  Put(*bob, Sealed(*from_carol, bob->Address(), "carol", 4, kT0 + Milliseconds(4)));

  // The second pass meets the same two held envelopes again. The count of two below, instead of
  // four, shows that a repeated pass doesn't repeat the reports.
  receiver->Drain(ctx_);
  receiver->Drain(ctx_);

  // Told once of each, with what it takes to trust the new key; Carol's message went through.
  ASSERT_EQ(inbox.undecryptable.Size(), 2u);
  for (const auto& u : inbox.undecryptable.Items()) {
    EXPECT_TRUE(Is(u.Reason, ErrIdentityChanged)) << u.Reason;
    const auto* changed = As<IdentityChanged>(u.ToError());
    ASSERT_NE(changed, nullptr);
    EXPECT_EQ(changed->IdentityKey, identity->KeyPair.PublicKey);
  }
  ASSERT_EQ(inbox.messages.Size(), 2u);
  EXPECT_EQ(AsString(inbox.messages.Items()[1].Body), "carol");
  auto held = Row(*bob, 2);
  ASSERT_TRUE(held);
  // Unlike a dead letter, a held envelope stays queued and keeps its ciphertext, without which it
  // couldn't be decrypted after the key is trusted.
  EXPECT_EQ(held->State, store::State::kQueued);
  EXPECT_FALSE(held->Payload.empty());

  const auto* changed = As<IdentityChanged>(inbox.undecryptable.Items()[0].ToError());
  ASSERT_NE(changed, nullptr);
  // This is the application's decision: it stores the reported key for the peer. No call on the
  // client is needed; the next pass finds the new key in the store and tries the held envelopes
  // again.
  ASSERT_TRUE(bob->DB().Keys().SaveIdentity(ctx_, changed->Peer, changed->IdentityKey));
  receiver->Drain(ctx_);

  auto got = inbox.messages.Items();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(AsString(got[2].Body), "after");
  EXPECT_EQ(AsString(got[3].Body), "after again");
  EXPECT_EQ(got[2].From, alice->Address());
  EXPECT_EQ(inbox.undecryptable.Size(), 2u);
  // All four rows are delivered: "before", the two held messages and Carol's.
  EXPECT_EQ(Counts(*bob), (std::map<store::State, int64_t>{{store::State::kDelivered, 4}}));
  (void)(*engine)->Close(ctx_);
}

// A row whose stored payload no longer opens is set aside by the queue; the application hears
// of it like any other envelope that will never become a message, and the pass goes on.
TEST_F(MessagingTest, RowsSetAsideByTheQueueAreReported) {
  auto alice = SignUp("alice@example.com");
  auto sender = Sender(*alice);
  ASSERT_NE(sender, nullptr);
  struct Case {
    const char* name;
    bool opened;  // damaged after it was opened (and refused once)
    std::string want_prefix;
  };
  std::vector<Case> cases = {
      {"queued row", false, "stored queued payload does not open: "},
      {"opened row", true, "stored opened payload does not open: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bob = SignUp(Uuid::New().String() + "@example.com");
    ASSERT_NE(bob, nullptr);
    Inbox inbox;
    auto receiver = NewClient(Receiving(*bob, inbox));
    Put(*bob, Sealed(*sender, bob->Address(), "damaged", 1, kT0));
    Put(*bob, Sealed(*sender, bob->Address(), "fine", 2, kT0 + Milliseconds(1)));
    // The refusal leaves row 1 opened, and row 2 was opened in the same pass. Both cases therefore
    // copy a payload between rows of the same state, and the failure comes from the row label
    // alone.
    if (c.opened) {
      inbox.refuse = 1;
      receiver->Drain(ctx_);
      ASSERT_EQ(Row(*bob, 1)->State, store::State::kOpened);
    }
    // A payload copied from the other row does not open under this row's label.
    Exec(*bob,
         "UPDATE envelopes SET payload = (SELECT payload FROM envelopes WHERE "
         "msg_id = X'02020202020202020202020202020202') "
         "WHERE msg_id = X'01010101010101010101010101010101'");

    receiver->Drain(ctx_);

    ASSERT_EQ(inbox.undecryptable.Size(), 1u);
    UndecryptableError u = inbox.undecryptable.Items()[0];
    EXPECT_EQ(u.From, alice->Address());
    EXPECT_EQ(u.MsgID, Bytes(16, 1));
    // The text says in which state the payload was damaged. What follows the colon is the detail
    // of the failure, so only the beginning is compared.
    EXPECT_EQ(u.Reason.Text().rfind(c.want_prefix, 0), 0u) << u.Reason;
    auto row = Row(*bob, 1);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->State, store::State::kUndecryptable);
    EXPECT_EQ(row->Failure, u.Reason.Text());
    // The damaged row comes first in the queue, yet "fine" arrives in the same pass, so setting a
    // row aside doesn't stop the pass.
    ASSERT_EQ(inbox.messages.Size(), 1u);
    EXPECT_EQ(AsString(inbox.messages.Items()[0].Body), "fine");
  }
}

// A message the receiver refuses every time is set aside after DeliveryAttempts offers and
// handed to OnMessageDropped; the messages behind it then go through.
TEST_F(MessagingTest, MessageRefusedEveryTimeIsSetAsideAndTheRestGoOn) {
  Inbox inbox;
  // Refused by content and without a limit, unlike the counted `refuse`, so that only the attempt
  // limit can end the offers.
  inbox.refuse_if = [](const Message& m) { return AsString(m.Body) == "poison"; };
  auto [alice, bob, sender, receiver] =
      AliceToBob(inbox, [](Config& cfg) { cfg.DeliveryAttempts = 3; });
  ASSERT_NE(receiver, nullptr);
  Put(*bob, Sealed(*sender, bob->Address(), "poison", 1, kT0));
  Put(*bob, Sealed(*sender, bob->Address(), "next", 2, kT0 + Milliseconds(1)));

  // Each pass offers the poisoned message once and stops there, so after two passes there are two
  // offers, and "next" hasn't been offered yet. That is still below the limit of three, so nothing
  // is dropped.
  receiver->Drain(ctx_);
  receiver->Drain(ctx_);
  EXPECT_EQ(inbox.offers.Size(), 2u);
  EXPECT_EQ(inbox.messages.Size(), 0u);
  EXPECT_EQ(inbox.dropped.Size(), 0u);

  // This pass makes the third offer, gives the message up and carries on to "next" without waiting
  // for another pass. That brings the total to four offers.
  receiver->Drain(ctx_);  // the third refusal

  ASSERT_EQ(inbox.dropped_errors.Size(), 1u);
  auto [message, err] = inbox.dropped_errors.Items()[0];
  EXPECT_EQ(AsString(message.Body), "poison");
  EXPECT_EQ(message.ServerMsgID, Bytes(16, 1));
  EXPECT_EQ(message.From, alice->Address());
  EXPECT_TRUE(Is(err, ErrDeliveryRefused)) << err;
  // The text combines the sentinel's wording, the number of offers and the receiver's last error,
  // and the row keeps the same text in Failure. Is still recognises ErrDeliveryRefused underneath.
  EXPECT_EQ(err.Text(),
            "messaging: receiver refused the message too often after 3 offers: receiver: never "
            "this one");
  auto row = Row(*bob, 1);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->State, store::State::kUndecryptable);
  EXPECT_EQ(row->Failure, err.Text());
  EXPECT_TRUE(row->Payload.empty());
  ASSERT_EQ(inbox.messages.Size(), 1u);
  EXPECT_EQ(AsString(inbox.messages.Items()[0].Body), "next");

  receiver->Drain(ctx_);
  EXPECT_EQ(inbox.offers.Size(), 4u);  // poison three times, next once
  // A further pass must not report the drop again.
  EXPECT_EQ(inbox.dropped.Size(), 1u);
}

// ---- Receive path: the running engine --------------------------------------------------------

TEST_F(MessagingTest, UnusableEnvelopesAreReportedAndAcknowledgedButNeverQueued) {
  auto alice = SignUp("alice@example.com");
  auto bob = SignUp("bob@example.com");
  ASSERT_TRUE(alice && bob);
  Inbox inbox;
  Running receiver(NewClient(Receiving(*bob, inbox)), ctx_);
  ASSERT_TRUE(receiver->WaitConnected(ctx_));
  Bytes alice_id = Uuid::Parse(alice->Address().UserID)->ToBytes();

  struct Case {
    const char* name;
    parleyd::EnvelopeIn envelope;
    crypto::Address want_from;
    std::string want_text;
  };
  // When the sender's id doesn't parse or its device is 0, the report carries an empty address,
  // printed as ".0", instead of half of one. In the last case the sender is valid and only the
  // channel is malformed, so the full address is given.
  std::vector<Case> cases = {
      {"15-byte sender",
       {.msg_id = Bytes(16, 1),
        .from_user_id = Bytes(15, 7),
        .from_device_id = 1,
        .signal_type = 3,
        .ciphertext = Bytes(8, 1)},
       {},
       "messaging: undecryptable from .0: invalid from_user_id: invalid UUID (got 15 bytes)"},
      {"no sender device",
       {.msg_id = Bytes(16, 2),
        .from_user_id = alice_id,
        .from_device_id = 0,
        .signal_type = 3,
        .ciphertext = Bytes(8, 1)},
       {},
       "messaging: undecryptable from .0: envelope has no from_device_id"},
      {"5-byte channel",
       {.msg_id = Bytes(16, 3),
        .from_user_id = alice_id,
        .from_device_id = alice->Address().DeviceID,
        .signal_type = 3,
        .ciphertext = Bytes(8, 1),
        .channel_id = Bytes(5, 9)},
       alice->Address(),
       Sprintf("messaging: undecryptable from %s.%d: invalid channel id: invalid UUID (got 5 "
               "bytes)",
               alice->Address().UserID, alice->Address().DeviceID)},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // Deposited one at a time, each after the previous report and acknowledgement were seen, so
    // entry i of the log belongs to case i.
    Hub().Deposit(bob->Address().UserID, bob->Address().DeviceID, c.envelope);
    ASSERT_TRUE(inbox.undecryptable.WaitSize(i + 1));
    UndecryptableError u = inbox.undecryptable.Items()[i];
    EXPECT_EQ(u.From, c.want_from);
    EXPECT_EQ(u.MsgID, c.envelope.msg_id);
    EXPECT_EQ(u.Text(), c.want_text);
    // Such an envelope won't get better by being sent again. Acknowledging it keeps the server
    // from delivering it over and over.
    EXPECT_TRUE(WaitAcked(bob->Address(), c.envelope.msg_id));
  }
  // No row of any kind, not even a dead letter: these envelopes were turned away before they
  // reached the queue.
  EXPECT_TRUE(Counts(*bob).empty());
  EXPECT_EQ(inbox.offers.Size(), 0u);
}

TEST_F(MessagingTest, RedeliveredEnvelopeReachesTheReceiverOnce) {
  auto alice = SignUp("alice@example.com");
  auto bob = SignUp("bob@example.com");
  ASSERT_TRUE(alice && bob);
  auto sender = Sender(*alice);
  ASSERT_NE(sender, nullptr);
  Inbox inbox;
  Running receiver(NewClient(Receiving(*bob, inbox)), ctx_);
  ASSERT_TRUE(receiver->WaitConnected(ctx_));

  // The copies share one message id, and that id is what marks the second as a repeat.
  auto once = Wire(Sealed(*sender, bob->Address(), "once", 1, kT0));
  auto next = Wire(Sealed(*sender, bob->Address(), "next", 2, kT0));
  Hub().Deposit(bob->Address().UserID, bob->Address().DeviceID, once);
  Hub().Deposit(bob->Address().UserID, bob->Address().DeviceID, once);
  // Deposited last as a marker: once "next" has been received, the repeated copy has been dealt
  // with too, and a second offer of "once" would show up in the log.
  Hub().Deposit(bob->Address().UserID, bob->Address().DeviceID, next);

  ASSERT_TRUE(inbox.messages.WaitSize(2));
  // The repeat has to be acknowledged as well although it isn't delivered again; otherwise the
  // server would keep it in the mailbox.
  EXPECT_TRUE(WaitAcked(bob->Address(), once.msg_id, 2));
  EXPECT_TRUE(WaitAcked(bob->Address(), next.msg_id, 1));
  auto got = inbox.offers.Items();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(AsString(got[0].Body), "once");
  EXPECT_EQ(AsString(got[1].Body), "next");
}

TEST_F(MessagingTest, EnvelopeThatCannotBeQueuedIsNotAcknowledged) {
  auto alice = SignUp("alice@example.com");
  auto bob = SignUp("bob@example.com");
  ASSERT_TRUE(alice && bob);
  auto sender = Sender(*alice);
  ASSERT_NE(sender, nullptr);
  // Only the insert of id 1 fails, so the other envelope shows that the connection and the queue
  // still work.
  Exec(*bob,
       "CREATE TRIGGER fail_put BEFORE INSERT ON envelopes WHEN "
       "NEW.msg_id = X'01010101010101010101010101010101' BEGIN "
       "SELECT RAISE(ABORT, 'disk full'); END");
  Inbox inbox;
  Running receiver(NewClient(Receiving(*bob, inbox)), ctx_);
  ASSERT_TRUE(receiver->WaitConnected(ctx_));

  auto refused = Wire(Sealed(*sender, bob->Address(), "refused", 1, kT0));
  auto taken = Wire(Sealed(*sender, bob->Address(), "taken", 2, kT0));
  Hub().Deposit(bob->Address().UserID, bob->Address().DeviceID, refused);
  Hub().Deposit(bob->Address().UserID, bob->Address().DeviceID, taken);

  ASSERT_TRUE(inbox.messages.WaitSize(1));
  // "taken" was deposited after "refused", so its acknowledgement marks the point at which a count
  // of zero for the earlier one means something.
  ASSERT_TRUE(WaitAcked(bob->Address(), taken.msg_id));
  EXPECT_EQ(Acked(bob->Address(), refused.msg_id), 0u);
  // The unacknowledged envelope is still in the server's mailbox, so it isn't lost: the server can
  // deliver it again later. Acknowledging before the row is stored would break this.
  auto mailbox = Hub().Mailbox(bob->Address().UserID, bob->Address().DeviceID);
  ASSERT_EQ(mailbox.size(), 1u);
  EXPECT_EQ(mailbox[0].msg_id, refused.msg_id);
  EXPECT_EQ(inbox.undecryptable.Size(), 0u);
  EXPECT_FALSE(Row(*bob, 1));
}

// A burst is queued in one go; an envelope the store refuses is left unacknowledged without
// holding up the others of its burst, and unusable ones are reported and acknowledged.
TEST_F(MessagingTest, BurstIsQueuedTogetherAndOneRefusedRowHoldsUpNothing) {
  auto alice = SignUp("alice@example.com");
  auto bob = SignUp("bob@example.com");
  ASSERT_TRUE(alice && bob);
  auto sender = Sender(*alice);
  ASSERT_NE(sender, nullptr);
  // Fails the insert of id 9 alone, which the last case places between two envelopes that can be
  // stored.
  Exec(*bob,
       "CREATE TRIGGER fail_put BEFORE INSERT ON envelopes WHEN "
       "NEW.msg_id = X'09090909090909090909090909090909' BEGIN "
       "SELECT RAISE(ABORT, 'disk full'); END");
  Inbox inbox;
  auto receiver = NewClient(Receiving(*bob, inbox));
  ASSERT_NE(receiver, nullptr);
  // Builds the frame client's form of an envelope. Wire leaves out the server time, so it is set
  // here from the id, which makes queue order the same as id order.
  auto envelope = [&](uint8_t id) {
    parleyd::EnvelopeIn w = Wire(Sealed(*sender, bob->Address(), Sprintf("m%d", id), id, kT0));
    return wsclient::Envelope{.MsgID = w.msg_id,
                              .FromUserID = w.from_user_id,
                              .FromDeviceID = w.from_device_id,
                              .SignalType = w.signal_type,
                              .Ciphertext = w.ciphertext,
                              .ServerTime = kT0 + Milliseconds(id)};
  };
  // One envelope has a sender id of the wrong length but a usable message id, so it can be
  // reported and acknowledged. The other has no message id, so there is nothing to acknowledge it
  // by.
  wsclient::Envelope no_sender = envelope(4);
  no_sender.FromUserID = Bytes(15, 7);
  wsclient::Envelope no_id = envelope(6);
  no_id.MsgID.clear();

  struct Case {
    const char* name;
    std::vector<wsclient::Envelope> burst;
    std::vector<bool> want_taken;
    std::vector<uint8_t> want_queued;  // rows queued by the end of the case
  };
  // The wanted flags follow the burst's order, and true means that the envelope may be
  // acknowledged. A repeat and an unusable envelope give true, one without an id or one the store
  // refuses gives false. The queued ids add up over the cases, because they share one receiver: 1
  // and 2 first, then 3 and 5 with them.
  const std::vector<Case> cases = {
      {"all usable, one twice",
       {envelope(1), envelope(2), envelope(1)},
       {true, true, true},
       {1, 2}},
      {"an unusable one among them",
       {envelope(3), no_sender, envelope(5)},
       {true, true, true},
       {1, 2, 3, 5}},
      {"one without an id", {no_id, envelope(7)}, {false, true}, {1, 2, 3, 5, 7}},
      {"one the store refuses",
       {envelope(8), envelope(9), envelope(10)},
       {true, false, true},
       {1, 2, 3, 5, 7, 8, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls the burst handler directly, with no connection and no drain loop running, so the rows
    // stay queued and can be inspected between cases.
    EXPECT_EQ(Client::Access::HandleEnvelopes(*receiver, ctx_, c.burst), c.want_taken);
    std::vector<uint8_t> queued;
    for (uint8_t id = 1; id <= 10; ++id) {
      if (auto row = Row(*bob, id); row && row->State == store::State::kQueued) {
        queued.push_back(id);
      }
    }
    EXPECT_EQ(queued, c.want_queued);
  }
  // Only the envelope with the bad sender is reported. The one without an id and the one the store
  // refused are not reported as undecryptable.
  ASSERT_EQ(inbox.undecryptable.Size(), 1u);
  EXPECT_EQ(inbox.undecryptable.Items()[0].MsgID, no_sender.MsgID);

  // The queued rows are what a pass delivers, in queue order.
  receiver->Drain(ctx_);
  std::vector<std::string> bodies;
  for (const Message& m : inbox.offers.Items()) bodies.emplace_back(AsString(m.Body));
  EXPECT_EQ(bodies, (std::vector<std::string>{"m1", "m2", "m3", "m5", "m7", "m8", "m10"}));
}

// The drain loop retries a refused delivery on its timer and prunes old tombstones.
TEST_F(MessagingTest, TimerRetriesRefusedDeliveryAndPrunesTombstones) {
  FakeClock clock;
  auto alice = SignUp("alice@example.com");
  auto bob = SignUp("bob@example.com", 20, store::Options{.clock = &clock});
  ASSERT_TRUE(alice && bob);
  auto sender = Sender(*alice);
  ASSERT_NE(sender, nullptr);
  Inbox inbox;
  Config cfg = Receiving(*bob, inbox);
  // Retry interval and tombstone lifetime are equal, so a tombstone made during one tick becomes
  // due exactly at the next.
  cfg.RetryInterval = Seconds(30);
  cfg.TombstoneTTL = Seconds(30);
  Put(*bob, Sealed(*sender, bob->Address(), "A", 1, kT0));
  Put(*bob, Sealed(*sender, bob->Address(), "Z", 3, kT0 + Milliseconds(1)));
  inbox.refuse = 1;

  // Only the drain's timer and the store run on the fake clock: the frame client keeps real
  // time, so that no advance can overtake a frame write or an acknowledgement in flight.
  cfg.TimerClock = &clock;
  Running receiver(NewClient(cfg), ctx_);
  ASSERT_TRUE(receiver->WaitConnected(ctx_));
  // The refused offer of A. Waiting for it makes sure that the first pass has used the refusal
  // before the clock moves.
  ASSERT_TRUE(inbox.offers.WaitSize(1));  // the first pass, at once
  EXPECT_EQ(inbox.messages.Size(), 0u);

  // The first tick offers A again; taken now, it leaves a tombstone. The marks of A and Z
  // commit at the end of this tick's pass, so the tombstone's time is that of this tick: the
  // clock moves on only once they have.
  clock.Advance(Seconds(30));
  ASSERT_TRUE(inbox.messages.WaitSize(2));
  EXPECT_EQ(AsString(inbox.messages.Items()[0].Body), "A");
  EXPECT_EQ(AsString(inbox.messages.Items()[1].Body), "Z");
  // Being handed a message and having its row marked are separate moments. Advancing the clock
  // before the marks are committed would give the tombstones a later time, and they wouldn't be
  // due at the next tick.
  ASSERT_TRUE(testkit::Eventually([&] {
    return Counts(*bob) == std::map<store::State, int64_t>{{store::State::kDelivered, 2}};
  }));
  EXPECT_TRUE(Row(*bob, 1));

  // The second tick finds the tombstone as old as its time to live and prunes it after its
  // pass. B, refused once, is taken only by the third tick's pass, which begins after that
  // pruning: so once B is taken, the tombstone must be gone.
  clock.Advance(Seconds(30));
  // Set before B is deposited, so that B's first offer is the one refused. Neither A nor Z can use
  // it up, since both are already delivered.
  inbox.refuse = 1;
  Hub().Deposit(bob->Address().UserID, bob->Address().DeviceID,
                Wire(Sealed(*sender, bob->Address(), "B", 2, kT0)));
  // The four offers are A refused, A taken, Z taken and B refused. Only then does the next advance
  // make B's retry due.
  ASSERT_TRUE(inbox.offers.WaitSize(4));
  clock.Advance(Seconds(30));
  ASSERT_TRUE(inbox.messages.WaitSize(3));
  EXPECT_EQ(AsString(inbox.messages.Items()[2].Body), "B");
  EXPECT_FALSE(Row(*bob, 1));
}

// Close ends Run and a pass in progress: it waits for the callback that is running, and no
// callback runs after it has returned, though envelopes are still queued.
TEST_F(MessagingTest, CloseWaitsForTheRunningCallbackAndThenNoneRuns) {
  auto alice = SignUp("alice@example.com");
  auto bob = SignUp("bob@example.com");
  ASSERT_TRUE(alice && bob);
  auto sender = Sender(*alice);
  ASSERT_NE(sender, nullptr);
  Put(*bob, Sealed(*sender, bob->Address(), "A", 1, kT0));
  Put(*bob, Sealed(*sender, bob->Address(), "B", 2, kT0 + Milliseconds(1)));

  // OnMessage holds on until Close ends the run (and with it the context it was handed).
  Event entered;
  std::atomic<bool> returned{false};
  std::atomic<int> calls{0};
  // Blocks until its context is cancelled. Close therefore has to cancel the run before it waits
  // for the callback; the other way round, each would wait for the other.
  Config cfg = bob->MessagingConfig([&](const Context& c, const Message&) -> Result<> {
    ++calls;
    entered.Set();
    c.Wait();
    returned = true;
    return Ok();
  });
  cfg.OnUndecryptable = [&](const Context&, const UndecryptableError&) { ++calls; };
  auto client = NewClient(cfg);
  ASSERT_NE(client, nullptr);
  Result<> run_result = Ok();
  // Run blocks until the client is closed, so it gets its own thread. Its result is read only
  // after the join.
  std::thread run([&] { run_result = client->Run(ctx_); });
  ASSERT_TRUE(entered.Wait(ctx_));

  EXPECT_TRUE(client->Close());
  // The flag is set as the callback's last act before returning, so finding it true here proves
  // that Close waited.
  EXPECT_TRUE(returned) << "Close returned while OnMessage was running";
  run.join();  // Close ended Run
  EXPECT_TRUE(Is(run_result.error(), ErrCanceled)) << run_result.error();

  client->Drain(ctx_);
  // The three-byte sender id would normally lead to an OnUndecryptable call, which would raise the
  // count. After Close the envelope is handled without any callback.
  ASSERT_TRUE(
      Access::HandleEnvelope(*client, ctx_, {.MsgID = Bytes(16, 9), .FromUserID = Bytes(3, 1)}));
  // The single call is the one for A. B, the later Drain and the malformed envelope added none.
  EXPECT_EQ(calls, 1);
  // Opened in one transaction with A, but never handed over.
  EXPECT_EQ(Row(*bob, 2)->State, store::State::kOpened);
  // A closed client can't be started again: Run fails with ErrClosed at once, unlike the cancelled
  // run above, which ended with ErrCanceled.
  auto again = client->Run(ctx_);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrClosed)) << again.error();
  EXPECT_TRUE(client->Close());  // idempotent
}

// Close called by the receiver itself returns at once, and Run ends after it.
TEST_F(MessagingTest, CloseFromInsideTheReceiverDoesNotWaitForItself) {
  auto alice = SignUp("alice@example.com");
  auto bob = SignUp("bob@example.com");
  ASSERT_TRUE(alice && bob);
  auto sender = Sender(*alice);
  ASSERT_NE(sender, nullptr);
  Put(*bob, Sealed(*sender, bob->Address(), "A", 1, kT0));
  Put(*bob, Sealed(*sender, bob->Address(), "B", 2, kT0 + Milliseconds(1)));
  // The callback needs the client, which doesn't exist until the configuration holding that
  // callback has been used. The pointer is filled in afterwards, before Run can call the callback.
  Client* self = nullptr;
  std::atomic<int> calls{0};
  // Starts as an error, so the check at the end fails if the callback was never reached.
  Result<> closed = Error("not called");
  auto client = NewClient(bob->MessagingConfig([&](const Context&, const Message&) -> Result<> {
    ++calls;
    closed = self->Close();
    return Ok();
  }));
  ASSERT_NE(client, nullptr);
  self = client.get();

  auto ran = client->Run(ctx_);  // ends once Close is called

  EXPECT_TRUE(Is(ran.error(), ErrCanceled)) << ran.error();
  EXPECT_TRUE(closed) << closed.error();
  // B was queued behind A but isn't handed over, because the receiver closed the client while it
  // was handling A.
  EXPECT_EQ(calls, 1);
}

// A log record sink that tests can wait on.
class WaitableSink final : public log::Sink {
 public:
  void Write(const log::Record& r) override { records.Add(r); }
  Log<log::Record> records;
};

// Failures in the background reach the log, tagged with the component.
TEST_F(MessagingTest, BackgroundFailuresAreLogged) {
  auto alice = SignUp("alice@example.com");
  auto sender = Sender(*alice);
  ASSERT_NE(sender, nullptr);
  struct Case {
    const char* name;
    std::function<void(Device&)> spoil;
    std::string want_message;
  };
  // The cases break the three steps of a top-up: generating keys, uploading the one-time pre-keys,
  // uploading the kyber pre-keys. Each injected server failure is good for one request.
  std::vector<Case> cases = {
      {"pre-key generation fails", [&](Device& d) { ASSERT_TRUE(d.Engine().Close(ctx_)); },
       "pre-key top-up: generate"},
      {"one-time pre-key upload fails",
       [&](Device&) { server_->FailNext("POST /v1/keys/onetime", 1, 503, R"({"error":"busy"})"); },
       "pre-key top-up: upload one-time pre-keys"},
      {"kyber pre-key upload fails",
       [&](Device&) {
         server_->FailNext("POST /v1/keys/kyber/onetime", 1, 503, R"({"error":"busy"})");
       },
       "pre-key top-up: upload kyber pre-keys"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Five one-time pre-keys are below the low mark of ten, so the server's welcome starts a
    // top-up. The fault is introduced only after sign-up, so that it doesn't hit the uploads made
    // while signing up.
    auto bob = SignUp(Uuid::New().String() + "@example.com", 5);
    ASSERT_NE(bob, nullptr);
    c.spoil(*bob);
    auto sink = std::make_shared<WaitableSink>();
    Inbox inbox;
    Config cfg = Receiving(*bob, inbox);
    cfg.PreKeyTopUp = 4;
    cfg.Log = log::Logger(sink);
    Running receiver(NewClient(cfg), ctx_);  // welcomed with too few pre-keys

    // The top-up happens in the background, so the test waits for the record with the expected
    // message instead of looking once.
    ASSERT_TRUE(sink->records.WaitFor([&](const std::vector<log::Record>& rs) {
      for (const auto& r : rs) {
        if (r.message == c.want_message) return true;
      }
      return false;
    }));
    // The log may hold other records as well; only those with the expected message have to be
    // warnings with the component and a non-empty error.
    for (const auto& r : sink->records.Items()) {
      if (r.message != c.want_message) continue;
      EXPECT_EQ(r.level, log::Level::kWarn);
      EXPECT_EQ(r.Get("component"), "messaging");
      EXPECT_FALSE(r.Get("err").empty());
    }
  }
}

// ---- Pre-key top-up --------------------------------------------------------------------------

TEST_F(MessagingTest, LowPreKeyWelcomeTopsUpTheServer) {
  auto alice = SignUp("alice@example.com");
  auto sender = Sender(*alice);
  ASSERT_NE(sender, nullptr);
  struct Case {
    const char* name;
    int published;  // one-time pre-keys at sign-up; under 10 is low
    int top_up;
    size_t want_one_time;
    size_t want_kyber;
  };
  // The kyber count starts at 20 in every case, because `published` sets only the number of
  // one-time pre-keys. A top-up of 12 adds 12 of each kind: 5 becomes 17 and 20 becomes 32. With
  // top-up off, or with 15 keys at hand, nothing is added.
  std::vector<Case> cases = {
      {"low, top-up of 12", 5, 12, 5 + 12, 20 + 12},
      {"low, top-up off", 5, 0, 5, 20},
      {"not low", 15, 12, 15, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bob = SignUp(Uuid::New().String() + "@example.com", c.published);
    ASSERT_NE(bob, nullptr);
    Inbox inbox;
    Config cfg = Receiving(*bob, inbox);
    cfg.PreKeyTopUp = c.top_up;
    Running receiver(NewClient(cfg), ctx_);
    // The welcome is handled before any envelope that follows it.
    Hub().Deposit(bob->Address().UserID, bob->Address().DeviceID,
                  Wire(Sealed(*sender, bob->Address(), "hi", 1, kT0)));
    // Once this message has arrived, the welcome before it has been handled, so the server's
    // counts can be read without a race against the top-up.
    ASSERT_TRUE(inbox.messages.WaitSize(1));

    auto [one_time, kyber] = server_->With([&](chatserver::State& s) {
      auto* d = s.FindDevice(bob->Address().UserID, bob->Address().DeviceID);
      return std::make_pair(d->one_time_prekeys.size(), d->kyber_prekeys.size());
    });
    // Alice's session took one of each from the server.
    EXPECT_EQ(one_time, c.want_one_time - 1);
    // Sealing "hi" fetched a bundle for Bob, which took one key of each kind from the server. In
    // the first case that leaves 16 one-time and 31 kyber pre-keys.
    EXPECT_EQ(kyber, c.want_kyber - 1);
    // Bob holds the private halves of what he published (less the one Alice used).
    EXPECT_EQ(*bob->DB().Keys().PreKeyCount(ctx_), static_cast<int64_t>(c.want_one_time - 1));
  }
}

// ---- Send path -------------------------------------------------------------------------------

TEST_F(MessagingTest, SendReachesEveryOtherDeviceIncludingTheSendersOwn) {
  auto alice = SignUp("alice@example.com");
  // The same email again, so this is Alice's second device, which should receive copies of what
  // the first one sends.
  auto alice2 = SignUp("alice@example.com");
  auto bob = SignUp("bob@example.com");
  ASSERT_TRUE(alice && alice2 && bob);
  ASSERT_EQ(alice->Address().UserID, alice2->Address().UserID);
  Uuid channel = Channel({alice->Address().UserID, bob->Address().UserID});
  Running sender(Sender(*alice), ctx_);
  ASSERT_TRUE(sender->WaitConnected(ctx_));

  Bytes payload = *payload::Encode({.Text = "hello"});
  ASSERT_TRUE(sender->SendToChannel(ctx_, channel, payload));

  auto sends = Sends(alice->Address());
  ASSERT_EQ(sends.size(), 2u);  // alice's second device and bob's, not alice's own
  std::set<uint32_t> to;
  for (const auto& s : sends) {
    to.insert(s.to_device_id);
    EXPECT_EQ(s.channel_id, channel.ToBytes());
    // These are the first messages on new sessions, so each copy is a pre-key message from which
    // the receiving device can set up its side.
    EXPECT_EQ(s.signal_type, crypto::kCiphertextTypePreKey);
    EXPECT_TRUE(s.notify);
  }
  EXPECT_EQ(to, (std::set<uint32_t>{alice2->Address().DeviceID, bob->Address().DeviceID}));

  // Each copy opens on its device.
  for (const Device* d : {alice2.get(), bob.get()}) {
    // No client runs for these two devices, so nothing is acknowledged and the copies stay in the
    // mailbox for the test to open with the device's engine.
    auto mailbox = Hub().Mailbox(d->Address().UserID, d->Address().DeviceID);
    ASSERT_EQ(mailbox.size(), 1u);
    auto opened = d->Engine().Decrypt(ctx_, alice->Address(),
                                      {mailbox[0].signal_type, mailbox[0].ciphertext});
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, payload);
  }
}

// The copies of one message go out without waiting for each receipt in turn, whether their
// sessions existed (sealed together) or are built on the way, and every copy opens in order on
// its device: the advanced sessions were all stored.
TEST_F(MessagingTest, FanOutSendsEveryCopyBeforeTheFirstReceipt) {
  auto alice = SignUp("alice@example.com");
  auto bob = SignUp("bob@example.com");
  auto bob2 = SignUp("bob@example.com");
  auto carol = SignUp("carol@example.com");
  ASSERT_TRUE(alice && bob && bob2 && carol);
  Uuid channel = Channel({alice->Address().UserID, bob->Address().UserID, carol->Address().UserID});
  Running sender(Sender(*alice), ctx_);
  ASSERT_TRUE(sender->WaitConnected(ctx_));
  Bytes first = *payload::Encode({.Text = "first"});
  // Builds sessions with the three devices that exist so far. The second message then meets both
  // situations at once: three sessions that are ready and one that has to be made.
  ASSERT_TRUE(sender->SendToChannel(ctx_, channel, first));
  // A device without a session yet joins the three that have one.
  auto carol2 = SignUp("carol@example.com");
  ASSERT_NE(carol2, nullptr);

  // The server answers nothing until it holds all four copies.
  std::mutex mu;
  std::vector<parleyd::SendMessage> held;  // guarded by mu
  // While fewer than four copies are held, the hook returns an empty list, so the sender gets no
  // answer; the fourth releases receipts for all of them. A sender that waited for each receipt
  // before the next copy would stay stuck after the first.
  Hub().SetSendHook(
      [&](const chatserver::Caller&,
          const parleyd::SendMessage& s) -> std::optional<std::vector<parleyd::ServerFrame>> {
        std::lock_guard l(mu);
        held.push_back(s);
        std::vector<parleyd::ServerFrame> answers;
        if (held.size() < 4) return answers;
        for (const auto& h : held) {
          parleyd::ServerFrame f;
          f.payload = parleyd::SendReceipt{h.client_msg_id, 1, {{h.to_device_id, {1}}}};
          answers.push_back(f);
        }
        return answers;
      });
  Bytes second = *payload::Encode({.Text = "second"});
  ASSERT_TRUE(sender->SendToChannel(ctx_, channel, second));
  // The hook refers to local variables of this test, so it is removed before they go out of scope.
  // It also has to go for the third message to be handled normally.
  Hub().SetSendHook(nullptr);

  {
    std::lock_guard l(mu);
    ASSERT_EQ(held.size(), 4u);
  }
  for (const Device* d : {bob.get(), bob2.get(), carol.get()}) {
    SCOPED_TRACE(d->Address().DeviceID);
    auto sends = Sends(alice->Address());
    // Taken from the frames Alice wrote and not from the mailboxes, because the hook answered the
    // second message in the server's place.
    std::vector<parleyd::SendMessage> mine;
    for (const auto& s : sends) {
      if (s.to_device_id == d->Address().DeviceID &&
          s.to_user_id == Uuid::Parse(d->Address().UserID)->ToBytes()) {
        mine.push_back(s);
      }
    }
    ASSERT_EQ(mine.size(), 2u);
    // Opened in the order sent. If the advanced session hadn't been stored after the first
    // message, the second would have been sealed with a key already used and wouldn't open.
    for (size_t k = 0; k < 2; ++k) {
      auto opened =
          d->Engine().Decrypt(ctx_, alice->Address(), {mine[k].signal_type, mine[k].ciphertext});
      ASSERT_TRUE(opened) << opened.error();
      EXPECT_EQ(*opened, k == 0 ? first : second);
    }
  }
  // The newcomer's copy opens too, and a third message on each session still opens.
  std::vector<parleyd::SendMessage> to_carol2;
  for (const auto& s : Sends(alice->Address())) {
    if (s.to_device_id == carol2->Address().DeviceID &&
        s.to_user_id == Uuid::Parse(carol2->Address().UserID)->ToBytes()) {
      to_carol2.push_back(s);
    }
  }
  // This device joined after the first message, so exactly one copy was sent to it.
  ASSERT_EQ(to_carol2.size(), 1u);
  auto opened = carol2->Engine().Decrypt(ctx_, alice->Address(),
                                         {to_carol2[0].signal_type, to_carol2[0].ciphertext});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, second);
  Bytes third = *payload::Encode({.Text = "third"});
  // A third message checks that sealing the second one left each session, the new one included, in
  // a state that can go on.
  ASSERT_TRUE(sender->SendToChannel(ctx_, channel, third));
  for (const Device* d : {bob.get(), bob2.get(), carol.get(), carol2.get()}) {
    SCOPED_TRACE(d->Address().DeviceID);
    auto mailbox = Hub().Mailbox(d->Address().UserID, d->Address().DeviceID);
    ASSERT_FALSE(mailbox.empty());
    auto last = d->Engine().Decrypt(ctx_, alice->Address(),
                                    {mailbox.back().signal_type, mailbox.back().ciphertext});
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(*last, third);
  }
}

TEST_F(MessagingTest, ChannelWithoutOtherDevicesSendsNothing) {
  auto alice = SignUp("alice@example.com");
  ASSERT_NE(alice, nullptr);
  Uuid channel = Channel({alice->Address().UserID});
  Running sender(Sender(*alice), ctx_);
  ASSERT_TRUE(sender->WaitConnected(ctx_));

  // A message with nobody to receive it is an error and not a silent success, and no frame is
  // written.
  auto r = sender->SendToChannel(ctx_, channel, *payload::Encode({.Text = "anyone?"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            Sprintf("messaging: send to channel %s: no other member device to deliver to",
                    channel.String()));
  EXPECT_TRUE(Sends(alice->Address()).empty());
}

TEST_F(MessagingTest, SomeFailedCopiesAreAPartialDelivery) {
  auto alice = SignUp("alice@example.com");
  auto bob = SignUp("bob@example.com");
  auto bob2 = SignUp("bob@example.com");
  auto carol = SignUp("carol@example.com");
  ASSERT_TRUE(alice && bob && bob2 && carol);
  Uuid channel = Channel({alice->Address().UserID, bob->Address().UserID, carol->Address().UserID});
  Running sender(Sender(*alice), ctx_);
  ASSERT_TRUE(sender->WaitConnected(ctx_));
  uint32_t failing = bob2->Address().DeviceID;
  // Returning nullopt leaves a send to the server's normal handling; only the chosen device's copy
  // is answered with an error. The error carries the client's message id, which ties it to that
  // one send.
  Hub().SetSendHook(
      [&](const chatserver::Caller&,
          const parleyd::SendMessage& s) -> std::optional<std::vector<parleyd::ServerFrame>> {
        if (s.to_device_id != failing) return std::nullopt;
        parleyd::ServerFrame f;
        f.payload = parleyd::ServerError{Code::CODE_INTERNAL, "boom", s.client_msg_id};
        return std::vector<parleyd::ServerFrame>{f};
      });

  auto r = sender->SendToChannel(ctx_, channel, *payload::Encode({.Text = "hi"}));

  ASSERT_FALSE(r);
  const auto* partial = As<PartialDeliveryError>(r.error());
  ASSERT_NE(partial, nullptr) << r.error();
  EXPECT_EQ(partial->ChannelID, channel);
  // Three devices other than the sender's get a copy, and one fails. The two that succeeded are
  // counted and aren't taken back, so resending to the whole channel would give those devices the
  // message twice.
  EXPECT_EQ(partial->Delivered, 2);
  EXPECT_EQ(partial->Total, 3);
  std::string second =
      Sprintf("messaging: send to %s.%d: wsclient: server error CODE_INTERNAL: boom",
              bob2->Address().UserID, failing);
  EXPECT_EQ(r.error().Text(), Sprintf("messaging: send to channel %s reached 2 of 3 devices: %s",
                                      channel.String(), second));
  EXPECT_EQ(Hub().Mailbox(bob->Address().UserID, bob->Address().DeviceID).size(), 1u);
  EXPECT_EQ(Hub().Mailbox(carol->Address().UserID, carol->Address().DeviceID).size(), 1u);

  // When every copy fails it is a plain failure that names them all.
  failing = 0;
  Hub().SetSendHook(
      [&](const chatserver::Caller&,
          const parleyd::SendMessage& s) -> std::optional<std::vector<parleyd::ServerFrame>> {
        parleyd::ServerFrame f;
        f.payload = parleyd::ServerError{Code::CODE_NOT_A_MEMBER, "no", s.client_msg_id};
        return std::vector<parleyd::ServerFrame>{f};
      });
  auto all = sender->SendToChannel(ctx_, channel, *payload::Encode({.Text = "hi"}));
  ASSERT_FALSE(all);
  // A partial delivery means that at least one copy arrived. With none delivered the caller gets
  // an ordinary error, so it can tell the two outcomes apart by type.
  EXPECT_EQ(As<PartialDeliveryError>(all.error()), nullptr);
  std::string joined;
  // The failures are joined with newlines in the order of the channel's devices: Bob's two, then
  // Carol's.
  for (const Device* d : {bob.get(), bob2.get(), carol.get()}) {
    if (!joined.empty()) joined += "\n";
    joined += Sprintf("messaging: send to %s.%d: wsclient: server error CODE_NOT_A_MEMBER: no",
                      d->Address().UserID, d->Address().DeviceID);
  }
  EXPECT_EQ(all.error().Text(),
            Sprintf("messaging: send to channel %s: %s", channel.String(), joined));
}

TEST_F(MessagingTest, SendFailuresNameTheirCause) {
  auto alice = SignUp("alice@example.com");
  auto bob = SignUp("bob@example.com");
  ASSERT_TRUE(alice && bob);
  // A device entered directly in the server's state, without any published keys, so that asking
  // for its bundle fails.
  uint32_t keyless = server_->SeedDevice(bob->Address().UserID, "unused");
  Uuid channel = Channel({alice->Address().UserID, bob->Address().UserID});
  Running sender(Sender(*alice), ctx_);
  ASSERT_TRUE(sender->WaitConnected(ctx_));
  Bytes payload = *payload::Encode({.Text = "hi"});

  auto bad_user = sender->SendToDevice(ctx_, {"not-a-uuid", 1}, channel, payload);
  ASSERT_FALSE(bad_user);
  EXPECT_EQ(bad_user.error().Text(),
            "messaging: peer user id \"not-a-uuid\": " + Uuid::Parse("not-a-uuid").error().Text());

  auto no_keys = sender->SendToDevice(ctx_, {bob->Address().UserID, keyless}, channel, payload);
  ASSERT_FALSE(no_keys);
  EXPECT_EQ(
      no_keys.error().Text().rfind(
          Sprintf("messaging: prekey bundle for %s.%d: chatapi: ", bob->Address().UserID, keyless),
          0),
      0u)
      << no_keys.error();
  // The server's status stays reachable beneath the added context, so a caller can tell a device
  // without keys (404) from a busy server (503, further down).
  ASSERT_NE(As<chatapi::Error>(no_keys.error()), nullptr);
  EXPECT_EQ(As<chatapi::Error>(no_keys.error())->Status, 404);

  // Fails only the next request for the member devices. Sending to a channel starts with that
  // list, so the error names this step and no copy is attempted.
  server_->FailNext("GET /v1/channels/{ch}/member-devices", 1, 503, R"({"error":"busy"})");
  auto listing = sender->SendToChannel(ctx_, channel, payload);
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().Text().rfind("messaging: member devices: chatapi: ", 0), 0u)
      << listing.error();
  ASSERT_NE(As<chatapi::Error>(listing.error()), nullptr);
  EXPECT_EQ(As<chatapi::Error>(listing.error())->Status, 503);
}

TEST_F(MessagingTest, NotifyFlagFollowsThePayload) {
  auto alice = SignUp("alice@example.com");
  auto bob = SignUp("bob@example.com");
  ASSERT_TRUE(alice && bob);
  Running sender(Sender(*alice), ctx_);
  ASSERT_TRUE(sender->WaitConnected(ctx_));
  Uuid channel = Channel({alice->Address().UserID, bob->Address().UserID});

  struct Case {
    const char* name;
    payload::Content content;
    bool notify;
  };
  payload::Control reaction;
  reaction.kind = payload::Control::Kind::KIND_REACTION;
  reaction.emoji = "+1";
  payload::Attachment file;
  file.cdn_key = "k";
  // Text or an attachment asks for a notification, but a control switches it off even next to
  // text, and empty content doesn't ask for one either.
  std::vector<Case> cases = {
      {"text", {.Text = "hello"}, true},
      {"attachment only", {.Attachments = {file}}, true},
      {"reaction", {.Control = reaction}, false},
      {"text with a control", {.Text = "x", .Control = reaction}, false},
      {"nothing", {}, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(sender->SendToChannel(ctx_, channel, *payload::Encode(cases[i].content)));
    auto sends = Sends(alice->Address());
    // Bob's device is the only other one in the channel, so each round adds one frame and frame i
    // belongs to case i.
    ASSERT_EQ(sends.size(), i + 1);
    EXPECT_EQ(sends[i].notify, cases[i].notify);
  }
}

TEST_F(MessagingTest, SendToDeviceWithZeroChannelLeavesItOut) {
  auto alice = SignUp("alice@example.com");
  auto bob = SignUp("bob@example.com");
  ASSERT_TRUE(alice && bob);
  Running sender(Sender(*alice), ctx_);
  ASSERT_TRUE(sender->WaitConnected(ctx_));

  ASSERT_TRUE(sender->SendToDevice(ctx_, bob->Address(), Uuid{}, AsBytes("direct")));
  auto sends = Sends(alice->Address());
  ASSERT_EQ(sends.size(), 1u);
  // A zero channel id is sent as an empty field and not as sixteen zero bytes, so the receiver
  // sees a message without a channel.
  EXPECT_TRUE(sends[0].channel_id.empty());
  EXPECT_EQ(sends[0].to_user_id, Uuid::Parse(bob->Address().UserID)->ToBytes());
  EXPECT_EQ(sends[0].to_device_id, bob->Address().DeviceID);
}

TEST_F(MessagingTest, ConcurrentSendersToANewDeviceFetchOneBundle) {
  auto alice = SignUp("alice@example.com");
  auto bob = SignUp("bob@example.com");
  ASSERT_TRUE(alice && bob);
  Running sender(Sender(*alice), ctx_);
  ASSERT_TRUE(sender->WaitConnected(ctx_));
  size_t before = BundleFetches();

  // Holds the next bundle request at the server until the gate is opened, which keeps the first
  // sender in the middle of building its session while the others start.
  auto gate = server_->HoldNext("GET /v1/keys/{user}/{device}");
  constexpr int kSenders = 6;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < kSenders; ++i) {
    // The index is captured by value, because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      if (sender->SendToDevice(ctx_, bob->Address(), Uuid{}, AsBytes(Sprintf("m%d", i)))) ++ok;
    });
    if (i == 0) {
      EXPECT_TRUE(gate->Arrived());  // the first holds the peer's lock
    }
  }
  gate->Open();
  for (auto& t : threads) t.join();

  EXPECT_EQ(ok, kSenders);
  // One fetch for six senders: whoever comes during the build waits for it, and whoever comes
  // later finds the session. Separate fetches would use up several of Bob's one-time pre-keys and
  // replace a session that is in use.
  EXPECT_EQ(BundleFetches() - before, 1u);
  // Waiting for the shared session must not swallow a message: all six copies arrive.
  EXPECT_EQ(Hub().Mailbox(bob->Address().UserID, bob->Address().DeviceID).size(),
            static_cast<size_t>(kSenders));
}

// A sender that waits for another sender's session build gives up when its own context ends,
// and a finished build leaves nothing behind.
TEST_F(MessagingTest, WaitForAnotherSendersSessionBuildHonoursTheContext) {
  auto alice = SignUp("alice@example.com");
  auto bob = SignUp("bob@example.com");
  ASSERT_TRUE(alice && bob);
  Running sender(Sender(*alice), ctx_);
  ASSERT_TRUE(sender->WaitConnected(ctx_));

  auto gate = server_->HoldNext("GET /v1/keys/{user}/{device}");
  Result<> first = Ok();
  std::thread builder(
      [&] { first = sender->SendToDevice(ctx_, bob->Address(), Uuid{}, AsBytes("first")); });
  ASSERT_TRUE(gate->Arrived());

  // The context is cancelled before the call, so the second sender has to give up although the
  // build it depends on is still held at the gate.
  auto [short_ctx, cancel] = WithCancel(ctx_);
  cancel();
  auto waited = sender->SendToDevice(short_ctx, bob->Address(), Uuid{}, AsBytes("second"));
  ASSERT_FALSE(waited);
  EXPECT_TRUE(Is(waited.error(), ErrCanceled)) << waited.error();
  // The build of the first sender is still registered: the one that gave up must not remove an
  // entry it doesn't own.
  EXPECT_EQ(Access::Establishing(*sender), 1u);

  gate->Open();
  builder.join();
  EXPECT_TRUE(first) << first.error();
  // The entry goes away when the build ends, so the bookkeeping doesn't grow with every peer ever
  // contacted.
  EXPECT_EQ(Access::Establishing(*sender), 0u);
  // Only "first" was sent. The message whose sender gave up isn't delivered later on.
  EXPECT_EQ(Hub().Mailbox(bob->Address().UserID, bob->Address().DeviceID).size(), 1u);
}

TEST_F(MessagingTest, SessionIsRebuiltOnceWhenTheEngineReportsNone) {
  auto alice = SignUp("alice@example.com");
  auto bob = SignUp("bob@example.com");
  ASSERT_TRUE(alice && bob);
  ForwardingEngine engine(&alice->Engine());
  Config cfg = alice->MessagingConfig([](const Context&, const Message&) { return Ok(); });
  cfg.Engine = &engine;
  Running sender(NewClient(cfg), ctx_);
  ASSERT_TRUE(sender->WaitConnected(ctx_));

  ASSERT_TRUE(sender->SendToDevice(ctx_, bob->Address(), Uuid{}, AsBytes("first")));
  size_t fetched = BundleFetches();

  // The first encryption reports no session, so the client fetches a new bundle, builds a session
  // and tries again. The second attempt succeeds, at the price of one more fetch.
  engine.encrypt_reports_no_session = 1;
  ASSERT_TRUE(sender->SendToDevice(ctx_, bob->Address(), Uuid{}, AsBytes("second")));
  EXPECT_EQ(BundleFetches(), fetched + 1);

  // Now the retry fails too. The client stops after that one rebuild and returns the error, so
  // this message also costs a single fetch, which makes two since the first message. Without the
  // limit, an engine that keeps reporting no session would drain the peer's pre-keys.
  engine.encrypt_reports_no_session = 2;
  auto r = sender->SendToDevice(ctx_, bob->Address(), Uuid{}, AsBytes("third"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), crypto::ErrNoSession));
  EXPECT_EQ(r.error().Text(),
            Sprintf("messaging: encrypt for %s.%d: crypto: no session for address",
                    bob->Address().UserID, bob->Address().DeviceID));
  EXPECT_EQ(BundleFetches(), fetched + 2);
  // Only "first" and "second" were written; the third failed before there was anything to send.
  EXPECT_EQ(Sends(alice->Address()).size(), 2u);
}

// Sending to a device whose identity key no longer matches the stored one fails in a form the
// application can act on; once it trusts the new key, sending works.
TEST_F(MessagingTest, ChangedIdentityOfARecipientIsActionable) {
  auto alice = SignUp("alice@example.com");
  auto bob = SignUp("bob@example.com");
  ASSERT_TRUE(alice && bob);
  Running sender(Sender(*alice), ctx_);
  ASSERT_TRUE(sender->WaitConnected(ctx_));
  auto other = libsignal::GenerateIdentity();
  ASSERT_TRUE(other);
  // Stores a different key as Bob's known identity, so that to Alice his real key looks like a
  // change.
  ASSERT_TRUE(alice->DB().Keys().SaveIdentity(ctx_, bob->Address(), other->KeyPair.PublicKey));
  Bytes bobs_key = *bob->Engine().Identity(ctx_);

  auto r = sender->SendToDevice(ctx_, bob->Address(), Uuid{}, AsBytes("hi"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrIdentityChanged)) << r.error();
  EXPECT_EQ(r.error().Text().rfind(Sprintf("messaging: process bundle for %s.%d: ",
                                           bob->Address().UserID, bob->Address().DeviceID),
                                   0),
            0u)
      << r.error();
  const auto* changed = As<IdentityChanged>(r.error());
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->Peer, bob->Address());
  // The reported key is the one from Bob's bundle, that is, the new key to be trusted and not the
  // one Alice had stored.
  EXPECT_EQ(changed->IdentityKey, bobs_key);
  EXPECT_TRUE(Sends(alice->Address()).empty());

  // Trusting the key means saving it. The failed attempt left nothing in the way, so the next send
  // can build the session.
  ASSERT_TRUE(alice->DB().Keys().SaveIdentity(ctx_, changed->Peer, changed->IdentityKey));
  EXPECT_TRUE(sender->SendToDevice(ctx_, bob->Address(), Uuid{}, AsBytes("hi")));
}

TEST_F(MessagingTest, SealForAndOpenFromWorkOutsideTheQueue) {
  auto alice = SignUp("alice@example.com");
  auto bob = SignUp("bob@example.com");
  ASSERT_TRUE(alice && bob);
  auto a = Sender(*alice);
  auto b = Sender(*bob);
  ASSERT_TRUE(a && b);

  auto sealed = a->SealFor(ctx_, bob->Address(), AsBytes("bundle"));
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(sealed->Type, crypto::kCiphertextTypePreKey);
  // Sealing and opening use the same engines and sessions as ordinary messages but bypass queue
  // and connection: neither client is running, and the queue stays empty.
  auto opened = b->OpenFrom(ctx_, alice->Address(), *sealed);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(AsString(*opened), "bundle");
  EXPECT_TRUE(Counts(*bob).empty());

  // Opening used up the message's key, so the same ciphertext is refused the second time. A caller
  // has to keep the plaintext, since it can't get it again from the sealed form.
  auto again = b->OpenFrom(ctx_, alice->Address(), *sealed);  // already opened
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text().rfind(Sprintf("messaging: open from %s.%d: libsignal: ",
                                               alice->Address().UserID, alice->Address().DeviceID),
                                       0),
            0u)
      << again.error();

  uint32_t keyless = server_->SeedDevice(bob->Address().UserID, "unused");
  // Sealing for a device without a session needs its bundle, so the server's refusal comes back to
  // the caller as a typed error even though nothing was to be sent.
  auto none = a->SealFor(ctx_, {bob->Address().UserID, keyless}, AsBytes("x"));
  ASSERT_FALSE(none);
  EXPECT_NE(As<chatapi::Error>(none.error()), nullptr);
}

}  // namespace
}  // namespace vostrel::messaging
