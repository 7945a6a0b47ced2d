// Restore grants, their redemption, the import into the history, and reading a member's backup.
#include <algorithm>
#include <map>

#include "base/format.h"
#include "base/scope_guard.h"
#include "client/backup/box.h"
#include "client/backup/keys.h"
#include "client/backup/labels.h"
#include "client/backup/segment.h"
#include "client/backupsync/backupsync.h"
#include "client/backupsync/internal.h"

namespace vostrel::backupsync {

// Carries a member's backed-up history to another of that member's devices. A key holder collects
// the segment keys it can open, seals them to that device's sealing key and posts them as a grant.
// The receiving device opens the grant, downloads and decrypts the segments it names, and passes
// their frames to the import, which writes them to the local history in batched transactions. A
// grant is marked used only after its import, so the same frames may arrive twice; row ids built
// from the message itself and look-ups by client id keep messages from being doubled. Reading a
// member's backup decrypts with the organisation keys and hands the frames back without importing
// them.
std::string restoredID(const backuppb::Message& message) {
  if (!message.client_msg_id.empty()) return message.client_msg_id;
  std::string id =
      Sprintf("%s-%d-%s", message.author_user_id, message.sent_at_ms, message.mailbox_id);
  // Spaces go from the whole id, not just its ends: author "u ser", time 5 and an empty mailbox
  // give "user-5-". The result has to be the same on every run, or a repeated import would store
  // the message under a second id.
  std::erase(id, ' ');
  return id;
}

// Applies frames in the order given. Each batch commits by itself, so when a later batch fails the
// earlier ones stay in the store, although the caller gets just the error and no counts. Running
// the same frames again is the way to finish.
Result<RestoreReport> Import(const Context& ctx, const store::DB& db,
                             std::span<const backuppb::Frame> frames) {
  RestoreReport report;
  // One transaction per batch rather than one for the whole restore gives other writers of the
  // store a chance between batches. The last batch may be shorter, and an empty span runs no
  // transaction.
  for (size_t start = 0; start < frames.size(); start += internal::kImportBatch) {
    const auto batch =
        frames.subspan(start, std::min(internal::kImportBatch, frames.size() - start));
    RestoreReport part;
    auto done = db.InTx(ctx, [&](store::Tx& tx) -> Result<> {
      // Counting restarts with each run of the body, so a second run could not add to the counts
      // of the first.
      part = RestoreReport{};
      store::History history = tx.RestoredMessages();
      for (const auto& frame : batch) {
        if (const auto* m = frame.message()) {
          // Many messages could share an empty client id, so an empty one is not looked up. Those
          // messages depend on Append to notice that they are already held.
          if (!m->client_msg_id.empty()) {
            auto known = history.ByClientID(ctx, m->client_msg_id);
            if (!known) return std::move(known).error();
            if (known->has_value()) continue;  // received the ordinary way
          }
          store::StoredMessage message;
          message.ID = "restored-" + restoredID(*m);
          message.ChannelID = m->conversation_id;
          message.Author =
              crypto::Address{.UserID = m->author_user_id, .DeviceID = m->author_device_id};
          // A mailbox id that does not parse as a UUID is no error: the message is stored with an
          // empty ServerMsgID.
          if (auto uuid = Uuid::Parse(m->mailbox_id)) message.ServerMsgID = uuid->ToBytes();
          message.Body = m->body;
          message.SentAt = FromUnixMillis(m->sent_at_ms);
          message.ClientMsgID = m->client_msg_id;
          auto added = history.Append(ctx, message);
          // Wiped before the result is checked, so that the failing path clears this copy of the
          // body too.
          Wipe(message.Body);
          if (!added) return std::move(added).error();
          // Append yields false when the message was already there, so Messages counts new rows.
          // Reactions and deletions below count each frame applied, even one that changes nothing.
          if (*added) ++part.Messages;
        } else if (const auto* r = frame.reaction()) {
          store::Reaction reaction{.MessageClientID = r->message_client_id,
                                   .UserID = r->user_id,
                                   .Emoji = r->emoji,
                                   .ChannelID = r->conversation_id};
          VOSTREL_RETURN_IF_ERROR(history.React(ctx, reaction, r->on, FromUnixMillis(r->at_ms)));
          ++part.Reactions;
        } else if (const auto* d = frame.deletion()) {
          VOSTREL_RETURN_IF_ERROR(history.MarkDeleted(ctx, d->conversation_id, d->message_client_id,
                                                      d->by_user_id, FromUnixMillis(d->at_ms)));
          ++part.Deletions;
        }
        // Information, conversation, person and edit frames carry nothing to apply.
      }
      return Ok();
    });
    if (!done) return std::move(done).error();
    // Added after the transaction has succeeded, so a batch that was rolled back never reaches the
    // totals.
    report.Messages += part.Messages;
    report.Reactions += part.Reactions;
    report.Deletions += part.Deletions;
  }
  return report;
}

// Returns how many segments the grant covers, which can be fewer than the member has. The device
// is checked first, before the backup status or the segment list is asked for.
Result<int> Device::GrantRestore(const Context& ctx, std::string_view request_id,
                                 std::string_view member_user_id,
                                 const chatapi::DeviceKeys& device) const {
  VOSTREL_RETURN_IF_ERROR(Ready());
  if (device.UserID != member_user_id) return ErrNotOwnDevice;
  const auto device_id = static_cast<uint32_t>(device.DeviceID);
  // The segment keys will be sealed to this key, so it must first be tied to the device's identity
  // by its signature. Sealing to an unchecked key would hand the history to whoever holds its
  // private half.
  auto sealing = verifiedSealingKey(ctx, device.UserID, device_id, device.IdentityKey,
                                    device.SealingKey, device.SealingSignature);
  if (!sealing) return std::move(sealing).error();

  auto status = Status(ctx);
  if (!status) return std::move(status).error();
  auto held = seeds(ctx, status->Keys);
  if (!held) return std::move(held).error();
  // Derived once per key version, since several segments can share a version.
  std::map<uint32_t, backup::KeyPair> org_keys;
  for (const auto& [version, seed] : *held) {
    auto org = backup::OrgKey(seed.view());
    if (!org) return std::move(org).error();
    org_keys.emplace(version, std::move(*org));
  }

  auto segments = API->MemberBackupSegments(ctx, WorkspaceID, member_user_id);
  if (!segments) return std::move(segments).error();
  backuppb::SegmentKeys keys;
  std::vector<std::string> ids;
  for (const auto& segment : *segments) {
    auto org = org_keys.find(static_cast<uint32_t>(segment.KeyVersion));
    // A segment under a version this device holds no seed for, or whose header does not yield a
    // key, is left out and does not fail the grant. The returned count tells the caller how many
    // remained.
    if (org == org_keys.end()) continue;
    auto key = backup::SegmentKey(org->second, segment.Header);
    if (!key) continue;
    keys.entries.push_back(backuppb::SegmentKeys::Entry{
        .segment_id = segment.ID, .key = Bytes(key->view().begin(), key->view().end())});
    ids.push_back(segment.ID);
  }
  if (keys.entries.empty()) return ErrNothingToGrant;

  auto encoded = backuppb::Encode(keys);
  // The plain key copies are wiped before the encoding result is looked at, so both outcomes clear
  // them. The encoded form gets the same treatment after sealing.
  for (auto& entry : keys.entries) Wipe(entry.key);
  if (!encoded) return std::move(encoded).error();
  // RestoreGrant must build the same associated data from its own workspace and device id. A grant
  // sealed for device 3 therefore does not open on device 4.
  auto sealed = backup::Seal(*sealing, backup::kRestoreGrantLabel,
                             backup::GrantAAD(WorkspaceID, member_user_id, device_id), *encoded);
  Wipe(*encoded);
  if (!sealed) return std::move(sealed).error();

  chatapi::GrantRequest request;
  request.RequestID = std::string(request_id);
  request.SubjectUserID = std::string(member_user_id);
  request.DeviceID = device.DeviceID;
  request.SealedKeys = std::move(*sealed);
  request.SegmentIDs = ids;
  VOSTREL_RETURN_IF_ERROR(API->GrantBackupRestore(ctx, WorkspaceID, request));
  return static_cast<int>(ids.size());
}

// Updates the report as it goes: Segments grows with each segment opened, the import counts
// follow, and Grants comes last. A failure half way leaves the earlier counts in place.
Result<> Device::RestoreGrant(const Context& ctx, const backup::KeyPair& sealing,
                              const chatapi::RestoreGrant& grant, RestoreReport& report) const {
  auto opened =
      backup::Open(sealing, backup::kRestoreGrantLabel,
                   backup::GrantAAD(WorkspaceID, grant.SubjectUserID, DeviceID), grant.SealedKeys);
  if (!opened) return std::move(opened).error();
  auto keys = backuppb::DecodeSegmentKeys(opened->view());
  if (!keys) return std::move(keys).error();
  // The decoded copies of the segment keys are wiped on every way out.
  ScopeGuard wipe_keys([&] {
    for (auto& entry : keys->entries) Wipe(entry.key);
  });

  // Frames of all segments are gathered before anything is imported, so one segment that cannot be
  // fetched, opened or accepted keeps the whole grant out of the history.
  std::vector<backuppb::Frame> frames;
  for (const auto& entry : keys->entries) {
    auto bytes = API->DownloadBackupSegment(ctx, WorkspaceID, entry.segment_id);
    if (!bytes) return std::move(bytes).error();
    auto segment = backup::OpenSegment(*bytes, entry.key);
    if (!segment) return std::move(segment).error();
    // Holding a working key does not show whose history a segment contains. Without this
    // comparison a grant could bring another member's messages, or another workspace's, into this
    // store.
    if (segment->Header.member_user_id != grant.SubjectUserID ||
        segment->Header.workspace_id != WorkspaceID) {
      return ErrSomebodyElses;
    }
    frames.insert(frames.end(), std::make_move_iterator(segment->Frames.begin()),
                  std::make_move_iterator(segment->Frames.end()));
    ++report.Segments;
  }
  auto imported = Import(ctx, *DB, frames);
  if (!imported) return std::move(imported).error();
  report.Messages += imported->Messages;
  report.Reactions += imported->Reactions;
  report.Deletions += imported->Deletions;

  // Must come after the import. If marking fails, the grant stays pending and the next pass
  // imports it again, adding no messages twice; marking first could lose the history when the
  // import fails.
  VOSTREL_RETURN_IF_ERROR(API->MarkRestoreGrantUsed(ctx, WorkspaceID, grant.ID));
  ++report.Grants;
  return Ok();
}

// Returns the report beside the error, because some grants may have been redeemed although others
// failed.
std::pair<RestoreReport, Result<>> Device::Restore(const Context& ctx) const {
  RestoreReport report;
  auto sealing = EnsureSealingKey(ctx);
  if (!sealing) return {report, std::move(sealing).error()};
  auto grants = API->MyRestoreGrants(ctx, WorkspaceID);
  if (!grants) return {report, std::move(grants).error()};

  // A grant that fails stays unused and is tried again by a later pass; it does not hold up
  // the grants after it.
  std::vector<Error> failures;
  for (const auto& grant : *grants) {
    if (auto r = RestoreGrant(ctx, *sealing, grant, report); !r) {
      failures.push_back(std::move(r).error());
      // With the context done, the remaining grants would fail the same way, so the loop stops.
      if (ctx.Done()) break;
    }
  }
  if (failures.empty()) return {report, Ok()};
  if (failures.size() == 1) return {report, std::move(failures.front())};
  return {report, Join(std::move(failures))};
}

// Frames come in the order the segments are listed. Segments under a key version not held are
// skipped, so an empty result can mean that none was within reach.
Result<std::vector<backuppb::Frame>> Device::ReadMember(const Context& ctx,
                                                        std::string_view user_id) const {
  auto status = Status(ctx);
  if (!status) return std::move(status).error();
  auto held = seeds(ctx, status->Keys);
  if (!held) return std::move(held).error();
  auto segments = API->MemberBackupSegments(ctx, WorkspaceID, user_id);
  if (!segments) return std::move(segments).error();

  std::vector<backuppb::Frame> frames;
  for (const auto& segment : *segments) {
    auto seed = held->find(static_cast<uint32_t>(segment.KeyVersion));
    if (seed == held->end()) continue;
    auto org = backup::OrgKey(seed->second.view());
    if (!org) return std::move(org).error();
    auto key = backup::SegmentKey(*org, segment.Header);
    // Stricter than GrantRestore: a held version whose header yields no key fails the whole read.
    if (!key) return std::move(key).error();
    auto bytes = API->DownloadBackupSegment(ctx, WorkspaceID, segment.ID);
    if (!bytes) return std::move(bytes).error();
    auto opened = backup::OpenSegment(*bytes, key->view());
    if (!opened) return std::move(opened).error();
    frames.insert(frames.end(), std::make_move_iterator(opened->Frames.begin()),
                  std::make_move_iterator(opened->Frames.end()));
  }
  return frames;
}

}  // namespace vostrel::backupsync
