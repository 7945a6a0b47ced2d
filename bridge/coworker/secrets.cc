/*
 * Passes keychain calls straight on to the secret library, whose Resolve does the loading, making
 * and saving of a passphrase.
 */
#include "bridge/coworker/secrets.h"

namespace vostrel::bridge::coworker {

std::unique_ptr<Keyring> SystemKeyring(std::string_view folder, std::string_view service) {
  return secret::SystemFor(folder, service);
}

Result<Secret> Passphrase(Keyring& keyring, std::string_view account) {
  return secret::Resolve(keyring, account, Secret());
}

}  // namespace vostrel::bridge::coworker
