#pragma once
// Sealed boxes: a short secret (a seed, a previous seed, the keys of segments) sealed to the
// holder of one X25519 key pair. The sender needs only the recipient's public key; each box has
// its own one-time key, its key is derived under a label that names the kind of box (labels.h),
// and AES-256-GCM authenticates associated data that names workspace, version and recipient.
// The associated data is not stored in the box: the opener rebuilds it from what it expects.

#include <cstdint>
#include <span>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "base/random.h"
#include "base/result.h"
#include "base/secret.h"
#include "client/backup/keys.h"

namespace vostrel::backup {

// Every refusal of Open: a wrong recipient, label or associated data, a damaged box, bytes that
// are no box at all.
inline const Error ErrCannotOpen =
    Error::Sentinel("backup: this cannot be opened with this device's key");

// Seals `plaintext` to `recipient_public` (33 bytes, 0x05 first) and returns the encoded box.
// A recipient key in another form gives ErrNotCurveKey; a low-order one the X25519 refusal.
Result<Bytes> Seal(std::span<const uint8_t> recipient_public, std::string_view label,
                   std::span<const uint8_t> associated_data, std::span<const uint8_t> plaintext,
                   SecureRandom& random = SystemRandom());

// Opens a box sealed to `recipient` under `label` and `associated_data`. Every failure is
// ErrCannotOpen and nothing else is returned.
Result<Secret> Open(const KeyPair& recipient, std::string_view label,
                    std::span<const uint8_t> associated_data, std::span<const uint8_t> sealed);

// Associated data of the three kinds of box: a fixed word naming the use, then the fields, all
// joined by single zero bytes; numbers in decimal.
// A seed of `version` wrapped for the key holder device (`user_id`, `device_id`).
Bytes WrapAAD(std::string_view workspace_id, uint32_t version, std::string_view user_id,
              uint32_t device_id);
// The seed of `version` sealed to the organisation key of the next version.
Bytes PreviousSeedAAD(std::string_view workspace_id, uint32_t version);
// Segment keys granted to the member's new device (`user_id`, `device_id`).
Bytes GrantAAD(std::string_view workspace_id, std::string_view user_id, uint32_t device_id);

}  // namespace vostrel::backup
