/*
 * Caches session records and identity keys in memory, each kind in its own least-recently-used
 * list. A reader takes Generation, loads a value and offers it through a Fill method, which drops
 * it if Stage, Done or Clear ran in between. A transaction collects its changes in KeyWrites,
 * hides the cached values they replace with Stage and settles them with Done. One mutex guards
 * both lists and the counters. KeyWrites also keeps a stack of undo notes, one level for each
 * savepoint.
 */
#include "client/store/keycache.h"

namespace vostrel::store::internal {

// The pointer leads into a list node and lasts only as long as the slot, so callers copy the value
// while they hold the lock. A staged slot counts as a miss.
template <typename V>
const V* KeyCache::Lru<V>::Get(const crypto::Address& address) {
  auto it = index_.find(address);
  if (it == index_.end() || it->second->second.staged) return nullptr;
  order_.splice(order_.begin(), order_, it->second);
  return &it->second->second.value;
}

// With a limit of 2, putting A and B, getting A and then putting C evicts B, because Get moved A
// to the front.
template <typename V>
void KeyCache::Lru<V>::Put(const crypto::Address& address, V value) {
  if (max_ == 0) return;
  auto it = index_.find(address);
  if (it != index_.end()) {
    Slot& slot = it->second->second;
    slot.value = std::move(value);  // a Secret wipes what it held
    slot.staged = false;
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  if (index_.size() >= max_) {
    // The index entry goes first, since its key is read from the node that pop_back destroys.
    index_.erase(order_.back().first);
    order_.pop_back();  // a Secret wipes itself here
  }
  order_.emplace_front(address, Slot{std::move(value)});
  index_.emplace(address, order_.begin());
}

template <typename V>
void KeyCache::Lru<V>::Stage(const crypto::Address& address) {
  auto it = index_.find(address);
  if (it != index_.end()) it->second->second.staged = true;
}

template <typename V>
void KeyCache::Lru<V>::Erase(const crypto::Address& address) {
  auto it = index_.find(address);
  if (it == index_.end()) return;
  order_.erase(it->second);
  index_.erase(it);
}

template <typename V>
void KeyCache::Lru<V>::Clear() {
  index_.clear();
  order_.clear();
}

KeyCache::KeyCache(size_t max_entries) : sessions_(max_entries), identities_(max_entries) {}

uint64_t KeyCache::Generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

std::optional<Secret> KeyCache::Session(const crypto::Address& address) {
  std::lock_guard lock(mu_);
  const Secret* found = sessions_.Get(address);
  if (found == nullptr) return std::nullopt;
  return *found;
}

std::optional<Bytes> KeyCache::Identity(const crypto::Address& address) {
  std::lock_guard lock(mu_);
  const Bytes* found = identities_.Get(address);
  if (found == nullptr) return std::nullopt;
  return *found;
}

// A load that began at generation 4 is dropped once Stage and Done have made it 6, even with
// nothing staged any more: its value may predate the commit.
void KeyCache::FillSession(uint64_t generation, const crypto::Address& address,
                           const Secret& record) {
  std::lock_guard lock(mu_);
  if (staged_ == 0 && generation == generation_) sessions_.Put(address, record);
}

void KeyCache::FillIdentity(uint64_t generation, const crypto::Address& address, const Bytes& key) {
  std::lock_guard lock(mu_);
  if (staged_ == 0 && generation == generation_) identities_.Put(address, key);
}

uint64_t KeyCache::Stage(const KeyWrites& writes) {
  std::lock_guard lock(mu_);
  ++generation_;
  ++staged_;
  for (const auto& [address, record] : writes.sessions) sessions_.Stage(address);
  for (const auto& [address, key] : writes.identities) identities_.Stage(address);
  return ++last_ticket_;
}

// Only the latest ticket may keep its values. With tickets 1 and 2 overlapping, Done for 1 erases
// its addresses even when committed, since 2 may have changed them too. Each Stage needs exactly
// one Done, or staged_ stays above zero and fills are refused.
void KeyCache::Done(KeyWrites& writes, uint64_t ticket, bool committed) {
  std::lock_guard lock(mu_);
  ++generation_;
  --staged_;
  const bool keep = committed && ticket == last_ticket_;
  for (auto& [address, record] : writes.sessions) {
    if (keep) {
      sessions_.Put(address, std::move(record));
    } else {
      sessions_.Erase(address);
    }
  }
  for (auto& [address, key] : writes.identities) {
    if (keep) {
      identities_.Put(address, std::move(key));
    } else {
      identities_.Erase(address);
    }
  }
}

// staged_ and the tickets stay as they are, because a pending Done still has to match its Stage.
void KeyCache::Clear() {
  std::lock_guard lock(mu_);
  ++generation_;
  sessions_.Clear();
  identities_.Clear();
}

// ---- KeyWrites --------------------------------------------------------------------------------

namespace {

// Notes in `undo` what `values` holds for `address` before it is first overwritten since the
// savepoint, then writes `value`.
template <typename V>
void PutNoting(std::map<crypto::Address, V>& values,
               std::map<crypto::Address, std::optional<V>>* undo, const crypto::Address& address,
               V value) {
  auto it = values.find(address);
  if (undo != nullptr && !undo->contains(address)) {
    // An absent address is noted as nullopt, so that Restore erases it.
    if (it == values.end()) {
      undo->emplace(address, std::nullopt);
    } else {
      undo->emplace(address, std::optional<V>(std::move(it->second)));
    }
  }
  if (it == values.end()) {
    values.emplace(address, std::move(value));
  } else {
    it->second = std::move(value);
  }
}

// Moves the noted values out, so the undo level has to be dropped afterwards.
template <typename V>
void Restore(std::map<crypto::Address, V>& values,
             std::map<crypto::Address, std::optional<V>>& undo) {
  for (auto& [address, before] : undo) {
    if (before.has_value()) {
      values.insert_or_assign(address, std::move(*before));
    } else {
      values.erase(address);
    }
  }
}

}  // namespace

void KeyWrites::PutSession(const crypto::Address& address, Secret record) {
  PutNoting(sessions, undo_.empty() ? nullptr : &undo_.back().sessions, address, std::move(record));
}

void KeyWrites::PutIdentity(const crypto::Address& address, Bytes key) {
  PutNoting(identities, undo_.empty() ? nullptr : &undo_.back().identities, address,
            std::move(key));
}

void KeyWrites::Mark() { undo_.emplace_back(); }

void KeyWrites::Release() {
  if (undo_.empty()) return;
  Undo inner = std::move(undo_.back());
  undo_.pop_back();
  if (undo_.empty()) return;
  // The enclosing savepoint keeps the older value where it has none of its own yet.
  Undo& outer = undo_.back();
  // try_emplace leaves an existing note alone: if the outer level noted 1 and the inner one 2,
  // rolling back the outer level still returns to 1.
  for (auto& [address, before] : inner.sessions) {
    outer.sessions.try_emplace(address, std::move(before));
  }
  for (auto& [address, before] : inner.identities) {
    outer.identities.try_emplace(address, std::move(before));
  }
}

void KeyWrites::RollBack() {
  if (undo_.empty()) return;
  Restore(sessions, undo_.back().sessions);
  Restore(identities, undo_.back().identities);
  undo_.pop_back();
}

}  // namespace vostrel::store::internal
