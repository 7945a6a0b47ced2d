/*
 * Runs the account database on a SQLite pool: it opens and migrates the file, unlocks the data
 * key, seals values and drives transactions and savepoints. Open migrates, applies the schema and
 * then unlocks; only the last step sets aead_, which every sealing or opening call dereferences.
 * Key writes made through a Tx gather in one KeyWrites object shared with its savepoints, and InTx
 * stages them in the key cache before the commit and settles them after it. The account record is
 * sealed before it goes into the meta table, while the salt, the markers and the mute flags are
 * stored in plain.
 */
#include "client/store/db.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "client/store/history.h"
#include "client/store/keycache.h"
#include "client/store/keystore.h"
#include "client/store/labels.h"
#include "client/store/outbox.h"
#include "client/store/queue.h"
#include "client/store/records.h"
#include "client/store/schema.h"
#include "client/store/sealing.h"

namespace vostrel::store {

namespace {

constexpr std::string_view kMemoryPath = ":memory:";
constexpr std::string_view kSaltKey = "kdf_salt";
constexpr std::string_view kWrappedKey = "wrapped_data_key";
constexpr std::string_view kAccountKey = "account";
// The meta table also holds the salt, the wrapped key and the account. The prefix keeps
// caller-chosen names apart from those rows: a marker named "account" is stored as
// "marker:account" and cannot overwrite the account record.
constexpr std::string_view kMarkerPrefix = "marker:";
constexpr size_t kDefaultKeyCacheEntries = 4096;

Error EmptyPassphrase() { return Error("store: empty passphrase"); }

// Overwrites a string's characters before it is released.
void WipeString(std::string& s) {
  Wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(s.data()), s.size()));
}

// A missing row is the answer "no" rather than a failure, so only errors other than ErrNoRows
// reach the caller.
Result<bool> HasTable(const Context& ctx, Execer& ex, std::string_view table) {
  std::string name;
  auto r = ex.QueryRowContext(
                 ctx, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?", {table})
               .Scan(name);
  if (!r) {
    if (Is(r.error(), ErrNoRows)) return false;
    return std::move(r).error();
  }
  return true;
}

Result<bool> HasColumn(const Context& ctx, Execer& ex, std::string_view table,
                       std::string_view column) {
  auto rows = ex.QueryContext(ctx, "SELECT name FROM pragma_table_info(?)", {table});
  if (!rows) return std::move(rows).error();
  while (true) {
    auto more = rows->Next();
    if (!more) return std::move(more).error();
    if (!*more) return false;
    std::string name;
    VOSTREL_RETURN_IF_ERROR(rows->Scan(name));
    if (name == column) return true;
  }
}

// Adds the columns that an older file lacks, each in a transaction of its own. A run that stops
// halfway keeps the columns already committed, and the next Open skips those and carries on with
// the rest.
Result<> Migrate(const Context& ctx, Pool& pool) {
  for (const auto& m : internal::Migrations()) {
    auto has_column = HasColumn(ctx, pool, m.table, m.column);
    if (!has_column) return Wrap(has_column.error(), "store: inspect %s: %w", m.table);
    if (*has_column) continue;
    auto has_table = HasTable(ctx, pool, m.table);
    if (!has_table) return Wrap(has_table.error(), "store: inspect %s: %w", m.table);
    // Nothing to alter yet: Open applies the schema right after this, and that creates the tables.
    if (!*has_table) continue;
    auto tx = pool.BeginTx(ctx);
    if (!tx) return Wrap(tx.error(), "store: migrate %s.%s: %w", m.table, m.column);
    auto done = (*tx)->ExecContext(ctx, m.statement);
    if (!done) return Wrap(done.error(), "store: migrate %s.%s: %w", m.table, m.column);
    auto committed = (*tx)->Commit(ctx);
    if (!committed) return Wrap(committed.error(), "store: migrate %s.%s: %w", m.table, m.column);
  }
  return Ok();
}

}  // namespace

bool Account::Valid() const {
  return !ServerURL.empty() && !UserID.empty() && DeviceID != 0 && !DeviceKey.empty();
}

// aead_ stays null here. Unlock or InitKeys sets it, so the object cannot seal or open values
// until Open has succeeded.
DB::DB(std::shared_ptr<Pool> pool, const Options& options)
    : pool_(std::move(pool)),
      clock_(options.clock != nullptr ? options.clock : &RealClock()),
      random_(options.random != nullptr ? options.random : &SystemRandom()),
      key_cache_(std::make_unique<internal::KeyCache>(
          options.key_cache_entries != 0 ? options.key_cache_entries : kDefaultKeyCacheEntries)) {}

// A destructor cannot report the result; a caller that needs it calls Close first.
DB::~DB() { (void)Close(); }

Result<std::unique_ptr<DB>> DB::Open(const Context& ctx, std::string_view path,
                                     std::span<const uint8_t> passphrase, const Options& options) {
  if (passphrase.empty()) return EmptyPassphrase();
  Pool::Config config;
  config.path = std::string(path);
  if (path == kMemoryPath) {
    // Every connection to ":memory:" would be a database of its own.
    config.max_open = 1;
    // An in-memory database disappears with its last connection, so the single one has to be kept
    // while idle.
    config.max_idle = 1;
  } else {
    config.setup.assign(std::begin(kConnectionSetup), std::end(kConnectionSetup));
  }
  auto pool = Pool::Open(ctx, std::move(config));
  if (!pool) return Wrap(pool.error(), "store: open %s: %w", path);

  // Closes the pool before passing the error on. Once the DB object exists, its destructor closes
  // the same pool again, which is harmless because closing is idempotent.
  auto fail = [&](Error err) -> Result<std::unique_ptr<DB>> {
    (void)(*pool)->Close();
    return err;
  };
  // In a new file no table exists, so Migrate skips every entry and the schema builds everything.
  // In an older file the columns are added before the schema statements run.
  if (auto r = Migrate(ctx, **pool); !r) return fail(std::move(r).error());
  if (auto r = (*pool)->ExecContext(ctx, internal::kSchema); !r) {
    return fail(Wrap(r.error(), "store: schema: %w"));
  }
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<DB> db(new DB(*pool, options));
  if (auto r = db->Unlock(ctx, passphrase); !r) return fail(std::move(r).error());
  return db;
}

// The cached keys are dropped even when closing the pool fails, so no plain session record stays
// in the cache; the pool's result is returned.
Result<> DB::Close() {
  auto closed = pool_->Close();
  key_cache_->Clear();
  return closed;
}

Execer& DB::SQL() const { return *pool_; }

void DB::DropCachedKeys() const { key_cache_->Clear(); }

// A missing row gives an empty optional, while a stored empty value gives an optional holding
// empty Bytes. Unlock relies on the difference to recognise a database without keys.
Result<std::optional<Bytes>> DB::Meta(const Context& ctx, std::string_view key) const {
  Bytes value;
  auto r = pool_->QueryRowContext(ctx, "SELECT value FROM meta WHERE key = ?", {key}).Scan(value);
  if (!r) {
    if (Is(r.error(), ErrNoRows)) return std::optional<Bytes>();
    return Wrap(r.error(), "store: meta %s: %w", key);
  }
  return std::optional<Bytes>(std::move(value));
}

// Works in two layers: the passphrase and the stored salt give the key-encryption key, which opens
// the wrapped data key, and the data key then becomes aead_. The passphrase never encrypts stored
// values directly.
Result<> DB::Unlock(const Context& ctx, std::span<const uint8_t> passphrase) {
  auto salt = Meta(ctx, kSaltKey);
  if (!salt) return std::move(salt).error();
  auto wrapped = Meta(ctx, kWrappedKey);
  if (!wrapped) return std::move(wrapped).error();
  // A new database has neither row. If just one were present, the plain INSERT in InitKeys would
  // fail on the unique key instead of replacing it, so an existing wrapped data key is never
  // overwritten from here.
  if (!salt->has_value() || !wrapped->has_value()) return InitKeys(ctx, passphrase);

  auto kek = internal::DeriveKeyEncryptionKey(passphrase, **salt);
  if (!kek) return std::move(kek).error();
  auto kek_aead = internal::Aead::New(kek->view());
  if (!kek_aead) return std::move(kek_aead).error();
  auto data_key = kek_aead->Open(**wrapped, labels::kDataKey);
  // Authenticated decryption cannot tell a wrong key from altered data, so a damaged wrapped key
  // is reported as a wrong passphrase too.
  if (!data_key) return ErrWrongPassphrase;
  Secret key(std::move(*data_key));
  auto aead = internal::Aead::New(key.view());
  if (!aead) return std::move(aead).error();
  aead_ = std::make_unique<internal::Aead>(std::move(*aead));
  return Ok();
}

// Creates the data key at random, so it does not depend on the passphrase, and stores it sealed.
// aead_ is set only after the commit, so nothing can be sealed under a key that the file does not
// hold.
Result<> DB::InitKeys(const Context& ctx, std::span<const uint8_t> passphrase) {
  Bytes salt = random_->Bytes(internal::kSaltSize);
  Secret data_key(random_->Bytes(internal::kDataKeySize));
  auto kek = internal::DeriveKeyEncryptionKey(passphrase, salt);
  if (!kek) return std::move(kek).error();
  auto kek_aead = internal::Aead::New(kek->view());
  if (!kek_aead) return std::move(kek_aead).error();
  auto wrapped = kek_aead->Seal(*random_, data_key.view(), labels::kDataKey);
  if (!wrapped) return std::move(wrapped).error();

  // The salt and the wrapped key must appear together. A salt alone would send the next Unlock
  // back to InitKeys, which would then fail on inserting the salt.
  auto tx = pool_->BeginTx(ctx);
  if (!tx) return Wrap(tx.error(), "store: begin: %w");
  // The transaction rolls back when `tx` goes out of scope uncommitted.
  const std::pair<std::string_view, const Bytes*> rows[] = {{kSaltKey, &salt},
                                                            {kWrappedKey, &*wrapped}};
  for (const auto& [key, value] : rows) {
    auto r = (*tx)->ExecContext(ctx, "INSERT INTO meta (key, value) VALUES (?, ?)", {key, *value});
    if (!r) return Wrap(r.error(), "store: init %s: %w", key);
  }
  if (auto r = (*tx)->Commit(ctx); !r) return Wrap(r.error(), "store: commit: %w");
  auto aead = internal::Aead::New(data_key.view());
  if (!aead) return std::move(aead).error();
  aead_ = std::make_unique<internal::Aead>(std::move(*aead));
  return Ok();
}

Result<Bytes> DB::SealValue(std::span<const uint8_t> plaintext, std::string_view label) const {
  // Every write seals with a fresh nonce: from the system generator they come read ahead, not
  // one call into it each. A source a caller handed in is used as it is.
  SecureRandom& nonces = random_ == &SystemRandom() ? BufferedSystemRandom() : *random_;
  return aead_->Seal(nonces, plaintext, label);
}

Result<Bytes> DB::OpenValue(std::span<const uint8_t> sealed, std::string_view label) const {
  return aead_->Open(sealed, label);
}

Result<Secret> DB::OpenSecretValue(std::span<const uint8_t> sealed, std::string_view label) const {
  auto plain = aead_->Open(sealed, label);
  if (!plain) return std::move(plain).error();
  return Secret(std::move(*plain));  // takes the buffer over: no copy is left behind
}

// The old passphrase is not asked for: the data key comes from the already unlocked aead_. Because
// the salt stays, one UPDATE of the wrapped key is the whole change and needs no explicit
// transaction, and aead_ goes on working unchanged.
Result<> DB::ChangePassphrase(const Context& ctx, std::span<const uint8_t> passphrase) const {
  if (passphrase.empty()) return EmptyPassphrase();
  auto salt = Meta(ctx, kSaltKey);
  if (!salt) return std::move(salt).error();
  // A missing salt is an error here, unlike in Unlock, which treats it as a new database.
  if (!salt->has_value()) return Errorf("store: meta %s: %w", kSaltKey, ErrNoRows);
  auto kek = internal::DeriveKeyEncryptionKey(passphrase, **salt);
  if (!kek) return std::move(kek).error();
  auto kek_aead = internal::Aead::New(kek->view());
  if (!kek_aead) return std::move(kek_aead).error();
  auto wrapped = kek_aead->Seal(*random_, aead_->key(), labels::kDataKey);
  if (!wrapped) return std::move(wrapped).error();
  auto r =
      pool_->ExecContext(ctx, "UPDATE meta SET value = ? WHERE key = ?", {*wrapped, kWrappedKey});
  if (!r) return Wrap(r.error(), "store: rewrap: %w");
  return Ok();
}

// Everything fn does through the Tx is committed or rolled back as one unit, including the key
// writes that its key stores gathered in memory.
Result<> DB::InTx(const Context& ctx, const std::function<Result<>(Tx&)>& fn) const {
  auto tx = pool_->BeginTx(ctx);
  if (!tx) return Wrap(tx.error(), "store: begin: %w");
  Tx view(this, *tx);
  auto r = fn(view);
  // Gathered session records go to the file only once fn has succeeded, and inside the same
  // transaction. If writing them fails, the error lands in r and takes the same rollback path as
  // an error from fn.
  if (r && !view.key_writes_->sessions.empty()) {
    r = KeyStore(this, *tx).WriteSessions(ctx, *view.key_writes_);
  }
  if (!r) {
    (void)(*tx)->Rollback();
    return std::move(r).error();
  }
  internal::KeyWrites& writes = *view.key_writes_;
  // Without key writes the key cache has nothing to learn, so staging is skipped.
  if (writes.empty()) {
    if (auto c = (*tx)->Commit(ctx); !c) return Wrap(c.error(), "store: commit: %w");
    return Ok();
  }
  // Stage must come before the commit, and Done must follow with the same ticket on both outcomes.
  // That is why the commit error is returned only after Done.
  const uint64_t ticket = key_cache_->Stage(writes);
  auto c = (*tx)->Commit(ctx);
  // When the commit failed, whether it reached the file is not known: the next reads go there.
  key_cache_->Done(writes, ticket, c.has_value());
  if (!c) return Wrap(c.error(), "store: commit: %w");
  return Ok();
}

// Lets a view run several statements as a unit whether it sits on the pool or on a Tx. Unlike InTx
// it does not touch the key cache.
Result<> DB::Atomic(const Context& ctx, const std::shared_ptr<Execer>& ex,
                    const std::function<Result<>(Execer&)>& fn) const {
  // Inside a caller's transaction an error from fn is returned without a rollback. Statements that
  // already ran stay pending, and the owner of the transaction decides what happens to them.
  if (ex->InTransaction()) return fn(*ex);
  auto tx = pool_->BeginTx(ctx);
  if (!tx) return Wrap(tx.error(), "store: begin: %w");
  auto r = fn(**tx);
  if (!r) {
    (void)(*tx)->Rollback();
    return std::move(r).error();
  }
  if (auto c = (*tx)->Commit(ctx); !c) return Wrap(c.error(), "store: commit: %w");
  return Ok();
}

// The last argument is true only for Tx::RestoredMessages, whose history records no backup frames.
History DB::Messages() const { return History(this, pool_, false); }
KeyStore DB::Keys() const { return KeyStore(this, pool_); }
Queue DB::Envelopes() const { return Queue(this, pool_); }
BackupOutbox DB::Backups() const { return BackupOutbox(this, pool_); }

History Tx::Messages() const { return History(db_, tx_, false); }
Tx::Tx(const DB* db, std::shared_ptr<SqlTx> tx)
    : db_(db), tx_(std::move(tx)), key_writes_(std::make_shared<internal::KeyWrites>()) {}

namespace {

// Savepoints end innermost first, and RELEASE and ROLLBACK TO name the innermost savepoint of a
// name: one name serves them all, and its three statements stay prepared.
constexpr std::string_view kBeginSavepoint = "SAVEPOINT step";
constexpr std::string_view kReleaseSavepoint = "RELEASE step";
constexpr std::string_view kRollBackToSavepoint = "ROLLBACK TO step";

}  // namespace

// Savepoints exist twice, in SQLite and as a mark in key_writes_, and both must open and end in
// step. With two nested savepoints there are two marks, and ending the inner one must leave the
// outer mark in place.
Result<Savepoint> Tx::BeginSavepoint(const Context& ctx) {
  if (auto r = tx_->ExecContext(ctx, kBeginSavepoint); !r) {
    return Wrap(r.error(), "store: savepoint: %w");
  }
  // Session writes wait in memory until InTx flushes them, so ROLLBACK TO alone could not undo
  // them. The mark is set only after the SQL succeeded, so a failed SAVEPOINT leaves no stray
  // mark.
  key_writes_->Mark();
  return Savepoint(tx_, key_writes_);
}

Savepoint::Savepoint(std::shared_ptr<SqlTx> tx, std::shared_ptr<internal::KeyWrites> key_writes)
    : tx_(std::move(tx)), key_writes_(std::move(key_writes)) {}

// Moving leaves other.tx_ null, so the destructor of the moved-from object does nothing and the
// savepoint is ended once.
Savepoint::Savepoint(Savepoint&& other) noexcept
    : tx_(std::move(other.tx_)), key_writes_(std::move(other.key_writes_)) {}

Savepoint::~Savepoint() {
  // Uses a background context so that a cancelled caller context does not prevent the rollback.
  // The result is dropped, as a destructor cannot return it.
  if (tx_) (void)Rollback(Context::Background());
}

Result<> Savepoint::Release(const Context& ctx) {
  if (!tx_) return Error("store: savepoint already ended");
  // tx_ is cleared before the statement runs, so the savepoint counts as ended even when the
  // release fails. A second call then gets the "already ended" error and the destructor does not
  // roll back again.
  auto tx = std::move(tx_);
  tx_.reset();
  if (auto r = tx->ExecContext(ctx, kReleaseSavepoint); !r) {
    // What is left of the transaction is not known: the caller rolls it back.
    key_writes_->RollBack();
    return Wrap(r.error(), "store: release savepoint: %w");
  }
  key_writes_->Release();
  return Ok();
}

Result<> Savepoint::Rollback(const Context& ctx) {
  if (!tx_) return Error("store: savepoint already ended");
  auto tx = std::move(tx_);
  tx_.reset();
  // The memory of the key stores is put back first: it must never keep a write the file lost.
  key_writes_->RollBack();
  if (auto r = tx->ExecContext(ctx, kRollBackToSavepoint); !r) {
    return Wrap(r.error(), "store: roll back to savepoint: %w");
  }
  // ROLLBACK TO undoes the changes but leaves the savepoint open. Since all savepoints share one
  // name, a leftover inner one would be hit by the next RELEASE meant for the savepoint around it.
  if (auto r = tx->ExecContext(ctx, kReleaseSavepoint); !r) {
    return Wrap(r.error(), "store: release savepoint: %w");
  }
  return Ok();
}

// Hands over the shared key_writes_, which the key store that DB::Keys makes over the pool does
// not get.
KeyStore Tx::Keys() const { return KeyStore(db_, tx_, key_writes_); }
Queue Tx::Envelopes() const { return Queue(db_, tx_); }
History Tx::RestoredMessages() const { return History(db_, tx_, true); }

// ---- Account --------------------------------------------------------------------------------

namespace internal {

// Builds the JSON text and wipes the readable copies of the device key on the way: the base64
// member of j and the dumped text. Each is wiped only after the next form has been made from it,
// and the result lives in a Secret.
Result<Secret> EncodeAccount(const Account& account) {
  json::OrderedJson j = json::OrderedJson::object();
  j["server_url"] = account.ServerURL;
  j["email"] = account.Email;
  j["user_id"] = account.UserID;
  j["device_id"] = account.DeviceID;
  j["device_key"] = Base64Encode(account.DeviceKey.view());
  std::string text = json::Dump(j);
  WipeString(j["device_key"].get_ref<std::string&>());
  Secret plain{std::span<const uint8_t>(AsBytes(text))};
  WipeString(text);
  return plain;
}

Result<Account> DecodeAccount(std::span<const uint8_t> text) {
  auto parsed = json::Parse(AsString(text));
  if (!parsed) return Wrap(parsed.error(), "store: parse account: %w");
  // The parsed text of the device key is wiped once decoded, whatever the outcome.
  struct WipeKeyText {
    // Refers to *parsed and is declared after it, so it is destroyed first, while the JSON still
    // exists. The type checks in the destructor matter because the text may parse to something
    // other than an object, or hold a device_key that is not a string.
    json::Json& j;
    ~WipeKeyText() {
      if (!j.is_object()) return;
      auto it = j.find("device_key");
      if (it != j.end() && it->is_string()) WipeString(it->get_ref<std::string&>());
    }
  } wipe_key_text{*parsed};
  json::Reader reader(*parsed);
  Account account;
  account.ServerURL = reader.String("server_url");
  account.Email = reader.String("email");
  account.UserID = reader.String("user_id");
  account.DeviceID = reader.Uint32("device_id");
  account.DeviceKey = Secret(reader.Base64("device_key"));
  // The field reads above do not report failures one by one. This single check covers them, so
  // account must not be used before it.
  if (auto r = reader.Err(); !r) return Wrap(r.error(), "store: parse account: %w");
  return account;
}

Result<backuppb::Frame> DecodeOutboxFrame(std::span<const uint8_t> record) {
  return backuppb::DecodeFrame(record);
}

}  // namespace internal

// An incomplete account, for example one with device id 0, is refused before anything is written.
// The upsert keeps a single account row, so saving again replaces the previous record.
Result<> DB::SaveAccount(const Context& ctx, const store::Account& account) const {
  if (!account.Valid()) return Error("store: account is incomplete");
  auto plain = internal::EncodeAccount(account);
  if (!plain) return std::move(plain).error();
  auto sealed = SealValue(plain->view(), labels::kAccount);
  if (!sealed) return std::move(sealed).error();
  auto r = pool_->ExecContext(ctx,
                              "INSERT INTO meta (key, value) VALUES (?, ?) "
                              "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                              {kAccountKey, *sealed});
  if (!r) return Wrap(r.error(), "store: save account: %w");
  return Ok();
}

// The type is written store::Account because inside DB the plain name means this method. No stored
// row gives nullopt, but a row that cannot be opened or parsed is an error.
Result<std::optional<store::Account>> DB::Account(const Context& ctx) const {
  auto sealed = Meta(ctx, kAccountKey);
  if (!sealed) return std::move(sealed).error();
  if (!sealed->has_value()) return std::optional<store::Account>();
  auto plain = OpenValue(**sealed, labels::kAccount);
  if (!plain) return std::move(plain).error();
  Secret text(std::move(*plain));
  auto account = internal::DecodeAccount(text.view());
  if (!account) return std::move(account).error();
  return std::optional<store::Account>(std::move(*account));
}

// Removes only the account row and succeeds when there is none. The salt and the wrapped key stay,
// so the database still opens with the same passphrase.
Result<> DB::ForgetAccount(const Context& ctx) const {
  auto r = pool_->ExecContext(ctx, "DELETE FROM meta WHERE key = ?", {kAccountKey});
  if (!r) return Wrap(r.error(), "store: forget account: %w");
  return Ok();
}

// ---- Channel preferences and markers --------------------------------------------------------

Result<std::set<std::string>> DB::MutedChannels(const Context& ctx) const {
  auto rows = pool_->QueryContext(ctx, "SELECT channel_id FROM channel_prefs WHERE muted = 1");
  if (!rows) return Wrap(rows.error(), "store: muted channels: %w");
  std::set<std::string> out;
  while (true) {
    auto more = rows->Next();
    if (!more) return Wrap(more.error(), "store: muted channels: %w");
    if (!*more) break;
    std::string id;
    if (auto r = rows->Scan(id); !r) return Wrap(r.error(), "store: muted channels: %w");
    out.insert(std::move(id));
  }
  return out;
}

// A channel without a row counts as not muted, so unmuting deletes the row instead of storing 0.
// Repeating either call changes nothing.
Result<> DB::SetChannelMuted(const Context& ctx, std::string_view channel_id, bool muted) const {
  if (channel_id.empty()) return Error("store: a channel id is required");
  if (muted) {
    auto r = pool_->ExecContext(ctx,
                                "INSERT INTO channel_prefs (channel_id, muted) VALUES (?, 1) "
                                "ON CONFLICT(channel_id) DO UPDATE SET muted = 1",
                                {channel_id});
    if (!r) return Wrap(r.error(), "store: mute channel: %w");
  } else {
    auto r =
        pool_->ExecContext(ctx, "DELETE FROM channel_prefs WHERE channel_id = ?", {channel_id});
    if (!r) return Wrap(r.error(), "store: unmute channel: %w");
  }
  return Ok();
}

// A missing marker and an empty one look the same to the caller. An empty name looks up "marker:",
// a key that SetMarker refuses to write.
Result<std::string> DB::Marker(const Context& ctx, std::string_view name) const {
  std::string key = std::string(kMarkerPrefix) + std::string(name);
  auto value = Meta(ctx, key);
  if (!value) return std::move(value).error();
  if (!value->has_value()) return std::string();
  return std::string(AsString(**value));
}

Result<> DB::SetMarker(const Context& ctx, std::string_view name, std::string_view value) const {
  if (name.empty()) return Error("store: a marker name is required");
  std::string key = std::string(kMarkerPrefix) + std::string(name);
  // Storing nothing for an empty value matches Marker, which returns "" for a missing row.
  // Clearing a marker that was never set succeeds.
  if (value.empty()) {
    auto r = pool_->ExecContext(ctx, "DELETE FROM meta WHERE key = ?", {key});
    if (!r) return Wrap(r.error(), "store: clear marker %s: %w", name);
    return Ok();
  }
  // The value goes in as plain bytes without SealValue, so markers must not carry secrets.
  auto r = pool_->ExecContext(ctx,
                              "INSERT INTO meta (key, value) VALUES (?, ?) "
                              "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                              {key, AsBytes(value)});
  if (!r) return Wrap(r.error(), "store: set marker %s: %w", name);
  return Ok();
}

}  // namespace vostrel::store
