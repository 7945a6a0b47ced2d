// Reading outbox rows one by one when the store's read of a whole batch fails.
//
// The store opens a batch of outbox rows all or nothing, so a single damaged record would fail
// every pass until it ages out of the outbox a week later, and nothing after it would be backed
// up. Here each row is opened on its own, under the store's label for outbox records, and the
// rows that do not open or parse are named so that the pass can set them aside.
#include "base/format.h"
#include "client/backupsync/internal.h"
#include "client/store/labels.h"

namespace vostrel::backupsync::internal {

namespace {

constexpr int64_t kDayMs = 86'400'000;

Result<SalvagedRows> Salvage(const Context& ctx, const store::DB& db, std::string_view query,
                             const store::Args& args) {
  auto rows = db.SQL().QueryContext(ctx, query, args);
  if (!rows) return std::move(rows).error();
  SalvagedRows out;
  while (true) {
    auto more = rows->Next();
    if (!more) return std::move(more).error();
    if (!*more) break;
    store::BackupRecord rec;
    int64_t at_ms = 0;
    Bytes sealed;
    VOSTREL_RETURN_IF_ERROR(rows->Scan(rec.Seq, rec.ChannelID, at_ms, sealed));
    auto plain = db.OpenValue(sealed, Sprintf("%s:%d", store::labels::kBackupRecord, rec.Seq));
    if (!plain) {
      out.broken.push_back(rec.Seq);
      continue;
    }
    auto frame = backuppb::DecodeFrame(*plain);
    if (!frame) {
      out.broken.push_back(rec.Seq);
      continue;
    }
    rec.Frame = std::move(*frame);
    rec.At = FromUnixMillis(at_ms);
    out.rows.push_back(std::move(rec));
  }
  return out;
}

int64_t DayStart(TimePoint t) {
  const int64_t ms = UnixMillis(t);
  int64_t day = ms / kDayMs;
  if (ms % kDayMs != 0 && ms < 0) --day;
  return day * kDayMs;
}

}  // namespace

Result<SalvagedRows> SalvagePending(const Context& ctx, const store::DB& db, int64_t limit) {
  return Salvage(ctx, db,
                 "SELECT seq, channel_id, at_ms, record FROM backup_outbox WHERE in_delta = 0 "
                 "ORDER BY at_ms, seq LIMIT ?",
                 {limit});
}

Result<SalvagedRows> SalvageDay(const Context& ctx, const store::DB& db, TimePoint day) {
  const int64_t start = DayStart(day);
  return Salvage(ctx, db,
                 "SELECT seq, channel_id, at_ms, record FROM backup_outbox WHERE at_ms >= ? AND "
                 "at_ms < ? ORDER BY at_ms, seq",
                 {start, start + kDayMs});
}

}  // namespace vostrel::backupsync::internal
