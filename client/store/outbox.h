#pragma once
// The backup outbox: one sealed backup Frame per change to the message archive, recorded by the
// history from the moment backups began, and the few backup state values this device keeps
// (when backups began, the pin of each workspace's first key statement, the device's sealing
// key). A view over the pool (DB::Backups).

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/result.h"
#include "base/secret.h"
#include "client/store/db.h"
#include "client/store/sqldb.h"
#include "proto/backup/v1/records.h"

namespace vostrel::store {

// One opened outbox row.
struct BackupRecord {
  int64_t Seq = 0;
  std::string ChannelID{};
  TimePoint At{};
  backuppb::Frame Frame{};
};

// What a read that sets damaged rows aside gives.
struct ReadableRecords {
  // The rows whose records opened and parsed, in the read's order.
  std::vector<BackupRecord> Records{};
  // The seqs of the rows that this read set aside, in the read's order: their records do not
  // open or parse, so they can never be uploaded, and they are marked as carried by a delta and
  // rolled up into a day (in_delta and in_day both 1) so that no later pass waits for them. A
  // damaged row that already carries both marks is left out of Records without being named.
  std::vector<int64_t> SetAside{};
};

// The conversations whose rows a read or a mark is about (one workspace's channels).
using ChannelSet = std::set<std::string, std::less<>>;

// How long rows are kept. A row that went out (or was found on the server, or set aside) is
// deleted seven days after its change; a row that never went out is kept much longer, so that a
// writer that was offline for a while still uploads its backlog, and is dropped only when no
// pass of any workspace took it for that long (a conversation of a workspace without backups).
inline constexpr int64_t kOutboxKeepUploadedMs = 7 * 86'400'000LL;
inline constexpr int64_t kOutboxKeepUnsentMs = 30 * 86'400'000LL;

class BackupOutbox {
 public:
  // When backups began; recording is on exactly while it is set. nullopt clears it.
  Result<> SetBackupSince(const Context& ctx, std::optional<TimePoint> since);
  // nullopt while backups are off, and when the stored value is not a number.
  Result<std::optional<TimePoint>> BackupSince(const Context& ctx);
  // The pin of a workspace's first key statement ("" when none).
  Result<std::string> Pin(const Context& ctx, std::string_view workspace_id);
  Result<> SetPin(const Context& ctx, std::string_view workspace_id, std::string_view pin);
  // The single pin that stores written before each workspace had its own ("" when none): it was
  // made for whichever workspace's chain it matches, which the store cannot tell.
  Result<std::string> UnassignedPin(const Context& ctx);
  // Makes the unassigned pin the workspace's pin and removes it, in one transaction; a no-op
  // when there is no unassigned pin.
  Result<> AssignPin(const Context& ctx, std::string_view workspace_id);
  // This device's backup sealing private key (nullopt when none is stored).
  Result<std::optional<Secret>> SealingKey(const Context& ctx);
  Result<> SetSealingKey(const Context& ctx, std::span<const uint8_t> private_key);

  // Rows not yet carried by a delta, at or after `since` (no bound when unset), by time and
  // then seq, at most `limit` (a negative limit means no limit).
  Result<std::vector<BackupRecord>> PendingDelta(const Context& ctx, std::optional<TimePoint> since,
                                                 int64_t limit);
  // Every row of the UTC calendar day of `day`, by time and then seq.
  Result<std::vector<BackupRecord>> Day(const Context& ctx, TimePoint day);
  // PendingDelta and Day for the upload pass: a row whose record does not open or parse is set
  // aside instead of failing the read, and every readable row still comes back, in order. A
  // pending read that met damaged rows reads again so that it still gives up to `limit` rows.
  // With `channels`, only the rows of those conversations are read.
  Result<ReadableRecords> PendingDeltaSettingAside(const Context& ctx,
                                                   std::optional<TimePoint> since, int64_t limit,
                                                   const ChannelSet* channels = nullptr);
  Result<ReadableRecords> DaySettingAside(const Context& ctx, TimePoint day,
                                          const ChannelSet* channels = nullptr);
  // The UTC midnights of the days before now's day that hold rows not yet rolled up (only rows
  // of `channels`, when given).
  Result<std::vector<TimePoint>> DaysAwaitingRollup(const Context& ctx, TimePoint now,
                                                    const ChannelSet* channels = nullptr);
  Result<> MarkInDelta(const Context& ctx, std::span<const int64_t> seqs);
  Result<> MarkInDay(const Context& ctx, std::span<const int64_t> seqs);
  // Marks rows that can never go into a segment as dealt with, for deltas and days alike;
  // returns how many of them were not marked so before (each is counted once).
  Result<int64_t> MarkSetAside(const Context& ctx, std::span<const int64_t> seqs);
  // Marks the pending rows of `channels` whose change is after `after` and at or before
  // `through` (Unix milliseconds) as already on the server; returns how many it marked.
  Result<int64_t> MarkCovered(const Context& ctx, int64_t after, int64_t through,
                              const ChannelSet& channels);
  // Deletes the rows that went out (in_delta set) whose change is more than seven days before
  // now; rows still waiting to go out are kept. Returns the number deleted.
  Result<int64_t> Prune(const Context& ctx, TimePoint now);
  // Deletes the rows that never went out whose change is more than kOutboxKeepUnsentMs before
  // now, and returns how many: changes lost to the backup, for the caller to report.
  Result<int64_t> ExpireUnsent(const Context& ctx, TimePoint now);

  // How far the server's writer cursor of a workspace has been taken into account by this
  // device, for the backups enabled at `enabled_at_ms` (0 when never, or for an earlier
  // enabling). The cursor is applied once per advance, so a row archived late with an older
  // time is never taken for one the server already has.
  Result<int64_t> WriterCursor(const Context& ctx, std::string_view workspace_id,
                               int64_t enabled_at_ms);
  Result<> SetWriterCursor(const Context& ctx, std::string_view workspace_id, int64_t enabled_at_ms,
                           int64_t cursor_ms);

 private:
  friend class DB;
  BackupOutbox(const DB* db, std::shared_ptr<Execer> ex) : db_(db), ex_(std::move(ex)) {}

  Result<std::string> GetState(const Context& ctx, std::string_view key);
  Result<> SetState(const Context& ctx, std::string_view key, std::string_view value);
  Result<> Mark(const Context& ctx, std::string_view column, std::span<const int64_t> seqs);
  Result<Rows> QueryPending(const Context& ctx, std::optional<TimePoint> since, int64_t limit,
                            const ChannelSet* channels);
  Result<Rows> QueryDay(const Context& ctx, TimePoint day, const ChannelSet* channels);
  // Marks a damaged row as dealt with; adds its seq to `set_aside` when a mark changed.
  Result<> SetAside(const Context& ctx, int64_t seq, std::vector<int64_t>* set_aside);

  const DB* db_;
  std::shared_ptr<Execer> ex_;
};

// The server's 16-byte message id as UUID text; "" for any other length.
std::string MailboxID(std::span<const uint8_t> server_msg_id);

namespace internal {

// Hex text to bytes, two digits per byte in either case; a trailing odd digit is ignored.
Result<Bytes> HexDecodeLenient(std::string_view text);

// Records one change into the outbox through `ex` (the history's executor) when backups are
// on and the change is at or after their start. Runs inside the caller's transaction.
Result<> RecordBackup(const Context& ctx, const DB& db, Execer& ex, std::string_view channel_id,
                      TimePoint at, const backuppb::Frame& frame);

}  // namespace internal

}  // namespace vostrel::store
