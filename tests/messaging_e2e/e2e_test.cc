// Alice (one device) and Bob (two devices) sign up on the test chat server, publish their keys
// and talk in a channel through their messaging engines: real server on loopback, real stores
// in a temporary directory, real Signal engines.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "base/format.h"
#include "base/testing/temp_dir.h"
#include "client/messaging/messaging.h"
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
using testkit::TempDir;

// One device with its engine running and what it received. OnMessage archives each message in
// the device's history, as the application does, so a redelivery goes no further.
struct Endpoint {
  std::unique_ptr<Device> device;
  Log<Message> received;  // every hand-over
  Log<UndecryptableError> undecryptable;
  std::unique_ptr<Running> engine;

  const crypto::Address& Address() const { return device->Address(); }
};

class MessagingE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = chatserver::Server::Start();
    ASSERT_TRUE(s) << s.error();
    server_ = std::move(*s);
  }

  std::unique_ptr<Endpoint> Start(const std::string& email, const std::string& file,
                                  int one_time_prekeys = 20, int top_up = 0, bool run = true) {
    auto e = std::make_unique<Endpoint>();
    auto d = Device::SignUp(
        ctx_, {.ServerURL = server_->URL(),
               .Email = email,
               .MailedCode = [this](const std::string& a) { return server_->MailedCode(a); },
               .DBPath = dir_.Path(file),
               .OneTimePreKeys = one_time_prekeys});
    EXPECT_TRUE(d) << d.error();
    if (!d) return nullptr;
    e->device = std::move(*d);
    if (run) Run(*e, top_up);
    return e;
  }

  void Run(Endpoint& e, int top_up = 0) {
    Endpoint* ep = &e;
    Config cfg = e.device->MessagingConfig([ep](const Context& c, const Message& m) -> Result<> {
      auto added = ep->device->DB().Messages().Append(c, {.ID = Uuid::New().String(),
                                                          .ChannelID = m.ChannelID.String(),
                                                          .Author = m.From,
                                                          .ServerMsgID = m.ServerMsgID,
                                                          .Body = m.Body,
                                                          .SentAt = m.SentAt});
      if (!added) return std::move(added).error();
      ep->received.Add(m);
      return Ok();
    });
    cfg.OnUndecryptable = [ep](const Context&, const UndecryptableError& u) {
      ep->undecryptable.Add(u);
    };
    cfg.PreKeyTopUp = top_up;
    auto client = Client::New(std::move(cfg));
    ASSERT_TRUE(client) << client.error();
    e.engine = std::make_unique<Running>(std::move(*client), ctx_);
    ASSERT_TRUE((*e.engine)->WaitConnected(ctx_));
  }

  Uuid Channel(const std::vector<std::string>& users) {
    std::vector<std::pair<std::string, int16_t>> members;
    for (const auto& u : users) members.emplace_back(u, 3);
    std::string ws = server_->SeedWorkspace("Team", "team", members);
    return *Uuid::Parse(server_->SeedChannel(ws, 1, "general", users));
  }

  static std::vector<std::string> Texts(const Endpoint& e) {
    std::vector<std::string> out;
    for (const auto& m : e.received.Items()) out.push_back(payload::Decode(m.Body).Text);
    return out;
  }

  int64_t Archived(const Endpoint& e, const Uuid& channel) {
    auto n = e.device->DB().Messages().Count(ctx_, channel.String());
    EXPECT_TRUE(n) << n.error();
    return n ? *n : -1;
  }

  chatserver::FrameHub& Hub() { return chatserver::WebSocketHub(*server_); }

  bool AllAcked(const crypto::Address& a, const std::vector<Bytes>& ids) {
    return Hub().WaitFrames(a.UserID, a.DeviceID, [&](const auto& frames) {
      std::multiset<Bytes> acked;
      for (const auto& r : frames) {
        if (const auto* ack = r.frame.ack()) acked.insert(ack->msg_ids.begin(), ack->msg_ids.end());
      }
      for (const auto& id : ids) {
        auto it = acked.find(id);
        if (it == acked.end()) return false;
        acked.erase(it);
      }
      return true;
    });
  }

  Context ctx_;
  TempDir dir_;
  std::unique_ptr<chatserver::Server> server_;
};

TEST_F(MessagingE2E, AliceAndBobsTwoDevicesTalkInAChannel) {
  auto alice = Start("alice@example.com", "alice.db");
  auto bob1 = Start("bob@example.com", "bob-1.db");
  auto bob2 = Start("bob@example.com", "bob-2.db");
  ASSERT_TRUE(alice && bob1 && bob2);
  ASSERT_EQ(bob1->Address().UserID, bob2->Address().UserID);
  Uuid channel = Channel({alice->Address().UserID, bob1->Address().UserID});

  ASSERT_TRUE(
      (*alice->engine)->SendToChannel(ctx_, channel, *payload::Encode({.Text = "Hello, Bob!"})));
  ASSERT_TRUE(bob1->received.WaitSize(1));
  ASSERT_TRUE(bob2->received.WaitSize(1));
  for (Endpoint* b : {bob1.get(), bob2.get()}) {
    Message m = b->received.Items()[0];
    EXPECT_EQ(m.From, alice->Address());
    EXPECT_EQ(m.ChannelID, channel);
    EXPECT_EQ(payload::Decode(m.Body).Text, "Hello, Bob!");
  }

  // Bob answers from his first device: Alice and his second device get it.
  ASSERT_TRUE(
      (*bob1->engine)->SendToChannel(ctx_, channel, *payload::Encode({.Text = "Hi Alice."})));
  ASSERT_TRUE(alice->received.WaitSize(1));
  ASSERT_TRUE(bob2->received.WaitSize(2));
  EXPECT_EQ(alice->received.Items()[0].From, bob1->Address());
  EXPECT_EQ(payload::Decode(alice->received.Items()[0].Body).Text, "Hi Alice.");

  // And Alice again, now over established sessions.
  ASSERT_TRUE(
      (*alice->engine)->SendToChannel(ctx_, channel, *payload::Encode({.Text = "Both of you?"})));
  ASSERT_TRUE(bob1->received.WaitSize(2));
  ASSERT_TRUE(bob2->received.WaitSize(3));

  // Each device's engine restarts; whatever the server still holds for it is swallowed.
  for (Endpoint* e : {alice.get(), bob1.get(), bob2.get()}) {
    std::vector<Bytes> ids;
    for (const auto& m : e->received.Items()) ids.push_back(m.ServerMsgID);
    e->engine.reset();
    Run(*e);
    ASSERT_TRUE(AllAcked(e->Address(), ids));
    EXPECT_TRUE(Hub().Mailbox(e->Address().UserID, e->Address().DeviceID).empty());
  }

  EXPECT_EQ(Texts(*alice), (std::vector<std::string>{"Hi Alice."}));
  EXPECT_EQ(Texts(*bob1), (std::vector<std::string>{"Hello, Bob!", "Both of you?"}));
  EXPECT_EQ(Texts(*bob2), (std::vector<std::string>{"Hello, Bob!", "Hi Alice.", "Both of you?"}));
  EXPECT_EQ(Archived(*alice, channel), 1);
  EXPECT_EQ(Archived(*bob1, channel), 2);
  EXPECT_EQ(Archived(*bob2, channel), 3);
  for (Endpoint* e : {alice.get(), bob1.get(), bob2.get()}) {
    EXPECT_EQ(e->undecryptable.Size(), 0u);
  }
}

TEST_F(MessagingE2E, RedeliveryUndecryptableEnvelopeAndPreKeyTopUp) {
  auto alice = Start("alice@example.com", "alice.db");
  // Bob published few one-time pre-keys: the server's welcome reports them low.
  auto bob = Start("bob@example.com", "bob.db", /*one_time_prekeys=*/3, /*top_up=*/50);
  ASSERT_TRUE(alice && bob);
  Uuid channel = Channel({alice->Address().UserID, bob->Address().UserID});

  ASSERT_TRUE((*alice->engine)->SendToChannel(ctx_, channel, *payload::Encode({.Text = "one"})));
  ASSERT_TRUE(bob->received.WaitSize(1));
  Message first = bob->received.Items()[0];
  ASSERT_TRUE(AllAcked(bob->Address(), {first.ServerMsgID}));

  // The top-up happened when the welcome came, before that envelope was read: 3 published,
  // 50 added, 1 taken by Alice's session.
  auto [one_time, kyber] = server_->With([&](chatserver::State& s) {
    auto* d = s.FindDevice(bob->Address().UserID, bob->Address().DeviceID);
    return std::make_pair(d->one_time_prekeys.size(), d->kyber_prekeys.size());
  });
  EXPECT_EQ(one_time, 3u + 50u - 1u);
  EXPECT_EQ(kyber, 20u + 50u - 1u);

  // The server delivers the same envelope again: acknowledged, never handed over twice.
  parleyd::SendMessage sent;
  for (const auto& r : Hub().Frames(alice->Address().UserID, alice->Address().DeviceID)) {
    if (const auto* s = r.frame.send()) sent = *s;
  }
  parleyd::EnvelopeIn again;
  again.msg_id = first.ServerMsgID;
  again.from_user_id = Uuid::Parse(alice->Address().UserID)->ToBytes();
  again.from_device_id = alice->Address().DeviceID;
  again.signal_type = sent.signal_type;
  again.ciphertext = sent.ciphertext;
  again.channel_id = sent.channel_id;
  Hub().Deposit(bob->Address().UserID, bob->Address().DeviceID, again);

  // An envelope that does not decrypt reaches OnUndecryptable.
  parleyd::EnvelopeIn broken = again;
  broken.msg_id = Bytes(16, 0xee);
  broken.signal_type = crypto::kCiphertextTypeWhisper;
  broken.ciphertext = Bytes(64, 0x42);
  Hub().Deposit(bob->Address().UserID, bob->Address().DeviceID, broken);

  ASSERT_TRUE(bob->undecryptable.WaitSize(1));
  UndecryptableError u = bob->undecryptable.Items()[0];
  EXPECT_EQ(u.From, alice->Address());
  EXPECT_EQ(u.MsgID, broken.msg_id);
  EXPECT_EQ(u.Text().rfind(Sprintf("messaging: undecryptable from %s.%d: libsignal: ",
                                   alice->Address().UserID, alice->Address().DeviceID),
                           0),
            0u)
      << u.Text();
  ASSERT_TRUE(AllAcked(bob->Address(), {first.ServerMsgID, first.ServerMsgID, broken.msg_id}));

  // The conversation goes on; the redelivered "one" never came back.
  ASSERT_TRUE((*alice->engine)->SendToChannel(ctx_, channel, *payload::Encode({.Text = "two"})));
  ASSERT_TRUE(bob->received.WaitSize(2));
  EXPECT_EQ(Texts(*bob), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(Archived(*bob, channel), 2);
}

// Sending while a long backlog of received messages is being decrypted: every drain
// transaction and every send takes the database's write lock and the Signal engine's lock in
// the same order, so no send waits out the busy time-out and fails.
TEST_F(MessagingE2E, SendsDuringALongDrainAllSucceed) {
  constexpr int kQueued = 200;
  auto alice = Start("alice@example.com", "alice.db");
  auto bob = Start("bob@example.com", "bob.db", 20, 0, /*run=*/false);
  ASSERT_TRUE(alice && bob);

  // Alice's messages, sealed by her engine and queued at Bob as his frame client queues them.
  for (int i = 0; i < kQueued; ++i) {
    auto sealed =
        (*alice->engine)
            ->SealFor(ctx_, bob->Address(), *payload::Encode({.Text = Sprintf("m%d", i)}));
    ASSERT_TRUE(sealed) << sealed.error();
    Bytes id(16, 0x5a);
    id[14] = static_cast<uint8_t>(i >> 8);
    id[15] = static_cast<uint8_t>(i);
    auto put = bob->device->DB().Envelopes().Put(
        ctx_, {.MsgID = id,
               .From = alice->Address(),
               .SignalType = sealed->Type,
               .Ciphertext = sealed->Ciphertext,
               .ServerTime = FromUnixMillis(1'700'000'000'000 + i)});
    ASSERT_TRUE(put) << put.error();
  }
  Run(*bob);

  // Bob sends steadily until his backlog is through.
  int sends = 0;
  int during_drain = 0;
  do {
    const bool draining = bob->received.Size() < static_cast<size_t>(kQueued);
    auto r = (*bob->engine)
                 ->SendToDevice(ctx_, alice->Address(), Uuid{},
                                *payload::Encode({.Text = Sprintf("reply %d", sends)}));
    ASSERT_TRUE(r) << "send " << sends << ": " << r.error();
    ++sends;
    during_drain += draining && bob->received.Size() < static_cast<size_t>(kQueued);
  } while (bob->received.Size() < static_cast<size_t>(kQueued));

  EXPECT_GE(during_drain, 1) << "no send overlapped the drain";
  ASSERT_TRUE(bob->received.WaitSize(kQueued));
  EXPECT_EQ(bob->undecryptable.Size(), 0u);
  ASSERT_TRUE(alice->received.WaitSize(static_cast<size_t>(sends)));
  // Every reply arrived once, in the order of the server's times (replies stamped within the
  // same millisecond are delivered by message id, not by when they were sent).
  std::vector<std::string> want, got;
  for (int i = 0; i < sends; ++i) want.push_back(Sprintf("reply %d", i));
  const auto replies = alice->received.Items();
  for (size_t i = 0; i < replies.size(); ++i) {
    got.push_back(payload::Decode(replies[i].Body).Text);
    if (i > 0) {
      EXPECT_LE(replies[i - 1].SentAt, replies[i].SentAt) << got.back();
    }
  }
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace vostrel::messaging
