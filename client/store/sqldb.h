#pragma once
// A thin RAII layer over SQLite: a pool of connections, transactions and result sets. Every
// statement runs under a Context; when the context ends, the running statement is interrupted
// (sqlite3_interrupt) and the call fails with the context's error.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/format.h"
#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vostrel::store {

// QueryRowContext found no row; Scan of that row reports it.
inline const Error ErrNoRows = Error::Sentinel("sql: no rows in result set");
// A statement on a transaction after its commit or rollback.
inline const Error ErrTxDone =
    Error::Sentinel("sql: transaction has already been committed or rolled back");
// A statement on a closed pool.
inline const Error ErrDBClosed = Error::Sentinel("sql: database is closed");

// The detail of an error that SQLite reported: the primary and the extended result code.
struct SqliteError {
  int code = 0;
  int extended_code = 0;
};

// A statement argument: NULL, an integer, a real, text or a blob. Text and blobs are views:
// what they refer to must outlive the call they are passed to.
class Arg {
 public:
  enum class Kind { kNull, kInt, kReal, kText, kBlob };

  Arg(std::nullptr_t) : kind_(Kind::kNull) {}        // NOLINT(google-explicit-constructor)
  Arg(bool b) : kind_(Kind::kInt), i_(b ? 1 : 0) {}  // NOLINT
  template <typename I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Arg(I i)
      : kind_(Kind::kInt), i_(static_cast<int64_t>(i)) {}            // NOLINT
  Arg(double d) : kind_(Kind::kReal), d_(d) {}                       // NOLINT
  Arg(std::string_view s) : kind_(Kind::kText), text_(s) {}          // NOLINT
  Arg(const std::string& s) : kind_(Kind::kText), text_(s) {}        // NOLINT
  Arg(const char* s) : kind_(Kind::kText), text_(s) {}               // NOLINT
  Arg(std::span<const uint8_t> b) : kind_(Kind::kBlob), blob_(b) {}  // NOLINT
  Arg(const Bytes& b) : kind_(Kind::kBlob), blob_(b) {}              // NOLINT

  Kind kind() const { return kind_; }
  int64_t i() const { return i_; }
  double d() const { return d_; }
  std::string_view text() const { return text_; }
  std::span<const uint8_t> blob() const { return blob_; }

 private:
  Kind kind_;
  int64_t i_ = 0;
  double d_ = 0;
  std::string_view text_;
  std::span<const uint8_t> blob_;
};
using Args = std::vector<Arg>;

// One column value as read back: NULL, integer, real, text or blob.
using Value = std::variant<std::monostate, int64_t, double, std::string, Bytes>;

// What a statement did.
struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

// Converts a column value into a destination, as database/sql's Scan does. NULL reads as empty
// bytes, as nullopt into an optional, and is an error into numbers and text.
Result<> ScanInto(const Value& v, int64_t* out);
Result<> ScanInto(const Value& v, int* out);
Result<> ScanInto(const Value& v, uint32_t* out);
Result<> ScanInto(const Value& v, bool* out);
Result<> ScanInto(const Value& v, std::string* out);
Result<> ScanInto(const Value& v, Bytes* out);
Result<> ScanInto(const Value& v, std::optional<Bytes>* out);
Result<> ScanInto(const Value& v, Value* out);

// Sets SQLite up for this process before its first connection: no count of the memory it holds,
// which it would otherwise keep under a process-wide lock taken on every allocation and free of
// every connection. Nothing here reads that count or sets a heap limit. Runs once; when another
// part of the process has already started SQLite, that one's settings stay. SQLite takes such
// settings only while no other thread uses it: the program calls this at its start, and every
// connection the store opens runs it first (for tests and tools that open stores directly).
void ConfigureSqlite();

namespace internal {
struct Conn;
struct RowsState;
Result<> ScanError(size_t index, std::string_view name, const Error& cause);
template <typename T>
Result<> ScanAll(const std::vector<Value>& values, const std::vector<std::string>& names,
                 size_t index, T& out) {
  if (index >= values.size()) {
    return Error(Sprintf("sql: expected %d destination arguments in Scan, not %d", values.size(),
                         index + 1));
  }
  if (auto r = ScanInto(values[index], &out); !r) return ScanError(index, names[index], r.error());
  return Ok();
}
template <typename T, typename... More>
Result<> ScanAll(const std::vector<Value>& values, const std::vector<std::string>& names,
                 size_t index, T& out, More&... more) {
  VOSTREL_RETURN_IF_ERROR(ScanAll(values, names, index, out));
  return ScanAll(values, names, index + 1, more...);
}
}  // namespace internal

// The rows of a query, read one at a time. Holds its connection until the last row has been
// read or the object is closed or destroyed.
class Rows {
 public:
  Rows();
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows();

  // Moves to the next row: true when there is one, false after the last (the rows are then
  // closed), or the error that ended the iteration.
  Result<bool> Next();
  // Reads the current row's columns into the destinations, in column order.
  template <typename... T>
  Result<> Scan(T&... out) const {
    return internal::ScanAll(values_, names_, 0, out...);
  }
  const std::vector<Value>& values() const { return values_; }
  const std::vector<std::string>& names() const { return names_; }
  // Releases the statement and the connection. Idempotent.
  void Close();

  // Made by Pool and SqlTx.
  explicit Rows(std::unique_ptr<internal::RowsState> s);

 private:
  std::unique_ptr<internal::RowsState> s_;
  std::vector<Value> values_;
  std::vector<std::string> names_;
};

// The first row of a query, or the error that kept it from being read (ErrNoRows when there
// was none), reported by Scan.
class Row {
 public:
  explicit Row(Error err) : err_(std::move(err)) {}
  Row(std::vector<Value> values, std::vector<std::string> names)
      : values_(std::move(values)), names_(std::move(names)) {}

  template <typename... T>
  Result<> Scan(T&... out) const {
    if (err_) return *err_;
    return internal::ScanAll(values_, names_, 0, out...);
  }
  Result<> Err() const {
    if (err_) return *err_;
    return Ok();
  }

 private:
  std::optional<Error> err_;
  std::vector<Value> values_;
  std::vector<std::string> names_;
};

// The statements that a pool and a transaction both offer.
class Execer {
 public:
  virtual ~Execer() = default;
  // Runs a statement (or several separated by semicolons, which then share the arguments in
  // order) and reports the last one's changed rows and inserted row id.
  virtual Result<ExecResult> ExecContext(const Context& ctx, std::string_view sql,
                                         const Args& args = {}) = 0;
  // Runs a query and returns its rows.
  virtual Result<Rows> QueryContext(const Context& ctx, std::string_view sql,
                                    const Args& args = {}) = 0;
  // Runs a query and keeps its first row; the absence of a row shows when the row is scanned.
  Row QueryRowContext(const Context& ctx, std::string_view sql, const Args& args = {});
  // True on a transaction.
  virtual bool InTransaction() const = 0;
};

class SqlTx;

// A pool of connections to one database. Each connection runs the pool's set-up statements
// when it is opened. Shared: rows and transactions keep it alive.
class Pool : public Execer, public std::enable_shared_from_this<Pool> {
 public:
  struct Config {
    std::string path;
    // Statements every new connection runs (pragmas), in order.
    std::vector<std::string> setup;
    // At most this many connections at once; 0 means no limit.
    int max_open = 0;
    // At most this many idle connections are kept.
    int max_idle = 4;
  };

  // Opens the pool and its first connection, so that a path the driver refuses fails here.
  static Result<std::shared_ptr<Pool>> Open(const Context& ctx, Config config);
  ~Pool() override;

  // Outside a transaction; queues for the write lock as BeginTx does, so do not call it while
  // this thread holds a transaction of the pool.
  Result<ExecResult> ExecContext(const Context& ctx, std::string_view sql,
                                 const Args& args = {}) override;
  Result<Rows> QueryContext(const Context& ctx, std::string_view sql,
                            const Args& args = {}) override;
  bool InTransaction() const override { return false; }

  // Begins a transaction that takes the write lock at once (BEGIN IMMEDIATE), waiting for
  // another writer as the busy time-out allows instead of failing when it later writes.
  // Transactions of one pool queue for the write lock first among themselves, in the order
  // they asked (for as long as the context lasts, and at most kWriterQueueWait, after which
  // the busy time-out alone decides): SQLite's busy wait polls, and a writer that begins its
  // transactions back to back would otherwise hold every other one off until it stops.
  Result<std::shared_ptr<SqlTx>> BeginTx(const Context& ctx);
  static constexpr auto kWriterQueueWait = std::chrono::seconds(5);

  // Closes idle connections now and the others as they come back; later calls fail with
  // ErrDBClosed. Idempotent.
  Result<> Close();

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

 private:
  friend class SqlTx;
  friend struct internal::RowsState;
  explicit Pool(Config config);
  Result<std::unique_ptr<internal::Conn>> Acquire(const Context& ctx);
  void Release(std::unique_ptr<internal::Conn> conn);
  // The queue of transactions: true once this caller is the writer, false when ctx ended or
  // the wait was too long (the caller then goes on without it).
  bool EnterWriter(const Context& ctx);
  void LeaveWriter();

  const Config config_;
  std::mutex mu_;
  std::condition_variable cv_;                         // signals changes of the fields below
  std::vector<std::unique_ptr<internal::Conn>> idle_;  // guarded by mu_
  int open_ = 0;                                       // guarded by mu_
  bool closed_ = false;                                // guarded by mu_

  // The writer queue; never held while mu_ is taken.
  std::mutex writer_mu_;
  std::condition_variable writer_cv_;  // signals changes of the fields below
  bool writer_busy_ = false;           // guarded by writer_mu_
  std::deque<uint64_t> writer_queue_;  // guarded by writer_mu_; waiting tickets, oldest first
  uint64_t next_ticket_ = 0;           // guarded by writer_mu_
};

// One transaction on one connection of a pool. Rolled back when destroyed uncommitted.
class SqlTx : public Execer, public std::enable_shared_from_this<SqlTx> {
 public:
  ~SqlTx() override;

  Result<ExecResult> ExecContext(const Context& ctx, std::string_view sql,
                                 const Args& args = {}) override;
  Result<Rows> QueryContext(const Context& ctx, std::string_view sql,
                            const Args& args = {}) override;
  bool InTransaction() const override { return true; }

  // Commits; on failure the transaction is rolled back. ErrTxDone once finished.
  Result<> Commit(const Context& ctx);
  // Rolls back; ErrTxDone once finished.
  Result<> Rollback();

  SqlTx(const SqlTx&) = delete;
  SqlTx& operator=(const SqlTx&) = delete;

 private:
  friend class Pool;
  SqlTx(std::shared_ptr<Pool> pool, std::unique_ptr<internal::Conn> conn, bool writer);
  void Finish();

  std::shared_ptr<Pool> pool_;
  // Whether this transaction holds the pool's writer queue (given back in Finish).
  bool writer_ = false;  // guarded by mu_
  // Held for each statement, so that the transaction's statements run one at a time.
  std::mutex mu_;
  std::unique_ptr<internal::Conn> conn_;  // guarded by mu_; null once finished
};

}  // namespace vostrel::store
