/*
 * Keeps sealed backup frames as rows of backup_outbox until they are deleted, and small backup
 * settings as text in backup_state. RecordBackup adds a row only while a start time is stored; the
 * pending and day queries read rows back through ScanPage, which opens each one and separates
 * those that fail. Two flags carry a row's progress: in_delta removes it from the pending query,
 * in_day from the days awaiting rollup. Reading readable rows changes neither flag, so the caller
 * marks them by seq afterwards. Prune and ExpireUnsent divide the deletion of old rows by
 * in_delta.
 */
#include "client/store/outbox.h"

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "client/store/labels.h"
#include "client/store/records.h"
#include "client/store/set_aside.h"

namespace vostrel::store {

namespace {

// While this key has no row, RecordBackup stores nothing, so it also acts as the on/off state of
// recording.
constexpr std::string_view kSinceKey = "since_ms";
// Stores written before each workspace had its own pin kept one under this key.
constexpr std::string_view kUnassignedPinKey = "pin";
// The colon keeps a workspace's key apart from the bare "pin" key, even for an empty workspace id.
constexpr std::string_view kPinKeyPrefix = "pin:";
constexpr std::string_view kSealingKeyKey = "sealing_key";
constexpr std::string_view kCursorKeyPrefix = "cursor:";
// The query in DaysAwaitingRollup spells this number out in its SQL, so the two must stay equal.
constexpr int64_t kDayMs = 86'400'000;
// Bound arguments per marking statement, well below SQLite's limit.
constexpr size_t kMarkBatch = 10'000;

// Sealing in RecordBackup and opening in ScanPage both build the label here, e.g.
// "backup-record:7" for seq 7. If the two ever differed, no stored record would open.
std::string RecordLabel(int64_t seq) { return Sprintf("%s:%d", labels::kBackupRecord, seq); }

// C++ division truncates toward zero, which would put times before 1970 in the wrong day. With b =
// 86,400,000, a = -1 gives q = 0 and a nonzero remainder of the other sign, so the result is -1; a
// = -86,400,000 divides evenly and stays -1.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Takes the Execer as an argument so that AssignPin can read inside its atomic block and
// RecordBackup on its caller's executor.
Result<std::string> ReadState(const Context& ctx, Execer& ex, std::string_view key) {
  std::string value;
  auto r =
      ex.QueryRowContext(ctx, "SELECT value FROM backup_state WHERE key = ?", {key}).Scan(value);
  if (!r) {
    // A missing row is not an error: it reads as "", so callers cannot tell it from a stored empty
    // value.
    if (Is(r.error(), ErrNoRows)) return std::string();
    return Wrap(r.error(), "store: backup state %s: %w", key);
  }
  return value;
}

// The condition that keeps a query to the rows of `channels` (bound as one JSON array, however
// many channels a workspace has, from `text`, which must outlive the statement); "" and no
// argument without a filter.
std::string ChannelCondition(const ChannelSet* channels, std::string& text, Args& args) {
  // Null means no filter, but an empty set is a filter: it binds "[]", and the condition then
  // matches no row.
  if (channels == nullptr) return "";
  nlohmann::json list = nlohmann::json::array();
  for (const auto& c : *channels) list.push_back(c);
  // With the default handler dump throws on text that is not valid UTF-8; replace substitutes the
  // bad bytes instead.
  text = list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The placeholder is positional, so callers must add the arguments that precede the condition in
  // the SQL before this call and the later ones after it.
  args.emplace_back(std::string_view(text));
  return " AND channel_id IN (SELECT value FROM json_each(?))";
}

// Strict about the whole text: "1500" gives a time, while "", "15x" and " 15" all give nullopt, as
// does a number too large for int64_t. WriterCursor uses it for both halves of its value.
std::optional<TimePoint> ParseSince(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t ms = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // from_chars stops at the first character it cannot use and still reports success, so the end
  // pointer must be checked to refuse trailing text.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return FromUnixMillis(ms);
}

// Reads (seq, channel_id, at_ms, record) rows and opens each record. A row whose record does
// not open or parse is listed apart with the error it gives; with `stop_at_unreadable` the first
// such row ends the read.
Result<internal::ReadPage<BackupRecord>> ScanPage(const DB& db, Rows& rows,
                                                  bool stop_at_unreadable) {
  // Two kinds of failure are kept apart: a database error ends the read and is returned, while a
  // record that does not open or parse goes into the page beside the good rows.
  internal::ReadPage<BackupRecord> page;
  while (true) {
    auto more = rows.Next();
    if (!more) return Wrap(more.error(), "store: backup records: %w");
    if (!*more) break;
    BackupRecord rec;
    int64_t at_ms = 0;
    Bytes sealed;
    // The order of the targets must match the column order of the SELECT in QueryPending and
    // QueryDay.
    if (auto r = rows.Scan(rec.Seq, rec.ChannelID, at_ms, sealed); !r) {
      return Wrap(r.error(), "store: backup records: %w");
    }
    rec.At = FromUnixMillis(at_ms);
    auto plain = db.OpenValue(sealed, RecordLabel(rec.Seq));
    std::optional<Error> unreadable;
    if (!plain) {
      unreadable = Wrap(plain.error(), "store: open backup record %d: %w", rec.Seq);
    } else if (auto frame = internal::DecodeOutboxFrame(*plain); !frame) {
      unreadable = std::move(frame).error();
    } else {
      rec.Frame = std::move(*frame);
    }
    if (unreadable.has_value()) {
      // The record goes along without its frame but with Seq already filled in, which is what
      // SetAside needs to find the row.
      page.unreadable.emplace_back(std::move(rec), std::move(*unreadable));
      if (stop_at_unreadable) break;
      continue;
    }
    page.rows.push_back(std::move(rec));
  }
  return page;
}

// All or nothing: the first row that does not open or parse fails the read.
Result<std::vector<BackupRecord>> ScanRecords(const DB& db, Rows& rows) {
  auto page = ScanPage(db, rows, true);
  if (!page) return std::move(page).error();
  if (!page->unreadable.empty()) return std::move(page->unreadable.front().second);
  return std::move(page->rows);
}

}  // namespace

// Bytes that do not form a UUID give "" rather than an error, so a caller has to check for the
// empty id.
std::string MailboxID(std::span<const uint8_t> server_msg_id) {
  auto uuid = Uuid::FromBytes(server_msg_id);
  if (!uuid) return "";
  return uuid->String();
}

namespace internal {

// Upper and lower case digits are both accepted, and a last unpaired digit is ignored: "0a1" gives
// the single byte 0x0a. A pair with any other character is an error.
Result<Bytes> HexDecodeLenient(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    std::string_view pair = text.substr(i, 2);
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(pair.data(), pair.data() + 2, value, 16);
    // The pointer check catches pairs such as "0x" or "1g", where from_chars succeeds after just
    // one digit.
    if (ec != std::errc() || ptr != pair.data() + 2) {
      return Error(Sprintf("strconv.ParseUint: parsing %q: invalid syntax", pair));
    }
    out.push_back(static_cast<uint8_t>(value));
  }
  return out;
}

// The row starts with both flags as the table defaults them and an empty record, which the update
// then fills. No transaction is opened here, so insert and update form one unit only if the
// caller's ex already runs in one.
Result<> RecordBackup(const Context& ctx, const DB& db, Execer& ex, std::string_view channel_id,
                      TimePoint at, const backuppb::Frame& frame) {
  auto since_text = ReadState(ctx, ex, kSinceKey);
  if (!since_text) return std::move(since_text).error();
  auto since = ParseSince(*since_text);
  // No start time, or one that does not parse, means nothing is recorded, and this still counts as
  // success. A frame from exactly the start time is kept; one a millisecond earlier is dropped.
  if (!since.has_value() || UnixMillis(at) < UnixMillis(*since)) return Ok();
  auto encoded = backuppb::Encode(frame);
  if (!encoded) return std::move(encoded).error();
  // The label names the seq, which exists only once the row does: insert, then seal.
  auto inserted = ex.ExecContext(
      ctx, "INSERT INTO backup_outbox (channel_id, at_ms, record) VALUES (?, ?, x'')",
      {channel_id, UnixMillis(at)});
  if (!inserted) return Wrap(inserted.error(), "store: record backup: %w");
  const int64_t seq = inserted->last_insert_id;
  auto sealed = db.SealValue(*encoded, RecordLabel(seq));
  if (!sealed) return std::move(sealed).error();
  auto updated =
      ex.ExecContext(ctx, "UPDATE backup_outbox SET record = ? WHERE seq = ?", {*sealed, seq});
  if (!updated) return Wrap(updated.error(), "store: record backup: %w");
  return Ok();
}

}  // namespace internal

Result<std::string> BackupOutbox::GetState(const Context& ctx, std::string_view key) {
  return ReadState(ctx, *ex_, key);
}

// Inserts or overwrites in one statement, so a caller need not know whether the key exists.
Result<> BackupOutbox::SetState(const Context& ctx, std::string_view key, std::string_view value) {
  auto r = ex_->ExecContext(ctx,
                            "INSERT INTO backup_state (key, value) VALUES (?, ?) "
                            "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                            {key, value});
  if (!r) return Wrap(r.error(), "store: set backup state %s: %w", key);
  return Ok();
}

// Turning recording off deletes the row instead of storing an empty value. Rows already in the
// outbox stay as they are.
Result<> BackupOutbox::SetBackupSince(const Context& ctx, std::optional<TimePoint> since) {
  if (!since.has_value()) {
    auto r = ex_->ExecContext(ctx, "DELETE FROM backup_state WHERE key = ?", {kSinceKey});
    if (!r) return Wrap(r.error(), "store: set backup state %s: %w", kSinceKey);
    return Ok();
  }
  return SetState(ctx, kSinceKey, std::to_string(UnixMillis(*since)));
}

Result<std::optional<TimePoint>> BackupOutbox::BackupSince(const Context& ctx) {
  auto text = GetState(ctx, kSinceKey);
  if (!text) return std::move(text).error();
  return ParseSince(*text);
}

// Gives "" when the workspace has no pin, as ReadState does for a missing row.
Result<std::string> BackupOutbox::Pin(const Context& ctx, std::string_view workspace_id) {
  return GetState(ctx, Sprintf("%s%s", kPinKeyPrefix, workspace_id));
}

Result<> BackupOutbox::SetPin(const Context& ctx, std::string_view workspace_id,
                              std::string_view pin) {
  return SetState(ctx, Sprintf("%s%s", kPinKeyPrefix, workspace_id), pin);
}

Result<std::string> BackupOutbox::UnassignedPin(const Context& ctx) {
  return GetState(ctx, kUnassignedPinKey);
}

// Moves the unassigned pin to a workspace, replacing a pin that workspace already has. Once moved,
// the source row is gone, so a later call for another workspace finds nothing and succeeds without
// a change.
Result<> BackupOutbox::AssignPin(const Context& ctx, std::string_view workspace_id) {
  const std::string key = Sprintf("%s%s", kPinKeyPrefix, workspace_id);
  // Copy and delete must succeed together: a copy alone would leave the pin open to assignment to
  // a second workspace, a delete alone would lose it. The statements therefore use the block's ex,
  // not ex_.
  return db_->Atomic(ctx, ex_, [&](Execer& ex) -> Result<> {
    auto pin = ReadState(ctx, ex, kUnassignedPinKey);
    if (!pin) return std::move(pin).error();
    if (pin->empty()) return Ok();
    auto set = ex.ExecContext(ctx,
                              "INSERT INTO backup_state (key, value) VALUES (?, ?) "
                              "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                              {std::string_view(key), std::string_view(*pin)});
    if (!set) return Wrap(set.error(), "store: set backup state %s: %w", key);
    auto removed =
        ex.ExecContext(ctx, "DELETE FROM backup_state WHERE key = ?", {kUnassignedPinKey});
    if (!removed) return Wrap(removed.error(), "store: set backup state %s: %w", kUnassignedPinKey);
    return Ok();
  });
}

// Reverses SetSealingKey: hex text to sealed bytes, then opened under the same label. No stored
// key gives an empty optional, while a stored one that does not decode or open is an error, so the
// two cases stay distinct.
Result<std::optional<Secret>> BackupOutbox::SealingKey(const Context& ctx) {
  auto text = GetState(ctx, kSealingKeyKey);
  if (!text) return std::move(text).error();
  if (text->empty()) return std::optional<Secret>();
  auto sealed = internal::HexDecodeLenient(*text);
  if (!sealed) return std::move(sealed).error();
  auto plain = db_->OpenValue(*sealed, labels::kSealingKey);
  if (!plain) return std::move(plain).error();
  return std::optional<Secret>(Secret(std::move(*plain)));
}

Result<> BackupOutbox::SetSealingKey(const Context& ctx, std::span<const uint8_t> private_key) {
  auto sealed = db_->SealValue(private_key, labels::kSealingKey);
  if (!sealed) return std::move(sealed).error();
  // Sealed bytes are binary and backup_state values are handled as text, hence the hex.
  return SetState(ctx, kSealingKeyKey, HexEncode(*sealed));
}

Result<Rows> BackupOutbox::QueryPending(const Context& ctx, std::optional<TimePoint> since,
                                        int64_t limit, const ChannelSet* channels) {
  // Without a start time the smallest int64_t is bound, so the same SQL serves both cases and
  // at_ms >= ? holds for every row.
  const int64_t bound =
      since.has_value() ? UnixMillis(*since) : std::numeric_limits<int64_t>::min();
  std::string channel_list;
  Args args{bound};
  const std::string in_channels = ChannelCondition(channels, channel_list, args);
  // The limit is added last because its placeholder follows the channel condition in the SQL.
  args.emplace_back(limit);
  auto rows = ex_->QueryContext(
      ctx,
      Sprintf("SELECT seq, channel_id, at_ms, record FROM backup_outbox WHERE in_delta = 0 AND "
              "at_ms >= ?%s ORDER BY at_ms, seq LIMIT ?",
              in_channels),
      args);
  if (!rows) return Wrap(rows.error(), "store: backup records: %w");
  return rows;
}

// Selects the UTC day that contains the given time, start included and end excluded. For
// 90,000,000 ms the start is 1 * 86,400,000 and the end 172,800,000. Neither flag is tested, so
// rows already marked or set aside are read again.
Result<Rows> BackupOutbox::QueryDay(const Context& ctx, TimePoint day, const ChannelSet* channels) {
  const int64_t start = FloorDiv(UnixMillis(day), kDayMs) * kDayMs;
  std::string channel_list;
  Args args{start, start + kDayMs};
  const std::string in_channels = ChannelCondition(channels, channel_list, args);
  auto rows = ex_->QueryContext(
      ctx,
      Sprintf("SELECT seq, channel_id, at_ms, record FROM backup_outbox WHERE at_ms >= ? AND "
              "at_ms < ?%s ORDER BY at_ms, seq",
              in_channels),
      args);
  if (!rows) return Wrap(rows.error(), "store: backup records: %w");
  return rows;
}

// One unreadable row within the limit fails the whole call and no flag changes, so the same call
// keeps failing until that row is set aside. PendingDeltaSettingAside is the variant that gets
// past it.
Result<std::vector<BackupRecord>> BackupOutbox::PendingDelta(const Context& ctx,
                                                             std::optional<TimePoint> since,
                                                             int64_t limit) {
  auto rows = QueryPending(ctx, since, limit, nullptr);
  if (!rows) return std::move(rows).error();
  return ScanRecords(*db_, *rows);
}

Result<std::vector<BackupRecord>> BackupOutbox::Day(const Context& ctx, TimePoint day) {
  auto rows = QueryDay(ctx, day, nullptr);
  if (!rows) return std::move(rows).error();
  return ScanRecords(*db_, *rows);
}

// Setting both flags takes the row out of the pending query and out of DaysAwaitingRollup without
// deleting it.
Result<> BackupOutbox::SetAside(const Context& ctx, int64_t seq, std::vector<int64_t>* set_aside) {
  auto r = ex_->ExecContext(ctx,
                            "UPDATE backup_outbox SET in_delta = 1, in_day = 1 "
                            "WHERE seq = ? AND (in_delta = 0 OR in_day = 0)",
                            {seq});
  if (!r) return Wrap(r.error(), "store: set aside backup record %d: %w", seq);
  // The WHERE clause skips rows that have both flags set, so a seq is reported only when this call
  // changed it. That matters for day reads, which meet the same unreadable row each time.
  if (r->rows_affected > 0) set_aside->push_back(seq);
  return Ok();
}

Result<ReadableRecords> BackupOutbox::PendingDeltaSettingAside(const Context& ctx,
                                                               std::optional<TimePoint> since,
                                                               int64_t limit,
                                                               const ChannelSet* channels) {
  ReadableRecords out;
  // A row set aside has in_delta = 1, so the pending query no longer matches it.
  auto records = internal::ReadSettingAside<BackupRecord>(
      limit,
      [&]() -> Result<internal::ReadPage<BackupRecord>> {
        auto rows = QueryPending(ctx, since, limit, channels);
        if (!rows) return std::move(rows).error();
        // Passing false lists all unreadable rows of this page together instead of ending at the
        // first.
        return ScanPage(*db_, *rows, false);
      },
      [&](const BackupRecord& rec, const Error&) { return SetAside(ctx, rec.Seq, &out.SetAside); });
  if (!records) return std::move(records).error();
  out.Records = std::move(*records);
  return out;
}

Result<ReadableRecords> BackupOutbox::DaySettingAside(const Context& ctx, TimePoint day,
                                                      const ChannelSet* channels) {
  ReadableRecords out;
  // A day is read whole, so the one read gives every readable row.
  auto records = internal::ReadSettingAside<BackupRecord>(
      -1,
      [&]() -> Result<internal::ReadPage<BackupRecord>> {
        auto rows = QueryDay(ctx, day, channels);
        if (!rows) return std::move(rows).error();
        return ScanPage(*db_, *rows, false);
      },
      [&](const BackupRecord& rec, const Error&) { return SetAside(ctx, rec.Seq, &out.SetAside); });
  if (!records) return std::move(records).error();
  out.Records = std::move(*records);
  return out;
}

// Only days before the current UTC day count, since today can still gain rows. With now at
// 200,000,000 ms, today starts at 172,800,000; a row at 172,799,999 belongs to day 1 and is
// returned as 86,400,000. Set-aside rows have in_day = 1 and so do not hold a day here.
Result<std::vector<TimePoint>> BackupOutbox::DaysAwaitingRollup(const Context& ctx, TimePoint now,
                                                                const ChannelSet* channels) {
  const int64_t today = FloorDiv(UnixMillis(now), kDayMs) * kDayMs;
  std::string channel_list;
  Args args{today};
  const std::string in_channels = ChannelCondition(channels, channel_list, args);
  auto rows =
      ex_->QueryContext(ctx,
                        Sprintf("SELECT DISTINCT at_ms / 86400000 AS day FROM backup_outbox "
                                "WHERE in_day = 0 AND at_ms < ?%s ORDER BY day",
                                in_channels),
                        args);
  if (!rows) return Wrap(rows.error(), "store: days awaiting rollup: %w");
  std::vector<TimePoint> out;
  while (true) {
    auto more = rows->Next();
    if (!more) return Wrap(more.error(), "store: days awaiting rollup: %w");
    if (!*more) break;
    int64_t day = 0;
    if (auto r = rows->Scan(day); !r) return Wrap(r.error(), "store: days awaiting rollup: %w");
    out.push_back(FromUnixMillis(day * kDayMs));
  }
  return out;
}

// The column name is put into the SQL as text because a name cannot be bound, so it must be a
// fixed word from the code, as in MarkInDelta and MarkInDay.
Result<> BackupOutbox::Mark(const Context& ctx, std::string_view column,
                            std::span<const int64_t> seqs) {
  // 25,000 seqs take three statements of 10,000, 10,000 and 5,000; an empty span runs none. An
  // error returns at once, leaving later batches unmarked.
  for (size_t start = 0; start < seqs.size(); start += kMarkBatch) {
    const size_t n = std::min(kMarkBatch, seqs.size() - start);
    std::string sql = Sprintf("UPDATE backup_outbox SET %s = 1 WHERE seq IN (", column);
    Args args;
    args.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      sql += i == 0 ? "?" : ", ?";
      args.emplace_back(seqs[start + i]);
    }
    sql += ")";
    auto r = ex_->ExecContext(ctx, sql, args);
    if (!r) return Wrap(r.error(), "store: mark %s: %w", column);
  }
  return Ok();
}

// Returns how many rows changed, not how many seqs were given: rows with both flags set, unknown
// seqs and repeats add nothing.
Result<int64_t> BackupOutbox::MarkSetAside(const Context& ctx, std::span<const int64_t> seqs) {
  int64_t changed = 0;
  for (size_t start = 0; start < seqs.size(); start += kMarkBatch) {
    const size_t n = std::min(kMarkBatch, seqs.size() - start);
    std::string sql = "UPDATE backup_outbox SET in_delta = 1, in_day = 1 WHERE seq IN (";
    Args args;
    args.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      sql += i == 0 ? "?" : ", ?";
      args.emplace_back(seqs[start + i]);
    }
    // Without the parentheses AND would bind tighter than OR, and the update would reach rows
    // outside the list.
    sql += ") AND (in_delta = 0 OR in_day = 0)";
    auto r = ex_->ExecContext(ctx, sql, args);
    if (!r) return Wrap(r.error(), "store: set aside backup records: %w");
    changed += r->rows_affected;
  }
  return changed;
}

Result<> BackupOutbox::MarkInDelta(const Context& ctx, std::span<const int64_t> seqs) {
  return Mark(ctx, "in_delta", seqs);
}

Result<> BackupOutbox::MarkInDay(const Context& ctx, std::span<const int64_t> seqs) {
  return Mark(ctx, "in_day", seqs);
}

// Marks unsent rows of these channels in the range after < at_ms <= through. With 1000 and 2000, a
// row at 1000 is left and one at 2000 is marked, so consecutive ranges meet without overlap. An
// empty channel set marks nothing.
Result<int64_t> BackupOutbox::MarkCovered(const Context& ctx, int64_t after, int64_t through,
                                          const ChannelSet& channels) {
  // An empty or reversed range can match no row, so the statement is skipped.
  if (through <= after) return int64_t{0};
  std::string channel_list;
  Args args{after, through};
  const std::string in_channels = ChannelCondition(&channels, channel_list, args);
  auto r = ex_->ExecContext(ctx,
                            Sprintf("UPDATE backup_outbox SET in_delta = 1 WHERE in_delta = 0 AND "
                                    "at_ms > ? AND at_ms <= ?%s",
                                    in_channels),
                            args);
  if (!r) return Wrap(r.error(), "store: mark in_delta: %w");
  return r->rows_affected;
}

// Age is counted from the record's own time, not from when it was marked, and a row exactly at the
// limit is kept. Set-aside rows have in_delta = 1, so they are deleted here as well.
Result<int64_t> BackupOutbox::Prune(const Context& ctx, TimePoint now) {
  auto r = ex_->ExecContext(ctx, "DELETE FROM backup_outbox WHERE at_ms < ? AND in_delta = 1",
                            {UnixMillis(now) - kOutboxKeepUploadedMs});
  if (!r) return Wrap(r.error(), "store: prune backup outbox: %w");
  return r->rows_affected;
}

// The counterpart of Prune for rows still at in_delta = 0, with its own age limit. As the flag
// differs, no row falls under both deletions.
Result<int64_t> BackupOutbox::ExpireUnsent(const Context& ctx, TimePoint now) {
  auto r = ex_->ExecContext(ctx, "DELETE FROM backup_outbox WHERE at_ms < ? AND in_delta = 0",
                            {UnixMillis(now) - kOutboxKeepUnsentMs});
  if (!r) return Wrap(r.error(), "store: prune backup outbox: %w");
  return r->rows_affected;
}

// A cursor is valid only for the enabling it was saved under: "1000:5000" gives 5000 when
// enabled_at_ms is 1000 and 0 when it is 2000. A failed read is returned as an error, not as 0.
Result<int64_t> BackupOutbox::WriterCursor(const Context& ctx, std::string_view workspace_id,
                                           int64_t enabled_at_ms) {
  auto text = GetState(ctx, Sprintf("%s%s", kCursorKeyPrefix, workspace_id));
  if (!text) return std::move(text).error();
  // "<enabled_at_ms>:<cursor_ms>"; anything else, or another enabling, counts as never.
  const size_t colon = text->find(':');
  // Covers the missing row too, since that reads as "".
  if (colon == std::string::npos) return int64_t{0};
  auto enabled = ParseSince(std::string_view(*text).substr(0, colon));
  auto cursor = ParseSince(std::string_view(*text).substr(colon + 1));
  if (!enabled || !cursor || UnixMillis(*enabled) != enabled_at_ms) return int64_t{0};
  return UnixMillis(*cursor);
}

// Replaces the stored value without comparing, so the cursor can also move back. The format must
// stay what WriterCursor splits at the first colon.
Result<> BackupOutbox::SetWriterCursor(const Context& ctx, std::string_view workspace_id,
                                       int64_t enabled_at_ms, int64_t cursor_ms) {
  return SetState(ctx, Sprintf("%s%s", kCursorKeyPrefix, workspace_id),
                  Sprintf("%d:%d", enabled_at_ms, cursor_ms));
}

}  // namespace vostrel::store
