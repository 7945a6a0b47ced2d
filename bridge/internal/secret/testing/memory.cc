/*
 * Keeps secrets in a map, with one mutex over the values, the injected errors and the counters.
 * Delete, Load and Save each take the lock, count the call, and return the injected error if one
 * is set before touching the map, so a failed call is counted but changes no stored value.
 */
#include "bridge/internal/secret/testing/memory.h"

namespace vostrel::bridge::secret::testing {

Result<> MemoryKeyring::Delete(std::string_view account) {
  std::lock_guard l(mu_);
  ++deletes_;
  if (fail_delete_) return *fail_delete_;
  if (auto it = values_.find(account); it != values_.end()) values_.erase(it);
  return Ok();
}

Result<Secret> MemoryKeyring::Load(std::string_view account) {
  std::lock_guard l(mu_);
  ++loads_;
  if (fail_load_) return *fail_load_;
  auto it = values_.find(account);
  // Only an absent account ends here; one saved with an empty value is found and loads as an empty
  // secret.
  if (it == values_.end()) return ErrNothingStored;
  return it->second;
}

Result<> MemoryKeyring::Save(std::string_view account, const Secret& value) {
  std::lock_guard l(mu_);
  ++saves_;
  if (fail_save_) return *fail_save_;
  values_.insert_or_assign(std::string(account), value);
  return Ok();
}

void MemoryKeyring::FailDelete(std::optional<Error> err) {
  std::lock_guard l(mu_);
  fail_delete_ = std::move(err);
}

void MemoryKeyring::FailLoad(std::optional<Error> err) {
  std::lock_guard l(mu_);
  fail_load_ = std::move(err);
}

void MemoryKeyring::FailSave(std::optional<Error> err) {
  std::lock_guard l(mu_);
  fail_save_ = std::move(err);
}

// Neither counts as a load nor obeys FailLoad, so a test can look at the values while loads are
// failing.
std::optional<std::string> MemoryKeyring::Stored(std::string_view account) const {
  std::lock_guard l(mu_);
  auto it = values_.find(account);
  if (it == values_.end()) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(it->second.data()), it->second.size());
}

int MemoryKeyring::Deletes() const {
  std::lock_guard l(mu_);
  return deletes_;
}

int MemoryKeyring::Loads() const {
  std::lock_guard l(mu_);
  return loads_;
}

int MemoryKeyring::Saves() const {
  std::lock_guard l(mu_);
  return saves_;
}

}  // namespace vostrel::bridge::secret::testing
