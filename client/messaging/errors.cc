// Error records of the messaging engine and the store watch used while decrypting.
#include "base/format.h"
#include "client/crypto/crypto.h"
#include "client/messaging/internal.h"
#include "client/messaging/messaging.h"
#include "client/store/sqldb.h"

namespace vostrel::messaging {

// Builds the errors that tell a faulty message from a failing store, and forwards key-store calls
// while noting which of the two happened. Records travel as details inside an error chain, so
// callers find them by type and still reach the causes. During a decryption the watch wraps the
// transaction's key store; afterwards its noted failure is consulted first, then its untrusted
// key, and the result decides between retrying, holding and dead-lettering the envelope.
std::string UndecryptableError::Text() const {
  return Sprintf("messaging: undecryptable from %s.%d: %v", From.UserID, From.DeviceID,
                 Reason.Text());
}

Error UndecryptableError::ToError() const {
  return internal::ErrorWithDetail(*this, Text(), {Reason});
}

std::string PartialDeliveryError::Text() const {
  return Sprintf("messaging: send to channel %s reached %d of %d devices: %v", ChannelID.String(),
                 Delivered, Total, Err.Text());
}

Error PartialDeliveryError::ToError() const {
  return internal::ErrorWithDetail(*this, Text(), {Err});
}

namespace internal {

// The original error is kept both in the detail and as a cause: Refuse reads the detail to pick
// hold or dead letter, while OpenRun only tests that the detail is present.
Error DecryptError(const Error& err) {
  return ErrorWithDetail(DecryptFailure{err}, err.Text(), {err});
}

// Matches anywhere in the chain. A storage error kind left out here would count as the message's
// own fault and turn a retryable envelope into a dead letter.
bool IsStoreFailure(const Error& err) {
  return As<store::SqliteError>(err) != nullptr || Is(err, store::ErrDBClosed) ||
         Is(err, store::ErrTxDone) || Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded) ||
         Is(err, crypto::ErrEngineClosed);
}

Error IdentityChangedError(const crypto::Address& peer, const Bytes& identity_key,
                           const Error& cause) {
  // ErrIdentityChanged in the causes is what makes Refuse hold the envelope.
  return ErrorWithDetail(IdentityChanged{peer, identity_key}, cause.Text(),
                         {ErrIdentityChanged, cause});
}

Result<Bytes> WatchedStore::GetIdentity(const Context& ctx, const crypto::Address& address) {
  return Note(inner_->GetIdentity(ctx, address));
}
Result<crypto::IdentityKeyPair> WatchedStore::GetIdentityKeyPair(const Context& ctx) {
  return Note(inner_->GetIdentityKeyPair(ctx));
}
Result<uint32_t> WatchedStore::GetLocalRegistrationID(const Context& ctx) {
  return Note(inner_->GetLocalRegistrationID(ctx));
}
Result<bool> WatchedStore::IsTrustedIdentity(const Context& ctx, const crypto::Address& address,
                                             std::span<const uint8_t> identity_key,
                                             crypto::Direction direction) {
  auto r = Note(inner_->IsTrustedIdentity(ctx, address, identity_key, direction));
  // Only a successful answer of false counts; a failed lookup says nothing about trust. The key
  // bytes are copied because the span is only borrowed, and emplace replaces an earlier entry, so
  // the last rejected key wins.
  if (r && !*r) untrusted_.emplace(address, Bytes(identity_key.begin(), identity_key.end()));
  return r;
}
Result<Secret> WatchedStore::LoadKyberPreKey(const Context& ctx, uint32_t id) {
  return Note(inner_->LoadKyberPreKey(ctx, id));
}
Result<Secret> WatchedStore::LoadPreKey(const Context& ctx, uint32_t id) {
  return Note(inner_->LoadPreKey(ctx, id));
}
Result<Secret> WatchedStore::LoadSession(const Context& ctx, const crypto::Address& address) {
  // An error that IsStoreFailure does not recognise passes through unnoted, leaving the
  // decryption's own error to decide.
  return Note(inner_->LoadSession(ctx, address));
}
Result<Secret> WatchedStore::LoadSignedPreKey(const Context& ctx, uint32_t id) {
  return Note(inner_->LoadSignedPreKey(ctx, id));
}
Result<> WatchedStore::MarkKyberPreKeyUsed(const Context& ctx, uint32_t id) {
  return Note(inner_->MarkKyberPreKeyUsed(ctx, id));
}
Result<> WatchedStore::RemovePreKey(const Context& ctx, uint32_t id) {
  // In a drain run this acts inside the entry's savepoint, so a failed decryption's rollback
  // restores the key.
  return Note(inner_->RemovePreKey(ctx, id));
}
Result<bool> WatchedStore::SaveIdentity(const Context& ctx, const crypto::Address& address,
                                        std::span<const uint8_t> identity_key) {
  return Note(inner_->SaveIdentity(ctx, address, identity_key));
}
Result<> WatchedStore::StoreKyberPreKey(const Context& ctx, uint32_t id,
                                        std::span<const uint8_t> record) {
  return Note(inner_->StoreKyberPreKey(ctx, id, record));
}
Result<> WatchedStore::StorePreKey(const Context& ctx, uint32_t id,
                                   std::span<const uint8_t> record) {
  return Note(inner_->StorePreKey(ctx, id, record));
}
Result<> WatchedStore::StoreSession(const Context& ctx, const crypto::Address& address,
                                    std::span<const uint8_t> record) {
  // A failed write is remembered here even if the engine reports it as some other error, so the
  // run is retried.
  return Note(inner_->StoreSession(ctx, address, record));
}
Result<> WatchedStore::StoreSignedPreKey(const Context& ctx, uint32_t id,
                                         std::span<const uint8_t> record) {
  return Note(inner_->StoreSignedPreKey(ctx, id, record));
}

}  // namespace internal
}  // namespace vostrel::messaging
