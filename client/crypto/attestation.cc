/*
 * Checks the user id and the key lengths, then appends the statement's fields in their fixed order
 * to one buffer. The checks come first, so an error returns no partial statement. The fingerprint
 * hashes whatever bytes it is given, without parsing them.
 */
#include "client/crypto/attestation.h"

#include "base/primitives/primitives.h"

namespace vostrel::crypto {

namespace {
constexpr size_t kMaxField = 0xFFFF;

// Keeps only the low 16 bits, so `v` must be bounded by kMaxField first: 65,536 would be written
// as 00 00.
void PutU16(Bytes& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
}  // namespace

Result<Bytes> DeviceAttestation(std::string_view user_id, uint32_t registration_id,
                                std::span<const uint8_t> identity_key,
                                std::span<const uint8_t> auth_key_der) {
  auto uuid = Uuid::Parse(user_id);
  if (!uuid) return uuid.error();
  if (identity_key.size() > kMaxField || auth_key_der.size() > kMaxField) {
    return ErrAttestationFieldTooLong;
  }
  Bytes out;
  // 57 is the fixed part: 32 + 1 + 16 + 4 + 2 + 2.
  out.reserve(57 + identity_key.size() + auth_key_der.size());
  out.insert(out.end(), kAttestationLabel.begin(), kAttestationLabel.end());
  out.push_back(0x00);
  out.insert(out.end(), uuid->bytes.begin(), uuid->bytes.end());
  out.push_back(static_cast<uint8_t>(registration_id >> 24));
  out.push_back(static_cast<uint8_t>(registration_id >> 16));
  out.push_back(static_cast<uint8_t>(registration_id >> 8));
  out.push_back(static_cast<uint8_t>(registration_id));
  PutU16(out, identity_key.size());
  out.insert(out.end(), identity_key.begin(), identity_key.end());
  PutU16(out, auth_key_der.size());
  out.insert(out.end(), auth_key_der.begin(), auth_key_der.end());
  return out;
}

std::string AttestationFingerprint(std::span<const uint8_t> statement) {
  return HexEncode(primitives::Sha256(statement));
}

}  // namespace vostrel::crypto
