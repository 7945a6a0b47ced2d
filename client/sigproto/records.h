#pragma once
// Addresses, pre-key records and pre-key bundles. Records serialize to our versioned storage
// schema (records.proto); readers refuse malformed bytes and newer versions with
// ErrInvalidRecord.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/encoding.h"
#include "base/result.h"
#include "base/secret.h"
#include "client/sigproto/curve.h"
#include "client/sigproto/kem.h"

namespace vostrel::sigproto {

// The schema version our writers put into every record.
inline constexpr uint32_t kRecordVersion = 1;

// A peer device: the account name (a user id) and the device id.
struct ProtocolAddress {
  std::string name;
  uint32_t device_id = 0;

  // "name.device_id", as used in error texts.
  std::string String() const;
  bool operator==(const ProtocolAddress&) const = default;
};

// A one-time pre-key with its private half, as the key store keeps it.
struct PreKeyRecord {
  uint32_t id = 0;
  PublicKey public_key;
  PrivateKey private_key;

  Bytes Serialize() const;
  static Result<PreKeyRecord> Deserialize(std::span<const uint8_t> data);
};

// A signed pre-key: its key pair, creation time and the identity key's signature over the
// serialized public key.
struct SignedPreKeyRecord {
  uint32_t id = 0;
  uint64_t timestamp_ms = 0;
  PublicKey public_key;
  PrivateKey private_key;
  Bytes signature;

  Bytes Serialize() const;
  static Result<SignedPreKeyRecord> Deserialize(std::span<const uint8_t> data);
};

// A Kyber pre-key: its KEM key pair, creation time and the identity key's signature over the
// serialized KEM public key.
struct KyberPreKeyRecord {
  uint32_t id = 0;
  uint64_t timestamp_ms = 0;
  kem::KeyPair key_pair;
  Bytes signature;

  Bytes Serialize() const;
  static Result<KyberPreKeyRecord> Deserialize(std::span<const uint8_t> data);
};

// What a peer device publishes for others to open sessions with it.
struct PreKeyBundle {
  uint32_t registration_id = 0;
  uint32_t device_id = 0;
  std::optional<uint32_t> pre_key_id;  // set together with pre_key
  std::optional<PublicKey> pre_key;
  uint32_t signed_pre_key_id = 0;
  PublicKey signed_pre_key;
  Bytes signed_pre_key_signature;
  PublicKey identity_key;
  uint32_t kyber_pre_key_id = 0;
  kem::PublicKey kyber_pre_key;
  Bytes kyber_pre_key_signature;
};

}  // namespace vostrel::sigproto
