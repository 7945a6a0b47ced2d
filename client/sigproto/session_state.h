#pragma once
// The state of one session (one run of PQXDH plus the ratchet that follows it) and the session
// record that holds the current state and up to 40 archived ones.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "base/encoding.h"
#include "base/result.h"
#include "base/secret.h"
#include "client/sigproto/curve.h"
#include "client/sigproto/ratchet.h"

namespace vostrel::sigproto {

// Limits, as libsignal keeps them.
inline constexpr size_t kMaxSkippedMessageKeys = 2000;  // per receiving chain
inline constexpr size_t kMaxReceiverChains = 5;
inline constexpr size_t kMaxArchivedStates = 40;
inline constexpr uint32_t kMaxForwardJumps = 25000;

// What the initiator repeats in its messages until the responder first answers.
struct PendingPreKey {
  std::optional<uint32_t> pre_key_id;
  uint32_t signed_pre_key_id = 0;
  PublicKey base_key;
  uint32_t kyber_pre_key_id = 0;
  Bytes kyber_ciphertext;
  uint64_t timestamp_ms = 0;
};

struct SkippedKey {
  uint32_t index = 0;
  Secret seed;
};

struct ReceiverChain {
  PublicKey ratchet_key;
  ChainKey chain_key;
  std::deque<SkippedKey> skipped;  // newest first
};

class SessionState {
 public:
  SessionState() = default;
  SessionState(uint32_t version, PublicKey local_identity, PublicKey remote_identity,
               RootKey root_key, PublicKey alice_base_key);

  uint32_t session_version() const { return version_; }
  const PublicKey& local_identity() const { return local_identity_; }
  const PublicKey& remote_identity() const { return remote_identity_; }
  const PublicKey& alice_base_key() const { return alice_base_key_; }
  const RootKey& root_key() const { return root_key_; }
  void set_root_key(RootKey key) { root_key_ = std::move(key); }
  uint32_t previous_counter() const { return previous_counter_; }
  void set_previous_counter(uint32_t c) { previous_counter_ = c; }
  uint32_t local_registration_id() const { return local_registration_id_; }
  void set_local_registration_id(uint32_t id) { local_registration_id_ = id; }
  uint32_t remote_registration_id() const { return remote_registration_id_; }
  void set_remote_registration_id(uint32_t id) { remote_registration_id_ = id; }

  // Sending chain.
  bool has_sender_chain() const { return sender_.has_value(); }
  const KeyPair& sender_ratchet() const { return sender_->ratchet; }
  const ChainKey& sender_chain_key() const { return sender_->chain_key; }
  void SetSenderChain(KeyPair ratchet, ChainKey chain_key);
  void SetSenderChainKey(ChainKey chain_key);

  // Receiving chains, at most kMaxReceiverChains (the oldest is dropped).
  const std::vector<ReceiverChain>& receiver_chains() const { return receivers_; }
  const ChainKey* ReceiverChainKey(const PublicKey& their_ratchet) const;
  void AddReceiverChain(const PublicKey& their_ratchet, ChainKey chain_key);
  void SetReceiverChainKey(const PublicKey& their_ratchet, ChainKey chain_key);

  // Skipped message keys of a receiving chain, at most kMaxSkippedMessageKeys per chain (the
  // oldest is dropped). TakeMessageKeys removes the key it returns.
  void AddSkippedKey(const PublicKey& their_ratchet, uint32_t index, Secret seed);
  std::optional<MessageKeys> TakeMessageKeys(const PublicKey& their_ratchet, uint32_t index);

  const std::optional<PendingPreKey>& pending_pre_key() const { return pending_; }
  void set_pending_pre_key(PendingPreKey p) { pending_ = std::move(p); }
  void clear_pending_pre_key() { pending_.reset(); }

 private:
  friend class SessionRecord;
  struct Sender {
    KeyPair ratchet;
    ChainKey chain_key;
  };
  ReceiverChain* FindReceiver(const PublicKey& their_ratchet);

  uint32_t version_ = 0;
  PublicKey local_identity_;
  PublicKey remote_identity_;
  RootKey root_key_;
  uint32_t previous_counter_ = 0;
  std::optional<Sender> sender_;
  std::vector<ReceiverChain> receivers_;  // oldest first
  std::optional<PendingPreKey> pending_;
  uint32_t remote_registration_id_ = 0;
  uint32_t local_registration_id_ = 0;
  PublicKey alice_base_key_;
};

class SessionRecord {
 public:
  // Errors: ErrInvalidRecord for malformed bytes, a newer schema version or bad keys.
  static Result<SessionRecord> Deserialize(std::span<const uint8_t> data);
  Bytes Serialize() const;

  bool has_current_state() const { return current_.has_value(); }
  SessionState* current_state() { return current_ ? &*current_ : nullptr; }
  const SessionState* current_state() const { return current_ ? &*current_ : nullptr; }
  const std::deque<SessionState>& previous_states() const { return previous_; }

  // Makes `state` current and archives the old current state (at most kMaxArchivedStates are
  // kept; the oldest is dropped).
  void PromoteState(SessionState state);
  void ArchiveCurrentState();
  // Replaces archived state `index` by `state` and makes it current.
  void PromoteOldState(size_t index, SessionState state);
  // When the current state or an archived one was started with this version and base key,
  // makes it current and returns true.
  bool PromoteMatchingState(uint32_t version, const PublicKey& alice_base_key);

 private:
  std::optional<SessionState> current_;
  std::deque<SessionState> previous_;  // newest first
};

}  // namespace vostrel::sigproto
