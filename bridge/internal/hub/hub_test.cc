/*
 * Drives the hub through its public methods and checks both what it returns and what leaves it on
 * the other sides: the archive, the feed, the responder and screen hooks, and the outgoing
 * payloads. One fixture gives the hub a real store, a fake clock and a recording sender but no API
 * client; the second builds on it, adding a seeded chat server that can be told to fail and whose
 * requests are counted. Time moves only when a test advances the fake clock, so cache lifetimes
 * and wait timeouts are checked to the second. Tests that block in Wait run it on a thread and
 * synchronise on the number of armed timers before they act.
 */
#include "bridge/internal/hub/hub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/testing/matchers.h"
#include "client/chatapi/device_key.h"
#include "client/store/db.h"
#include "tests/chatserver/server.h"

namespace vostrel::bridge::hub {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testkit::HasErrorText;
using testkit::IsError;
using testkit::IsOk;

// Must be well-formed UUIDs where a channel is concerned: From parses the channel id and takes the
// value without a check.
const char kChannel[] = "0b6a1f6e-5c1e-4d2a-9f3b-1a2b3c4d5e6f";
const char kSelf[] = "9e1f0c2a-0000-4000-8000-000000000001";
const char kPeer[] = "9e1f0c2a-0000-4000-8000-000000000002";

// Takes the place of the encrypting sender and keeps what the hub hands it, already decoded, so
// that tests compare contents and not bytes. The mutex covers both the stored failure and the
// list.
class RecordingSender : public Sender {
 public:
  Result<> SendToChannel(const Context&, const Uuid& channel,
                         std::span<const uint8_t> body) override {
    std::lock_guard lock(mu_);
    // A send that fails is not recorded, so Sent holds only the payloads that were accepted.
    if (fail_) return *fail_;
    // Decoded during the call because the span only borrows the caller's bytes.
    sent_.push_back({channel.String(), payload::Decode(body)});
    return Ok();
  }
  // Hands out a copy made under the lock, so a test can keep one snapshot and compare it with a
  // later one.
  std::vector<std::pair<std::string, payload::Content>> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // The failure stays in force for the later sends too; nothing here clears it. Tests therefore
  // call this after the sends that have to succeed.
  void Fail(Error e) {
    std::lock_guard lock(mu_);
    fail_ = std::move(e);
  }

 private:
  std::mutex mu_;
  std::optional<Error> fail_;                                   // guarded by mu_
  std::vector<std::pair<std::string, payload::Content>> sent_;  // guarded by mu_
};

Bytes Encoded(const payload::Content& c) { return payload::Encode(c).value(); }

// The client message id is derived from the text, so Plain("hello") carries "cm-hello" and two
// messages with equal text carry equal ids. It is built from c.Text because text has already been
// moved from.
payload::Content Plain(std::string text) {
  payload::Content c;
  c.Text = std::move(text);
  c.ClientMsgID = "cm-" + c.Text;
  return c;
}

// A content with a control but neither text nor client message id. The kind alone then decides how
// the hub treats it.
payload::Content WithControl(payload::Control::Kind kind) {
  payload::Content c;
  payload::Control control;
  control.kind = kind;
  control.target_message_id = "t";
  c.Control = control;
  return c;
}

// A hub over a real store on a fake clock, with a recording sender and hooks.
class HubTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(nullptr); }

  // Builds a fresh hub over a fresh store; event numbers start again from 1 and message ids can be
  // reused. The clock, the sender, the log sink and the recorded calls carry over, so a test that
  // loops over cases has to clear or offset those itself.
  void Make(const chatapi::Client* api, std::string self = kSelf) {
    // The old hub goes first, since it was given the history of the store that the next step
    // replaces.
    hub_.reset();
    const uint8_t pass[] = {'p', 'w'};
    db_ = store::DB::Open(ctx_, ":memory:", pass, {.clock = &clock_}).value();
    // No random source is given, so generated ids differ from run to run; tests check their length
    // or presence and not their value.
    hub_ = Hub::New(Options{
        .Self = {.UserID = self, .DeviceID = 7},
        .Email = "helper@example.com",
        .API = api,
        .History = db_->Messages(),
        .Send = &sender_,
        .Log = log::Logger(sink_),
        .Observe = [this](const Arrival& a) { arrivals_.push_back(a); },
        .Screen =
            [this](const Context&, const std::string& channel, const std::string& user,
                   const payload::Control& c) {
              screens_.push_back({channel, user, c});
            },
        .MakePreview = [this](std::span<const uint8_t>) { return preview_(); },
        .clock = &clock_,
    });
  }

  // Wraps a content as the messaging engine would deliver it. The send time is the same fixed
  // instant for each message, so a test that depends on time order has to set SentAt afterwards,
  // as the Read test does.
  messaging::Message From(const std::string& user, const payload::Content& c,
                          const std::string& server_id, std::string channel = kChannel) {
    return messaging::Message{.ChannelID = Uuid::Parse(channel).value(),
                              .From = {.UserID = user, .DeviceID = 3},
                              .Body = Encoded(c),
                              .SentAt = FromUnixMillis(1'700'000'000'123),
                              .ServerMsgID = Bytes(server_id.begin(), server_id.end())};
  }

  // Takes the count without checking for an error, so it needs an open store; the case that closes
  // the store skips it.
  int64_t Archived(std::string channel = kChannel) {
    return db_->Messages().Count(ctx_, channel).value();
  }

  // Publishes n plain messages from the peer.
  void PublishMany(int n) {
    // The server ids start at "srv-0" on each call, so a second call on the same store would
    // repeat ids already used. Tests call it once per hub.
    for (int i = 0; i < n; ++i) {
      // A failed ASSERT returns from this helper only; the calling test goes on.
      ASSERT_THAT(hub_->OnMessage(ctx_, From(kPeer, Plain("m" + std::to_string(i)),
                                             "srv-" + std::to_string(i))),
                  IsOk());
    }
  }

  // The arguments of one call to the screen hook, in the order the hook received them apart from
  // the context.
  struct ScreenCall {
    std::string channel, user;
    payload::Control control;
  };

  Context ctx_ = Context::Background();
  FakeClock clock_;
  std::shared_ptr<log::RecordingSink> sink_ = std::make_shared<log::RecordingSink>();
  RecordingSender sender_;
  std::unique_ptr<store::DB> db_;
  std::vector<Arrival> arrivals_;
  std::vector<ScreenCall> screens_;
  // Fails by default. The hub's hook calls through this member, so a test can replace it after the
  // hub has been built.
  std::function<Result<Preview>()> preview_ = [] { return Error("no preview here"); };
  // Declared last in this fixture so that it is destroyed before the store, the sender and the
  // clock it points to.
  std::unique_ptr<Hub> hub_;
};

// Checks the path of each sort of message. Progress and screen controls are not archived, and a
// screen control reaches the hook only when somebody else sent it. A reaction is archived but not
// published. A plain message is archived, published and observed once, however often it is
// delivered.
TEST_F(HubTest, Intake) {
  struct Case {
    std::string name;
    // Delivered in order to one hub; the counts below are totals after the last of them.
    std::vector<messaging::Message> messages;
    bool close_store = false;
    int64_t archived = 0;
    size_t published = 0;
    size_t observed = 0;
    size_t screens = 0;
    // A prefix of the expected error; empty means that each delivery has to succeed.
    std::string error = "";
  };
  // Built per case, after the fixture is made again, so the messages' bodies are fresh.
  std::vector<std::function<Case()>> cases = {
      [&] {
        return Case{
            .name = "progress from the peer",
            .messages = {From(kPeer, WithControl(payload::Control::Kind::KIND_PROGRESS), "s1")}};
      },
      [&] {
        return Case{
            .name = "progress from the co-worker",
            .messages = {From(kSelf, WithControl(payload::Control::Kind::KIND_PROGRESS), "s1")}};
      },
      [&] {
        return Case{
            .name = "screen control from the co-worker itself",
            .messages = {From(kSelf, WithControl(payload::Control::Kind::KIND_SCREEN), "s1")}};
      },
      [&] {
        return Case{
            .name = "screen control from someone else",
            .messages = {From(kPeer, WithControl(payload::Control::Kind::KIND_SCREEN), "s1")},
            .screens = 1};
      },
      [&] {
        return Case{
            .name = "reaction",
            .messages = {From(kPeer, WithControl(payload::Control::Kind::KIND_REACTION), "s1")},
            .archived = 1};
      },
      [&] {
        // The second delivery also returns success, because an error would make the engine deliver
        // the message yet again. It only must not add to the three counts.
        return Case{
            .name = "plain message delivered twice",
            .messages = {From(kPeer, Plain("hello"), "s1"), From(kPeer, Plain("hello"), "s1")},
            .archived = 1,
            .published = 1,
            .observed = 1};
      },
      [&] {
        return Case{.name = "empty plain message is still observed",
                    .messages = {From(kPeer, Plain(""), "s1")},
                    .archived = 1,
                    .published = 1,
                    .observed = 1};
      },
      [&] {
        // Nothing is published or observed when the archive fails. The engine delivers the message
        // again after an error, and a message announced the first time would then be announced
        // twice.
        return Case{.name = "archive failure",
                    .messages = {From(kPeer, Plain("hello"), "s1")},
                    .close_store = true,
                    .error = "hub: archive message: "};
      },
  };
  for (const auto& make : cases) {
    Make(nullptr);
    // Make leaves the recorded calls alone, so without this the counts of one case would run into
    // the next.
    arrivals_.clear();
    screens_.clear();
    Case c = make();
    SCOPED_TRACE(c.name);
    if (c.close_store) {
      // Closing the store under the running hub is what makes its archive step fail.
      ASSERT_THAT(db_->Close(), IsOk());
    }
    for (const auto& m : c.messages) {
      auto r = hub_->OnMessage(ctx_, m);
      if (c.error.empty()) {
        EXPECT_THAT(r, IsOk());
      } else {
        EXPECT_THAT(r, HasErrorText(::testing::StartsWith(c.error)));
      }
    }
    if (!c.close_store) {
      EXPECT_EQ(Archived(), c.archived);
    }
    // In a new hub the newest event's number equals the number of events published, as numbering
    // starts at 1 and leaves no gaps.
    EXPECT_EQ(hub_->Cursor(), c.published);
    EXPECT_EQ(arrivals_.size(), c.observed);
    EXPECT_EQ(screens_.size(), c.screens);
  }
}

// Follows one message with surrounding spaces and a file to both of its outlets, the feed and the
// responder hook.
TEST_F(HubTest, PublishedEventAndArrivalCarryTheMessage) {
  payload::Content c = Plain("  see the file ");
  c.Attachments.push_back(payload::Attachment{.filename = "a.txt"});
  ASSERT_THAT(hub_->OnMessage(ctx_, From(kPeer, c, "s1")), IsOk());
  // Cursor 0 asks for the feed from its start, and the zero timeout keeps the call from blocking
  // if nothing was published.
  auto got = hub_->Wait(ctx_, 0, Duration::zero());
  ASSERT_THAT(got, IsOk());
  ASSERT_EQ(got->Events.size(), 1u);
  const Event& e = got->Events[0];
  EXPECT_EQ(e.Seq, 1u);
  EXPECT_EQ(e.ChannelID, kChannel);
  EXPECT_EQ(e.AuthorID, kPeer);
  // Without an API client there is no directory to look the peer up in, so the feed falls back to
  // the name for unknown people.
  EXPECT_EQ(e.Author, "A colleague");
  EXPECT_EQ(e.At, FromUnixMillis(1'700'000'000'123));
  EXPECT_TRUE(e.HasFiles);
  ASSERT_EQ(arrivals_.size(), 1u);
  // The responder gets the text with its spaces; trimming happens only when messages are read
  // back.
  EXPECT_EQ(arrivals_[0].Text, "  see the file ");
  EXPECT_EQ(arrivals_[0].ClientMsgID, "cm-  see the file ");
  EXPECT_TRUE(arrivals_[0].HasFiles);
  ASSERT_EQ(screens_.size(), 0u);
}

TEST_F(HubTest, WaitReturnsWhatTheFeedHolds) {
  struct Case {
    std::string name;
    int published;
    uint64_t cursor;
    // The numbers of the first and last event expected back, both included.
    uint64_t first, last;
    bool missed;
  };
  // The feed keeps 1024 events, so after 1031 it holds 8 to 1031. A reader at cursor 5 still
  // needed 6 and 7, which are gone, and is told it missed some. A reader at cursor 7 needs 8 next,
  // which is still there, so nothing was missed.
  const Case cases[] = {
      {"cursor inside the feed", 9, 5, 6, 9, false},
      {"cursor zero", 9, 0, 1, 9, false},
      {"cursor behind a full feed", 1031, 5, 8, 1031, true},
      {"cursor just before the oldest kept", 1031, 7, 8, 1031, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make(nullptr);
    PublishMany(c.published);
    // Has to return without waiting, since events after the cursor already exist. Were it to wait,
    // nobody would advance the fake clock and the test would hang.
    auto got = hub_->Wait(ctx_, c.cursor, Seconds(60));
    ASSERT_THAT(got, IsOk());
    ASSERT_FALSE(got->Events.empty());
    EXPECT_EQ(got->Events.front().Seq, c.first);
    EXPECT_EQ(got->Events.back().Seq, c.last);
    // The size matches the range of numbers, so no event in between is absent or repeated.
    EXPECT_EQ(got->Events.size(), c.last - c.first + 1);
    EXPECT_EQ(got->Cursor, c.last);
    EXPECT_EQ(got->Missed, c.missed);
  }
}

// A cursor higher than the newest event, 40 against 3, counts as nothing new: the wait runs its
// full time and then gives back the true number, 3. A caller that carries on from there gets event
// 4, where holding on to 40 would have kept it waiting through the next 37 events.
TEST_F(HubTest, WaitAboveTheFeedRunsOutThenResumes) {
  PublishMany(3);
  // Starts as an error so that a wait which never assigned its result cannot pass for a success.
  Result<Hub::WaitResult> got = Error("not returned");
  std::thread waiter([&] { got = hub_->Wait(ctx_, 40, Seconds(30)); });
  // Advancing before the waiter has armed its timer would leave that timer in the future, and the
  // join would never return.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(Seconds(30));
  // The join also makes it safe for this thread to read the result that the other one wrote.
  waiter.join();
  ASSERT_THAT(got, IsOk());
  EXPECT_THAT(got->Events, IsEmpty());
  EXPECT_EQ(got->Cursor, 3u);
  EXPECT_FALSE(got->Missed);

  ASSERT_THAT(hub_->OnMessage(ctx_, From(kPeer, Plain("next"), "srv-next")), IsOk());
  auto next = hub_->Wait(ctx_, got->Cursor, Seconds(30));
  ASSERT_THAT(next, IsOk());
  ASSERT_EQ(next->Events.size(), 1u);
  EXPECT_EQ(next->Events[0].Seq, 4u);
}

TEST_F(HubTest, WaitZeroTimeoutReturnsAtOnce) {
  auto got = hub_->Wait(ctx_, 0, Duration::zero());
  ASSERT_THAT(got, IsOk());
  EXPECT_THAT(got->Events, IsEmpty());
  EXPECT_EQ(got->Cursor, 0u);
  // A zero timeout must not even arm a timer; an armed one would be left pending here.
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

// One event has to wake both waiters, and each gets its own copy of it; the first to wake must not
// use it up.
TEST_F(HubTest, TwoWaitersWakeOnOneEvent) {
  PublishMany(2);
  Result<Hub::WaitResult> a = Error("not returned"), b = Error("not returned");
  // Cursor 2 is the newest event, so both calls have to block.
  std::thread ta([&] { a = hub_->Wait(ctx_, 2, Seconds(60)); });
  std::thread tb([&] { b = hub_->Wait(ctx_, 2, Seconds(60)); });
  // Both timers are armed before the event is published, so both waiters are known to be past
  // their first look at the feed.
  ASSERT_TRUE(clock_.WaitForTimers(2));
  ASSERT_THAT(hub_->OnMessage(ctx_, From(kPeer, Plain("wake"), "srv-wake")), IsOk());
  ta.join();
  tb.join();
  for (const auto* r : {&a, &b}) {
    ASSERT_THAT(*r, IsOk());
    ASSERT_EQ((*r)->Events.size(), 1u);
    EXPECT_EQ((*r)->Events[0].Seq, 3u);
    EXPECT_EQ((*r)->Cursor, 3u);
  }
  // Both waiters stopped their timers.
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

// Cancelling ends the wait with the context's error and not with the empty result that a timeout
// gives.
TEST_F(HubTest, WaitEndsWithItsContext) {
  auto [ctx, cancel] = WithCancel(ctx_);
  Result<Hub::WaitResult> got = Error("not returned");
  // The thread holds its own copy of the context; the result is written through a reference and
  // read only after the join.
  std::thread waiter([&, c = ctx] { got = hub_->Wait(c, 0, Seconds(60)); });
  ASSERT_TRUE(clock_.WaitForTimers(1));
  cancel();
  waiter.join();
  EXPECT_THAT(got, IsError(ErrCanceled));
  // A later event finds no stale waiter to wake.
  PublishMany(1);
  EXPECT_EQ(hub_->Cursor(), 1u);
}

// Covers the refusals first, then two successful sends, then a failing sender. The order matters
// because the sender's failure cannot be taken back.
TEST_F(HubTest, SendingOperations) {
  // Without an API client no channel is known, so Post stops at the channel check; Progress and
  // Control send without one.
  EXPECT_THAT(hub_->Post(ctx_, kChannel, " \n\t "), IsError(ErrEmptyMessage));
  EXPECT_THAT(hub_->Post(ctx_, "not-a-uuid", "hi"),
              HasErrorText(::testing::StartsWith("hub: channel id \"not-a-uuid\": ")));
  EXPECT_THAT(hub_->Progress(ctx_, kChannel, "", "working", false), IsError(ErrNoTarget));
  EXPECT_THAT(hub_->Progress(ctx_, "nope", "t", "working", false),
              HasErrorText(::testing::StartsWith("hub: channel id \"nope\": ")));
  // None of the four refusals above may reach the sender.
  EXPECT_THAT(sender_.Sent(), IsEmpty());

  ASSERT_THAT(hub_->Progress(ctx_, kChannel, "target-1", "Reading", true), IsOk());
  payload::Control screen;
  screen.kind = payload::Control::Kind::KIND_SCREEN;
  screen.screen = payload::Screen{.action = payload::Screen::Action::ACTION_LINK, .url = "u"};
  ASSERT_THAT(hub_->Control(ctx_, kChannel, screen), IsOk());
  auto sent = sender_.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, kChannel);
  const auto& progress = sent[0].second;
  ASSERT_TRUE(progress.Control.has_value());
  EXPECT_EQ(progress.Control->kind, payload::Control::Kind::KIND_PROGRESS);
  EXPECT_EQ(progress.Control->target_message_id, "target-1");
  EXPECT_EQ(progress.Control->status, "Reading");
  EXPECT_TRUE(progress.Control->finished);
  EXPECT_TRUE(progress.Text.empty());
  // Progress carries no text but still gets a client message id of its own.
  EXPECT_FALSE(progress.ClientMsgID.empty());
  // The control is passed on unchanged, compared here as a whole.
  EXPECT_EQ(sent[1].second.Control, screen);
  // Neither is archived, so neither is read back.
  EXPECT_EQ(Archived(), 0);

  sender_.Fail(Error("offline"));
  // The sender's own error text follows a prefix that names the operation, so a caller can tell
  // which send failed.
  EXPECT_THAT(hub_->Progress(ctx_, kChannel, "t", "s", false),
              HasErrorText("hub: send progress: offline"));
  EXPECT_THAT(hub_->Control(ctx_, kChannel, screen), HasErrorText("hub: send control: offline"));
}

// --- Against the test chat server ---------------------------------------------------------------

// Two workspaces on the test chat server. The co-worker is an agent member without a display
// name; "Acme" has a public, a private and a direct channel, "Beta" a public one.
class HubServerTest : public HubTest {
 protected:
  // Replaces the base set-up and does not call it, as the hub needs the server, the seeded ids and
  // the client first. Make comes last for that reason.
  void SetUp() override {
    server_ = chatserver::Server::Start().value();
    key_ = chatapi::DeviceKey::Generate().value();
    // Mixed case in the address and no display name, both on purpose: the directory test looks
    // people up in another case and expects the address to stand in for the missing name.
    self_ = server_->SeedUser("Helper@Example.com");
    alice_ = server_->SeedUser("alice@example.com", "Alice");
    bob_ = server_->SeedUser("bob@example.com", "Bob");
    server_->With([&](chatserver::State& s) {
      s.users[self_].kind = "agent";
      return 0;
    });
    // The server is given the public half of the same key that the client signs on with below, and
    // the device number it returns is used there too.
    device_ = server_->SeedDevice(self_, key_.PublicKeyPEM().value(), 9);
    acme_ = server_->SeedWorkspace("Acme", "acme", {{self_, 3}, {alice_, 1}});
    beta_ = server_->SeedWorkspace("Beta", "beta", {{self_, 3}, {bob_, 3}});
    // The second argument is the channel's kind: 1 comes back from the hub as "public", 2 as
    // "private" and 3 as "dm".
    general_ = server_->SeedChannel(acme_, 1, "general", {self_, alice_});
    secret_ = server_->SeedChannel(acme_, 2, "secret", {self_, alice_});
    dm_ = server_->SeedChannel(acme_, 3, "", {self_, alice_});
    random_ = server_->SeedChannel(beta_, 1, "random", {self_, bob_});
    api_ = chatapi::Client::New(server_->URL());
    api_->Authenticate(key_, self_, device_);
    // The hub has to be built with the seeded user id, or it would not recognise the co-worker's
    // own messages as its own.
    Make(api_.get(), self_);
  }

  // Counts the requests since the last ClearRequests. The route is the pattern with its
  // placeholders and is compared whole, so "GET /v1/workspaces" does not count the channel or
  // member listings below it.
  size_t Requests(const std::string& route) {
    size_t n = 0;
    for (const auto& r : server_->Requests()) n += r.route == route;
    return n;
  }

  std::unique_ptr<chatserver::Server> server_;
  // Replaced in SetUp before its public half is registered, so this first key is never used.
  chatapi::DeviceKey key_ = chatapi::DeviceKey::Generate().value();
  std::unique_ptr<chatapi::Client> api_;
  std::string self_, alice_, bob_, acme_, beta_, general_, secret_, dm_, random_;
  uint32_t device_ = 0;
};

TEST_F(HubServerTest, ChannelsAreListedAndCachedForAMinute) {
  auto list = hub_->Channels(ctx_);
  ASSERT_THAT(list, IsOk());
  // Indexed by id because the order of the list is not part of what is checked.
  std::map<std::string, Channel> by_id;
  for (const auto& c : **list) by_id[c.ID] = c;
  ASSERT_EQ(by_id.size(), 4u);
  EXPECT_EQ(by_id[general_].Kind, "public");
  EXPECT_EQ(by_id[general_].Name, "general");
  EXPECT_EQ(by_id[general_].Workspace, "Acme");
  EXPECT_EQ(by_id[general_].WorkspaceID, acme_);
  EXPECT_EQ(by_id[general_].MemberCount, 2);
  EXPECT_EQ(by_id[secret_].Kind, "private");
  EXPECT_EQ(by_id[dm_].Kind, "dm");
  EXPECT_EQ(by_id[random_].Workspace, "Beta");

  server_->ClearRequests();
  // At 59 seconds the list still comes from the cache; one second later its age equals the
  // lifetime of 60 and it is loaded again. The limit itself already counts as expired.
  clock_.Advance(Seconds(59));
  ASSERT_THAT(hub_->Channels(ctx_), IsOk());
  EXPECT_EQ(Requests("GET /v1/workspaces"), 0u);
  clock_.Advance(Seconds(1));
  ASSERT_THAT(hub_->Channels(ctx_), IsOk());
  EXPECT_EQ(Requests("GET /v1/workspaces"), 1u);
}

TEST_F(HubServerTest, ChannelListingFailures) {
  // One workspace's listing fails: it is skipped and logged, the other's channels stay.
  server_->FailNext("GET /v1/workspaces/{ws}/channels", 1, 500, R"({"error":"boom"})");
  auto list = hub_->Channels(ctx_);
  ASSERT_THAT(list, IsOk());
  auto logged = sink_->Matching("could not list channels");
  ASSERT_EQ(logged.size(), 1u);
  const std::string skipped = logged[0].Get("workspace");
  EXPECT_TRUE(skipped == acme_ || skipped == beta_);
  // Losing Acme leaves Beta's one channel; losing Beta leaves Acme's three.
  EXPECT_EQ((*list)->size(), skipped == acme_ ? 1u : 3u);
  for (const auto& c : **list) EXPECT_NE(c.WorkspaceID, skipped);

  // The workspaces themselves failing is an error and leaves the cache as it was.
  clock_.Advance(Seconds(60));
  server_->FailNext("GET /v1/workspaces", 1, 500, R"({"error":"boom"})");
  EXPECT_THAT(hub_->Channels(ctx_), HasErrorText(::testing::StartsWith("hub: list workspaces: ")));
}

TEST_F(HubServerTest, ChannelLookupReloadsOnceForANewChannel) {
  // Fills the cache before the new channel exists, so the lookup below can find it only by loading
  // the list again.
  ASSERT_THAT(hub_->Channels(ctx_), IsOk());
  const std::string fresh = server_->SeedChannel(beta_, 1, "fresh", {self_, bob_});
  auto got = hub_->Channel(ctx_, fresh);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ((*got)->Name, "fresh");

  server_->ClearRequests();
  // Well-formed, so the lookup fails because the channel is unknown and not because the id cannot
  // be parsed.
  const std::string unknown = "11111111-2222-4333-8444-555555555555";
  auto missing = hub_->Channel(ctx_, unknown);
  EXPECT_THAT(missing, IsError(ErrNoChannel));
  EXPECT_THAT(missing, HasErrorText("hub: no channel " + unknown +
                                    " — call list_channels for the ones this device is in"));
  // One reload and no more: an unknown id costs a single fresh listing and does not start a loop
  // of them.
  EXPECT_EQ(Requests("GET /v1/workspaces"), 1u);
  // Posting there fails the same way and sends nothing.
  EXPECT_THAT(hub_->Post(ctx_, unknown, "hello"), IsError(ErrNoChannel));
  EXPECT_THAT(sender_.Sent(), IsEmpty());
}

TEST_F(HubServerTest, ChannelMembershipIsCachedForAMinute) {
  struct Case {
    std::string name, channel, who;
    bool member;
  };
  // Ids and addresses are both accepted, addresses in any case. An empty name is a member of
  // nothing, although ChannelFor below takes an empty reader to mean no restriction.
  const std::vector<Case> cases = {
      {"by user id", general_, alice_, true},
      {"by e-mail in another case", general_, "ALICE@example.COM", true},
      {"not in the channel", general_, bob_, false},
      {"e-mail not in the channel", dm_, "bob@example.com", false},
      {"in another workspace's channel", random_, "Bob@Example.com", true},
      {"nobody", general_, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = hub_->IsMember(ctx_, c.channel, c.who);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(*got, c.member);
  }
  const std::string route = "GET /v1/channels/{ch}/members";
  server_->ClearRequests();
  // The member list was loaded at the start of the test and the clock has not moved since, so it
  // is 59 seconds old here and expires with the next second.
  clock_.Advance(kChannelLifetime - Seconds(1));
  ASSERT_THAT(hub_->IsMember(ctx_, general_, alice_), IsOk());
  EXPECT_EQ(Requests(route), 0u);
  clock_.Advance(Seconds(1));
  // Once the list has run out, a failing lookup is an error and never an answer.
  server_->FailNext(route, 2, 500, R"({"error":"boom"})");
  EXPECT_THAT(hub_->IsMember(ctx_, general_, alice_),
              HasErrorText(::testing::StartsWith("hub: list channel members: ")));
  EXPECT_THAT(hub_->ChannelFor(ctx_, general_, alice_),
              HasErrorText(::testing::StartsWith("hub: list channel members: ")));
  // Succeeds at once, which shows that a failed lookup is not remembered. The three requests
  // counted next are the two failures and this one.
  EXPECT_THAT(hub_->IsMember(ctx_, general_, alice_), IsOk());
  EXPECT_EQ(Requests(route), 3u);

  // A channel the reader is not in is refused in the words used for an unknown one.
  auto hidden = hub_->ChannelFor(ctx_, dm_, bob_);
  EXPECT_THAT(hidden, IsError(ErrNoChannel));
  EXPECT_THAT(hidden, HasErrorText("hub: no channel " + dm_ +
                                   " — call list_channels for the ones this device is in"));
  EXPECT_THAT(hub_->ChannelFor(ctx_, dm_, ""), IsOk());
}

// The first lookup loads the directory and the later ones, the feed's author names included, use
// it until it is 300 seconds old.
TEST_F(HubServerTest, DirectoryNamesPeopleAndIsCachedFiveMinutes) {
  auto me = hub_->Person(ctx_, self_);
  ASSERT_TRUE(me.has_value());
  EXPECT_EQ(me->Name, "");
  EXPECT_TRUE(me->Agent);
  EXPECT_EQ(me->Email, "Helper@Example.com");
  auto alice = hub_->PersonByEmail(ctx_, "ALICE@example.COM");
  ASSERT_TRUE(alice.has_value());
  EXPECT_EQ(alice->UserID, alice_);
  EXPECT_FALSE(hub_->PersonByEmail(ctx_, "carol@example.com").has_value());
  // Unknown people give no value and no error, since Person and PersonByEmail have no way to
  // report one.
  EXPECT_FALSE(hub_->Person(ctx_, "nobody").has_value());

  // Names as the feed shows them: the agent by its e-mail and badge, Bob by his display name.
  ASSERT_THAT(hub_->OnMessage(ctx_, From(self_, Plain("mine"), "s1", general_)), IsOk());
  ASSERT_THAT(hub_->OnMessage(ctx_, From(bob_, Plain("his"), "s2", random_)), IsOk());
  auto got = hub_->Wait(ctx_, 0, Duration::zero());
  ASSERT_THAT(got, IsOk());
  ASSERT_EQ(got->Events.size(), 2u);
  EXPECT_EQ(got->Events[0].Author, "Helper@Example.com (AI co-worker)");
  EXPECT_EQ(got->Events[1].Author, "Bob");

  server_->ClearRequests();
  // Same edge as for the channels: 299 seconds is still cached, 300 is not.
  clock_.Advance(Seconds(299));
  hub_->Person(ctx_, self_);
  EXPECT_EQ(Requests("GET /v1/workspaces"), 0u);
  clock_.Advance(Seconds(1));
  hub_->Person(ctx_, self_);
  EXPECT_EQ(Requests("GET /v1/workspaces"), 1u);
}

// The sixty reactions are newer than the plain messages, so a read that simply took the newest
// records would return a page short of them or empty. Read has to go on past records it leaves out
// until the page is full or the history ends.
TEST_F(HubServerTest, ReadSkipsControlsAndFillsItsPage) {
  // Message i is sent i seconds after a fixed instant, which gives the archive a strict order.
  auto at = [](int i) { return FromUnixMillis(1'700'000'000'000 + i * 1000); };
  auto add = [&](int i, const payload::Content& c, const std::string& author) {
    messaging::Message m = From(author, c, "r" + std::to_string(i), general_);
    m.SentAt = at(i);
    ASSERT_THAT(hub_->OnMessage(ctx_, m), IsOk());
  };
  // Oldest first: three plain messages (one with a file), a blank one, then sixty reactions.
  add(0, Plain("first"), alice_);
  payload::Content file = Plain("  with file  ");
  file.Attachments.push_back(payload::Attachment{});
  add(1, file, alice_);
  // Only spaces and no file, so it is left out on reading: four plain messages go in and three
  // come back.
  add(2, Plain("   "), alice_);
  add(3, Plain("third"), self_);
  for (int i = 0; i < 60; ++i) {
    add(10 + i, WithControl(payload::Control::Kind::KIND_REACTION), bob_);
  }

  // A limit of 0 stands for a default page size and does not mean an empty page.
  auto page = hub_->Read(ctx_, general_, 0, std::nullopt);
  ASSERT_THAT(page, IsOk());
  ASSERT_EQ(page->size(), 3u);
  EXPECT_EQ((*page)[0].Text, "first");
  EXPECT_EQ((*page)[0].Author, "Alice");
  EXPECT_FALSE((*page)[0].Self);
  EXPECT_EQ((*page)[1].Text, "with file");
  // A file without a name is still listed, under a placeholder, so the reader knows that something
  // was attached.
  EXPECT_THAT((*page)[1].Files, ElementsAre("(unnamed file)"));
  EXPECT_EQ((*page)[2].Text, "third");
  EXPECT_TRUE((*page)[2].Self);
  EXPECT_EQ((*page)[2].At, at(3));

  // The two newest are chosen first and then put oldest first. The blank message between them
  // takes no place in the limit.
  auto two = hub_->Read(ctx_, general_, 2, std::nullopt);
  ASSERT_THAT(two, IsOk());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].Text, "with file");
  EXPECT_EQ((*two)[1].Text, "third");

  // The bound is exclusive: the message sent exactly at it, "third", is not returned, which leaves
  // two although five were asked for.
  auto older = hub_->Read(ctx_, general_, 5, at(3));
  ASSERT_THAT(older, IsOk());
  ASSERT_EQ(older->size(), 2u);
  EXPECT_EQ((*older)[0].Text, "first");

  auto none = hub_->Read(ctx_, secret_, 0, std::nullopt);
  ASSERT_THAT(none, IsOk());
  EXPECT_THAT(*none, IsEmpty());
}

TEST_F(HubServerTest, Search) {
  auto add = [&](const std::string& channel, const std::string& text, const std::string& id) {
    ASSERT_THAT(hub_->OnMessage(ctx_, From(alice_, Plain(text), id, channel)), IsOk());
  };
  add(general_, "The Deploy is done", "g1");
  add(general_, "nothing here", "g2");
  add(general_, "redeploy tomorrow", "g3");
  add(secret_, "DEPLOY keys", "s1");
  add(random_, "deployment notes", "r1");
  add(random_, "deploy again", "r2");
  // The order of channels is the server's and is not fixed here, so the expected matches are
  // gathered by reading the channels in the order the hub lists them.
  auto channels = hub_->Channels(ctx_);
  ASSERT_THAT(channels, IsOk());
  // The matches in channel order, oldest first within a channel.
  std::vector<std::string> all;
  for (const auto& c : **channels) {
    auto read = hub_->Read(ctx_, c.ID, 50, std::nullopt);
    ASSERT_THAT(read, IsOk());
    for (const auto& m : *read) {
      // These two spellings cover the cases used in the seeded texts, and leave out only "nothing
      // here".
      if (m.Text.find("eploy") != std::string::npos || m.Text.find("EPLOY") != std::string::npos) {
        all.push_back(m.Text);
      }
    }
  }
  ASSERT_EQ(all.size(), 5u);

  struct Case {
    std::string name, query, channel;
    int limit;
    std::vector<std::string> want;
  };
  // The query is trimmed and matched without regard to case, inside words too, as with "redeploy".
  // A channel nobody knows gives an empty result here, where Post and Channel refuse it.
  const std::vector<Case> cases = {
      {"spaces and capitals", "  DePloy ", "", 10, all},
      {"limit 3 in channel order", "deploy", "", 3, {all[0], all[1], all[2]}},
      {"limit below one acts as one", "deploy", "", 0, {all[0]}},
      {"one channel", "deploy", secret_, 10, {"DEPLOY keys"}},
      {"unknown channel finds nothing", "deploy", "11111111-2222-4333-8444-555555555555", 10, {}},
      {"no match", "zebra", "", 10, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = hub_->Search(ctx_, c.query, c.channel, c.limit, 200);
    ASSERT_THAT(got, IsOk());
    std::vector<std::string> texts;
    for (const auto& m : *got) {
      texts.push_back(m.Text);
      EXPECT_THAT(m.ID, HasSubstr("/"));
    }
    EXPECT_EQ(texts, c.want);
  }
  auto one = hub_->Search(ctx_, "keys", "", 10, 200);
  ASSERT_THAT(one, IsOk());
  ASSERT_EQ(one->size(), 1u);
  // A result's id starts with its channel's id and a slash, so matches from different channels can
  // be told apart.
  EXPECT_EQ((*one)[0].ID.substr(0, secret_.size() + 1), secret_ + "/");
  EXPECT_THAT(hub_->Search(ctx_, "   ", "", 10, 200), IsError(ErrEmptyQuery));
}

TEST_F(HubServerTest, PostSendsMarkdownAndArchivesItsOwnCopy) {
  ASSERT_THAT(hub_->Post(ctx_, general_, "  **hello**  "), IsOk());
  auto sent = sender_.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, general_);
  // Sent with its spaces as given; only the copy read back below is trimmed.
  EXPECT_EQ(sent[0].second.Text, "  **hello**  ");
  EXPECT_EQ(sent[0].second.Format, payload::Format::FORMAT_MARKDOWN);
  // The length of a UUID in its text form.
  EXPECT_EQ(sent[0].second.ClientMsgID.size(), 36u);
  auto page = hub_->Read(ctx_, general_, 0, std::nullopt);
  ASSERT_THAT(page, IsOk());
  ASSERT_EQ(page->size(), 1u);
  // The message was never fed back through OnMessage, so this copy was archived by Post itself,
  // stamped with the hub's clock.
  EXPECT_TRUE((*page)[0].Self);
  EXPECT_EQ((*page)[0].Text, "**hello**");
  EXPECT_EQ((*page)[0].At, clock_.Now());

  // A failed send is reported and nothing is archived.
  sender_.Fail(Error("offline"));
  EXPECT_THAT(hub_->Post(ctx_, general_, "again"), HasErrorText("hub: send: offline"));
  // Still the one message from the successful post.
  EXPECT_EQ(Archived(general_), 1);
}

TEST_F(HubServerTest, HuddleToken) {
  auto grant = hub_->HuddleToken(ctx_, general_);
  ASSERT_THAT(grant, IsOk());
  EXPECT_EQ(grant->URL, "wss://media.invalid/rtc");
  EXPECT_THAT(grant->Token, ::testing::StartsWith("huddle."));
  EXPECT_TRUE(grant->E2EE);  // the test server's calls are all encrypted
  // The server's refusal comes back unchanged.
  server_->FailNext("POST /v1/channels/{ch}/huddle/token", 1, 403, R"({"error":"no"})");
  auto refused = hub_->HuddleToken(ctx_, general_);
  ASSERT_FALSE(refused.has_value());
  const chatapi::Error* detail = As<chatapi::Error>(refused.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->Status, 403);
  // Equal texts show that no "hub:" prefix was put in front, unlike the errors of the other
  // operations; the caller can get at the status directly.
  EXPECT_EQ(refused.error().Text(), detail->Text());
}

TEST_F(HubServerTest, MembersOfAWorkspace) {
  auto members = hub_->Members(ctx_, beta_);
  ASSERT_THAT(members, IsOk());
  ASSERT_EQ(members->size(), 2u);
  // The failure shows up right after a successful call, so this list is fetched anew each time and
  // not cached.
  server_->FailNext("GET /v1/workspaces/{ws}/members", 1, 500, R"({"error":"boom"})");
  EXPECT_THAT(hub_->Members(ctx_, beta_),
              HasErrorText(::testing::StartsWith("hub: list members: ")));
}

TEST_F(HubServerTest, PostScreenshot) {
  struct Case {
    std::string name;
    std::string caption;
    size_t preview_size;  // 0: the preview fails
    bool preview_kept;
  };
  // The limit is inclusive: 24,576 bytes is kept and one byte more is dropped. A failed preview
  // does not stop the screenshot; it goes out without preview or size.
  const Case cases[] = {
      {"small preview with caption", "Here it is", 1000, true},
      {"preview at the limit", "", 24'576, true},
      {"preview over the limit", "big", 24'577, false},
      {"failed preview", "", 0, false},
  };
  // Not a real PNG. The hub seals and uploads the bytes as they are and leaves decoding to the
  // preview hook.
  const Bytes png(5000, 0x42);
  // The added 3,723,000 ms is 1 h 2 min 3 s, which gives the "010203" in the file name expected
  // below.
  clock_.Set(FromUnixMillis(1'767'225'600'000 + 3'723'000));  // 2026-01-01T01:02:03Z
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    preview_ = [&]() -> Result<Preview> {
      if (c.preview_size == 0) return Error("cannot decode");
      return Preview{.JPEG = Bytes(c.preview_size, 0x11), .Width = 1280, .Height = 800};
    };
    // The sender keeps the payloads of earlier cases, so the count is compared with the one before
    // this post.
    const size_t before = sender_.Sent().size();
    auto id = hub_->PostScreenshot(ctx_, general_, c.caption, "parent-1", png);
    ASSERT_THAT(id, IsOk());
    auto sent = sender_.Sent();
    ASSERT_EQ(sent.size(), before + 1);
    const payload::Content& p = sent.back().second;
    EXPECT_EQ(p.ClientMsgID, *id);
    EXPECT_EQ(p.ThreadParentID, "parent-1");
    EXPECT_EQ(p.Text, c.caption);
    // The format is set only when there is a caption to format.
    EXPECT_EQ(p.Format, c.caption.empty() ? payload::Format::FORMAT_UNSPECIFIED
                                          : payload::Format::FORMAT_MARKDOWN);
    ASSERT_EQ(p.Attachments.size(), 1u);
    const payload::Attachment& a = p.Attachments[0];
    EXPECT_EQ(a.kind, payload::Attachment::Kind::KIND_IMAGE);
    EXPECT_EQ(a.mime_type, "image/png");
    EXPECT_EQ(a.filename, "screen-20260101-010203.png");
    // The size told to the receiver is that of the plain image, 5000 bytes, and not that of the
    // sealed upload.
    EXPECT_EQ(a.size_bytes, png.size());
    EXPECT_FALSE(a.cdn_key.empty());
    EXPECT_EQ(a.key.size(), 32u);
    EXPECT_EQ(a.nonce.size(), 12u);
    EXPECT_EQ(a.digest.size(), 32u);
    // A preview over the limit loses its bytes but keeps its width and height; only a failed one
    // leaves them at 0.
    EXPECT_EQ(a.width, c.preview_size ? 1280u : 0u);
    EXPECT_EQ(a.height, c.preview_size ? 800u : 0u);
    EXPECT_EQ(a.preview.size(), c.preview_kept ? c.preview_size : 0u);
    EXPECT_EQ(a.preview_mime_type, c.preview_kept ? "image/jpeg" : "");
    // The uploaded object is the sealed PNG: 16 bytes longer.
    auto form = server_->Last("POST /v1/attachments/form");
    ASSERT_TRUE(form.has_value());
    EXPECT_THAT(form->body, HasSubstr("\"upload_length\":5016"));
  }
  EXPECT_THAT(hub_->PostScreenshot(ctx_, "bad", "", "", png),
              HasErrorText(::testing::StartsWith("hub: channel id \"bad\": ")));
  // When the upload cannot start, the call fails with its own prefix and gives back no message id.
  server_->FailNext("POST /v1/attachments/form", 1, 500, R"({"error":"boom"})");
  EXPECT_THAT(hub_->PostScreenshot(ctx_, general_, "", "", png),
              HasErrorText(::testing::StartsWith("hub: upload form: ")));
}

// The channel id is valid, so what is refused is the missing client. A screenshot cannot go out
// without somewhere to upload it, unlike progress and controls, which need only the sender.
TEST_F(HubTest, ScreenshotWithoutAnAPI) {
  const Bytes png(10, 1);
  EXPECT_THAT(hub_->PostScreenshot(ctx_, kChannel, "", "", png), IsError(ErrNoUploadAPI));
}

}  // namespace
}  // namespace vostrel::bridge::hub
