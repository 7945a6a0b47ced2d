/*
 * Keeps the message archive in SQLite together with its reactions and deletions. Bodies are sealed
 * before they reach the table, under a label that contains the message id, and ReadMessage opens
 * them again for every method that returns messages. Append, React and MarkDeleted make their
 * change inside db_->Atomic and, unless no_backup_ is set, record a backup frame in the same step.
 * Marking a message deleted leaves its row in place; whether the mark counts is decided on
 * reading, by comparing the deleter with the author.
 */
#include "client/store/history.h"

#include <algorithm>

#include "base/format.h"
#include "client/store/labels.h"
#include "client/store/outbox.h"

namespace vostrel::store {

namespace {

// Used by Recent when the caller passes a limit below 1.
constexpr int kDefaultPageSize = 50;
// Takes the place of a missing upper bound, so that Recent needs one query and not two. It is far
// above any real time in milliseconds.
constexpr int64_t kNoBound = (int64_t{1} << 62) - 1;

// With the id in the label, a sealed body copied into another message's row does not open there.
// Changing this form would make the bodies already stored unreadable.
std::string BodyLabel(std::string_view id) { return Sprintf("%s:%s", labels::kMessage, id); }

// The order has to match the Scan call in ReadMessage, which reads by position.
constexpr std::string_view kMessageColumns =
    "id, channel_id, author_user_id, author_device_id, server_msg_id, body, sent_at_ms, "
    "client_msg_id";

// Reads one row of kMessageColumns and opens its body. ErrNoRows comes back unwrapped.
template <typename R>
Result<StoredMessage> ReadMessage(const DB& db, const R& row) {
  // R is either the result of a single-row query or a cursor standing on a row; both offer the
  // same Scan.
  StoredMessage m;
  // The column is NULL for messages saved without a server id, which then comes back as an empty
  // ServerMsgID.
  std::optional<Bytes> server_id;
  Bytes sealed;
  int64_t sent_ms = 0;
  auto r = row.Scan(m.ID, m.ChannelID, m.Author.UserID, m.Author.DeviceID, server_id, sealed,
                    sent_ms, m.ClientMsgID);
  if (!r) {
    // Get and the client id lookups turn this error into an empty result, so it is kept apart from
    // real scan failures.
    if (Is(r.error(), ErrNoRows)) return std::move(r).error();
    return Wrap(r.error(), "store: scan message: %w");
  }
  if (server_id.has_value()) m.ServerMsgID = std::move(*server_id);
  m.SentAt = FromUnixMillis(sent_ms);
  // The label is rebuilt from the id in the row itself, so the id has to be scanned before the
  // body can be opened.
  auto body = db.OpenValue(sealed, BodyLabel(m.ID));
  if (!body) return std::move(body).error();
  m.Body = std::move(*body);
  return m;
}

// "?, ?, ?" for n placeholders.
std::string Placeholders(size_t n) {
  // Just the number of values shapes the SQL text; the values themselves are bound. For n = 0 the
  // result is empty, and callers return before it comes to that.
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

// An empty id means that a message has none, so it must not be looked up as if it were one. The
// views point into the caller's strings and are good as long as those live.
std::vector<std::string_view> NonEmpty(const std::vector<std::string>& ids) {
  std::vector<std::string_view> out;
  for (const auto& id : ids) {
    if (!id.empty()) out.push_back(id);
  }
  return out;
}

}  // namespace

// Returns true when a row was added and false when the message was already there. Repeating an
// append is therefore harmless: the stored row stays as it was and no second backup record is
// made.
Result<bool> History::Append(const Context& ctx, const StoredMessage& message) {
  if (message.ID.empty()) return Error("store: message has no id");
  if (message.ChannelID.empty()) return Error("store: message has no channel");
  // Sealing comes before the transaction, so a failure here has written nothing.
  auto sealed = db_->SealValue(message.Body, BodyLabel(message.ID));
  if (!sealed) return std::move(sealed).error();
  // An empty server id is stored as NULL, the form that ReadMessage turns back into an empty one.
  const Arg server_id = message.ServerMsgID.empty() ? Arg(nullptr) : Arg(message.ServerMsgID);
  bool inserted = false;
  // The message row and its backup record commit together, or neither does.
  auto done = db_->Atomic(ctx, ex_, [&](Execer& ex) -> Result<> {
    auto r = ex.ExecContext(
        ctx,
        "INSERT INTO messages (id, channel_id, author_user_id, author_device_id, server_msg_id, "
        "body, sent_at_ms, client_msg_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING",
        {message.ID, message.ChannelID, message.Author.UserID, message.Author.DeviceID, server_id,
         *sealed, UnixMillis(message.SentAt), message.ClientMsgID});
    if (!r) return Wrap(r.error(), "store: append message: %w");
    inserted = r->rows_affected > 0;
    // A duplicate stops here, before the backup record.
    if (!inserted || no_backup_) return Ok();
    backuppb::Message item;
    item.conversation_id = message.ChannelID;
    item.author_user_id = message.Author.UserID;
    item.author_device_id = message.Author.DeviceID;
    item.client_msg_id = message.ClientMsgID;
    item.mailbox_id = MailboxID(message.ServerMsgID);
    item.sent_at_ms = UnixMillis(message.SentAt);
    // The receiving time comes from the store's clock, while the sending time is the one the
    // message carries.
    item.received_at_ms = UnixMillis(db_->Now());
    // The frame gets the plain body, because the sealed copy is tied to the label of the message
    // row.
    item.body = message.Body;
    backuppb::Frame frame;
    frame.item = std::move(item);
    return internal::RecordBackup(ctx, *db_, ex, message.ChannelID, message.SentAt, frame);
  });
  if (!done) return std::move(done).error();
  return inserted;
}

// Returns a page with the oldest message first. `before` is exclusive, so the time of a page's
// first message is the bound for the next older page. The page may exceed the limit: with times
// 10, 20, 20, 30 and a limit of 2, the two newest reach back to 20, all three rows from 20 on are
// returned, and the next page starts below 20 without losing one.
Result<std::vector<StoredMessage>> History::Recent(const Context& ctx, std::string_view channel_id,
                                                   std::optional<TimePoint> before, int limit) {
  if (limit < 1) limit = kDefaultPageSize;
  const int64_t bound = before.has_value() ? UnixMillis(*before) : kNoBound;
  // The newest `limit` rows before the bound, widened to every row of the oldest millisecond
  // among them, so that no page ends in the middle of a millisecond.
  std::string sql = Sprintf(
      "SELECT %s FROM messages WHERE channel_id = ?1 AND sent_at_ms < ?2 AND sent_at_ms >= ("
      "SELECT COALESCE(MIN(sent_at_ms), ?2) FROM (SELECT sent_at_ms FROM messages "
      "WHERE channel_id = ?1 AND sent_at_ms < ?2 ORDER BY sent_at_ms DESC, id DESC LIMIT ?3)) "
      "ORDER BY sent_at_ms DESC, id DESC",
      kMessageColumns);
  // The numbered parameters are used several times in the query, so three values are enough.
  auto rows = ex_->QueryContext(ctx, sql, {channel_id, bound, limit});
  if (!rows) return Wrap(rows.error(), "store: recent messages: %w");
  std::vector<StoredMessage> out;
  while (true) {
    auto more = rows->Next();
    if (!more) return Wrap(more.error(), "store: recent messages: %w");
    if (!*more) break;
    auto m = ReadMessage(*db_, *rows);
    // One body that does not open fails the whole page; no message is skipped silently.
    if (!m) return std::move(m).error();
    out.push_back(std::move(*m));
  }
  // The query delivers the newest first, as the limit requires, and callers get the order of a
  // conversation.
  std::reverse(out.begin(), out.end());
  return out;
}

// An unknown id is a success with an empty optional; errors are left for real failures.
Result<std::optional<StoredMessage>> History::Get(const Context& ctx, std::string_view id) {
  std::string sql = Sprintf("SELECT %s FROM messages WHERE id = ?", kMessageColumns);
  auto m = ReadMessage(*db_, ex_->QueryRowContext(ctx, sql, {id}));
  if (!m) {
    if (Is(m.error(), ErrNoRows)) return std::optional<StoredMessage>();
    return std::move(m).error();
  }
  return std::optional<StoredMessage>(std::move(*m));
}

Result<std::optional<StoredMessage>> History::ByClientID(const Context& ctx,
                                                         std::string_view client_id) {
  // Messages without a client id are stored with an empty one, so an empty argument would
  // otherwise match an arbitrary message of that kind.
  if (client_id.empty()) return std::optional<StoredMessage>();
  std::string sql =
      // The second condition lets SQLite use the partial index on client ids.
      Sprintf("SELECT %s FROM messages WHERE client_msg_id = ? AND client_msg_id <> '' LIMIT 1",
              kMessageColumns);
  auto m = ReadMessage(*db_, ex_->QueryRowContext(ctx, sql, {client_id}));
  if (!m) {
    if (Is(m.error(), ErrNoRows)) return std::optional<StoredMessage>();
    return std::move(m).error();
  }
  return std::optional<StoredMessage>(std::move(*m));
}

// Narrows the lookup to one conversation and, if author_user_id is not empty, to one author. Among
// several matches the earliest wins, with the id deciding between equal times.
Result<std::optional<StoredMessage>> History::ByClientIDIn(const Context& ctx,
                                                           std::string_view channel_id,
                                                           std::string_view client_id,
                                                           std::string_view author_user_id) {
  if (client_id.empty()) return std::optional<StoredMessage>();
  std::string sql = Sprintf(
      "SELECT %s FROM messages WHERE channel_id = ? AND client_msg_id = ? AND "
      "(? = '' OR author_user_id = ?) ORDER BY sent_at_ms, id LIMIT 1",
      kMessageColumns);
  // The author is bound twice, once for the test that switches the filter off and once for the
  // comparison.
  auto m = ReadMessage(
      *db_,
      ex_->QueryRowContext(ctx, sql, {channel_id, client_id, author_user_id, author_user_id}));
  if (!m) {
    if (Is(m.error(), ErrNoRows)) return std::optional<StoredMessage>();
    return std::move(m).error();
  }
  return std::optional<StoredMessage>(std::move(*m));
}

// A channel without messages gives 0, since COUNT yields a row even when nothing matches.
Result<int64_t> History::Count(const Context& ctx, std::string_view channel_id) {
  int64_t n = 0;
  auto r =
      ex_->QueryRowContext(ctx, "SELECT COUNT(*) FROM messages WHERE channel_id = ?", {channel_id})
          .Scan(n);
  if (!r) return Wrap(r.error(), "store: count messages: %w");
  return n;
}

// Removes message rows alone and records no backup frame. Deletion marks of the channel stay but
// are no longer reported, because DeletedBy requires the message to exist.
Result<> History::DeleteChannel(const Context& ctx, std::string_view channel_id) {
  auto r = ex_->ExecContext(ctx, "DELETE FROM messages WHERE channel_id = ?", {channel_id});
  if (!r) return Wrap(r.error(), "store: delete channel messages: %w");
  return Ok();
}

// Seals under the same label as Append, so ReadMessage can open the new body. An id that is not
// stored changes no row and still succeeds.
Result<> History::ReplaceBody(const Context& ctx, std::string_view id,
                              std::span<const uint8_t> body) {
  auto sealed = db_->SealValue(body, BodyLabel(id));
  if (!sealed) return std::move(sealed).error();
  auto r = ex_->ExecContext(ctx, "UPDATE messages SET body = ? WHERE id = ?", {*sealed, id});
  if (!r) return Wrap(r.error(), "store: replace body: %w");
  return Ok();
}

// Adds the reaction when `on` is true and removes it otherwise. Either can be repeated without
// error, and the first time of a reaction is kept.
Result<> History::React(const Context& ctx, const Reaction& reaction, bool on, TimePoint at) {
  if (reaction.MessageClientID.empty()) return Error("store: reaction has no target");
  if (reaction.UserID.empty() || reaction.Emoji.empty()) {
    return Error("store: reaction has no author or emoji");
  }
  const int64_t at_ms = UnixMillis(at);
  // Statements go through the ex handed to the callback and not through ex_, so that the change
  // and its backup record succeed or fail together.
  return db_->Atomic(ctx, ex_, [&](Execer& ex) -> Result<> {
    if (on) {
      auto r = ex.ExecContext(
          ctx,
          "INSERT INTO reactions (channel_id, message_client_id, user_id, emoji, reacted_at_ms) "
          "VALUES (?, ?, ?, ?, ?) ON CONFLICT DO NOTHING",
          {reaction.ChannelID, reaction.MessageClientID, reaction.UserID, reaction.Emoji, at_ms});
      if (!r) return Wrap(r.error(), "store: add reaction: %w");
    } else {
      auto r = ex.ExecContext(
          ctx,
          "DELETE FROM reactions WHERE channel_id = ? AND message_client_id = ? "
          "AND user_id = ? AND emoji = ?",
          {reaction.ChannelID, reaction.MessageClientID, reaction.UserID, reaction.Emoji});
      if (!r) return Wrap(r.error(), "store: remove reaction: %w");
    }
    if (no_backup_) return Ok();
    backuppb::Reaction item;
    item.conversation_id = reaction.ChannelID;
    item.message_client_id = reaction.MessageClientID;
    item.user_id = reaction.UserID;
    item.emoji = reaction.Emoji;
    // The frame carries the direction, so removing a reaction is recorded as well as adding one.
    item.on = on;
    item.at_ms = at_ms;
    backuppb::Frame frame;
    frame.item = std::move(item);
    return internal::RecordBackup(ctx, *db_, ex, reaction.ChannelID, at, frame);
  });
}

// Groups the reactions by message, earliest first, with the user id deciding between equal times.
// A message without reactions has no entry in the map.
Result<std::map<std::string, std::vector<Reaction>>> History::Reactions(
    const Context& ctx, std::string_view channel_id, const std::vector<std::string>& client_ids) {
  std::map<std::string, std::vector<Reaction>> out;
  auto ids = NonEmpty(client_ids);
  if (ids.empty()) return out;
  std::string sql = Sprintf(
      "SELECT message_client_id, user_id, emoji FROM reactions WHERE channel_id = ? AND "
      "message_client_id IN (%s) ORDER BY reacted_at_ms, user_id",
      Placeholders(ids.size()));
  Args args;
  args.reserve(ids.size() + 1);
  // The channel has to come first to match the placeholders: for two ids the query holds three,
  // the channel's and then "?, ?".
  args.emplace_back(channel_id);
  for (auto id : ids) args.emplace_back(id);
  auto rows = ex_->QueryContext(ctx, sql, args);
  if (!rows) return Wrap(rows.error(), "store: reactions: %w");
  while (true) {
    auto more = rows->Next();
    if (!more) return Wrap(more.error(), "store: reactions: %w");
    if (!*more) break;
    Reaction r;
    if (auto s = rows->Scan(r.MessageClientID, r.UserID, r.Emoji); !s) {
      return Wrap(s.error(), "store: reactions: %w");
    }
    // The channel is not among the selected columns, since it is the same for every row.
    r.ChannelID = std::string(channel_id);
    // operator[] copies the key before push_back moves the reaction away; std::move by itself
    // moves nothing.
    out[r.MessageClientID].push_back(std::move(r));
  }
  return out;
}

// Records who asked for the deletion without checking that the message exists or who wrote it. A
// deletion may therefore arrive before its message and take effect once that is stored.
Result<> History::MarkDeleted(const Context& ctx, std::string_view channel_id,
                              std::string_view client_id, std::string_view by_user_id,
                              TimePoint at) {
  if (client_id.empty()) return Error("store: deletion has no target");
  const int64_t at_ms = UnixMillis(at);
  return db_->Atomic(ctx, ex_, [&](Execer& ex) -> Result<> {
    // One row per deleter: a deletion recorded first by somebody who is not the author never
    // stands in the way of the author's own.
    auto r = ex.ExecContext(
        ctx,
        "INSERT INTO deletions (channel_id, message_client_id, by_user_id, deleted_at_ms) "
        "VALUES (?, ?, ?, ?) ON CONFLICT DO NOTHING",
        {channel_id, client_id, by_user_id, at_ms});
    if (!r) return Wrap(r.error(), "store: mark deleted: %w");
    if (no_backup_) return Ok();
    backuppb::Deletion item;
    item.conversation_id = std::string(channel_id);
    item.message_client_id = std::string(client_id);
    item.by_user_id = std::string(by_user_id);
    item.at_ms = at_ms;
    backuppb::Frame frame;
    frame.item = std::move(item);
    return internal::RecordBackup(ctx, *db_, ex, channel_id, at, frame);
  });
}

// Reports a deletion if its deleter wrote a message with that client id in the same channel. If u1
// wrote k1 and both u1 and u2 marked it, the result is k1 with u1; with u2's mark alone, k1 is
// missing. The value is a set because messages of different authors may share a client id.
Result<std::map<std::string, std::set<std::string>>> History::DeletedBy(
    const Context& ctx, std::string_view channel_id, const std::vector<std::string>& client_ids) {
  std::map<std::string, std::set<std::string>> out;
  auto ids = NonEmpty(client_ids);
  if (ids.empty()) return out;
  std::string sql = Sprintf(
      "SELECT DISTINCT d.message_client_id, d.by_user_id FROM deletions d WHERE d.channel_id = ? "
      "AND d.message_client_id IN (%s) AND EXISTS (SELECT 1 FROM messages m WHERE "
      "m.channel_id = d.channel_id AND m.client_msg_id = d.message_client_id AND "
      "m.author_user_id = d.by_user_id)",
      Placeholders(ids.size()));
  Args args;
  args.reserve(ids.size() + 1);
  args.emplace_back(channel_id);
  for (auto id : ids) args.emplace_back(id);
  auto rows = ex_->QueryContext(ctx, sql, args);
  if (!rows) return Wrap(rows.error(), "store: deleted: %w");
  while (true) {
    auto more = rows->Next();
    if (!more) return Wrap(more.error(), "store: deleted: %w");
    if (!*more) break;
    std::string id, by;
    if (auto s = rows->Scan(id, by); !s) return Wrap(s.error(), "store: deleted: %w");
    out[std::move(id)].insert(std::move(by));
  }
  return out;
}

// Drops the deleters and keeps the ids. Where authors share a client id, the deletion by one of
// them is enough to list it, so callers who must tell them apart need DeletedBy.
Result<std::set<std::string>> History::Deleted(const Context& ctx, std::string_view channel_id,
                                               const std::vector<std::string>& client_ids) {
  auto by = DeletedBy(ctx, channel_id, client_ids);
  if (!by) return by.error();
  std::set<std::string> out;
  for (auto& [id, _] : *by) out.insert(id);
  return out;
}

}  // namespace vostrel::store
