/*
 * Runs the message archive against the store that the StoreTest fixture opens as db_, and checks
 * paging, lookups, sealing, reactions, deletions and backup records. The tests change the archive
 * mostly through a view over the pool, made anew by H(), and read the result back through the same
 * methods. Outbox() shows what was recorded for backup, and tests that expect records call
 * BackupsOn() first. Times are small millisecond values chosen by hand, so that order and ties
 * follow from the numbers in each test.
 */
#include "client/store/history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/testing/matchers.h"
#include "client/store/outbox.h"
#include "client/store/testing/store_fixture.h"

namespace vostrel::store {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testkit::HasErrorText;

// These two sort in this order, 0 before 7, and the reaction test relies on it when two reactions
// have the same time.
constexpr std::string_view kAuthor = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kOther = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// The helpers report a failed call as a test failure and then return a plain fallback, so a test
// can use their results directly.
class HistoryTest : public storetest::StoreTest {
 protected:
  History H() { return db_->Messages(); }

  // ServerMsgID stays empty, as for a message sent by this device; a test about redelivery sets it
  // itself. The body contains the id, so rows with different ids have different plaintexts.
  static StoredMessage Msg(std::string_view id, std::string_view channel, int64_t sent_ms,
                           std::string_view client_id = "", std::string_view author = kAuthor) {
    return {.ID = std::string(id),
            .ChannelID = std::string(channel),
            .Author = {std::string(author), 2},
            .Body = ToBytes(Sprintf("body of %s", id)),
            .SentAt = FromUnixMillis(sent_ms),
            .ClientMsgID = std::string(client_id)};
  }
  // An error also returns false, but it fails the test first, so EXPECT_FALSE(Add(m)) passes only
  // for a real duplicate.
  bool Add(const StoredMessage& m) {
    auto r = H().Append(ctx_, m);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(false);
  }
  // Gives only the row ids, in page order. A failed call gives an empty list and a test failure.
  std::vector<std::string> Page(std::string_view channel, std::optional<TimePoint> before,
                                int limit) {
    auto page = H().Recent(ctx_, channel, before, limit);
    EXPECT_TRUE(page.has_value()) << page.error();
    std::vector<std::string> ids;
    if (page) {
      for (const auto& m : *page) ids.push_back(m.ID);
    }
    return ids;
  }
  std::vector<BackupRecord> Outbox() {
    auto rows = db_->Backups().PendingDelta(ctx_, std::nullopt, -1);
    EXPECT_TRUE(rows.has_value()) << rows.error();
    return rows ? *rows : std::vector<BackupRecord>{};
  }
  // Starting at the epoch keeps times such as 1 or 1000 ms from falling before the start of
  // backups. ASSERT_TRUE leaves only this helper when it fails; the calling test goes on.
  void BackupsOn() { ASSERT_TRUE(db_->Backups().SetBackupSince(ctx_, FromUnixMillis(0))); }
};

TEST_F(HistoryTest, AppendKeepsNoDuplicates) {
  BackupsOn();
  StoredMessage in = Msg("m1", "c1", 1000, "k1");
  in.ServerMsgID = ToBytes("mailbox-1");
  EXPECT_TRUE(Add(in));
  EXPECT_FALSE(Add(in));  // the same row again
  StoredMessage redelivered = in;
  redelivered.ID = "m1-again";  // another row id, the same mailbox id
  EXPECT_FALSE(Add(redelivered));
  // Messages this device sent have no mailbox id and never conflict through it.
  EXPECT_TRUE(Add(Msg("s1", "c1", 1001)));
  EXPECT_TRUE(Add(Msg("s2", "c1", 1002)));
  // Three rows remain from five appends: m1, s1 and s2. The outbox has three records as well, so a
  // refused duplicate records nothing.
  EXPECT_EQ(H().Count(ctx_, "c1").value(), 3);
  EXPECT_EQ(Outbox().size(), 3u);

  auto got = H().Get(ctx_, "m1");
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_TRUE(got->has_value());
  // Compares the whole struct, so the body must come back as the plaintext, and the mailbox id,
  // author and time unchanged.
  EXPECT_EQ(**got, in);
  auto sent = H().Get(ctx_, "s1");
  ASSERT_TRUE(sent.has_value() && sent->has_value());
  EXPECT_THAT((*sent)->ServerMsgID, IsEmpty());

  struct Case {
    StoredMessage m;
    const char* error;
  } invalid[] = {{Msg("", "c1", 1), "store: message has no id"},
                 {Msg("x", "", 1), "store: message has no channel"}};
  // A missing required field is an error and not a plain false, which keeps it distinct from a
  // duplicate.
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.error);
    auto r = H().Append(ctx_, c.m);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

// Four threads race to archive the same delivery, and exactly one of them may report it as added.
TEST_F(HistoryTest, ConcurrentAppendsOfOneMessageAddItOnce) {
  StoredMessage m = Msg("m", "c1", 5);
  m.ServerMsgID = ToBytes("mailbox");
  std::atomic<int> added{0};
  std::vector<std::thread> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.emplace_back([&, i] {
      StoredMessage mine = m;
      // Each thread uses its own row id, so only the shared mailbox id can make the appends
      // conflict.
      mine.ID = Sprintf("m-%d", i);
      auto r = db_->Messages().Append(ctx_, mine);
      if (r && *r) added++;
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(added.load(), 1);
  EXPECT_EQ(H().Count(ctx_, "c1").value(), 1);
}

TEST_F(HistoryTest, RecentPagesNewestFirstAndReturnsThemOldestFirst) {
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(Add(Msg(Sprintf("m%02d", i), "c1", 1000 + i)));
  // This is the newest message of all, so it would end up last in the first page of c1 if channels
  // were mixed.
  ASSERT_TRUE(Add(Msg("elsewhere", "c2", 5000)));
  auto all = Page("c1", std::nullopt, 0);
  // Limit 0 falls back to 50: of the times 1000 to 1059 the newest 50 are 1010 to 1059, hence m10
  // to m59.
  ASSERT_EQ(all.size(), 50u);
  EXPECT_EQ(all.front(), "m10");
  EXPECT_EQ(all.back(), "m59");
  // The bound is strict: 1003 itself is left out, which leaves 1000, 1001 and 1002. With the bound
  // at 1000 nothing is left.
  EXPECT_THAT(Page("c1", FromUnixMillis(1003), 10), ElementsAre("m00", "m01", "m02"));
  EXPECT_THAT(Page("c1", FromUnixMillis(1000), 10), IsEmpty());
  EXPECT_THAT(Page("c2", std::nullopt, 100), ElementsAre("elsewhere"));
  EXPECT_EQ(Page("c1", std::nullopt, 1000).size(), 60u);
}

// A page that would end inside a millisecond takes the rest of that millisecond too, so the
// next page, which starts strictly before it, hides nothing.
TEST_F(HistoryTest, PagesNeverSplitAMillisecond) {
  ASSERT_TRUE(Add(Msg("a", "c1", 100)));
  ASSERT_TRUE(Add(Msg("b", "c1", 100)));
  ASSERT_TRUE(Add(Msg("c", "c1", 100)));
  // Added last but sent first, so its place must come from the time and not from the order of
  // insertion.
  ASSERT_TRUE(Add(Msg("old", "c1", 99)));
  // The limit is 2, but all three messages at 100 come back, since a next page before 100 could
  // not reach the third.
  EXPECT_THAT(Page("c1", std::nullopt, 2), ElementsAre("a", "b", "c"));
  EXPECT_THAT(Page("c1", FromUnixMillis(100), 2), ElementsAre("old"));
}

TEST_F(HistoryTest, PagingBackwardsVisitsEveryMessageOnce) {
  // Many messages share few milliseconds, in an order unrelated to their ids.
  std::set<std::string> want;
  for (int i = 0; i < 97; ++i) {
    // 97 is prime, so i * 37 modulo 97 takes each value from 0 to 96 once, in scrambled order. For
    // i = 5 the id is id-88 (185 - 97).
    std::string id = Sprintf("id-%02d", (i * 37) % 97);
    // The product takes only ten values (0 to 6, 8, 10 and 12), so 97 messages share ten
    // milliseconds. For i = 5 it is 5 * 2, and the time is 1010.
    ASSERT_TRUE(Add(Msg(id, "c1", 1000 + (i % 7) * (i % 3))));
    want.insert(id);
  }
  for (int limit : {1, 2, 3, 10}) {
    SCOPED_TRACE(limit);
    std::vector<std::string> seen;
    std::optional<TimePoint> before;
    // The bound ends the loop if paging stops moving back. Each full step passes at least one of
    // the ten distinct times, so 200 is far more than needed.
    for (int pages = 0; pages < 200; ++pages) {
      auto page = H().Recent(ctx_, "c1", before, limit);
      ASSERT_TRUE(page.has_value()) << page.error();
      if (page->empty()) break;
      // A page may exceed the limit to finish a millisecond, but it falls short only when fewer
      // messages are left.
      EXPECT_GE(page->size(), std::min<size_t>(static_cast<size_t>(limit), 97 - seen.size()));
      for (size_t i = 1; i < page->size(); ++i) {
        const auto& p = (*page)[i - 1];
        const auto& q = (*page)[i];
        // Inside one millisecond the row id decides the order, so the order of a page is fully
        // determined.
        EXPECT_TRUE(p.SentAt < q.SentAt || (p.SentAt == q.SentAt && p.ID < q.ID));
      }
      for (const auto& m : *page) seen.push_back(m.ID);
      // The front is the oldest message of the page. Its millisecond came back whole, so the
      // strict bound skips nothing and repeats nothing.
      before = page->front().SentAt;
    }
    // The set alone would hide repeats, so its size is compared with the list before its contents
    // are.
    std::set<std::string> unique(seen.begin(), seen.end());
    EXPECT_EQ(unique.size(), seen.size()) << "a message came twice";
    EXPECT_EQ(unique, want);
  }
}

// Absence is a successful result that holds an empty optional, so each check opens the result
// before it looks at the optional.
TEST_F(HistoryTest, LookupsOfAbsentMessages) {
  ASSERT_TRUE(Add(Msg("m1", "c1", 1, "k1")));
  EXPECT_FALSE(H().Get(ctx_, "nope").value().has_value());
  EXPECT_FALSE(H().ByClientID(ctx_, "nope").value().has_value());
  EXPECT_FALSE(H().ByClientID(ctx_, "").value().has_value());
  auto by_client = H().ByClientID(ctx_, "k1");
  ASSERT_TRUE(by_client.has_value() && by_client->has_value());
  EXPECT_EQ((*by_client)->ID, "m1");
}

// A client id is chosen by its sender, so another member can reuse one on purpose: lookups by
// channel and author never return the other conversation's or the other person's message.
TEST_F(HistoryTest, ClientIDLookupStaysInItsChannelAndAuthor) {
  ASSERT_TRUE(Add(Msg("theirs-elsewhere", "c-other", 1, "shared")));
  // The impostor is added and sent before the message of kAuthor, so a lookup without an author
  // finds it first.
  ASSERT_TRUE(Add(Msg("impostor", "c1", 2, "shared", kOther)));
  ASSERT_TRUE(Add(Msg("mine", "c1", 3, "shared")));
  struct Case {
    std::string name, channel, client_id, author, want;  // want "" = none
  };
  // In the c-other case the only row is by kAuthor while kOther is asked for: channel and client
  // id match, and the author alone rules it out.
  const std::vector<Case> cases = {
      {"first in the channel, any author", "c1", "shared", "", "impostor"},
      {"own message despite an earlier impostor", "c1", "shared", std::string(kAuthor), "mine"},
      {"other author asked for", "c1", "shared", std::string(kOther), "impostor"},
      {"other channel", "c-other", "shared", std::string(kOther), ""},
      {"unknown channel", "c-none", "shared", "", ""},
      {"empty client id", "c1", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = H().ByClientIDIn(ctx_, c.channel, c.client_id, c.author);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->has_value() ? (*got)->ID : "", c.want);
  }
}

// A sealed body opens only in the row it was written for; moved to another row it fails
// authentication.
TEST_F(HistoryTest, BodiesAreBoundToTheirRow) {
  ASSERT_TRUE(Add(Msg("m1", "c1", 1)));
  ASSERT_TRUE(Add(Msg("m2", "c1", 2)));
  ASSERT_TRUE(H().ReplaceBody(ctx_, "m2", ToBytes("withdrawn")));
  ASSERT_TRUE(H().ReplaceBody(ctx_, "absent", ToBytes("x")));
  EXPECT_EQ(AsString(H().Get(ctx_, "m2").value()->Body), "withdrawn");
  // Goes around History with raw SQL to put the sealed bytes of m2 into the row of m1, something
  // no History method does.
  ASSERT_TRUE(db_->SQL().ExecContext(
      ctx_,
      "UPDATE messages SET body = (SELECT body FROM messages WHERE id = 'm2') WHERE id = 'm1'"));
  const std::string want = "store: decrypt: cipher: message authentication failed";
  EXPECT_EQ(H().Get(ctx_, "m1").error().Text(), want);
  // One body that does not open fails the whole page; Recent neither skips the row nor returns the
  // good ones.
  EXPECT_EQ(H().Recent(ctx_, "c1", std::nullopt, 10).error().Text(), want);
}

TEST_F(HistoryTest, ReactionsAreExplicitAndOrdered) {
  BackupsOn();
  ASSERT_TRUE(Add(Msg("m1", "c1", 1, "k1")));
  const Reaction thumbs{"k1", std::string(kOther), "👍", "c1"};
  ASSERT_TRUE(H().React(ctx_, thumbs, true, FromUnixMillis(10)));
  ASSERT_TRUE(H().React(ctx_, thumbs, true, FromUnixMillis(11)));
  ASSERT_TRUE(H().React(ctx_, {"k1", std::string(kAuthor), "🎉", "c1"}, true, FromUnixMillis(5)));
  ASSERT_TRUE(H().React(ctx_, {"k1", std::string(kAuthor), "👍", "c1"}, true, FromUnixMillis(10)));
  // The empty and the unknown id must add no entry, not even an empty list, so the map has one
  // key.
  auto listed = H().Reactions(ctx_, "c1", {"k1", "", "k-none"});
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  // By time (the repeated reaction keeps its first), then by user id.
  EXPECT_THAT(listed->at("k1"),
              ElementsAre(Reaction{"k1", std::string(kAuthor), "🎉", "c1"},
                          Reaction{"k1", std::string(kAuthor), "👍", "c1"}, thumbs));

  // Removal matches the person as well as the emoji: the 👍 of kAuthor stays, so two reactions
  // remain.
  ASSERT_TRUE(H().React(ctx_, thumbs, false, FromUnixMillis(12)));
  EXPECT_EQ(H().Reactions(ctx_, "c1", {"k1"}).value().at("k1").size(), 2u);
  EXPECT_THAT(H().Reactions(ctx_, "c1", {"", ""}).value(), IsEmpty());

  // One frame for every call, the repeated add included; 1 more for the message.
  auto frames = Outbox();
  // Six frames are one for the message, four for the adds and one for the removal, which is last
  // because it was recorded last.
  ASSERT_EQ(frames.size(), 6u);
  const auto* removal = frames.back().Frame.reaction();
  ASSERT_NE(removal, nullptr);
  EXPECT_EQ(removal->conversation_id, "c1");
  EXPECT_EQ(removal->message_client_id, "k1");
  EXPECT_EQ(removal->user_id, kOther);
  EXPECT_EQ(removal->emoji, "👍");
  EXPECT_FALSE(removal->on);
  // The frame carries the time of the removal, not the 10 ms at which the reaction was added.
  EXPECT_EQ(removal->at_ms, 12);

  struct Case {
    Reaction r;
    const char* error;
  } invalid[] = {{{"", "u", "x", "c1"}, "store: reaction has no target"},
                 {{"k1", "", "x", "c1"}, "store: reaction has no author or emoji"},
                 {{"k1", "u", "", "c1"}, "store: reaction has no author or emoji"}};
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(H().React(ctx_, c.r, true, FromUnixMillis(1)).error().Text(), c.error);
  }
}

// Client ids are chosen by senders: a reaction or a deletion applies only inside the
// conversation it was sent in, even when the same client id exists elsewhere.
TEST_F(HistoryTest, ReactionsAndDeletionsStayInTheirConversation) {
  ASSERT_TRUE(Add(Msg("victim", "c-a", 1, "shared-id", kAuthor)));
  // Another member uses the same client id for a message of their own in another channel.
  ASSERT_TRUE(Add(Msg("decoy", "c-b", 2, "shared-id", kOther)));
  ASSERT_TRUE(
      H().React(ctx_, {"shared-id", std::string(kOther), "💩", "c-b"}, true, FromUnixMillis(3)));
  // kOther wrote the decoy, so this withdrawal is valid in c-b. The checks on c-b show that both
  // records were stored and are only kept apart by channel.
  ASSERT_TRUE(H().MarkDeleted(ctx_, "c-b", "shared-id", kOther, FromUnixMillis(4)));

  EXPECT_THAT(H().Reactions(ctx_, "c-a", {"shared-id"}).value(), IsEmpty());
  EXPECT_THAT(H().Deleted(ctx_, "c-a", {"shared-id"}).value(), IsEmpty());
  EXPECT_THAT(H().Deleted(ctx_, "c-b", {"shared-id"}).value(), ElementsAre("shared-id"));
  EXPECT_EQ(H().Reactions(ctx_, "c-b", {"shared-id"}).value().at("shared-id").size(), 1u);
}

// Within one conversation too: the author's withdrawal names the author, so a message of
// someone else that reuses the client id is not taken for withdrawn.
TEST_F(HistoryTest, DeletedByNamesTheAuthorsWhoWithdrew) {
  ASSERT_TRUE(Add(Msg("mine", "c1", 1, "shared-id", kAuthor)));
  ASSERT_TRUE(Add(Msg("copy", "c1", 2, "shared-id", kOther)));
  ASSERT_TRUE(Add(Msg("other", "c1", 3, "k2", kOther)));
  ASSERT_TRUE(H().MarkDeleted(ctx_, "c1", "shared-id", kAuthor, FromUnixMillis(4)));
  ASSERT_TRUE(H().MarkDeleted(ctx_, "c1", "k2", kAuthor, FromUnixMillis(5)));  // not the author
  // k2 was written by kOther but withdrawn by kAuthor, so it gets no entry at all, not an empty
  // set of authors.
  auto by = H().DeletedBy(ctx_, "c1", {"shared-id", "k2", ""});
  ASSERT_TRUE(by.has_value()) << by.error();
  EXPECT_EQ(*by,
            (std::map<std::string, std::set<std::string>>{{"shared-id", {std::string(kAuthor)}}}));
  EXPECT_TRUE(H().DeletedBy(ctx_, "c2", {"shared-id"}).value().empty());
}

TEST_F(HistoryTest, DeletionsCountOnlyByTheAuthor) {
  // Before the message arrives: stored, not yet reported.
  ASSERT_TRUE(H().MarkDeleted(ctx_, "c1", "k1", kAuthor, FromUnixMillis(5)));
  EXPECT_THAT(H().Deleted(ctx_, "c1", {"k1"}).value(), IsEmpty());
  ASSERT_TRUE(Add(Msg("m1", "c1", 1, "k1", kAuthor)));
  EXPECT_THAT(H().Deleted(ctx_, "c1", {"k1", "", "k2"}).value(), ElementsAre("k1"));

  // A deletion by somebody else first never counts, and does not block the author's own.
  ASSERT_TRUE(Add(Msg("m2", "c1", 2, "k2", kAuthor)));
  ASSERT_TRUE(H().MarkDeleted(ctx_, "c1", "k2", kOther, FromUnixMillis(6)));
  EXPECT_THAT(H().Deleted(ctx_, "c1", {"k2"}).value(), IsEmpty());
  // A repeated deletion by the same person is accepted without an error and still does not count.
  ASSERT_TRUE(H().MarkDeleted(ctx_, "c1", "k2", kOther, FromUnixMillis(7)));
  // Deletions are kept for each person, so this one counts although kOther withdrew the same id
  // earlier.
  ASSERT_TRUE(H().MarkDeleted(ctx_, "c1", "k2", kAuthor, FromUnixMillis(8)));
  EXPECT_THAT(H().Deleted(ctx_, "c1", {"k1", "k2"}).value(), ElementsAre("k1", "k2"));
  EXPECT_THAT(H().Deleted(ctx_, "c1", {}).value(), IsEmpty());

  EXPECT_EQ(H().MarkDeleted(ctx_, "c1", "", kAuthor, FromUnixMillis(1)).error().Text(),
            "store: deletion has no target");

  // Deleting a channel's messages leaves its reactions and deletions.
  ASSERT_TRUE(H().React(ctx_, {"k1", std::string(kOther), "x", "c1"}, true, FromUnixMillis(9)));
  ASSERT_TRUE(H().DeleteChannel(ctx_, "c1"));
  EXPECT_EQ(H().Count(ctx_, "c1").value(), 0);
  EXPECT_EQ(H().Reactions(ctx_, "c1", {"k1"}).value().size(), 1u);
  // The row id m1 is free again once the channel is emptied, and the deletion stored at the start
  // applies to the message as soon as it is back.
  ASSERT_TRUE(Add(Msg("m1", "c1", 1, "k1", kAuthor)));
  EXPECT_THAT(H().Deleted(ctx_, "c1", {"k1"}).value(), ElementsAre("k1"));
}

// A message and its backup record commit together: when the record cannot be written, the
// message is not archived either, on the pool's view as in a transaction.
TEST_F(HistoryTest, AppendAndItsBackupRecordAreOneChange) {
  BackupsOn();
  StoredMessage bad = Msg("m1", "c1", 1, "k\xff");  // a client id no backup frame can carry
  auto r = H().Append(ctx_, bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), ::testing::StartsWith("backuppb: encode Frame: "));
  // The failed record must take the row with it: neither the archive nor the outbox keeps a trace.
  EXPECT_EQ(H().Count(ctx_, "c1").value(), 0);
  EXPECT_THAT(Outbox(), IsEmpty());
  // Reactions follow the same rule: when the frame cannot be encoded, the reaction is not stored
  // either.
  auto bad_reaction = H().React(ctx_, {"k\xff", "u", "x", "c1"}, true, FromUnixMillis(2));
  EXPECT_THAT(bad_reaction, HasErrorText(::testing::StartsWith("backuppb: encode Frame: ")));
  EXPECT_THAT(H().Reactions(ctx_, "c1", {"k\xff"}).value(), IsEmpty());

  // With backups off nothing is encoded, so the same message is archived.
  ASSERT_TRUE(db_->Backups().SetBackupSince(ctx_, std::nullopt));
  // The row id is m1 as before, so being added now also shows that the failed attempt left no row
  // behind.
  EXPECT_TRUE(Add(bad));
}

// Backups are on here, so an empty outbox can only come from the view. All three kinds of change
// must still reach the archive.
TEST_F(HistoryTest, RestoredMessagesRecordNothing) {
  BackupsOn();
  ASSERT_TRUE(db_->InTx(ctx_, [&](Tx& tx) -> Result<> {
    History restored = tx.RestoredMessages();
    auto added = restored.Append(ctx_, Msg("m1", "c1", 1, "k1"));
    if (!added) return std::move(added).error();
    VOSTREL_RETURN_IF_ERROR(
        restored.React(ctx_, {"k1", std::string(kOther), "x", "c1"}, true, FromUnixMillis(2)));
    return restored.MarkDeleted(ctx_, "c1", "k1", kAuthor, FromUnixMillis(3));
  }));
  EXPECT_THAT(Outbox(), IsEmpty());
  EXPECT_EQ(H().Count(ctx_, "c1").value(), 1);
  EXPECT_THAT(H().Deleted(ctx_, "c1", {"k1"}).value(), ElementsAre("k1"));

  // The ordinary view of a transaction records, and rolls back with it.
  auto failed = db_->InTx(ctx_, [&](Tx& tx) -> Result<> {
    auto added = tx.Messages().Append(ctx_, Msg("m2", "c1", 4, "k2"));
    if (!added) return std::move(added).error();
    // The append itself succeeded; returning an error from the callback is what rolls back both
    // the message and its backup record.
    return Error("import failed");
  });
  EXPECT_THAT(failed, HasErrorText("import failed"));
  EXPECT_THAT(Outbox(), IsEmpty());
  EXPECT_FALSE(H().Get(ctx_, "m2").value().has_value());
}

// A transaction's ordinary view records each change for backup in the same commit, as the
// pool's view does; only the restore import's view records nothing.
TEST_F(HistoryTest, TransactionViewsRecordForBackupUnlessRestoring) {
  BackupsOn();
  struct Case {
    const char* name;
    // A function and not a History, because the view has to be made from the transaction that is
    // open when the case runs.
    std::function<History(Tx&)> view;
    bool records;
  };
  const Case cases[] = {
      {"Tx::Messages", [](Tx& tx) { return tx.Messages(); }, true},
      {"Tx::RestoredMessages", [](Tx& tx) { return tx.RestoredMessages(); }, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    // Each case has its own key, m1 with k1 and m2 with k2, because both write into the same
    // store.
    const std::string key = Sprintf("k%d", n);
    ASSERT_TRUE(db_->InTx(ctx_, [&](Tx& tx) -> Result<> {
      History h = c.view(tx);
      auto added = h.Append(ctx_, Msg(Sprintf("m%d", n), "c1", n * 10, key));
      if (!added) return std::move(added).error();
      VOSTREL_RETURN_IF_ERROR(
          h.React(ctx_, {key, std::string(kOther), "x", "c1"}, true, FromUnixMillis(n * 10 + 1)));
      return h.MarkDeleted(ctx_, "c1", key, kAuthor, FromUnixMillis(n * 10 + 2));
    }));
    // Both views archive the message, so the count is 1 after the first case and 2 after the
    // second.
    EXPECT_EQ(H().Count(ctx_, "c1").value(), n);
    std::vector<std::string> kinds;
    // The outbox still holds the records of the first case during the second, so only frames that
    // carry this case's key are counted.
    for (const BackupRecord& r : Outbox()) {
      if (const auto* m = r.Frame.message(); m && m->client_msg_id == key)
        kinds.push_back("message");
      if (const auto* x = r.Frame.reaction(); x && x->message_client_id == key) {
        kinds.push_back("reaction");
      }
      if (const auto* d = r.Frame.deletion(); d && d->message_client_id == key) {
        kinds.push_back("deletion");
      }
    }
    if (c.records) {
      // The order matters too: records come out in the order in which the changes were made.
      EXPECT_THAT(kinds, ElementsAre("message", "reaction", "deletion"));
    } else {
      EXPECT_THAT(kinds, IsEmpty());
    }
  }
}

}  // namespace
}  // namespace vostrel::store
