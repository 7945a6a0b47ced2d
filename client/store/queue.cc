/*
 * Moves envelope rows through four states with small SQL statements, sealing each payload on the
 * way in and opening it on the way out. Put and PutAll insert rows as queued, and the named state
 * changes all run through Transition, which updates a row only while it is in the expected start
 * state. Pending and Get read rows back through ScanEntry and open the payload under a label built
 * from the row's own id and state. A change of state must therefore reseal or clear the payload in
 * the same statement, or the row stops opening. Prune deletes finished rows, which until then
 * block a second insert of the same id.
 */
#include "client/store/queue.h"

#include "base/format.h"
#include "client/store/labels.h"

namespace vostrel::store {

namespace {

constexpr int kDefaultPendingLimit = 128;

// The label of a payload: it opens only in the row it was written for and only in the state
// it was written for.
std::string PayloadLabel(std::span<const uint8_t> msg_id, State state) {
  // For the id bytes 0a 0b in the queued state, the label is the envelope prefix followed by
  // ":0a0b:queued". The text from ToString is part of it, so rewording a state name would keep
  // payloads already stored in that state from opening.
  return Sprintf("%s:%s:%s", labels::kEnvelope, HexEncode(msg_id), ToString(state));
}

// ScanEntry reads these by position, so the order here and the order of its Scan arguments must
// change together.
constexpr std::string_view kEntryColumns =
    "msg_id, state, from_user_id, from_device_id, channel_id, signal_type, payload, failure, "
    "server_ts_ms";

// Reads the columns of kEntryColumns into an entry; the payload stays sealed in `sealed`.
template <typename R>
Result<> ScanEntry(const R& row, Entry* e, std::optional<Bytes>* sealed) {
  int state = 0;
  int64_t ts = 0;
  // The payload goes into an optional because finished rows hold NULL there; the readers take an
  // unset value as nothing to open.
  VOSTREL_RETURN_IF_ERROR(row.Scan(e->MsgID, state, e->From.UserID, e->From.DeviceID, e->ChannelID,
                                   e->SignalType, *sealed, e->Failure, ts));
  e->State = static_cast<State>(state);
  e->ServerTime = FromUnixMillis(ts);
  return Ok();
}

}  // namespace

std::string ToString(State state) {
  switch (state) {
    case State::kQueued:
      return "queued";
    case State::kOpened:
      return "opened";
    case State::kDelivered:
      return "delivered";
    case State::kUndecryptable:
      return "undecryptable";
  }
  // Reached only for a number outside the enum, such as one read from the table, since ScanEntry
  // casts without checking the range.
  return Sprintf("state(%d)", static_cast<int>(state));
}

namespace {

// The literal 1 is State::kQueued. A known msg_id is not an error here: the statement succeeds
// with zero affected rows, and the callers turn that count into false.
constexpr std::string_view kInsertEnvelope =
    "INSERT INTO envelopes (msg_id, state, from_user_id, from_device_id, channel_id, "
    "signal_type, payload, server_ts_ms, updated_at) VALUES (?, 1, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(msg_id) DO NOTHING";

}  // namespace

Result<bool> Queue::Put(const Context& ctx, const Envelope& envelope) {
  // An empty id would act as an ordinary key, and every later envelope without an id would be
  // dropped as its duplicate.
  if (envelope.MsgID.empty()) return Error("store: envelope has no msg id");
  auto sealed = db_->SealValue(envelope.Ciphertext, PayloadLabel(envelope.MsgID, State::kQueued));
  if (!sealed) return std::move(sealed).error();
  auto r = ex_->ExecContext(
      ctx, kInsertEnvelope,
      {envelope.MsgID, envelope.From.UserID, envelope.From.DeviceID, envelope.ChannelID,
       envelope.SignalType, *sealed, UnixMillis(envelope.ServerTime), UnixMillis(db_->Now())});
  if (!r) return Wrap(r.error(), "store: queue envelope: %w");
  return r->rows_affected > 0;
}

Result<std::vector<bool>> Queue::PutAll(const Context& ctx, std::span<const Envelope> envelopes) {
  // Sealed before the transaction begins, so that the write lock is held for the inserts only.
  std::vector<Bytes> sealed;
  sealed.reserve(envelopes.size());
  for (const Envelope& e : envelopes) {
    if (e.MsgID.empty()) return Error("store: envelope has no msg id");
    auto s = db_->SealValue(e.Ciphertext, PayloadLabel(e.MsgID, State::kQueued));
    if (!s) return std::move(s).error();
    sealed.push_back(std::move(*s));
  }
  std::vector<bool> inserted(envelopes.size(), false);
  // An empty list returns before any transaction is opened.
  if (envelopes.empty()) return inserted;
  // One clock reading serves the whole batch, so its new rows share the same updated_at.
  const int64_t now = UnixMillis(db_->Now());
  // The inserts go through the `ex` handed in, not through ex_, so that they belong to the unit
  // that Atomic commits. An error returned from the lambda fails the whole batch.
  auto r = db_->Atomic(ctx, ex_, [&](Execer& ex) -> Result<> {
    for (size_t i = 0; i < envelopes.size(); ++i) {
      const Envelope& e = envelopes[i];
      auto done = ex.ExecContext(ctx, kInsertEnvelope,
                                 {e.MsgID, e.From.UserID, e.From.DeviceID, e.ChannelID,
                                  e.SignalType, sealed[i], UnixMillis(e.ServerTime), now});
      if (!done) return Wrap(done.error(), "store: queue envelope: %w");
      // For the ids a, b, a the affected rows are 1, 1, 0, because the third insert already
      // conflicts with the first; the result is true, true, false.
      inserted[i] = done->rows_affected > 0;
    }
    return Ok();
  });
  if (!r) return std::move(r).error();
  return inserted;
}

Result<internal::ReadPage<Entry>> Queue::ReadPending(const Context& ctx, int limit,
                                                     const std::optional<Cursor>& after) {
  // A placeholder that both branches below overwrite, so this text never reaches a caller.
  Result<Rows> rows = Error("store: pending envelopes: no query");
  if (after.has_value()) {
    // The pair is compared in the same order as it is sorted. After the cursor (500, 01), the rows
    // (500, 01ff) and (900, 00) match, while (500, 01) itself and (100, ff) do not. States 1 and 2
    // are queued and opened.
    std::string sql = Sprintf(
        "SELECT %s FROM envelopes WHERE state IN (1, 2) AND (server_ts_ms, msg_id) > (?, ?) "
        "ORDER BY server_ts_ms, msg_id LIMIT ?",
        kEntryColumns);
    rows = ex_->QueryContext(ctx, sql, {UnixMillis(after->ServerTime), after->MsgID, limit});
  } else {
    std::string sql = Sprintf(
        "SELECT %s FROM envelopes WHERE state IN (1, 2) ORDER BY server_ts_ms, msg_id LIMIT ?",
        kEntryColumns);
    rows = ex_->QueryContext(ctx, sql, {limit});
  }
  if (!rows) return Wrap(rows.error(), "store: pending envelopes: %w");
  internal::ReadPage<Entry> page;
  while (true) {
    auto more = rows->Next();
    if (!more) return Wrap(more.error(), "store: pending envelopes: %w");
    if (!*more) break;
    Entry e;
    std::optional<Bytes> sealed;
    if (auto r = ScanEntry(*rows, &e, &sealed); !r) {
      return Wrap(r.error(), "store: scan envelope: %w");
    }
    if (sealed.has_value()) {
      auto plain = db_->OpenValue(*sealed, PayloadLabel(e.MsgID, e.State));
      if (!plain) {
        // Only a payload that fails to open is listed apart, and Pending's callback does the
        // writing. A failed query, step or scan ends the read instead, because it condemns no
        // single row.
        page.unreadable.emplace_back(std::move(e), std::move(plain).error());
        continue;
      }
      e.Payload = std::move(*plain);
    }
    page.rows.push_back(std::move(e));
  }
  return page;
}

Result<std::vector<Entry>> Queue::Pending(const Context& ctx, int limit,
                                          const PendingOptions& opts) {
  if (limit <= 0) limit = kDefaultPendingLimit;
  // A payload that no longer opens (damaged, or moved from another row or state) would
  // otherwise come back first on every read and hold up every envelope behind it. It can never
  // become a message, so it is set aside as a dead letter, which the pending query no longer
  // matches.
  return internal::ReadSettingAside<Entry>(
      limit, [&] { return ReadPending(ctx, limit, opts.After); },
      [&](const Entry& entry, const Error& err) -> Result<> {
        // Built once, so that the callback and the stored failure carry the same text.
        Error reason = Errorf("stored %s payload does not open: %w", ToString(entry.State), err);
        if (opts.BeforeSetAside) opts.BeforeSetAside(entry, reason);
        const std::string failure = reason.Text();
        // State 4 is State::kUndecryptable. The old state in the WHERE clause protects a row that
        // has moved on since it was read: then nothing matches, and unlike in Transition that
        // still counts as success.
        auto r = ex_->ExecContext(
            ctx,
            "UPDATE envelopes SET state = 4, payload = NULL, failure = ?, updated_at = ? "
            "WHERE msg_id = ? AND state = ?",
            {failure, UnixMillis(db_->Now()), entry.MsgID, static_cast<int>(entry.State)});
        if (!r) {
          return Wrap(r.error(), "store: envelope %s -> %s: %w", ToString(entry.State),
                      ToString(State::kUndecryptable));
        }
        return Ok();
      });
}

Result<> Queue::Transition(const Context& ctx, std::span<const uint8_t> msg_id, State from,
                           State to, const std::optional<Bytes>& payload,
                           std::string_view failure) {
  Arg payload_arg = payload.has_value() ? Arg(*payload) : Arg(nullptr);
  // Check and change are one statement, so of two callers making the same change only one finds
  // the row in its start state. Payload and failure are both overwritten on every change, so
  // nothing of the old state is carried over.
  auto r = ex_->ExecContext(ctx,
                            "UPDATE envelopes SET state = ?, payload = ?, failure = ?, "
                            "updated_at = ? WHERE msg_id = ? AND state = ?",
                            {static_cast<int>(to), payload_arg, failure, UnixMillis(db_->Now()),
                             msg_id, static_cast<int>(from)});
  if (!r) return Wrap(r.error(), "store: envelope %s -> %s: %w", ToString(from), ToString(to));
  // No affected row means either an unknown id or a row in another state; both give the same
  // error, which callers can test for with Is.
  if (r->rows_affected == 0) {
    return Errorf("store: envelope %s %s -> %s: %w", HexEncode(msg_id), ToString(from),
                  ToString(to), ErrEnvelopeState);
  }
  return Ok();
}

Result<> Queue::Opened(const Context& ctx, std::span<const uint8_t> msg_id,
                       std::span<const uint8_t> plaintext) {
  // Sealed under the opened label, because by the time the row is read its state will already be
  // opened.
  auto sealed = db_->SealValue(plaintext, PayloadLabel(msg_id, State::kOpened));
  if (!sealed) return std::move(sealed).error();
  return Transition(ctx, msg_id, State::kQueued, State::kOpened, *sealed, "");
}

Result<> Queue::Delivered(const Context& ctx, std::span<const uint8_t> msg_id) {
  // The plaintext leaves the row here, while the id stays behind to conflict with a redelivery.
  return Transition(ctx, msg_id, State::kOpened, State::kDelivered, std::nullopt, "");
}

Result<> Queue::Undecryptable(const Context& ctx, std::span<const uint8_t> msg_id,
                              std::string_view reason) {
  return Transition(ctx, msg_id, State::kQueued, State::kUndecryptable, std::nullopt, reason);
}

Result<> Queue::SetAsideOpened(const Context& ctx, std::span<const uint8_t> msg_id,
                               std::string_view reason) {
  return Transition(ctx, msg_id, State::kOpened, State::kUndecryptable, std::nullopt, reason);
}

Result<std::optional<Entry>> Queue::Get(const Context& ctx, std::span<const uint8_t> msg_id) {
  std::string sql = Sprintf("SELECT %s FROM envelopes WHERE msg_id = ?", kEntryColumns);
  auto row = ex_->QueryRowContext(ctx, sql, {msg_id});
  Entry e;
  std::optional<Bytes> sealed;
  if (auto r = ScanEntry(row, &e, &sealed); !r) {
    // A missing row shows up only when the row is scanned, and becomes an empty optional rather
    // than an error.
    if (Is(r.error(), ErrNoRows)) return std::optional<Entry>();
    return Wrap(r.error(), "store: get envelope: %w");
  }
  if (sealed.has_value()) {
    auto plain = db_->OpenValue(*sealed, PayloadLabel(e.MsgID, e.State));
    // Unlike Pending, a single read reports a payload that does not open and leaves the row as it
    // is.
    if (!plain) return std::move(plain).error();
    e.Payload = std::move(*plain);
  }
  return std::optional<Entry>(std::move(e));
}

Result<int64_t> Queue::Prune(const Context& ctx, Duration ttl) {
  // Age counts from the last write, which for these rows is the moment they finished, not from the
  // server time. Once a row is gone its id counts as new again, so the ttl bounds how long
  // redeliveries are swallowed.
  const int64_t cutoff = UnixMillis(db_->Now() - ttl);
  auto r = ex_->ExecContext(ctx, "DELETE FROM envelopes WHERE state IN (3, 4) AND updated_at <= ?",
                            {cutoff});
  if (!r) return Wrap(r.error(), "store: prune envelopes: %w");
  return r->rows_affected;
}

Result<std::map<State, int64_t>> Queue::Counts(const Context& ctx) {
  auto rows = ex_->QueryContext(ctx, "SELECT state, COUNT(*) FROM envelopes GROUP BY state");
  if (!rows) return Wrap(rows.error(), "store: envelope counts: %w");
  std::map<State, int64_t> out;
  while (true) {
    auto more = rows->Next();
    if (!more) return std::move(more).error();
    if (!*more) break;
    int state = 0;
    int64_t n = 0;
    if (auto r = rows->Scan(state, n); !r) return Wrap(r.error(), "store: envelope counts: %w");
    // Grouping yields each state once, so no count is overwritten; a state without rows has no key
    // at all.
    out[static_cast<State>(state)] = n;
  }
  return out;
}

}  // namespace vostrel::store
