#pragma once
// Key statements: the organisation key chain and the sealing-key message.
//
// Each version of the organisation key has a KeyStatement, signed by the identity key of the
// device that made it (creator signature) and by the organisation key (organisation signature):
// version 1 by its own key, every later version by the key of the version before it. A device
// verifies the whole chain and pins the SHA-256 of the first statement the first time it sees
// one, so later chains must start from the same first key.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/result.h"
#include "client/backup/keys.h"
#include "client/crypto/crypto.h"
#include "proto/backup/v1/records.h"

namespace vostrel::backup {

// The base of every chain refusal. Refusals past the decoding of a statement add a suffix
// ("...: statement 2 names the wrong key") and wrap this sentinel.
inline const Error ErrKeyChain =
    Error::Sentinel("backup: the organisation's backup key does not check out");

// Signing with raw Curve25519 keys (the crypto vocabulary's interface; the Signal engine
// implements it).
using crypto::Curve;

// Signs a message with the calling device's identity key.
using CreatorSigner = std::function<Result<Bytes>(std::span<const uint8_t> message)>;

// One entry of the organisation key chain.
struct SignedStatement {
  uint32_t Version = 0;
  Bytes PublicKey;           // the version's organisation public key, 33 bytes
  Bytes Statement;           // the deterministic encoding of the KeyStatement, exactly as signed
  Bytes CreatorSignature;    // by the creating device's identity key
  Bytes OrgSignature;        // by the organisation key: its own for version 1, the previous one's
  Bytes PreviousSeedSealed;  // versions after 1: the previous seed sealed to this version's key

  friend bool operator==(const SignedStatement&, const SignedStatement&) = default;
};

// The message that both signatures of a statement cover: the statement label, a zero byte,
// then the statement bytes.
Bytes StatementMessage(std::span<const uint8_t> statement);

// Encodes and signs a statement. `org` is the new key itself for version 1 and the previous
// version's key for a rotation; only its private half is used. PreviousSeedSealed is left empty.
// Fails only with the encoder's, the signer's or the Curve's error, unchanged.
Result<SignedStatement> NewStatement(const Curve& curve, const CreatorSigner& creator,
                                     const backuppb::KeyStatement& statement, const KeyPair& org);

// Verifies a chain given in version order for `workspace_id`, against the pin (the SHA-256 of
// the first statement's bytes) when one is given. Returns the last entry's statement: the
// current key. Errors: ErrKeyChain, alone or with a suffix that names the failing entry.
Result<backuppb::KeyStatement> VerifyChain(const Curve& curve, std::string_view workspace_id,
                                           std::span<const SignedStatement> chain,
                                           std::optional<std::span<const uint8_t>> pin);

// The pin of a chain: the SHA-256 of its first statement's bytes.
Bytes StatementPin(std::span<const uint8_t> statement);

// The message by which a device vouches for its sealing key with its identity key: the
// sealing-key label, 0, the user id, 0, the device id in decimal, 0, the 33-byte public key.
Bytes SealingKeyMessage(std::string_view user_id, uint32_t device_id,
                        std::span<const uint8_t> sealing_public);

}  // namespace vostrel::backup
