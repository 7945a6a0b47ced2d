#pragma once
// The Double Ratchet's key schedule: root keys, chain keys and per-message keys.
//   root step:  HKDF(salt = root key, ikm = DH(our ratchet, their ratchet), "WhisperRatchet")
//               -> new root key (32) | new chain key (32)
//   chain step: message-key seed = HMAC(chain key, 0x01); next chain key = HMAC(chain key, 0x02)
//   message:    HKDF(ikm = seed, "WhisperMessageKeys") -> cipher key (32) | MAC key (32) | IV (16)

#include <cstdint>
#include <span>
#include <utility>

#include "base/result.h"
#include "base/secret.h"
#include "client/sigproto/curve.h"

namespace vostrel::sigproto {

struct MessageKeys {
  Secret cipher_key;  // 32 bytes, AES-256-CBC
  Secret mac_key;     // 32 bytes, HMAC-SHA256
  Secret iv;          // 16 bytes
  uint32_t counter = 0;

  static MessageKeys FromSeed(std::span<const uint8_t> seed, uint32_t counter);
};

class ChainKey {
 public:
  ChainKey() = default;
  ChainKey(Secret key, uint32_t index) : key_(std::move(key)), index_(index) {}

  const Secret& key() const { return key_; }
  uint32_t index() const { return index_; }

  // The seed of this step's message keys.
  Secret MessageKeySeed() const;
  MessageKeys Keys() const { return MessageKeys::FromSeed(MessageKeySeed().view(), index_); }
  ChainKey Next() const;

 private:
  Secret key_;
  uint32_t index_ = 0;
};

class RootKey {
 public:
  RootKey() = default;
  explicit RootKey(Secret key) : key_(std::move(key)) {}
  const Secret& key() const { return key_; }

  // One DH ratchet step. Fails only when the agreement gives the all-zero value.
  Result<std::pair<RootKey, ChainKey>> CreateChain(const PublicKey& their_ratchet,
                                                   const PrivateKey& our_ratchet) const;

 private:
  Secret key_;
};

}  // namespace vostrel::sigproto
