// Enabling, seeds, recovery codes, key holders and rotation.
#include "client/backup/keys.h"

#include <algorithm>
#include <map>

#include "base/format.h"
#include "base/log.h"
#include "client/backup/box.h"
#include "client/backup/labels.h"
#include "client/backupsync/backupsync.h"
#include "client/backupsync/internal.h"

namespace vostrel::backupsync {

namespace internal {

// Walks down one version at a time: the key derived from seed v opens the box listed with version
// v, and that box holds seed v-1. Holding only seed 3 with highest 3, the box of 3 gives seed 2
// and the box of 2 gives seed 1.
Result<Seeds> chainSeeds(std::string_view workspace_id, const std::vector<chatapi::BackupKey>& keys,
                         Seeds seeds, uint32_t highest) {
  std::map<uint32_t, const chatapi::BackupKey*> by_version;
  // The map points into `keys`, which must stay unchanged while it is used. If a version is listed
  // twice, the first entry counts.
  for (const auto& k : keys) by_version.try_emplace(static_cast<uint32_t>(k.Version), &k);
  // The last step is v = 2, which yields seed 1. With highest 0 or 1 the loop does not run, so the
  // unsigned v cannot wrap around.
  for (uint32_t v = highest; v > 1; --v) {
    // A seed already held is kept and the box that leads to it is not opened, so with 1 and 3 held
    // a damaged box of 2 does no harm.
    if (seeds.contains(v - 1)) continue;
    auto held = seeds.find(v);
    // Can happen only on the first step, when `seeds` lacks `highest`: each completed step leaves
    // seed v-1 in place for the next one.
    if (held == seeds.end()) break;
    auto org = backup::OrgKey(held->second.view());
    if (!org) return std::move(org).error();
    // Stays empty when version v is not listed. Open then fails, and the error below names the
    // version that could not be reached.
    std::span<const uint8_t> box;
    if (auto k = by_version.find(v); k != by_version.end()) box = k->second->PreviousSeedSealed;
    // The associated data names v-1, the version of the seed inside the box, not v. It has to
    // match what Rotate used when it sealed the box.
    auto previous = backup::Open(*org, backup::kPreviousSeedLabel,
                                 backup::PreviousSeedAAD(workspace_id, v - 1), box);
    if (!previous) {
      return Errorf("backupsync: open the seed of version %d: %w", v - 1, previous.error());
    }
    seeds.emplace(v - 1, std::move(*previous));
  }
  return seeds;
}

}  // namespace internal

// The signer captures `this` and a copy of the context, so it must not outlive the device. Enable
// and Rotate use it within their own call.
backup::CreatorSigner Device::identitySigner(const Context& ctx) const {
  return [this, ctx](std::span<const uint8_t> message) { return SignWithIdentity(ctx, message); };
}

// Checks in order that an identity is held for the device, that the listed one equals it, and that
// it signed this sealing key. Each failure has its own error, which Rotate relies on to tell a
// device it must skip from a failure that must stop it.
Result<Bytes> Device::verifiedSealingKey(const Context& ctx, std::string_view user_id,
                                         uint32_t device_id, std::span<const uint8_t> identity_key,
                                         std::span<const uint8_t> sealing_key,
                                         std::span<const uint8_t> signature) const {
  VOSTREL_RETURN_IF_ERROR(Ready());
  // The identity key comes from the server's listing: it is trusted only when it is the one this
  // device already holds for that device.
  Bytes held;
  // For this very device the reference is its own identity key, with no lookup in the store.
  if (user_id == UserID && device_id == DeviceID) {
    held = IdentityKey;
  } else {
    auto known = DB->Keys().GetIdentity(
        ctx, crypto::Address{.UserID = std::string(user_id), .DeviceID = device_id});
    if (!known) return std::move(known).error();
    held = std::move(*known);
  }
  // Has to come before the comparison: an empty held key would equal an empty key in the listing.
  if (held.empty()) return ErrUnknownDevice;
  // The form with four iterators compares lengths too, so a listed key that is only a prefix of
  // the held one does not match.
  if (!std::equal(held.begin(), held.end(), identity_key.begin(), identity_key.end())) {
    return ErrIdentityMismatch;
  }
  // The signed message is built from the user, the device and the sealing key, so the ids passed
  // in must be those of the device being checked.
  const Bytes message = backup::SealingKeyMessage(user_id, device_id, sealing_key);
  if (!Curve->Verify(identity_key, message, signature)) return ErrSealingKeyNotSigned;
  return Bytes(sealing_key.begin(), sealing_key.end());
}

// Opens the wraps stored for this device with its sealing key, then lets chainSeeds fill in the
// older versions. A device with a wrap of version 2 alone therefore still ends up with seeds 1 and
// 2.
Result<Seeds> Device::seeds(const Context& ctx, const std::vector<chatapi::BackupKey>& keys) const {
  auto sealing = EnsureSealingKey(ctx);
  if (!sealing) return std::move(sealing).error();
  auto wraps = API->MyBackupWraps(ctx, WorkspaceID);
  if (!wraps) return std::move(wraps).error();
  Seeds held;
  uint32_t highest = 0;
  for (const auto& w : *wraps) {
    const auto version = static_cast<uint32_t>(w.Version);
    auto seed = backup::Open(*sealing, backup::kSeedWrapLabel,
                             backup::WrapAAD(WorkspaceID, version, UserID, DeviceID), w.SealedSeed);
    if (!seed) continue;  // addressed to another key of this device, or damaged
    // If two wraps of one version open, the later one wins.
    held.insert_or_assign(version, std::move(*seed));
    // Counts only wraps that opened, so chainSeeds starts from a version whose seed is really
    // held.
    highest = std::max(highest, version);
  }
  // Reached both when the server has no wraps for this device and when none of them opens.
  if (held.empty()) return ErrNotKeyHolder;
  return internal::chainSeeds(WorkspaceID, keys, std::move(held), highest);
}

// Creates version 1: a new seed, the organisation key derived from it, a signed statement about
// that key, and the seed wrapped for this device, which makes it the first holder.
Result<Enabled> Device::Enable(const Context& ctx, int32_t retention_days,
                               bool include_files) const {
  auto sealing = EnsureSealingKey(ctx);
  if (!sealing) return std::move(sealing).error();
  auto seed = backup::NewSeed();
  if (!seed) return std::move(seed).error();
  auto org = backup::OrgKey(seed->view());
  if (!org) return std::move(org).error();

  backuppb::KeyStatement statement;
  statement.workspace_id = WorkspaceID;
  statement.version = 1;
  statement.public_key = org->Public;
  statement.created_at_ms = UnixMillis(now());
  statement.created_by_user_id = UserID;
  statement.created_by_device_id = DeviceID;
  statement.created_by_identity_key = IdentityKey;
  // Version 1 has no predecessor, so its own key signs the statement. Rotate passes the old key
  // here instead.
  auto signed_statement = backup::NewStatement(*Curve, identitySigner(ctx), statement, *org);
  if (!signed_statement) return std::move(signed_statement).error();

  auto wrap = backup::Seal(sealing->Public, backup::kSeedWrapLabel,
                           backup::WrapAAD(WorkspaceID, 1, UserID, DeviceID), seed->view());
  if (!wrap) return std::move(wrap).error();

  // Everything that can fail here is done before the server takes the key: once it has, the
  // recovery code must reach the person whatever happens after.
  Enabled enabled;
  auto code = backup::RecoveryCode(seed->view());
  if (!code) return std::move(code).error();
  enabled.RecoveryCode = std::move(*code);
  enabled.Fingerprint = backup::Fingerprint(org->Public);

  chatapi::EnableBackupsRequest request;
  request.RetentionDays = retention_days;
  request.IncludeFiles = include_files;
  // There is no earlier seed to box for version 1. The creation time travels inside the signed
  // statement, and CreatedAtMs is sent as zero.
  request.Key = chatapi::BackupKey{
      .Version = 1,
      .PublicKey = org->Public,
      .Statement = signed_statement->Statement,
      .CreatorSignature = signed_statement->CreatorSignature,
      .OrgSignature = signed_statement->OrgSignature,
      .PreviousSeedSealed = {},
      .CreatedAtMs = 0,
  };
  request.SealedSeed = std::move(*wrap);
  VOSTREL_RETURN_IF_ERROR(API->EnableBackups(ctx, WorkspaceID, request));

  // The pin is stored only after the server has accepted the key, so a refused request leaves no
  // pin. A failure here is reported in PinProblem next to the code, because returning an error
  // would drop the code.
  if (auto pinned = DB->Backups().SetPin(
          ctx, WorkspaceID, HexEncode(backup::StatementPin(signed_statement->Statement)));
      !pinned) {
    enabled.PinProblem = std::move(pinned).error();
  }
  return enabled;
}

// Makes this device a holder from the code alone: the code gives the seed, the seed gives the key
// pair, and the seed is stored again wrapped to this device's sealing key. A malformed code is
// refused before the status is fetched.
Result<> Device::AdoptRecoveryCode(const Context& ctx, std::string_view code) const {
  VOSTREL_RETURN_IF_ERROR(Ready());
  auto seed = backup::SeedFromRecoveryCode(code);
  if (!seed) return std::move(seed).error();
  auto status = Status(ctx);
  if (!status) return std::move(status).error();
  auto org = backup::OrgKey(seed->view());
  if (!org) return std::move(org).error();
  const chatapi::BackupKey* current = nullptr;
  for (const auto& k : status->Keys) {
    if (k.Version == status->CurrentKeyVersion) {
      current = &k;
      break;
    }
  }
  // The code must derive the current public key. After a rotation from 1 to 2, the code of version
  // 1 derives another key and is refused, as is any code when the current version is not in the
  // list.
  if (current == nullptr || current->PublicKey != org->Public) return ErrRecoveryCodeNotCurrent;

  auto sealing = EnsureSealingKey(ctx);
  if (!sealing) return std::move(sealing).error();
  const auto version = static_cast<uint32_t>(status->CurrentKeyVersion);
  auto wrap = backup::Seal(sealing->Public, backup::kSeedWrapLabel,
                           backup::WrapAAD(WorkspaceID, version, UserID, DeviceID), seed->view());
  if (!wrap) return std::move(wrap).error();
  // One wrap of the current version is enough, since seeds() reaches the older ones through the
  // boxes.
  return API->PutMyBackupWrap(
      ctx, WorkspaceID,
      chatapi::BackupWrap{.Version = status->CurrentKeyVersion, .SealedSeed = std::move(*wrap)});
}

// Hands every seed this device holds to the requesting device. The seeds are opened first, so a
// device that is not a holder stops with ErrNotKeyHolder before the request is examined.
Result<> Device::ApproveKeyHolder(const Context& ctx,
                                  const chatapi::KeyHolderRequest& request) const {
  auto status = Status(ctx);
  if (!status) return std::move(status).error();
  auto held = seeds(ctx, status->Keys);
  if (!held) return std::move(held).error();
  const chatapi::DeviceKeys& device = request.Device;
  const auto device_id = static_cast<uint32_t>(device.DeviceID);
  // Nothing may be sealed to the requested device before this succeeds, since the keys in the
  // request come from the server.
  auto sealing = verifiedSealingKey(ctx, device.UserID, device_id, device.IdentityKey,
                                    device.SealingKey, device.SealingSignature);
  if (!sealing) return std::move(sealing).error();
  std::vector<chatapi::BackupWrap> wraps;
  // Each version gets a wrap bound to its own number and to the recipient: with seeds 1 and 2
  // held, two wraps go out. A wrap that fails ends the approval, so no partial set is sent.
  for (const auto& [version, seed] : *held) {
    auto wrap =
        backup::Seal(*sealing, backup::kSeedWrapLabel,
                     backup::WrapAAD(WorkspaceID, version, device.UserID, device_id), seed.view());
    if (!wrap) return std::move(wrap).error();
    wraps.push_back(chatapi::BackupWrap{.Version = static_cast<int32_t>(version),
                                        .SealedSeed = std::move(*wrap)});
  }
  return API->ApproveKeyHolder(ctx, WorkspaceID, request.ID, wraps);
}

// Replaces the current key with a new version and returns the new recovery code. All keys, wraps
// and the code are prepared first, and one request at the end installs them, so an earlier failure
// leaves the server's current key in place.
Result<std::string> Device::Rotate(const Context& ctx) const {
  auto status = Status(ctx);
  if (!status) return std::move(status).error();
  auto held = seeds(ctx, status->Keys);
  if (!held) return std::move(held).error();
  const auto current = static_cast<uint32_t>(status->CurrentKeyVersion);
  const auto next = current + 1;

  // A missing seed derives nothing: OrgKey refuses the empty seed.
  Secret missing;
  auto held_current = held->find(current);
  auto old_key =
      backup::OrgKey(held_current == held->end() ? missing.view() : held_current->second.view());
  // From here on held_current is a valid iterator: had the seed been missing, the empty one would
  // have failed above. The box below dereferences it again.
  if (!old_key) return std::move(old_key).error();

  auto seed = backup::NewSeed();
  if (!seed) return std::move(seed).error();
  auto new_key = backup::OrgKey(seed->view());
  if (!new_key) return std::move(new_key).error();

  backuppb::KeyStatement statement;
  statement.workspace_id = WorkspaceID;
  statement.version = next;
  statement.public_key = new_key->Public;
  statement.created_at_ms = UnixMillis(now());
  statement.created_by_user_id = UserID;
  statement.created_by_device_id = DeviceID;
  statement.created_by_identity_key = IdentityKey;
  // The old key signs the statement of the new one, which is how a device that accepts the current
  // version can go on to accept the next.
  auto signed_statement = backup::NewStatement(*Curve, identitySigner(ctx), statement, *old_key);
  if (!signed_statement) return std::move(signed_statement).error();

  // The box chainSeeds opens later: the old seed sealed to the new key. Rotating from 1 to 2, the
  // box listed with version 2 holds seed 1.
  auto previous =
      backup::Seal(new_key->Public, backup::kPreviousSeedLabel,
                   backup::PreviousSeedAAD(WorkspaceID, current), held_current->second.view());
  if (!previous) return std::move(previous).error();

  auto holders = API->KeyHolders(ctx, WorkspaceID);
  if (!holders) return std::move(holders).error();
  std::vector<chatapi::RotationWrap> wraps;
  bool self_wrapped = false;
  // Seals the new seed alone. Holders reach older versions through their earlier wraps or the box.
  auto wrap_for = [&](std::span<const uint8_t> sealing_key, const std::string& user_id,
                      int32_t device_id) -> Result<> {
    auto wrap =
        backup::Seal(sealing_key, backup::kSeedWrapLabel,
                     backup::WrapAAD(WorkspaceID, next, user_id, static_cast<uint32_t>(device_id)),
                     seed->view());
    if (!wrap) return std::move(wrap).error();
    wraps.push_back(chatapi::RotationWrap{
        .UserID = user_id, .DeviceID = device_id, .SealedSeed = std::move(*wrap)});
    return Ok();
  };
  for (const auto& holder : *holders) {
    // This device uses its own sealing key directly instead of the server's listing, and a
    // repeated entry for it adds no second wrap.
    if (holder.UserID == UserID && static_cast<uint32_t>(holder.DeviceID) == DeviceID) {
      if (self_wrapped) continue;
      auto own = EnsureSealingKey(ctx);
      if (!own) return std::move(own).error();
      VOSTREL_RETURN_IF_ERROR(wrap_for(own->Public, holder.UserID, holder.DeviceID));
      self_wrapped = true;
      continue;
    }
    auto devices = API->MemberDevicesForRestore(ctx, WorkspaceID, holder.UserID);
    // A failed listing ends the rotation, because skipping it would drop a holder who may be
    // perfectly valid.
    if (!devices) return std::move(devices).error();
    const chatapi::DeviceKeys* listed = nullptr;
    for (const auto& d : *devices) {
      if (d.DeviceID == holder.DeviceID) {
        listed = &d;
        break;
      }
    }
    if (listed == nullptr) continue;  // no such device any more: it needs a new approval
    auto sealing =
        verifiedSealingKey(ctx, holder.UserID, static_cast<uint32_t>(holder.DeviceID),
                           listed->IdentityKey, listed->SealingKey, listed->SealingSignature);
    if (!sealing) {
      // These three errors say something about the holder's device, so only that holder is left
      // out. Anything else, such as a failing store, ends the rotation.
      const Error& err = sealing.error();
      if (!Is(err, ErrUnknownDevice) && !Is(err, ErrIdentityMismatch) &&
          !Is(err, ErrSealingKeyNotSigned)) {
        return std::move(sealing).error();
      }
      // Left out: it keeps the older versions and needs a new approval for this one.
      log::Logger()
          .Component("backupsync")
          .Warn("backup: a key holder's device cannot be checked and gets no wrap of the new key",
                {{"user", holder.UserID}, {"device", holder.DeviceID}, {"reason", err}});
      continue;
    }
    VOSTREL_RETURN_IF_ERROR(wrap_for(*sealing, holder.UserID, holder.DeviceID));
  }
  if (!self_wrapped) {
    // The rotating device keeps the key it made, whether or not the server lists it as a holder
    // (a device that adopted a recovery code holds the seed without being listed).
    auto own = EnsureSealingKey(ctx);
    if (!own) return std::move(own).error();
    VOSTREL_RETURN_IF_ERROR(wrap_for(own->Public, UserID, static_cast<int32_t>(DeviceID)));
  }

  // Made before the request, so the server never takes a key whose code could not be produced.
  auto code = backup::RecoveryCode(seed->view());
  if (!code) return std::move(code).error();
  chatapi::BackupKey key{
      .Version = static_cast<int32_t>(next),
      .PublicKey = new_key->Public,
      .Statement = signed_statement->Statement,
      .CreatorSignature = signed_statement->CreatorSignature,
      .OrgSignature = signed_statement->OrgSignature,
      .PreviousSeedSealed = std::move(*previous),
      .CreatedAtMs = 0,
  };
  auto rotated = API->RotateBackupKey(ctx, WorkspaceID, key, wraps);
  if (!rotated) return std::move(rotated).error();
  return code;
}

}  // namespace vostrel::backupsync
