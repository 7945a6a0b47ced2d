#pragma once
// The keychain as the co-worker's callers reach it: the system keyring of a service, and the
// passphrase of the co-worker's store kept in it.

#include <memory>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"
#include "bridge/internal/secret/secret.h"

namespace vostrel::bridge::coworker {

// A store of small secrets by account name (Delete, Load, Save).
using Keyring = secret::Keyring;
// Load found no value for the account; the very same error value as the keychain's own.
using secret::ErrNothingStored;

// The system keychain for the service (the Secret Service on Linux). The folder is not used
// there.
std::unique_ptr<Keyring> SystemKeyring(std::string_view folder, std::string_view service);

// The passphrase stored under the account; a new one is made and saved when none is stored, and
// only returned once it is saved. An empty stored value is an error (secret::ErrEmptyPassphrase),
// and so is a keyring that cannot be read (its own error). Two calls for one account must not run
// at once.
Result<Secret> Passphrase(Keyring& keyring, std::string_view account);

}  // namespace vostrel::bridge::coworker
