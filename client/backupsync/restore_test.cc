// Restore grants, their redemption, the import and reading a member's backup.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/format.h"
#include "client/backup/box.h"
#include "client/backup/labels.h"
#include "client/backupsync/backupsync.h"
#include "client/backupsync/internal.h"
#include "client/backupsync/testing/fixture.h"

namespace vostrel::backupsync {
namespace {

using testing::BackupsyncTest;
using testing::kStartMs;
using testing::TestDevice;

// Tests the restore path at two levels. The import tests build frames by hand, write them to a
// member's local store and look at the rows, the counts and the outbox. The restore tests run
// against a test server: the member's first device backs up a small history, the admin's device
// grants it, and a second device of the same member redeems the grant. Several tests repeat a step
// or make it fail, to show that messages are not doubled and that an unfinished grant stays
// pending.
constexpr std::string_view kMailbox = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// Body and author device are fixed so that tests can compare against them. An empty client_id
// makes the import derive the row id, and an empty channel makes the store refuse the message.
backuppb::Frame MessageFrame(std::string client_id, std::string author, int64_t sent_ms,
                             std::string mailbox, std::string channel = "ch") {
  backuppb::Message m;
  m.conversation_id = std::move(channel);
  m.author_user_id = std::move(author);
  m.author_device_id = 3;
  m.client_msg_id = std::move(client_id);
  m.mailbox_id = std::move(mailbox);
  m.sent_at_ms = sent_ms;
  m.body = ToBytes("body");
  return backuppb::Frame{.item = std::move(m)};
}

// The target is the message's client id, such as "a", not the row id "restored-a" that the import
// gives it.
backuppb::Frame ReactionFrame(std::string target, bool on) {
  backuppb::Reaction r;
  r.conversation_id = "ch";
  r.message_client_id = std::move(target);
  r.user_id = "u";
  r.emoji = "+1";
  r.on = on;
  r.at_ms = kStartMs;
  return backuppb::Frame{.item = std::move(r)};
}

// Names its target by client id, as ReactionFrame does, and always in channel "ch".
backuppb::Frame DeletionFrame(std::string target) {
  backuppb::Deletion d;
  d.conversation_id = "ch";
  d.message_client_id = std::move(target);
  d.by_user_id = "u";
  d.at_ms = kStartMs;
  return backuppb::Frame{.item = std::move(d)};
}

// The first row shows that a client id wins over all other fields. The others show the derived
// form: spaces vanish from author and mailbox alike, while empty parts keep their dashes, so an
// empty author, time 0 and mailbox "m m" give "-0-mm".
TEST(BackupsyncRestoredIDTest, ClientIDOrAuthorTimeAndMailbox) {
  struct Case {
    std::string client_id, author;
    int64_t sent;
    std::string mailbox, want;
  } cases[] = {
      {"client-1", "u", 1, "m", "client-1"},
      {"", "u", 1'700'000'000'000, "m", "u-1700000000000-m"},
      {"", "u ser", 5, "", "user-5-"},
      {"", "", 0, "m m", "-0-mm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    backuppb::Message m;
    m.client_msg_id = c.client_id;
    m.author_user_id = c.author;
    m.sent_at_ms = c.sent;
    m.mailbox_id = c.mailbox;
    EXPECT_EQ(restoredID(m), c.want);
  }
}

// ---- Import ----------------------------------------------------------------------------------

class BackupsyncImportTest : public BackupsyncTest {
 protected:
  Result<RestoreReport> Import(std::vector<backuppb::Frame> frames) {
    // The qualified name is needed: inside the class, plain Import would find this one-argument
    // helper instead of the function under test.
    return backupsync::Import(ctx_, *member_->db, frames);
  }
  // A failed read and a missing row both come back as nullopt, but the failed read also records a
  // test failure. A test that expects no row therefore cannot pass on a broken read.
  std::optional<store::StoredMessage> Get(const std::string& id) {
    auto m = member_->db->Messages().Get(ctx_, id);
    EXPECT_TRUE(m.has_value()) << m.error();
    return m.value_or(std::nullopt);
  }
};

// Six frames go in and four are counted: two messages, one reaction and one deletion. The segment
// information and the edit pass through without effect or error.
TEST_F(BackupsyncImportTest, AppliesMessagesReactionsAndDeletionsOnce) {
  StartRecording(*member_, 1);  // recording on: the import must still write nothing to the outbox
  backuppb::Frame edit{.item = backuppb::Edit{.conversation_id = "ch", .message_client_id = "a"}};
  std::vector<backuppb::Frame> frames = {
      backuppb::Frame{.item = backuppb::SegmentInfo{.member_user_id = "u"}},
      ReactionFrame("a", true),  // before its message: kept by the history's own rules
      MessageFrame("a", "u", kStartMs, std::string(kMailbox)),
      MessageFrame("", "u", 1'700'000'000'000, "m"),
      edit,
      DeletionFrame("a"),
  };
  auto first = Import(frames);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, (RestoreReport{.Messages = 2, .Reactions = 1, .Deletions = 1}));

  auto restored = Get("restored-a");
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(restored->ChannelID, "ch");
  EXPECT_EQ(restored->Author, (crypto::Address{.UserID = "u", .DeviceID = 3}));
  EXPECT_EQ(restored->ServerMsgID, Uuid::Parse(kMailbox).value().ToBytes());
  EXPECT_EQ(restored->Body, ToBytes("body"));
  EXPECT_EQ(UnixMillis(restored->SentAt), kStartMs);
  EXPECT_EQ(restored->ClientMsgID, "a");
  // This message has no client id, so its row id is built from author, time and mailbox, behind
  // the same prefix.
  auto plain = Get("restored-u-1700000000000-m");
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->ServerMsgID.empty()) << "\"m\" is no UUID";
  auto reactions = member_->db->Messages().Reactions(ctx_, "ch", {"a"});
  ASSERT_TRUE(reactions.has_value());
  EXPECT_EQ(reactions->at("a").size(), 1u);
  auto deleted = member_->db->Messages().Deleted(ctx_, "ch", {"a"});
  ASSERT_TRUE(deleted.has_value());
  EXPECT_TRUE(deleted->contains("a"));

  // Again: nothing new is inserted, but reactions and deletions still count.
  auto second = Import(frames);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(*second, (RestoreReport{.Messages = 0, .Reactions = 1, .Deletions = 1}));
  // Still two rows: the repeated import added none, and the deletion of "a" marks the message
  // without removing its row.
  EXPECT_EQ(member_->db->Messages().Count(ctx_, "ch").value(), 2);

  // Starts at -1 so that a scan which wrote nothing could not be taken for an empty outbox.
  int64_t outbox = -1;
  ASSERT_TRUE(member_->db->SQL()
                  .QueryRowContext(ctx_, "SELECT COUNT(*) FROM backup_outbox")
                  .Scan(outbox)
                  .has_value());
  EXPECT_EQ(outbox, 0);
}

// Covers both ways a message is recognised. The first frame is stopped by the import's look-up of
// its client id. The second has no client id, so that look-up is skipped and the history itself
// must recognise the server message id.
TEST_F(BackupsyncImportTest, MessagesTheHistoryAlreadyHolds) {
  store::StoredMessage received{.ID = "m-1",
                                .ChannelID = "ch",
                                .Author = {.UserID = "u", .DeviceID = 3},
                                .ServerMsgID = Uuid::Parse(kMailbox).value().ToBytes(),
                                .Body = ToBytes("body"),
                                .SentAt = FromUnixMillis(kStartMs),
                                .ClientMsgID = "held"};
  // The value is checked as well as the success: it must be true, meaning that the row was really
  // inserted, or the rest of the test would prove nothing.
  ASSERT_TRUE(member_->db->Messages().Append(ctx_, received).value());
  auto report = Import({
      MessageFrame("held", "u", kStartMs, ""),                 // same client id
      MessageFrame("", "u", kStartMs, std::string(kMailbox)),  // same server message id
  });
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_EQ(report->Messages, 0);
  EXPECT_FALSE(Get("restored-held").has_value());
  EXPECT_EQ(member_->db->Messages().Count(ctx_, "ch").value(), 1);
}

// The first two frames are good and the third has no channel. All three share a transaction, so
// the refusal must also undo the message and the reaction before it. This relies on three frames
// fitting into one import batch.
TEST_F(BackupsyncImportTest, FailingFrameLeavesNothing) {
  auto report = Import({
      MessageFrame("a", "u", kStartMs, ""),
      ReactionFrame("a", true),
      MessageFrame("b", "u", kStartMs, "", /*channel=*/""),
  });
  ASSERT_FALSE(report.has_value());
  // The store's own error text has to come through the import unchanged.
  EXPECT_EQ(report.error().Text(), "store: message has no channel");
  EXPECT_FALSE(Get("restored-a").has_value());
  auto reactions = member_->db->Messages().Reactions(ctx_, "ch", {"a"});
  ASSERT_TRUE(reactions.has_value());
  EXPECT_TRUE(reactions->empty());
}

// A large restore shares the store with the receive path: messages archived while it runs are
// written, not refused as "database is locked".
TEST_F(BackupsyncImportTest, LargeRestoreLetsAConcurrentWriterIn) {
  constexpr int kRestored = 20'000;
  std::vector<backuppb::Frame> frames;
  frames.reserve(kRestored);
  // Each message gets its own client id and time, so none is taken for a duplicate and the final
  // count can be exact.
  for (int i = 0; i < kRestored; ++i) {
    frames.push_back(MessageFrame(Sprintf("r%d", i), "u", kStartMs + i, ""));
  }
  // Set before the thread starts, so the writing loop cannot end before the import has begun.
  std::atomic<bool> importing{true};
  Result<RestoreReport> imported = RestoreReport{};
  std::thread importer([&] {
    // The result is stored before the flag is cleared, and the main thread reads it only after
    // joining.
    imported = Import(frames);
    importing = false;
  });
  int written = 0;
  std::vector<Error> refused;
  // Writes without pause for as long as the import runs, so that the two compete for the store.
  // Refusals are collected, not asserted here, because leaving the test with the thread still
  // joinable would end the process.
  while (importing) {
    store::StoredMessage live{.ID = Sprintf("live-%d", written),
                              .ChannelID = "ch",
                              .Author = {.UserID = "v", .DeviceID = 1},
                              .Body = ToBytes("live"),
                              .SentAt = FromUnixMillis(kStartMs),
                              .ClientMsgID = Sprintf("live-%d", written)};
    auto added = member_->db->Messages().Append(ctx_, live);
    if (added) {
      // Grows on success only, so it equals the number of live rows; after a refusal the same id
      // is tried again.
      ++written;
    } else {
      refused.push_back(std::move(added).error());
    }
  }
  importer.join();
  ASSERT_TRUE(imported.has_value()) << imported.error();
  EXPECT_EQ(imported->Messages, kRestored);
  // The message is evaluated only if the check fails, so front() is not called on an empty vector.
  EXPECT_TRUE(refused.empty()) << refused.front();
  // Nothing was lost on either side: the channel holds every restored message and every live one.
  EXPECT_EQ(member_->db->Messages().Count(ctx_, "ch").value(), kRestored + written);
}

// ---- Grants and restores against the server ------------------------------------------------

class BackupsyncRestoreTest : public BackupsyncTest {
 protected:
  // Leaves a backup for the member on the server and a second device of the same user, newcomer_,
  // which has redeemed nothing yet. One pass runs before the history is written and another after
  // it.
  void SetUp() override {
    BackupsyncTest::SetUp();
    // Kept because GrantSomebodyElsesSegment derives the organisation key from this code to build
    // a grant by hand.
    code_ = EnableBackups();
    // The member's first device writes some history.
    Device writer = EngineOf(*member_);
    ASSERT_TRUE(writer.Tick(ctx_, false).second.has_value());
    AppendMessage(*member_, general_, "one", FromUnixMillis(kStartMs));
    AppendMessage(*member_, general_, "two", FromUnixMillis(kStartMs + 1));
    ASSERT_TRUE(member_->db->Messages()
                    .React(ctx_,
                           {.MessageClientID = "one",
                            .UserID = member_user_,
                            .Emoji = "+1",
                            .ChannelID = general_},
                           true, FromUnixMillis(kStartMs + 2))
                    .has_value());
    ASSERT_TRUE(member_->db->Messages()
                    .MarkDeleted(ctx_, general_, "two", member_user_, FromUnixMillis(kStartMs + 3))
                    .has_value());
    auto [report, err] = writer.Tick(ctx_, true);
    ASSERT_TRUE(err.has_value()) << err.error();
    // Two messages, one reaction and one deletion. The counts in the tests below rest on these
    // four.
    ASSERT_EQ(report.Records, 4);
    newcomer_ = AddDevice(member_user_, "member-new");
  }

  // The new device files a restore request; the admin's device grants it.
  Result<int> RequestAndGrant(const TestDevice& d) {
    // Comes before the request, as the granting device needs a signed sealing key to seal to.
    auto sealing = EngineOf(d).EnsureSealingKey(ctx_);
    if (!sealing) return sealing.error();
    auto id = d.api->RequestBackupRestore(ctx_, ws_);
    if (!id) return id.error();
    auto requests = admin_->api->RestoreRequests(ctx_, ws_);
    if (!requests) return requests.error();
    // Earlier requests may be listed too, so the new one is picked out by its id. Its device keys
    // come from the server's list, as GrantRestore would get them in use.
    for (const auto& r : *requests) {
      if (r.ID == *id) return EngineOf(*admin_).GrantRestore(ctx_, r.ID, r.UserID, r.Device);
    }
    return Error("request not listed");
  }

  // The keys as the server lists them to the admin. If the device is missing, the helper records a
  // failure and returns empty keys, so the test fails even where the caller goes on.
  chatapi::DeviceKeys KeysOf(const TestDevice& d) {
    auto devices = admin_->api->MemberDevicesForRestore(ctx_, ws_, d.user_id);
    EXPECT_TRUE(devices.has_value()) << devices.error();
    for (const auto& k : devices.value_or(std::vector<chatapi::DeviceKeys>{})) {
      if (static_cast<uint32_t>(k.DeviceID) == d.device_id) return k;
    }
    ADD_FAILURE() << "device not listed";
    return {};
  }

  // Counts the grants the server still offers to this device. A failed request gives 0 but is
  // recorded as a failure, so it cannot pass for "none pending".
  size_t PendingGrants(const TestDevice& d) {
    auto grants = d.api->MyRestoreGrants(ctx_, ws_);
    EXPECT_TRUE(grants.has_value()) << grants.error();
    return grants ? grants->size() : 0;
  }

  // A grant to `d` for segments of another member (the admin, who writes one segment here).
  void GrantSomebodyElsesSegment(const TestDevice& d) {
    Device admin = EngineOf(*admin_);
    ASSERT_TRUE(admin.Tick(ctx_, false).second.has_value());
    AppendMessage(*admin_, general_, "admins", FromUnixMillis(kStartMs));
    ASSERT_TRUE(admin.Tick(ctx_, true).second.has_value());
    auto segments = admin_->api->MemberBackupSegments(ctx_, ws_, admin_user_);
    ASSERT_TRUE(segments.has_value());
    ASSERT_EQ(segments->size(), 1u);
    // Opened with the organisation key directly. GrantRestore could not produce this grant,
    // because it lists the segments of the same member it seals for.
    auto key = backup::SegmentKey(KeyOfCode(code_), segments->front().Header);
    ASSERT_TRUE(key.has_value());
    backuppb::SegmentKeys keys;
    keys.entries.push_back(
        {.segment_id = segments->front().ID, .key = Bytes(key->view().begin(), key->view().end())});
    auto sealing = EngineOf(d).EnsureSealingKey(ctx_);
    ASSERT_TRUE(sealing.has_value());
    // Label, recipient key and associated data are all correct, so the grant opens and its segment
    // decrypts. That leaves RestoreGrant's comparison of the segment header with the grant's
    // subject as the step that must refuse it.
    auto sealed =
        backup::Seal(sealing->Public, backup::kRestoreGrantLabel,
                     backup::GrantAAD(ws_, d.user_id, d.device_id), backuppb::Encode(keys).value());
    ASSERT_TRUE(sealed.has_value());
    chatapi::GrantRequest request;
    request.SubjectUserID = d.user_id;
    request.DeviceID = static_cast<int32_t>(d.device_id);
    request.SealedKeys = *sealed;
    request.SegmentIDs = std::vector<std::string>{segments->front().ID};
    ASSERT_TRUE(admin_->api->GrantBackupRestore(ctx_, ws_, request).has_value());
  }

  std::string code_;
  std::unique_ptr<TestDevice> newcomer_;
};

// Follows one grant from request to redemption and compares the whole report, so a count that is
// wrong or unexpected fails the test.
TEST_F(BackupsyncRestoreTest, GrantedHistoryIsRestoredOnTheNewDevice) {
  auto granted = RequestAndGrant(*newcomer_);
  ASSERT_TRUE(granted.has_value()) << granted.error();
  EXPECT_EQ(*granted, 1);

  // Recording is switched on before the restore; otherwise the later check for an empty delta
  // would pass without proving anything.
  StartRecording(*newcomer_, 1);
  auto [report, err] = EngineOf(*newcomer_).Restore(ctx_);
  ASSERT_TRUE(err.has_value()) << err.error();
  EXPECT_EQ(
      report,
      (RestoreReport{.Grants = 1, .Segments = 1, .Messages = 2, .Reactions = 1, .Deletions = 1}));
  auto recent = newcomer_->db->Messages().Recent(ctx_, general_, std::nullopt, 10);
  ASSERT_TRUE(recent.has_value());
  ASSERT_EQ(recent->size(), 2u);
  EXPECT_EQ((*recent)[0].ID, "restored-one");
  // "two" was deleted before the backup, yet its row is restored; the deletion is applied as a
  // mark, checked just below.
  EXPECT_EQ((*recent)[1].ID, "restored-two");
  EXPECT_EQ(newcomer_->db->Messages().Deleted(ctx_, general_, {"two"}).value().size(), 1u);
  EXPECT_TRUE(newcomer_->db->Backups().PendingDelta(ctx_, std::nullopt, -1).value().empty())
      << "restored history is not backed up again from here";

  EXPECT_EQ(PendingGrants(*newcomer_), 0u) << "marked used";
  // With the grant marked used there is nothing left to fetch, so a second pass succeeds with an
  // empty report.
  auto [again, err2] = EngineOf(*newcomer_).Restore(ctx_);
  ASSERT_TRUE(err2.has_value()) << err2.error();
  EXPECT_EQ(again, RestoreReport{});
}

// Both grants name the same segment, which is downloaded and imported twice. Segments, reactions
// and deletions count 2 each, while messages stay at 2 because the second import adds none.
TEST_F(BackupsyncRestoreTest, TwoGrantsOfOneSegmentInsertEachMessageOnce) {
  ASSERT_TRUE(RequestAndGrant(*newcomer_).has_value());
  ASSERT_TRUE(RequestAndGrant(*newcomer_).has_value());
  auto [report, err] = EngineOf(*newcomer_).Restore(ctx_);
  ASSERT_TRUE(err.has_value()) << err.error();
  EXPECT_EQ(
      report,
      (RestoreReport{.Grants = 2, .Segments = 2, .Messages = 2, .Reactions = 2, .Deletions = 2}));
  EXPECT_EQ(newcomer_->db->Messages().Count(ctx_, general_).value(), 2);
}

// Each refusal must name its reason and must leave the server without a new grant.
TEST_F(BackupsyncRestoreTest, GrantRefusals) {
  auto stranger = AddDevice(admin_user_, "admin-second");
  // Both devices need a published sealing key first, since their listed keys are the raw material
  // for the cases below.
  ASSERT_TRUE(EngineOf(*stranger).EnsureSealingKey(ctx_).has_value());
  ASSERT_TRUE(EngineOf(*newcomer_).EnsureSealingKey(ctx_).has_value());
  // Right device and sealing key, but the admin's identity key in place of the device's own.
  chatapi::DeviceKeys forged = KeysOf(*newcomer_);
  forged.IdentityKey = admin_->identity_public;
  // The reverse: the identity is right, but the sealing key is another device's and does not match
  // the signature beside it.
  chatapi::DeviceKeys unsigned_key = KeysOf(*newcomer_);
  unsigned_key.SealingKey = KeysOf(*stranger).SealingKey;

  struct Case {
    std::string name;
    std::function<void()> prepare;
    const TestDevice* granter;
    chatapi::DeviceKeys device;
    Error want;
    // True where the device check must refuse before any request goes out. The other cases need
    // answers from the server first, so for them just the absence of a posted grant is checked.
    bool sends_nothing;
  } cases[] = {
      {"a device of another user", [] {}, admin_.get(), KeysOf(*stranger), ErrNotOwnDevice, true},
      {"a sealing key its identity did not sign", [] {}, admin_.get(), unsigned_key,
       ErrSealingKeyNotSigned, true},
      {"an identity key other than the one held for it", [] {}, admin_.get(), forged,
       ErrIdentityMismatch, true},
      {"a granter who holds no key", [] {}, stranger.get(), KeysOf(*newcomer_), ErrNotKeyHolder,
       false},
      {"segments only of versions out of reach",
       [&] {
         server_->With([&](chatserver::State& s) {
           // Moves the stored segments to version 9, which the admin has no key for, so each one
           // is skipped and the grant ends up empty.
           for (auto& [id, seg] : s.backups[ws_].segments) seg["key_version"] = 9;
         });
       },
       admin_.get(), KeysOf(*newcomer_), ErrNothingToGrant, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    // Cleared after the preparation, so that the requests checked below come from GrantRestore
    // alone.
    server_->ClearRequests();
    auto granted = EngineOf(*c.granter).GrantRestore(ctx_, "", member_user_, c.device);
    ASSERT_FALSE(granted.has_value());
    EXPECT_TRUE(granted.error().SameAs(c.want)) << granted.error();
    if (c.sends_nothing) {
      EXPECT_TRUE(server_->Requests().empty());
    }
    EXPECT_EQ(CountRequests(BackupRoute("POST", "/grants")), 0u);
  }
  EXPECT_EQ(ErrNothingToGrant.Text(), "backupsync: there is nothing in that member's backup");
  EXPECT_EQ(ErrNotOwnDevice.Text(), "backupsync: a restore goes to the member's own device");
}

// A grant that fails does not keep the grants after it from being redeemed; it stays unused and
// is tried again later.
TEST_F(BackupsyncRestoreTest, FailingGrantDoesNotBlockTheOthers) {
  // The bad grant is made first, so that the good one has a failure ahead of it.
  GrantSomebodyElsesSegment(*newcomer_);
  ASSERT_TRUE(RequestAndGrant(*newcomer_).has_value());
  ASSERT_EQ(PendingGrants(*newcomer_), 2u);

  auto [report, err] = EngineOf(*newcomer_).Restore(ctx_);
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(Is(err.error(), ErrSomebodyElses)) << err.error();
  // One grant and its two messages got through although the call as a whole returns an error; the
  // report and the error have to be read together.
  EXPECT_EQ(report.Grants, 1);
  EXPECT_EQ(report.Messages, 2);
  EXPECT_FALSE(newcomer_->db->Messages().Get(ctx_, "restored-admins").value().has_value())
      << "nothing of the bad grant was imported";
  EXPECT_EQ(PendingGrants(*newcomer_), 1u) << "the bad grant stays unused";

  auto [again, err2] = EngineOf(*newcomer_).Restore(ctx_);
  ASSERT_FALSE(err2.has_value());
  EXPECT_TRUE(Is(err2.error(), ErrSomebodyElses));
  // This time the bad grant is the only one pending. It is tried again, fails for the same reason
  // and adds nothing.
  EXPECT_EQ(again.Grants, 0);
}

// Two grants fail at different points: one cannot be opened, the other is imported but not marked
// used. Both must be pending afterwards, and a second pass must finish the one that can be
// finished.
TEST_F(BackupsyncRestoreTest, GrantForAnotherKeyAndAFailedMarkAreRetried) {
  ASSERT_TRUE(RequestAndGrant(*newcomer_).has_value());
  ASSERT_TRUE(RequestAndGrant(*newcomer_).has_value());
  // The first grant's keys are garbage; the second grant's marking fails once.
  server_->With([&](chatserver::State& s) {
    s.backups[ws_].grants.front()["sealed_keys"] = Base64Encode(ToBytes("not a box"));
  });
  auto gate_route = BackupRoute("POST", "/grants/{id}/used");
  // Fails a single request, so the marking goes through on the second pass.
  server_->FailNext(gate_route, 1, 503, R"({"error":"busy"})");
  auto [report, err] = EngineOf(*newcomer_).Restore(ctx_);
  ASSERT_FALSE(err.has_value());
  // The two failures are joined into one error, so Is and As must each find theirs inside it.
  EXPECT_TRUE(Is(err.error(), backup::ErrCannotOpen)) << err.error();
  EXPECT_NE(As<chatapi::Error>(err.error()), nullptr) << "both failures are reported";
  EXPECT_EQ(report.Grants, 0);
  EXPECT_EQ(report.Messages, 2) << "imported before the marking failed";
  EXPECT_EQ(PendingGrants(*newcomer_), 2u);

  auto [again, err2] = EngineOf(*newcomer_).Restore(ctx_);
  ASSERT_FALSE(err2.has_value());
  EXPECT_TRUE(Is(err2.error(), backup::ErrCannotOpen));
  // The second grant now completes: Grants is 1, but Messages is 0, because its two rows were
  // stored by the first pass.
  EXPECT_EQ(again.Grants, 1);
  EXPECT_EQ(again.Messages, 0) << "imported again without duplicates";
  EXPECT_EQ(newcomer_->db->Messages().Count(ctx_, general_).value(), 2);
}

// Goes through three outcomes: a key holder reads everything, a key holder without the right
// version gets an empty list, and a device without keys gets an error.
TEST_F(BackupsyncRestoreTest, ReadMemberReturnsEveryFrameItCanReach) {
  auto frames = EngineOf(*admin_).ReadMember(ctx_, member_user_);
  ASSERT_TRUE(frames.has_value()) << frames.error();
  // Three more than the four records backed up in SetUp: the segment opens with its information,
  // conversation and person frames, and the records follow in the order they were written.
  ASSERT_EQ(frames->size(), 7u);  // info, conversation, person, 2 messages, reaction, deletion
  EXPECT_NE((*frames)[0].info(), nullptr);
  EXPECT_NE((*frames)[1].conversation(), nullptr);
  EXPECT_NE((*frames)[2].person(), nullptr);
  EXPECT_EQ((*frames)[3].message()->client_msg_id, "one");
  EXPECT_NE((*frames)[5].reaction(), nullptr);
  EXPECT_NE((*frames)[6].deletion(), nullptr);

  server_->With([&](chatserver::State& s) {
    for (auto& [id, seg] : s.backups[ws_].segments) seg["key_version"] = 9;
  });
  auto none = EngineOf(*admin_).ReadMember(ctx_, member_user_);
  ASSERT_TRUE(none.has_value()) << none.error();
  // Segments out of reach are skipped without an error, so the call succeeds with no frames.
  EXPECT_TRUE(none->empty());

  // The member asks for their own backup and is still refused: reading takes an organisation key,
  // not ownership of the history.
  auto member = EngineOf(*member_).ReadMember(ctx_, member_user_);
  ASSERT_FALSE(member.has_value());
  EXPECT_TRUE(member.error().SameAs(ErrNotKeyHolder));
}

}  // namespace
}  // namespace vostrel::backupsync
