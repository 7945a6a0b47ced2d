#pragma once
// The store callbacks that the library calls during an engine's call, and the builders of the
// five store records that carry them.
//
// Every callback takes the record's ctx first, finds the call in progress through the call
// table, reaches the key store of that call, and returns 0 for success and 1 for failure. A
// callback with no call in progress (a null ctx, or an engine without an open frame) returns 1
// and records nothing; any other failure is recorded in the call's context, where the engine
// prefers it to the library's own report of the failed callback.

#include <stdbool.h>
#include <stdint.h>

#include "client/sigproto/signal_ffi.h"

#ifdef __cplusplus
extern "C" {
#endif

// Session store.
int chatLoadSession(void* ctx, SignalSessionRecord** recordp, const SignalProtocolAddress* address);
int chatStoreSession(void* ctx, const SignalProtocolAddress* address,
                     const SignalSessionRecord* record);

// Identity key store.
int chatGetIdentityKeyPair(void* ctx, SignalIdentityKeyPairOut* pairp);
int chatGetLocalRegistrationID(void* ctx, uint32_t* idp);
int chatGetIdentity(void* ctx, SignalPublicKey** public_keyp, const SignalProtocolAddress* address);
int chatSaveIdentity(void* ctx, uint8_t* replacedp, const SignalProtocolAddress* address,
                     const SignalPublicKey* public_key);
int chatIsTrustedIdentity(void* ctx, bool* trustedp, const SignalProtocolAddress* address,
                          const SignalPublicKey* public_key, uint32_t direction);

// One-time pre-key store.
int chatLoadPreKey(void* ctx, SignalPreKeyRecord** recordp, uint32_t id);
int chatStorePreKey(void* ctx, uint32_t id, const SignalPreKeyRecord* record);
int chatRemovePreKey(void* ctx, uint32_t id);

// Signed pre-key store.
int chatLoadSignedPreKey(void* ctx, SignalSignedPreKeyRecord** recordp, uint32_t id);
int chatStoreSignedPreKey(void* ctx, uint32_t id, const SignalSignedPreKeyRecord* record);

// Kyber pre-key store.
int chatLoadKyberPreKey(void* ctx, SignalKyberPreKeyRecord** recordp, uint32_t id);
int chatStoreKyberPreKey(void* ctx, uint32_t id, const SignalKyberPreKeyRecord* record);
// Takes the Kyber pre-key id alone: the record's forwarder drops the signed pre-key id and the
// base key the library passes.
int chatMarkKyberPreKeyUsed(void* ctx, uint32_t id);

// The destroy slot of every record; the records own nothing, so it does nothing.
void chatDestroyStore(void* ctx);

// Record builders: fill *store with ctx and the forwarders of its slots; return store.
SignalSessionStore* chat_init_session_store(SignalSessionStore* store, void* ctx);
SignalIdentityKeyStore* chat_init_identity_store(SignalIdentityKeyStore* store, void* ctx);
SignalPreKeyStore* chat_init_prekey_store(SignalPreKeyStore* store, void* ctx);
SignalSignedPreKeyStore* chat_init_signed_prekey_store(SignalSignedPreKeyStore* store, void* ctx);
SignalKyberPreKeyStore* chat_init_kyber_prekey_store(SignalKyberPreKeyStore* store, void* ctx);

#ifdef __cplusplus
}
#endif
