#pragma once
// Sessions: setting one up from a peer's pre-key bundle, encrypting, and decrypting Signal and
// pre-key Signal messages. All state lives in the stores below and is read and written through
// them during the call; nothing is kept between calls.

#include <cstdint>
#include <optional>
#include <span>

#include "base/encoding.h"
#include "base/random.h"
#include "base/result.h"
#include "client/sigproto/curve.h"
#include "client/sigproto/protocol_messages.h"
#include "client/sigproto/records.h"
#include "client/sigproto/session_state.h"

namespace vostrel::sigproto {

enum class Direction : uint32_t { kSending = 0, kReceiving = 1 };

class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // No record stored: nullopt.
  virtual Result<std::optional<SessionRecord>> LoadSession(const ProtocolAddress& address) = 0;
  virtual Result<> StoreSession(const ProtocolAddress& address, const SessionRecord& record) = 0;
};

class IdentityKeyStore {
 public:
  virtual ~IdentityKeyStore() = default;
  virtual Result<KeyPair> GetIdentityKeyPair() = 0;
  virtual Result<uint32_t> GetLocalRegistrationId() = 0;
  // Unknown peer: nullopt.
  virtual Result<std::optional<PublicKey>> GetIdentity(const ProtocolAddress& address) = 0;
  // True when a different key was replaced.
  virtual Result<bool> SaveIdentity(const ProtocolAddress& address, const PublicKey& key) = 0;
  virtual Result<bool> IsTrustedIdentity(const ProtocolAddress& address, const PublicKey& key,
                                         Direction direction) = 0;
};

class PreKeyStore {
 public:
  virtual ~PreKeyStore() = default;
  virtual Result<PreKeyRecord> LoadPreKey(uint32_t id) = 0;
  virtual Result<> StorePreKey(uint32_t id, const PreKeyRecord& record) = 0;
  virtual Result<> RemovePreKey(uint32_t id) = 0;
};

class SignedPreKeyStore {
 public:
  virtual ~SignedPreKeyStore() = default;
  virtual Result<SignedPreKeyRecord> LoadSignedPreKey(uint32_t id) = 0;
  virtual Result<> StoreSignedPreKey(uint32_t id, const SignedPreKeyRecord& record) = 0;
};

class KyberPreKeyStore {
 public:
  virtual ~KyberPreKeyStore() = default;
  virtual Result<KyberPreKeyRecord> LoadKyberPreKey(uint32_t id) = 0;
  virtual Result<> StoreKyberPreKey(uint32_t id, const KyberPreKeyRecord& record) = 0;
  virtual Result<> MarkKyberPreKeyUsed(uint32_t id, uint32_t signed_pre_key_id,
                                       const PublicKey& base_key) = 0;
};

// Starts a session with the bundle's device as initiator. Checks that the identity is trusted
// for sending (ErrUntrustedIdentity) and that both pre-key signatures verify with the bundle's
// identity key (ErrSignatureValidationFailed); then stores the new session (archiving any
// current one) and saves the peer's identity.
Result<> ProcessPreKeyBundle(const PreKeyBundle& bundle, const ProtocolAddress& remote,
                             SessionStore& sessions, IdentityKeyStore& identities, uint64_t now_ms,
                             SecureRandom& rnd = SystemRandom());

// Encrypts with the current session: a pre-key message until the peer has answered, a Signal
// message afterwards. ErrSessionNotFound without a current session.
Result<CiphertextMessage> Encrypt(std::span<const uint8_t> plaintext, const ProtocolAddress& remote,
                                  SessionStore& sessions, IdentityKeyStore& identities);

// Decrypts with the current session, then the archived ones; the state that works becomes
// current and is stored.
Result<Bytes> DecryptSignalMessage(const SignalMessage& message, const ProtocolAddress& remote,
                                   SessionStore& sessions, IdentityKeyStore& identities,
                                   SecureRandom& rnd = SystemRandom());

// Sets up the responder's session from the message (or finds the one already set up from the
// same base key), decrypts, stores the session, removes the one-time pre-key it used and marks
// its Kyber pre-key used.
Result<Bytes> DecryptPreKeySignalMessage(const PreKeySignalMessage& message,
                                         const ProtocolAddress& remote, SessionStore& sessions,
                                         IdentityKeyStore& identities, PreKeyStore& pre_keys,
                                         SignedPreKeyStore& signed_pre_keys,
                                         KyberPreKeyStore& kyber_pre_keys,
                                         SecureRandom& rnd = SystemRandom());

}  // namespace vostrel::sigproto
