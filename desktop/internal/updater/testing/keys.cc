#include "desktop/internal/updater/testing/keys.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <vector>

#include "base/encoding.h"

namespace vostrel::updatertest {

SigningKey SigningKey::Generate() {
  SigningKey k;
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) std::abort();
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
  if (EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(md, sig.data(), &len, reinterpret_cast<const unsigned char*>(body.data()),
                     body.size()) != 1) {
    std::abort();
  }
  EVP_MD_CTX_free(md);
  return Base64Encode(sig) + "\n";
}

TlsFiles MakeTls() {
  TlsFiles out;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("vostrel update test"), -1, -1,
                             0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  out.cert_pem.assign(p, static_cast<size_t>(n));
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  n = BIO_get_mem_data(b, &p);
  out.key_pem.assign(p, static_cast<size_t>(n));
  BIO_free(b);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace vostrel::updatertest
