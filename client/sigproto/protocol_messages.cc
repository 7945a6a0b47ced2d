/*
 * Builds and reads the two wire messages, translating between protobuf fields and the classes'
 * members. Create encodes the fields behind a version byte; for a SignalMessage it then appends a
 * MAC over everything before it. Deserialize checks length, version, protobuf, required fields and
 * keys in that order, and a PreKeySignalMessage reads its embedded SignalMessage the same way.
 * Neither reader checks the MAC: its key is passed separately to VerifyMac, which works on the
 * stored bytes.
 */
#include "client/sigproto/protocol_messages.h"

#include <climits>
#include <string>

#include "base/format.h"
#include "base/secret.h"
#include "client/sigproto/kdf.h"
#include "client/sigproto/kem.h"
#include "client/sigproto/protocol_errors.h"
#include "client/sigproto/wire.pb.h"

namespace vostrel::sigproto {
namespace {

std::string ToString(std::span<const uint8_t> b) { return std::string(AsString(b)); }

// Appends an encoding's bytes in one block move.
void Append(Bytes& out, std::string_view s) {
  std::span<const uint8_t> b = AsBytes(s);
  out.insert(out.end(), b.begin(), b.end());
}

uint8_t VersionByte(uint8_t version) {
  // Session version in the high nibble, newest message version in the low one: version 4 gives
  // 0x44, version 3 gives 0x34.
  return static_cast<uint8_t>((version << 4) | kCurrentMessageVersion);
}

// The session version in a message's first byte, or the version error.
Result<uint8_t> ReadVersion(uint8_t first) {
  // Only the high nibble counts, so 0x33 and 0x34 both read as version 3. 0x24 is refused as
  // legacy and 0x54 as unrecognized.
  uint8_t version = first >> 4;
  if (version < 3) return Wrap(ErrLegacyMessage, "%w %d", version);
  if (version > kCurrentMessageVersion) return Wrap(ErrUnrecognizedVersion, "%w %d", version);
  return version;
}

// The identities go in as sender, then receiver, and are not sorted, so a message does not verify
// with the two roles swapped. The body includes the version byte, which is therefore authenticated
// too.
Bytes ComputeMac(std::span<const uint8_t> mac_key, const PublicKey& sender_identity,
                 const PublicKey& receiver_identity, std::span<const uint8_t> body) {
  Bytes input = sender_identity.Serialize();
  Bytes receiver = receiver_identity.Serialize();
  input.insert(input.end(), receiver.begin(), receiver.end());
  input.insert(input.end(), body.begin(), body.end());
  Bytes mac = HmacSha256(mac_key, input);
  // Keeps the first 8 of the 32 HMAC bytes.
  mac.resize(kMacSize);
  return mac;
}

template <typename Proto>
bool Parse(Proto& msg, std::span<const uint8_t> data) {
  // ParseFromArray takes an int length, and a larger size would not survive the cast below.
  if (data.size() > static_cast<size_t>(INT_MAX)) return false;
  return msg.ParseFromArray(data.data(), static_cast<int>(data.size()));
}

Result<PublicKey> ReadKey(const std::string& bytes, std::string_view what) {
  auto key = PublicKey::Deserialize(AsBytes(bytes));
  // Turns every key error into ErrInvalidMessage, since the key came in with a message. The cause
  // survives only as text, so callers cannot match it with Is.
  if (!key) return Wrap(ErrInvalidMessage, "%w: %s: %s", what, key.error().Text());
  return *key;
}

}  // namespace

SignalMessage SignalMessage::Create(uint8_t version, std::span<const uint8_t> mac_key,
                                    const PublicKey& ratchet_key, uint32_t counter,
                                    uint32_t previous_counter, Bytes ciphertext,
                                    const PublicKey& sender_identity,
                                    const PublicKey& receiver_identity) {
  wire::SignalMessage pb;
  pb.set_ratchet_key(ToString(ratchet_key.Serialize()));
  pb.set_counter(counter);
  pb.set_previous_counter(previous_counter);
  pb.set_ciphertext(ToString(ciphertext));
  std::string body;
  pb.SerializeToString(&body);

  SignalMessage m;
  m.version_ = version;
  m.ratchet_key_ = ratchet_key;
  m.counter_ = counter;
  m.previous_counter_ = previous_counter;
  // Safe to move only now, because the protobuf took its copy of the ciphertext above.
  m.ciphertext_ = std::move(ciphertext);
  m.serialized_.reserve(1 + body.size() + kMacSize);
  m.serialized_.push_back(VersionByte(version));
  Append(m.serialized_, body);
  // Must run while serialized_ holds just the version byte and body, because VerifyMac recomputes
  // the MAC over everything except the last 8 bytes.
  Bytes mac = ComputeMac(mac_key, sender_identity, receiver_identity, m.serialized_);
  m.serialized_.insert(m.serialized_.end(), mac.begin(), mac.end());
  return m;
}

Result<SignalMessage> SignalMessage::Deserialize(std::span<const uint8_t> data) {
  // At least 1 + 8 = 9 bytes, which keeps the body length below from wrapping around. Exactly 9
  // bytes leave an empty body, which then fails the field check.
  if (data.size() < 1 + kMacSize) return Wrap(ErrInvalidMessage, "%w: message too short");
  auto version = ReadVersion(data[0]);
  if (!version) return version.error();
  wire::SignalMessage pb;
  if (!Parse(pb, data.subspan(1, data.size() - 1 - kMacSize))) {
    return Wrap(ErrInvalidMessage, "%w: not a valid protobuf");
  }
  // previous_counter is not required; when it is absent, the getter returns the field's default.
  if (!pb.has_ratchet_key() || !pb.has_counter() || !pb.has_ciphertext()) {
    return Wrap(ErrInvalidMessage, "%w: missing fields");
  }
  auto ratchet = ReadKey(pb.ratchet_key(), "ratchet key");
  if (!ratchet) return ratchet.error();
  SignalMessage m;
  m.version_ = *version;
  m.ratchet_key_ = *ratchet;
  m.counter_ = pb.counter();
  m.previous_counter_ = pb.previous_counter();
  m.ciphertext_ = ToBytes(pb.ciphertext());
  m.serialized_ = Bytes(data.begin(), data.end());
  return m;
}

bool SignalMessage::VerifyMac(const PublicKey& sender_identity, const PublicKey& receiver_identity,
                              std::span<const uint8_t> mac_key) const {
  // A default-constructed message has no bytes, and first() and last() below need at least
  // kMacSize of them.
  if (serialized_.size() < 1 + kMacSize) return false;
  std::span<const uint8_t> all(serialized_);
  Bytes expected =
      ComputeMac(mac_key, sender_identity, receiver_identity, all.first(all.size() - kMacSize));
  return ConstantTimeEqual(expected, all.last(kMacSize));
}

PreKeySignalMessage PreKeySignalMessage::Create(Fields fields, SignalMessage message) {
  wire::PreKeySignalMessage pb;
  pb.set_registration_id(fields.registration_id);
  // Left out entirely when there is no one-time pre-key, so the reader can tell that from an id of
  // 0.
  if (fields.pre_key_id) pb.set_pre_key_id(*fields.pre_key_id);
  pb.set_signed_pre_key_id(fields.signed_pre_key_id);
  pb.set_kyber_pre_key_id(fields.kyber_pre_key_id);
  pb.set_kyber_ciphertext(ToString(fields.kyber_ciphertext));
  pb.set_base_key(ToString(fields.base_key.Serialize()));
  pb.set_identity_key(ToString(fields.identity_key.Serialize()));
  // Embeds the complete inner message with its version byte and MAC. The outer message gets no MAC
  // of its own.
  pb.set_message(ToString(message.serialized()));
  std::string body;
  pb.SerializeToString(&body);

  PreKeySignalMessage m;
  m.serialized_.reserve(1 + body.size());
  m.serialized_.push_back(VersionByte(fields.version));
  Append(m.serialized_, body);
  m.kyber_pre_key_id_ = fields.kyber_pre_key_id;
  m.f_ = std::move(fields);
  m.message_ = std::move(message);
  return m;
}

Result<PreKeySignalMessage> PreKeySignalMessage::Deserialize(std::span<const uint8_t> data) {
  if (data.empty()) return Wrap(ErrInvalidMessage, "%w: message too short");
  auto version = ReadVersion(data[0]);
  if (!version) return version.error();
  wire::PreKeySignalMessage pb;
  if (!Parse(pb, data.subspan(1))) return Wrap(ErrInvalidMessage, "%w: not a valid protobuf");
  // The registration id and one-time pre-key id may be missing. The Kyber fields are checked
  // separately below, because that rule depends on the version.
  if (!pb.has_signed_pre_key_id() || !pb.has_base_key() || !pb.has_identity_key() ||
      !pb.has_message()) {
    return Wrap(ErrInvalidMessage, "%w: missing fields");
  }
  PreKeySignalMessage m;
  if (pb.has_kyber_pre_key_id() && pb.has_kyber_ciphertext()) {
    // Set next to the plain id in f_, which stays 0 when the fields are absent and so cannot show
    // whether an id was sent.
    m.kyber_pre_key_id_ = pb.kyber_pre_key_id();
    m.f_.kyber_pre_key_id = pb.kyber_pre_key_id();
    m.f_.kyber_ciphertext = ToBytes(pb.kyber_ciphertext());
  } else if (pb.has_kyber_pre_key_id() || pb.has_kyber_ciphertext()) {
    return Wrap(ErrInvalidMessage, "%w: both or neither of the Kyber pre-key id and ciphertext");
  } else if (*version >= 4) {
    // Reached when both Kyber fields are missing. A version 3 message passes without them and
    // leaves kyber_pre_key_id_ empty.
    return Wrap(ErrInvalidMessage, "%w: Kyber pre-key missing from a version %d message", *version);
  }
  auto base = ReadKey(pb.base_key(), "base key");
  if (!base) return base.error();
  auto identity = ReadKey(pb.identity_key(), "identity key");
  if (!identity) return identity.error();
  auto inner = SignalMessage::Deserialize(AsBytes(pb.message()));
  if (!inner) return inner.error();

  m.f_.version = *version;
  m.f_.registration_id = pb.registration_id();
  if (pb.has_pre_key_id()) m.f_.pre_key_id = pb.pre_key_id();
  m.f_.signed_pre_key_id = pb.signed_pre_key_id();
  m.f_.base_key = *base;
  m.f_.identity_key = *identity;
  m.message_ = std::move(*inner);
  m.serialized_ = Bytes(data.begin(), data.end());
  return m;
}

}  // namespace vostrel::sigproto
