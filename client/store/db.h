#pragma once
// The account's encrypted SQLite database. Open unlocks a random data key (sealed under an
// Argon2id key-encryption key derived from the passphrase); every secret value in the file is
// sealed with AES-256-GCM under that data key and a label naming the value and its row.
//
// DB hands out views over the connection pool or over one transaction (Tx): the key store, the
// envelope queue, the message history and the backup outbox. It keeps the signed-in account
// record, per-channel mute preferences and named markers itself.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/random.h"
#include "base/result.h"
#include "base/secret.h"
#include "client/store/sqldb.h"

namespace vostrel::store {

namespace internal {
class Aead;
class KeyCache;
struct KeyWrites;
}  // namespace internal

class KeyStore;
class Queue;
class History;
class BackupOutbox;
class Tx;

// The statements every connection to an account database file starts with.
//
// A new file is made with 8 KiB pages (the pragma must come before the switch to the log, which
// writes the file's first page; a file that already has content keeps its page size). A
// session whose peer has not answered yet still holds its pending pre-key with the
// post-quantum ciphertext, and its row takes 2,048 bytes: at SQLite's default of 4 KiB two such
// rows need 4,104 bytes, so each took a page of its own, half of it empty, and a fan-out's
// commit wrote a whole page per device. At 8 KiB three share a page.
//
// A fan-out rewrites one session record per device, in one transaction: the page cache holds
// such a transaction's pages (SQLite's default of 2 MiB spilled them and read them back on every
// send to a large channel), and the log is copied back into the database every 2,048 pages
// (16 MiB) instead of 1,000, so that the pages rewritten by several sends in a row are copied
// once.
inline constexpr std::string_view kConnectionSetup[] = {
    "PRAGMA busy_timeout = 5000", "PRAGMA page_size = 8192",   "PRAGMA journal_mode = WAL",
    "PRAGMA foreign_keys = 1",    "PRAGMA cache_size = -8192", "PRAGMA wal_autocheckpoint = 2048",
};

// The data key did not open under the passphrase.
inline const Error ErrWrongPassphrase = Error::Sentinel("store: wrong passphrase");

// The signed-in account of a database, kept as one sealed JSON object
// {server_url, email, user_id, device_id, device_key (standard base64)}.
struct Account {
  std::string ServerURL{};
  // May be empty.
  std::string Email{};
  std::string UserID{};
  uint32_t DeviceID = 0;
  // The device authentication key's private-key encoding (PKCS#8 DER).
  Secret DeviceKey{};

  // Server URL and user id set, device id not 0, device key not empty.
  bool Valid() const;
};

// Injectable sources; zero values take the real ones.
struct Options {
  // The time written into rows (updated_at, created_at, received_at) and the "now" of Prune.
  // RealClock() when null.
  Clock* clock = nullptr;
  // Salts, data keys and nonces. SystemRandom() when null.
  SecureRandom* random = nullptr;
  // How many session records the key store keeps open in memory, and as many peer identities
  // (the ones used longest ago go first). 4096 when 0.
  size_t key_cache_entries = 0;
};

class DB {
 public:
  // Opens (creating when absent) the database at `path` with its passphrase: brings older
  // files up to the current columns, creates the tables, and unlocks or first creates the data
  // key. ":memory:" opens a private in-memory database on one connection. Errors:
  // "store: empty passphrase", "store: open %s: %w", "store: schema: %w", ErrWrongPassphrase.
  static Result<std::unique_ptr<DB>> Open(const Context& ctx, std::string_view path,
                                          std::span<const uint8_t> passphrase,
                                          const Options& options = {});
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Closes the pool; idempotent. Views and transactions fail afterwards.
  Result<> Close();

  // The pool, for statements of the caller's own. After changing sessions or peer identities
  // through it, call DropCachedKeys.
  Execer& SQL() const;
  // Forgets the sessions and peer identities the key store keeps in memory (wiping the
  // records), so that the next reads go to the file. The key store's own writes keep that memory
  // current; anything else that deletes or replaces those rows must call this once it has.
  void DropCachedKeys() const;

  // Seals a caller's value under its own label, and opens it again.
  Result<Bytes> SealValue(std::span<const uint8_t> plaintext, std::string_view label) const;
  Result<Bytes> OpenValue(std::span<const uint8_t> sealed, std::string_view label) const;
  // OpenValue into memory that is wiped when released: for keys and key records.
  Result<Secret> OpenSecretValue(std::span<const uint8_t> sealed, std::string_view label) const;

  // Re-seals the data key under a new passphrase (same salt); every sealed value stays valid.
  Result<> ChangePassphrase(const Context& ctx, std::span<const uint8_t> passphrase) const;

  // Runs fn in one transaction, which takes the write lock when it begins (waiting for another
  // writer up to the busy time-out rather than failing later). fn's error is returned unchanged
  // after a rollback; otherwise the commit's. Views of the Tx must not outlive the call.
  Result<> InTx(const Context& ctx, const std::function<Result<>(Tx&)>& fn) const;

  // Views over the pool.
  History Messages() const;
  KeyStore Keys() const;
  Queue Envelopes() const;
  BackupOutbox Backups() const;

  // The account record. Account() gives nullopt when none is stored.
  Result<> SaveAccount(const Context& ctx, const store::Account& account) const;
  Result<std::optional<store::Account>> Account(const Context& ctx) const;
  Result<> ForgetAccount(const Context& ctx) const;

  // Per-channel mute preference of this device.
  Result<std::set<std::string>> MutedChannels(const Context& ctx) const;
  Result<> SetChannelMuted(const Context& ctx, std::string_view channel_id, bool muted) const;

  // Named markers kept as plain text; "" when none is stored, and an empty value deletes.
  Result<std::string> Marker(const Context& ctx, std::string_view name) const;
  Result<> SetMarker(const Context& ctx, std::string_view name, std::string_view value) const;

 private:
  friend class KeyStore;
  friend class Queue;
  friend class History;
  friend class BackupOutbox;
  friend class Tx;

  DB(std::shared_ptr<Pool> pool, const Options& options);
  Result<> Unlock(const Context& ctx, std::span<const uint8_t> passphrase);
  Result<> InitKeys(const Context& ctx, std::span<const uint8_t> passphrase);
  Result<std::optional<Bytes>> Meta(const Context& ctx, std::string_view key) const;
  // Runs fn so that its statements commit together: on `ex` itself when it is a transaction,
  // in a new transaction of the pool otherwise.
  Result<> Atomic(const Context& ctx, const std::shared_ptr<Execer>& ex,
                  const std::function<Result<>(Execer&)>& fn) const;
  TimePoint Now() const { return clock_->Now(); }

  std::shared_ptr<Pool> pool_;
  Clock* clock_;
  SecureRandom* random_;
  std::unique_ptr<internal::Aead> aead_;
  // Sessions and peer identities as committed, in plain; shared by every view and thread.
  std::unique_ptr<internal::KeyCache> key_cache_;
};

// A point inside a transaction that its later statements can be undone back to, the key
// stores' writes since then included, while the transaction goes on. Rolled back when destroyed
// neither released nor rolled back.
class Savepoint {
 public:
  Savepoint(Savepoint&& other) noexcept;
  Savepoint& operator=(Savepoint&&) = delete;
  ~Savepoint();

  // Keeps what was written since the savepoint, as part of the transaction.
  Result<> Release(const Context& ctx);
  // Undoes what was written since the savepoint.
  Result<> Rollback(const Context& ctx);

 private:
  friend class Tx;
  Savepoint(std::shared_ptr<SqlTx> tx, std::shared_ptr<internal::KeyWrites> key_writes);

  std::shared_ptr<SqlTx> tx_;  // null once released or rolled back
  std::shared_ptr<internal::KeyWrites> key_writes_;
};

// The view of one open transaction, handed to the function that InTx runs.
class Tx {
 public:
  History Messages() const;
  KeyStore Keys() const;
  Queue Envelopes() const;
  // A history over the transaction that records no backup frames (restore imports).
  History RestoredMessages() const;
  // Opens a savepoint; savepoints nest, and an inner one ends before the one around it.
  Result<Savepoint> BeginSavepoint(const Context& ctx);

 private:
  friend class DB;
  Tx(const DB* db, std::shared_ptr<SqlTx> tx);
  const DB* db_;
  std::shared_ptr<SqlTx> tx_;
  // What the transaction's key stores wrote to sessions and peer identities, shared by all of
  // them; the database's memory takes it when the transaction commits.
  std::shared_ptr<internal::KeyWrites> key_writes_;
};

}  // namespace vostrel::store
