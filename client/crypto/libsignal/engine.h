#pragma once
// The account's Signal protocol engine over the libsignal-shaped C interface of sigproto.
//
// The engine keeps no protocol state of its own: every session, identity and pre-key lives in
// the account's key store (crypto::Store). During a library call sigproto reaches that store
// through five records of store callbacks; the engine hands them out fresh for each call and
// finds the store and context of the call in progress through a process-wide call table keyed
// by the engine's handle.
//
// Locks: each engine holds its own mutex across a whole library call (callbacks included);
// the call table has one process-wide mutex taken only for single map operations, always after
// an engine mutex. A database behind the store has a write lock of its own: a caller of
// DecryptWith takes it (by beginning its transaction) before the engine's mutex, so with
// Options::transact set the engine takes it in that same order for every call on its own store.
// Without it, a call on the own store takes the engine's mutex first and the write lock at its
// first write, and would wait on a DecryptWith caller that waits on it. Operations that open a call
// frame (GeneratePreKeys, ProcessPreKeyBundle, Encrypt, Decrypt, DecryptWith) fail once the engine
// is closed; the others keep working.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/random.h"
#include "base/result.h"
#include "client/crypto/crypto.h"

namespace vostrel::libsignal {

// A framed operation on a closed engine (defined in the crypto vocabulary, so that callers
// need not depend on the engine to test for it).
using crypto::ErrEngineClosed;

// Runs `fn` in one transaction of the database behind the engine's own store, with a store over
// that transaction; the transaction takes the database's write lock when it begins. fn's error
// comes back unchanged after a rollback.
using Transactor =
    std::function<Result<>(const Context&, const std::function<Result<>(crypto::Store&)>&)>;

// Injectable sources and the transaction runner; zero values take the defaults.
struct Options {
  // Registration and pre-key ids. DefaultPrng() when null.
  Prng* prng = nullptr;
  // The creation times of pre-key records and the "now" handed to the library. RealClock()
  // when null.
  Clock* clock = nullptr;
  // When set, GeneratePreKeys, ProcessPreKeyBundle, Encrypt and Decrypt each run in one
  // transaction of the own store's database (through this runner, against the store it hands
  // over): all that the call writes commits together, and the write lock is taken before the
  // engine's mutex. Set it whenever the own store is a database that callers of DecryptWith
  // also write to.
  Transactor transact{};
};

namespace internal {
struct EngineAccess;
class Frame;
}  // namespace internal

class Engine final : public crypto::TxEngine {
 public:
  // Makes an open engine over `store` for this device. Errors: "libsignal: store is required",
  // "libsignal: self address is required" (empty user id or device 0),
  // "libsignal: could not allocate callback context".
  static Result<std::unique_ptr<Engine>> New(std::shared_ptr<crypto::Store> store,
                                             const crypto::Address& self,
                                             const Options& options = {});
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Idempotent; waits for a call in progress. Always succeeds.
  Result<> Close(const Context& ctx) override;

  // Sessions, encryption and decryption.
  Result<Bytes> Decrypt(const Context& ctx, const crypto::Address& sender,
                        const crypto::Message& message) override;
  // As Decrypt, against `store` (a view over the caller's transaction). Error for a null store:
  // "libsignal: DecryptWith needs a store".
  Result<Bytes> DecryptWith(const Context& ctx, crypto::Store* store, const crypto::Address& sender,
                            const crypto::Message& message) override;
  Result<crypto::Message> Encrypt(const Context& ctx, const crypto::Address& recipient,
                                  std::span<const uint8_t> plaintext) override;
  // As Encrypt, against `store` (a view over the caller's transaction). Error for a null store:
  // "libsignal: EncryptWith needs a store".
  Result<crypto::Message> EncryptWith(const Context& ctx, crypto::Store* store,
                                      const crypto::Address& recipient,
                                      std::span<const uint8_t> plaintext) override;
  // Reads the engine's own store; takes no lock and works on a closed engine.
  Result<bool> HasSession(const Context& ctx, const crypto::Address& address) override;
  Result<> ProcessPreKeyBundle(const Context& ctx, const crypto::Address& peer,
                               const crypto::PreKeyBundle& bundle) override;

  // Identity, pre-keys and signatures.
  //
  // Ids are drawn from 1 to 16777215 and redrawn while the key store (or the same generation)
  // already holds a key of that kind under the id, so a published key is never overwritten.
  Result<crypto::PublishedPreKeys> GeneratePreKeys(const Context& ctx, int one_time_count,
                                                   int kyber_count) override;
  Result<Bytes> Identity(const Context& ctx) override;
  Result<uint32_t> RegistrationID(const Context& ctx) override;
  Result<Bytes> SignWithIdentity(const Context& ctx, std::span<const uint8_t> message) override;
  // Never an error: an empty argument, an unreadable key or a library failure is false.
  Result<bool> VerifyIdentitySignature(const Context& ctx, std::span<const uint8_t> identity_key,
                                       std::span<const uint8_t> message,
                                       std::span<const uint8_t> signature) override;

  const crypto::Address& Self() const { return self_; }

 private:
  friend struct internal::EngineAccess;
  friend class internal::Frame;

  Engine(std::shared_ptr<crypto::Store> store, crypto::Address self, const Options& options);

  // Opens a call frame: takes mu_ (held until the frame ends) and enters the call table.
  // `store` null means the engine's own.
  Result<internal::Frame> Begin(const Context& ctx, crypto::Store* store);
  Result<Bytes> DecryptIn(const Context& ctx, crypto::Store* store, const crypto::Address& sender,
                          const crypto::Message& message);
  Result<crypto::Message> EncryptIn(const Context& ctx, crypto::Store* store,
                                    const crypto::Address& recipient,
                                    std::span<const uint8_t> plaintext);
  Result<> ProcessPreKeyBundleIn(const Context& ctx, crypto::Store* store,
                                 const crypto::Address& peer, const crypto::PreKeyBundle& bundle);
  Result<crypto::PublishedPreKeys> GeneratePreKeysIn(const Context& ctx, crypto::Store* store,
                                                     int one_time_count, int kyber_count);
  // Runs fn (taking the store to use, giving Result<T>) against the own store: inside one
  // transaction through transact_ when it is set, directly otherwise.
  template <typename T, typename F>
  Result<T> OnOwnStore(const Context& ctx, F&& fn);
  int64_t NowMillis() const;
  // A pre-key id in range for which `taken` is false (redrawn while it is true).
  Result<uint32_t> DrawPreKeyID(const std::function<bool(uint32_t)>& taken);
  Result<Bytes> NewOneTimePreKey(const Context& ctx, crypto::Store* store, uint32_t id);

  const std::shared_ptr<crypto::Store> store_;
  const crypto::Address self_;
  Prng* const prng_;
  Clock* const clock_;
  const Transactor transact_;
  // Held for a whole call frame; guards handle_, ctx_ptr_ and closed_ (and so the call-table
  // entry of handle_), and keeps the engine's library calls one at a time.
  std::mutex mu_;
  uint64_t handle_ = 0;  // guarded by mu_
  // The 8-byte cell (system allocator) holding handle_: the ctx of every store record.
  uint64_t* ctx_ptr_ = nullptr;  // guarded by mu_
  bool closed_ = false;          // guarded by mu_
};

// A new identity key pair and registration id (1 to 16380). Stores nothing.
struct GeneratedIdentity {
  crypto::IdentityKeyPair KeyPair;
  uint32_t RegistrationID = 0;
};
Result<GeneratedIdentity> GenerateIdentity(Prng& prng = DefaultPrng());

// Signing with raw Curve25519 keys (XEdDSA), without an engine or a store.
class Curve final : public crypto::Curve {
 public:
  // A 32-byte private key and a non-empty message; otherwise
  // "libsignal: bad key or nothing to sign".
  Result<Bytes> Sign(std::span<const uint8_t> private_key,
                     std::span<const uint8_t> message) const override;
  // A 33-byte serialized public key. Any problem is false.
  bool Verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
              std::span<const uint8_t> signature) const override;
};

}  // namespace vostrel::libsignal
