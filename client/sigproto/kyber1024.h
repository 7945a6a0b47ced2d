#pragma once
// Kyber-1024 as specified for round 3 of the NIST competition (CRYSTALS-Kyber v3.02), the KEM
// behind libsignal's key type 0x08. It is not FIPS 203 ML-KEM-1024: the sizes agree, but round 3
// hashes the encapsulation randomness before use, derives the shared secret with SHAKE256 from
// K-bar and H(c), and seeds key generation with G(d) alone.
//
// Raw byte forms, without libsignal's type byte (see kem.h for the tagged forms):
//   public key  = Encode12(t-hat) || rho                                   1568 bytes
//   secret key  = Encode12(s-hat) || public key || H(public key) || z      3168 bytes
//   ciphertext  = Compress11(u) || Compress5(v)                            1568 bytes
//
// Decapsulation never fails: a ciphertext that does not re-encrypt to itself yields the implicit
// rejection secret KDF(z || H(c)), chosen in constant time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/random.h"

namespace vostrel::sigproto::kyber1024 {

inline constexpr size_t kPublicKeySize = 1568;
inline constexpr size_t kSecretKeySize = 3168;
inline constexpr size_t kCiphertextSize = 1568;
inline constexpr size_t kSharedSecretSize = 32;
// d || z: d seeds the IND-CPA key pair, z is the implicit-rejection secret.
inline constexpr size_t kKeyPairSeedSize = 64;
// The encapsulation randomness m, before it is hashed.
inline constexpr size_t kEncapsulationSeedSize = 32;

using PublicKeySpan = std::span<uint8_t, kPublicKeySize>;
using SecretKeySpan = std::span<uint8_t, kSecretKeySize>;
using CiphertextSpan = std::span<uint8_t, kCiphertextSize>;
using SharedSecretSpan = std::span<uint8_t, kSharedSecretSize>;

// Deterministic key generation from d || z.
void KeyPairFromSeed(PublicKeySpan pk, SecretKeySpan sk,
                     std::span<const uint8_t, kKeyPairSeedSize> seed);
// Key generation with 64 bytes from rnd (d first, then z).
void KeyPair(PublicKeySpan pk, SecretKeySpan sk, SecureRandom& rnd);

// Deterministic encapsulation with the given randomness m (hashed before use, as round 3 does).
void EncapsulateFromSeed(CiphertextSpan ct, SharedSecretSpan ss,
                         std::span<const uint8_t, kPublicKeySize> pk,
                         std::span<const uint8_t, kEncapsulationSeedSize> m);
// Encapsulation with 32 bytes from rnd.
void Encapsulate(CiphertextSpan ct, SharedSecretSpan ss,
                 std::span<const uint8_t, kPublicKeySize> pk, SecureRandom& rnd);

// Decapsulation with implicit rejection.
void Decapsulate(SharedSecretSpan ss, std::span<const uint8_t, kCiphertextSize> ct,
                 std::span<const uint8_t, kSecretKeySize> sk);

}  // namespace vostrel::sigproto::kyber1024
