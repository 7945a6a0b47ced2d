// The key functions of the C interface: thin wrappers over PrivateKey and PublicKey.

#include "base/result.h"
#include "client/sigproto/curve.h"
#include "client/sigproto/ffi_internal.h"
#include "client/sigproto/signal_ffi.h"

using namespace vostrel;            // NOLINT(google-build-using-namespace)
using namespace vostrel::sigproto;  // NOLINT(google-build-using-namespace)

extern "C" {

// `out` is checked before a key is generated, so a null pointer fails without creating an object
// that nobody could release. On success the caller owns the new handle and releases it with
// signal_privatekey_destroy.
SignalFfiError* signal_privatekey_generate(SignalPrivateKey** out) {
  return ffi::Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(ffi::RequireArg(out, "out"));
    return ffi::SetObject(out, PrivateKey::Generate());
  });
}

SignalFfiError* signal_privatekey_deserialize(SignalPrivateKey** out, SignalBorrowedBuffer data) {
  return ffi::Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(ffi::RequireArg(out, "out"));
    auto key = PrivateKey::Deserialize(ffi::Borrow(data));
    // Returning here, before SetObject, is what leaves *out as the caller had it when the bytes
    // are refused, for example when 31 are given instead of 32.
    if (!key) return key.error();
    return ffi::SetObject(out, std::move(*key));
  });
}

SignalFfiError* signal_privatekey_serialize(SignalOwnedBuffer* out, const SignalPrivateKey* obj) {
  return ffi::Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(ffi::RequireArg(out, "out"));
    VOSTREL_RETURN_IF_ERROR(ffi::RequireArg(obj, "obj"));
    // view() points into the temporary that Serialize returns. That temporary lives until the end
    // of this statement, so the bytes have to be copied out within this one call.
    return ffi::SetOwnedBuffer(out, obj->key.Serialize().view());
  });
}

SignalFfiError* signal_privatekey_get_public_key(SignalPublicKey** out,
                                                 const SignalPrivateKey* obj) {
  return ffi::Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(ffi::RequireArg(out, "out"));
    VOSTREL_RETURN_IF_ERROR(ffi::RequireArg(obj, "obj"));
    return ffi::SetObject(out, obj->key.GetPublicKey());
  });
}

// An empty message is a valid input, given as a null base with length 0. The signature comes back
// in an owned buffer that the caller releases with signal_free_buffer.
SignalFfiError* signal_privatekey_sign(SignalOwnedBuffer* out, const SignalPrivateKey* key,
                                       SignalBorrowedBuffer message) {
  return ffi::Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(ffi::RequireArg(out, "out"));
    VOSTREL_RETURN_IF_ERROR(ffi::RequireArg(key, "key"));
    return ffi::SetOwnedBuffer(out, key->key.Sign(ffi::Borrow(message)));
  });
}

SignalFfiError* signal_privatekey_destroy(SignalPrivateKey* p) { return ffi::Destroy(p); }

SignalFfiError* signal_publickey_deserialize(SignalPublicKey** out, SignalBorrowedBuffer data) {
  return ffi::Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(ffi::RequireArg(out, "out"));
    auto key = PublicKey::Deserialize(ffi::Borrow(data));
    if (!key) return key.error();
    return ffi::SetObject(out, *key);
  });
}

SignalFfiError* signal_publickey_serialize(SignalOwnedBuffer* out, const SignalPublicKey* obj) {
  return ffi::Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(ffi::RequireArg(out, "out"));
    VOSTREL_RETURN_IF_ERROR(ffi::RequireArg(obj, "obj"));
    return ffi::SetOwnedBuffer(out, obj->key.Serialize());
  });
}

// A signature that does not match is a normal outcome: the call returns no error and writes false.
// Callers must therefore check the returned error first and read `out` only when there is none.
SignalFfiError* signal_publickey_verify(bool* out, const SignalPublicKey* key,
                                        SignalBorrowedBuffer message,
                                        SignalBorrowedBuffer signature) {
  return ffi::Guard([&]() -> Result<> {
    VOSTREL_RETURN_IF_ERROR(ffi::RequireArg(out, "out"));
    VOSTREL_RETURN_IF_ERROR(ffi::RequireArg(key, "key"));
    *out = key->key.VerifySignature(ffi::Borrow(message), ffi::Borrow(signature));
    return Ok();
  });
}

SignalFfiError* signal_publickey_destroy(SignalPublicKey* p) { return ffi::Destroy(p); }

}  // extern "C"
