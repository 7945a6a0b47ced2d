/*
 * Builds and checks a chain of signed key statements, and lays out the bytes that get signed. Each
 * statement carries two signatures over the same message: one by its creator and one by an
 * organisation key. The first version is vouched for by its own key and each later one by the key
 * before it, so trust in the first carries to the last.
 */
#include "client/backup/statement.h"

#include <string>

#include "base/format.h"
#include "base/primitives/primitives.h"
#include "base/secret.h"
#include "client/backup/internal.h"
#include "client/backup/labels.h"

namespace vostrel::backup {

// The label and zero byte keep these signatures from fitting messages signed under another label.
Bytes StatementMessage(std::span<const uint8_t> statement) {
  Bytes message(kStatementLabel.begin(), kStatementLabel.end());
  message.push_back(0);
  message.insert(message.end(), statement.begin(), statement.end());
  return message;
}

// Hashes the statement alone, without the label.
Bytes StatementPin(std::span<const uint8_t> statement) {
  const auto digest = primitives::Sha256(statement);
  return Bytes(digest.begin(), digest.end());
}

// `org` must be the statement's own key for version 1 and the previous version's key afterwards,
// or VerifyChain refuses the result. That is not checked here.
Result<SignedStatement> NewStatement(const Curve& curve, const CreatorSigner& creator,
                                     const backuppb::KeyStatement& statement, const KeyPair& org) {
  auto encoded = backuppb::Encode(statement);
  if (!encoded) return std::move(encoded).error();
  const Bytes message = StatementMessage(*encoded);
  auto creator_signature = creator(message);
  if (!creator_signature) return std::move(creator_signature).error();
  auto org_signature = curve.Sign(org.Private.view(), message);
  if (!org_signature) return std::move(org_signature).error();
  SignedStatement out;
  out.Version = statement.version;
  out.PublicKey = statement.public_key;
  out.Statement = std::move(*encoded);
  out.CreatorSignature = std::move(*creator_signature);
  out.OrgSignature = std::move(*org_signature);
  return out;
}

Result<backuppb::KeyStatement> VerifyChain(const Curve& curve, std::string_view workspace_id,
                                           std::span<const SignedStatement> chain,
                                           std::optional<std::span<const uint8_t>> pin) {
  if (chain.empty()) return ErrKeyChain;
  backuppb::KeyStatement previous;
  // Versions must run 1, 2, 3 without gaps, so chain[0] holds version 1.
  for (size_t i = 0; i < chain.size(); ++i) {
    const SignedStatement& entry = chain[i];
    const uint64_t n = i + 1;
    auto decoded = backuppb::DecodeKeyStatement(entry.Statement);
    if (!decoded) return ErrKeyChain;
    const Bytes message = StatementMessage(entry.Statement);
    if (decoded->workspace_id != workspace_id || decoded->version != n ||
        entry.Version != decoded->version || decoded->public_key != entry.PublicKey) {
      return Wrap(ErrKeyChain, "%w: statement %d names the wrong key", n);
    }
    if (!curve.Verify(decoded->created_by_identity_key, message, entry.CreatorSignature)) {
      return Wrap(ErrKeyChain, "%w: version %d is not signed by its creator", decoded->version);
    }
    // Taken from the previous entry, which has already passed these checks.
    const Bytes& vouching = i == 0 ? decoded->public_key : previous.public_key;
    if (!curve.Verify(vouching, message, entry.OrgSignature)) {
      return Wrap(ErrKeyChain, "%w: version %d is not vouched for", decoded->version);
    }
    // Pinning the first statement is enough, as later ones hang on its key.
    if (i == 0 && pin.has_value()) {
      const Bytes digest = StatementPin(entry.Statement);
      if (pin->size() != digest.size() || !ConstantTimeEqual(digest, *pin)) {
        return Wrap(ErrKeyChain, "%w: the first key is not the one this device saw");
      }
    }
    // Comes last, because `vouching` may refer into `decoded`.
    previous = std::move(*decoded);
  }
  return previous;
}

// Zero bytes separate the fields. Without them, user "u1" with device 2 and user "u" with device
// 12 would give the same bytes.
Bytes SealingKeyMessage(std::string_view user_id, uint32_t device_id,
                        std::span<const uint8_t> sealing_public) {
  Bytes message(kSealingKeyLabel.begin(), kSealingKeyLabel.end());
  message.push_back(0);
  message.insert(message.end(), user_id.begin(), user_id.end());
  message.push_back(0);
  const std::string device = std::to_string(device_id);
  message.insert(message.end(), device.begin(), device.end());
  message.push_back(0);
  message.insert(message.end(), sealing_public.begin(), sealing_public.end());
  return message;
}

}  // namespace vostrel::backup
