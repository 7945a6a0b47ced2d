/*
 * Runs SQL on SQLite connections that a pool lends out, and turns the column values read back into
 * C++ types. A call leases a connection, prepares or reuses a statement, binds the arguments, then
 * either steps it to the end at once or hands it to a result set that steps it row by row. Result
 * sets keep their lease, or a reference to their transaction, until closed, and a connection lists
 * the result sets reading on it so that an ending transaction can cut them off. Writers first take
 * a turn in the pool's queue and only then a connection; they give both back in the opposite
 * order. Each running statement is tied to its context by a guard that must go before the
 * connection does.
 */
#include "client/store/sqldb.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/format.h"

namespace vostrel::store {

namespace internal {

// Being transparent, it lets the statement cache be searched with a string_view, without building
// a std::string for each lookup.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// One SQLite connection with its cache of prepared statements.
struct Conn {
  sqlite3* db = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*, StringHash, std::equal_to<>> cache;
  std::unordered_set<sqlite3_stmt*> busy;  // cached statements in use
  std::vector<RowsState*> open_rows;       // result sets reading on this connection
  // How many statements running on this connection belong to a context that has ended; the
  // progress handler stops the running statement while it is above 0.
  std::atomic<int> cancelled{0};

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  // Cached statements are finalized before the close, because sqlite3_close_v2 keeps a connection
  // alive for as long as it has unfinalized statements. Pool::Close empties the cache and nulls db
  // first, so that nothing is freed twice here.
  ~Conn() {
    for (auto& [sql, stmt] : cache) sqlite3_finalize(stmt);
    if (db != nullptr) sqlite3_close_v2(db);
  }
};

}  // namespace internal

namespace {

using internal::Conn;

// Reads the message that the connection holds for its latest failed call, so it must run before
// another call on the same connection replaces it; callers build the error before they release the
// statement. Without a connection the text comes from rc alone. The low byte of rc is the primary
// code.
Error SqliteErr(sqlite3* db, int rc) {
  int ext = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error::WithDetail(SqliteError{rc & 0xff, ext}, std::move(msg));
}

// The error of a failed step or prepare: the context's own error when it ended (the statement
// was interrupted for it), SQLite's otherwise.
Error StepError(const Context& ctx, sqlite3* db, int rc) {
  // Both conditions are needed: an interrupt without an ended context stays a SQLite error, and a
  // statement that failed for another reason keeps that reason even if the context has ended
  // meanwhile.
  if ((rc & 0xff) == SQLITE_INTERRUPT && ctx.Done()) return ctx.Err().error();
  return SqliteErr(db, rc);
}

// Stops the connection's running statement when the context ends, for as long as it lives:
// sqlite3_interrupt for a statement already running, and the connection's progress handler for
// one that starts after the interrupt (which SQLite would otherwise forget at that start).
// After destruction a late cancellation no longer reaches the connection.
class InterruptGuard {
 public:
  InterruptGuard(const Context& ctx, Conn* conn) : state_(std::make_shared<State>()) {
    state_->conn = conn;
    // The callback holds its own reference to the state, so it can run while the guard is being
    // destroyed. It keeps mu through the interrupt, which makes the destructor wait and so keeps
    // the connection from being closed under that call.
    hook_ = ctx.OnCancel([st = state_] {
      std::lock_guard l(st->mu);
      if (st->conn == nullptr || st->counted) return;
      st->counted = true;
      st->conn->cancelled.fetch_add(1);
      sqlite3_interrupt(st->conn->db);
    });
  }
  ~InterruptGuard() {
    // The hook is dropped before mu is taken, so a callback waiting for mu can still finish. After
    // that the guard takes back its own count, if it added one, and clears conn. The connection
    // must therefore outlive the guard.
    hook_.Reset();
    std::lock_guard l(state_->mu);
    if (state_->counted) state_->conn->cancelled.fetch_sub(1);
    state_->conn = nullptr;
  }
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

 private:
  struct State {
    std::mutex mu;
    Conn* conn = nullptr;  // guarded by mu
    bool counted = false;  // guarded by mu
  };
  std::shared_ptr<State> state_;
  CancelHook hook_;
};

// SQLite calls this during a running statement; a nonzero result stops that statement with
// SQLITE_INTERRUPT, which StepError then maps to the context's error.
int ProgressHandler(void* arg) { return static_cast<Conn*>(arg)->cancelled.load() > 0 ? 1 : 0; }

// Tells whether nothing but white space and semicolons is left. A comment does not count as blank:
// for "SELECT 1; -- x" the tail is still handed on as if another statement followed.
bool Blank(std::string_view s) {
  for (char ch : s) {
    if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r' && ch != ';') return false;
  }
  return true;
}

// Statements kept prepared per connection; texts beyond this are prepared afresh each time.
constexpr size_t kMaxCachedStatements = 64;

// A null stmt means the text held only a comment or nothing. The tail is a view into the caller's
// SQL, so it is good only while that text lives. The cached flag must reach ReleaseStmt unchanged,
// since it decides between reset and finalize.
struct Prepared {
  sqlite3_stmt* stmt = nullptr;
  bool cached = false;
  std::string_view tail;
};

// Prepares the first statement of `sql`. A text that holds exactly one statement is taken from
// (or put into) the connection's cache unless the cached one is in use.
Result<Prepared> PrepareFirst(const Context& ctx, Conn& c, std::string_view sql) {
  auto it = c.cache.find(sql);
  // The same text can be in use twice on one connection, for example when a query is repeated
  // while its first result set is still open. The second use gets a statement of its own, as
  // sharing one would reset the first reader.
  if (it != c.cache.end() && !c.busy.contains(it->second)) {
    c.busy.insert(it->second);
    return Prepared{it->second, true, {}};
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(c.db, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  if (rc != SQLITE_OK) return StepError(ctx, c.db, rc);
  std::string_view rest = sql.substr(static_cast<size_t>(tail - sql.data()));
  Prepared p{stmt, false, rest};
  // The lookup must have missed: if the cached statement was merely busy, this second one stays
  // uncached and is finalized after use. Nothing is evicted, so the first 64 single-statement
  // texts stay for the life of the connection.
  if (stmt != nullptr && Blank(rest) && it == c.cache.end() &&
      c.cache.size() < kMaxCachedStatements) {
    c.cache.emplace(std::string(sql), stmt);
    c.busy.insert(stmt);
    p.cached = true;
    p.tail = {};
  }
  return p;
}

// Prepares a later statement of a longer text. It bypasses the cache, whose keys are whole texts
// that hold one statement.
Result<Prepared> PrepareNext(const Context& ctx, Conn& c, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(c.db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return StepError(ctx, c.db, rc);
  return Prepared{stmt, false, sql.substr(static_cast<size_t>(tail - sql.data()))};
}

void ReleaseStmt(Conn& c, sqlite3_stmt* stmt, bool cached) {
  if (stmt == nullptr) return;
  if (cached) {
    // The reset ends the statement's hold on the database, and clearing the bindings drops
    // pointers to arguments that may be gone by the next use. Only then is the statement marked
    // free. The result of the reset is ignored because the caller has already taken the error from
    // the step.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    c.busy.erase(stmt);
  } else {
    sqlite3_finalize(stmt);
  }
}

// Binds the statement's parameters from args, starting at *next.
Result<> Bind(sqlite3* db, sqlite3_stmt* stmt, const Args& args, size_t* next, bool copy) {
  const int n = sqlite3_bind_parameter_count(stmt);
  // ExecOn finishes stepping while the caller's arguments are alive, so it binds them in place. A
  // query is stepped later, from Rows::Next, and must have its own copies.
  auto destructor = copy ? SQLITE_TRANSIENT : SQLITE_STATIC;
  for (int i = 1; i <= n; ++i) {
    // The expected count adds this statement's remaining parameters to those already used. With
    // three parameters and one argument it fails at i = 2 with *next = 1, giving 1 + (3 - 2) + 1 =
    // 3.
    if (*next >= args.size()) {
      return Error(Sprintf("sql: expected %d arguments, got %d",
                           *next + static_cast<size_t>(n - i) + 1, args.size()));
    }
    const Arg& a = args[(*next)++];
    int rc = SQLITE_OK;
    switch (a.kind()) {
      case Arg::Kind::kNull:
        rc = sqlite3_bind_null(stmt, i);
        break;
      case Arg::Kind::kInt:
        rc = sqlite3_bind_int64(stmt, i, a.i());
        break;
      case Arg::Kind::kReal:
        rc = sqlite3_bind_double(stmt, i, a.d());
        break;
      case Arg::Kind::kText: {
        // A null pointer would bind NULL; empty text stays text.
        const char* data = a.text().empty() ? "" : a.text().data();
        rc = sqlite3_bind_text64(stmt, i, data, a.text().size(), destructor, SQLITE_UTF8);
        break;
      }
      case Arg::Kind::kBlob:
        if (a.blob().empty()) {
          // An empty span may have a null data pointer, which SQLite would bind as NULL; a
          // zero-length zeroblob keeps an empty blob distinct from NULL.
          rc = sqlite3_bind_zeroblob(stmt, i, 0);
        } else {
          rc = sqlite3_bind_blob64(stmt, i, a.blob().data(), a.blob().size(), destructor);
        }
        break;
    }
    if (rc != SQLITE_OK) return SqliteErr(db, rc);
  }
  return Ok();
}

// Runs the statements of the text in turn under a single guard, with next carrying the position in
// args from one to the following. The first failure ends the run; outside a transaction the
// statements before it keep their effect.
Result<ExecResult> ExecOn(const Context& ctx, Conn& c, std::string_view sql, const Args& args) {
  if (ctx.Done()) return ctx.Err().error();
  InterruptGuard guard(ctx, &c);
  ExecResult result;
  size_t next = 0;
  bool first = true;
  std::string_view rest = sql;
  while (first || !Blank(rest)) {
    auto p = first ? PrepareFirst(ctx, c, rest) : PrepareNext(ctx, c, rest);
    first = false;
    if (!p) return std::move(p).error();
    rest = p->tail;
    if (p->stmt == nullptr) continue;  // a comment or empty statement
    auto bound = Bind(c.db, p->stmt, args, &next, /*copy=*/false);
    if (!bound) {
      ReleaseStmt(c, p->stmt, p->cached);
      return std::move(bound).error();
    }
    int rc;
    do {
      rc = sqlite3_step(p->stmt);
    } while (rc == SQLITE_ROW);
    if (rc != SQLITE_DONE) {
      Error err = StepError(ctx, c.db, rc);
      ReleaseStmt(c, p->stmt, p->cached);
      return err;
    }
    result.rows_affected = sqlite3_changes64(c.db);
    result.last_insert_id = sqlite3_last_insert_rowid(c.db);
    ReleaseStmt(c, p->stmt, p->cached);
  }
  if (next != args.size()) {
    return Error(Sprintf("sql: expected %d arguments, got %d", next, args.size()));
  }
  return result;
}

// Copies the value out, because SQLite's pointers are good only until the next step or reset. The
// length is asked for after the text or blob pointer, so that it belongs to the form just
// returned, and it lets text hold NUL characters.
Value ColumnValue(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(stmt, i);
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, i);
    case SQLITE_TEXT: {
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return std::string(p != nullptr ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
    }
    case SQLITE_BLOB: {
      auto p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, i));
      const int n = sqlite3_column_bytes(stmt, i);
      return p != nullptr ? Bytes(p, p + n) : Bytes();
    }
    default:
      return std::monostate{};
  }
}

// Leases a connection of a pool and gives it back when destroyed.
struct Lease {
  Pool* pool;
  std::unique_ptr<Conn> conn;
};

// The indexes follow the order of the alternatives in Value. A change of that order must be
// carried over here and to the ScanInto switches below.
const char* TypeName(const Value& v) {
  switch (v.index()) {
    case 0:
      return "NULL";
    case 1:
      return "int64";
    case 2:
      return "float64";
    case 3:
      return "string";
    default:
      return "[]uint8";
  }
}

}  // namespace

namespace internal {

Result<> ScanError(size_t index, std::string_view name, const Error& cause) {
  return Errorf("sql: Scan error on column index %d, name %q: %w", index, name, cause);
}

// The statement and connection behind a Rows.
struct RowsState {
  std::shared_ptr<Pool> pool;  // a query on the pool: `lease` goes back to it
  std::unique_ptr<Conn> lease;
  std::shared_ptr<SqlTx> tx;  // a query on a transaction: keeps it alive
  Conn* conn = nullptr;
  sqlite3_stmt* stmt = nullptr;
  bool cached = false;
  bool detached = false;  // its transaction ended first
  Context ctx;
  std::unique_ptr<InterruptGuard> guard;

  ~RowsState() { Close(); }
  void Close() {
    // The order matters. The statement is released and this object leaves open_rows while the
    // connection is still held; the guard goes next, since its destructor touches the connection;
    // only then may the pool take the connection back and perhaps close it. Dropping tx comes
    // last, as it may be the final reference and roll the transaction back. A second call finds
    // everything null.
    if (conn != nullptr) {
      ReleaseStmt(*conn, stmt, cached);
      std::erase(conn->open_rows, this);
    }
    stmt = nullptr;
    conn = nullptr;
    guard.reset();
    if (lease != nullptr) pool->Release(std::move(lease));
    pool.reset();
    tx.reset();
  }
  // The transaction is ending under the result set.
  void Detach() {
    // Leaves open_rows alone: the callers walk a copy of that list and clear it themselves. With
    // conn null, a later Close no longer touches the connection, and detached makes the next
    // Rows::Next report ErrTxDone instead of a normal end.
    if (conn != nullptr) ReleaseStmt(*conn, stmt, cached);
    stmt = nullptr;
    conn = nullptr;
    guard.reset();
    detached = true;
  }
};

}  // namespace internal

// ---- Scan conversions --------------------------------------------------------------------

namespace {

Result<int64_t> ToInt64(const Value& v, std::string_view want) {
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) {
    // Only whole numbers pass: 3.0 gives 3 and 3.5 fails. The bound lies just under 2^63 (about
    // 9.223e18), so the cast cannot overflow; NaN fails the first test and infinity the second.
    if (std::trunc(*d) == *d && std::abs(*d) < 9.2e18) return static_cast<int64_t>(*d);
    return Error(Sprintf("converting driver.Value type float64 (%s) to a %s: invalid syntax",
                         Sprintf("%v", *d), want));
  }
  std::string_view text;
  if (const auto* s = std::get_if<std::string>(&v))
    text = *s;
  else if (const auto* b = std::get_if<Bytes>(&v))
    text = AsString(*b);
  else
    return Error(Sprintf("converting NULL to %s is unsupported", want));
  int64_t out = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be a decimal number: "12" passes, while "12a" stops early at the letter
  // and fails. Empty text and numbers beyond 64 bits fail as well.
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) {
    return Error(Sprintf("converting driver.Value type %s (%q) to a %s: invalid syntax",
                         TypeName(v), text, want));
  }
  return out;
}

}  // namespace

Result<> ScanInto(const Value& v, int64_t* out) {
  auto r = ToInt64(v, "int64");
  if (!r) return std::move(r).error();
  *out = *r;
  return Ok();
}

Result<> ScanInto(const Value& v, int* out) {
  auto r = ToInt64(v, "int");
  if (!r) return std::move(r).error();
  // The value is checked before it is narrowed, so an oversized number gives an error instead of a
  // wrapped one, and the destination keeps its old value.
  if (*r < std::numeric_limits<int>::min() || *r > std::numeric_limits<int>::max()) {
    return Error(Sprintf("converting driver.Value type int64 (%q) to a int: value out of range",
                         Sprintf("%d", *r)));
  }
  *out = static_cast<int>(*r);
  return Ok();
}

Result<> ScanInto(const Value& v, uint32_t* out) {
  auto r = ToInt64(v, "uint32");
  if (!r) return std::move(r).error();
  // Negative values are refused too: -1 fails here instead of becoming 4294967295, which is itself
  // the largest value accepted.
  if (*r < 0 || *r > std::numeric_limits<uint32_t>::max()) {
    return Error(Sprintf("converting driver.Value type int64 (%q) to a uint32: value out of range",
                         Sprintf("%d", *r)));
  }
  *out = static_cast<uint32_t>(*r);
  return Ok();
}

Result<> ScanInto(const Value& v, bool* out) {
  // Only these four spellings are taken as words. Other text must parse as an integer, where
  // anything but zero is true: "2" reads as true and "yes" fails.
  if (const auto* s = std::get_if<std::string>(&v)) {
    if (*s == "true" || *s == "1") {
      *out = true;
      return Ok();
    }
    if (*s == "false" || *s == "0") {
      *out = false;
      return Ok();
    }
  }
  auto r = ToInt64(v, "bool");
  if (!r) return std::move(r).error();
  *out = *r != 0;
  return Ok();
}

Result<> ScanInto(const Value& v, std::string* out) {
  switch (v.index()) {
    case 0:
      return Error("converting NULL to string is unsupported");
    case 1:
      *out = std::to_string(std::get<int64_t>(v));
      return Ok();
    case 2:
      *out = Sprintf("%v", std::get<double>(v));
      return Ok();
    case 3:
      *out = std::get<std::string>(v);
      return Ok();
    default: {
      const Bytes& b = std::get<Bytes>(v);
      out->assign(b.begin(), b.end());
      return Ok();
    }
  }
}

Result<> ScanInto(const Value& v, Bytes* out) {
  switch (v.index()) {
    case 0:
      // NULL and an empty blob look the same in this destination; a caller that must tell them
      // apart scans into the optional form.
      out->clear();
      return Ok();
    case 3: {
      const std::string& s = std::get<std::string>(v);
      out->assign(s.begin(), s.end());
      return Ok();
    }
    case 4:
      *out = std::get<Bytes>(v);
      return Ok();
    // Numbers are stored as their decimal text: the integer 42 becomes the two bytes of "42".
    default: {
      std::string s;
      VOSTREL_RETURN_IF_ERROR(ScanInto(v, &s));
      out->assign(s.begin(), s.end());
      return Ok();
    }
  }
}

Result<> ScanInto(const Value& v, std::optional<Bytes>* out) {
  if (std::holds_alternative<std::monostate>(v)) {
    out->reset();
    return Ok();
  }
  Bytes b;
  VOSTREL_RETURN_IF_ERROR(ScanInto(v, &b));
  *out = std::move(b);
  return Ok();
}

Result<> ScanInto(const Value& v, Value* out) {
  *out = v;
  return Ok();
}

// ---- Rows ---------------------------------------------------------------------------------

Rows::Rows() = default;
// The column names are copied now because the statement is gone once the rows close, while names()
// stays usable after that.
Rows::Rows(std::unique_ptr<internal::RowsState> s) : s_(std::move(s)) {
  if (s_ && s_->stmt != nullptr) {
    const int n = sqlite3_column_count(s_->stmt);
    names_.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(s_->stmt, i);
      names_.emplace_back(name != nullptr ? name : "");
    }
  }
}
Rows::Rows(Rows&& o) noexcept
    : s_(std::move(o.s_)), values_(std::move(o.values_)), names_(std::move(o.names_)) {}
Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    // Gives back the statement and connection held so far before taking over the other's.
    Close();
    s_ = std::move(o.s_);
    values_ = std::move(o.values_);
    names_ = std::move(o.names_);
  }
  return *this;
}
Rows::~Rows() { Close(); }

void Rows::Close() {
  if (s_) {
    s_->Close();
    s_.reset();
  }
}

// Steps the statement once and copies the row's columns into values_. Any outcome other than a row
// closes the set and frees the connection, so an error is reported once and later calls return
// false.
Result<bool> Rows::Next() {
  // Cleared first, so that a Scan after the end or after an error fails instead of reading the
  // previous row again.
  values_.clear();
  if (!s_) return false;
  if (s_->detached) {
    Close();
    return ErrTxDone;
  }
  if (s_->stmt == nullptr) {
    Close();
    return false;
  }
  if (s_->ctx.Done()) {
    // The error is taken before Close, which destroys the state that holds the context.
    Error err = s_->ctx.Err().error();
    Close();
    return err;
  }
  const int rc = sqlite3_step(s_->stmt);
  if (rc == SQLITE_ROW) {
    const int n = sqlite3_column_count(s_->stmt);
    values_.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) values_.push_back(ColumnValue(s_->stmt, i));
    return true;
  }
  if (rc == SQLITE_DONE) {
    Close();
    return false;
  }
  Error err = StepError(s_->ctx, s_->conn->db, rc);
  Close();
  return err;
}

// Steps only once, so rows after the first are neither read nor checked. Values and names are
// copied into the Row before the result set closes, so the Row holds no connection.
Row Execer::QueryRowContext(const Context& ctx, std::string_view sql, const Args& args) {
  auto rows = QueryContext(ctx, sql, args);
  if (!rows) return Row(std::move(rows).error());
  auto more = rows->Next();
  if (!more) return Row(std::move(more).error());
  if (!*more) return Row(ErrNoRows);
  Row row(rows->values(), rows->names());
  rows->Close();
  return row;
}

// ---- Pool ---------------------------------------------------------------------------------

namespace {

// Only prepares and binds; the first step happens in Rows::Next, so errors of running the query
// show there. Until state->conn is set, the state knows nothing of the statement, so each failure
// path releases it by hand before the state's destructor gives the lease back.
Result<Rows> QueryOn(const Context& ctx, Conn& c, std::string_view sql, const Args& args,
                     std::unique_ptr<internal::RowsState> state) {
  if (ctx.Done()) return ctx.Err().error();
  auto p = PrepareFirst(ctx, c, sql);
  if (!p) return std::move(p).error();
  if (p->stmt == nullptr) return Error("sql: no statement to query");
  if (!Blank(p->tail)) {
    ReleaseStmt(c, p->stmt, p->cached);
    return Error("sql: a query must be a single statement");
  }
  size_t next = 0;
  auto bound = Bind(c.db, p->stmt, args, &next, /*copy=*/true);
  if (bound && next != args.size()) {
    bound = Error(Sprintf("sql: expected %d arguments, got %d", next, args.size()));
  }
  if (!bound) {
    ReleaseStmt(c, p->stmt, p->cached);
    return std::move(bound).error();
  }
  state->conn = &c;
  state->stmt = p->stmt;
  state->cached = p->cached;
  state->ctx = ctx;
  state->guard = std::make_unique<InterruptGuard>(ctx, &c);
  // The raw pointer stays valid when the state moves into Rows, because only its owner changes.
  // RowsState::Close removes it.
  c.open_rows.push_back(state.get());
  return Rows(std::move(state));
}

}  // namespace

Pool::Pool(Config config) : config_(std::move(config)) {}

Pool::~Pool() { (void)Close(); }

Result<std::shared_ptr<Pool>> Pool::Open(const Context& ctx, Config config) {
  // SQLite gets the path as a C string, which ends at the first NUL, so a path with one inside
  // would open a different file.
  if (config.path.find('\0') != std::string::npos) {
    return Error("sql: the path holds a NUL character");
  }
  std::shared_ptr<Pool> pool(new Pool(std::move(config)));
  auto conn = pool->Acquire(ctx);
  if (!conn) return std::move(conn).error();
  pool->Release(std::move(*conn));
  return pool;
}

void ConfigureSqlite() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

// Hands out the most recently released idle connection, or opens one if the limit allows, or waits
// for one. The result must go back through Release, which keeps open_ right.
Result<std::unique_ptr<Conn>> Pool::Acquire(const Context& ctx) {
  // Taking mu_ before the notify closes the gap between a waiter's check of the context and its
  // wait; without it the wake-up could be lost. The hook is declared outside the locked block, so
  // it is removed after mu_ is free.
  auto hook = ctx.OnCancel([this] {
    { std::lock_guard l(mu_); }
    cv_.notify_all();
  });
  {
    std::unique_lock l(mu_);
    while (true) {
      if (closed_) return ErrDBClosed;
      if (ctx.Done()) return ctx.Err().error();
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
      if (config_.max_open <= 0 || open_ < config_.max_open) {
        // Counted before the connection exists, so that callers opening at the same time cannot
        // exceed max_open together. A failed opening takes the count back and wakes the waiters.
        ++open_;
        break;
      }
      cv_.wait(l);
    }
  }
  // Open a new connection outside the lock.
  ConfigureSqlite();
  auto c = std::make_unique<Conn>();
  // SQLITE_OPEN_NOMUTEX turns off SQLite's own lock on the connection, so no two threads may use
  // it at the same time; a lease gives it to one holder. The handle is usually set even when the
  // opening fails, and c then closes it.
  const int rc =
      sqlite3_open_v2(config_.path.c_str(), &c->db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  Result<> ok = Ok();
  if (rc != SQLITE_OK) {
    ok = SqliteErr(c->db, rc);
  } else {
    // Checks for cancellation about every 1000 virtual machine instructions. It is installed
    // before the set-up statements so that they can be stopped too.
    sqlite3_progress_handler(c->db, 1000, &ProgressHandler, c.get());
    for (const auto& stmt : config_.setup) {
      auto r = ExecOn(ctx, *c, stmt, {});
      if (!r) {
        ok = std::move(r).error();
        break;
      }
    }
  }
  if (!ok) {
    // Closed before the count drops, so the number of real connections stays within the limit.
    c.reset();
    {
      std::lock_guard l(mu_);
      --open_;
    }
    cv_.notify_all();
    return std::move(ok).error();
  }
  return c;
}

void Pool::Release(std::unique_ptr<Conn> conn) {
  if (!conn) return;
  // Result sets still reading must let go of their statements before the connection changes hands;
  // their next Next reports ErrTxDone.
  for (auto* rows : std::vector<internal::RowsState*>(conn->open_rows)) rows->Detach();
  conn->open_rows.clear();
  // A transaction left open by a caller's own statements ends here.
  if (sqlite3_get_autocommit(conn->db) == 0) {
    sqlite3_exec(conn->db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  // Declared outside the lock so that a surplus connection is closed after mu_ is released,
  // without holding up other callers.
  std::unique_ptr<Conn> drop;
  {
    std::lock_guard l(mu_);
    if (closed_ || static_cast<int>(idle_.size()) >= config_.max_idle) {
      --open_;
      drop = std::move(conn);
    } else {
      idle_.push_back(std::move(conn));
    }
  }
  cv_.notify_all();
}

// Connections out on lease are not touched: closed_ makes Release close each one when it comes
// back, and makes waiters in Acquire fail with ErrDBClosed.
Result<> Pool::Close() {
  std::vector<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard l(mu_);
    if (closed_) return Ok();
    closed_ = true;
    drop.swap(idle_);
    open_ -= static_cast<int>(drop.size());
  }
  cv_.notify_all();
  Result<> result = Ok();
  for (auto& c : drop) {
    // The work of ~Conn is done by hand here so that a failed close can be reported; the first
    // failure is kept while the rest are still closed. Clearing the cache and db leaves the
    // destructor nothing to do.
    for (auto& [sql, stmt] : c->cache) sqlite3_finalize(stmt);
    c->cache.clear();
    const int rc = sqlite3_close_v2(c->db);
    if (rc != SQLITE_OK && result) result = SqliteErr(nullptr, rc);
    c->db = nullptr;
  }
  return result;
}

// The turn comes before the connection. A writer that held a connection while queueing could use
// up max_open and block the one whose turn it is. Without a turn, after a long wait, the statement
// still runs and relies on SQLite's own locking.
Result<ExecResult> Pool::ExecContext(const Context& ctx, std::string_view sql, const Args& args) {
  // A statement on its own is a write transaction of its own: it queues with the others, so
  // that it and a transaction never meet in SQLite's busy handler, which sleeps.
  const bool writer = EnterWriter(ctx);
  if (ctx.Done()) {
    if (writer) LeaveWriter();
    return ctx.Err().error();
  }
  auto conn = Acquire(ctx);
  if (!conn) {
    if (writer) LeaveWriter();
    return std::move(conn).error();
  }
  auto r = ExecOn(ctx, **conn, sql, args);
  // Release comes before LeaveWriter because it rolls back a transaction the statements left open;
  // the next writer then does not meet its lock.
  Release(std::move(*conn));
  if (writer) LeaveWriter();
  return r;
}

Result<Rows> Pool::QueryContext(const Context& ctx, std::string_view sql, const Args& args) {
  auto conn = Acquire(ctx);
  if (!conn) return std::move(conn).error();
  // Moving the lease into the state moves only the owning pointer, so this reference stays good
  // while QueryOn uses it.
  Conn& c = **conn;
  auto state = std::make_unique<internal::RowsState>();
  state->pool = shared_from_this();
  state->lease = std::move(*conn);
  auto rows = QueryOn(ctx, c, sql, args, std::move(state));
  // On failure the state (and with it the lease) was dropped inside QueryOn's caller chain.
  return rows;
}

bool Pool::EnterWriter(const Context& ctx) {
  auto hook = ctx.OnCancel([this] {
    { std::lock_guard l(writer_mu_); }
    writer_cv_.notify_all();
  });
  std::unique_lock l(writer_mu_);
  // Tickets fix the order of arrival. With 8 and 9 waiting, 9 cannot pass even if it wakes first,
  // because the front is still 8. A ticket leaves the queue when its turn comes or its owner gives
  // up, possibly from the middle.
  const uint64_t ticket = next_ticket_++;
  writer_queue_.push_back(ticket);
  const bool turn = writer_cv_.wait_for(l, kWriterQueueWait, [&] {
    return ctx.Done() || (!writer_busy_ && writer_queue_.front() == ticket);
  });
  writer_queue_.erase(std::find(writer_queue_.begin(), writer_queue_.end(), ticket));
  // The wait also ends as fulfilled when the context is done, so the context is checked again
  // before the turn is taken.
  if (turn && !ctx.Done()) {
    writer_busy_ = true;
    return true;
  }
  l.unlock();
  writer_cv_.notify_all();  // the next in line may be first now
  return false;
}

void Pool::LeaveWriter() {
  {
    std::lock_guard l(writer_mu_);
    writer_busy_ = false;
  }
  // All waiters are woken because only the owner of the front ticket may go on; waking a single
  // one could pick another, which would just sleep again.
  writer_cv_.notify_all();
}

Result<std::shared_ptr<SqlTx>> Pool::BeginTx(const Context& ctx) {
  const bool writer = EnterWriter(ctx);
  if (ctx.Done()) {
    if (writer) LeaveWriter();
    return ctx.Err().error();
  }
  auto conn = Acquire(ctx);
  if (!conn) {
    if (writer) LeaveWriter();
    return std::move(conn).error();
  }
  // A failure here, such as another process holding the write lock past the busy time-out, gives
  // back both the connection and the turn. On success the SqlTx takes over both, and Finish
  // returns them.
  auto begun = ExecOn(ctx, **conn, "BEGIN IMMEDIATE", {});
  if (!begun) {
    Release(std::move(*conn));
    if (writer) LeaveWriter();
    return std::move(begun).error();
  }
  return std::shared_ptr<SqlTx>(new SqlTx(shared_from_this(), std::move(*conn), writer));
}

// ---- SqlTx --------------------------------------------------------------------------------

SqlTx::SqlTx(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn, bool writer)
    : pool_(std::move(pool)), writer_(writer), conn_(std::move(conn)) {}

SqlTx::~SqlTx() {
  // Reached only after the transaction's result sets have closed, since each of them holds a
  // reference to it.
  if (conn_) (void)Rollback();
}

// Called with mu_ held, once the outcome is settled. Moving conn_ out leaves it null, which marks
// the transaction as finished for later calls; clearing writer_ makes sure the turn is given back
// once.
void SqlTx::Finish() {
  if (conn_) pool_->Release(std::move(conn_));
  if (writer_) {
    writer_ = false;
    pool_->LeaveWriter();
  }
}

Result<ExecResult> SqlTx::ExecContext(const Context& ctx, std::string_view sql, const Args& args) {
  std::lock_guard l(mu_);
  if (!conn_) return ErrTxDone;
  return ExecOn(ctx, *conn_, sql, args);
}

Result<Rows> SqlTx::QueryContext(const Context& ctx, std::string_view sql, const Args& args) {
  std::lock_guard l(mu_);
  if (!conn_) return ErrTxDone;
  auto state = std::make_unique<internal::RowsState>();
  // The state gets no lease: closing these rows frees their statement but leaves the connection
  // with the transaction.
  state->tx = shared_from_this();
  return QueryOn(ctx, *conn_, sql, args, std::move(state));
}

Result<> SqlTx::Commit(const Context& ctx) {
  std::lock_guard l(mu_);
  if (!conn_) return ErrTxDone;
  // A context that has already ended turns the commit into a rollback. That runs through
  // sqlite3_exec, because ExecOn would refuse to start under an ended context.
  if (ctx.Done()) {
    sqlite3_exec(conn_->db, "ROLLBACK", nullptr, nullptr, nullptr);
    Finish();
    return ctx.Err().error();
  }
  // Result sets still reading are cut off first, so that none of their statements is active across
  // the commit.
  for (auto* rows : std::vector<internal::RowsState*>(conn_->open_rows)) rows->Detach();
  conn_->open_rows.clear();
  auto r = ExecOn(ctx, *conn_, "COMMIT", {});
  Finish();  // Release rolls back whatever a failed commit left open
  if (!r) return std::move(r).error();
  return Ok();
}

Result<> SqlTx::Rollback() {
  std::lock_guard l(mu_);
  if (!conn_) return ErrTxDone;
  for (auto* rows : std::vector<internal::RowsState*>(conn_->open_rows)) rows->Detach();
  conn_->open_rows.clear();
  const int rc = sqlite3_exec(conn_->db, "ROLLBACK", nullptr, nullptr, nullptr);
  // Built before Finish, which gives the connection away and leaves conn_ null. The transaction
  // counts as finished even if the rollback failed, and Release tries again when SQLite is still
  // inside one.
  Error err = SqliteErr(conn_->db, rc);
  Finish();
  if (rc != SQLITE_OK) return err;
  return Ok();
}

}  // namespace vostrel::store
