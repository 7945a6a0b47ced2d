#pragma once
// Test-time keys: Ed25519 manifest signing keys and a self-signed certificate authority for the
// fake update host (127.0.0.1), all made fresh by OpenSSL for each test.

#include <memory>
#include <string>
#include <string_view>

#include "desktop/internal/updater/updater.h"

namespace vostrel::updatertest {

class SigningKey {
 public:
  static SigningKey Generate();
  updater::PublicKey Public() const { return pub_; }
  // The ".sig" file for these exact bytes: the signature in base64 and a line break.
  std::string SignFile(std::string_view body) const;

 private:
  std::shared_ptr<void> pkey_;
  updater::PublicKey pub_{};
};

struct TlsFiles {
  std::string cert_pem;  // also the authority to trust
  std::string key_pem;
};
TlsFiles MakeTls();

}  // namespace vostrel::updatertest
