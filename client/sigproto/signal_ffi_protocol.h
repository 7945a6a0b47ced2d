#pragma once
// Protocol objects of the C interface: addresses, pre-key records, bundles, session records,
// messages, the five store-callback records, and session set-up, encryption and decryption.
// Included by signal_ffi.h; include that file instead. The conventions of signal_ffi.h hold
// for every function here.
//
// Store callbacks. The protocol functions take the store-callback records below and call
// them synchronously, on the calling thread, before they return; the records are only read
// and never kept. Every callback gets the record's `ctx` first and returns 0 for success;
// any other value makes the protocol function fail with an error naming the callback.
// - Objects a callback writes through an out-pointer (a loaded record, a key) are made by the
//   callback and belong to the library from then on; it destroys them.
// - Objects passed into a callback (an address, a record to store, a key) stay the library's;
//   the callback only reads them and never destroys them.
// - A load that finds nothing writes null: no session (load_session) and an unknown peer
//   (get_identity_key) are normal answers; a missing pre-key makes the call fail.
// - The `destroy` slot is never called by the library; the caller owns each record and its
//   ctx.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "client/sigproto/signal_ffi.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- Addresses ----

// A peer device: a name (the account's user id) and a device id.
typedef struct SignalProtocolAddress SignalProtocolAddress;

// `name` is a NUL-terminated string, copied.
SignalFfiError* signal_address_new(SignalProtocolAddress** out, const char* name,
                                   uint32_t device_id);
// *out is a NUL-terminated copy the caller releases with signal_free_string.
SignalFfiError* signal_address_get_name(const char** out, const SignalProtocolAddress* obj);
SignalFfiError* signal_address_get_device_id(uint32_t* out, const SignalProtocolAddress* obj);
SignalFfiError* signal_address_destroy(SignalProtocolAddress* p);

// ---- Pre-key records (the private halves the key store keeps) ----

typedef struct SignalPreKeyRecord SignalPreKeyRecord;
typedef struct SignalSignedPreKeyRecord SignalSignedPreKeyRecord;
typedef struct SignalKyberPreKeyRecord SignalKyberPreKeyRecord;

SignalFfiError* signal_pre_key_record_new(SignalPreKeyRecord** out, uint32_t id,
                                          const SignalPublicKey* pub_key,
                                          const SignalPrivateKey* priv_key);
SignalFfiError* signal_pre_key_record_deserialize(SignalPreKeyRecord** out,
                                                  SignalBorrowedBuffer data);
SignalFfiError* signal_pre_key_record_serialize(SignalOwnedBuffer* out,
                                                const SignalPreKeyRecord* obj);
SignalFfiError* signal_pre_key_record_get_id(uint32_t* out, const SignalPreKeyRecord* obj);
SignalFfiError* signal_pre_key_record_get_public_key(SignalPublicKey** out,
                                                     const SignalPreKeyRecord* obj);
SignalFfiError* signal_pre_key_record_get_private_key(SignalPrivateKey** out,
                                                      const SignalPreKeyRecord* obj);
SignalFfiError* signal_pre_key_record_destroy(SignalPreKeyRecord* p);

// `timestamp` is the creation time in Unix milliseconds; `signature` is the identity key's
// signature over the serialized public key.
SignalFfiError* signal_signed_pre_key_record_new(SignalSignedPreKeyRecord** out, uint32_t id,
                                                 uint64_t timestamp, const SignalPublicKey* pub_key,
                                                 const SignalPrivateKey* priv_key,
                                                 SignalBorrowedBuffer signature);
SignalFfiError* signal_signed_pre_key_record_deserialize(SignalSignedPreKeyRecord** out,
                                                         SignalBorrowedBuffer data);
SignalFfiError* signal_signed_pre_key_record_serialize(SignalOwnedBuffer* out,
                                                       const SignalSignedPreKeyRecord* obj);
SignalFfiError* signal_signed_pre_key_record_get_id(uint32_t* out,
                                                    const SignalSignedPreKeyRecord* obj);
SignalFfiError* signal_signed_pre_key_record_get_timestamp(uint64_t* out,
                                                           const SignalSignedPreKeyRecord* obj);
SignalFfiError* signal_signed_pre_key_record_get_public_key(SignalPublicKey** out,
                                                            const SignalSignedPreKeyRecord* obj);
SignalFfiError* signal_signed_pre_key_record_get_private_key(SignalPrivateKey** out,
                                                             const SignalSignedPreKeyRecord* obj);
SignalFfiError* signal_signed_pre_key_record_get_signature(SignalOwnedBuffer* out,
                                                           const SignalSignedPreKeyRecord* obj);
SignalFfiError* signal_signed_pre_key_record_destroy(SignalSignedPreKeyRecord* p);

// `signature` is the identity key's signature over the serialized Kyber public key.
SignalFfiError* signal_kyber_pre_key_record_new(SignalKyberPreKeyRecord** out, uint32_t id,
                                                uint64_t timestamp,
                                                const SignalKyberKeyPair* key_pair,
                                                SignalBorrowedBuffer signature);
SignalFfiError* signal_kyber_pre_key_record_deserialize(SignalKyberPreKeyRecord** out,
                                                        SignalBorrowedBuffer data);
SignalFfiError* signal_kyber_pre_key_record_serialize(SignalOwnedBuffer* out,
                                                      const SignalKyberPreKeyRecord* obj);
SignalFfiError* signal_kyber_pre_key_record_get_id(uint32_t* out,
                                                   const SignalKyberPreKeyRecord* obj);
SignalFfiError* signal_kyber_pre_key_record_get_timestamp(uint64_t* out,
                                                          const SignalKyberPreKeyRecord* obj);
SignalFfiError* signal_kyber_pre_key_record_get_public_key(SignalKyberPublicKey** out,
                                                           const SignalKyberPreKeyRecord* obj);
SignalFfiError* signal_kyber_pre_key_record_get_secret_key(SignalKyberSecretKey** out,
                                                           const SignalKyberPreKeyRecord* obj);
SignalFfiError* signal_kyber_pre_key_record_get_key_pair(SignalKyberKeyPair** out,
                                                         const SignalKyberPreKeyRecord* obj);
SignalFfiError* signal_kyber_pre_key_record_get_signature(SignalOwnedBuffer* out,
                                                          const SignalKyberPreKeyRecord* obj);
SignalFfiError* signal_kyber_pre_key_record_destroy(SignalKyberPreKeyRecord* p);

// ---- Pre-key bundles ----

typedef struct SignalPreKeyBundle SignalPreKeyBundle;

// The id that stands for "no one-time pre-key".
#define SIGNAL_NO_PRE_KEY_ID UINT32_C(0xFFFFFFFF)

// A peer device's published keys. The one-time pre-key is optional: pass a null `prekey` (its
// id is then ignored; SIGNAL_NO_PRE_KEY_ID by convention). The Kyber pre-key is required.
SignalFfiError* signal_pre_key_bundle_new(
    SignalPreKeyBundle** out, uint32_t registration_id, uint32_t device_id, uint32_t prekey_id,
    const SignalPublicKey* prekey, uint32_t signed_prekey_id, const SignalPublicKey* signed_prekey,
    SignalBorrowedBuffer signed_prekey_signature, const SignalPublicKey* identity_key,
    uint32_t kyber_prekey_id, const SignalKyberPublicKey* kyber_prekey,
    SignalBorrowedBuffer kyber_prekey_signature);
SignalFfiError* signal_pre_key_bundle_destroy(SignalPreKeyBundle* p);

// ---- Session records ----

typedef struct SignalSessionRecord SignalSessionRecord;

SignalFfiError* signal_session_record_deserialize(SignalSessionRecord** out,
                                                  SignalBorrowedBuffer data);
SignalFfiError* signal_session_record_serialize(SignalOwnedBuffer* out,
                                                const SignalSessionRecord* obj);
SignalFfiError* signal_session_record_destroy(SignalSessionRecord* p);

// ---- Messages ----

// A Signal message (type 2): version byte, protobuf, 8-byte MAC.
typedef struct SignalMessage SignalMessage;
// A pre-key Signal message (type 3): version byte, protobuf carrying a Signal message.
typedef struct SignalPreKeySignalMessage SignalPreKeySignalMessage;
// What encryption returns: either of the two with its type.
typedef struct SignalCiphertextMessage SignalCiphertextMessage;

#define SIGNAL_CIPHERTEXT_MESSAGE_TYPE_WHISPER 2
#define SIGNAL_CIPHERTEXT_MESSAGE_TYPE_PRE_KEY 3

SignalFfiError* signal_message_deserialize(SignalMessage** out, SignalBorrowedBuffer data);
SignalFfiError* signal_message_destroy(SignalMessage* p);

SignalFfiError* signal_pre_key_signal_message_deserialize(SignalPreKeySignalMessage** out,
                                                          SignalBorrowedBuffer data);
SignalFfiError* signal_pre_key_signal_message_destroy(SignalPreKeySignalMessage* p);

// *out is SIGNAL_CIPHERTEXT_MESSAGE_TYPE_WHISPER or SIGNAL_CIPHERTEXT_MESSAGE_TYPE_PRE_KEY.
SignalFfiError* signal_ciphertext_message_type(uint8_t* out, const SignalCiphertextMessage* obj);
SignalFfiError* signal_ciphertext_message_serialize(SignalOwnedBuffer* out,
                                                    const SignalCiphertextMessage* obj);
SignalFfiError* signal_ciphertext_message_destroy(SignalCiphertextMessage* p);

// ---- Store-callback records ----

typedef void (*SignalDestroyStore)(void* ctx);

typedef int (*SignalLoadSession)(void* ctx, SignalSessionRecord** recordp,
                                 const SignalProtocolAddress* address);
typedef int (*SignalStoreSession)(void* ctx, const SignalProtocolAddress* address,
                                  const SignalSessionRecord* record);

typedef struct {
  void* ctx;
  SignalLoadSession load_session;
  SignalStoreSession store_session;
  SignalDestroyStore destroy;
} SignalSessionStore;

// This device's identity key pair, written by get_local_identity_key_pair. The private key is
// required; when the public key is left null it is derived from the private key.
typedef struct {
  SignalPrivateKey* private_key;
  SignalPublicKey* public_key;
} SignalIdentityKeyPairOut;

// Directions of is_trusted_identity.
#define SIGNAL_DIRECTION_SENDING 0
#define SIGNAL_DIRECTION_RECEIVING 1

typedef int (*SignalGetIdentityKeyPair)(void* ctx, SignalIdentityKeyPairOut* pairp);
typedef int (*SignalGetLocalRegistrationId)(void* ctx, uint32_t* idp);
// Writes null for a peer whose identity is unknown.
typedef int (*SignalGetIdentityKey)(void* ctx, SignalPublicKey** public_keyp,
                                    const SignalProtocolAddress* address);
// Writes 1 to *replacedp when a different key was replaced, else 0.
typedef int (*SignalSaveIdentityKey)(void* ctx, uint8_t* replacedp,
                                     const SignalProtocolAddress* address,
                                     const SignalPublicKey* public_key);
typedef int (*SignalIsTrustedIdentity)(void* ctx, bool* trustedp,
                                       const SignalProtocolAddress* address,
                                       const SignalPublicKey* public_key, uint32_t direction);

typedef struct {
  void* ctx;
  SignalGetIdentityKeyPair get_local_identity_key_pair;
  SignalGetLocalRegistrationId get_local_registration_id;
  SignalGetIdentityKey get_identity_key;
  SignalSaveIdentityKey save_identity_key;
  SignalIsTrustedIdentity is_trusted_identity;
  SignalDestroyStore destroy;
} SignalIdentityKeyStore;

typedef int (*SignalLoadPreKey)(void* ctx, SignalPreKeyRecord** recordp, uint32_t id);
typedef int (*SignalStorePreKey)(void* ctx, uint32_t id, const SignalPreKeyRecord* record);
typedef int (*SignalRemovePreKey)(void* ctx, uint32_t id);

typedef struct {
  void* ctx;
  SignalLoadPreKey load_pre_key;
  SignalStorePreKey store_pre_key;
  SignalRemovePreKey remove_pre_key;
  SignalDestroyStore destroy;
} SignalPreKeyStore;

typedef int (*SignalLoadSignedPreKey)(void* ctx, SignalSignedPreKeyRecord** recordp, uint32_t id);
typedef int (*SignalStoreSignedPreKey)(void* ctx, uint32_t id,
                                       const SignalSignedPreKeyRecord* record);

typedef struct {
  void* ctx;
  SignalLoadSignedPreKey load_signed_pre_key;
  SignalStoreSignedPreKey store_signed_pre_key;
  SignalDestroyStore destroy;
} SignalSignedPreKeyStore;

typedef int (*SignalLoadKyberPreKey)(void* ctx, SignalKyberPreKeyRecord** recordp, uint32_t id);
typedef int (*SignalStoreKyberPreKey)(void* ctx, uint32_t id,
                                      const SignalKyberPreKeyRecord* record);
// Called once a pre-key message has been decrypted with the Kyber pre-key `id`, together with
// the signed pre-key id and the initiator's base key of that message.
typedef int (*SignalMarkKyberPreKeyUsed)(void* ctx, uint32_t id, uint32_t signed_pre_key_id,
                                         const SignalPublicKey* base_key);

typedef struct {
  void* ctx;
  SignalLoadKyberPreKey load_kyber_pre_key;
  SignalStoreKyberPreKey store_kyber_pre_key;
  SignalMarkKyberPreKeyUsed mark_kyber_pre_key_used;
  SignalDestroyStore destroy;
} SignalKyberPreKeyStore;

// ---- Sessions ----
// `protocol_address` is the peer, `local_address` this device. `now` is Unix milliseconds.

// Starts a session with the bundle's device (as initiator): checks that the identity store
// trusts the bundle's identity key for sending and that both pre-key signatures verify with
// it, then stores the new session (the current one, if any, is archived) and saves the peer's
// identity. Uses session and identity callbacks.
SignalFfiError* signal_process_prekey_bundle(const SignalPreKeyBundle* bundle,
                                             const SignalProtocolAddress* protocol_address,
                                             const SignalProtocolAddress* local_address,
                                             const SignalSessionStore* session_store,
                                             const SignalIdentityKeyStore* identity_key_store,
                                             uint64_t now);

// Encrypts with the current session: a pre-key message (type 3) until a message from the peer
// has been decrypted in that session, a Signal message (type 2) afterwards.
SignalFfiError* signal_encrypt_message(SignalCiphertextMessage** out, SignalBorrowedBuffer ptext,
                                       const SignalProtocolAddress* protocol_address,
                                       const SignalProtocolAddress* local_address,
                                       const SignalSessionStore* session_store,
                                       const SignalIdentityKeyStore* identity_key_store,
                                       uint64_t now);

// Decrypts a Signal message with the current session or an archived one (which then becomes
// current). Duplicates are refused.
SignalFfiError* signal_decrypt_message(SignalOwnedBuffer* out, const SignalMessage* message,
                                       const SignalProtocolAddress* protocol_address,
                                       const SignalProtocolAddress* local_address,
                                       const SignalSessionStore* session_store,
                                       const SignalIdentityKeyStore* identity_key_store);

// Decrypts a pre-key Signal message, setting up the responder's session first unless the
// session from the same base key exists. A newly used one-time pre-key is removed through
// remove_pre_key and the Kyber pre-key reported through mark_kyber_pre_key_used.
SignalFfiError* signal_decrypt_pre_key_message(
    SignalOwnedBuffer* out, const SignalPreKeySignalMessage* message,
    const SignalProtocolAddress* protocol_address, const SignalProtocolAddress* local_address,
    const SignalSessionStore* session_store, const SignalIdentityKeyStore* identity_key_store,
    const SignalPreKeyStore* prekey_store, const SignalSignedPreKeyStore* signed_prekey_store,
    const SignalKyberPreKeyStore* kyber_prekey_store);

#ifdef __cplusplus
}
#endif
