#include "client/store/keycache.h"

namespace vostrel::store::internal {

template <typename V>
const V* KeyCache::Lru<V>::Get(const crypto::Address& address) {
  auto it = index_.find(address);
  if (it == index_.end()) return nullptr;
  order_.splice(order_.begin(), order_, it->second);
  return &it->second->second;
}

template <typename V>
void KeyCache::Lru<V>::Put(const crypto::Address& address, V value) {
  if (max_ == 0) return;
  auto it = index_.find(address);
  if (it != index_.end()) {
    it->second->second = std::move(value);
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  if (index_.size() >= max_) {
    index_.erase(order_.back().first);
    order_.pop_back();  // a Secret wipes itself here
  }
  order_.emplace_front(address, std::move(value));
  index_.emplace(address, order_.begin());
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
  for (const auto& [address, record] : writes.sessions) sessions_.Erase(address);
  for (const auto& [address, key] : writes.identities) identities_.Erase(address);
  return ++last_ticket_;
}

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

void KeyCache::Clear() {
  std::lock_guard lock(mu_);
  ++generation_;
  sessions_.Clear();
  identities_.Clear();
}

}  // namespace vostrel::store::internal
