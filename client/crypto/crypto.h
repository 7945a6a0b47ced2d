#pragma once
// Shared crypto vocabulary: the address of a device, a sealed message and its kind, identity and
// pre-key records, and the three interfaces around a Signal engine:
//   Engine    what the messaging engine needs of a Signal engine (crypto/libsignal implements it);
//   TxEngine  Engine plus DecryptWith and EncryptWith, which run against a caller's Store so
//             the ratchet state commits in the caller's database transaction (with the inbound
//             queue, or with the other sessions of one fan-out);
//   Store     the protocol store an engine reads and writes (store::KeyStore implements it);
// and Curve, raw Curve25519 signing for the backup key chain (crypto/libsignal implements it).
// The errors that callers of an engine test for (ErrNoSession, ErrEngineClosed and the protocol
// failures) are defined here too, so that callers need not depend on the engine.
// All records are plain values, copied freely; byte fields are owned by the record.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/result.h"
#include "base/secret.h"

namespace vostrel::crypto {

// Encrypt found no session for the address. Test with Is(), also through wrapping.
inline const Error ErrNoSession = Error::Sentinel("crypto: no session for address");
// An engine call made after the engine was closed.
inline const Error ErrEngineClosed = Error::Sentinel("libsignal: engine is closed");

// What an engine reports, beside its own text, for the protocol failures callers act on. Test
// with Is(); the error's text is the engine's.
//
// The peer's identity key is not the one the store trusts for the address.
inline const Error ErrUntrustedIdentity = Error::Sentinel("crypto: untrusted identity");
// A message that was already decrypted (its counter was used in its chain).
inline const Error ErrDuplicateMessage = Error::Sentinel("crypto: duplicate message");
// A message whose MAC does not verify: damaged, forged, or of another session.
inline const Error ErrBadMac = Error::Sentinel("crypto: bad message MAC");
// A message that cannot be read or does not fit the session (malformed, an unknown version,
// too far ahead of its chain).
inline const Error ErrInvalidMessage = Error::Sentinel("crypto: invalid message");

// One device of one user.
struct Address {
  // The user's UUID in canonical text (36 characters, lower-case hex, 8-4-4-4-12). Compared as
  // text: two spellings of one UUID are two different addresses.
  std::string UserID{};
  // The device's number on the chat server; 0 is no device.
  uint32_t DeviceID = 0;

  // "<UserID>.<DeviceID>", the form in which an address is written in messages.
  std::string String() const;

  friend bool operator==(const Address&, const Address&) = default;
  friend std::strong_ordering operator<=>(const Address&, const Address&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Address& a);
};

// The kind of a sealed message.
using CiphertextType = uint32_t;
// A Signal message of an established session.
inline constexpr CiphertextType kCiphertextTypeWhisper = 2;
// A pre-key Signal message: what a sender seals from a session built from a pre-key bundle,
// until the recipient has answered.
inline constexpr CiphertextType kCiphertextTypePreKey = 3;

// One sealed message.
struct Message {
  CiphertextType Type = 0;
  // The serialized Signal message exactly as the Signal library produces and consumes it.
  Bytes Ciphertext{};

  friend bool operator==(const Message&, const Message&) = default;
};

// Accompanies a trust question: 0 while sending, 1 while receiving (any non-zero value counts as
// receiving).
using Direction = int;
inline constexpr Direction kDirectionSending = 0;
inline constexpr Direction kDirectionReceiving = 1;

// This device's long-term identity, in the Signal library's serializations.
struct IdentityKeyPair {
  Bytes PublicKey{};
  Secret PrivateKey{};
};

// One published one-time pre-key.
struct PreKey {
  uint32_t ID = 0;
  Bytes PublicKey{};

  friend bool operator==(const PreKey&, const PreKey&) = default;
};

// One published Kyber pre-key.
struct KyberPreKey {
  uint32_t ID = 0;
  Bytes PublicKey{};
  // The identity key's signature over the serialized public key.
  Bytes Signature{};
  // The last-resort key: published only with a full key upload, never with a top-up.
  bool LastResort = false;

  friend bool operator==(const KyberPreKey&, const KyberPreKey&) = default;
};

// The public halves that a pre-key generation returns for publication.
struct PublishedPreKeys {
  Bytes IdentityKey{};
  uint32_t SignedPreKeyID = 0;
  Bytes SignedPreKeyPublic{};
  Bytes SignedPreKeySignature{};
  // In the order of generation.
  std::vector<PreKey> OneTimePreKeys{};
  // In the order of generation, the last-resort key first.
  std::vector<KyberPreKey> KyberPreKeys{};

  friend bool operator==(const PublishedPreKeys&, const PublishedPreKeys&) = default;
};

// Another device's published keys, as fetched from the server, from which a session is built.
// A bundle always carries a Kyber pre-key; the one-time pre-key is optional.
struct PreKeyBundle {
  uint32_t RegistrationID = 0;
  uint32_t DeviceID = 0;
  Bytes IdentityKey{};
  uint32_t SignedPreKeyID = 0;
  Bytes SignedPreKeyPublic{};
  Bytes SignedPreKeySignature{};
  // PreKeyID and PreKeyPublic mean something only when HasPreKey is set.
  uint32_t PreKeyID = 0;
  Bytes PreKeyPublic{};
  bool HasPreKey = false;
  uint32_t KyberPreKeyID = 0;
  Bytes KyberPreKeyPublic{};
  Bytes KyberPreKeySignature{};

  friend bool operator==(const PreKeyBundle&, const PreKeyBundle&) = default;
};

// The Signal protocol store. Records are the Signal library's serialized records, opaque here;
// session and pre-key records hold chain and private keys, so they come back as Secret.
// A Store handed to TxEngine::DecryptWith or EncryptWith belongs to one open transaction and is
// used only for the duration of that call.
class Store {
 public:
  virtual ~Store() = default;

  // The peer's stored identity key; empty and no error when none is stored.
  virtual Result<Bytes> GetIdentity(const Context& ctx, const Address& address) = 0;
  // This device's identity; an error when none is stored.
  virtual Result<IdentityKeyPair> GetIdentityKeyPair(const Context& ctx) = 0;
  // This device's registration id; an error when none is stored.
  virtual Result<uint32_t> GetLocalRegistrationID(const Context& ctx) = 0;
  // Whether the key may be used for that device.
  virtual Result<bool> IsTrustedIdentity(const Context& ctx, const Address& address,
                                         std::span<const uint8_t> identity_key,
                                         Direction direction) = 0;
  // The Kyber pre-key record; an error when it is missing.
  virtual Result<Secret> LoadKyberPreKey(const Context& ctx, uint32_t id) = 0;
  // The one-time pre-key record; an error when it is missing.
  virtual Result<Secret> LoadPreKey(const Context& ctx, uint32_t id) = 0;
  // The session record; empty and no error when there is none.
  virtual Result<Secret> LoadSession(const Context& ctx, const Address& address) = 0;
  // The signed pre-key record; an error when it is missing.
  virtual Result<Secret> LoadSignedPreKey(const Context& ctx, uint32_t id) = 0;
  // Notes that a Kyber pre-key was used.
  virtual Result<> MarkKyberPreKeyUsed(const Context& ctx, uint32_t id) = 0;
  // Deletes a consumed one-time pre-key.
  virtual Result<> RemovePreKey(const Context& ctx, uint32_t id) = 0;
  // Stores the peer's identity key; true when a different key was stored before.
  virtual Result<bool> SaveIdentity(const Context& ctx, const Address& address,
                                    std::span<const uint8_t> identity_key) = 0;
  virtual Result<> StoreKyberPreKey(const Context& ctx, uint32_t id,
                                    std::span<const uint8_t> record) = 0;
  virtual Result<> StorePreKey(const Context& ctx, uint32_t id,
                               std::span<const uint8_t> record) = 0;
  virtual Result<> StoreSession(const Context& ctx, const Address& address,
                                std::span<const uint8_t> record) = 0;
  virtual Result<> StoreSignedPreKey(const Context& ctx, uint32_t id,
                                     std::span<const uint8_t> record) = 0;
};

// What the messaging engine needs of a Signal engine. Safe to call from several tasks at once;
// the engine serialises its own calls.
class Engine {
 public:
  virtual ~Engine() = default;

  // Closes the engine. Afterwards GeneratePreKeys, ProcessPreKeyBundle, Encrypt, Decrypt and
  // DecryptWith fail; HasSession, Identity, RegistrationID, SignWithIdentity and
  // VerifyIdentitySignature keep working.
  virtual Result<> Close(const Context& ctx) = 0;
  // Opens a message from `sender` with the engine's own store, creating or advancing the
  // session. An empty ciphertext, a kind other than 2 or 3 and any library failure are errors.
  virtual Result<Bytes> Decrypt(const Context& ctx, const Address& sender,
                                const Message& message) = 0;
  // Seals `plaintext` (non-empty) in the existing session with `recipient` and stores the
  // advanced session. Without a session the error is ErrNoSession.
  virtual Result<Message> Encrypt(const Context& ctx, const Address& recipient,
                                  std::span<const uint8_t> plaintext) = 0;
  // Makes and stores a new signed pre-key, `one_time_count` one-time pre-keys, one last-resort
  // Kyber pre-key and `kyber_count` further Kyber pre-keys; returns their public halves with
  // the identity key. A negative count is an error.
  virtual Result<PublishedPreKeys> GeneratePreKeys(const Context& ctx, int one_time_count,
                                                   int kyber_count) = 0;
  // Whether the store holds a session with that device.
  virtual Result<bool> HasSession(const Context& ctx, const Address& address) = 0;
  // This device's serialized identity public key.
  virtual Result<Bytes> Identity(const Context& ctx) = 0;
  // Builds a new session with `peer` from its bundle, stores it as the address's current
  // session and stores the peer's identity key.
  virtual Result<> ProcessPreKeyBundle(const Context& ctx, const Address& peer,
                                       const PreKeyBundle& bundle) = 0;
  // This device's registration id.
  virtual Result<uint32_t> RegistrationID(const Context& ctx) = 0;
  // Signs with this device's identity private key; empty input is an error.
  virtual Result<Bytes> SignWithIdentity(const Context& ctx, std::span<const uint8_t> message) = 0;
  // Whether `signature` is valid for `message` under `identity_key`. An empty argument or a key
  // that cannot be read gives false, not an error.
  virtual Result<bool> VerifyIdentitySignature(const Context& ctx,
                                               std::span<const uint8_t> identity_key,
                                               std::span<const uint8_t> message,
                                               std::span<const uint8_t> signature) = 0;
};

// An Engine that can also decrypt and encrypt against a store the caller hands in.
class TxEngine : public Engine {
 public:
  // As Decrypt, but every store read and write of the call goes to `store`, so the caller
  // decides in which transaction the changed session, the consumed pre-key and a new peer
  // identity are committed. A null store is an error.
  virtual Result<Bytes> DecryptWith(const Context& ctx, Store* store, const Address& sender,
                                    const Message& message) = 0;
  // As Encrypt, but the session is read from and the advanced session written to `store`, so
  // that the sessions of several recipients commit in one transaction of the caller's. A null
  // store is an error.
  virtual Result<Message> EncryptWith(const Context& ctx, Store* store, const Address& recipient,
                                      std::span<const uint8_t> plaintext) = 0;
};

// Signing with raw Curve25519 keys, for the backup key chain. The Signal engine provides the
// implementation; the backup library uses only this interface.
class Curve {
 public:
  virtual ~Curve() = default;
  // Signs `message` with a raw 32-byte Curve25519 private key.
  virtual Result<Bytes> Sign(std::span<const uint8_t> private_key,
                             std::span<const uint8_t> message) const = 0;
  // Verifies with a 33-byte serialized public key (0x05 first). Any problem (malformed key,
  // empty input, wrong signature) is false.
  virtual bool Verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                      std::span<const uint8_t> signature) const = 0;
};

}  // namespace vostrel::crypto

template <>
struct std::hash<vostrel::crypto::Address> {
  size_t operator()(const vostrel::crypto::Address& a) const noexcept {
    size_t h = std::hash<std::string>{}(a.UserID);
    return h ^ (std::hash<uint32_t>{}(a.DeviceID) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};
