#pragma once
// XEdDSA over Curve25519 as libsignal makes and checks it, on libsodium's Ed25519 group
// operations. Internal to client/sigproto; callers use PrivateKey::Sign and
// PublicKey::VerifySignature (curve.h).
//
// libsignal's variant differs from the published XEdDSA in one way: the signer does not negate
// its scalar to force the Edwards public key's sign bit to 0; it stores that sign bit in the top
// bit of the signature's last byte, and the verifier takes it from there when it converts the
// Montgomery u into an Edwards point.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vostrel::sigproto::xeddsa {

// True when the little-endian u is below p = 2^255 - 19.
bool IsCanonicalU(const std::array<uint8_t, 32>& u);

// The canonical little-endian Edwards y = (u - 1) / (u + 1) mod p of a Montgomery u (little
// endian). Empty when u >= p (non-canonical, including any u with bit 255 set) and for
// u = p - 1, which has no Edwards counterpart.
std::optional<std::array<uint8_t, 32>> MontgomeryToEdwardsY(const std::array<uint8_t, 32>& u);

// A 64-byte signature R || s (with the public key's sign bit in the top bit of the last byte) by
// the private key k (32 bytes, clamped here) over message, with 64 bytes of nonce input z.
std::array<uint8_t, 64> Sign(std::span<const uint8_t, 32> k, std::span<const uint8_t> message,
                             std::span<const uint8_t, 64> z);

// True when signature is libsignal-valid for the Montgomery public key u over message. False for
// a signature that is not 64 bytes, an s with any of its top three bits set, u >= p, a u that is
// not on the curve, and a wrong signature. The u -> y conversion goes through a process-wide
// cache of up to kKeyCacheCapacity keys that converted successfully (safe from any thread);
// the verdict is the same as without it.
bool Verify(const std::array<uint8_t, 32>& u, std::span<const uint8_t> message,
            std::span<const uint8_t> signature);

// Verify converting u on every call, never touching the cache (what tests and benchmarks compare
// the cached path with).
bool VerifyUncached(const std::array<uint8_t, 32>& u, std::span<const uint8_t> message,
                    std::span<const uint8_t> signature);

// The most keys the conversion cache keeps; older ones are evicted and converted again.
inline constexpr size_t kKeyCacheCapacity = 256;

// Whether the conversion cache holds u right now (for tests).
bool KeyCacheHolds(const std::array<uint8_t, 32>& u);

}  // namespace vostrel::sigproto::xeddsa
