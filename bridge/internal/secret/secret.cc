/*
 * Settles which passphrase an account uses and makes one only when the keyring reports none.
 * Resolve takes the given value first, then the stored one, then the text from generate. That text
 * is saved under the same account, so the next call loads it.
 */
#include "bridge/internal/secret/secret.h"

#include <algorithm>
#include <string>

#include "base/encoding.h"
#include "base/format.h"

namespace vostrel::bridge::secret {

Secret FromText(std::string_view text) {
  return Secret(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

Result<Secret> generate(SecureRandom& random) {
  Secret raw(32);
  random.Fill(raw.mutable_view());
  // 32 bytes encode to 44 characters ending in one '=', so 43 remain.
  std::string text = Base64Encode(raw.view());
  while (text.ends_with('=')) text.pop_back();
  Secret out = FromText(text);
  std::fill(text.begin(), text.end(), '\0');
  return out;
}

Result<Secret> Resolve(Keyring& keyring, std::string_view account, const Secret& given,
                       SecureRandom& random) {
  if (!given.empty()) return given;
  auto stored = keyring.Load(account);
  if (stored) {
    if (stored->empty()) return ErrEmptyPassphrase;
    return stored;
  }
  // Another failure may hide a stored passphrase that a save would replace.
  if (!Is(stored.error(), ErrNothingStored)) return stored.error();
  auto made = generate(random);
  if (!made) return Wrap(made.error(), "secret: generate passphrase: %w");
  if (auto saved = keyring.Save(account, *made); !saved) {
    return Wrap(saved.error(), "secret: store passphrase: %w");
  }
  return made;
}

}  // namespace vostrel::bridge::secret
