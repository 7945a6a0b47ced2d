#pragma once
// X25519 from a private key alone, used only inside the backup package's .cc files; the
// agreement is in internal.h.

#include <cstdint>
#include <span>

#include "base/encoding.h"
#include "base/result.h"
#include "base/secret.h"

namespace vostrel::backup::internal {

// X25519(private, base point): the 32-byte public u. ErrX25519PrivateKeySize for a private key
// that is not 32 bytes.
Result<Bytes> X25519Base(std::span<const uint8_t> private_key);

}  // namespace vostrel::backup::internal
