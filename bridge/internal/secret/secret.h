#pragma once
// Small secrets of the local agent (the co-worker's credential, the voice key, the passphrase of
// the co-worker's store), kept in the platform's keyring under one service name and an account
// name per value. This package knows nothing of what the values mean.

#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/random.h"
#include "base/result.h"
#include "base/secret.h"

namespace vostrel::bridge::secret {

// Load found no value for the account.
inline const Error ErrNothingStored = Error::Sentinel("secret: nothing stored");
// Resolve found an empty passphrase stored; it neither uses it nor makes another over it.
inline const Error ErrEmptyPassphrase = Error::Sentinel("secret: empty passphrase stored");

// The failures of the keyring itself, each wrapping the platform's own error:
// "secret: read keychain: %w", "secret: write keychain: %w", "secret: delete keychain item: %w".
inline const Error ErrRead = Error::Sentinel("secret: read keychain");
inline const Error ErrWrite = Error::Sentinel("secret: write keychain");
inline const Error ErrDelete = Error::Sentinel("secret: delete keychain item");

// A store of values by account name. Calls may run at the same time from any thread.
class Keyring {
 public:
  virtual ~Keyring() = default;
  // Forgets the value; a value that is not there is no error.
  virtual Result<> Delete(std::string_view account) = 0;
  // The stored value, or ErrNothingStored.
  virtual Result<Secret> Load(std::string_view account) = 0;
  // Stores the value, replacing any earlier one.
  virtual Result<> Save(std::string_view account, const Secret& value) = 0;
};

// The platform's keyring for one service name. On Linux it is the Secret Service (the default
// collection, one item per service and account); there is no fallback to a file. The folder is
// not used.
std::unique_ptr<Keyring> SystemFor(std::string_view folder, std::string_view service);

// The store passphrase for the account: the given one when not empty (the keyring is not
// touched); else the stored one; else a new one, saved before it is returned. An empty stored
// value is ErrEmptyPassphrase; a load failure other than ErrNothingStored is returned as it is.
// Two calls for one account must not run at once.
Result<Secret> Resolve(Keyring& keyring, std::string_view account, const Secret& given,
                       SecureRandom& random = SystemRandom());

// A new passphrase: 32 bytes from the secure source in standard base64 without padding (43
// characters).
Result<Secret> generate(SecureRandom& random = SystemRandom());

// The text of a secret, for callers that need it as characters.
Secret FromText(std::string_view text);

}  // namespace vostrel::bridge::secret
