/*
 * Derives the ratchet's keys, moving from root key to chain key to message keys. Every step
 * returns new objects and leaves its own unchanged, so the caller must store the result to
 * advance. Derived buffers are wiped once the returned keys have been built from them.
 */
#include "client/sigproto/ratchet.h"

#include <string_view>

#include "base/format.h"
#include "client/sigproto/kdf.h"

namespace vostrel::sigproto {
namespace {

constexpr std::string_view kRatchetInfo = "WhisperRatchet";
constexpr std::string_view kMessageKeysInfo = "WhisperMessageKeys";
// Different tags keep the message-key seed and the next chain key apart, though both are HMACs
// under the same chain key.
constexpr uint8_t kMessageKeySeedTag[] = {0x01};
constexpr uint8_t kChainKeyTag[] = {0x02};

// Moves part of a derived buffer into a Secret.
Secret Slice(const Bytes& okm, size_t from, size_t len) {
  return Secret(std::span<const uint8_t>(okm.data() + from, len));
}

}  // namespace

MessageKeys MessageKeys::FromSeed(std::span<const uint8_t> seed, uint32_t counter) {
  Bytes okm = HkdfSha256(seed, {}, AsBytes(kMessageKeysInfo), 80);
  // Splits the 80 bytes as 32 + 32 + 16. The counter is only carried along and does not affect the
  // keys.
  MessageKeys keys{Slice(okm, 0, 32), Slice(okm, 32, 32), Slice(okm, 64, 16), counter};
  Wipe(okm);
  return keys;
}

Secret ChainKey::MessageKeySeed() const {
  Bytes seed = HmacSha256(key_.view(), kMessageKeySeedTag);
  Secret out(seed);
  Wipe(seed);
  return out;
}

ChainKey ChainKey::Next() const {
  Bytes next = HmacSha256(key_.view(), kChainKeyTag);
  ChainKey out(Secret(next), index_ + 1);
  Wipe(next);
  return out;
}

Result<std::pair<RootKey, ChainKey>> RootKey::CreateChain(const PublicKey& their_ratchet,
                                                          const PrivateKey& our_ratchet) const {
  auto shared = our_ratchet.Agree(their_ratchet);
  if (!shared) return Wrap(shared.error(), "sigproto: ratchet agreement: %w");
  Bytes okm = HkdfSha256(shared->view(), key_.view(), AsBytes(kRatchetInfo), 64);
  std::pair<RootKey, ChainKey> out{RootKey(Slice(okm, 0, 32)), ChainKey(Slice(okm, 32, 32), 0)};
  Wipe(okm);
  return out;
}

}  // namespace vostrel::sigproto
