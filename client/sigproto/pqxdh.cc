/*
 * Computes the first root key and chain key of a session on both sides. Each initializer feeds its
 * key agreements and then the KEM secret into a MasterSecret, in an order that mirrors the other
 * side, and splits one HKDF output into the two keys. The responder sends on that first chain, and
 * the initiator stores the same chain for receiving. The initiator also takes one ratchet step at
 * once, so the root key it stores is already one step ahead of the responder's.
 */
#include "client/sigproto/pqxdh.h"

#include <string_view>

#include "base/format.h"
#include "client/sigproto/kdf.h"
#include "client/sigproto/protocol_errors.h"
#include "client/sigproto/protocol_messages.h"

namespace vostrel::sigproto {
namespace {

// Goes into the HKDF byte for byte, so both peers must use the same text or they derive different
// keys.
constexpr std::string_view kPqxdhInfo = "WhisperText_X25519_SHA-256_CRYSTALS-KYBER-1024";

// Collects the master secret and wipes it when done.
class MasterSecret {
 public:
  MasterSecret() : bytes_(32, 0xFF) {}
  // Also runs on the early error returns of both initializers, when only some of the agreements
  // have been appended.
  ~MasterSecret() { Wipe(bytes_); }
  MasterSecret(const MasterSecret&) = delete;
  MasterSecret& operator=(const MasterSecret&) = delete;

  Result<> Agree(const PrivateKey& ours, const PublicKey& theirs) {
    auto shared = ours.Agree(theirs);
    if (!shared) return Wrap(shared.error(), "sigproto: key agreement: %w");
    Append(shared->view());
    return Ok();
  }
  void Append(std::span<const uint8_t> b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }

  // Root key and first chain key.
  std::pair<RootKey, ChainKey> Derive() const {
    // The input is 32 + 3 x 32 + 32 = 160 bytes, or 192 with a one-time pre-key. Of the 64 bytes
    // derived, the first half is the root key and the second the chain key at index 0.
    Bytes okm = HkdfSha256(bytes_, {}, AsBytes(kPqxdhInfo), 64);
    std::pair<RootKey, ChainKey> out{
        RootKey(Secret(std::span<const uint8_t>(okm.data(), 32))),
        ChainKey(Secret(std::span<const uint8_t>(okm.data() + 32, 32)), 0)};
    Wipe(okm);
    return out;
  }

 private:
  Bytes bytes_;
};

}  // namespace

bool IsCanonicalPublicKey(const PublicKey& key) {
  // p = 2^255 - 19, little-endian: ED FF .. FF 7F.
  const auto& u = key.u();
  // Bit 255 set means a value of at least 2^255, which is above p.
  if (u[31] & 0x80) return false;
  if (u[31] != 0x7F) return true;
  for (int i = 30; i >= 1; --i) {
    if (u[i] != 0xFF) return true;
  }
  // Here bytes 1 to 31 equal those of p, so the lowest byte decides: 0xEC is p - 1 and passes,
  // 0xED is p itself and does not.
  return u[0] < 0xED;
}

Result<AliceSession> InitializeAliceSession(const AliceParameters& p, SecureRandom& rnd) {
  MasterSecret secret;
  VOSTREL_RETURN_IF_ERROR(secret.Agree(p.our_identity.private_key, p.their_signed_pre_key));
  VOSTREL_RETURN_IF_ERROR(secret.Agree(p.our_base_key.private_key, p.their_identity));
  VOSTREL_RETURN_IF_ERROR(secret.Agree(p.our_base_key.private_key, p.their_signed_pre_key));
  // Nothing in the secret marks a skipped agreement. If only one side includes it, neither reports
  // an error here, but their keys differ.
  if (p.their_one_time_pre_key) {
    VOSTREL_RETURN_IF_ERROR(secret.Agree(p.our_base_key.private_key, *p.their_one_time_pre_key));
  }
  auto kem = kem::Encapsulate(p.their_kyber_pre_key, rnd);
  if (!kem) return Wrap(kem.error(), "sigproto: kyber encapsulation: %w");
  secret.Append(kem->shared_secret.view());
  auto [root, chain] = secret.Derive();

  KeyPair sending_ratchet = KeyPair::Generate(rnd);
  auto sending = root.CreateChain(p.their_ratchet_key, sending_ratchet.private_key);
  if (!sending) return sending.error();

  SessionState state(kSessionVersion, p.our_identity.public_key, p.their_identity,
                     std::move(sending->first), p.our_base_key.public_key);
  state.AddReceiverChain(p.their_ratchet_key, std::move(chain));
  state.SetSenderChain(std::move(sending_ratchet), std::move(sending->second));
  return AliceSession{std::move(state), std::move(kem->ciphertext)};
}

Result<SessionState> InitializeBobSession(const BobParameters& p) {
  // Checked before any private key is used with the peer's base key.
  if (!IsCanonicalPublicKey(p.their_base_key)) {
    return Wrap(ErrInvalidMessage, "%w: incoming base key is invalid");
  }
  MasterSecret secret;
  VOSTREL_RETURN_IF_ERROR(secret.Agree(p.our_signed_pre_key.private_key, p.their_identity));
  VOSTREL_RETURN_IF_ERROR(secret.Agree(p.our_identity.private_key, p.their_base_key));
  VOSTREL_RETURN_IF_ERROR(secret.Agree(p.our_signed_pre_key.private_key, p.their_base_key));
  if (p.our_one_time_pre_key) {
    VOSTREL_RETURN_IF_ERROR(secret.Agree(p.our_one_time_pre_key->private_key, p.their_base_key));
  }
  auto shared = kem::Decapsulate(p.our_kyber_pre_key.secret_key, p.kyber_ciphertext);
  if (!shared) return Wrap(ErrInvalidMessage, "%w: kyber ciphertext: %s", shared.error().Text());
  secret.Append(shared->view());
  auto [root, chain] = secret.Derive();

  SessionState state(kSessionVersion, p.our_identity.public_key, p.their_identity, std::move(root),
                     p.their_base_key);
  state.SetSenderChain(p.our_ratchet_key, std::move(chain));
  return state;
}

}  // namespace vostrel::sigproto
