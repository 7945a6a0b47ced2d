#pragma once
// The backup outbox: one sealed backup Frame per change to the message archive, recorded by the
// history from the moment backups began, and the few backup state values this device keeps
// (when backups began, the pin of the organisation's first key statement, the device's sealing
// key). A view over the pool (DB::Backups).

#include <cstdint>
#include <memory>
#include <optional>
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

class BackupOutbox {
 public:
  // When backups began; recording is on exactly while it is set. nullopt clears it.
  Result<> SetBackupSince(const Context& ctx, std::optional<TimePoint> since);
  // nullopt while backups are off, and when the stored value is not a number.
  Result<std::optional<TimePoint>> BackupSince(const Context& ctx);
  // The pin of the organisation's first key statement ("" when none).
  Result<std::string> Pin(const Context& ctx);
  Result<> SetPin(const Context& ctx, std::string_view pin);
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
  Result<ReadableRecords> PendingDeltaSettingAside(const Context& ctx,
                                                   std::optional<TimePoint> since, int64_t limit);
  Result<ReadableRecords> DaySettingAside(const Context& ctx, TimePoint day);
  // The UTC midnights of the days before now's day that hold rows not yet rolled up.
  Result<std::vector<TimePoint>> DaysAwaitingRollup(const Context& ctx, TimePoint now);
  Result<> MarkInDelta(const Context& ctx, std::span<const int64_t> seqs);
  Result<> MarkInDay(const Context& ctx, std::span<const int64_t> seqs);
  // Deletes the rows of changes older than seven days before now.
  Result<int64_t> Prune(const Context& ctx, TimePoint now);

 private:
  friend class DB;
  BackupOutbox(const DB* db, std::shared_ptr<Execer> ex) : db_(db), ex_(std::move(ex)) {}

  Result<std::string> GetState(const Context& ctx, std::string_view key);
  Result<> SetState(const Context& ctx, std::string_view key, std::string_view value);
  Result<> Mark(const Context& ctx, std::string_view column, std::span<const int64_t> seqs);
  Result<Rows> QueryPending(const Context& ctx, std::optional<TimePoint> since, int64_t limit);
  Result<Rows> QueryDay(const Context& ctx, TimePoint day);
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
