#pragma once
// Primitives used only inside the backup package's .cc files, beside those in internal.h.

#include <cstdint>
#include <optional>
#include <span>

#include "base/encoding.h"
#include "base/result.h"
#include "base/secret.h"

namespace vostrel::backup::internal {

// X25519(private, base point): the 32-byte public u. ErrX25519PrivateKeySize for a private key
// that is not 32 bytes.
Result<Bytes> X25519Base(std::span<const uint8_t> private_key);

// AES-256-GCM with a 12-byte nonce; the 16-byte tag is appended.
Result<Bytes> AesGcmSeal(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                         std::span<const uint8_t> aad, std::span<const uint8_t> plaintext);
// Nothing for any failure, a wrong tag included.
std::optional<Secret> AesGcmOpen(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                 std::span<const uint8_t> aad, std::span<const uint8_t> ciphertext);

// AES-256-CBC without fill; the data must be whole blocks.
Result<Bytes> AesCbc(bool encrypt, std::span<const uint8_t> key, std::span<const uint8_t> iv,
                     std::span<const uint8_t> data);

}  // namespace vostrel::backup::internal
