/*
 * Creates or loads an elliptic-curve private key, exports either half of it, and signs short-lived
 * JSON Web Tokens. Generate and Load both end in a DeviceKey that points to a shared, const Impl
 * owning the OpenSSL key, so copies of a DeviceKey use the same key. Load checks type and curve
 * because Sign packs each half of a signature into exactly 32 bytes. TokenSource captures such a
 * copy, so the function it returns keeps the key alive by itself.
 */
#include "client/chatapi/device_key.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/primitives/openssl.h"

namespace vostrel::chatapi {

// Owns the EVP_PKEY and frees it when the last DeviceKey sharing this Impl goes away. Copying an
// Impl itself would free the key twice, so pass the shared_ptr around instead.
struct DeviceKey::Impl {
  EVP_PKEY* pkey = nullptr;
  ~Impl() { EVP_PKEY_free(pkey); }
};

namespace {

// The pending OpenSSL error as an error value (the queue is cleared).
vostrel::Error SslError(std::string_view what) {
  // Takes the oldest queued error. Code 0 means OpenSSL recorded nothing, as can happen when Load
  // finds extra bytes after a well-formed key; the text is then `what` alone.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return vostrel::Error(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return vostrel::Error(Sprintf("%s: %s", what, buf));
}

// The group may be reported under either spelling of the same curve. A key with no group parameter
// fails the lookup and counts as not P-256.
bool IsP256(EVP_PKEY* pkey) {
  char name[64] = {0};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(pkey, "group", name, sizeof name, &len) != 1) return false;
  return std::string_view(name, len) == "prime256v1" || std::string_view(name, len) == "P-256";
}

// A JSON string literal.
std::string JsonString(std::string_view s) { return json::Dump(json::Json(std::string(s))); }

}  // namespace

Result<DeviceKey> DeviceKey::Generate() {
  primitives::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), NID_X9_62_prime256v1) != 1 ||
      EVP_PKEY_keygen(ctx.get(), &pkey) != 1) {
    return Wrap(SslError("keygen"), "chatapi: generate device key: %w");
  }
  auto impl = std::make_shared<Impl>();
  impl->pkey = pkey;
  return DeviceKey(std::move(impl));
}

Result<DeviceKey> DeviceKey::Load(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  primitives::Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  // d2i moves p past the bytes it parsed, so a valid key followed by even one more byte is
  // refused.
  if (!info || p != der.data() + der.size()) {
    return Wrap(SslError("malformed PKCS#8 key"), "chatapi: parse device key: %w");
  }
  EVP_PKEY* pkey = EVP_PKCS82PKEY(info.get());
  if (!pkey) return Wrap(SslError("unsupported key"), "chatapi: parse device key: %w");
  // Impl takes the key before the checks below, so their early returns free it.
  auto impl = std::make_shared<Impl>();
  impl->pkey = pkey;
  if (EVP_PKEY_base_id(pkey) != EVP_PKEY_EC)
    return vostrel::Error("chatapi: device key is not ecdsa");
  // Signatures are two 32-byte values: a key on another curve cannot make them.
  if (!IsP256(pkey)) return vostrel::Error("chatapi: device key is not on the P-256 curve");
  return DeviceKey(std::move(impl));
}

Result<Secret> DeviceKey::Marshal() const {
  primitives::Pkcs8Ptr info(EVP_PKEY2PKCS8(impl_->pkey));
  if (!info) return SslError("marshal device key");
  unsigned char* out = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out);
  if (len <= 0) return SslError("marshal device key");
  Secret der(std::span<const uint8_t>(out, static_cast<size_t>(len)));
  // This buffer holds the unencrypted private key, so it is wiped as well as freed, and only after
  // `der` has been built from it.
  OPENSSL_clear_free(out, static_cast<size_t>(len));
  return der;
}

Result<std::string> DeviceKey::PublicKeyPEM() const {
  primitives::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), impl_->pkey) != 1) {
    return Wrap(SslError("encode"), "chatapi: marshal public key: %w");
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to bio and carry no terminating zero, so they are copied by length before bio
  // is released.
  return std::string(data, static_cast<size_t>(len));
}

Result<std::string> DeviceKey::Sign(std::string_view user_id, uint32_t device_id,
                                    const Clock& clock) const {
  if (user_id.empty() || device_id == 0) {
    return vostrel::Error("chatapi: user id and device id are required to sign");
  }
  // Whole seconds, rounded down: 1700000000500 ms gives iat 1700000000 and exp 1700000300.
  int64_t now = UnixMillis(clock.Now()) / 1000;
  static constexpr std::string_view kHeader = R"({"alg":"ES256","typ":"JWT"})";
  // JsonString adds the quotes and escapes, which is why the %s slots below have no quotes of
  // their own.
  std::string uid = JsonString(user_id);
  std::string claims = Sprintf(R"({"dev":%d,"exp":%d,"iat":%d,"nbf":%d,"sub":%s,"uid":%s})",
                               device_id, now + 300, now, now, uid, uid);
  std::string input = Base64UrlEncode(AsBytes(kHeader)) + "." + Base64UrlEncode(AsBytes(claims));

  primitives::MdCtxPtr md(EVP_MD_CTX_new());
  size_t der_len = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, impl_->pkey) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &der_len, AsBytes(input).data(), input.size()) != 1) {
    return Wrap(SslError("sign"), "chatapi: sign jwt: %w");
  }
  Bytes der(der_len);
  // The earlier call with a null buffer only gave an upper bound. This one signs and sets der_len
  // to the real length, which varies because DER integers do.
  if (EVP_DigestSign(md.get(), der.data(), &der_len, AsBytes(input).data(), input.size()) != 1) {
    return Wrap(SslError("sign"), "chatapi: sign jwt: %w");
  }
  const unsigned char* p = der.data();
  primitives::EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)));
  if (!sig) return Wrap(SslError("decode signature"), "chatapi: sign jwt: %w");
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  uint8_t raw[64];
  // ES256 wants r and s as fixed-width big-endian numbers instead of DER. Padding goes on the
  // left, so a 31-byte r gets one leading zero and s still starts at offset 32.
  if (BN_bn2binpad(r, raw, 32) != 32 || BN_bn2binpad(s, raw + 32, 32) != 32) {
    return Wrap(vostrel::Error("signature value too long"), "chatapi: sign jwt: %w");
  }
  return input + "." + Base64UrlEncode(std::span<const uint8_t>(raw, 64));
}

TokenFunc DeviceKey::TokenSource(std::string user_id, uint32_t device_id) const {
  // The closure owns its user id. A missing user or device id is reported by each call of the
  // function, not here.
  return [key = *this, user_id = std::move(user_id), device_id](const Context&) {
    return key.Sign(user_id, device_id);
  };
}

}  // namespace vostrel::chatapi
