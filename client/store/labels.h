#pragma once
// The fixed words that begin the labels under which the store seals its values. A label (the
// associated data of the sealing) binds a sealed value to one use and, where it names a row, to
// that row, so a value copied elsewhere or read as another kind fails to open.
//
// These words are part of the database format: every build that reads the same file must use
// the same words. They are all different from one another. Never change them.

#include <string_view>

namespace vostrel::store::labels {

// The data key, sealed under the passphrase-derived key-encryption key.
inline constexpr std::string_view kDataKey = "data-key";
// The account record in meta "account".
inline constexpr std::string_view kAccount = "account";
// This device's identity public and private keys.
inline constexpr std::string_view kIdentityPublic = "identity-public";
inline constexpr std::string_view kIdentityPrivate = "identity-private";
// "<word>:<user id>.<device id>": a peer device's identity key, a session record.
inline constexpr std::string_view kPeerIdentity = "peer-identity";
inline constexpr std::string_view kSession = "session";
// "<kind>:<id>": pre-key records. The kind's word also names it in error texts.
inline constexpr std::string_view kPreKey = "prekey";
inline constexpr std::string_view kSignedPreKey = "signed prekey";
inline constexpr std::string_view kKyberPreKey = "kyber prekey";
// "<word>:<row id>": a message body.
inline constexpr std::string_view kMessage = "message-body";
// "<word>:<msg id hex>:<state name>": an envelope payload.
inline constexpr std::string_view kEnvelope = "envelope-payload";
// "<word>:<seq>": a backup outbox record.
inline constexpr std::string_view kBackupRecord = "backup-record";
// The backup sealing private key in backup_state "sealing_key".
inline constexpr std::string_view kSealingKey = "backup-sealing-key";

}  // namespace vostrel::store::labels
