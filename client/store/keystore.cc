/*
 * Keeps one account's key material in sealed rows and hands it back opened. Sessions and peer
 * identities are read through ReadThrough: the transaction's own writes, then the shared cache,
 * then the file. Changes to them go through Write, which either notes the value in the open
 * transaction's KeyWrites or stages the cache around a statement that commits alone. A session
 * stored in a transaction skips Write and waits for WriteSessions. Pre-keys and this device's own
 * identity bypass the cache and go straight to their tables, so they need none of that ordering.
 */
#include "client/store/keystore.h"

#include <charconv>

#include "base/format.h"
#include "client/store/keycache.h"
#include "client/store/labels.h"

namespace vostrel::store {

namespace {

// "<word>:<user>.<device>", put together by hand: it is built for every session and identity
// sealed or opened, and the formatter costs several times the concatenation.
std::string AddressLabel(std::string_view word, const crypto::Address& a) {
  // to_chars writes no terminating zero, so `end` is what bounds the digits. A device id of
  // 4000000000 takes ten of the sixteen bytes.
  char device[16];
  const auto end = std::to_chars(device, device + sizeof device, a.DeviceID).ptr;
  std::string label;
  // The 2 is for the colon and the dot. The word "session", a 36-character user id and device 1
  // reserve 7 + 36 + 1 + 2 = 46 bytes, exactly the label's length, so the appends do not
  // reallocate.
  label.reserve(word.size() + a.UserID.size() + static_cast<size_t>(end - device) + 2);
  label.append(word).append(1, ':').append(a.UserID).append(1, '.').append(device, end);
  return label;
}

// Kind and id are both in the label, so a record copied to another id's row, or to the same id of
// another kind, fails to open. Rows already stored depend on this text: a changed format would
// leave them unreadable.
std::string KeyLabel(std::string_view kind, uint32_t id) { return Sprintf("%s:%d", kind, id); }

// A peer's session or identity as this view sees it: the open transaction's own write first, then
// the database's memory of keys, then `read` from the file. What the file held is remembered,
// unless a write came in after the read began. `kept` and `fill` pick the kind in the cache.
template <typename Written, typename Kept, typename Fill, typename Read>
auto ReadThrough(const Written* written, internal::KeyCache& cache, Kept kept, Fill fill,
                 const crypto::Address& address, const Read& read) -> decltype(read()) {
  // Null for a view over the pool. In a transaction this lookup must come before the cache, which
  // holds committed values and would hand back the record from before the transaction's own write.
  // The value is copied out, since the entry is still needed at the commit.
  if (written != nullptr) {
    auto it = written->find(address);
    if (it != written->end()) return it->second;
  }
  // The cache returns its own copy in the optional, so moving out of it leaves the cached entry
  // intact.
  if (auto found = (cache.*kept)(address)) return std::move(*found);
  // Must be taken before the read starts. If it is 7 here and another writer moves it to 8 while
  // the row is being read, the fill below arrives with 7 and is refused. Taken after the read, it
  // would be 8 and could put the old row back into memory.
  const uint64_t generation = cache.Generation();
  auto r = read();
  if (!r) return r;
  // Empty stands for "no row" and is not remembered, so an address without a row is looked up in
  // the file again each time.
  if (!r->empty()) (cache.*fill)(generation, address, *r);
  return r;
}

}  // namespace

// ---- This device's identity -----------------------------------------------------------------

Result<> KeyStore::SetIdentity(const Context& ctx, const crypto::IdentityKeyPair& pair,
                               uint32_t registration_id) {
  // Both halves are sealed before the statement runs, so a failure to seal leaves the earlier
  // identity in place. Their labels differ, which keeps one from being opened as the other.
  auto pub = db_->SealValue(pair.PublicKey, labels::kIdentityPublic);
  if (!pub) return std::move(pub).error();
  auto priv = db_->SealValue(pair.PrivateKey.view(), labels::kIdentityPrivate);
  if (!priv) return std::move(priv).error();
  // The row id is fixed at 1, so a second call replaces the first. One statement sets all three
  // columns, so a new key pair cannot end up beside an old registration id.
  auto r = ex_->ExecContext(
      ctx,
      "INSERT INTO identity (id, public_key, private_key, registration_id) VALUES (1, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET public_key = excluded.public_key, "
      "private_key = excluded.private_key, registration_id = excluded.registration_id",
      {*pub, *priv, registration_id});
  if (!r) return Wrap(r.error(), "store: set identity: %w");
  return Ok();
}

Result<bool> KeyStore::HasIdentity(const Context& ctx) {
  int64_t n = 0;
  // Counts the row without opening it: true says that an identity is stored, not that its keys can
  // be unsealed.
  auto r = ex_->QueryRowContext(ctx, "SELECT COUNT(*) FROM identity WHERE id = 1").Scan(n);
  if (!r) return Wrap(r.error(), "store: has identity: %w");
  return n > 0;
}

Result<crypto::IdentityKeyPair> KeyStore::GetIdentityKeyPair(const Context& ctx) {
  Bytes pub, priv;
  auto r = ex_->QueryRowContext(ctx, "SELECT public_key, private_key FROM identity WHERE id = 1")
               .Scan(pub, priv);
  if (!r) {
    // Absence gets its own sentinel, so that a caller can tell a device not yet set up from a
    // failing query by using Is.
    if (Is(r.error(), ErrNoRows)) return ErrNoIdentity;
    return Wrap(r.error(), "store: identity: %w");
  }
  auto pub_plain = db_->OpenValue(pub, labels::kIdentityPublic);
  if (!pub_plain) return std::move(pub_plain).error();
  auto priv_plain = db_->OpenSecretValue(priv, labels::kIdentityPrivate);
  if (!priv_plain) return std::move(priv_plain).error();
  crypto::IdentityKeyPair pair;
  pair.PublicKey = std::move(*pub_plain);
  pair.PrivateKey = std::move(*priv_plain);
  return pair;
}

Result<uint32_t> KeyStore::GetLocalRegistrationID(const Context& ctx) {
  // Read as 64 bits because ids may exceed a signed 32-bit integer, such as 4000000000.
  // SetIdentity takes a uint32_t, so the cast back below loses nothing of what it stored.
  int64_t id = 0;
  auto r = ex_->QueryRowContext(ctx, "SELECT registration_id FROM identity WHERE id = 1").Scan(id);
  if (!r) {
    if (Is(r.error(), ErrNoRows)) return ErrNoIdentity;
    return Wrap(r.error(), "store: registration id: %w");
  }
  return static_cast<uint32_t>(id);
}

// ---- Peer identities ------------------------------------------------------------------------

Result<> KeyStore::Write(const crypto::Address& address, Secret* session, Bytes* identity,
                         const std::function<Result<>()>& write) {
  // Inside a transaction the shared cache is left alone, as the write may still be rolled back.
  // The value is noted after the statement succeeds, so a failed one does not show up in the
  // transaction's later reads.
  if (writes_) {
    VOSTREL_RETURN_IF_ERROR(write());
    if (session != nullptr) writes_->PutSession(address, std::move(*session));
    if (identity != nullptr) writes_->PutIdentity(address, std::move(*identity));
    return Ok();
  }
  internal::KeyWrites one;  // a statement that commits on its own
  if (session != nullptr) one.sessions.emplace(address, std::move(*session));
  if (identity != nullptr) one.identities.emplace(address, std::move(*identity));
  // Staging comes before the statement because that statement is its own commit: another thread
  // could otherwise read the old value from memory once the row has changed. The values have
  // already been moved into `one`, so `write` must not use the caller's `session` or `identity`
  // objects.
  const uint64_t ticket = db_->key_cache_->Stage(one);
  auto r = write();
  // Runs after a failure too. Skipping it would leave the addresses hidden and the staged count
  // raised, and fills from reads would stay blocked.
  db_->key_cache_->Done(one, ticket, r.has_value());
  return r;
}

Result<Bytes> KeyStore::GetIdentity(const Context& ctx, const crypto::Address& address) {
  // A null first argument tells ReadThrough that there is no transaction whose writes come first.
  return ReadThrough(writes_ ? &writes_->identities : nullptr, *db_->key_cache_,
                     &internal::KeyCache::Identity, &internal::KeyCache::FillIdentity, address,
                     [&] { return ReadIdentity(ctx, address); });
}

Result<Bytes> KeyStore::ReadIdentity(const Context& ctx, const crypto::Address& address) {
  Bytes sealed;
  auto r =
      ex_->QueryRowContext(
             ctx, "SELECT identity_key FROM peer_identities WHERE user_id = ? AND device_id = ?",
             {address.UserID, address.DeviceID})
          .Scan(sealed);
  if (!r) {
    // No row is an ordinary answer, given as empty bytes. SaveIdentity and IsTrustedIdentity both
    // take empty to mean a peer not seen before.
    if (Is(r.error(), ErrNoRows)) return Bytes();
    return Wrap(r.error(), "store: get identity: %w");
  }
  // The label carries user and device, so a row copied from another device gives an error here. It
  // must not turn into empty bytes, which would make IsTrustedIdentity accept whatever key is
  // offered.
  return db_->OpenValue(sealed, AddressLabel(labels::kPeerIdentity, address));
}

Result<bool> KeyStore::SaveIdentity(const Context& ctx, const crypto::Address& address,
                                    std::span<const uint8_t> identity_key) {
  // The old key decides both whether to write and what to return. Saving k1, k1, k2 for a new
  // address returns false, false, true, and the second call writes nothing. A differing key is
  // replaced without asking IsTrustedIdentity; that decision belongs to the caller.
  auto existing = GetIdentity(ctx, address);
  if (!existing) return std::move(existing).error();
  // The same key again (every message to a known device saves it) changes nothing: no new
  // seal and no write.
  if (!existing->empty() &&
      std::equal(existing->begin(), existing->end(), identity_key.begin(), identity_key.end())) {
    return false;
  }
  auto sealed = db_->SealValue(identity_key, AddressLabel(labels::kPeerIdentity, address));
  if (!sealed) return std::move(sealed).error();
  // Write moves its value away, so it gets a copy of its own; the caller's span is left untouched.
  Bytes saved(identity_key.begin(), identity_key.end());
  auto written = Write(address, nullptr, &saved, [&]() -> Result<> {
    auto r = ex_->ExecContext(
        ctx,
        "INSERT INTO peer_identities (user_id, device_id, identity_key, updated_at) "
        "VALUES (?, ?, ?, ?) ON CONFLICT(user_id, device_id) DO UPDATE SET "
        "identity_key = excluded.identity_key, updated_at = excluded.updated_at",
        {address.UserID, address.DeviceID, *sealed, UnixMillis(db_->Now())});
    if (!r) return Wrap(r.error(), "store: save identity: %w");
    return Ok();
  });
  if (!written) return std::move(written).error();
  return !existing->empty() &&
         !std::equal(existing->begin(), existing->end(), identity_key.begin(), identity_key.end());
}

Result<bool> KeyStore::IsTrustedIdentity(const Context& ctx, const crypto::Address& address,
                                         std::span<const uint8_t> identity_key,
                                         crypto::Direction /*direction*/) {
  auto existing = GetIdentity(ctx, address);
  if (!existing) return std::move(existing).error();
  // First contact: any key is accepted, but nothing is stored until SaveIdentity is called. Read
  // errors have returned above and so do not count as first contact.
  if (existing->empty()) return true;
  return std::equal(existing->begin(), existing->end(), identity_key.begin(), identity_key.end());
}

// ---- Sessions -------------------------------------------------------------------------------

Result<Secret> KeyStore::LoadSession(const Context& ctx, const crypto::Address& address) {
  return ReadThrough(writes_ ? &writes_->sessions : nullptr, *db_->key_cache_,
                     &internal::KeyCache::Session, &internal::KeyCache::FillSession, address,
                     [&] { return ReadSession(ctx, address); });
}

Result<Secret> KeyStore::ReadSession(const Context& ctx, const crypto::Address& address) {
  Bytes sealed;
  auto r =
      ex_->QueryRowContext(ctx, "SELECT record FROM sessions WHERE user_id = ? AND device_id = ?",
                           {address.UserID, address.DeviceID})
          .Scan(sealed);
  if (!r) {
    // A peer without a session gives an empty Secret, not an error, unlike a missing pre-key in
    // LoadKey.
    if (Is(r.error(), ErrNoRows)) return Secret();
    return Wrap(r.error(), "store: load session: %w");
  }
  return db_->OpenSecretValue(sealed, AddressLabel(labels::kSession, address));
}

Result<> KeyStore::StoreSession(const Context& ctx, const crypto::Address& address,
                                std::span<const uint8_t> record) {
  if (writes_) {
    // In a transaction the record waits in it and only the last one of each address is sealed
    // and written, just before the commit (WriteSessions): several messages of one peer in one
    // transaction write its row once.
    writes_->PutSession(address, Secret(record));
    // Nothing has been sealed or written yet, so success here means that the record is queued. A
    // sealing or database error shows up when the transaction commits.
    return Ok();
  }
  // Two sources on purpose: `stored` is moved into the cache's hands before the statement runs, so
  // the lambda seals from the caller's `record`, which stays valid throughout the call.
  Secret stored(record);
  return Write(address, &stored, nullptr,
               [&]() -> Result<> { return WriteSession(ctx, address, record); });
}

Result<> KeyStore::WriteSession(const Context& ctx, const crypto::Address& address,
                                std::span<const uint8_t> record) {
  auto sealed = db_->SealValue(record, AddressLabel(labels::kSession, address));
  if (!sealed) return std::move(sealed).error();
  auto r = ex_->ExecContext(
      ctx,
      "INSERT INTO sessions (user_id, device_id, record, updated_at) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(user_id, device_id) DO UPDATE SET record = excluded.record, "
      "updated_at = excluded.updated_at",
      {address.UserID, address.DeviceID, *sealed, UnixMillis(db_->Now())});
  if (!r) return Wrap(r.error(), "store: store session: %w");
  return Ok();
}

Result<> KeyStore::WriteSessions(const Context& ctx, const internal::KeyWrites& writes) {
  // Calls WriteSession directly, not Write: these records are already in the transaction's
  // KeyWrites. The first failure stops the loop with earlier rows written, so the caller has to
  // roll the transaction back.
  for (const auto& [address, record] : writes.sessions) {
    VOSTREL_RETURN_IF_ERROR(WriteSession(ctx, address, record.view()));
  }
  return Ok();
}

// ---- Pre-keys -------------------------------------------------------------------------------

Result<Secret> KeyStore::LoadKey(const Context& ctx, std::string_view table, std::string_view kind,
                                 uint32_t id) {
  Bytes sealed;
  // A table name cannot be a bound parameter, so it is formatted into the SQL. The callers below
  // pass fixed literals; text from outside must not reach `table`. The id is bound as usual.
  std::string sql = Sprintf("SELECT record FROM %s WHERE id = ?", table);
  auto r = ex_->QueryRowContext(ctx, sql, {id}).Scan(sealed);
  if (!r) {
    if (Is(r.error(), ErrNoRows)) return Error(Sprintf("store: no %s %d", kind, id));
    return Wrap(r.error(), "store: load %s %d: %w", kind, id);
  }
  return db_->OpenSecretValue(sealed, KeyLabel(kind, id));
}

Result<> KeyStore::StoreKey(const Context& ctx, std::string_view table, std::string_view kind,
                            uint32_t id, std::span<const uint8_t> record) {
  auto sealed = db_->SealValue(record, KeyLabel(kind, id));
  if (!sealed) return std::move(sealed).error();
  // A placeholder to give `r` a value; both branches below overwrite it.
  Result<ExecResult> r = Error("unreached");
  if (table == "prekeys") {
    r = ex_->ExecContext(ctx,
                         "INSERT INTO prekeys (id, record) VALUES (?, ?) "
                         "ON CONFLICT(id) DO UPDATE SET record = excluded.record",
                         {id, *sealed});
  } else {
    // These tables also have created_at, which prekeys lacks. On a conflict just the record
    // changes: a key stored again ten seconds later keeps its first created_at, and a Kyber key
    // keeps its used mark.
    std::string sql = Sprintf(
        "INSERT INTO %s (id, record, created_at) VALUES (?, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET record = excluded.record",
        table);
    r = ex_->ExecContext(ctx, sql, {id, *sealed, UnixMillis(db_->Now())});
  }
  if (!r) return Wrap(r.error(), "store: store %s %d: %w", kind, id);
  return Ok();
}

Result<Secret> KeyStore::LoadPreKey(const Context& ctx, uint32_t id) {
  // The table and the label kind must stay paired as in these wrappers, and the same way for load
  // and store; a record sealed under one kind does not open under another.
  return LoadKey(ctx, "prekeys", labels::kPreKey, id);
}
Result<> KeyStore::StorePreKey(const Context& ctx, uint32_t id, std::span<const uint8_t> record) {
  return StoreKey(ctx, "prekeys", labels::kPreKey, id, record);
}
Result<Secret> KeyStore::LoadSignedPreKey(const Context& ctx, uint32_t id) {
  return LoadKey(ctx, "signed_prekeys", labels::kSignedPreKey, id);
}
Result<> KeyStore::StoreSignedPreKey(const Context& ctx, uint32_t id,
                                     std::span<const uint8_t> record) {
  return StoreKey(ctx, "signed_prekeys", labels::kSignedPreKey, id, record);
}
Result<Secret> KeyStore::LoadKyberPreKey(const Context& ctx, uint32_t id) {
  return LoadKey(ctx, "kyber_prekeys", labels::kKyberPreKey, id);
}
Result<> KeyStore::StoreKyberPreKey(const Context& ctx, uint32_t id,
                                    std::span<const uint8_t> record) {
  return StoreKey(ctx, "kyber_prekeys", labels::kKyberPreKey, id, record);
}

Result<> KeyStore::RemovePreKey(const Context& ctx, uint32_t id) {
  // Removing an id that is not there succeeds, so the call can be repeated.
  auto r = ex_->ExecContext(ctx, "DELETE FROM prekeys WHERE id = ?", {id});
  if (!r) return Wrap(r.error(), "store: remove prekey %d: %w", id);
  return Ok();
}

Result<> KeyStore::MarkKyberPreKeyUsed(const Context& ctx, uint32_t id) {
  // A one-time Kyber pre-key must not serve a second session: it goes once used. A last-resort
  // key stays (peers are handed it while no one-time key is left), as does one whose kind was
  // never noted, since deleting a last-resort key would make every later session with it fail.
  auto removed =
      ex_->ExecContext(ctx, "DELETE FROM kyber_prekeys WHERE id = ? AND last_resort = 0", {id});
  if (!removed) return Wrap(removed.error(), "store: mark kyber prekey %d used: %w", id);
  // A deleted row leaves nothing to mark. Zero rows means the key is kept or the id is absent.
  if (removed->rows_affected > 0) return Ok();
  // For an absent id this changes no row and still succeeds, so marking a one-time key twice is no
  // error: the first call deletes it, the second ends here.
  auto r = ex_->ExecContext(ctx, "UPDATE kyber_prekeys SET used = 1 WHERE id = ?", {id});
  if (!r) return Wrap(r.error(), "store: mark kyber prekey %d used: %w", id);
  return Ok();
}

Result<int64_t> KeyStore::PreKeyCount(const Context& ctx) {
  int64_t n = 0;
  auto r = ex_->QueryRowContext(ctx, "SELECT COUNT(*) FROM prekeys").Scan(n);
  if (!r) return Wrap(r.error(), "store: prekey count: %w");
  return n;
}

Result<bool> KeyStore::KyberUsed(const Context& ctx, uint32_t id) {
  int64_t used = 0;
  auto r =
      ex_->QueryRowContext(ctx, "SELECT used FROM kyber_prekeys WHERE id = ?", {id}).Scan(used);
  if (!r) {
    // A one-time key that was used has been deleted, so it gives this error and not true; true is
    // for keys that were kept.
    if (Is(r.error(), ErrNoRows)) return Error(Sprintf("store: no kyber prekey %d", id));
    return Wrap(r.error(), "store: kyber used: %w");
  }
  return used == 1;
}

Result<> KeyStore::NoteKyberPreKeyKinds(const Context& ctx,
                                        std::span<const crypto::KyberPreKey> keys) {
  if (keys.empty()) return Ok();
  // The updates go through the `ex` handed in, not `ex_`, which may be the pool, where each
  // statement would commit on its own.
  return db_->Atomic(ctx, ex_, [&](Execer& ex) -> Result<> {
    for (const auto& key : keys) {
      // An update alone: an id with no stored row is passed over silently, so the keys have to be
      // stored before their kinds are noted.
      auto r = ex.ExecContext(ctx, "UPDATE kyber_prekeys SET last_resort = ? WHERE id = ?",
                              {key.LastResort, key.ID});
      if (!r) return Wrap(r.error(), "store: note kyber prekey %d: %w", key.ID);
    }
    return Ok();
  });
}

Result<> InKeyStoreTx(const DB& db, const Context& ctx,
                      const std::function<Result<>(crypto::Store&)>& fn) {
  // The key store lives in this lambda, so `fn` must not keep the reference after it returns. An
  // error from `fn` is passed on to InTx, which rolls the transaction back.
  return db.InTx(ctx, [&](Tx& tx) {
    KeyStore keys = tx.Keys();
    return fn(keys);
  });
}

std::function<Result<>(const Context&, const std::function<Result<>(crypto::Store&)>&)>
KeyStoreTransactor(const DB& db) {
  // The returned function copies this pointer, not the database, and starts a new transaction on
  // each call with the context given to that call.
  const DB* bound = &db;
  return [bound](const Context& ctx, const std::function<Result<>(crypto::Store&)>& fn) {
    return InKeyStoreTx(*bound, ctx, fn);
  };
}

}  // namespace vostrel::store
