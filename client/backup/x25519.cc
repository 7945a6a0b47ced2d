// X25519 on OpenSSL, for the backup format's key pairs and agreements.

#include "client/backup/x25519.h"

#include <openssl/err.h>

#include <string>

#include "base/primitives/openssl.h"
#include "client/backup/internal.h"

namespace vostrel::backup::internal {
namespace {

using primitives::PkeyCtxPtr;
using primitives::PkeyPtr;

// An OpenSSL failure that no input of ours should cause (allocation and the like).
Error OpensslError(std::string_view what) {
  ERR_clear_error();
  return Error("backup: " + std::string(what) + " failed");
}

}  // namespace

Result<Secret> X25519(std::span<const uint8_t> private_key, std::span<const uint8_t> u) {
  if (private_key.size() != 32) return ErrX25519PrivateKeySize;
  if (u.size() != 32) return Error("x25519: a public key is 32 bytes");
  PkeyPtr own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32));
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u.data(), 32));
  if (!own || !peer) return OpensslError("x25519 key");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) <= 0) {
    return OpensslError("x25519");
  }
  Secret out(32);
  size_t n = out.size();
  // OpenSSL refuses an all-zero result; check it here as well so the rule does not depend on
  // the library version.
  if (EVP_PKEY_derive(ctx.get(), out.data(), &n) <= 0 || n != 32) {
    ERR_clear_error();
    return ErrX25519LowOrder;
  }
  uint8_t acc = 0;
  for (uint8_t b : out.view()) acc |= b;
  if (acc == 0) return ErrX25519LowOrder;
  return out;
}

Result<Bytes> X25519Base(std::span<const uint8_t> private_key) {
  if (private_key.size() != 32) return ErrX25519PrivateKeySize;
  PkeyPtr own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32));
  if (!own) return OpensslError("x25519 key");
  Bytes pub(32);
  size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(own.get(), pub.data(), &n) <= 0 || n != 32) {
    return OpensslError("x25519 public key");
  }
  return pub;
}

}  // namespace vostrel::backup::internal
