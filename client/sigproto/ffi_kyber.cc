// The Kyber key functions of the C interface.

#include "client/sigproto/ffi_internal.h"
#include "client/sigproto/ffi_kyber_internal.h"
#include "client/sigproto/kem.h"
#include "client/sigproto/signal_ffi.h"

using namespace vostrel;            // NOLINT(google-build-using-namespace)
using namespace vostrel::sigproto;  // NOLINT(google-build-using-namespace)

extern "C" {

SignalFfiError* signal_kyber_key_pair_generate(SignalKyberKeyPair** out) {
  return ffi::Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(ffi::RequireArg(out, "out"));
    return ffi::SetObject<SignalKyberKeyPair>(out, kem::KeyPair::Generate());
  });
}

// The new handle holds its own copy of the public half. The pair is only read and may be destroyed
// before or after it.
SignalFfiError* signal_kyber_key_pair_get_public_key(SignalKyberPublicKey** out,
                                                     const SignalKyberKeyPair* key_pair) {
  return ffi::Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(ffi::RequireArg(out, "out"));
    VOSTREL_RETURN_IF_ERROR(ffi::RequireArg(key_pair, "key_pair"));
    return ffi::SetObject<SignalKyberPublicKey>(out, key_pair->key_pair.public_key);
  });
}

// This puts a further copy of the secret in a separate handle, so destroying the pair does not end
// the secret's life: the caller must also call signal_kyber_secret_key_destroy.
SignalFfiError* signal_kyber_key_pair_get_secret_key(SignalKyberSecretKey** out,
                                                     const SignalKyberKeyPair* key_pair) {
  return ffi::Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(ffi::RequireArg(out, "out"));
    VOSTREL_RETURN_IF_ERROR(ffi::RequireArg(key_pair, "key_pair"));
    return ffi::SetObject<SignalKyberSecretKey>(out, key_pair->key_pair.secret_key);
  });
}

SignalFfiError* signal_kyber_key_pair_destroy(SignalKyberKeyPair* p) { return ffi::Destroy(p); }

SignalFfiError* signal_kyber_public_key_serialize(SignalOwnedBuffer* out,
                                                  const SignalKyberPublicKey* obj) {
  return ffi::Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(ffi::RequireArg(out, "out"));
    VOSTREL_RETURN_IF_ERROR(ffi::RequireArg(obj, "obj"));
    return ffi::SetOwnedBuffer(out, obj->key.Serialize());
  });
}

// The input must be the type byte and the key together, 1569 bytes starting with 0x08. Empty
// input, another type and another length are refused with different messages.
SignalFfiError* signal_kyber_public_key_deserialize(SignalKyberPublicKey** out,
                                                    SignalBorrowedBuffer data) {
  return ffi::Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(ffi::RequireArg(out, "out"));
    auto key = kem::PublicKey::Deserialize(ffi::Borrow(data));
    // The result is not used again, so its error is moved out. `out` has not been touched at this
    // point and keeps the caller's value.
    if (!key) return std::move(key).error();
    return ffi::SetObject<SignalKyberPublicKey>(out, std::move(*key));
  });
}

SignalFfiError* signal_kyber_public_key_destroy(SignalKyberPublicKey* p) { return ffi::Destroy(p); }

SignalFfiError* signal_kyber_secret_key_serialize(SignalOwnedBuffer* out,
                                                  const SignalKyberSecretKey* obj) {
  return ffi::Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(ffi::RequireArg(out, "out"));
    VOSTREL_RETURN_IF_ERROR(ffi::RequireArg(obj, "obj"));
    // view() points into `serialized`, which therefore has to live until SetOwnedBuffer has taken
    // the bytes. The buffer the caller gets holds the secret key itself.
    const Secret serialized = obj->key.Serialize();
    return ffi::SetOwnedBuffer(out, serialized.view());
  });
}

SignalFfiError* signal_kyber_secret_key_deserialize(SignalKyberSecretKey** out,
                                                    SignalBorrowedBuffer data) {
  return ffi::Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(ffi::RequireArg(out, "out"));
    auto key = kem::SecretKey::Deserialize(ffi::Borrow(data));
    if (!key) return std::move(key).error();
    return ffi::SetObject<SignalKyberSecretKey>(out, std::move(*key));
  });
}

// Null is accepted and returns no error, so cleanup code can call this for a handle that was never
// set.
SignalFfiError* signal_kyber_secret_key_destroy(SignalKyberSecretKey* p) { return ffi::Destroy(p); }

}  // extern "C"
