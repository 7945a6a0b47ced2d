#pragma once
// Helpers shared by the engine's translation units and its tests.

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "client/crypto/crypto.h"
#include "client/messaging/messaging.h"

namespace vostrel::messaging::internal {

// An error with this text whose chain holds `detail` (found with As<T>) and the causes (found
// with Is and As).
template <typename T>
Error ErrorWithDetail(T detail, std::string text, std::vector<Error> causes) {
  Error carrier = Error::WithDetail(std::move(detail), text);
  causes.insert(causes.begin(), std::move(carrier));
  return Error::Wrapping(std::move(text), std::move(causes));
}

// Marks a failure that lies in the message itself (as opposed to the store, the transaction or
// the engine's state): the envelope becomes a dead letter with `err` as its reason.
struct DecryptFailure {
  Error err;
};
Error DecryptError(const Error& err);

// A failure of the database or of the run itself (SQLite errors, a closed pool or transaction,
// the end of the context, a closed engine): never a reason to give up on a message.
bool IsStoreFailure(const Error& err);

// `cause` (text unchanged) marked as an identity change of `peer` to `identity_key`.
Error IdentityChangedError(const crypto::Address& peer, const Bytes& identity_key,
                           const Error& cause);

// A crypto::Store that passes every call on to another one and notes what the caller needs to
// tell a bad message from a failing store: the first store failure and the last identity key
// that was not trusted.
class WatchedStore final : public crypto::Store {
 public:
  explicit WatchedStore(crypto::Store* inner) : inner_(inner) {}

  const std::optional<Error>& failure() const { return failure_; }
  const std::optional<std::pair<crypto::Address, Bytes>>& untrusted() const { return untrusted_; }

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

 private:
  template <typename R>
  R Note(R r) {
    if (!r && !failure_ && IsStoreFailure(r.error())) failure_ = r.error();
    return r;
  }

  crypto::Store* inner_;
  std::optional<Error> failure_;
  std::optional<std::pair<crypto::Address, Bytes>> untrusted_;
};

}  // namespace vostrel::messaging::internal
