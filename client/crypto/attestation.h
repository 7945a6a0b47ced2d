#pragma once
// The device-link attestation statement: the bytes that an approving device signs with its
// Signal identity key when it admits a new device into its account, and their fingerprint, which
// both devices and the server compute and compare.
//
// Layout (integers big-endian):
//   32 bytes  statement label (kAttestationLabel)
//    1 byte   0x00
//   16 bytes  the account's user id (UUID bytes in text order)
//    4 bytes  the new device's registration id
//    2 bytes  L1, then L1 bytes: the new device's identity public key
//    2 bytes  L2, then L2 bytes: its request-signing public key (SubjectPublicKeyInfo DER)

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "base/result.h"

namespace vostrel::crypto {

// A key in the statement is longer than its two-byte length can say.
inline const Error ErrAttestationFieldTooLong =
    Error::Sentinel("crypto: attestation field too long");

// The fixed 32-byte label that opens every statement. Never change it: the server and every
// client compute the same statement.
inline constexpr std::string_view kAttestationLabel = "Vostrel-Device-Attestation-v1.00";
static_assert(kAttestationLabel.size() == 32);

// The statement for a new device joining the account `user_id` (UUID text). Fails with the UUID
// parser's error for a user id that is not a UUID, then with ErrAttestationFieldTooLong for a key
// over 65,535 bytes. Empty keys are allowed.
Result<Bytes> DeviceAttestation(std::string_view user_id, uint32_t registration_id,
                                std::span<const uint8_t> identity_key,
                                std::span<const uint8_t> auth_key_der);

// SHA-256 of the statement as 64 lower-case hexadecimal digits.
std::string AttestationFingerprint(std::span<const uint8_t> statement);

}  // namespace vostrel::crypto
