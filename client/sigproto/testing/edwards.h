#pragma once
// Test helpers around XEdDSA's Edwards side: a point of order 8, the Montgomery u of an Edwards
// point, and signatures crafted for public keys that carry a small-order component (which
// honest key generation never produces, but a verifier must judge exactly as libsignal does).

#include <openssl/bn.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "base/encoding.h"
#include "base/random.h"

namespace vostrel::sigproto::testing {

using EdPoint = std::array<uint8_t, 32>;

inline constexpr EdPoint kEdIdentity = {1};

// A point of order 8 (compressed Edwards form).
inline EdPoint Order8Point() {
  auto b = HexDecode("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");
  EdPoint p{};
  std::copy(b->begin(), b->end(), p.begin());
  return p;
}

// p + p + ... (k times); the identity for k = 0.
inline EdPoint EdMulSmall(const EdPoint& p, int k) {
  EdPoint acc = kEdIdentity;
  for (int i = 0; i < k; ++i) crypto_core_ed25519_add(acc.data(), acc.data(), p.data());
  return acc;
}

// The Montgomery u = (1 + y) / (1 - y) mod p of a compressed Edwards point (sign bit ignored).
inline std::array<uint8_t, 32> MontgomeryU(const EdPoint& point) {
  EdPoint y = point;
  y[31] &= 0x7f;
  auto bn = [](BIGNUM* b) { return std::unique_ptr<BIGNUM, decltype(&BN_free)>(b, BN_free); };
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  auto p = bn(BN_new());
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  auto by = bn(BN_lebin2bn(y.data(), 32, nullptr));
  auto num = bn(BN_new()), den = bn(BN_new()), u = bn(BN_new());
  BN_mod_add(num.get(), BN_value_one(), by.get(), p.get(), ctx.get());
  BN_mod_sub(den.get(), BN_value_one(), by.get(), p.get(), ctx.get());
  auto inv = bn(BN_mod_inverse(nullptr, den.get(), p.get(), ctx.get()));
  BN_mod_mul(u.get(), num.get(), inv.get(), p.get(), ctx.get());
  std::array<uint8_t, 32> out{};
  BN_bn2lebinpad(u.get(), out.data(), 32);
  return out;
}

struct CraftedSignature {
  std::array<uint8_t, 32> u;  // the signer's Montgomery public key
  Bytes signature;
};

// A signature over message that libsignal's verification accepts, by the public key
// a·B + torsion (torsion a point of order dividing 8; a = 0 gives the pure small-order key).
// The signer's secret is random unless zero_scalar; force_sign_bit sets the signature's sign bit
// whatever the key's is (only meaningful when the key's x is 0).
inline CraftedSignature CraftTorsionSignature(const EdPoint& torsion,
                                              std::span<const uint8_t> message, SecureRandom& rnd,
                                              bool zero_scalar = false,
                                              bool force_sign_bit = false) {
  std::array<uint8_t, 32> a{};
  EdPoint big_a = torsion;
  if (!zero_scalar) {
    uint8_t wide[64];
    rnd.Fill(wide);
    crypto_core_ed25519_scalar_reduce(a.data(), wide);
    EdPoint ab;
    crypto_scalarmult_ed25519_base_noclamp(ab.data(), a.data());
    crypto_core_ed25519_add(big_a.data(), ab.data(), torsion.data());
  }
  for (;;) {
    uint8_t wide[64];
    rnd.Fill(wide);
    std::array<uint8_t, 32> r;
    crypto_core_ed25519_scalar_reduce(r.data(), wide);
    const int j = static_cast<int>(wide[0] & 7);
    EdPoint rb;
    crypto_scalarmult_ed25519_base_noclamp(rb.data(), r.data());
    EdPoint big_r;
    const EdPoint jt = EdMulSmall(torsion, j);
    crypto_core_ed25519_add(big_r.data(), rb.data(), jt.data());

    crypto_hash_sha512_state st;
    crypto_hash_sha512_init(&st);
    crypto_hash_sha512_update(&st, big_r.data(), 32);
    crypto_hash_sha512_update(&st, big_a.data(), 32);
    crypto_hash_sha512_update(&st, message.data(), message.size());
    uint8_t digest[64];
    crypto_hash_sha512_final(&st, digest);
    std::array<uint8_t, 32> h;
    crypto_core_ed25519_scalar_reduce(h.data(), digest);
    if (((j + h[0]) & 7) != 0) continue;  // R must absorb -h·torsion

    std::array<uint8_t, 32> s;
    crypto_core_ed25519_scalar_mul(s.data(), h.data(), a.data());
    crypto_core_ed25519_scalar_add(s.data(), s.data(), r.data());
    CraftedSignature out;
    out.u = MontgomeryU(big_a);
    out.signature.assign(big_r.begin(), big_r.end());
    out.signature.insert(out.signature.end(), s.begin(), s.end());
    out.signature[63] |= static_cast<uint8_t>(big_a[31] & 0x80);
    if (force_sign_bit) out.signature[63] |= 0x80;
    return out;
  }
}

}  // namespace vostrel::sigproto::testing
