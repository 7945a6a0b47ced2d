/*
 * Exercises the SQL pool, its transactions and the scanning of column values against real SQLite
 * files in a temporary directory. The first tests pin down single calls: exact conversion errors,
 * the storage class each bound argument gets, and which error a finished transaction or closed
 * pool returns. The last two run a second thread against a database of their own to check that
 * writers queue for the write lock. In those, the helper thread borrows the test's locals by
 * reference, so it has to be joined before they go out of scope.
 */
#include "client/store/sqldb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/sync.h"
#include "client/store/testing/store_fixture.h"

namespace vostrel::store {
namespace {

using storetest::TempDir;

class SqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool =
        Pool::Open(ctx_, {.path = dir_.Path("t.db"), .setup = {"PRAGMA journal_mode = WAL"}});
    ASSERT_TRUE(pool.has_value()) << pool.error();
    pool_ = *pool;
    // Column v has no declared type, so SQLite applies no conversion to what is stored there and
    // typeof(v) reports the kind that was bound.
    ASSERT_TRUE(pool_->ExecContext(ctx_, "CREATE TABLE t (k TEXT PRIMARY KEY, v)"));
  }
  Context ctx_;
  TempDir dir_;
  // Declared after dir_ and ctx_, so the fixture lets go of the pool before the directory is
  // destroyed.
  std::shared_ptr<Pool> pool_;
};

TEST(ScanTest, Conversions) {
  int64_t i = 0;
  uint32_t u = 0;
  std::string s;
  // Starts with one byte so that the NULL scan below has something to clear; an untouched buffer
  // would fail the check.
  Bytes b{1};
  std::optional<Bytes> ob = Bytes{1};
  EXPECT_TRUE(ScanInto(Value{int64_t{7}}, &i));
  EXPECT_EQ(i, 7);
  EXPECT_TRUE(ScanInto(Value{std::string("42")}, &i));
  EXPECT_EQ(i, 42);
  EXPECT_EQ(ScanInto(Value{}, &i).error().Text(), "converting NULL to int64 is unsupported");
  EXPECT_EQ(ScanInto(Value{std::string("4x")}, &i).error().Text(),
            "converting driver.Value type string (\"4x\") to a int64: invalid syntax");
  EXPECT_EQ(ScanInto(Value{int64_t{-1}}, &u).error().Text(),
            "converting driver.Value type int64 (\"-1\") to a uint32: value out of range");
  // The largest uint32 still fits, while -1 above is refused instead of wrapping round to this
  // same value.
  EXPECT_TRUE(ScanInto(Value{int64_t{4294967295}}, &u));
  EXPECT_EQ(u, 4294967295u);
  EXPECT_EQ(ScanInto(Value{}, &s).error().Text(), "converting NULL to string is unsupported");
  EXPECT_TRUE(ScanInto(Value{}, &b));
  EXPECT_TRUE(b.empty());
  EXPECT_TRUE(ScanInto(Value{}, &ob));
  EXPECT_FALSE(ob.has_value());
  // An empty blob must stay distinct from NULL: it leaves the optional engaged with zero bytes,
  // where NULL just reset it.
  EXPECT_TRUE(ScanInto(Value{Bytes{}}, &ob));
  ASSERT_TRUE(ob.has_value());
  EXPECT_TRUE(ob->empty());
}

TEST_F(SqlTest, ArgumentsKeepTheirKind) {
  // 4000000000 is above the int32 maximum of 2147483647, so it also covers an unsigned value that
  // a signed 32-bit binding could not hold.
  ASSERT_TRUE(pool_->ExecContext(
      ctx_, "INSERT INTO t VALUES (?, ?), (?, ?), (?, ?), (?, ?)",
      {"empty blob", Bytes{}, "empty text", "", "null", nullptr, "int", uint32_t{4000000000u}}));
  struct Case {
    const char* key;
    const char* type;
  } cases[] = {
      {"empty blob", "blob"}, {"empty text", "text"}, {"null", "null"}, {"int", "integer"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    std::string type;
    ASSERT_TRUE(
        pool_->QueryRowContext(ctx_, "SELECT typeof(v) FROM t WHERE k = ?", {c.key}).Scan(type));
    EXPECT_EQ(type, c.type);
  }
  auto missing = pool_->QueryRowContext(ctx_, "SELECT v FROM t WHERE k = 'none'");
  int64_t v = 0;
  // A query that matches no row reports it through Scan, not when the row object is obtained.
  EXPECT_TRUE(Is(missing.Scan(v).error(), ErrNoRows));
  auto short_args = pool_->ExecContext(ctx_, "INSERT INTO t VALUES (?, ?)", {"only one"});
  ASSERT_FALSE(short_args.has_value());
  EXPECT_EQ(short_args.error().Text(), "sql: expected 2 arguments, got 1");
  // The key 'int' was inserted at the top of this test, so the primary key rejects it a second
  // time.
  auto conflict = pool_->ExecContext(ctx_, "INSERT INTO t VALUES ('int', 1)");
  ASSERT_FALSE(conflict.has_value());
  // Stops the test here if the error carries no SqliteError, because the next line dereferences
  // the pointer.
  ASSERT_NE(As<SqliteError>(conflict.error()), nullptr);
  EXPECT_EQ(As<SqliteError>(conflict.error())->code, 19);  // SQLITE_CONSTRAINT
}

TEST_F(SqlTest, TransactionsEndOnce) {
  auto tx = pool_->BeginTx(ctx_);
  ASSERT_TRUE(tx.has_value()) << tx.error();
  ASSERT_TRUE((*tx)->ExecContext(ctx_, "INSERT INTO t VALUES ('a', 1)"));
  // The result set is deliberately left unfinished, so the commit has to cope with a query still
  // open on the same transaction.
  auto rows = (*tx)->QueryContext(ctx_, "SELECT k FROM t");
  ASSERT_TRUE(rows.has_value());
  ASSERT_TRUE(rows->Next().value());
  ASSERT_TRUE((*tx)->Commit(ctx_));
  // A result set left open on the transaction ends with it.
  EXPECT_TRUE(Is(rows->Next().error(), ErrTxDone));
  EXPECT_TRUE(Is((*tx)->Commit(ctx_).error(), ErrTxDone));
  EXPECT_TRUE(Is((*tx)->ExecContext(ctx_, "DELETE FROM t").error(), ErrTxDone));

  auto rolled = pool_->BeginTx(ctx_);
  ASSERT_TRUE(rolled.has_value());
  ASSERT_TRUE((*rolled)->ExecContext(ctx_, "INSERT INTO t VALUES ('b', 2)"));
  // Empties the handle inside the result, which destroys the transaction without a Commit.
  rolled->reset();  // dropped uncommitted: rolled back
  int64_t n = 0;
  ASSERT_TRUE(pool_->QueryRowContext(ctx_, "SELECT COUNT(*) FROM t").Scan(n));
  // Only 'a' was committed; a count of 2 would mean that 'b' had survived the drop.
  EXPECT_EQ(n, 1);

  ASSERT_TRUE(pool_->Close());
  // Closing twice is allowed: the second call succeeds as well.
  ASSERT_TRUE(pool_->Close());
  EXPECT_TRUE(Is(pool_->ExecContext(ctx_, "SELECT 1").error(), ErrDBClosed));
}

// A writer that begins its transactions back to back does not hold another one off until it
// stops: transactions take the write lock in turn, in the order they asked for it.
TEST_F(SqlTest, TransactionsTakeTurnsWithAWriterThatNeverPauses) {
  auto pool =
      Pool::Open(ctx_, {.path = dir_.Path("turns.db"),
                        .setup = {"PRAGMA busy_timeout = 5000", "PRAGMA journal_mode = WAL"}});
  ASSERT_TRUE(pool.has_value()) << pool.error();
  ASSERT_TRUE((*pool)->ExecContext(ctx_, "CREATE TABLE n (i INTEGER)"));
  std::atomic<int> committed{0};
  std::atomic<bool> stop{false};
  Event warmed_up;
  std::thread busy([&] {
    while (!stop) {
      auto tx = (*pool)->BeginTx(ctx_);
      if (!tx || !(*tx)->ExecContext(ctx_, "INSERT INTO n VALUES (1)") || !(*tx)->Commit(ctx_)) {
        ADD_FAILURE() << "busy writer failed";
        return;
      }
      // Compares with exactly 20 so that the event is set once, when the writer is already in full
      // swing.
      if (++committed == 20) warmed_up.Set();
    }
  });
  ASSERT_TRUE(warmed_up.Wait(ctx_));

  // Sampled just before asking for the lock, so the difference is the number of commits counted
  // while this thread waited: 23 before and 25 after gives 2.
  const int before = committed;
  auto tx = (*pool)->BeginTx(ctx_);
  const int behind = committed - before;
  stop = true;
  ASSERT_TRUE(tx.has_value()) << tx.error();
  ASSERT_TRUE((*tx)->ExecContext(ctx_, "INSERT INTO n VALUES (2)"));
  // Commits before the join: the busy thread may be waiting for the lock held here, and it needs
  // its turn to finish its round and see stop.
  ASSERT_TRUE((*tx)->Commit(ctx_));
  busy.join();
  // The one in progress when it asked, and perhaps the one that had asked just before.
  EXPECT_LE(behind, 2);
}

// Statements outside a transaction queue with the transactions: with SQLite's own busy wait
// switched off, neither a statement nor a transaction that begins while the other writes ever
// finds the database locked.
TEST_F(SqlTest, StatementsQueueWithTransactions) {
  auto pool = Pool::Open(ctx_, {.path = dir_.Path("queue.db"),
                                .setup = {"PRAGMA busy_timeout = 0", "PRAGMA journal_mode = WAL"}});
  ASSERT_TRUE(pool.has_value()) << pool.error();
  ASSERT_TRUE((*pool)->ExecContext(ctx_, "CREATE TABLE n (i INTEGER)"));
  // Both sides write this many rows, one lock request per row, to give them many chances to
  // collide.
  constexpr int kEach = 200;
  std::thread transactions([&] {
    for (int i = 0; i < kEach; ++i) {
      auto tx = (*pool)->BeginTx(ctx_);
      if (!tx) {
        ADD_FAILURE() << "begin: " << tx.error();
        return;
      }
      if (auto r = (*tx)->ExecContext(ctx_, "INSERT INTO n VALUES (1)"); !r) {
        ADD_FAILURE() << "insert in transaction: " << r.error();
        return;
      }
      if (auto r = (*tx)->Commit(ctx_); !r) {
        ADD_FAILURE() << "commit: " << r.error();
        return;
      }
    }
  });
  for (int i = 0; i < kEach; ++i) {
    auto r = (*pool)->ExecContext(ctx_, "INSERT INTO n VALUES (2)");
    if (!r) {
      // Records the failure and leaves the loop instead of returning, since destroying a thread
      // that has not been joined would terminate the process.
      ADD_FAILURE() << "statement " << i << ": " << r.error();
      break;
    }
  }
  transactions.join();
  int64_t rows = 0;
  ASSERT_TRUE((*pool)->QueryRowContext(ctx_, "SELECT COUNT(*) FROM n").Scan(rows));
  // 200 rows from each side make 400, so no write was lost or applied twice.
  EXPECT_EQ(rows, 2 * kEach);
}

}  // namespace
}  // namespace vostrel::store
