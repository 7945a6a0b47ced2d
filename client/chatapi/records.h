#pragma once
// The JSON records of the chat server's API, as the client reads and writes them. Times are the
// server's text unless a field says otherwise; byte fields travel as standard base64.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/json.h"
#include "client/crypto/crypto.h"

namespace vostrel::chatapi {

// --- Sign-in, account, workspaces -------------------------------------------------------------

// What a sign-in returns.
struct Login {
  std::string BootstrapJWT;  // hand to Client::UseBootstrapToken
  std::string UserID;
  std::string Email;  // filled only by ExchangeIdentity
};

// The signed-in user (GET /v1/me).
struct Account {
  std::string Picture;
  std::string UserID;
  std::string Email;
  std::string DisplayName;
};

// An outside organisation whose people take part as outsiders.
struct Customer {
  std::string ID;
  std::string Name;
  int32_t MemberCount = 0;
  int32_t ChannelCount = 0;
  std::string CreatedAt;
};

struct Workspace {
  std::string ID;
  std::string Name;
  std::string Slug;
  int32_t MemberCount = 0;
  int16_t Role = 0;         // 1 and 2 are the administrative roles
  int16_t Affiliation = 0;  // 1 member, 2 outsider
  std::optional<chatapi::Customer> Customer;

  // An outsider is never an administrator, whatever its role.
  bool IsAdmin() const { return Affiliation != 2 && (Role == 1 || Role == 2); }
  bool IsOutsider() const { return Affiliation == 2; }
};

// A member of a workspace or of a channel.
struct Member {
  std::string Picture;
  std::string UserID;
  std::string Email;
  std::string DisplayName;
  int16_t Role = 0;
  std::string Kind;  // "agent" marks an AI co-worker
  std::string Title;
  std::string Phone;
  int16_t Affiliation = 0;
  std::string CustomerID;
  std::string CustomerName;

  // Kind is exactly "agent" (case matters).
  bool IsAgent() const { return Kind == "agent"; }
  bool IsOutsider() const { return Affiliation == 2; }
};

// A member written back out as the server's member list gives it: the keys in the server's
// order, each optional one left out when empty or 0 (user_id, email and role always present).
json::OrderedJson MemberJSON(const Member& m);

struct Presence {
  std::string UserID;
  std::string Presence;
  std::string LastSeenAt;
};

struct Invite {
  std::string InviteID;
  std::string Email;
  std::string Token;  // redeemed by AcceptInvite
  int16_t Affiliation = 0;
  bool Emailed = false;
};

struct JoinLink {
  std::string ID;
  std::string Label;
  std::string CustomerID;
  std::string CustomerName;
  std::string Token;
  std::optional<int32_t> MaxUses;  // nothing: no limit; 0 is a limit
  int32_t UseCount = 0;
  std::string ExpiresAt;
  std::string CreatedAt;
};

struct JoinLinkPreview {
  std::string WorkspaceName;
  std::string CustomerName;
  int32_t MemberCount = 0;
};

// --- Channels, huddles, history sync ------------------------------------------------------------

struct Channel {
  std::string ID;
  std::string WorkspaceID;
  int16_t Kind = 0;  // 1 public, 2 private, 3 direct message
  std::string Name;
  std::string Topic;
  int32_t MemberCount = 0;
  int32_t EncryptionEpoch = 0;
  int16_t Audience = 0;  // 2: open to outsiders
  std::string CustomerID;

  bool OpenToOutsiders() const { return Audience == 2; }
};

// One device that a message to a channel must be sealed for.
struct MemberDevice {
  std::string UserID;
  uint32_t DeviceID = 0;
  bool Attested = false;  // carried, not read
};

// Access to a channel's call room.
struct HuddleGrant {
  std::string Token;
  std::string URL;
  std::string Room;
  bool E2EE = false;
};

// A pending history-sync request of one channel.
struct HistorySyncRequest {
  std::string RequestID;
  std::string RequesterUserID;
  uint32_t RequesterDeviceID = 0;
  std::string CreatedAt;
  std::string Since;
  int32_t Limit = 0;
};

// A pending history-sync request of one of the signed-in user's own devices.
struct OwnHistorySyncRequest {
  std::string RequestID;
  std::string ChannelID;
  uint32_t RequesterDeviceID = 0;
  std::string Since;
  int32_t Limit = 0;
  std::string CreatedAt;
};

// One Signal-encrypted piece of history.
struct HistoryChunk {
  int32_t Seq = 0;
  int16_t SignalType = 0;  // 2 message, 3 pre-key message
  Bytes Ciphertext;
  int32_t MessageCount = 0;

  friend bool operator==(const HistoryChunk&, const HistoryChunk&) = default;
};

struct HistoryBundle {
  std::vector<HistoryChunk> Chunks;
  crypto::Address From;  // the device whose session decrypts the chunks
};

// A channel key of one epoch encrypted for one device.
struct KeyEnvelope {
  std::string UserID;
  uint32_t DeviceID = 0;
  Bytes EncryptedKey;
};

// One epoch's channel key as stored for the calling device.
struct EpochKey {
  int32_t Epoch = 0;
  Bytes EncryptedKey;

  friend bool operator==(const EpochKey&, const EpochKey&) = default;
};

// --- Attachments and backups --------------------------------------------------------------------

// Where and how to upload one attachment.
struct UploadForm {
  std::string CDNKey;
  uint32_t CDNNumber = 0;
  std::string UploadURL;  // absolute, or a path beginning with "/" on the chat server
  std::map<std::string, std::string> Headers;
  std::string ExpiresAt;
};

// The server does not take attachments (it answered 404 or 501). Found with As<>.
struct ErrAttachmentsUnavailable {
  int Status = 0;
  std::string Text() const;
};

// The server will not store an attachment of this length (it answered 413). Found with As<>.
struct ErrAttachmentTooLarge {
  int64_t Size = 0;
  std::string Text() const;
};

// A downloaded attachment went on past the largest size its caller accepts; the transfer was
// ended there. Found with As<>.
struct ErrDownloadTooLarge {
  int64_t Limit = 0;
  std::string Text() const;
};

// One organisation key version.
struct BackupKey {
  int32_t Version = 0;
  Bytes PublicKey;
  Bytes Statement;
  Bytes CreatorSignature;
  Bytes OrgSignature;
  Bytes PreviousSeedSealed;  // left out when empty
  int64_t CreatedAtMs = 0;   // left out when zero

  friend bool operator==(const BackupKey&, const BackupKey&) = default;
};

struct BackupRestore {
  std::string ID;
  int64_t CreatedAtMs = 0;
  int64_t UsedAtMs = 0;
  int32_t DeviceID = 0;
  std::string GrantedBy;
};

struct BackupStatus {
  bool Enabled = false;
  int64_t EnabledAtMs = 0;
  int32_t RetentionDays = 0;
  bool IncludeFiles = false;
  int32_t CurrentKeyVersion = 0;
  std::vector<BackupKey> Keys;
  std::string OrgName;
  bool RotationRecommended = false;
  bool IsAdmin = false;
  bool IsKeyHolder = false;
  bool CanWrite = false;
  bool IsWriter = false;
  int32_t WriterDeviceID = 0;
  int64_t CursorMs = 0;
  bool HasBackup = false;
  std::vector<BackupRestore> Restores;
  int64_t PendingRestoreGrants = 0;
};

// An organisation key seed wrapped for the calling device.
struct BackupWrap {
  int32_t Version = 0;
  Bytes SealedSeed;

  friend bool operator==(const BackupWrap&, const BackupWrap&) = default;
};

// A new seed wrapped for one key-holder device.
struct RotationWrap {
  std::string UserID;
  int32_t DeviceID = 0;
  Bytes SealedSeed;
};

// A device's public keys for backup purposes.
struct DeviceKeys {
  std::string UserID;
  int32_t DeviceID = 0;
  Bytes IdentityKey;
  Bytes SealingKey;
  Bytes SealingSignature;

  friend bool operator==(const DeviceKeys&, const DeviceKeys&) = default;
};

struct EnableBackupsRequest {
  int32_t RetentionDays = 0;
  bool IncludeFiles = false;
  BackupKey Key;
  Bytes SealedSeed;
};

struct BackupWriter {
  bool IsWriter = false;
  int32_t WriterDeviceID = 0;
  int64_t CursorMs = 0;
  int32_t KeyVersion = 0;
  bool IncludeFiles = false;
  int64_t EnabledAtMs = 0;
};

struct BackupMember {
  std::string UserID;
  std::string Email;
  std::string Name;
  int64_t Segments = 0;
  int64_t Bytes = 0;
  int64_t FirstItemMs = 0;
  int64_t LastItemMs = 0;
  int64_t LastCommitMs = 0;
  bool IsMember = false;
  bool Held = false;
};

struct BackupSegment {
  std::string ID;
  Bytes Header;
  int16_t Kind = 0;  // 1 delta, 2 day
  std::string Day;
  int32_t KeyVersion = 0;
  int64_t FirstItemMs = 0;
  int64_t LastItemMs = 0;
  int32_t ItemCount = 0;
  int64_t Size = 0;
  Bytes SHA256;
};

struct BackupFilesResult {
  std::vector<std::string> Copied;
  std::vector<std::string> Present;
  std::vector<std::string> Missing;
  std::vector<std::string> OverCap;
  std::vector<std::string> Skipped;
};

struct KeyHolder {
  std::string UserID;
  int32_t DeviceID = 0;
  std::string Email;
  std::string Name;
  std::string DeviceName;
  int64_t SinceMs = 0;
};

struct KeyHolderRequest {
  std::string ID;
  std::string Email;
  std::string Name;
  std::string DeviceName;
  int64_t CreatedAtMs = 0;
  DeviceKeys Device;
};

struct RestoreRequest {
  std::string ID;
  std::string UserID;
  std::string Email;
  std::string Name;
  std::string DeviceName;
  int64_t DeviceCreatedMs = 0;
  int64_t CreatedAtMs = 0;
  DeviceKeys Device;
};

struct RestoreGrant {
  std::string ID;
  std::string SubjectUserID;
  Bytes SealedKeys;
  std::vector<std::string> SegmentIDs;
  int64_t CreatedAtMs = 0;
  int64_t ExpiresAtMs = 0;
};

struct GrantRequest {
  std::string RequestID;  // left out when empty
  std::string SubjectUserID;
  int32_t DeviceID = 0;
  Bytes SealedKeys;
  std::optional<std::vector<std::string>> SegmentIDs;  // null when none is given
};

// --- Device linking
// -------------------------------------------------------------------------------

// What a new device publishes about itself.
struct DeviceMaterial {
  uint32_t RegistrationID = 0;
  int16_t Platform = 0;  // 1 macOS, 2 Windows, 3 Linux, 4 Android, 5 iOS
  std::string Name;
  std::string AppVersion;
  std::string AuthPubKeyPEM;  // the device key's PEM "PUBLIC KEY"
  Bytes IdentityKey;          // the Signal identity public key
};

// A link as its creator receives it. ExpiresAt is the zero TimePoint when the server's text did
// not parse.
struct DeviceLink {
  std::string LinkID;
  std::string Secret;
  std::string URI;
  TimePoint ExpiresAt{};
};

// Link status values.
inline constexpr int16_t kLinkClaimed = 2;
inline constexpr int16_t kLinkApproved = 3;
inline constexpr int16_t kLinkRefused = 4;

// A link as the approving device reads it.
struct LinkState {
  std::string LinkID;
  int16_t Status = 0;
  chatapi::DeviceMaterial DeviceMaterial;
  std::string Fingerprint;  // the server's fingerprint of the attestation statement
  TimePoint ExpiresAt{};
};

// A link as the new device polls it.
struct LinkStatus {
  int16_t Status = 0;
  std::string UserID;
  uint32_t DeviceID = 0;
  uint32_t ApproverDeviceID = 0;
  Bytes DeviceSignature;
  TimePoint ExpiresAt{};
};

}  // namespace vostrel::chatapi
