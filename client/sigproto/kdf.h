#pragma once
// The symmetric primitives as the protocol uses them: byte results (empty on failure) and the
// protocol's own error texts, over base/primitives.

#include <cstdint>
#include <span>

#include "base/encoding.h"
#include "base/error.h"
#include "base/result.h"

namespace vostrel::sigproto {

// AES-CBC decryption found no valid PKCS#7 padding (a wrong key or IV, or damaged data).
inline const Error ErrBadPadding = Error::Sentinel("sigproto: bad AES-CBC padding");

// HKDF-SHA256 (RFC 5869). An empty salt means 32 zero bytes. length is 1 to 8160 (255 hash
// lengths); any other length gives an empty result.
Bytes HkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                 std::span<const uint8_t> info, size_t length);
Bytes HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data);
Bytes Sha256(std::span<const uint8_t> data);
Bytes Sha512(std::span<const uint8_t> data);

// AES-256-CBC with PKCS#7 padding. Key 32 bytes, IV 16 bytes; other lengths fail with
// "sigproto: bad AES key length <n>" / "sigproto: bad AES IV length <n>".
Result<Bytes> Aes256CbcEncrypt(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                               std::span<const uint8_t> plaintext);
// Fails on a wrong key or IV length, a ciphertext that is not a non-zero multiple of 16 bytes
// ("sigproto: bad AES-CBC ciphertext length <n>"), or bad padding (ErrBadPadding).
Result<Bytes> Aes256CbcDecrypt(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                               std::span<const uint8_t> ciphertext);

}  // namespace vostrel::sigproto
