#pragma once
// An in-memory Keyring for tests of its callers, with failure injection.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/internal/secret/secret.h"

namespace vostrel::bridge::secret::testing {

class MemoryKeyring : public Keyring {
 public:
  Result<> Delete(std::string_view account) override;
  Result<Secret> Load(std::string_view account) override;
  Result<> Save(std::string_view account, const Secret& value) override;

  // Every later call of the operation fails with this error (nothing: it works again).
  void FailDelete(std::optional<Error> err);
  void FailLoad(std::optional<Error> err);
  void FailSave(std::optional<Error> err);

  // What is stored under the account, as text; nothing when the account is empty.
  std::optional<std::string> Stored(std::string_view account) const;
  // How many calls of each operation were made, failed ones included.
  int Deletes() const;
  int Loads() const;
  int Saves() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Secret, std::less<>> values_;  // guarded by mu_
  std::optional<Error> fail_delete_;                   // guarded by mu_
  std::optional<Error> fail_load_;                     // guarded by mu_
  std::optional<Error> fail_save_;                     // guarded by mu_
  int deletes_ = 0;                                    // guarded by mu_
  int loads_ = 0;                                      // guarded by mu_
  int saves_ = 0;                                      // guarded by mu_
};

}  // namespace vostrel::bridge::secret::testing
