#pragma once
// PQXDH: the initial key agreement of a session, for the initiator ("Alice", from the peer's
// bundle) and for the responder ("Bob", from a pre-key message).
//
// master secret = 32 x 0xFF | DH(IK_A, SPK_B) | DH(EK_A, IK_B) | DH(EK_A, SPK_B)
//                 [| DH(EK_A, OPK_B)] | KEM shared secret
// HKDF(no salt, "WhisperText_X25519_SHA-256_CRYSTALS-KYBER-1024") -> root key | chain key

#include <optional>

#include "base/random.h"
#include "base/result.h"
#include "client/sigproto/curve.h"
#include "client/sigproto/kem.h"
#include "client/sigproto/session_state.h"

namespace vostrel::sigproto {

struct AliceParameters {
  KeyPair our_identity;
  KeyPair our_base_key;
  PublicKey their_identity;
  PublicKey their_signed_pre_key;
  std::optional<PublicKey> their_one_time_pre_key;
  PublicKey their_ratchet_key;  // the signed pre-key
  kem::PublicKey their_kyber_pre_key;
};

struct AliceSession {
  SessionState state;
  Bytes kyber_ciphertext;  // with its type byte, sent in every pre-key message
};

// The initiator's state: a receiving chain on the responder's signed pre-key and a sending
// chain from a fresh ratchet key. The caller sets registration ids and the pending pre-key.
Result<AliceSession> InitializeAliceSession(const AliceParameters& p,
                                            SecureRandom& rnd = SystemRandom());

struct BobParameters {
  KeyPair our_identity;
  KeyPair our_signed_pre_key;
  std::optional<KeyPair> our_one_time_pre_key;
  KeyPair our_ratchet_key;  // the signed pre-key
  kem::KeyPair our_kyber_pre_key;
  PublicKey their_identity;
  PublicKey their_base_key;
  Bytes kyber_ciphertext;
};

// The responder's state: a sending chain on its signed pre-key. A base key that is not a
// canonical point is refused with ErrInvalidMessage.
Result<SessionState> InitializeBobSession(const BobParameters& p);

// Whether a serialized public key's u is the canonical encoding (below 2^255 - 19).
bool IsCanonicalPublicKey(const PublicKey& key);

}  // namespace vostrel::sigproto
