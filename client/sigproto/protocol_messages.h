#pragma once
// The two messages of a session as they travel: SignalMessage (version byte, protobuf, 8-byte
// MAC) and PreKeySignalMessage (version byte, protobuf carrying a SignalMessage). Readers keep
// the bytes as received, so the MAC is checked over exactly what the sender wrote.

#include <cstdint>
#include <optional>
#include <span>

#include "base/encoding.h"
#include "base/result.h"
#include "client/sigproto/curve.h"

namespace vostrel::sigproto {

// The protocol version of PQXDH sessions; the version byte is (version << 4) | version.
inline constexpr uint8_t kSessionVersion = 4;
// The newest message version this code writes (the low nibble of the version byte).
inline constexpr uint8_t kCurrentMessageVersion = 4;
inline constexpr size_t kMacSize = 8;

// The message types of ciphertext messages.
enum class CiphertextType : uint8_t {
  kWhisper = 2,  // SignalMessage
  kPreKey = 3,   // PreKeySignalMessage
};

class SignalMessage {
 public:
  // Builds the message and its MAC with the sender's and receiver's identity keys.
  static SignalMessage Create(uint8_t version, std::span<const uint8_t> mac_key,
                              const PublicKey& ratchet_key, uint32_t counter,
                              uint32_t previous_counter, Bytes ciphertext,
                              const PublicKey& sender_identity, const PublicKey& receiver_identity);
  // Errors: ErrInvalidMessage (too short, bad protobuf, missing fields, bad key),
  // ErrLegacyMessage (version below 3), ErrUnrecognizedVersion (above 4).
  static Result<SignalMessage> Deserialize(std::span<const uint8_t> data);

  // Constant-time check of the 8-byte MAC.
  bool VerifyMac(const PublicKey& sender_identity, const PublicKey& receiver_identity,
                 std::span<const uint8_t> mac_key) const;

  uint8_t message_version() const { return version_; }
  const PublicKey& ratchet_key() const { return ratchet_key_; }
  uint32_t counter() const { return counter_; }
  uint32_t previous_counter() const { return previous_counter_; }
  const Bytes& ciphertext() const { return ciphertext_; }
  // The whole message as sent, MAC included.
  const Bytes& serialized() const { return serialized_; }

 private:
  uint8_t version_ = 0;
  PublicKey ratchet_key_;
  uint32_t counter_ = 0;
  uint32_t previous_counter_ = 0;
  Bytes ciphertext_;
  Bytes serialized_;
};

class PreKeySignalMessage {
 public:
  struct Fields {
    uint8_t version = kSessionVersion;
    uint32_t registration_id = 0;
    std::optional<uint32_t> pre_key_id;
    uint32_t signed_pre_key_id = 0;
    uint32_t kyber_pre_key_id = 0;
    Bytes kyber_ciphertext;  // with its type byte
    PublicKey base_key;
    PublicKey identity_key;
  };
  static PreKeySignalMessage Create(Fields fields, SignalMessage message);
  // Errors as SignalMessage::Deserialize; a version-4 message must carry both Kyber fields.
  static Result<PreKeySignalMessage> Deserialize(std::span<const uint8_t> data);

  uint8_t message_version() const { return f_.version; }
  uint32_t registration_id() const { return f_.registration_id; }
  std::optional<uint32_t> pre_key_id() const { return f_.pre_key_id; }
  uint32_t signed_pre_key_id() const { return f_.signed_pre_key_id; }
  // Present exactly when the message carries the Kyber fields (always for version 4).
  std::optional<uint32_t> kyber_pre_key_id() const { return kyber_pre_key_id_; }
  const Bytes& kyber_ciphertext() const { return f_.kyber_ciphertext; }
  const PublicKey& base_key() const { return f_.base_key; }
  const PublicKey& identity_key() const { return f_.identity_key; }
  const SignalMessage& message() const { return message_; }
  const Bytes& serialized() const { return serialized_; }

 private:
  Fields f_;
  std::optional<uint32_t> kyber_pre_key_id_;
  SignalMessage message_;
  Bytes serialized_;
};

// A message ready to send: its type and its bytes.
struct CiphertextMessage {
  CiphertextType type = CiphertextType::kWhisper;
  Bytes serialized;
};

}  // namespace vostrel::sigproto
