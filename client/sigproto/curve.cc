// Curve25519 keys: X25519 agreement on OpenSSL, XEdDSA signatures in xeddsa.cc.

#include "client/sigproto/curve.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "base/primitives/openssl.h"
#include "client/sigproto/xeddsa.h"

namespace vostrel::sigproto {
namespace {

using primitives::PkeyCtxPtr;
using primitives::PkeyPtr;

// Gives null when OpenSSL refuses the key, for example for a length other than 32. The caller owns
// the result.
PkeyPtr X25519Private(std::span<const uint8_t> k) {
  return PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, k.data(), k.size()));
}

}  // namespace

// Lives behind a shared_ptr because a once_flag can be neither copied nor moved, while a
// PrivateKey can.
struct PrivateKey::Prepared {
  std::once_flag once;
  PkeyPtr pkey;  // set once under `once`, then only read
};

// Const, yet it fills the shared Prepared on the first call; call_once makes concurrent first
// calls wait for one conversion. A failed conversion is remembered too: the pointer stays null and
// is not tried again. The returned pointer is borrowed and lives only as long as some copy of the
// key holds Prepared.
EVP_PKEY* PrivateKey::Pkey() const {
  if (!prepared_ || k_.size() != kCurvePrivateKeySize) return nullptr;
  std::call_once(prepared_->once, [this] { prepared_->pkey = X25519Private(k_.view()); });
  return prepared_->pkey.get();
}

// ---- PublicKey ----

Result<PublicKey> PublicKey::Deserialize(std::span<const uint8_t> data) {
  // The empty check must come first because the next line reads data[0]. The type is judged before
  // the length, so a short input with a wrong type byte reports the type.
  if (data.empty()) return Errorf("sigproto: bad key length %d", 0);
  if (data[0] != kDjbKeyType) return Errorf("sigproto: bad key type %d", data[0]);
  if (data.size() != kCurvePublicKeySize) {
    return Errorf("sigproto: bad key length %d", data.size());
  }
  PublicKey key;
  std::copy(data.begin() + 1, data.end(), key.u_.begin());
  return key;
}

PublicKey PublicKey::FromU(const std::array<uint8_t, 32>& u) {
  PublicKey key;
  key.u_ = u;
  return key;
}

Bytes PublicKey::Serialize() const {
  Bytes out;
  out.reserve(kCurvePublicKeySize);
  out.push_back(kDjbKeyType);
  out.insert(out.end(), u_.begin(), u_.end());
  return out;
}

bool PublicKey::IsCanonical() const { return xeddsa::IsCanonicalU(u_); }

bool PublicKey::VerifySignature(std::span<const uint8_t> message,
                                std::span<const uint8_t> signature) const {
  return xeddsa::Verify(u_, message, signature);
}

// ---- PrivateKey ----

PrivateKey PrivateKey::Generate(SecureRandom& rnd) {
  PrivateKey key;
  key.k_ = Secret(kCurvePrivateKeySize);
  rnd.Fill(key.k_.mutable_view());
  // Stored clamped, as libsignal stores a key it generates.
  uint8_t* k = key.k_.data();
  // Clears the low three bits, making the scalar a multiple of 8, then clears bit 255 and sets bit
  // 254. A last byte of 0xff becomes 0x7f, and 0x00 becomes 0x40.
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
  // Comes after clamping because Pkey() converts k_ only once; a later change to k_ would not
  // reach the OpenSSL form.
  key.prepared_ = std::make_shared<Prepared>();
  key.Pkey();
  return key;
}

Result<PrivateKey> PrivateKey::Deserialize(std::span<const uint8_t> data) {
  if (data.size() != kCurvePrivateKeySize) {
    return Errorf("sigproto: bad key length %d", data.size());
  }
  PrivateKey key;
  key.k_ = Secret(data);
  key.prepared_ = std::make_shared<Prepared>();  // the OpenSSL form is made on first use
  return key;
}

Secret PrivateKey::Serialize() const { return k_; }

PublicKey PrivateKey::GetPublicKey() const {
  std::array<uint8_t, 32> u{};
  if (k_.size() != kCurvePrivateKeySize) return PublicKey::FromU(u);
  EVP_PKEY* pkey = Pkey();
  size_t len = u.size();
  // len goes in as the buffer size and comes back as the bytes written. On failure the array is
  // zeroed, so no partial key gets out.
  if (pkey == nullptr || EVP_PKEY_get_raw_public_key(pkey, u.data(), &len) != 1 ||
      len != u.size()) {
    u.fill(0);
  }
  return PublicKey::FromU(u);
}

Result<Secret> PrivateKey::Agree(const PublicKey& their) const {
  if (k_.size() != kCurvePrivateKeySize) return ErrNoPrivateKey;
  EVP_PKEY* mine = Pkey();
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, their.u().data(), 32));
  if (!mine || !peer) return Errorf("sigproto: X25519 key set-up failed");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(mine, nullptr));
  Secret shared(32);
  size_t len = shared.size();
  // OpenSSL refuses an all-zero result (a low-order peer point) in the derive step.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != shared.size()) {
    return ErrAgreementFailed;
  }
  // Repeats the zero check on the result itself, so the rule holds whatever the derive step
  // accepts.
  const auto view = shared.view();
  if (std::all_of(view.begin(), view.end(), [](uint8_t b) { return b == 0; })) {
    return ErrAgreementFailed;
  }
  return shared;
}

Bytes PrivateKey::Sign(std::span<const uint8_t> message, SecureRandom& rnd) const {
  // Also guards the fixed 32-byte span built below, which would otherwise read past an empty key.
  if (k_.size() != kCurvePrivateKeySize) return {};
  std::array<uint8_t, 64> z;
  rnd.Fill(z);
  const auto sig = xeddsa::Sign(std::span<const uint8_t, 32>(k_.data(), 32), message, z);
  // The random bytes are secret input to the signature's nonce, so they do not stay on the stack.
  Wipe(z);
  return Bytes(sig.begin(), sig.end());
}

KeyPair KeyPair::Generate(SecureRandom& rnd) {
  PrivateKey priv = PrivateKey::Generate(rnd);
  // The public key has to be derived before priv is moved from in the return.
  PublicKey pub = priv.GetPublicKey();
  return KeyPair{std::move(priv), pub};
}

}  // namespace vostrel::sigproto
