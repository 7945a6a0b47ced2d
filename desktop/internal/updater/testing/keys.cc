/*
 * Makes Ed25519 keys that sign update files, and the certificate for the fake host. Generate fills
 * both halves of a key, which SignFile then needs; a failing OpenSSL call there aborts the test
 * program.
 */
#include "desktop/internal/updater/testing/keys.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/testing/tls_cert.h"

namespace vostrel::updatertest {

SigningKey SigningKey::Generate() {
  SigningKey k;
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) std::abort();
  // Copies of a SigningKey share this one private key, freed with the last copy.
  k.pkey_ = std::shared_ptr<void>(key, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
  size_t len = k.pub_.size();
  if (EVP_PKEY_get_raw_public_key(key, k.pub_.data(), &len) != 1 || len != 32) std::abort();
  return k;
}

std::string SigningKey::SignFile(std::string_view body) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  auto* key = static_cast<EVP_PKEY*>(pkey_.get());
  std::vector<uint8_t> sig(64);
  size_t len = sig.size();
  // The digest stays null because Ed25519 does its own hashing; the 64-byte signature becomes 88
  // base64 characters.
  if (EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(md, sig.data(), &len, reinterpret_cast<const unsigned char*>(body.data()),
                     body.size()) != 1) {
    std::abort();
  }
  EVP_MD_CTX_free(md);
  return Base64Encode(sig) + "\n";
}

TlsFiles MakeTls() {
  auto cert = testkit::SelfSignedCert("IP:127.0.0.1");
  return {.cert_pem = std::move(cert.cert_pem), .key_pem = std::move(cert.key_pem)};
}

}  // namespace vostrel::updatertest
