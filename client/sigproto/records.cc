/*
 * Turns the key store's pre-key records into protobuf bytes and back. The writers stamp the
 * current version, copy the fields and hand the message to SerializeRecord. The readers go through
 * ParseRecord, which settles size, syntax and version before a key is decoded through Check. The
 * first failure ends a read, so a caller gets either a complete record or an ErrInvalidRecord.
 */
#include "client/sigproto/records.h"

#include <climits>
#include <string>

#include "base/format.h"
#include "client/sigproto/protocol_errors.h"
#include "client/sigproto/records.pb.h"

namespace vostrel::sigproto {
namespace {

namespace pb = records;

std::string ToString(std::span<const uint8_t> b) { return std::string(AsString(b)); }

template <typename Proto>
Result<Proto> ParseRecord(std::span<const uint8_t> data, std::string_view what) {
  Proto msg;
  // ParseFromArray takes an int length, so the size is compared with INT_MAX first; the cast is
  // reached only when it fits.
  if (data.size() > static_cast<size_t>(INT_MAX) ||
      !msg.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return Wrap(ErrInvalidRecord, "%w: %s is not a valid protobuf", what);
  }
  // Protobuf reads an absent version as 0, and zero bytes parse as a message with nothing set.
  // Empty input therefore gets past the parse and is refused here as version 0. With
  // kRecordVersion at 1, only version 1 passes.
  if (msg.version() == 0 || msg.version() > kRecordVersion) {
    return Wrap(ErrInvalidRecord, "%w: %s version %d", what, msg.version());
  }
  return msg;
}

template <typename Proto>
Bytes SerializeRecord(const Proto& msg) {
  // Straight into the result: no string in between to copy and then wipe.
  Bytes out(msg.ByteSizeLong());
  // Relies on the sizes that ByteSizeLong cached when `out` was allocated, so the message must not
  // change between the two calls.
  if (!out.empty()) msg.SerializeWithCachedSizesToArray(out.data());
  return out;
}

template <typename T>
Result<T> Check(Result<T> r, std::string_view what) {
  // Puts the field's name in front of the key's own error: a private key one byte short reads
  // "invalid record: pre-key private key: sigproto: bad key length 31".
  if (!r) return Wrap(ErrInvalidRecord, "%w: %s: %s", what, r.error().Text());
  return r;
}

}  // namespace

std::string ProtocolAddress::String() const { return Sprintf("%s.%d", name, device_id); }

Bytes PreKeyRecord::Serialize() const {
  pb::PreKeyRecord out;
  out.set_version(kRecordVersion);
  out.set_id(id);
  out.set_public_key(ToString(public_key.Serialize()));
  out.set_private_key(ToString(private_key.Serialize().view()));
  return SerializeRecord(out);
}

Result<PreKeyRecord> PreKeyRecord::Deserialize(std::span<const uint8_t> data) {
  auto in = ParseRecord<pb::PreKeyRecord>(data, "pre-key record");
  if (!in) return in.error();
  auto pub = Check(PublicKey::Deserialize(AsBytes(in->public_key())), "pre-key public key");
  if (!pub) return pub.error();
  auto priv = Check(PrivateKey::Deserialize(AsBytes(in->private_key())), "pre-key private key");
  if (!priv) return priv.error();
  // The private key is moved out of its Result, so `priv` must not be read after this.
  return PreKeyRecord{in->id(), *pub, std::move(*priv)};
}

Bytes SignedPreKeyRecord::Serialize() const {
  pb::SignedPreKeyRecord out;
  out.set_version(kRecordVersion);
  out.set_id(id);
  out.set_timestamp_ms(timestamp_ms);
  out.set_public_key(ToString(public_key.Serialize()));
  out.set_private_key(ToString(private_key.Serialize().view()));
  out.set_signature(ToString(signature));
  return SerializeRecord(out);
}

Result<SignedPreKeyRecord> SignedPreKeyRecord::Deserialize(std::span<const uint8_t> data) {
  auto in = ParseRecord<pb::SignedPreKeyRecord>(data, "signed pre-key record");
  if (!in) return in.error();
  auto pub = Check(PublicKey::Deserialize(AsBytes(in->public_key())), "signed pre-key public key");
  if (!pub) return pub.error();
  auto priv =
      Check(PrivateKey::Deserialize(AsBytes(in->private_key())), "signed pre-key private key");
  if (!priv) return priv.error();
  return SignedPreKeyRecord{in->id(), in->timestamp_ms(), *pub, std::move(*priv),
                            ToBytes(in->signature())};
}

Bytes KyberPreKeyRecord::Serialize() const {
  pb::KyberPreKeyRecord out;
  out.set_version(kRecordVersion);
  out.set_id(id);
  out.set_timestamp_ms(timestamp_ms);
  out.set_public_key(ToString(key_pair.public_key.Serialize()));
  out.set_secret_key(ToString(key_pair.secret_key.Serialize().view()));
  out.set_signature(ToString(signature));
  return SerializeRecord(out);
}

Result<KyberPreKeyRecord> KyberPreKeyRecord::Deserialize(std::span<const uint8_t> data) {
  auto in = ParseRecord<pb::KyberPreKeyRecord>(data, "kyber pre-key record");
  if (!in) return in.error();
  auto pub =
      Check(kem::PublicKey::Deserialize(AsBytes(in->public_key())), "kyber pre-key public key");
  if (!pub) return pub.error();
  auto sec =
      Check(kem::SecretKey::Deserialize(AsBytes(in->secret_key())), "kyber pre-key secret key");
  if (!sec) return sec.error();
  return KyberPreKeyRecord{in->id(), in->timestamp_ms(), kem::KeyPair{*pub, std::move(*sec)},
                           ToBytes(in->signature())};
}

}  // namespace vostrel::sigproto
