#pragma once
// The device's request-signing key: ECDSA on P-256. Its public half is registered with the
// server as PEM; the private half is stored by its owner as PKCS#8 DER. Every request in device
// mode carries a fresh ES256 JSON Web Token signed with it, valid for 300 seconds.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/result.h"
#include "base/secret.h"

namespace vostrel::chatapi {

// Supplies the bearer token of one request.
using TokenFunc = std::function<Result<std::string>(const Context&)>;

class DeviceKey {
 public:
  // A new key on P-256 from the system's cryptographic random source.
  static Result<DeviceKey> Generate();
  // A stored PKCS#8 DER key. Only ECDSA keys on P-256 are accepted.
  static Result<DeviceKey> Load(std::span<const uint8_t> pkcs8_der);

  // PKCS#8 DER of the private key (store it sealed).
  Result<Secret> Marshal() const;
  // One "PUBLIC KEY" PEM block over the SubjectPublicKeyInfo DER, ending in a line break.
  Result<std::string> PublicKeyPEM() const;
  // A compact ES256 JWT for that user and device: claims dev, exp (= iat + 300), iat, nbf
  // (= iat), sub and uid (both the user id), in that key order.
  Result<std::string> Sign(std::string_view user_id, uint32_t device_id,
                           const Clock& clock = RealClock()) const;
  // A token function that signs a fresh token on every call (its context is ignored).
  TokenFunc TokenSource(std::string user_id, uint32_t device_id) const;

  struct Impl;

 private:
  explicit DeviceKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace vostrel::chatapi
