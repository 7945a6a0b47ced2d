#pragma once
// A Curve for tests over the package's own Signal keys (XEdDSA), so that key statements are
// signed and verified the way the Signal engine will do it.

#include <span>

#include "base/encoding.h"
#include "base/error.h"
#include "base/result.h"
#include "client/backup/statement.h"
#include "client/sigproto/curve.h"

namespace vostrel::backup::testing {

class SigprotoCurve : public Curve {
 public:
  Result<Bytes> Sign(std::span<const uint8_t> private_key,
                     std::span<const uint8_t> message) const override {
    if (message.empty()) return Error("test curve: nothing to sign");
    auto key = sigproto::PrivateKey::Deserialize(private_key);
    if (!key) return std::move(key).error();
    return key->Sign(message);
  }

  bool Verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
              std::span<const uint8_t> signature) const override {
    if (public_key.empty() || message.empty() || signature.empty()) return false;
    auto key = sigproto::PublicKey::Deserialize(public_key);
    return key && key->VerifySignature(message, signature);
  }
};

}  // namespace vostrel::backup::testing
