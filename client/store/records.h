#pragma once
// The store's own record formats, read from the database once their sealing is opened: the
// account record (JSON text) and an outbox row's backup frame. Kept apart so that their decoders
// can be tried on any bytes.

#include <cstdint>
#include <span>

#include "base/result.h"
#include "base/secret.h"
#include "client/store/db.h"
#include "proto/backup/v1/records.h"

namespace vostrel::store::internal {

// The account record's text: {server_url, email, user_id, device_id, device_key (base64)}, in
// that order. Held in wiped memory: it carries the device key.
Result<Secret> EncodeAccount(const Account& account);
// Reads an account record's text. "store: parse account: %w" when it is not one.
Result<Account> DecodeAccount(std::span<const uint8_t> text);

// An outbox row's frame, from its opened record.
Result<backuppb::Frame> DecodeOutboxFrame(std::span<const uint8_t> record);

}  // namespace vostrel::store::internal
