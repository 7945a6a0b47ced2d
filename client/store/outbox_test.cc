/*
 * Drives the backup outbox against a real store and checks both what its methods return and the
 * flags and values left in the tables. Most tests turn recording on with SetBackupSince, add
 * deletion rows through Record, take their seqs from a pending read, and then mark, damage or
 * delete rows by seq. Without that first call Record succeeds but adds nothing. Boundary times sit
 * one millisecond apart, so an inclusive bound swapped for an exclusive one changes a result. Raw
 * SQL is used where a test needs a state that the outbox's own methods do not produce.
 */
#include "client/store/outbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "client/store/history.h"
#include "client/store/testing/store_fixture.h"

namespace vostrel::store {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Milliseconds in one UTC day. kMidnight is exactly 19,792 of these, so adding or subtracting kDay
// lands on another UTC midnight.
constexpr int64_t kDay = 86'400'000;
// 2024-03-10 00:00:00.000 UTC.
constexpr int64_t kMidnight = 1'710'028'800'000;

// Shared helpers for the outbox tests. The pending reads here use the strict PendingDelta, so a
// single damaged row makes them fail as a whole; tests with damaged rows take their seqs before
// doing the damage.
class OutboxTest : public storetest::StoreTest {
 protected:
  // Gives a new view for each call, so a value written in one statement and read in the next has
  // to come from the database, not from the object.
  BackupOutbox B() { return db_->Backups(); }

  // Records a deletion frame at `at_ms` through the pool.
  void Record(int64_t at_ms, std::string_view channel = "c1") {
    backuppb::Frame frame;
    // The frame carries the same time as its row, which lets a test check that an opened frame
    // belongs to the row it came with. Two records at the same millisecond also share the client
    // id, so only their seqs tell them apart.
    frame.item = backuppb::Deletion{.conversation_id = std::string(channel),
                                    .message_client_id = Sprintf("k%d", at_ms),
                                    .by_user_id = "u",
                                    .at_ms = at_ms};
    auto r = internal::RecordBackup(ctx_, *db_, db_->SQL(), channel, FromUnixMillis(at_ms), frame);
    // A fatal assertion leaves only this helper; the calling test goes on, which is why callers
    // also check how many rows they got.
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  static std::vector<int64_t> Times(const std::vector<BackupRecord>& rows) {
    std::vector<int64_t> out;
    for (const auto& r : rows) out.push_back(UnixMillis(r.At));
    return out;
  }
  // A failed read is reported as a test failure and then gives an empty list, so the caller can
  // still compare without touching a missing value.
  std::vector<int64_t> Pending(std::optional<TimePoint> since = std::nullopt, int64_t limit = -1) {
    auto rows = B().PendingDelta(ctx_, since, limit);
    EXPECT_TRUE(rows.has_value()) << rows.error();
    return rows ? Times(*rows) : std::vector<int64_t>{};
  }
  // Seqs of the pending rows by time and then seq, so index 0 is the oldest change and not the
  // first one recorded. Rows already marked in_delta are missing. A failed read gives an empty
  // list without reporting it, so callers check the size before indexing.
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
  // Sixteen different bytes, a0 to af, so that a swapped or dropped byte would show in the text.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0xa0 + i);
  const std::string id = MailboxID(b);
  EXPECT_EQ(id, "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
  for (size_t pos : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[pos], '-');
}

// Decoding goes pair by pair: "0aF" gives 0x0a and drops the lone F. An error names only the pair
// that failed, so "0a-1" reports "-1". The sign cases matter because a number parser that takes
// signs would read "+1" as 1.
TEST(HexDecodeLenientTest, Cases) {
  struct Case {
    std::string text;
    Bytes want;
    // Empty when the text is expected to decode.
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

// Walks through the values kept in backup_state: the start of backups, the pins and the sealing
// key. Reads of optional values have two layers, the Result for a failed read and the optional
// inside it for a value that is not there, and the checks keep the two apart.
TEST_F(OutboxTest, StateValues) {
  EXPECT_FALSE(B().BackupSince(ctx_).value().has_value());
  ASSERT_TRUE(B().SetBackupSince(ctx_, FromUnixMillis(kMidnight)));
  EXPECT_EQ(B().BackupSince(ctx_).value(), FromUnixMillis(kMidnight));
  ASSERT_TRUE(B().SetBackupSince(ctx_, std::nullopt));
  EXPECT_FALSE(B().BackupSince(ctx_).value().has_value());
  ASSERT_TRUE(db_->SQL().ExecContext(
      ctx_, "INSERT INTO backup_state (key, value) VALUES ('since_ms', 'abc')"));
  // Text that is no number must read like backups being off: the outer Result succeeds and the
  // inner optional is empty.
  auto garbled = B().BackupSince(ctx_);
  ASSERT_TRUE(garbled.has_value()) << garbled.error();
  EXPECT_FALSE(garbled->has_value());

  EXPECT_EQ(B().Pin(ctx_, "ws-a").value(), "");
  const std::string pin(64, 'e');
  ASSERT_TRUE(B().SetPin(ctx_, "ws-a", pin));
  EXPECT_EQ(B().Pin(ctx_, "ws-a").value(), pin);
  EXPECT_EQ(B().Pin(ctx_, "ws-b").value(), "") << "each workspace has its own";
  // The single pin of an older store goes to the workspace it is assigned to, once.
  ASSERT_TRUE(B().AssignPin(ctx_, "ws-b")) << "nothing to assign";
  // The assignment with nothing to assign must succeed without giving ws-b a pin.
  EXPECT_EQ(B().Pin(ctx_, "ws-b").value(), "");
  const std::string older(64, 'c');
  ASSERT_TRUE(db_->SQL().ExecContext(
      ctx_, "INSERT INTO backup_state (key, value) VALUES ('pin', ?)", {std::string_view(older)}));
  EXPECT_EQ(B().UnassignedPin(ctx_).value(), older);
  ASSERT_TRUE(B().AssignPin(ctx_, "ws-b"));
  EXPECT_EQ(B().Pin(ctx_, "ws-b").value(), older);
  // The assignment moves the pin and does not copy it; if it stayed behind, a later AssignPin
  // could hand the same pin to a second workspace.
  EXPECT_EQ(B().UnassignedPin(ctx_).value(), "");
  EXPECT_EQ(B().Pin(ctx_, "ws-a").value(), pin);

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
  // The 32 key bytes become 60 stored bytes, written as 120 hex digits. The bare key would take
  // only 64, so this length shows that the key is not stored as it is.
  EXPECT_EQ(stored.size(), 2u * (32 + 28));
  EXPECT_EQ(stored.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Overwrites the first two digits and keeps the length (substr counts from 1), so the read fails
  // while decoding the hex text, with the first pair named in the error.
  ASSERT_TRUE(db_->SQL().ExecContext(
      ctx_, "UPDATE backup_state SET value = 'zz' || substr(value, 3) WHERE key = 'sealing_key'"));
  EXPECT_EQ(B().SealingKey(ctx_).error().Text(),
            "strconv.ParseUint: parsing \"zz\": invalid syntax");
}

// Checks which history changes reach the outbox and what their frames hold. The start of backups
// is kMidnight + 1000, and changes are made on both sides of it.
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
    // Gives each message its own server id by putting the id's first letter in the first byte. For
    // "c" that is 0x63, hence the mailbox id starting with 63 further down.
    m.ServerMsgID[0] = static_cast<uint8_t>(id[0]);
    return m;
  };
  // Backups off: nothing is recorded.
  ASSERT_TRUE(h.Append(ctx_, message("a", kMidnight)));
  ASSERT_TRUE(h.React(ctx_, {"client-a", "u", "x", "c1"}, true, FromUnixMillis(kMidnight)));
  ASSERT_TRUE(h.MarkDeleted(ctx_, "c1", "client-a", author, FromUnixMillis(kMidnight)));
  EXPECT_THAT(Pending(), IsEmpty());

  ASSERT_TRUE(B().SetBackupSince(ctx_, FromUnixMillis(kMidnight + 1000)));
  // One millisecond before the start, so it goes into the history but not into the outbox.
  ASSERT_TRUE(h.Append(ctx_, message("b", kMidnight + 999)));
  // Sets the receive time apart from the send time. The row is filed under the send time,
  // kMidnight + 1000, while the frame's received_at_ms shows this clock.
  clock_.Set(FromUnixMillis(kMidnight + 5000));
  ASSERT_TRUE(h.Append(ctx_, message("c", kMidnight + 1000)));
  // A deletion is judged by its own time, not by that of the message it deletes: at 999 it is too
  // early, although message "c" itself was recorded. The next one, at 2000, is recorded.
  ASSERT_TRUE(h.MarkDeleted(ctx_, "c1", "client-c", author, FromUnixMillis(kMidnight + 999)));
  ASSERT_TRUE(h.MarkDeleted(ctx_, "c1", "client-c", author, FromUnixMillis(kMidnight + 2000)));

  auto rows = B().PendingDelta(ctx_, std::nullopt, 10);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  // Only message "c" and its second deletion. The changes made while backups were off are not
  // added afterwards.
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

// Follows six rows through delta, day rollup and pruning. They are recorded out of time order, so
// a read that sorted by seq alone would give a different list.
TEST_F(OutboxTest, DeltaDayRollupAndPrune) {
  // A start at the Unix epoch lets every time used below be recorded.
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
  // The limit is applied after sorting, so it gives the two oldest changes and not the first two
  // recorded.
  EXPECT_THAT(Pending(std::nullopt, 2), ElementsAre(kMidnight - kDay, kMidnight - 1));
  auto seqs = Seqs();
  ASSERT_EQ(seqs.size(), 6u);
  // Indexes 3 and 4 are the two rows at kMidnight + 500, where the seq decides the order.
  EXPECT_LT(seqs[3], seqs[4]);

  // An empty list must succeed and mark nothing; the pending list below would come back shorter if
  // it marked rows.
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
  // kMidnight - kDay and kMidnight - 1 are the first and last millisecond of the same UTC day.
  // Both rows are already marked in_delta and still come back, because a day read does not look at
  // the marks.
  EXPECT_THAT(Times(B().Day(ctx_, FromUnixMillis(kMidnight - 1)).value()),
              ElementsAre(kMidnight - kDay, kMidnight - 1));

  // At midnight exactly, the day that just began is not due; the ones before are.
  auto due = B().DaysAwaitingRollup(ctx_, FromUnixMillis(kMidnight));
  ASSERT_TRUE(due.has_value()) << due.error();
  // Two rows wait on that day, but the day is listed once, as its midnight.
  EXPECT_THAT(*due, ElementsAre(FromUnixMillis(kMidnight - kDay)));
  // The same two rows as before. in_delta alone did not take their day off the list; in_day does.
  const int64_t rolled[] = {seqs[0], seqs[1]};
  ASSERT_TRUE(B().MarkInDay(ctx_, rolled));
  EXPECT_THAT(B().DaysAwaitingRollup(ctx_, FromUnixMillis(kMidnight + 2 * kDay)).value(),
              ElementsAre(FromUnixMillis(kMidnight)));

  // Prune at T keeps a change at exactly T - 7 days and deletes one a millisecond older.
  const int64_t t = kMidnight + 7 * kDay;
  auto pruned = B().Prune(ctx_, FromUnixMillis(t));
  ASSERT_TRUE(pruned.has_value()) << pruned.error();
  // The cutoff is kMidnight + 7 days - 7 days = kMidnight. The two rows that went out lie before
  // it. The row at kMidnight stays both because it is not older than the cutoff and because it has
  // not gone out.
  EXPECT_EQ(*pruned, 2);
  EXPECT_THAT(Times(B().Day(ctx_, FromUnixMillis(kMidnight)).value()).front(), kMidnight);
}

// Reads and marks for one workspace's channels leave every other conversation's rows alone,
// however many channels the workspace has.
TEST_F(OutboxTest, ChannelFilterKeepsOtherWorkspacesRowsApart) {
  ASSERT_TRUE(B().SetBackupSince(ctx_, FromUnixMillis(0)));
  Record(kMidnight - kDay, "mine");
  Record(kMidnight - kDay + 1, "theirs");
  Record(kMidnight + 1, "theirs");
  Record(kMidnight + 2, "mine");
  Record(kMidnight + 3, "it's \"quoted\"");
  // The second name holds both kinds of quote, so a filter that put names into query text without
  // escaping them would break or miss its row.
  ChannelSet mine = {"mine", "it's \"quoted\""};
  // Names without rows: they make the filter large but must neither fail the query nor change what
  // it finds.
  for (int i = 0; i < 2000; ++i) mine.insert(Sprintf("other-channel-%d", i));

  auto pending = B().PendingDeltaSettingAside(ctx_, std::nullopt, 10, &mine);
  ASSERT_TRUE(pending.has_value()) << pending.error();
  EXPECT_THAT(Times(pending->Records), ElementsAre(kMidnight - kDay, kMidnight + 2, kMidnight + 3));
  auto day = B().DaySettingAside(ctx_, FromUnixMillis(kMidnight - kDay), &mine);
  ASSERT_TRUE(day.has_value()) << day.error();
  // The "theirs" row one millisecond later is on the same day and must be left out.
  EXPECT_THAT(Times(day->Records), ElementsAre(kMidnight - kDay));

  // Once this workspace's old day is rolled up, only the other workspace's row keeps it due.
  ASSERT_TRUE(B().MarkInDay(ctx_, std::span(&day->Records[0].Seq, 1)));
  EXPECT_THAT(B().DaysAwaitingRollup(ctx_, FromUnixMillis(kMidnight), &mine).value(), IsEmpty());
  EXPECT_THAT(B().DaysAwaitingRollup(ctx_, FromUnixMillis(kMidnight)).value(),
              ElementsAre(FromUnixMillis(kMidnight - kDay)));

  // Covering marks only what is after `after`, up to and with `through`, of these channels.
  auto covered = B().MarkCovered(ctx_, kMidnight - kDay, kMidnight + 2, mine);
  ASSERT_TRUE(covered.has_value()) << covered.error();
  // Only "mine" at kMidnight + 2, which equals `through`, is marked. "mine" at kMidnight - kDay
  // equals `after` and is excluded, the quoted channel's row at + 3 is too late, and "theirs" at +
  // 1 is in range but not in the set.
  EXPECT_EQ(*covered, 1);
  // The row at kMidnight - kDay was marked in_day above and is still pending: the two marks are
  // independent.
  EXPECT_THAT(Pending(),
              ElementsAre(kMidnight - kDay, kMidnight - kDay + 1, kMidnight + 1, kMidnight + 3));
  // With `after` equal to `through` no time can be in the range, so nothing is marked.
  EXPECT_EQ(B().MarkCovered(ctx_, kMidnight + 5, kMidnight + 5, mine).value(), 0);
}

// Rows that went out are pruned after a week; rows still waiting are kept until the much longer
// bound for rows nobody took, and only then dropped (and counted).
TEST_F(OutboxTest, PruneKeepsWhatNeverWentOut) {
  ASSERT_TRUE(B().SetBackupSince(ctx_, FromUnixMillis(0)));
  const int64_t now = kMidnight + 40 * kDay;
  Record(now - kOutboxKeepUploadedMs - 1);  // went out, a week old: pruned
  Record(now - kOutboxKeepUploadedMs);      // went out, exactly a week old: kept
  Record(now - 8 * kDay);                   // waiting for eight days: kept
  Record(now - kOutboxKeepUnsentMs);        // waiting exactly as long as unsent rows are kept
  Record(now - kOutboxKeepUnsentMs - 1);    // waiting longer: dropped
  auto seqs = Seqs();
  ASSERT_EQ(seqs.size(), 5u);
  // Oldest first: the first two recorded are the last two pending.
  const int64_t went_out[] = {seqs[3], seqs[4]};
  ASSERT_TRUE(B().MarkInDelta(ctx_, went_out));

  auto pruned = B().Prune(ctx_, FromUnixMillis(now));
  ASSERT_TRUE(pruned.has_value()) << pruned.error();
  EXPECT_EQ(*pruned, 1);
  auto expired = B().ExpireUnsent(ctx_, FromUnixMillis(now));
  ASSERT_TRUE(expired.has_value()) << expired.error();
  // Only the row waiting 30 days and one millisecond goes; the one at exactly 30 days is kept, as
  // the bound is strict.
  EXPECT_EQ(*expired, 1);
  EXPECT_THAT(Pending(), ElementsAre(now - kOutboxKeepUnsentMs, now - 8 * kDay));
  int64_t rows = 0;
  ASSERT_TRUE(db_->SQL().QueryRowContext(ctx_, "SELECT COUNT(*) FROM backup_outbox").Scan(rows));
  // Five rows less one pruned and one expired. The third survivor went out exactly a week ago and
  // is not pending, so it has to be counted in the table itself.
  EXPECT_EQ(rows, 3);
}

// One cursor is stored, for "ws1" enabled at 100, and then read back under other keys. Changing
// either the workspace or the enabling time must give 0, so that a cursor from an earlier enabling
// is not applied to the present one.
TEST_F(OutboxTest, WriterCursorBelongsToOneWorkspaceAndOneEnabling) {
  EXPECT_EQ(B().WriterCursor(ctx_, "ws1", 100).value(), 0);
  ASSERT_TRUE(B().SetWriterCursor(ctx_, "ws1", 100, 5000));
  struct Case {
    std::string name;
    std::string workspace;
    int64_t enabled_at;
    int64_t want;
  } cases[] = {
      {"as stored", "ws1", 100, 5000},
      {"backups enabled anew", "ws1", 200, 0},
      {"another workspace", "ws2", 100, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = B().WriterCursor(ctx_, c.workspace, c.enabled_at);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

// Copies one row's sealed record into another row of the same store. The bytes are intact and only
// the row is wrong, so the failure shows that a record opens just under the seq it was sealed for.
// The strict read then fails as a whole, although the first row is sound.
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
  // The error names the row that holds the copied record, not the row it was copied from.
  EXPECT_EQ(rows.error().Text(),
            Sprintf("store: open backup record %d: store: decrypt: cipher: message "
                    "authentication failed",
                    seqs[1]));
}

// How a test damages an outbox row.
enum class Damage { kGarbled, kMoved, kEmpty, kNotAFrame };

// Adds ways to damage rows and to read and set their marks directly, for the reads that set
// damaged rows aside.
class OutboxSetAsideTest : public OutboxTest {
 protected:
  // Damages the stored record of one row and leaves its time, channel and marks alone. `donor` is
  // used by kMoved only, so other calls may pass 0; for kMoved the donor must still be sound when
  // this runs.
  void DamageRow(int64_t seq, Damage how, int64_t donor) {
    Execer& sql = db_->SQL();
    Result<ExecResult> r;
    switch (how) {
      case Damage::kGarbled:
        r = sql.ExecContext(ctx_, "UPDATE backup_outbox SET record = x'00' WHERE seq = ?", {seq});
        break;
      case Damage::kMoved:  // a sound record of another row
        r = sql.ExecContext(
            ctx_,
            "UPDATE backup_outbox SET record = (SELECT record FROM backup_outbox WHERE seq = ?) "
            "WHERE seq = ?",
            {donor, seq});
        break;
      case Damage::kEmpty:
        r = sql.ExecContext(ctx_, "UPDATE backup_outbox SET record = x'' WHERE seq = ?", {seq});
        break;
      case Damage::kNotAFrame: {  // opens under its own label, but is no frame
        // Uses the row's own label, so the record opens and the read can fail only at parsing, a
        // step the other kinds of damage do not reach.
        auto sealed = db_->SealValue(Bytes{0x0a, 0x05}, Sprintf("backup-record:%d", seq));
        ASSERT_TRUE(sealed.has_value()) << sealed.error();
        r = sql.ExecContext(ctx_, "UPDATE backup_outbox SET record = ? WHERE seq = ?",
                            {*sealed, seq});
        break;
      }
    }
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  // (in_delta, in_day) of a row.
  std::pair<int, int> Flags(int64_t seq) {
    // Starting at -1 keeps a failed read from looking like a row with both marks clear.
    std::pair<int, int> flags{-1, -1};
    EXPECT_TRUE(db_->SQL()
                    .QueryRowContext(
                        ctx_, "SELECT in_delta, in_day FROM backup_outbox WHERE seq = ?", {seq})
                    .Scan(flags.first, flags.second)
                    .has_value());
    return flags;
  }
  void SetFlags(int64_t seq, int in_delta, int in_day) {
    ASSERT_TRUE(db_->SQL().ExecContext(
        ctx_, "UPDATE backup_outbox SET in_delta = ?, in_day = ? WHERE seq = ?",
        {in_delta, in_day, seq}));
  }
  static std::vector<int64_t> SeqsOf(const std::vector<BackupRecord>& rows) {
    std::vector<int64_t> out;
    for (const auto& r : rows) out.push_back(r.Seq);
    return out;
  }
  // Records `n` rows one millisecond apart from kMidnight and gives their seqs.
  std::vector<int64_t> RecordRows(int n) {
    // The seqs come from a read of all pending rows, so the outbox must be empty beforehand or
    // older rows would be listed too.
    for (int i = 0; i < n; ++i) Record(kMidnight + i);
    return Seqs();
  }
};

// A damaged record is set aside by the upload pass's reads: marked as dealt with and named once,
// while every readable row still comes back in order and a limited page is filled up again.
TEST_F(OutboxSetAsideTest, PendingReadSetsDamagedRowsAsideAndGivesTheRest) {
  // Rows are named by index, because their seqs are known only once they are recorded; the loop
  // below turns the indexes into seqs.
  struct Case {
    std::string name;
    int rows;
    std::vector<std::pair<int, Damage>> damaged;  // row index, how
    int64_t limit;
    std::vector<int> want_records;
    std::vector<int> want_set_aside;
  } cases[] = {
      {"every kind of damage between readable rows",
       6,
       {{1, Damage::kGarbled}, {2, Damage::kMoved}, {3, Damage::kEmpty}, {4, Damage::kNotAFrame}},
       -1,
       {0, 5},
       {1, 2, 3, 4}},
      {"a page of damaged rows only is read again",
       4,
       {{0, Damage::kGarbled}, {1, Damage::kMoved}},
       2,
       {2, 3},
       {0, 1}},
      {"a page cut short by damage is filled up", 5, {{1, Damage::kEmpty}}, 3, {0, 2, 3}, {1}},
      {"a page not cut at the limit is read once", 3, {{2, Damage::kGarbled}}, 5, {0, 1}, {2}},
      {"nothing damaged", 3, {}, 2, {0, 1}, {}},
      {"nothing readable", 2, {{0, Damage::kGarbled}, {1, Damage::kNotAFrame}}, -1, {}, {0, 1}},
  };
  ASSERT_TRUE(B().SetBackupSince(ctx_, FromUnixMillis(0)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the rows but not the start of backups, which is kept in backup_state, so recording
    // stays on for the next case.
    ASSERT_TRUE(db_->SQL().ExecContext(ctx_, "DELETE FROM backup_outbox"));
    const std::vector<int64_t> seqs = RecordRows(c.rows);
    ASSERT_EQ(seqs.size(), static_cast<size_t>(c.rows));
    std::vector<int64_t> want_records, want_set_aside;
    for (int i : c.want_records) want_records.push_back(seqs[i]);
    for (int i : c.want_set_aside) want_set_aside.push_back(seqs[i]);
    for (const auto& [i, how] : c.damaged) {
      // The donor is the next row, wrapping at the end. Damage is done from the front, so in the
      // first case row 2 copies row 3 before row 3 is emptied.
      DamageRow(seqs[i], how, seqs[(i + 1) % seqs.size()]);
    }
    // The emptiness check comes first because front() needs an element. The error text expected
    // below is that of a record that does not open, so a case led by kNotAFrame would not be
    // compared with it.
    if (!c.damaged.empty() && c.damaged.front().second != Damage::kNotAFrame) {
      // The all-or-nothing read still fails on the first damaged row.
      auto strict = B().PendingDelta(ctx_, std::nullopt, -1);
      ASSERT_FALSE(strict.has_value());
      EXPECT_THAT(strict.error().Text(),
                  ::testing::StartsWith(
                      Sprintf("store: open backup record %d: ", seqs[c.damaged.front().first])));
    }

    auto read = B().PendingDeltaSettingAside(ctx_, std::nullopt, c.limit);
    ASSERT_TRUE(read.has_value()) << read.error();
    // With five rows, row 1 damaged and a limit of 3, the first page holds rows 0, 1 and 2, of
    // which two are readable. Once row 1 is marked, reading again gives 0, 2 and 3.
    EXPECT_EQ(SeqsOf(read->Records), want_records);
    EXPECT_EQ(read->SetAside, want_set_aside);
    for (const auto& rec : read->Records) {
      ASSERT_NE(rec.Frame.deletion(), nullptr);
      // Checks that each frame is still paired with its own row after damaged rows were skipped.
      EXPECT_EQ(rec.Frame.deletion()->at_ms, UnixMillis(rec.At));
    }
    for (size_t i = 0; i < seqs.size(); ++i) {
      SCOPED_TRACE(i);
      const bool aside =
          std::find(want_set_aside.begin(), want_set_aside.end(), seqs[i]) != want_set_aside.end();
      // Reading marks only the damaged rows. A readable row must keep both marks clear, or it
      // would be taken for uploaded when it had merely been read.
      EXPECT_EQ(Flags(seqs[i]), aside ? std::pair(1, 1) : std::pair(0, 0));
    }

    // Set aside once: a later read gives the same rows and names nothing, and the strict read
    // no longer meets the damaged rows.
    auto again = B().PendingDeltaSettingAside(ctx_, std::nullopt, c.limit);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(SeqsOf(again->Records), want_records);
    EXPECT_THAT(again->SetAside, IsEmpty());
    auto strict = B().PendingDelta(ctx_, std::nullopt, c.limit);
    ASSERT_TRUE(strict.has_value()) << strict.error();
    EXPECT_EQ(SeqsOf(*strict), want_records);
  }
}

// A day is read whole, whatever the rows' marks; a damaged row is marked as both carried and
// rolled up, and named only when a mark changed. Other days are not touched.
TEST_F(OutboxSetAsideTest, DayReadSetsDamagedRowsAsideAndGivesTheRest) {
  ASSERT_TRUE(B().SetBackupSince(ctx_, FromUnixMillis(0)));
  Record(kMidnight);
  Record(kMidnight + 1);  // damaged after its day was rolled up
  Record(kMidnight + 2);  // damaged after it went out in a delta
  Record(kMidnight + 3);  // damaged while still pending
  Record(kMidnight + kDay - 1);
  Record(kMidnight + kDay);  // the next day, damaged
  // Taken before any marks or damage: marked rows would be missing from this list, and a damaged
  // one would make the read fail.
  const std::vector<int64_t> seqs = Seqs();
  ASSERT_EQ(seqs.size(), 6u);
  SetFlags(seqs[1], 1, 1);
  SetFlags(seqs[2], 1, 0);
  DamageRow(seqs[1], Damage::kGarbled, 0);
  DamageRow(seqs[2], Damage::kMoved, seqs[0]);
  DamageRow(seqs[3], Damage::kNotAFrame, 0);
  DamageRow(seqs[5], Damage::kGarbled, 0);

  // Row 1 carries both marks, yet the strict day read still stops at it, because a day includes
  // marked rows.
  auto strict = B().Day(ctx_, FromUnixMillis(kMidnight));
  ASSERT_FALSE(strict.has_value());
  EXPECT_THAT(strict.error().Text(),
              ::testing::StartsWith(Sprintf("store: open backup record %d: ", seqs[1])));

  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    // One hour into the day; any time within it selects the same rows.
    auto read = B().DaySettingAside(ctx_, FromUnixMillis(kMidnight + 3600'000));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_THAT(SeqsOf(read->Records), ElementsAre(seqs[0], seqs[4]));
    EXPECT_THAT(Times(read->Records), ElementsAre(kMidnight, kMidnight + kDay - 1));
    if (pass == 0) {
      // Row 2 had gone out but was not rolled up, so setting it aside changed one mark; row 3 had
      // neither. Row 1 already had both, so nothing changed and it is not named.
      EXPECT_THAT(read->SetAside, ElementsAre(seqs[2], seqs[3]));
    } else {
      // The second pass finds the same damage, but the marks are already in place.
      EXPECT_THAT(read->SetAside, IsEmpty());
    }
    for (int i : {1, 2, 3}) EXPECT_EQ(Flags(seqs[i]), std::pair(1, 1)) << i;
    EXPECT_EQ(Flags(seqs[0]), std::pair(0, 0));
    EXPECT_EQ(Flags(seqs[4]), std::pair(0, 0));
    // This row is damaged too, but it lies exactly at the next midnight, outside the day that was
    // read.
    EXPECT_EQ(Flags(seqs[5]), std::pair(0, 0)) << "another day";
  }
}

}  // namespace
}  // namespace vostrel::store
