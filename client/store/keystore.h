#pragma once
// The Signal protocol store of one account: this device's identity and registration id, peer
// identity keys (trusted on first use), sessions, and one-time, signed and Kyber pre-keys. Every
// key and record is sealed under a label naming it and its row. A view over the pool
// (DB::Keys) or over one transaction (Tx::Keys); it holds no state of its own. Sessions and peer
// identities are read through the database's memory of them (internal::KeyCache): a transaction's
// key stores see its own writes at once, everybody else once it has committed. Over a
// transaction, a stored session is sealed and written when the transaction commits, once per
// address (the last record), however often it was stored.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/result.h"
#include "client/crypto/crypto.h"
#include "client/store/db.h"
#include "client/store/sqldb.h"

namespace vostrel::store {

namespace internal {
struct KeyWrites;
}  // namespace internal

// No identity row is stored.
inline const Error ErrNoIdentity = Error::Sentinel("store: no identity key pair");

class KeyStore final : public crypto::Store {
 public:
  // crypto::Store.
  Result<Bytes> GetIdentity(const Context& ctx, const crypto::Address& address) override;
  Result<crypto::IdentityKeyPair> GetIdentityKeyPair(const Context& ctx) override;
  Result<uint32_t> GetLocalRegistrationID(const Context& ctx) override;
  Result<bool> IsTrustedIdentity(const Context& ctx, const crypto::Address& address,
                                 std::span<const uint8_t> identity_key,
                                 crypto::Direction direction) override;
  Result<Secret> LoadKyberPreKey(const Context& ctx, uint32_t id) override;
  Result<Secret> LoadPreKey(const Context& ctx, uint32_t id) override;
  Result<Secret> LoadSession(const Context& ctx, const crypto::Address& address) override;
  Result<Secret> LoadSignedPreKey(const Context& ctx, uint32_t id) override;
  // A Kyber pre-key known to be a one-time key is deleted once used; a last-resort key (or one
  // whose kind was never noted) is kept and marked used.
  Result<> MarkKyberPreKeyUsed(const Context& ctx, uint32_t id) override;
  Result<> RemovePreKey(const Context& ctx, uint32_t id) override;
  Result<bool> SaveIdentity(const Context& ctx, const crypto::Address& address,
                            std::span<const uint8_t> identity_key) override;
  Result<> StoreKyberPreKey(const Context& ctx, uint32_t id,
                            std::span<const uint8_t> record) override;
  Result<> StorePreKey(const Context& ctx, uint32_t id, std::span<const uint8_t> record) override;
  Result<> StoreSession(const Context& ctx, const crypto::Address& address,
                        std::span<const uint8_t> record) override;
  Result<> StoreSignedPreKey(const Context& ctx, uint32_t id,
                             std::span<const uint8_t> record) override;

  // Stores this device's identity key pair and registration id, replacing any earlier one.
  Result<> SetIdentity(const Context& ctx, const crypto::IdentityKeyPair& pair,
                       uint32_t registration_id);
  Result<bool> HasIdentity(const Context& ctx);
  // The number of one-time pre-keys stored.
  Result<int64_t> PreKeyCount(const Context& ctx);
  // Whether that Kyber pre-key is marked used; "store: no kyber prekey %d" when absent.
  Result<bool> KyberUsed(const Context& ctx, uint32_t id);
  // Notes which of the stored Kyber pre-keys are last-resort keys and which are one-time keys,
  // from the records a pre-key generation returned for publication. Call it before the keys
  // are published; keys whose kind is never noted are treated as last-resort (kept when used).
  Result<> NoteKyberPreKeyKinds(const Context& ctx, std::span<const crypto::KyberPreKey> keys);

 private:
  friend class DB;
  friend class Tx;
  KeyStore(const DB* db, std::shared_ptr<Execer> ex,
           std::shared_ptr<internal::KeyWrites> writes = nullptr)
      : db_(db), ex_(std::move(ex)), writes_(std::move(writes)) {}

  Result<Bytes> ReadIdentity(const Context& ctx, const crypto::Address& address);
  // Seals the session record and writes its row.
  Result<> WriteSession(const Context& ctx, const crypto::Address& address,
                        std::span<const uint8_t> record);
  // Writes the sessions a transaction stored (the last record of each address); run by
  // DB::InTx just before the commit.
  Result<> WriteSessions(const Context& ctx, const internal::KeyWrites& writes);
  Result<Secret> ReadSession(const Context& ctx, const crypto::Address& address);
  // Runs `write`, the statement that stores the session or the identity of `address` given,
  // keeping the database's memory of them in step (taking them over): at once for the
  // transaction's own reads, when it commits for everybody else.
  Result<> Write(const crypto::Address& address, Secret* session, Bytes* identity,
                 const std::function<Result<>()>& write);

  Result<Secret> LoadKey(const Context& ctx, std::string_view table, std::string_view kind,
                         uint32_t id);
  Result<> StoreKey(const Context& ctx, std::string_view table, std::string_view kind, uint32_t id,
                    std::span<const uint8_t> record);

  const DB* db_;
  std::shared_ptr<Execer> ex_;
  // Over a transaction only: what it wrote, which the database's memory takes at its commit.
  std::shared_ptr<internal::KeyWrites> writes_;
};

// Runs fn in one transaction of db (DB::InTx) with the key store over that transaction: what a
// Signal engine over db's key store is given to run each of its calls in, so that the write
// lock is taken before the engine's own lock.
Result<> InKeyStoreTx(const DB& db, const Context& ctx,
                      const std::function<Result<>(crypto::Store&)>& fn);

// InKeyStoreTx bound to db, in the shape of the Signal engine's transaction runner. db must
// outlive the engine that is given it.
std::function<Result<>(const Context&, const std::function<Result<>(crypto::Store&)>&)>
KeyStoreTransactor(const DB& db);

}  // namespace vostrel::store
