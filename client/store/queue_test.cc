/*
 * Runs the queue against a real store database with a clock the tests move by hand. Most tests
 * write envelopes through the queue, change their state, and then read rows back through Pending,
 * Get or Counts to compare state, payload and order. Two of them damage rows with plain SQL to
 * reach the path that sets unreadable payloads aside, and others run the queue inside a
 * transaction that fails to show that its writes vanish with it. Server times are small made-up
 * millisecond values that decide only the order, while the clock decides what Prune may delete.
 */
#include "client/store/queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "client/store/testing/store_fixture.h"

namespace vostrel::store {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testkit::HasErrorText;

// The database, context and clock come from the base fixture. The helpers keep the tests to ids
// and times, and report a failed read as a test failure instead of passing it off as an empty
// result.
class QueueTest : public storetest::StoreTest {
 protected:
  // A new view on each call; a view holds only a database pointer and a shared executor, so all of
  // them see the same rows.
  Queue Q() { return db_->Envelopes(); }

  // Sender, channel and signal type are the same for every envelope, so tests differ only in id,
  // time and ciphertext. The default "ct" is what a later check expects from an envelope made
  // without one.
  static Envelope Make(std::string_view id, int64_t server_ms, std::string_view ciphertext = "ct") {
    return {.MsgID = ToBytes(id),
            .From = {"0f8fad5b-d9cb-469f-a165-70867728950e", 3},
            .ChannelID = "c1",
            .SignalType = 3,
            .Ciphertext = ToBytes(ciphertext),
            .ServerTime = FromUnixMillis(server_ms)};
  }
  // Insists that the id was new, so a setup that reuses an id by mistake fails here rather than in
  // a later check. ASSERT leaves only this helper, not the calling test.
  void PutNew(const Envelope& e) {
    auto r = Q().Put(ctx_, e);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_TRUE(*r) << AsString(e.MsgID);
  }
  // The default limit of 0 selects the queue's own default of 128. Checks use EXPECT because
  // ASSERT cannot be used in a function that returns a value.
  std::vector<std::string> PendingIDs(int limit = 0) {
    auto p = Q().Pending(ctx_, limit);
    EXPECT_TRUE(p.has_value()) << p.error();
    std::vector<std::string> ids;
    if (p) {
      for (const auto& e : *p) ids.emplace_back(AsString(e.MsgID));
    }
    return ids;
  }
  // A missing row gives nullopt without a failure, so tests can also use this to check that a row
  // is gone.
  std::optional<Entry> Row(std::string_view id) {
    auto e = Q().Get(ctx_, ToBytes(id));
    EXPECT_TRUE(e.has_value()) << e.error();
    return e ? *e : std::nullopt;
  }
  int64_t Count(State s) {
    auto c = Q().Counts(ctx_);
    EXPECT_TRUE(c.has_value()) << c.error();
    // Counts leaves out states without rows, so a missing key is read as zero.
    return c && c->contains(s) ? c->at(s) : 0;
  }
};

TEST(StateTest, Names) {
  EXPECT_EQ(ToString(State::kQueued), "queued");
  EXPECT_EQ(ToString(State::kOpened), "opened");
  EXPECT_EQ(ToString(State::kDelivered), "delivered");
  EXPECT_EQ(ToString(State::kUndecryptable), "undecryptable");
  // 9 lies outside the enum and takes the fallback text.
  EXPECT_EQ(ToString(static_cast<State>(9)), "state(9)");
}

// Each envelope goes queued -> opened -> delivered exactly once; the tombstone swallows every
// redelivery until it is pruned, and only then may the id be queued again.
TEST_F(QueueTest, EnvelopeLifecycle) {
  // Two unprintable bytes, to show that ids are handled as raw bytes and appear as hex, 0a0b, in
  // error texts.
  const Bytes id = ToBytes("\x0a\x0b");
  Envelope e = Make("\x0a\x0b", 1000, "sealed signal message");
  PutNew(e);
  auto entry = Row("\x0a\x0b");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->State, State::kQueued);
  EXPECT_EQ(AsString(entry->Payload), "sealed signal message");
  EXPECT_EQ(entry->From, e.From);
  EXPECT_EQ(entry->ChannelID, "c1");
  EXPECT_EQ(entry->SignalType, 3u);
  EXPECT_EQ(entry->ServerTime, FromUnixMillis(1000));

  ASSERT_TRUE(Q().Opened(ctx_, id, ToBytes("the plaintext")));
  // The first call already moved the row to opened, so the second finds no queued row and must
  // fail even though its plaintext is the same.
  auto again = Q().Opened(ctx_, id, ToBytes("the plaintext"));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), ErrEnvelopeState));
  EXPECT_EQ(again.error().Text(),
            "store: envelope 0a0b queued -> opened: store: envelope is not in the expected state");
  // An opened row is still unfinished, so it comes back with its plaintext until Delivered is
  // called.
  auto pending = Q().Pending(ctx_, 0);
  ASSERT_TRUE(pending.has_value()) << pending.error();
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ(pending->at(0).State, State::kOpened);
  EXPECT_EQ(AsString(pending->at(0).Payload), "the plaintext");

  ASSERT_TRUE(Q().Delivered(ctx_, id));
  EXPECT_TRUE(Is(Q().Delivered(ctx_, id).error(), ErrEnvelopeState));
  entry = Row("\x0a\x0b");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->State, State::kDelivered);
  EXPECT_THAT(entry->Payload, IsEmpty());
  EXPECT_THAT(PendingIDs(), IsEmpty());

  // Redelivered while the tombstone lasts: swallowed.
  auto redelivered = Q().Put(ctx_, e);
  ASSERT_TRUE(redelivered.has_value());
  EXPECT_FALSE(*redelivered);
  EXPECT_THAT(PendingIDs(), IsEmpty());

  // Exactly the time to live passes, which puts the cutoff on the very moment the row was
  // delivered; the comparison includes that moment, so the row goes.
  clock_.Advance(Seconds(60));
  auto pruned = Q().Prune(ctx_, Seconds(60));
  ASSERT_TRUE(pruned.has_value());
  EXPECT_EQ(*pruned, 1);
  // PutNew demands a true result, which proves that the id counts as new once its tombstone is
  // gone.
  PutNew(e);
  EXPECT_THAT(PendingIDs(), ElementsAre("\x0a\x0b"));
}

TEST_F(QueueTest, PutNeverChangesAnExistingRow) {
  // The setup leaves one row in each of the four states, since a conflict must protect all of them
  // alike.
  PutNew(Make("queued", 1, "q"));
  PutNew(Make("opened", 2, "o"));
  ASSERT_TRUE(Q().Opened(ctx_, ToBytes("opened"), ToBytes("plain o")));
  PutNew(Make("delivered", 3));
  ASSERT_TRUE(Q().Opened(ctx_, ToBytes("delivered"), ToBytes("p")));
  ASSERT_TRUE(Q().Delivered(ctx_, ToBytes("delivered")));
  PutNew(Make("dead", 4));
  ASSERT_TRUE(Q().Undecryptable(ctx_, ToBytes("dead"), "bad mac"));

  for (const char* id : {"queued", "opened", "delivered", "dead"}) {
    SCOPED_TRACE(id);
    auto before = Row(id);
    ASSERT_TRUE(before.has_value());
    clock_.Advance(Seconds(1));
    // Time 99 and the ciphertext "different" match none of the stored rows, so an overwrite would
    // show in the comparisons below.
    auto r = Q().Put(ctx_, Make(id, 99, "different"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_FALSE(*r);
    auto after = Row(id);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->State, before->State);
    EXPECT_EQ(after->Payload, before->Payload);
    EXPECT_EQ(after->ServerTime, before->ServerTime);
    EXPECT_EQ(after->Failure, before->Failure);
  }
  EXPECT_EQ(Row("dead")->Failure, "bad mac");

  auto empty = Q().Put(ctx_, Make("", 1));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "store: envelope has no msg id");
  // Only the first row is still queued: neither the four repeated puts nor the one without an id
  // added anything.
  EXPECT_EQ(Count(State::kQueued), 1);
}

TEST_F(QueueTest, PutAllStoresABurstInOneGoAndLeavesKnownIdsAlone) {
  PutNew(Make("known", 1, "old"));
  ASSERT_TRUE(Q().Opened(ctx_, ToBytes("known"), ToBytes("plain known")));
  // Covers both kinds of duplicate: "known" is in the table already, and "a" occurs twice with
  // different times and ciphertexts, so it can be seen which one was kept.
  const std::vector<Envelope> burst = {Make("a", 5, "ct a"), Make("known", 6, "other"),
                                       Make("b", 4, "ct b"), Make("a", 7, "ct a again")};
  auto r = Q().PutAll(ctx_, burst);
  ASSERT_TRUE(r.has_value()) << r.error();
  // The second "a" conflicts with the row inserted two steps earlier in the same batch, hence
  // false.
  EXPECT_THAT(*r, ElementsAre(true, false, true, false));

  struct Want {
    std::string id;
    State state;
    std::string payload;
    int64_t server_ms;
  };
  // "a" keeps time 5 and "ct a" from its first occurrence, not 7 and "ct a again"; "known" keeps
  // its plaintext and its opened state.
  for (const Want& want :
       {Want{"a", State::kQueued, "ct a", 5}, Want{"b", State::kQueued, "ct b", 4},
        Want{"known", State::kOpened, "plain known", 1}}) {
    SCOPED_TRACE(want.id);
    auto row = Row(want.id);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->State, want.state);
    EXPECT_EQ(AsString(row->Payload), want.payload);
    EXPECT_EQ(row->ServerTime, FromUnixMillis(want.server_ms));
    EXPECT_EQ(row->From, burst[0].From);
  }
  // The order follows the server times 1, 4 and 5, not the order in the burst.
  EXPECT_THAT(PendingIDs(), ElementsAre("known", "b", "a"));

  auto none = Q().PutAll(ctx_, {});
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_THAT(*none, IsEmpty());
}

TEST_F(QueueTest, PutAllWritesAllOrNothing) {
  // An envelope without an id anywhere in the burst: nothing of it is written.
  const std::vector<Envelope> with_empty = {Make("x", 1), Make("", 2), Make("y", 3)};
  EXPECT_THAT(Q().PutAll(ctx_, with_empty), HasErrorText("store: envelope has no msg id"));
  EXPECT_THAT(PendingIDs(), IsEmpty());

  // Through a transaction's view the burst commits or rolls back with the transaction.
  const std::vector<Envelope> burst = {Make("x", 1), Make("y", 2)};
  // PutAll itself succeeds here and only the later step fails. If it committed on its own, the
  // rows would outlive the rollback.
  auto rolled_back = db_->InTx(ctx_, [&](Tx& tx) -> Result<> {
    VOSTREL_RETURN_IF_ERROR(tx.Envelopes().PutAll(ctx_, burst));
    return Error("later step failed");
  });
  EXPECT_THAT(rolled_back, HasErrorText("later step failed"));
  EXPECT_THAT(PendingIDs(), IsEmpty());
  // The same burst now commits, so the empty list above was due to the rollback and not to the
  // envelopes.
  ASSERT_TRUE(db_->InTx(ctx_, [&](Tx& tx) -> Result<> {
    VOSTREL_RETURN_IF_ERROR(tx.Envelopes().PutAll(ctx_, burst));
    return Ok();
  }));
  EXPECT_THAT(PendingIDs(), ElementsAre("x", "y"));
}

TEST_F(QueueTest, StateChangesOutsideTheirStartStateChangeNothing) {
  PutNew(Make("q", 1));
  PutNew(Make("o", 2));
  ASSERT_TRUE(Q().Opened(ctx_, ToBytes("o"), ToBytes("p")));
  // "q" is queued and "o" is opened, and each change starts from another state or names an unknown
  // id. The texts give ids in hex, 71 for "q", 6f for "o" and 7a7a for "zz", and name the start
  // state that the change requires, not the one the row is in.
  struct Case {
    const char* name;
    std::function<Result<>()> change;
    std::string text;
  } cases[] = {
      {"delivered from queued", [&] { return Q().Delivered(ctx_, ToBytes("q")); },
       "store: envelope 71 opened -> delivered: store: envelope is not in the expected state"},
      {"undecryptable from opened", [&] { return Q().Undecryptable(ctx_, ToBytes("o"), "x"); },
       "store: envelope 6f queued -> undecryptable: store: envelope is not in the expected "
       "state"},
      {"opened from opened", [&] { return Q().Opened(ctx_, ToBytes("o"), ToBytes("p2")); },
       "store: envelope 6f queued -> opened: store: envelope is not in the expected state"},
      {"set aside from queued", [&] { return Q().SetAsideOpened(ctx_, ToBytes("q"), "x"); },
       "store: envelope 71 opened -> undecryptable: store: envelope is not in the expected "
       "state"},
      {"unknown id", [&] { return Q().Delivered(ctx_, ToBytes("zz")); },
       "store: envelope 7a7a opened -> delivered: store: envelope is not in the expected state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.change();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrEnvelopeState));
    EXPECT_EQ(r.error().Text(), c.text);
  }
  // A refused change must leave payloads alone too: "o" still holds "p", not the "p2" of the
  // failed call.
  EXPECT_EQ(Row("q")->State, State::kQueued);
  EXPECT_EQ(AsString(Row("q")->Payload), "ct");
  EXPECT_EQ(Row("o")->State, State::kOpened);
  EXPECT_EQ(AsString(Row("o")->Payload), "p");
}

TEST_F(QueueTest, PendingOrderAndLimit) {
  // Equal server times come in byte order of the id.
  PutNew(Make("\x02", 500));
  // The three ids sharing time 500 are inserted in descending order, so insertion order cannot
  // pass for sorting. An id sorts behind its own prefix: 01, then 01ff, then 02.
  PutNew(Make("\x01\xff", 500));
  PutNew(Make("\x01", 500));
  PutNew(Make("early", 100));
  // The two finished rows have the earliest times, so they would lead the list if the state filter
  // let them through.
  PutNew(Make("done", 50));
  ASSERT_TRUE(Q().Opened(ctx_, ToBytes("done"), ToBytes("p")));
  ASSERT_TRUE(Q().Delivered(ctx_, ToBytes("done")));
  PutNew(Make("dead", 60));
  ASSERT_TRUE(Q().Undecryptable(ctx_, ToBytes("dead"), "r"));
  EXPECT_THAT(PendingIDs(), ElementsAre("early", "\x01", "\x01\xff", "\x02"));
  EXPECT_THAT(PendingIDs(2), ElementsAre("early", "\x01"));

  // With the four rows from above, 134 are pending. Limits of 0 and -5 both fall back to 128, and
  // 200 is large enough to return them all.
  for (int i = 0; i < 130; ++i) PutNew(Make(Sprintf("bulk%03d", i), 1000 + i));
  for (int limit : {0, -5}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(PendingIDs(limit).size(), 128u);
  }
  EXPECT_EQ(PendingIDs(200).size(), 134u);
}

TEST_F(QueueTest, PendingAfterACursorStartsBehindIt) {
  PutNew(Make("\x02", 500));
  PutNew(Make("\x01\xff", 500));
  PutNew(Make("\x01", 500));
  PutNew(Make("early", 100));
  PutNew(Make("late", 900));
  // A cursor need not name an existing row, since only its time and id are compared. An empty id
  // sorts before every other id of the same time, and 0180 falls between 01 and 01ff.
  struct Case {
    const char* name;
    Cursor after;
    std::vector<std::string> want;
  } cases[] = {
      {"before everything", {FromUnixMillis(0), {}}, {"early", "\x01", "\x01\xff", "\x02", "late"}},
      {"at a row", {FromUnixMillis(500), ToBytes("\x01")}, {"\x01\xff", "\x02", "late"}},
      {"between ids of one time",
       {FromUnixMillis(500), ToBytes("\x01\x80")},
       {"\x01\xff", "\x02", "late"}},
      {"between times", {FromUnixMillis(600), {}}, {"late"}},
      {"at the last row", {FromUnixMillis(900), ToBytes("late")}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Q().Pending(ctx_, 0, {.After = c.after});
    ASSERT_TRUE(p.has_value()) << p.error();
    std::vector<std::string> ids;
    for (const auto& e : *p) ids.emplace_back(AsString(e.MsgID));
    EXPECT_EQ(ids, c.want);
  }
  // The limit counts from the cursor on: behind "early" the first two rows are 01 and 01ff.
  auto two = Q().Pending(ctx_, 2, {.After = Cursor{FromUnixMillis(100), ToBytes("early")}});
  ASSERT_TRUE(two.has_value()) << two.error();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ(AsString(two->at(1).MsgID), "\x01\xff");
}

TEST_F(QueueTest, PruneRemovesOnlyFinishedRowsOlderThanTheTimeToLive) {
  const TimePoint start = clock_.Now();
  PutNew(Make("old-queued", 1));
  PutNew(Make("old-opened", 2));
  ASSERT_TRUE(Q().Opened(ctx_, ToBytes("old-opened"), ToBytes("p")));
  PutNew(Make("delivered", 3));
  ASSERT_TRUE(Q().Opened(ctx_, ToBytes("delivered"), ToBytes("p")));
  ASSERT_TRUE(Q().Delivered(ctx_, ToBytes("delivered")));
  PutNew(Make("dead", 4));
  ASSERT_TRUE(Q().Undecryptable(ctx_, ToBytes("dead"), "r"));
  // The first two finished rows carry the start time, and the third finishes 10 ms later. With a
  // 10 ms time to live the cutoff is the start time itself, so two rows go and "late-dead" stays.
  clock_.Advance(Milliseconds(10));
  PutNew(Make("late-dead", 5));
  ASSERT_TRUE(Q().Undecryptable(ctx_, ToBytes("late-dead"), "r"));

  // The two rows finished at `start` are exactly as old as a 10 ms time to live allows.
  auto pruned = Q().Prune(ctx_, Milliseconds(10));
  ASSERT_TRUE(pruned.has_value()) << pruned.error();
  EXPECT_EQ(*pruned, 2);
  EXPECT_FALSE(Row("delivered").has_value());
  EXPECT_FALSE(Row("dead").has_value());
  EXPECT_TRUE(Row("late-dead").has_value());

  // A year later, with a time to live of zero, the cutoff is the present and takes the last
  // finished row. The queued and opened rows are just as old but unfinished, so they must survive.
  clock_.Set(start + std::chrono::hours(24 * 365));
  pruned = Q().Prune(ctx_, Duration(0));
  ASSERT_TRUE(pruned.has_value());
  EXPECT_EQ(*pruned, 1);
  EXPECT_THAT(PendingIDs(), ElementsAre("old-queued", "old-opened"));
}

TEST_F(QueueTest, Counts) {
  // An empty table gives an empty map, not four zeros.
  auto empty = Q().Counts(ctx_);
  ASSERT_TRUE(empty.has_value());
  EXPECT_THAT(*empty, IsEmpty());
  PutNew(Make("a", 1));
  PutNew(Make("b", 2));
  PutNew(Make("c", 3));
  ASSERT_TRUE(Q().Undecryptable(ctx_, ToBytes("c"), "r"));
  auto counts = Q().Counts(ctx_);
  ASSERT_TRUE(counts.has_value());
  // A std::map is walked in key order, so queued (1) comes before undecryptable (4); the two
  // states without rows do not appear.
  EXPECT_THAT(*counts, ElementsAre(std::pair{State::kQueued, int64_t{2}},
                                   std::pair{State::kUndecryptable, int64_t{1}}));
}

// A payload that no longer opens would otherwise come first on every read and stop the queue:
// it is set aside as a dead letter and the envelopes behind it still come through.
TEST_F(QueueTest, UnreadableRowsAreSetAsideAndTheRestStillComes) {
  PutNew(Make("moved", 10, "moved ciphertext"));
  PutNew(Make("forced", 20));
  PutNew(Make("donor", 30, "donor ciphertext"));
  PutNew(Make("fine", 40, "fine ciphertext"));
  // Plain SQL gets past the queue, whose own state changes would reseal or clear the payload and
  // so could not produce these rows.
  Execer& sql = db_->SQL();
  // A payload copied from another row, and a queued row forced into "opened" by hand.
  ASSERT_TRUE(sql.ExecContext(ctx_,
                              "UPDATE envelopes SET payload = (SELECT payload FROM envelopes "
                              "WHERE msg_id = ?) WHERE msg_id = ?",
                              {ToBytes("donor"), ToBytes("moved")}));
  // The payload of "forced" is still sealed under the queued label, but is now opened under the
  // label for opened.
  ASSERT_TRUE(sql.ExecContext(ctx_, "UPDATE envelopes SET state = 2 WHERE msg_id = ?",
                              {ToBytes("forced")}));

  // The two oldest rows are exactly the two unreadable ones, so a single page of two would come
  // back empty. Getting two good rows shows that reading goes on after rows are set aside.
  auto pending = Q().Pending(ctx_, 2);
  ASSERT_TRUE(pending.has_value()) << pending.error();
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_EQ(AsString(pending->at(0).MsgID), "donor");
  EXPECT_EQ(AsString(pending->at(0).Payload), "donor ciphertext");
  EXPECT_EQ(AsString(pending->at(1).MsgID), "fine");

  auto moved = Row("moved");
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->State, State::kUndecryptable);
  EXPECT_THAT(moved->Payload, IsEmpty());
  EXPECT_EQ(moved->Failure,
            "stored queued payload does not open: store: decrypt: cipher: message "
            "authentication failed");
  EXPECT_EQ(Row("forced")->State, State::kUndecryptable);
  // The failure names the state the row was read in, although the row itself is undecryptable by
  // now.
  EXPECT_THAT(Row("forced")->Failure, ::testing::StartsWith("stored opened payload"));
  EXPECT_EQ(Count(State::kUndecryptable), 2);
}

// The reader is told of each row it sets aside, before the row is marked, with the reason the
// row keeps; a row whose marking fails is told of again at the next read.
TEST_F(QueueTest, EveryRowSetAsideIsToldOfFirst) {
  PutNew(Make("moved", 10, "moved ciphertext"));
  PutNew(Make("donor", 30, "donor ciphertext"));
  Execer& sql = db_->SQL();
  ASSERT_TRUE(sql.ExecContext(ctx_,
                              "UPDATE envelopes SET payload = (SELECT payload FROM envelopes "
                              "WHERE msg_id = ?) WHERE msg_id = ?",
                              {ToBytes("donor"), ToBytes("moved")}));
  // Refuses only updates that lead to state 4, so reading still works while setting a row aside
  // fails.
  ASSERT_TRUE(sql.ExecContext(
      ctx_,
      "CREATE TRIGGER refuse_set_aside BEFORE UPDATE ON envelopes WHEN NEW.state = 4 BEGIN "
      "SELECT RAISE(ABORT, 'disk full'); END"));
  std::vector<std::pair<std::string, std::string>> told;
  PendingOptions opts{.BeforeSetAside = [&](const Entry& e, const Error& reason) {
    told.emplace_back(AsString(e.MsgID), reason.Text());
  }};

  // "donor" is readable, yet the whole call fails, because an unreadable row could not be marked.
  auto failed = Q().Pending(ctx_, 0, opts);
  ASSERT_FALSE(failed.has_value());
  ASSERT_TRUE(sql.ExecContext(ctx_, "DROP TRIGGER refuse_set_aside"));
  auto pending = Q().Pending(ctx_, 0, opts);
  ASSERT_TRUE(pending.has_value()) << pending.error();
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ(AsString(pending->at(0).MsgID), "donor");

  const std::string reason =
      "stored queued payload does not open: store: decrypt: cipher: message authentication "
      "failed";
  // One entry comes from the failed read and one from the read that succeeded, both with the same
  // reason.
  EXPECT_EQ(told, (std::vector<std::pair<std::string, std::string>>{{"moved", reason},
                                                                    {"moved", reason}}));
  EXPECT_EQ(Row("moved")->Failure, reason);
  // The row is no longer pending, so a further read does not meet it and the callback stays
  // silent.
  EXPECT_TRUE(Q().Pending(ctx_, 0, opts).has_value());
  EXPECT_EQ(told.size(), 2u);  // once set aside, never again
}

TEST_F(QueueTest, ChangesThroughATransactionRollBackWithIt) {
  PutNew(Make("e", 1));
  // The queue change and the session write share one transaction, so the returned error must undo
  // both. Otherwise the envelope and the session could disagree about whether the message was
  // opened.
  auto r = db_->InTx(ctx_, [&](Tx& tx) -> Result<> {
    VOSTREL_RETURN_IF_ERROR(tx.Envelopes().Opened(ctx_, ToBytes("e"), ToBytes("plain")));
    VOSTREL_RETURN_IF_ERROR(tx.Keys().StoreSession(ctx_, {"u", 1}, ToBytes("ratchet")));
    return Error("receiver refused");
  });
  EXPECT_THAT(r, HasErrorText("receiver refused"));
  EXPECT_EQ(Row("e")->State, State::kQueued);
  EXPECT_THAT(db_->Keys().LoadSession(ctx_, {"u", 1}).value(), IsEmpty());

  // The same two writes succeed this time, which shows that the first attempt left nothing behind:
  // Opened again finds the row queued.
  ASSERT_TRUE(db_->InTx(ctx_, [&](Tx& tx) -> Result<> {
    VOSTREL_RETURN_IF_ERROR(tx.Envelopes().Opened(ctx_, ToBytes("e"), ToBytes("plain")));
    return tx.Keys().StoreSession(ctx_, {"u", 1}, ToBytes("ratchet"));
  }));
  EXPECT_EQ(Row("e")->State, State::kOpened);
  EXPECT_EQ(AsString(db_->Keys().LoadSession(ctx_, {"u", 1}).value().view()), "ratchet");
}

}  // namespace
}  // namespace vostrel::store
