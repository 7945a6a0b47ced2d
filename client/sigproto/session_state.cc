/*
 * Converts session records between their protobuf form and memory, and keeps the bounded lists of
 * chains, skipped keys and archived states inside them. Reading goes from the record to its states
 * and then to each state's keys and chains; the first bad field ends the whole read with an error.
 * Chains are looked up by the peer's ratchet key, so a chain has to be added before its chain key
 * can be replaced or skipped keys attached. A state that becomes current first pushes the old
 * current one to the front of the archive, which drops its oldest entry when over the limit.
 */
#include "client/sigproto/session_state.h"

#include <climits>
#include <string>

#include "base/format.h"
#include "client/sigproto/protocol_errors.h"
#include "client/sigproto/records.h"
#include "client/sigproto/records.pb.h"

namespace vostrel::sigproto {
namespace {

namespace pb = records;

std::string ToString(std::span<const uint8_t> b) { return std::string(AsString(b)); }

// `what` names the field in the error text, and a key that fails to parse is reported as
// ErrInvalidRecord, so a bad key looks to the caller like any other malformed record.
Result<PublicKey> ReadPublicKey(const std::string& bytes, std::string_view what) {
  auto key = PublicKey::Deserialize(AsBytes(bytes));
  if (!key) return Wrap(ErrInvalidRecord, "%w: %s: %s", what, key.error().Text());
  return *key;
}

Result<PrivateKey> ReadPrivateKey(const std::string& bytes, std::string_view what) {
  auto key = PrivateKey::Deserialize(AsBytes(bytes));
  if (!key) return Wrap(ErrInvalidRecord, "%w: %s: %s", what, key.error().Text());
  return *key;
}

Result<Secret> ReadSecret32(const std::string& bytes, std::string_view what) {
  // The length is checked here, before the bytes become a Secret, so a truncated or empty field
  // ends as an error and not as a short key.
  if (bytes.size() != 32) return Wrap(ErrInvalidRecord, "%w: %s has %d bytes", what, bytes.size());
  return Secret(AsBytes(bytes));
}

void WriteChainKey(const ChainKey& c, pb::ChainKey* out) {
  out->set_index(c.index());
  out->set_key(ToString(c.key().view()));
}

Result<ChainKey> ReadChainKey(const pb::ChainKey& c) {
  auto key = ReadSecret32(c.key(), "chain key");
  if (!key) return key.error();
  return ChainKey(std::move(*key), c.index());
}

void WriteState(const SessionState& s, pb::SessionState* out) {
  out->set_session_version(s.session_version());
  out->set_local_identity(ToString(s.local_identity().Serialize()));
  out->set_remote_identity(ToString(s.remote_identity().Serialize()));
  out->set_root_key(ToString(s.root_key().key().view()));
  out->set_previous_counter(s.previous_counter());
  // The sender accessors dereference an optional without checking it, so they may be called only
  // inside this test. The absent submessage is also how a reader learns that there is no sending
  // chain.
  if (s.has_sender_chain()) {
    auto* sc = out->mutable_sender_chain();
    sc->set_ratchet_public(ToString(s.sender_ratchet().public_key.Serialize()));
    sc->set_ratchet_private(ToString(s.sender_ratchet().private_key.Serialize().view()));
    WriteChainKey(s.sender_chain_key(), sc->mutable_chain_key());
  }
  for (const auto& rc : s.receiver_chains()) {
    auto* r = out->add_receiver_chains();
    r->set_ratchet_public(ToString(rc.ratchet_key.Serialize()));
    WriteChainKey(rc.chain_key, r->mutable_chain_key());
    for (const auto& k : rc.skipped) {
      auto* sk = r->add_skipped_keys();
      sk->set_index(k.index);
      sk->set_seed(ToString(k.seed.view()));
    }
  }
  if (const auto& p = s.pending_pre_key()) {
    auto* pp = out->mutable_pending_pre_key();
    // Written only when present, so that a missing pre-key id stays distinct from an id of 0 after
    // a round trip.
    if (p->pre_key_id) pp->set_pre_key_id(*p->pre_key_id);
    pp->set_signed_pre_key_id(p->signed_pre_key_id);
    pp->set_base_key(ToString(p->base_key.Serialize()));
    pp->set_kyber_pre_key_id(p->kyber_pre_key_id);
    pp->set_kyber_ciphertext(ToString(p->kyber_ciphertext));
    pp->set_timestamp_ms(p->timestamp_ms);
  }
  out->set_remote_registration_id(s.remote_registration_id());
  out->set_local_registration_id(s.local_registration_id());
  out->set_alice_base_key(ToString(s.alice_base_key().Serialize()));
}

// Rebuilds a state through its public setters, so the limits and ordering those setters apply hold
// for loaded states too. Nothing partial escapes: any error returns before the state does.
Result<SessionState> ReadSessionState(const pb::SessionState& in) {
  auto local = ReadPublicKey(in.local_identity(), "local identity");
  if (!local) return local.error();
  auto remote = ReadPublicKey(in.remote_identity(), "remote identity");
  if (!remote) return remote.error();
  auto root = ReadSecret32(in.root_key(), "root key");
  if (!root) return root.error();
  auto base = ReadPublicKey(in.alice_base_key(), "base key");
  if (!base) return base.error();
  SessionState s(in.session_version(), *local, *remote, RootKey(std::move(*root)), *base);
  s.set_previous_counter(in.previous_counter());
  s.set_local_registration_id(in.local_registration_id());
  s.set_remote_registration_id(in.remote_registration_id());
  if (in.has_sender_chain()) {
    const auto& sc = in.sender_chain();
    auto pub = ReadPublicKey(sc.ratchet_public(), "sender ratchet key");
    if (!pub) return pub.error();
    auto priv = ReadPrivateKey(sc.ratchet_private(), "sender ratchet key");
    if (!priv) return priv.error();
    auto ck = ReadChainKey(sc.chain_key());
    if (!ck) return ck.error();
    s.SetSenderChain(KeyPair{std::move(*priv), *pub}, std::move(*ck));
  }
  // AddReceiverChain would silently drop the oldest chains beyond the limit, so a record with 6
  // chains is refused here instead of being loaded with 5.
  if (static_cast<size_t>(in.receiver_chains_size()) > kMaxReceiverChains) {
    return Wrap(ErrInvalidRecord, "%w: %d receiving chains", in.receiver_chains_size());
  }
  for (const auto& r : in.receiver_chains()) {
    auto pub = ReadPublicKey(r.ratchet_public(), "receiver ratchet key");
    if (!pub) return pub.error();
    auto ck = ReadChainKey(r.chain_key());
    if (!ck) return ck.error();
    // Lookups stop at the first chain with a given ratchet key. A second one with the same key
    // could never be reached, and its skipped keys would land in the first chain.
    if (s.ReceiverChainKey(*pub) != nullptr) {
      return Wrap(ErrInvalidRecord, "%w: repeated receiving chain");
    }
    if (static_cast<size_t>(r.skipped_keys_size()) > kMaxSkippedMessageKeys) {
      return Wrap(ErrInvalidRecord, "%w: %d skipped message keys", r.skipped_keys_size());
    }
    // Must come before the skipped keys: AddSkippedKey ignores a ratchet key that has no chain
    // yet.
    s.AddReceiverChain(*pub, std::move(*ck));
    // Stored newest first; adding oldest first keeps that order.
    for (int i = r.skipped_keys_size() - 1; i >= 0; --i) {
      // For stored indexes 9, 7, 4 the loop adds 4, 7, 9, and since each is pushed to the front
      // the deque again reads 9, 7, 4.
      const auto& sk = r.skipped_keys(i);
      auto seed = ReadSecret32(sk.seed(), "message key seed");
      if (!seed) return seed.error();
      s.AddSkippedKey(*pub, sk.index(), std::move(*seed));
    }
  }
  if (in.has_pending_pre_key()) {
    const auto& pp = in.pending_pre_key();
    PendingPreKey p;
    if (pp.has_pre_key_id()) p.pre_key_id = pp.pre_key_id();
    p.signed_pre_key_id = pp.signed_pre_key_id();
    auto pbase = ReadPublicKey(pp.base_key(), "pending base key");
    if (!pbase) return pbase.error();
    p.base_key = *pbase;
    p.kyber_pre_key_id = pp.kyber_pre_key_id();
    p.kyber_ciphertext = ToBytes(pp.kyber_ciphertext());
    p.timestamp_ms = pp.timestamp_ms();
    s.set_pending_pre_key(std::move(p));
  }
  return s;
}

}  // namespace

SessionState::SessionState(uint32_t version, PublicKey local_identity, PublicKey remote_identity,
                           RootKey root_key, PublicKey alice_base_key)
    : version_(version),
      local_identity_(local_identity),
      remote_identity_(remote_identity),
      root_key_(std::move(root_key)),
      alice_base_key_(alice_base_key) {}

void SessionState::SetSenderChain(KeyPair ratchet, ChainKey chain_key) {
  sender_ = Sender{std::move(ratchet), std::move(chain_key)};
}

void SessionState::SetSenderChainKey(ChainKey chain_key) {
  // Without a sending chain this does nothing; SetSenderChain has to create one first, because a
  // chain key alone has no ratchet key pair.
  if (sender_) sender_->chain_key = std::move(chain_key);
}

ReceiverChain* SessionState::FindReceiver(const PublicKey& their_ratchet) {
  for (auto& r : receivers_) {
    if (r.ratchet_key == their_ratchet) return &r;
  }
  return nullptr;
}

// The pointer refers into the vector of chains. AddReceiverChain can reallocate or shift that
// vector, so don't keep the pointer across such a call.
const ChainKey* SessionState::ReceiverChainKey(const PublicKey& their_ratchet) const {
  for (const auto& r : receivers_) {
    if (r.ratchet_key == their_ratchet) return &r.chain_key;
  }
  return nullptr;
}

void SessionState::AddReceiverChain(const PublicKey& their_ratchet, ChainKey chain_key) {
  // New chains go to the back, which keeps the oldest at the front, where the trimming below
  // removes it. The caller must make sure the ratchet key is new, as duplicates are not checked
  // here.
  receivers_.push_back(ReceiverChain{their_ratchet, std::move(chain_key), {}});
  while (receivers_.size() > kMaxReceiverChains) receivers_.erase(receivers_.begin());
}

void SessionState::SetReceiverChainKey(const PublicKey& their_ratchet, ChainKey chain_key) {
  if (auto* r = FindReceiver(their_ratchet)) r->chain_key = std::move(chain_key);
}

void SessionState::AddSkippedKey(const PublicKey& their_ratchet, uint32_t index, Secret seed) {
  auto* r = FindReceiver(their_ratchet);
  if (r == nullptr) return;
  // The newest key goes to the front, so trimming from the back discards the oldest: adding key
  // 2001 to a full chain drops the one added first.
  r->skipped.push_front(SkippedKey{index, std::move(seed)});
  while (r->skipped.size() > kMaxSkippedMessageKeys) r->skipped.pop_back();
}

std::optional<MessageKeys> SessionState::TakeMessageKeys(const PublicKey& their_ratchet,
                                                         uint32_t index) {
  auto* r = FindReceiver(their_ratchet);
  if (r == nullptr) return std::nullopt;
  for (auto it = r->skipped.begin(); it != r->skipped.end(); ++it) {
    if (it->index == index) {
      // The keys are derived before the erase because the seed view points into the element about
      // to be removed. Once erased, a second request for the same index finds nothing, so each
      // stored seed is used once.
      MessageKeys keys = MessageKeys::FromSeed(it->seed.view(), index);
      r->skipped.erase(it);
      return keys;
    }
  }
  return std::nullopt;
}

Result<SessionRecord> SessionRecord::Deserialize(std::span<const uint8_t> data) {
  // ParseFromArray takes its length as an int, so a larger size would not survive the cast below.
  if (data.size() > static_cast<size_t>(INT_MAX)) return Wrap(ErrInvalidRecord, "%w: too large");
  pb::SessionRecord in;
  if (!in.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return Wrap(ErrInvalidRecord, "%w: session record is not a valid protobuf");
  }
  if (in.version() == 0 || in.version() > kRecordVersion) {
    return Wrap(ErrInvalidRecord, "%w: session record version %d", in.version());
  }
  // The loop below appends directly and does not trim, so the archive limit has to be enforced
  // here.
  if (static_cast<size_t>(in.previous_size()) > kMaxArchivedStates) {
    return Wrap(ErrInvalidRecord, "%w: %d archived states", in.previous_size());
  }
  SessionRecord rec;
  if (in.has_current()) {
    auto s = ReadSessionState(in.current());
    if (!s) return s.error();
    rec.current_ = std::move(*s);
  }
  for (const auto& p : in.previous()) {
    auto s = ReadSessionState(p);
    if (!s) return s.error();
    // Appending keeps the stored order, newest first, the same order Serialize writes.
    rec.previous_.push_back(std::move(*s));
  }
  return rec;
}

Bytes SessionRecord::Serialize() const {
  pb::SessionRecord out;
  out.set_version(kRecordVersion);
  if (current_) WriteState(*current_, out.mutable_current());
  for (const auto& p : previous_) WriteState(p, out.add_previous());
  // Straight into the result: no string in between to copy (byte by byte) and then wipe.
  Bytes result(out.ByteSizeLong());
  // Relies on the sizes cached by the ByteSizeLong call above, so `out` must not change between
  // the two calls.
  if (!result.empty()) out.SerializeWithCachedSizesToArray(result.data());
  return result;
}

void SessionRecord::ArchiveCurrentState() {
  if (!current_) return;
  previous_.push_front(std::move(*current_));
  // Moving out of an optional leaves it engaged, so without the reset the record would still
  // report a current state, holding only moved-from contents.
  current_.reset();
  while (previous_.size() > kMaxArchivedStates) previous_.pop_back();
}

void SessionRecord::PromoteState(SessionState state) {
  ArchiveCurrentState();
  current_ = std::move(state);
}

void SessionRecord::PromoteOldState(size_t index, SessionState state) {
  // The erase comes before the promotion because archiving pushes to the front and shifts every
  // index. With X current and A, B, C archived, index 2 removes C, then X is archived, giving X,
  // A, B. An index out of range removes nothing, but `state` is still promoted.
  if (index < previous_.size()) previous_.erase(previous_.begin() + static_cast<long>(index));
  PromoteState(std::move(state));
}

bool SessionRecord::PromoteMatchingState(uint32_t version, const PublicKey& alice_base_key) {
  // A match that is already current returns early, leaving the archive untouched.
  if (current_ && current_->session_version() == version &&
      current_->alice_base_key() == alice_base_key) {
    return true;
  }
  for (size_t i = 0; i < previous_.size(); ++i) {
    if (previous_[i].session_version() == version &&
        previous_[i].alice_base_key() == alice_base_key) {
      // Moved into a local first, since PromoteOldState erases this slot. That also changes the
      // deque being walked, so the loop returns right after.
      SessionState s = std::move(previous_[i]);
      PromoteOldState(i, std::move(s));
      return true;
    }
  }
  return false;
}

}  // namespace vostrel::sigproto
