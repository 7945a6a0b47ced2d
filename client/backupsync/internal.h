#pragma once
// Pieces of the backup engine shared by its source files and tested on their own.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/result.h"
#include "client/backup/segment.h"
#include "client/backup/statement.h"
#include "client/backupsync/backupsync.h"
#include "client/chatapi/records.h"
#include "client/store/store.h"
#include "proto/backup/v1/records.h"

namespace vostrel::backupsync::internal {

// Upload schedule.
inline constexpr int64_t kPendingLimit = 5'000;          // rows read per pass
inline constexpr size_t kDeltaRows = 500;                // a delta is due at this many rows,
inline constexpr Duration kDeltaAge = Seconds(15 * 60);  // when its oldest row is this old,
inline constexpr size_t kDeltaBytes = 1 << 20;           // or at this many bytes of frames
inline constexpr size_t kFileBatch = 100;                // attachment keys per copy request

// Restored frames applied per store transaction: other writers of the store (the receive path)
// wait for at most one batch.
inline constexpr size_t kImportBatch = 500;

// The store marker that holds the hexadecimal public key of the sealing key this device has
// registered with the server.
inline constexpr std::string_view kSealingRegisteredMarker = "backup-sealing-key-registered";

// The server's key list as a chain: sorted by version, each entry a SignedStatement.
std::vector<backup::SignedStatement> signedChain(const std::vector<chatapi::BackupKey>& keys);

// Whether the fresh rows (oldest first, at least one) make a delta due at `now`.
bool deltaDue(std::span<const store::BackupRecord> rows, TimePoint now);

// Completes `seeds` downwards from the highest version held through the previous-seed boxes.
Result<Seeds> chainSeeds(std::string_view workspace_id, const std::vector<chatapi::BackupKey>& keys,
                         Seeds seeds, uint32_t highest);

// The UTC calendar date of t, "YYYY-MM-DD".
std::string UtcDate(TimePoint t);
// 00:00 UTC of t's UTC date.
TimePoint UtcMidnight(TimePoint t);

// Hexadecimal text to bytes, two digits per byte; stops at the first pair that is not
// hexadecimal and keeps what decoded before it.
Bytes HexPrefix(std::string_view text);

// How much one segment may hold: what a reader accepts.
struct SegmentLimits {
  size_t max_bytes = backup::kMaxFrameListBytes;
  size_t max_frames = backup::kMaxFramesPerSegment;
};

// The frames of one segment to seal.
struct SegmentPlan {
  // The frames, laid out for sealing as they are planned (each encoded once, nothing copied):
  // the info frame first, each channel and person before its first record.
  backup::FrameList list;
  int records = 0;
  int64_t first_ms = 0;
  int64_t last_ms = 0;
  std::vector<std::string> cdn_keys;  // attachments its messages name, in order
  std::vector<int64_t> seqs;          // the outbox rows it carries, in order
};

struct SegmentPlans {
  std::vector<SegmentPlan> segments;
  // Rows that can go into no segment: frames the encoder refuses, frames that are not records,
  // or records too large for a segment of their own.
  std::vector<int64_t> unsealable;
};

// Lays the rows out as segments: each starts with `info`, names each channel and person before
// its first record, and stays within `limits`; a row whose channel is not in the directory is
// left out. Most uploads make one segment. Fails only when the information frame does not
// encode.
Result<SegmentPlans> PlanSegments(const Directory& dir, const backuppb::SegmentInfo& info,
                                  std::span<const store::BackupRecord> rows, bool include_files,
                                  const SegmentLimits& limits = {});

}  // namespace vostrel::backupsync::internal
