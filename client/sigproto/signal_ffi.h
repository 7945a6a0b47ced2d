#pragma once
// The C interface of our Signal protocol implementation, shaped like libsignal's: opaque objects
// with *_destroy functions, owned buffers released with signal_free_buffer, strings released
// with signal_free_string, and SignalFfiError* results (null on success).
//
// Conventions of every function that returns SignalFfiError*:
// - the out-pointer comes first; on success it is written, on failure it is left untouched;
// - a null result means success; a non-null result is an error object the caller owns and
//   releases with signal_error_free (its text is read with signal_error_get_message, its kind
//   with signal_error_get_type);
// - input bytes are lent as a SignalBorrowedBuffer for the duration of the call only; a null
//   base with length 0 is an empty input;
// - output bytes come back as a SignalOwnedBuffer that the caller releases with
//   signal_free_buffer(base, length); an empty result is a null base with length 0;
// - objects written through out-pointers belong to the caller, who releases each with its
//   *_destroy function; objects passed in are only read.
// No C++ exception ever leaves these functions.
//
// This file holds the common part and the key functions; the protocol objects (records,
// bundles, messages, sessions and the store-callback records) are in signal_ffi_protocol.h,
// which is included at the end.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Errors, buffers and strings ----

typedef struct SignalFfiError SignalFfiError;

// Bytes lent to a call.
typedef struct {
  const unsigned char* base;
  size_t length;
} SignalBorrowedBuffer;

// Bytes returned by a call; release with signal_free_buffer(base, length).
typedef struct {
  unsigned char* base;
  size_t length;
} SignalOwnedBuffer;

// The kind of an error, for callers that act on it (signal_error_get_type). The numbers are
// libsignal's where libsignal has the kind; SignalErrorCodeBadMac is ours (libsignal reports a
// bad MAC as SignalErrorCodeInvalidMessage). Callers treat an unknown number as
// SignalErrorCodeUnknownError.
typedef enum {
  // An error of no particular kind (a malformed key, a wrong length and the like).
  SignalErrorCodeUnknownError = 1,
  // A stored record that cannot be read.
  SignalErrorCodeInvalidState = 2,
  // A failure inside the library (out of memory, an unexpected exception).
  SignalErrorCodeInternalError = 3,
  // A required pointer argument was null.
  SignalErrorCodeNullParameter = 4,
  // A message whose version is below 3.
  SignalErrorCodeLegacyCiphertextVersion = 21,
  // A message whose version is above 4.
  SignalErrorCodeUnrecognizedMessageVersion = 23,
  // A message that cannot be read or does not fit the session (too far ahead included).
  SignalErrorCodeInvalidMessage = 30,
  // A message whose MAC does not verify.
  SignalErrorCodeBadMac = 32,
  // A pre-key signature in a bundle that does not verify.
  SignalErrorCodeInvalidSignature = 41,
  // The identity store does not trust the peer's identity key.
  SignalErrorCodeUntrustedIdentity = 60,
  // A pre-key that the store does not have.
  SignalErrorCodeInvalidKeyIdentifier = 70,
  // No session for the address, or none that could decrypt.
  SignalErrorCodeSessionNotFound = 80,
  // A message whose counter was already used in its chain.
  SignalErrorCodeDuplicatedMessage = 90,
  // A store callback reported failure.
  SignalErrorCodeCallbackError = 100,
} SignalErrorCode;

// The error's kind, a SignalErrorCode value; 0 for a null error (success).
uint32_t signal_error_get_type(const SignalFfiError* err);
// Writes the error's message (a NUL-terminated string the caller releases with
// signal_free_string) to *out. Fails only for a null argument or when memory runs out.
SignalFfiError* signal_error_get_message(const SignalFfiError* err, const char** out);
// Releases an error object; null is accepted and ignored.
void signal_error_free(SignalFfiError* err);

// Releases a buffer returned in a SignalOwnedBuffer (its bytes are wiped first); null is ignored.
void signal_free_buffer(const unsigned char* buf, size_t buf_len);
// Releases a string returned by this interface; null is ignored.
void signal_free_string(const char* buf);

// ---- Curve25519 keys ----

// A Curve25519 private key (32 bytes, clamped when used).
typedef struct SignalPrivateKey SignalPrivateKey;
// A Curve25519 public key; serialized as 33 bytes, the type byte 0x05 then the Montgomery u.
typedef struct SignalPublicKey SignalPublicKey;

SignalFfiError* signal_privatekey_generate(SignalPrivateKey** out);
// Exactly 32 bytes.
SignalFfiError* signal_privatekey_deserialize(SignalPrivateKey** out, SignalBorrowedBuffer data);
// The 32 stored bytes.
SignalFfiError* signal_privatekey_serialize(SignalOwnedBuffer* out, const SignalPrivateKey* obj);
SignalFfiError* signal_privatekey_get_public_key(SignalPublicKey** out,
                                                 const SignalPrivateKey* obj);
// An XEdDSA signature (64 bytes) over any bytes, with fresh random nonce input.
SignalFfiError* signal_privatekey_sign(SignalOwnedBuffer* out, const SignalPrivateKey* key,
                                       SignalBorrowedBuffer message);
SignalFfiError* signal_privatekey_destroy(SignalPrivateKey* p);

// Exactly 33 bytes with the type byte 0x05.
SignalFfiError* signal_publickey_deserialize(SignalPublicKey** out, SignalBorrowedBuffer data);
// The 33-byte serialized form.
SignalFfiError* signal_publickey_serialize(SignalOwnedBuffer* out, const SignalPublicKey* obj);
// *out is true when the signature is a valid XEdDSA signature by this key over the message and
// false for a wrong or malformed signature; an error only for a null argument.
SignalFfiError* signal_publickey_verify(bool* out, const SignalPublicKey* key,
                                        SignalBorrowedBuffer message,
                                        SignalBorrowedBuffer signature);
SignalFfiError* signal_publickey_destroy(SignalPublicKey* p);

// ---- Kyber-1024 KEM keys ----
// libsignal's KEM key type 0x08: Kyber-1024 as of round 3 of the NIST competition (not FIPS 203
// ML-KEM). Serialized keys are the type byte 0x08 then the raw key: a public key is 1569 bytes,
// a secret key 3169 bytes. Deserialization refuses another type byte or length.

typedef struct SignalKyberKeyPair SignalKyberKeyPair;
typedef struct SignalKyberPublicKey SignalKyberPublicKey;
typedef struct SignalKyberSecretKey SignalKyberSecretKey;

// A new key pair from the system's secure random source.
SignalFfiError* signal_kyber_key_pair_generate(SignalKyberKeyPair** out);
// Copies of the pair's halves; each is the caller's and is destroyed separately.
SignalFfiError* signal_kyber_key_pair_get_public_key(SignalKyberPublicKey** out,
                                                     const SignalKyberKeyPair* key_pair);
SignalFfiError* signal_kyber_key_pair_get_secret_key(SignalKyberSecretKey** out,
                                                     const SignalKyberKeyPair* key_pair);
SignalFfiError* signal_kyber_key_pair_destroy(SignalKyberKeyPair* p);

SignalFfiError* signal_kyber_public_key_serialize(SignalOwnedBuffer* out,
                                                  const SignalKyberPublicKey* obj);
SignalFfiError* signal_kyber_public_key_deserialize(SignalKyberPublicKey** out,
                                                    SignalBorrowedBuffer data);
SignalFfiError* signal_kyber_public_key_destroy(SignalKyberPublicKey* p);

// The serialized secret key is secret: release it with signal_free_buffer, which wipes it.
SignalFfiError* signal_kyber_secret_key_serialize(SignalOwnedBuffer* out,
                                                  const SignalKyberSecretKey* obj);
SignalFfiError* signal_kyber_secret_key_deserialize(SignalKyberSecretKey** out,
                                                    SignalBorrowedBuffer data);
SignalFfiError* signal_kyber_secret_key_destroy(SignalKyberSecretKey* p);

#ifdef __cplusplus
}
#endif

#include "client/sigproto/signal_ffi_protocol.h"
