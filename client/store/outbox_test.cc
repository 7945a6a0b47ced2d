#include "client/store/outbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/store/history.h"
#include "client/store/testing/store_fixture.h"

namespace vostrel::store {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int64_t kDay = 86'400'000;
// 2024-03-10 00:00:00.000 UTC.
constexpr int64_t kMidnight = 1'710'028'800'000;

class OutboxTest : public storetest::StoreTest {
 protected:
  BackupOutbox B() { return db_->Backups(); }

  // Records a deletion frame at `at_ms` through the pool.
  void Record(int64_t at_ms, std::string_view channel = "c1") {
    backuppb::Frame frame;
    frame.item = backuppb::Deletion{.conversation_id = std::string(channel),
                                    .message_client_id = Sprintf("k%d", at_ms),
                                    .by_user_id = "u",
                                    .at_ms = at_ms};
    auto r = internal::RecordBackup(ctx_, *db_, db_->SQL(), channel, FromUnixMillis(at_ms), frame);
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  static std::vector<int64_t> Times(const std::vector<BackupRecord>& rows) {
    std::vector<int64_t> out;
    for (const auto& r : rows) out.push_back(UnixMillis(r.At));
    return out;
  }
  std::vector<int64_t> Pending(std::optional<TimePoint> since = std::nullopt, int64_t limit = -1) {
    auto rows = B().PendingDelta(ctx_, since, limit);
    EXPECT_TRUE(rows.has_value()) << rows.error();
    return rows ? Times(*rows) : std::vector<int64_t>{};
  }
  std::vector<int64_t> Seqs(std::optional<TimePoint> since = std::nullopt) {
    auto rows = B().PendingDelta(ctx_, since, -1);
    std::vector<int64_t> out;
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.Seq);
    }
    return out;
  }
};

TEST(MailboxIDTest, OnlySixteenBytesMakeAnID) {
  EXPECT_EQ(MailboxID({}), "");
  EXPECT_EQ(MailboxID(Bytes(15, 1)), "");
  EXPECT_EQ(MailboxID(Bytes(17, 1)), "");
  Bytes b(16);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0xa0 + i);
  const std::string id = MailboxID(b);
  EXPECT_EQ(id, "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
  for (size_t pos : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[pos], '-');
}

TEST(HexDecodeLenientTest, Cases) {
  struct Case {
    std::string text;
    Bytes want;
    std::string error;
  } cases[] = {
      {"0aF", {0x0a}, ""},
      {"", {}, ""},
      {"00ffAb", {0x00, 0xff, 0xab}, ""},
      {"zz", {}, "strconv.ParseUint: parsing \"zz\": invalid syntax"},
      {"0a-1", {}, "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"+1", {}, "strconv.ParseUint: parsing \"+1\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = internal::HexDecodeLenient(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

TEST_F(OutboxTest, StateValues) {
  EXPECT_FALSE(B().BackupSince(ctx_).value().has_value());
  ASSERT_TRUE(B().SetBackupSince(ctx_, FromUnixMillis(kMidnight)));
  EXPECT_EQ(B().BackupSince(ctx_).value(), FromUnixMillis(kMidnight));
  ASSERT_TRUE(B().SetBackupSince(ctx_, std::nullopt));
  EXPECT_FALSE(B().BackupSince(ctx_).value().has_value());
  ASSERT_TRUE(db_->SQL().ExecContext(
      ctx_, "INSERT INTO backup_state (key, value) VALUES ('since_ms', 'abc')"));
  auto garbled = B().BackupSince(ctx_);
  ASSERT_TRUE(garbled.has_value()) << garbled.error();
  EXPECT_FALSE(garbled->has_value());

  EXPECT_EQ(B().Pin(ctx_).value(), "");
  const std::string pin(64, 'e');
  ASSERT_TRUE(B().SetPin(ctx_, pin));
  EXPECT_EQ(B().Pin(ctx_).value(), pin);

  EXPECT_FALSE(B().SealingKey(ctx_).value().has_value());
  const Bytes key(32, 0x5c);
  ASSERT_TRUE(B().SetSealingKey(ctx_, key));
  auto got = B().SealingKey(ctx_);
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, Secret(key));
  std::string stored;
  ASSERT_TRUE(db_->SQL()
                  .QueryRowContext(ctx_, "SELECT value FROM backup_state WHERE key = 'sealing_key'")
                  .Scan(stored));
  EXPECT_EQ(stored.size(), 2u * (32 + 28));
  EXPECT_EQ(stored.find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_TRUE(db_->SQL().ExecContext(
      ctx_, "UPDATE backup_state SET value = 'zz' || substr(value, 3) WHERE key = 'sealing_key'"));
  EXPECT_EQ(B().SealingKey(ctx_).error().Text(),
            "strconv.ParseUint: parsing \"zz\": invalid syntax");
}

TEST_F(OutboxTest, HistoryRecordsFromTheStartOfBackups) {
  History h = db_->Messages();
  const std::string author = "0f8fad5b-d9cb-469f-a165-70867728950e";
  auto message = [&](std::string_view id, int64_t sent_ms) {
    StoredMessage m{.ID = std::string(id),
                    .ChannelID = "c1",
                    .Author = {author, 4},
                    .Body = ToBytes("payload"),
                    .SentAt = FromUnixMillis(sent_ms),
                    .ClientMsgID = Sprintf("client-%s", id)};
    m.ServerMsgID = Bytes(16, 0x11);
    m.ServerMsgID[0] = static_cast<uint8_t>(id[0]);
    return m;
  };
  // Backups off: nothing is recorded.
  ASSERT_TRUE(h.Append(ctx_, message("a", kMidnight)));
  ASSERT_TRUE(h.React(ctx_, {"client-a", "u", "x", "c1"}, true, FromUnixMillis(kMidnight)));
  ASSERT_TRUE(h.MarkDeleted(ctx_, "c1", "client-a", author, FromUnixMillis(kMidnight)));
  EXPECT_THAT(Pending(), IsEmpty());

  ASSERT_TRUE(B().SetBackupSince(ctx_, FromUnixMillis(kMidnight + 1000)));
  ASSERT_TRUE(h.Append(ctx_, message("b", kMidnight + 999)));
  clock_.Set(FromUnixMillis(kMidnight + 5000));
  ASSERT_TRUE(h.Append(ctx_, message("c", kMidnight + 1000)));
  ASSERT_TRUE(h.MarkDeleted(ctx_, "c1", "client-c", author, FromUnixMillis(kMidnight + 999)));
  ASSERT_TRUE(h.MarkDeleted(ctx_, "c1", "client-c", author, FromUnixMillis(kMidnight + 2000)));

  auto rows = B().PendingDelta(ctx_, std::nullopt, 10);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  const BackupRecord& rec = rows->at(0);
  EXPECT_EQ(rec.ChannelID, "c1");
  EXPECT_EQ(UnixMillis(rec.At), kMidnight + 1000);
  const backuppb::Message* m = rec.Frame.message();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(*m, (backuppb::Message{.conversation_id = "c1",
                                   .author_user_id = author,
                                   .author_device_id = 4,
                                   .client_msg_id = "client-c",
                                   .mailbox_id = "63111111-1111-1111-1111-111111111111",
                                   .sent_at_ms = kMidnight + 1000,
                                   .received_at_ms = kMidnight + 5000,
                                   .body = ToBytes("payload")}));
  const backuppb::Deletion* d = rows->at(1).Frame.deletion();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->at_ms, kMidnight + 2000);
  EXPECT_EQ(d->conversation_id, "c1");
}

TEST_F(OutboxTest, DeltaDayRollupAndPrune) {
  ASSERT_TRUE(B().SetBackupSince(ctx_, FromUnixMillis(0)));
  Record(kMidnight - 1);         // the day before
  Record(kMidnight - kDay);      // two days before, first millisecond
  Record(kMidnight);             // today, first millisecond
  Record(kMidnight + kDay - 1);  // today, last millisecond
  Record(kMidnight + 500);
  Record(kMidnight + 500);  // same time: by seq

  EXPECT_THAT(Pending(), ElementsAre(kMidnight - kDay, kMidnight - 1, kMidnight, kMidnight + 500,
                                     kMidnight + 500, kMidnight + kDay - 1));
  EXPECT_THAT(Pending(FromUnixMillis(kMidnight)),
              ElementsAre(kMidnight, kMidnight + 500, kMidnight + 500, kMidnight + kDay - 1));
  EXPECT_THAT(Pending(std::nullopt, 2), ElementsAre(kMidnight - kDay, kMidnight - 1));
  auto seqs = Seqs();
  ASSERT_EQ(seqs.size(), 6u);
  EXPECT_LT(seqs[3], seqs[4]);

  ASSERT_TRUE(B().MarkInDelta(ctx_, {}));
  const int64_t first_two[] = {seqs[0], seqs[1]};
  ASSERT_TRUE(B().MarkInDelta(ctx_, first_two));
  EXPECT_THAT(Pending(),
              ElementsAre(kMidnight, kMidnight + 500, kMidnight + 500, kMidnight + kDay - 1));

  // A day is every row of its UTC date, whatever the flags and whatever time names it.
  for (int64_t t : {kMidnight, kMidnight + kDay - 60'000}) {
    SCOPED_TRACE(t);
    auto day = B().Day(ctx_, FromUnixMillis(t));
    ASSERT_TRUE(day.has_value()) << day.error();
    EXPECT_THAT(Times(*day),
                ElementsAre(kMidnight, kMidnight + 500, kMidnight + 500, kMidnight + kDay - 1));
  }
  EXPECT_THAT(Times(B().Day(ctx_, FromUnixMillis(kMidnight - 1)).value()),
              ElementsAre(kMidnight - kDay, kMidnight - 1));

  // At midnight exactly, the day that just began is not due; the ones before are.
  auto due = B().DaysAwaitingRollup(ctx_, FromUnixMillis(kMidnight));
  ASSERT_TRUE(due.has_value()) << due.error();
  EXPECT_THAT(*due, ElementsAre(FromUnixMillis(kMidnight - kDay)));
  const int64_t rolled[] = {seqs[0], seqs[1]};
  ASSERT_TRUE(B().MarkInDay(ctx_, rolled));
  EXPECT_THAT(B().DaysAwaitingRollup(ctx_, FromUnixMillis(kMidnight + 2 * kDay)).value(),
              ElementsAre(FromUnixMillis(kMidnight)));

  // Prune at T keeps a change at exactly T - 7 days and deletes one a millisecond older.
  const int64_t t = kMidnight + 7 * kDay;
  auto pruned = B().Prune(ctx_, FromUnixMillis(t));
  ASSERT_TRUE(pruned.has_value()) << pruned.error();
  EXPECT_EQ(*pruned, 2);
  EXPECT_THAT(Times(B().Day(ctx_, FromUnixMillis(kMidnight)).value()).front(), kMidnight);
}

TEST_F(OutboxTest, RecordsAreBoundToTheirRow) {
  ASSERT_TRUE(B().SetBackupSince(ctx_, FromUnixMillis(0)));
  Record(kMidnight);
  Record(kMidnight + 1);
  auto seqs = Seqs();
  ASSERT_EQ(seqs.size(), 2u);
  ASSERT_TRUE(db_->SQL().ExecContext(
      ctx_,
      "UPDATE backup_outbox SET record = (SELECT record FROM backup_outbox WHERE seq = ?) "
      "WHERE seq = ?",
      {seqs[0], seqs[1]}));
  auto rows = B().PendingDelta(ctx_, std::nullopt, 10);
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().Text(),
            Sprintf("store: open backup record %d: store: decrypt: cipher: message "
                    "authentication failed",
                    seqs[1]));
}

}  // namespace
}  // namespace vostrel::store
