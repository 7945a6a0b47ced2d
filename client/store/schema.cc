/*
 * Supplies the SQL that gives a store's database its tables and indexes, and the ordered changes
 * that bring tables from older files to the same shape. The migrations go first, each one wanted
 * only where its table exists without its column, and kSchema then creates what is absent. A new
 * file has no tables, so it skips the migrations and takes its shape from kSchema alone. The order
 * matters for an older messages table: CREATE TABLE IF NOT EXISTS would leave it as it is, and the
 * index on client_msg_id would then fail for want of the column.
 */
#include "client/store/schema.h"

namespace vostrel::store::internal {

// IF NOT EXISTS looks at the name alone, so a column added here reaches existing files only if
// kMigrations gains an entry for it too. The CHECK on identity.id holds that table to one row.
// messages_by_server_id refuses a second message with the same server id and leaves out rows where
// it is NULL, while client_msg_id may repeat. AUTOINCREMENT keeps SQLite from handing out a
// backup_outbox.seq again after its row is deleted.
const std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta (
  key   TEXT PRIMARY KEY,
  value BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS identity (
  id              INTEGER PRIMARY KEY CHECK (id = 1),
  public_key      BLOB NOT NULL,
  private_key     BLOB NOT NULL,
  registration_id INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS peer_identities (
  user_id      TEXT NOT NULL,
  device_id    INTEGER NOT NULL,
  identity_key BLOB NOT NULL,
  updated_at   INTEGER NOT NULL,
  PRIMARY KEY (user_id, device_id)
);
CREATE TABLE IF NOT EXISTS sessions (
  user_id    TEXT NOT NULL,
  device_id  INTEGER NOT NULL,
  record     BLOB NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (user_id, device_id)
);
CREATE TABLE IF NOT EXISTS prekeys (
  id     INTEGER PRIMARY KEY,
  record BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS signed_prekeys (
  id         INTEGER PRIMARY KEY,
  record     BLOB NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS kyber_prekeys (
  id          INTEGER PRIMARY KEY,
  record      BLOB NOT NULL,
  used        INTEGER NOT NULL DEFAULT 0,
  created_at  INTEGER NOT NULL,
  last_resort INTEGER
);
CREATE TABLE IF NOT EXISTS envelopes (
  msg_id         BLOB PRIMARY KEY,
  state          INTEGER NOT NULL,
  from_user_id   TEXT NOT NULL,
  from_device_id INTEGER NOT NULL,
  channel_id     TEXT NOT NULL DEFAULT '',
  signal_type    INTEGER NOT NULL,
  payload        BLOB,
  failure        TEXT NOT NULL DEFAULT '',
  server_ts_ms   INTEGER NOT NULL,
  updated_at     INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS envelopes_pending ON envelopes (state, server_ts_ms, msg_id);
CREATE TABLE IF NOT EXISTS messages (
  id               TEXT PRIMARY KEY,
  channel_id       TEXT NOT NULL,
  author_user_id   TEXT NOT NULL,
  author_device_id INTEGER NOT NULL DEFAULT 0,
  server_msg_id    BLOB,
  body             BLOB NOT NULL,
  sent_at_ms       INTEGER NOT NULL,
  client_msg_id    TEXT NOT NULL DEFAULT ''
);
CREATE UNIQUE INDEX IF NOT EXISTS messages_by_server_id ON messages (server_msg_id)
  WHERE server_msg_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS messages_by_channel ON messages (channel_id, sent_at_ms, id);
CREATE INDEX IF NOT EXISTS messages_by_client_id ON messages (client_msg_id)
  WHERE client_msg_id <> '';
CREATE TABLE IF NOT EXISTS reactions (
  channel_id        TEXT NOT NULL DEFAULT '',
  message_client_id TEXT NOT NULL,
  user_id           TEXT NOT NULL,
  emoji             TEXT NOT NULL,
  reacted_at_ms     INTEGER NOT NULL,
  PRIMARY KEY (channel_id, message_client_id, user_id, emoji)
);
CREATE TABLE IF NOT EXISTS deletions (
  channel_id        TEXT NOT NULL DEFAULT '',
  message_client_id TEXT NOT NULL,
  by_user_id        TEXT NOT NULL,
  deleted_at_ms     INTEGER NOT NULL,
  PRIMARY KEY (channel_id, message_client_id, by_user_id)
);
CREATE TABLE IF NOT EXISTS channel_prefs (
  channel_id TEXT PRIMARY KEY,
  muted      INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS backup_outbox (
  seq        INTEGER PRIMARY KEY AUTOINCREMENT,
  channel_id TEXT NOT NULL,
  at_ms      INTEGER NOT NULL,
  record     BLOB NOT NULL,
  in_delta   INTEGER NOT NULL DEFAULT 0,
  in_day     INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS backup_outbox_at ON backup_outbox (at_ms);
CREATE TABLE IF NOT EXISTS backup_state (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

namespace {

// Reactions and deletions were once keyed by the target's client id alone. They are now kept
// per conversation (a client id is the sender's choice and means something only inside the
// conversation it was sent in), and a deletion is kept per deleter, so that one recorded by
// somebody else never stands in the way of the author's own. Old rows take the conversation of
// the archived message with their client id, when there is one.
constexpr std::string_view kRebuildReactions = R"sql(
CREATE TABLE reactions_rebuilt (
  channel_id        TEXT NOT NULL DEFAULT '',
  message_client_id TEXT NOT NULL,
  user_id           TEXT NOT NULL,
  emoji             TEXT NOT NULL,
  reacted_at_ms     INTEGER NOT NULL,
  PRIMARY KEY (channel_id, message_client_id, user_id, emoji)
);
INSERT OR IGNORE INTO reactions_rebuilt
  (channel_id, message_client_id, user_id, emoji, reacted_at_ms)
  SELECT COALESCE((SELECT m.channel_id FROM messages m
                   WHERE m.client_msg_id = r.message_client_id AND m.client_msg_id <> ''
                   LIMIT 1), ''),
         r.message_client_id, r.user_id, r.emoji, r.reacted_at_ms
  FROM reactions r;
DROP TABLE reactions;
ALTER TABLE reactions_rebuilt RENAME TO reactions;
)sql";

// SQLite cannot change a primary key in place, so the rows are copied to a new table that then
// takes the old name; the DROP must come before the RENAME to free that name. A deletion of "c1"
// whose message is archived in channel "g" becomes ("g", "c1", deleter); with no such message the
// subquery gives NULL and COALESCE stores ''. The test for <> '' keeps an empty client id from
// matching messages that merely have the column's default. The columns must agree with kSchema,
// which leaves the renamed table alone.
constexpr std::string_view kRebuildDeletions = R"sql(
CREATE TABLE deletions_rebuilt (
  channel_id        TEXT NOT NULL DEFAULT '',
  message_client_id TEXT NOT NULL,
  by_user_id        TEXT NOT NULL,
  deleted_at_ms     INTEGER NOT NULL,
  PRIMARY KEY (channel_id, message_client_id, by_user_id)
);
INSERT OR IGNORE INTO deletions_rebuilt
  (channel_id, message_client_id, by_user_id, deleted_at_ms)
  SELECT COALESCE((SELECT m.channel_id FROM messages m
                   WHERE m.client_msg_id = d.message_client_id AND m.client_msg_id <> ''
                   LIMIT 1), ''),
         d.message_client_id, d.by_user_id, d.deleted_at_ms
  FROM deletions d;
DROP TABLE deletions;
ALTER TABLE deletions_rebuilt RENAME TO deletions;
)sql";

// Applied in order: the rebuilds read messages.client_msg_id, so that column comes first.
constexpr Migration kMigrations[] = {
    {"messages", "client_msg_id",
     "ALTER TABLE messages ADD COLUMN client_msg_id TEXT NOT NULL DEFAULT ''"},
    // NULL: not known whether the key is the last-resort one; such keys are kept when used.
    {"kyber_prekeys", "last_resort", "ALTER TABLE kyber_prekeys ADD COLUMN last_resort INTEGER"},
    {"reactions", "channel_id", kRebuildReactions},
    {"deletions", "channel_id", kRebuildDeletions},
};

}  // namespace

// The span views a constant array, so it stays valid for the whole run. Callers must keep its
// order. The named column also marks a change as done: once reactions has channel_id, the next
// open passes over its rebuild. Where messages has only just gained client_msg_id, its old rows
// all hold '', so the rebuilds find no match and file old reactions and deletions under ''.
std::span<const Migration> Migrations() { return kMigrations; }

}  // namespace vostrel::store::internal
