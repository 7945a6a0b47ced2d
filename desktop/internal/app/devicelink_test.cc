// Device linking and history sync between devices, end to end on the test chat server.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/format.h"
#include "client/chatapi/client.h"
#include "client/chatapi/device_key.h"
#include "client/payload/payload.h"
#include "client/store/db.h"
#include "client/store/history.h"
#include "desktop/internal/app/client_test_peer.h"
#include "desktop/internal/app/two_accounts_fixture.h"

namespace vostrel::app {
namespace {

using testing::Sentence;
using Kind = payload::Control::Kind;

// Waits up to 20 s for the condition, looking again every few milliseconds.
bool Eventually(const std::function<bool()>& cond) {
  // A steady clock, so that a change of the system time cannot shorten or stretch the wait.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the deadline, for a condition that came true during the final sleep. The
  // condition may run many times, so it must be repeatable.
  return cond();
}

// Alice's existing desktop is the approver and the source of the history; each test makes its own
// new device. The helpers look into the stores and the test server directly, so that results are
// checked apart from the client's own answers.
class DeviceLinkTest : public testing::TwoAccounts {
 protected:
  // Archives `n` messages by Alice and Bob straight into Alice's store (oldest first; every
  // tenth pair shares a millisecond), with a reaction by Bob on the first of them.
  std::vector<std::string> ArchiveAtAlice(const std::string& channel, int n) {
    // Written straight to the store, so no message passes through the server and whatever reaches
    // another device must have come by history sync.
    auto db = ClientTestPeer::DB(*alice_->client);
    std::vector<std::string> ids;
    int64_t base = 1'700'000'000'000;
    for (int i = 0; i < n; ++i) {
      std::string cid = Uuid::New().String();
      auto body = payload::Encode({.Text = Sprintf("message %d", i), .ClientMsgID = cid});
      EXPECT_TRUE(body);
      // Even positions are Alice's and odd ones Bob's, so the archive holds messages by both the
      // sharer and someone else.
      const std::string& author = i % 2 ? bob_->user : alice_->user;
      // For i = 10 the time is base + 10, and for i = 11 it is base + 11 - 1, the same value.
      // Equal times check that neither message of such a pair is lost or doubled.
      int64_t at = base + i - (i % 10 == 1 ? 1 : 0);  // i and i-1 share a millisecond
      auto added =
          db->Messages().Append(ctx_, store::StoredMessage{.ID = Uuid::New().String(),
                                                           .ChannelID = channel,
                                                           .Author = crypto::Address{author, 1},
                                                           .Body = *body,
                                                           .SentAt = FromUnixMillis(at),
                                                           .ClientMsgID = cid});
      // Two checks in one: the call worked, and the row was new.
      EXPECT_TRUE(added && *added);
      ids.push_back(cid);
    }
    if (!ids.empty()) {
      // Dated base + n, after the last message, so the reaction is never older than what it refers
      // to.
      EXPECT_TRUE(db->Messages().React(
          ctx_,
          store::Reaction{
              .MessageClientID = ids[0], .UserID = bob_->user, .Emoji = "👍", .ChannelID = channel},
          true, FromUnixMillis(base + n)));
    }
    return ids;
  }

  // Gives -1 on a store error, a value no expected count can match.
  int64_t Count(testing::Account& acct, const std::string& channel) {
    auto n = ClientTestPeer::DB(*acct.client)->Messages().Count(ctx_, channel);
    EXPECT_TRUE(n) << n.error();
    return n ? *n : -1;
  }

  // A fresh account on this machine for Alice's new desktop, unlocked and signed out.
  std::unique_ptr<testing::Account> NewDevice(const std::string& name) {
    // The name goes into both the configuration and the passphrase, so tests use a different one
    // for each device.
    auto acct = std::make_unique<testing::Account>();
    auto a = App::New(AppConfig(name));
    EXPECT_TRUE(a) << a.error();
    acct->app = std::move(*a);
    Outcome o = acct->app->Unlock(ctx_, Secret(AsBytes("passphrase " + name)));
    // EXPECT and not ASSERT, because googletest's ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(o.err) << o.err.error();
    auto c = acct->app->ActiveClient();
    EXPECT_TRUE(c) << c.error();
    acct->client = *c;
    return acct;
  }

  // The chunks of the last history answer the server was sent: their message counts.
  std::vector<int> AnsweredChunkSizes() {
    // Reads the recorded approve request, so the sizes are those actually sent, whatever the
    // receiver has taken since. An empty channel is answered with a rejection and leaves nothing
    // here.
    auto last = server_->Last("POST /v1/channels/{ch}/history-sync/{req}/approve");
    if (!last) return {};
    auto body = json::Parse(last->body);
    std::vector<int> out;
    if (!body) return out;
    for (const auto& c : (*body)["chunks"]) out.push_back(c["message_count"].get<int>());
    return out;
  }

  // Returns a copy, so a test can examine it after the server's state has moved on.
  chatserver::HistorySync Sync(const std::string& request) {
    return server_->With([&](chatserver::State& s) { return s.history_syncs[request]; });
  }
};

// Runs the whole path: offer, approval, sign-in, the request for each channel, the sealed answer
// and the import. It then compares the new store with the archive.
TEST_F(DeviceLinkTest, LinkedDeviceReceivesTheArchiveWithReactionsAndProvenance) {
  std::vector<std::string> ids = ArchiveAtAlice(channel_, 120);
  // A message its author withdrew, and a notice: neither is shared.
  auto db = ClientTestPeer::DB(*alice_->client);
  std::string withdrawn = Uuid::New().String();
  // Has an id but no text. It is dated 500 ms after the base, later than the last archived message
  // at 119 ms, so if it were shared it would make the count 121.
  auto blank = payload::Encode({.ClientMsgID = withdrawn});
  ASSERT_TRUE(db->Messages().Append(ctx_, {.ID = Uuid::New().String(),
                                           .ChannelID = channel_,
                                           .Author = {alice_->user, 1},
                                           .Body = *blank,
                                           .SentAt = FromUnixMillis(1'700'000'000'500),
                                           .ClientMsgID = withdrawn}));
  ASSERT_TRUE(db->Messages().MarkDeleted(ctx_, channel_, withdrawn, alice_->user,
                                         FromUnixMillis(1'700'000'000'501)));

  auto fresh = NewDevice("alice-new");
  // The padding and the double slash check TrimServer; the saved ServerURL is compared with the
  // clean address further down.
  auto ticket = fresh->app->StartLinkSignIn(ctx_, "  " + server_->URL() + "//  ");
  ASSERT_TRUE(ticket) << ticket.error();
  EXPECT_FALSE(ticket->URI.empty());

  auto pending = alice_->client->PendingDeviceLink(ctx_, ticket->LinkID, ticket->Secret);
  ASSERT_TRUE(pending) << pending.error();
  // A link offered by the new device counts as claimed from the start, because its keys came with
  // the offer.
  EXPECT_TRUE(pending->Claimed);
  EXPECT_EQ(pending->Platform, "macOS");
  EXPECT_EQ(pending->Name, "desktop");

  // The spaces around the id check that it is trimmed before use, and the empty name that a device
  // name is optional.
  auto device =
      alice_->client->ApproveDeviceLink(ctx_, " " + ticket->LinkID + " ", ticket->Secret, "");
  ASSERT_TRUE(device) << device.error();
  Outcome done = fresh->app->CompleteLinkSignIn(ctx_);
  ASSERT_TRUE(done.err) << done.err.error();
  EXPECT_EQ(done.state.Stage, kStageReady);
  // The address was never typed on the new device; it comes from the Me call made after approval.
  EXPECT_EQ(done.state.Email, "alice@example.com");
  EXPECT_EQ(done.state.ServerURL, server_->URL());
  EXPECT_EQ(fresh->client->userID(), alice_->user);

  // Done once the chunks were taken and acknowledged.
  ASSERT_TRUE(Eventually([&] {
    return server_->With([&](chatserver::State& st) {
      // The new device makes its own request ids, so the request is found by its channel. Status 2
      // with no chunks left tells it apart from one that is answered but not yet collected.
      for (const auto& [id, h] : st.history_syncs) {
        if (h.channel_id == channel_ && h.status == 2 && h.chunks.empty()) return true;
      }
      return false;
    });
  }));
  // 120 messages in chunks of at most 50 make 50, 50 and 20. The withdrawn message is not among
  // them.
  EXPECT_EQ(AnsweredChunkSizes(), (std::vector<int>{50, 50, 20}));
  EXPECT_EQ(Count(*fresh, channel_), 120);

  auto fresh_db = ClientTestPeer::DB(*fresh->client);
  // The first and last message, and the pair at positions 10 and 11 that shares a millisecond.
  for (const auto& id : {ids.front(), ids[10], ids[11], ids.back()}) {
    SCOPED_TRACE(id);
    auto row = fresh_db->Messages().ByClientIDIn(ctx_, channel_, id);
    ASSERT_TRUE(row && *row);
    // The archive had device 1 as author, but a message received through another device is stored
    // with device 0. Who passed it on is kept separately and read by sharedBy.
    EXPECT_EQ((*row)->Author.DeviceID, 0u);
    auto by = fresh->client->sharedBy(ctx_, (*row)->ID);
    ASSERT_TRUE(by);
    EXPECT_EQ(*by, alice_->client->Messaging()->config().Self.String());
  }
  auto gone = fresh_db->Messages().ByClientIDIn(ctx_, channel_, withdrawn);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone) << "a withdrawn message travels as nothing, not as a blank";
  auto reactions = fresh_db->Messages().Reactions(ctx_, channel_, {ids.front()});
  ASSERT_TRUE(reactions);
  ASSERT_EQ((*reactions)[ids.front()].size(), 1u);
  EXPECT_EQ((*reactions)[ids.front()][0].UserID, bob_->user);

  // The new device is in the registry and its history is visible to it.
  auto page = fresh->app->History(ctx_, channel_, "", 200);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->size(), 120u);
}

// Runs each way a link can be refused past both sides. The approver must send no approval, and a
// new device that is asked to complete must stay signed out.
TEST_F(DeviceLinkTest, RefusedLinksSignNothingAndSaveNothing) {
  struct Case {
    std::string name;
    // Sets the link up after the new device offered it; returns what the approver sees.
    std::function<void(const LinkTicket&)> arrange;
    std::string pending_sentence;   // empty: PendingDeviceLink succeeds
    std::string approve_sentence;   // the approval's refusal
    std::string complete_sentence;  // empty: the new device is not asked to complete
  };
  // Changes the link on the server after the offer, which is how a server that describes the
  // device wrongly is imitated.
  auto set_link = [&](const std::string& id,
                      const std::function<void(chatserver::DeviceLinkRec&)>& f) {
    server_->With([&](chatserver::State& s) { f(s.device_links[id]); });
  };
  const std::string kMismatch =
      "That code does not describe the device it claims to. Do not approve it.";
  std::vector<Case> cases = {
      {"fingerprint mismatch",
       [&](const LinkTicket& t) {
         // Replaces the fingerprint while the keys stay, so the two no longer agree. Completing is
         // left out in this case: the link is still undecided and the new device would go on
         // waiting.
         set_link(t.LinkID, [](auto& l) { l.fingerprint = std::string(64, 'a'); });
       },
       kMismatch, kMismatch, ""},
      {"refused by the approver",
       [&](const LinkTicket& t) {
         // A rejected link can still be read, so PendingDeviceLink succeeds. Approval then stops
         // because the status is no longer claimed, which gives the same sentence as for an
         // unscanned code.
         ASSERT_TRUE(alice_->client->RejectDeviceLink(ctx_, t.LinkID, t.Secret));
       },
       "", "Nothing has scanned that code yet.", "That code expired or was refused. Try again."},
      {"expired",
       [&](const LinkTicket& t) { set_link(t.LinkID, [](auto& l) { l.expires_ms = 0; }); },
       "(no sentence)", "(no sentence)", "That code expired or was refused. Try again."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the request log, so that the check for an approve request below sees only this case.
    server_->ClearRequests();
    auto fresh = NewDevice("refused-" + std::to_string(n++));
    auto ticket = fresh->app->StartLinkSignIn(ctx_, server_->URL());
    ASSERT_TRUE(ticket) << ticket.error();
    c.arrange(*ticket);
    auto pending = alice_->client->PendingDeviceLink(ctx_, ticket->LinkID, ticket->Secret);
    if (c.pending_sentence.empty()) {
      EXPECT_TRUE(pending) << pending.error();
    } else {
      // Stops the whole test on an unexpected success, since the next line reads the error.
      ASSERT_FALSE(pending);
      EXPECT_TRUE(Sentence(pending.error()).starts_with(c.pending_sentence))
          << Sentence(pending.error());
    }
    auto approved = alice_->client->ApproveDeviceLink(ctx_, ticket->LinkID, ticket->Secret, "");
    ASSERT_FALSE(approved);
    EXPECT_TRUE(Sentence(approved.error()).starts_with(c.approve_sentence))
        << Sentence(approved.error());
    if (c.name == "expired") {
      const auto* api_err = As<chatapi::Error>(approved.error());
      ASSERT_NE(api_err, nullptr);
      EXPECT_EQ(api_err->Status, 410);
    }
    EXPECT_FALSE(server_->Last("POST /v1/device-links/{link}/approve"))
        << "nothing was signed or sent";
    if (!c.complete_sentence.empty()) {
      Outcome o = fresh->app->CompleteLinkSignIn(ctx_);
      ASSERT_FALSE(o.err);
      EXPECT_EQ(Sentence(o.err.error()), c.complete_sentence);
      EXPECT_EQ(o.state.Stage, kStageSignedOut);
    }
  }
}

// Here the approver opens the link, the other direction from the rest of the tests, so there is no
// device on it until someone scans it.
TEST_F(DeviceLinkTest, UnclaimedLinkIsShownButNotApproved) {
  auto link = alice_->client->OpenDeviceLink(ctx_);
  ASSERT_TRUE(link) << link.error();
  auto pending = alice_->client->PendingDeviceLink(ctx_, link->LinkID, link->Secret);
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_FALSE(pending->Claimed);
  auto approved = alice_->client->ApproveDeviceLink(ctx_, link->LinkID, link->Secret, "");
  ASSERT_FALSE(approved);
  EXPECT_EQ(Sentence(approved.error()), "Nothing has scanned that code yet.");
  // A blank id is empty after trimming and is refused before any request is made.
  auto empty = alice_->client->ApproveDeviceLink(ctx_, " ", link->Secret, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "app: a link and its secret are required");
}

// The cancel must fall inside the wait. The approval still succeeds because the server does not
// know of the cancel, and the waiting call has to clean up.
TEST_F(DeviceLinkTest, CancelDuringTheWaitTakesTheApprovedDeviceBack) {
  auto fresh = NewDevice("cancelled");
  auto ticket = fresh->app->StartLinkSignIn(ctx_, server_->URL());
  ASSERT_TRUE(ticket) << ticket.error();
  // The future is declared after fresh and so destroyed first. Its destructor waits for the call,
  // which keeps the reference to fresh valid.
  auto waiting =
      std::async(std::launch::async, [&] { return fresh->app->CompleteLinkSignIn(ctx_); });
  // The first status request proves that the call has taken its copy of the link. Cancelling
  // earlier could make it end with "There is no device link in progress." instead.
  ASSERT_TRUE(
      Eventually([&] { return server_->Last("GET /v1/device-links/{link}/status").has_value(); }));
  State s = fresh->app->CancelLinkSignIn(ctx_).state;
  EXPECT_EQ(s.Stage, kStageSignedOut);
  auto device = alice_->client->ApproveDeviceLink(ctx_, ticket->LinkID, ticket->Secret, "");
  ASSERT_TRUE(device) << device.error();
  Outcome o = waiting.get();
  ASSERT_FALSE(o.err);
  EXPECT_EQ(Sentence(o.err.error()), "That device link was cancelled.");
  EXPECT_EQ(o.state.Stage, kStageSignedOut);
  bool still_there = server_->With(
      [&](chatserver::State& st) { return st.FindDevice(alice_->user, *device) != nullptr; });
  EXPECT_FALSE(still_there) << "the approved but abandoned device was deleted";
  // The cancelled attempt leaves nothing to resume.
  Outcome again = fresh->app->CompleteLinkSignIn(ctx_);
  EXPECT_EQ(Sentence(again.err.error()), "There is no device link in progress.");
}

// Fails the key upload once, after the account has been saved. The second call has to finish on
// the same link without another approval and without starting a second run.
TEST_F(DeviceLinkTest, FailedStepResumesOnTheSameLinkWithOneRun) {
  auto fresh = NewDevice("retried");
  auto ticket = fresh->app->StartLinkSignIn(ctx_, server_->URL());
  ASSERT_TRUE(ticket) << ticket.error();
  // Approved before completing is tried, so the wait ends without a second thread.
  ASSERT_TRUE(alice_->client->ApproveDeviceLink(ctx_, ticket->LinkID, ticket->Secret, ""));
  server_->FailNext("POST /v1/keys", 1, 503, R"({"error":"busy"})");
  Outcome failed = fresh->app->CompleteLinkSignIn(ctx_);
  ASSERT_FALSE(failed.err);
  const auto* api_err = As<chatapi::Error>(failed.err.error());
  ASSERT_NE(api_err, nullptr) << failed.err.error();
  EXPECT_EQ(api_err->Status, 503);
  EXPECT_NE(failed.state.Stage, kStageReady);

  Outcome resumed = fresh->app->CompleteLinkSignIn(ctx_);
  ASSERT_TRUE(resumed.err) << resumed.err.error();
  EXPECT_EQ(resumed.state.Stage, kStageReady);
  // The run started by the failed attempt is still going and is used again; a count of 2 would
  // mean two runs for one session.
  EXPECT_EQ(fresh->client->runsStarted(), 1);
  auto keys = server_->Last("POST /v1/keys");
  ASSERT_TRUE(keys);
  // The retried upload must still carry the flag, so the pending mark has to outlive the failed
  // attempt.
  EXPECT_NE(keys->body.find("\"replace_all\":true"), std::string::npos);
}

// Two devices of the same account ask for the same channel, but only one was approved here.
// Alice's background task must answer that one and leave the other alone.
TEST_F(DeviceLinkTest, OnlyTheApprovedDeviceIsServed) {
  ArchiveAtAlice(channel_, 3);
  // A device that the server added to Alice's account without any approval asks for history.
  auto key = chatapi::DeviceKey::Generate();
  ASSERT_TRUE(key);
  uint32_t rogue = server_->SeedDevice(alice_->user, *key->PublicKeyPEM());
  auto api = chatapi::Client::New(server_->URL());
  api->Authenticate(*key, alice_->user, rogue);
  // Made before the approval, so it is already listed when Alice's task starts looking.
  auto rogue_request = api->RequestHistorySync(ctx_, channel_, "", 0);
  ASSERT_TRUE(rogue_request) << rogue_request.error();

  auto fresh = NewDevice("served");
  auto ticket = fresh->app->StartLinkSignIn(ctx_, server_->URL());
  ASSERT_TRUE(ticket);
  ASSERT_TRUE(alice_->client->ApproveDeviceLink(ctx_, ticket->LinkID, ticket->Secret, ""));
  ASSERT_TRUE(fresh->app->CompleteLinkSignIn(ctx_).err);
  // Once the new device has its three messages, Alice's task has been through a list that also
  // held the other request.
  ASSERT_TRUE(Eventually([&] { return Count(*fresh, channel_) == 3; }));
  chatserver::HistorySync r = Sync(*rogue_request);
  // Status 1 is a request still open: neither answered, which is 2, nor declined, which is 3.
  EXPECT_EQ(r.status, 1) << "the unapproved device's request waits for the user";
  EXPECT_TRUE(r.chunks.empty());
}

// Removal has to cancel and join the tasks on both sides; one that missed the cancellation would
// hold up RemoveAccount.
TEST_F(DeviceLinkTest, RemovingTheAccountWhileLinkTasksRunEndsThem) {
  ArchiveAtAlice(channel_, 2);
  auto fresh = NewDevice("removed");
  auto ticket = fresh->app->StartLinkSignIn(ctx_, server_->URL());
  ASSERT_TRUE(ticket);
  ASSERT_TRUE(alice_->client->ApproveDeviceLink(ctx_, ticket->LinkID, ticket->Secret, ""));
  ASSERT_TRUE(fresh->app->CompleteLinkSignIn(ctx_).err);
  // Both sides now run a task that lives a minute; removing each account ends it at once.
  std::string fresh_id = fresh->app->State(ctx_).ActiveID;
  Outcome o = fresh->app->RemoveAccount(ctx_, fresh_id);
  EXPECT_TRUE(o.err) << o.err.error();
  std::string alice_id = alice_->app->State(ctx_).ActiveID;
  o = alice_->app->RemoveAccount(ctx_, alice_id);
  EXPECT_TRUE(o.err) << o.err.error();
}

// The same exchange between two members of a channel. Here Bob asks and Alice shares by explicit
// calls, with notices in the channel, and no background task takes part.
class MemberSyncTest : public DeviceLinkTest {
 protected:
  // Bob asks for the channel's history; the id of his request.
  std::string BobAsks(const std::string& channel) {
    auto notice = bob_->client->RequestHistorySync(ctx_, channel);
    EXPECT_TRUE(notice) << notice.error();
    // An empty id tells the caller that asking failed.
    if (!notice || !notice->Control) return "";
    return notice->Control->RequestID;
  }
  // Alice shares; Bob waits until her delivered-notice arrived.
  void AliceShares(const std::string& channel, const std::string& request, int64_t count) {
    auto offered = alice_->client->OfferHistorySync(ctx_, channel, request);
    ASSERT_TRUE(offered) << offered.error();
    ASSERT_TRUE(offered->Control);
    EXPECT_EQ(offered->Control->MessageCount, count);
    // The notice must have arrived before Bob accepts or his messages are counted, as it is stored
    // in the channel too.
    ASSERT_TRUE(bob_->heard.WaitFor([&](const shell::Message& m) {
      return m.Control && m.Control->RequestID == request &&
             m.Control->Kind == "history_sync_delivered";
    }));
  }
  // A separate, new channel, so the counts in these tests start from zero.
  std::string Later() { return server_->SeedChannel(ws_, 1, "later", {alice_->user, bob_->user}); }
};

// Takes the same answer twice to show that a repeat adds nothing and that it completes the
// acknowledgement lost the first time.
TEST_F(MemberSyncTest, OfferAndAcceptBetweenMembersAddsEachMessageOnce) {
  std::string channel = Later();
  ArchiveAtAlice(channel, 60);
  std::string request = BobAsks(channel);
  ASSERT_FALSE(request.empty());
  AliceShares(channel, request, 60);
  EXPECT_EQ(AnsweredChunkSizes(), (std::vector<int>{50, 10}));

  // The first acknowledgement is lost: the chunks stay on the server and come again.
  server_->FailNext("POST /v1/channels/{ch}/history-sync/{req}/ack", 1, 503, R"({"error":"busy"})");
  Imported first = bob_->client->AcceptHistorySync(ctx_, channel, request);
  // A lost acknowledgement does not fail the import, because the messages are already stored.
  ASSERT_TRUE(first.err) << first.err.error();
  EXPECT_EQ(first.added, 60);
  EXPECT_EQ(Sync(request).chunks.size(), 2u);
  Imported again = bob_->client->AcceptHistorySync(ctx_, channel, request);
  ASSERT_TRUE(again.err) << again.err.error();
  // All 60 messages are recognised as already present.
  EXPECT_EQ(again.added, 0);
  EXPECT_TRUE(Sync(request).chunks.empty()) << "the chunks taken before are acknowledged now";
  EXPECT_EQ(Count(*bob_, channel), 60 + 1 + 1) << "60 messages and the two notices";
}

// Bob's own request notice is in the channel by now, yet there is nothing to share, since notices
// are not part of the history.
TEST_F(MemberSyncTest, NothingToShareDeclines) {
  std::string channel = Later();
  std::string request = BobAsks(channel);
  auto offered = alice_->client->OfferHistorySync(ctx_, channel, request);
  ASSERT_TRUE(offered) << offered.error();
  ASSERT_TRUE(offered->Control);
  EXPECT_EQ(offered->Control->Kind, "history_sync_declined");
  // Declined is final, which is why the second offer is refused below.
  EXPECT_EQ(Sync(request).status, 3);
  auto again = alice_->client->OfferHistorySync(ctx_, channel, request);
  ASSERT_FALSE(again);
  EXPECT_EQ(Sentence(again.error()), "That request has already been answered.");
  // One's own request is not answered by oneself.
  std::string own = BobAsks(channel);
  auto self = bob_->client->OfferHistorySync(ctx_, channel, own);
  ASSERT_FALSE(self);
  EXPECT_EQ(Sentence(self.error()), "That is this device's own request.");
}

// 120 messages make three chunks of 50, 50 and 20, with seq 0, 1 and 2. The middle one is damaged,
// and the progress made before it must not be lost.
TEST_F(MemberSyncTest, SecondChunkFailingKeepsAndAcknowledgesTheFirst) {
  std::string channel = Later();
  ArchiveAtAlice(channel, 120);
  std::string request = BobAsks(channel);
  AliceShares(channel, request, 120);
  server_->With([&](chatserver::State& s) {
    // Index 1 is the second chunk, seq 1; only its ciphertext changes, so it is delivered as usual
    // and fails when opened.
    auto& chunk = s.history_syncs[request].chunks[1];
    chunk["ciphertext"] = Base64Encode(AsBytes("not a signal message"));
  });
  Imported got = bob_->client->AcceptHistorySync(ctx_, channel, request);
  EXPECT_FALSE(got.err);
  // The count is filled in even though the call failed: the 50 messages of the first chunk are
  // kept.
  EXPECT_EQ(got.added, 50);
  auto left = Sync(request).chunks;
  // Only the first chunk, seq 0, was acknowledged. The third was sound but stays behind the
  // damaged one, so seq 1 and 2 remain.
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0]["seq"], 1);
  EXPECT_EQ(left[1]["seq"], 2);
}

}  // namespace
}  // namespace vostrel::app
