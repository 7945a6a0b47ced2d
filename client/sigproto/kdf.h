#pragma once
// The symmetric primitives the protocol needs, on OpenSSL.

#include <cstdint>
#include <span>

#include "base/encoding.h"
#include "base/result.h"

namespace vostrel::sigproto {

// HKDF-SHA256 (RFC 5869). An empty salt means 32 zero bytes.
Bytes HkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                 std::span<const uint8_t> info, size_t length);
Bytes HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data);
Bytes Sha256(std::span<const uint8_t> data);
Bytes Sha512(std::span<const uint8_t> data);

// AES-256-CBC with PKCS#7 padding. Key 32 bytes, IV 16 bytes.
Result<Bytes> Aes256CbcEncrypt(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                               std::span<const uint8_t> plaintext);
// Fails on a wrong length or bad padding.
Result<Bytes> Aes256CbcDecrypt(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                               std::span<const uint8_t> ciphertext);

}  // namespace vostrel::sigproto
