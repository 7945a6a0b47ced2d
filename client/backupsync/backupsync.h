#pragma once
// The backup engine of one signed-in device of one member in one workspace.
//
// The engine keeps no task, timer or lock of its own: the application core builds a Device
// whenever it needs one and drives it. Its backup task ensures the sealing key, reads the status
// of each workspace, redeems pending restore grants (Restore) and runs Tick for the workspace
// whose backups this member writes; a person's actions (Enable, AdoptRecoveryCode,
// ApproveKeyHolder, Rotate, GrantRestore, ReadMember) run on that person's task with a fresh
// Device. Devices share only the account store and the server.
//
// Organisation keys come in versions, each derived from a 32-byte seed. Key holders keep the
// seeds as wraps on the server, sealed to their devices' sealing keys; each rotation seals the
// previous seed to the new key, so the newest seed reaches every older one. Recovery codes carry
// a seed on paper. History leaves the store's outbox as segments sealed to the organisation key:
// delta segments as records accrue and day segments once a UTC day is over.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/result.h"
#include "base/secret.h"
#include "client/backup/keys.h"
#include "client/backup/statement.h"
#include "client/chatapi/client.h"
#include "client/chatapi/records.h"
#include "client/store/store.h"
#include "proto/backup/v1/records.h"

namespace vostrel::backupsync {

// None of this device's seed wraps opens. Compared by identity.
inline const Error ErrNotKeyHolder =
    Error::Sentinel("backupsync: this device does not hold the organisation's backup key");
// Tick: the status names a current key version that its key list lacks.
inline const Error ErrCurrentKeyMissing =
    Error::Sentinel("backupsync: the current key is missing from the status");
// AdoptRecoveryCode: the code's key is not the organisation's current key.
inline const Error ErrRecoveryCodeNotCurrent =
    Error::Sentinel("backupsync: that recovery code is for an older key or another organisation");
// Another device's sealing key is not signed by the identity key the server lists for it.
inline const Error ErrSealingKeyNotSigned =
    Error::Sentinel("backupsync: that device's sealing key is not signed by its identity key");
// Another device that this device holds no identity key for: the identity key the server lists
// for it cannot be checked, so nothing is sealed to it. Exchanging a message with that device
// (which records its identity) lets it through.
inline const Error ErrUnknownDevice = Error::Sentinel(
    "backupsync: that device is not known here: this device holds no identity key for it");
// The server lists an identity key for another device that differs from the one this device
// holds for it.
inline const Error ErrIdentityMismatch = Error::Sentinel(
    "backupsync: the server lists another identity key for that device than the one held here");
// GrantRestore: the receiving device belongs to another user.
inline const Error ErrNotOwnDevice =
    Error::Sentinel("backupsync: a restore goes to the member's own device");
// GrantRestore: no segment of the member could be keyed.
inline const Error ErrNothingToGrant =
    Error::Sentinel("backupsync: there is nothing in that member's backup");
// Restore: an opened segment names another member or workspace.
inline const Error ErrSomebodyElses =
    Error::Sentinel("backupsync: a segment in the grant is somebody else's");
// A Device without its API client, store, curve or identity signer.
inline const Error ErrDeviceIncomplete =
    Error::Sentinel("backupsync: the device needs its API client, store, curve and signer");

// The server's backup status with what this device concluded from it.
struct Status : chatapi::BackupStatus {
  // The fingerprint of the newest verified organisation key; "" when there is none or the chain
  // does not verify.
  std::string Fingerprint{};
  // Set when the key chain does not verify (backup::ErrKeyChain with its details).
  std::optional<Error> KeyProblem{};
};

// What one upload pass did.
struct TickReport {
  bool Active = false;  // enabled, writable by this member, and the start of backups is recorded
  bool Writer = false;  // the server says this device holds the member's writer role
  int Deltas = 0;       // delta segments uploaded
  int Days = 0;         // day segments uploaded
  int Records = 0;      // item records carried by the uploaded segments
  int Files = 0;        // attachments the server reports as copied or already present
  // Outbox rows set aside because they cannot be read or sealed into any segment (a damaged
  // record, a frame the encoder refuses, a record larger than a segment may be). They are marked
  // as dealt with so that they do not hold up every later row.
  int Dropped = 0;
  // Outbox rows deleted although they never went out: no pass of any workspace took them in
  // the time the outbox keeps such rows (store::kOutboxKeepUnsentMs). Logged as well.
  int Expired = 0;
};

// The result of Enable.
struct Enabled {
  std::string RecoveryCode{};  // the only copy: show it to the person
  std::string Fingerprint{};   // of the version 1 public key
  // Backups were enabled but the first key's pin could not be stored; the next status check
  // pins the chain instead. Enable still succeeds, so that the recovery code is not lost.
  std::optional<Error> PinProblem{};
};

// The result of Restore and Import (Import fills only the last three).
struct RestoreReport {
  int Grants = 0;     // grants redeemed: opened, imported and marked used
  int Segments = 0;   // segments downloaded and opened
  int Messages = 0;   // messages inserted into the history
  int Reactions = 0;  // reaction frames applied
  int Deletions = 0;  // deletion frames applied

  friend bool operator==(const RestoreReport&, const RestoreReport&) = default;
};

// Signs with this device's identity private key.
using IdentitySigner =
    std::function<Result<Bytes>(const Context& ctx, std::span<const uint8_t> message)>;

// Seeds this device can use, by key version.
using Seeds = std::map<uint32_t, Secret>;

// A directory of the workspace for one pass: its channels and members by id.
struct Directory {
  std::map<std::string, chatapi::Channel> channels;
  std::map<std::string, chatapi::Member> members;
};

// The backup engine of one device. Fields are set by the caller and never changed here.
struct Device {
  const chatapi::Client* API = nullptr;  // every server call
  const store::DB* DB = nullptr;         // outbox, backup state, restore import
  const backup::Curve* Curve = nullptr;  // key statements and sealing-key signatures
  std::string WorkspaceID{};
  std::string UserID{};
  uint32_t DeviceID = 0;
  std::string AppVersion{};  // written into every segment's information frame
  Bytes IdentityKey{};       // this device's identity public key (33 bytes)
  IdentitySigner SignWithIdentity{};
  std::function<TimePoint()> Now{};  // the system clock when unset

  // --- Status, sealing key and upload -----------------------------------------------------------

  // Now when set, else the system clock.
  TimePoint now() const;

  // The workspace's backup status. Verifies the key chain against the pin (pinning the first
  // statement on first sight); a chain that does not verify is reported as KeyProblem, not as
  // an error. Server and store failures are returned.
  Result<backupsync::Status> Status(const Context& ctx) const;

  // This device's sealing key pair, made, stored and registered on first use. The private key is
  // stored before it is registered, and a stored key that was never registered is registered by
  // the next call, so that nothing is ever sealed to a key no device holds.
  Result<backup::KeyPair> EnsureSealingKey(const Context& ctx) const;

  // One upload pass: keeps recording in step with the server, claims the writer role, rolls
  // finished UTC days up into day segments and sends due records as delta segments (`force`
  // sends whatever is pending). The report is returned with the error too.
  std::pair<TickReport, Result<>> Tick(const Context& ctx, bool force) const;

  // --- Enabling, recovery codes, key holders, rotation ------------------------------------------

  // Turns backups on with version 1 of the organisation key; returns its recovery code.
  Result<Enabled> Enable(const Context& ctx, int32_t retention_days, bool include_files) const;
  // Makes this device a holder of the current key from a recovery code.
  Result<> AdoptRecoveryCode(const Context& ctx, std::string_view code) const;
  // Wraps every seed this device can reach to the requesting device, and approves it.
  Result<> ApproveKeyHolder(const Context& ctx, const chatapi::KeyHolderRequest& request) const;
  // Rotates to a new key version, vouched for by the current one; returns its recovery code.
  // This device always gets a wrap of the new version, listed as a holder or not.
  Result<std::string> Rotate(const Context& ctx) const;

  // --- Restore ----------------------------------------------------------------------------------

  // On a key holder's device: seals the keys of the member's segments to the member's new device.
  // Returns the number of segments granted.
  Result<int> GrantRestore(const Context& ctx, std::string_view request_id,
                           std::string_view member_user_id,
                           const chatapi::DeviceKeys& device) const;
  // Redeems this device's restore grants into its history. A grant that fails is left for a
  // later pass and does not keep the grants after it from being redeemed; the failures are
  // returned joined, with the report.
  std::pair<RestoreReport, Result<>> Restore(const Context& ctx) const;
  // On a key holder's device: every frame of a member's backup, segment by segment.
  Result<std::vector<backuppb::Frame>> ReadMember(const Context& ctx,
                                                  std::string_view user_id) const;

  // --- Building blocks --------------------------------------------------------------------------

  // The seeds this device holds: its wraps opened with its sealing key, completed down to
  // version 1 through the previous-seed boxes of `keys`. ErrNotKeyHolder when no wrap opens.
  Result<Seeds> seeds(const Context& ctx, const std::vector<chatapi::BackupKey>& keys) const;
  // The sealing key of another device, when the given identity key is the one this device holds
  // for it (its own, or one recorded from that device's messages) and its signature by that key
  // holds. ErrUnknownDevice when no identity key is held for the device, ErrIdentityMismatch
  // when another one is, ErrSealingKeyNotSigned when the signature does not verify.
  Result<Bytes> verifiedSealingKey(const Context& ctx, std::string_view user_id, uint32_t device_id,
                                   std::span<const uint8_t> identity_key,
                                   std::span<const uint8_t> sealing_key,
                                   std::span<const uint8_t> signature) const;
  // The creator signer of key statements: SignWithIdentity under `ctx`.
  backup::CreatorSigner identitySigner(const Context& ctx) const;
  // The workspace's channels and members.
  Result<Directory> directory(const Context& ctx) const;

 private:
  Result<> Ready() const;
  Result<> RegisterSealingKey(const Context& ctx, const backup::KeyPair& pair) const;
  Result<> RestoreGrant(const Context& ctx, const backup::KeyPair& sealing,
                        const chatapi::RestoreGrant& grant, RestoreReport& report) const;
};

// Applies restored frames to the history, without recording anything for backup: messages
// (skipped when their client id is already held), reactions and deletions; other frames are
// passed over. The frames are applied in transactions of a bounded number of frames, so that a
// large restore never keeps the store's other writers waiting long; each batch is all or
// nothing, and a failure leaves the batches before it applied (a later import of the same
// frames skips what is already there).
Result<RestoreReport> Import(const Context& ctx, const store::DB& db,
                             std::span<const backuppb::Frame> frames);

// The history id of a restored message, after "restored-": the client message id when there is
// one, else "<author>-<sent ms>-<mailbox id>" without spaces.
std::string restoredID(const backuppb::Message& message);

}  // namespace vostrel::backupsync
