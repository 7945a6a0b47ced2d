// The receive side on an unlocked account store, without a server: archiving and publishing,
// redeliveries, transient controls, reactions and deletions (kept to their own conversation and
// author), the repair of a half-applied message, undecryptable envelopes, huddle changes,
// listeners that cancel themselves, and paging back through History.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "base/timefmt.h"
#include "client/messaging/messaging.h"
#include "client/payload/payload.h"
#include "client/store/db.h"
#include "client/store/history.h"
#include "desktop/internal/app/app.h"
#include "desktop/internal/app/client_test_peer.h"
#include "desktop/internal/app/convert.h"

namespace vostrel::app {

namespace {

// These tests hand envelopes straight to the client's receive methods through ClientTestPeer, then
// compare three views: what a listener heard, what History returns, and the stored row. Reactions
// and deletions arrive as envelopes of their own, so the order of Deliver calls is the order of
// arrival, while the time given to Envelope is when the message was sent. The two fixed channels
// keep conversations apart, and kT0 falls on a whole second so that millisecond offsets are easy
// to follow.
const Uuid kChannelA = *Uuid::Parse("aaaaaaaa-0000-4000-8000-000000000001");
const Uuid kChannelB = *Uuid::Parse("bbbbbbbb-0000-4000-8000-000000000002");
const TimePoint kT0 = FromUnixMillis(1'765'879'200'000);  // 2025-12-16T10:00:00Z

// Collects messages without a wait: the tests read the list right after a delivery and expect the
// listener to have run by then.
class Heard {
 public:
  void Add(const shell::Message& m) {
    std::lock_guard lock(mu_);
    items_.push_back(m);
  }
  std::vector<shell::Message> Items() {
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::vector<shell::Message> items_;
};

// The client id is the name by which later reactions and deletions refer to this message.
payload::Content Text(std::string client_id, std::string text) {
  payload::Content c;
  c.ClientMsgID = std::move(client_id);
  c.Text = std::move(text);
  return c;
}

// The control message has a client id of its own, and target names the message it acts on. With
// removed set, a reaction is taken back.
payload::Content ControlOf(std::string client_id, payload::Control::Kind kind,
                           std::string target = "", std::string emoji = "", bool removed = false) {
  payload::Content c;
  c.ClientMsgID = std::move(client_id);
  payload::Control ctl;
  ctl.kind = kind;
  ctl.target_message_id = std::move(target);
  ctl.emoji = std::move(emoji);
  ctl.removed = removed;
  c.Control = ctl;
  return c;
}

// Each test gets a fresh account store. Unlocking is enough, without signing in, because receiving
// and paging need the database but no server session.
class Receive : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Client::New({.DBPath = dir_.Path("account.db")}, "acct-1");
    ASSERT_TRUE(c) << c.error();
    client_ = std::move(*c);
    Outcome o = client_->Unlock(ctx_, Secret(AsBytes(std::string_view("passphrase"))));
    ASSERT_TRUE(o.err) << o.err.error();
    cancel_ = client_->Subscribe([this](const shell::Message& m) { heard_.Add(m); });
  }
  void TearDown() override {
    if (cancel_) cancel_();
  }

  // An envelope from `user` (device 1); a fresh server id unless one is given.
  messaging::Message Envelope(const Uuid& channel, const std::string& user,
                              const payload::Content& content, TimePoint at = kT0,
                              Bytes server_id = {}) {
    auto body = payload::Encode(content);
    EXPECT_TRUE(body) << body.error();
    // A fresh id makes each call a separate message. To imitate a redelivery, tests build one
    // envelope and deliver it twice.
    if (server_id.empty()) server_id = Uuid::New().ToBytes();
    return messaging::Message{.ChannelID = channel,
                              .From = {user, 1},
                              .Body = body ? *body : Bytes{},
                              .SentAt = at,
                              .ServerMsgID = std::move(server_id)};
  }

  void Deliver(const messaging::Message& m) {
    auto r = ClientTestPeer::OnMessage(*client_, ctx_, m);
    ASSERT_TRUE(r) << r.error();
  }

  // With no bound and limit 0 this asks for the newest messages, as History turns 0 into 50. On an
  // error it records a failure and returns an empty page.
  std::vector<shell::Message> Page(const std::string& channel, const std::string& before = "",
                                   int64_t limit = 0) {
    auto page = client_->History(ctx_, channel, before, limit);
    EXPECT_TRUE(page) << page.error();
    return page ? *page : std::vector<shell::Message>{};
  }

  Context ctx_;
  testkit::TempDir dir_{"app-receive"};
  std::unique_ptr<Client> client_;
  Heard heard_;
  shell::CancelFunc cancel_;
};

// Covers both ways through onMessage. Stored messages must show up in History under the id the
// listener saw, while transient ones reach the listener and leave no row.
TEST_F(Receive, ArchivesAndPublishesByConversation) {
  struct Case {
    std::string name;
    Uuid channel;
    payload::Content content;
    std::string want_channel;
    bool stored;
  };
  // The direct message has a zero channel id, so its conversation is named after the sender,
  // dm:bob.
  const std::vector<Case> cases = {
      {"channel message", kChannelA, Text("m-1", "hello"), kChannelA.String(), true},
      {"direct message", Uuid{}, Text("m-2", "psst"), "dm:bob", true},
      {"progress control", kChannelB, ControlOf("p-1", payload::Control::Kind::KIND_PROGRESS),
       kChannelB.String(), false},
      {"screen control", kChannelB, ControlOf("s-1", payload::Control::Kind::KIND_SCREEN),
       kChannelB.String(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = heard_.Items().size();
    // The extra 250 ms show the two time fields apart: SentAt drops them and SentAtMs keeps them.
    Deliver(Envelope(c.channel, "bob", c.content, kT0 + Milliseconds(250)));
    auto items = heard_.Items();
    ASSERT_EQ(items.size(), before + 1);
    const shell::Message& m = items.back();
    EXPECT_EQ(m.AccountID, "acct-1");
    EXPECT_EQ(m.ChannelID, c.want_channel);
    EXPECT_EQ(m.AuthorID, "bob");
    EXPECT_EQ(m.SentAt, "2025-12-16T10:00:00Z");
    auto page = Page(c.want_channel);
    bool in_history = false;
    // Compares local row ids, so the published message and the archived row must be the same
    // record.
    for (const auto& h : page) in_history |= h.ID == m.ID;
    EXPECT_EQ(in_history, c.stored);
    if (c.stored) {
      EXPECT_EQ(m.Body, c.content.Text);
      EXPECT_EQ(m.ClientID, c.content.ClientMsgID);
      EXPECT_EQ(m.SentAtMs, UnixMillis(kT0) + 250);
    } else {
      // Transient: only the control travels, under an id of its own.
      ASSERT_TRUE(m.Control);
      EXPECT_TRUE(m.ClientID.empty());
      EXPECT_NE(m.ID, c.content.ClientMsgID);
      EXPECT_FALSE(ClientTestPeer::Stored(*client_, c.content.ClientMsgID));
    }
  }
  // Each progress event has a new id.
  Deliver(Envelope(kChannelB, "bob", ControlOf("p-2", payload::Control::Kind::KIND_PROGRESS)));
  Deliver(Envelope(kChannelB, "bob", ControlOf("p-2", payload::Control::Kind::KIND_PROGRESS)));
  auto items = heard_.Items();
  EXPECT_NE(items[items.size() - 1].ID, items[items.size() - 2].ID);
}

// The second delivery must succeed as well, since an error would tell the engine that the message
// was not received; it just adds no row and no event.
TEST_F(Receive, SameEnvelopeTwiceGivesOneRowAndOneEvent) {
  auto m = Envelope(kChannelA, "bob", Text("m-1", "once"));
  Deliver(m);
  Deliver(m);
  EXPECT_EQ(heard_.Items().size(), 1u);
  EXPECT_EQ(Page(kChannelA.String()).size(), 1u);
}

// A reaction is stored by conversation and target id, so it can wait for a message that has not
// come yet. Carol's arrives before bob's message, and fold joins the two when the page is read.
TEST_F(Receive, ReactionBeforeItsMessageShowsOnceItArrives) {
  const std::string a = kChannelA.String();
  Deliver(Envelope(kChannelA, "carol",
                   ControlOf("r-1", payload::Control::Kind::KIND_REACTION, "m-1", "👍"),
                   kT0 + Seconds(1)));
  Deliver(Envelope(kChannelA, "bob", Text("m-1", "late"), kT0));
  Deliver(Envelope(kChannelA, "dave",
                   ControlOf("r-2", payload::Control::Kind::KIND_REACTION, "m-1", "🎉"),
                   kT0 + Seconds(2)));
  Deliver(Envelope(kChannelA, "erin",
                   ControlOf("r-3", payload::Control::Kind::KIND_REACTION, "m-1", "👍"),
                   kT0 + Seconds(3)));
  // Dave takes his back.
  Deliver(Envelope(kChannelA, "dave",
                   ControlOf("r-4", payload::Control::Kind::KIND_REACTION, "m-1", "🎉", true),
                   kT0 + Seconds(4)));
  // Five envelopes were archived, one text and four reaction controls, and fold drops the
  // controls.
  auto page = Page(a);
  ASSERT_EQ(page.size(), 1u) << "reaction controls never show in the history";
  EXPECT_EQ(page[0].ClientID, "m-1");
  // Carol and erin share one group, in the order they reacted. Dave's emoji has nobody left, so
  // its group is gone.
  EXPECT_EQ(page[0].Reactions,
            (std::vector<shell::Reaction>{{.Emoji = "👍", .UserIDs = {"carol", "erin"}}}));
}

// Checks the stored body and the page separately, since a deletion acts on both: applyDeletion
// rewrites the body, and fold hides the content when reading.
TEST_F(Receive, DeletionEmptiesTheBodyOnlyForItsAuthor) {
  struct Case {
    std::string name, deleter;
    bool want_deleted;
  };
  for (const auto& c :
       std::vector<Case>{{"by the author", "bob", true}, {"by someone else", "mallory", false}}) {
    SCOPED_TRACE(c.name);
    // Each case has its own message id because both run in one channel and one store.
    const std::string id = "m-" + c.deleter;
    payload::Content original = Text(id, "secret plans");
    // The thread parent is the one field besides the client id that outlives a deletion; the quote
    // is there to show that other content does not.
    original.ThreadParentID = "parent-1";
    original.Quote = payload::Quote{.message_id = "q", .author_user_id = "x", .text = "quoted"};
    Deliver(Envelope(kChannelA, "bob", original));
    Deliver(Envelope(kChannelA, c.deleter,
                     ControlOf("d-" + c.deleter, payload::Control::Kind::KIND_MESSAGE_DELETED, id),
                     kT0 + Seconds(1)));

    auto stored = ClientTestPeer::Stored(*client_, id);
    ASSERT_TRUE(stored);
    payload::Content body = payload::Decode(stored->Body);
    // The whole payload is compared, so a field that wrongly survived would fail the test.
    // Mallory's deletion must leave the payload exactly as it was sent.
    if (c.want_deleted) {
      payload::Content want;
      want.ClientMsgID = id;
      want.ThreadParentID = "parent-1";
      EXPECT_EQ(body, want);
    } else {
      EXPECT_EQ(body, original);
    }
    shell::Message shown;
    for (const auto& m : Page(kChannelA.String())) {
      if (m.ClientID == id) shown = m;
    }
    EXPECT_EQ(shown.Deleted, c.want_deleted);
    EXPECT_EQ(shown.Body.empty(), c.want_deleted);
    EXPECT_EQ(shown.Quote.has_value(), !c.want_deleted);
    // Holds in both cases, so a deleted reply still belongs to its thread.
    EXPECT_EQ(shown.ThreadParentID, "parent-1");
  }
}

// Reactions and deletions are looked up by conversation as well as by client id. The right author
// naming the right id from channel B or from his direct conversation must not reach the message in
// A.
TEST_F(Receive, ControlsNamingAnotherConversationChangeNothing) {
  Deliver(Envelope(kChannelA, "bob", Text("m-1", "stays")));
  // The author himself, but in another conversation: neither counts for the message in A.
  Deliver(Envelope(kChannelB, "bob",
                   ControlOf("r-1", payload::Control::Kind::KIND_REACTION, "m-1", "👍")));
  Deliver(Envelope(kChannelB, "bob",
                   ControlOf("d-1", payload::Control::Kind::KIND_MESSAGE_DELETED, "m-1")));
  Deliver(Envelope(Uuid{}, "bob",
                   ControlOf("d-2", payload::Control::Kind::KIND_MESSAGE_DELETED, "m-1")));

  // The stored body shows that no deletion was applied, and the page shows that no mark or
  // reaction was joined in.
  auto stored = ClientTestPeer::Stored(*client_, "m-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(payload::Decode(stored->Body).Text, "stays");
  auto page = Page(kChannelA.String());
  ASSERT_EQ(page.size(), 1u);
  EXPECT_FALSE(page[0].Deleted);
  EXPECT_EQ(page[0].Body, "stays");
  EXPECT_TRUE(page[0].Reactions.empty());
}

// Makes the transaction fail after the row is added and before the control is applied, then
// delivers the same envelope again. Had the row outlived the failure, the second offer would count
// as a redelivery and the deletion would be lost.
TEST_F(Receive, FailureBetweenArchivingAndApplyingIsRepairedByTheRedelivery) {
  // Delivered before the hook is set, because the hook runs for newly added messages of any sort
  // and would spend its one failure on this one.
  Deliver(Envelope(kChannelA, "bob", Text("m-1", "to go")));
  size_t heard_before = heard_.Items().size();
  int failures = 1;
  client_->SetHooksForTest({.BeforeApplyControl = [&]() -> Result<> {
    // The counter goes from 1 to 0 on the first call, which fails, and later calls find it at 0 or
    // below and pass.
    if (failures-- > 0) return Error("injected");
    return Ok();
  }});
  auto deletion = Envelope(kChannelA, "bob",
                           ControlOf("d-1", payload::Control::Kind::KIND_MESSAGE_DELETED, "m-1"));
  auto first = ClientTestPeer::OnMessage(*client_, ctx_, deletion);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "injected");
  EXPECT_EQ(heard_.Items().size(), heard_before) << "nothing is published for a failed receive";

  Deliver(deletion);  // the engine offers the same envelope again
  // The deletion control itself is published once, on the attempt that committed.
  EXPECT_EQ(heard_.Items().size(), heard_before + 1);
  auto page = Page(kChannelA.String());
  ASSERT_EQ(page.size(), 1u);
  EXPECT_TRUE(page[0].Deleted);
  auto stored = ClientTestPeer::Stored(*client_, "m-1");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(payload::Decode(stored->Body).Text.empty());
}

// Closing drops the store, and a text message then has nowhere to be archived. The error tells the
// engine so, and no listener hears of a message that was not kept.
TEST_F(Receive, ClosedStoreRefusesAndKeepsTheEnvelopeQueued) {
  ASSERT_TRUE(client_->Close());
  auto r = ClientTestPeer::OnMessage(*client_, ctx_, Envelope(kChannelA, "bob", Text("m", "x")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "app: database is closed");
  EXPECT_TRUE(heard_.Items().empty());
}

TEST_F(Receive, UndecryptableEnvelopeIsAnnouncedInTheSendersConversation) {
  // The event takes its time from the context's clock. At 1500 ms past kT0 the text form, cut to
  // whole seconds, reads 10:00:01.
  FakeClock clock(kT0 + Milliseconds(1500));
  Context ctx = Context::Background(&clock);
  ClientTestPeer::OnUndecryptable(
      *client_, ctx,
      messaging::UndecryptableError{
          .From = {"bob", 3}, .MsgID = Bytes{0x0a, 0xff, 0x00}, .Reason = Error("bad mac")});
  auto items = heard_.Items();
  ASSERT_EQ(items.size(), 1u);
  // The id is the hex form of the three message id bytes, two digits for each, zero included.
  EXPECT_EQ(items[0].ID, "undecryptable-0aff00");
  EXPECT_EQ(items[0].ChannelID, "dm:bob");
  EXPECT_EQ(items[0].AuthorID, "bob");
  EXPECT_EQ(items[0].AccountID, "acct-1");
  EXPECT_EQ(items[0].SentAt, "2025-12-16T10:00:01Z");
  EXPECT_EQ(items[0].Control, shell::MessageControl{.Kind = "undecryptable"});
  // The event is an announcement and not a message, so the archive stays empty.
  EXPECT_TRUE(Page("dm:bob").empty());
}

// Identities carry a device after the dot, and the update must name people. The cases cover
// merging, unusable identities, an ended huddle and a bad channel id.
TEST_F(Receive, HuddleChangesNameEachPersonOnce) {
  std::vector<shell::HuddleUpdate> heard;
  auto cancel =
      client_->SubscribeHuddles([&](const shell::HuddleUpdate& h) { heard.push_back(h); });
  struct Case {
    std::string name;
    Bytes channel;
    bool active;
    std::vector<std::string> identities;
    bool delivered, want_active;
    std::vector<std::string> want_users;
  };
  // A.1, A.2 and B.7 give A and B. Without a dot no user is recognised, which turns an active
  // huddle inactive. An ended huddle still names the people reported with it. Three bytes are not
  // a channel id, so nothing is sent.
  const std::vector<Case> cases = {
      {"devices of one person",
       kChannelA.ToBytes(),
       true,
       {"A.1", "A.2", "B.7"},
       true,
       true,
       {"A", "B"}},
      {"identities without a device", kChannelA.ToBytes(), true, {"A", "B"}, true, false, {}},
      {"ended", kChannelA.ToBytes(), false, {"A.1"}, true, false, {"A"}},
      {"malformed channel id", Bytes{1, 2, 3}, true, {"A.1"}, false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    heard.clear();
    ClientTestPeer::OnHuddle(*client_, c.channel, c.active, c.identities);
    if (!c.delivered) {
      EXPECT_TRUE(heard.empty());
      continue;
    }
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0], (shell::HuddleUpdate{.AccountID = "acct-1",
                                             .ChannelID = kChannelA.String(),
                                             .Active = c.want_active,
                                             .UserIDs = c.want_users}));
  }
  cancel();
}

// The first listener cancels itself and the second while a message is being handed out. The second
// is not called even for that message, so the first runs once and the second not at all.
TEST_F(Receive, ListenersMayCancelThemselvesAndOthersDuringACall) {
  int first_calls = 0, second_calls = 0;
  // Declared ahead of the subscriptions because the first callback captures both by reference and
  // calls them later, when both have been assigned.
  shell::CancelFunc cancel_first, cancel_second;
  cancel_first = client_->Subscribe([&](const shell::Message&) {
    ++first_calls;
    cancel_first();   // itself
    cancel_second();  // and another one not yet called
  });
  cancel_second = client_->Subscribe([&](const shell::Message&) { ++second_calls; });
  Deliver(Envelope(kChannelA, "bob", Text("m-1", "one")));
  Deliver(Envelope(kChannelA, "bob", Text("m-2", "two")));
  EXPECT_EQ(first_calls, 1);
  EXPECT_EQ(second_calls, 0);
  EXPECT_EQ(heard_.Items().size(), 2u);  // the fixture's listener hears both
  cancel_first();                        // twice is harmless
}

// Pages back two at a time, using the oldest time of a page as the bound of the next.
TEST_F(Receive, PagingBackVisitsEveryMessageOnce) {
  // Several messages in the same second, two in the same millisecond.
  const std::vector<int64_t> offsets_ms = {-100, 100, 200, 200, 300, 400, 999, 1000, 1500};
  std::set<std::string> all;
  for (size_t i = 0; i < offsets_ms.size(); ++i) {
    std::string id = "m-" + std::to_string(i);
    Deliver(Envelope(kChannelA, "bob", Text(id, id), kT0 + Milliseconds(offsets_ms[i])));
    all.insert(id);
  }
  std::vector<std::string> visited;
  std::string before;
  // The cap ends the test even if the bound stops moving back; nine messages need far fewer pages.
  for (int pages = 0; pages < 20; ++pages) {
    auto page = Page(kChannelA.String(), before, 2);
    if (page.empty()) break;
    // Within a page the oldest message comes first, which is why front gives the next bound.
    for (size_t i = 1; i < page.size(); ++i) EXPECT_LE(page[i - 1].SentAtMs, page[i].SentAtMs);
    for (const auto& m : page) visited.push_back(m.ClientID);
    // The fraction must be kept. From a page starting at 400 ms, a bound cut to the whole second
    // would skip those at 100, 200 and 300.
    before = FormatRFC3339Nano(FromUnixMillis(page.front().SentAtMs));
  }
  // The count catches a message visited twice, and the set catches one that was missed.
  EXPECT_EQ(visited.size(), all.size());
  EXPECT_EQ(std::set<std::string>(visited.begin(), visited.end()), all);
}

// The bad bound is tried while the store is open, because History checks for the store before it
// parses the bound.
TEST_F(Receive, HistoryRefusesABadBoundAndANilSession) {
  auto bad = client_->History(ctx_, kChannelA.String(), "yesterday", 10);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("app: before: ")) << bad.error();
  // A whole-second bound leaves out that second.
  Deliver(Envelope(kChannelA, "bob", Text("m-1", "x"), kT0 + Milliseconds(400)));
  // The message lies 400 ms after 10:00:00, so that bound excludes it and 10:00:01 includes it.
  EXPECT_TRUE(Page(kChannelA.String(), "2025-12-16T10:00:00Z").empty());
  EXPECT_EQ(Page(kChannelA.String(), "2025-12-16T10:00:01Z").size(), 1u);

  ASSERT_TRUE(client_->Close());
  auto closed = client_->History(ctx_, kChannelA.String(), "", 0);
  ASSERT_FALSE(closed);
  EXPECT_THAT(closed.error(), testkit::IsError(ErrNotSignedIn()));
}

}  // namespace
}  // namespace vostrel::app
