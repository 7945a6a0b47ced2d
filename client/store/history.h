#pragma once
// The account's archive of conversations: every message sent or received, the reactions on
// them and their deletions. Bodies are sealed; reactions and deletions are plain and keyed by
// the conversation they were sent in and the target's client message id, so they apply whenever
// the message turns up, in either order. While backups are on, each new message, reaction change
// and deletion is also recorded into the backup outbox, in the same transaction as the change.
// A view over the pool (DB::Messages) or over one transaction (Tx::Messages,
// Tx::RestoredMessages).

#include <cstdint>
#include <map>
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
#include "client/crypto/crypto.h"
#include "client/store/db.h"
#include "client/store/sqldb.h"
#include "proto/backup/v1/records.h"

namespace vostrel::store {

// One archived message.
struct StoredMessage {
  std::string ID{};         // the row id, chosen by the caller; required
  std::string ChannelID{};  // required
  crypto::Address Author{};
  Bytes ServerMsgID{};  // the envelope's mailbox id; empty for a message this device sent
  Bytes Body{};         // the plaintext payload
  TimePoint SentAt{};
  std::string ClientMsgID{};  // the sender's own id; empty for old messages

  friend bool operator==(const StoredMessage&, const StoredMessage&) = default;
};

// One reaction of one person with one emoji on the message with that client id, in the
// conversation it was sent in.
struct Reaction {
  std::string MessageClientID{};
  std::string UserID{};
  std::string Emoji{};
  // The conversation the reaction was sent in; it applies only to a message of that
  // conversation.
  std::string ChannelID{};

  friend bool operator==(const Reaction&, const Reaction&) = default;
};

class History {
 public:
  // Archives a message: true when added, false when its row id or server message id is
  // already archived (then nothing else happens).
  Result<bool> Append(const Context& ctx, const StoredMessage& message);
  // The newest messages of a channel sent before `before` (no bound when unset), oldest first,
  // at least `limit` of them when there are (50 when limit < 1). A page never splits a
  // millisecond: when the oldest millisecond of the page holds more messages than fit, all of
  // them are returned, so passing the oldest time held as the next `before` hides nothing.
  Result<std::vector<StoredMessage>> Recent(const Context& ctx, std::string_view channel_id,
                                            std::optional<TimePoint> before, int limit);
  Result<std::optional<StoredMessage>> Get(const Context& ctx, std::string_view id);
  // The first message with that client id (nullopt for "" without a query).
  Result<std::optional<StoredMessage>> ByClientID(const Context& ctx, std::string_view client_id);
  // The first message with that client id in that channel and, when `author_user_id` is not
  // empty, by that author: an id that another member chose to collide with never names a message
  // of another conversation or person (nullopt for "" without a query).
  Result<std::optional<StoredMessage>> ByClientIDIn(const Context& ctx, std::string_view channel_id,
                                                    std::string_view client_id,
                                                    std::string_view author_user_id = {});
  Result<int64_t> Count(const Context& ctx, std::string_view channel_id);
  // Deletes a channel's messages; its reactions and deletions stay.
  Result<> DeleteChannel(const Context& ctx, std::string_view channel_id);
  // Replaces the body of the row; an absent row is no error.
  Result<> ReplaceBody(const Context& ctx, std::string_view id, std::span<const uint8_t> body);
  // Adds (on) or removes (off) a reaction at time `at`.
  Result<> React(const Context& ctx, const Reaction& reaction, bool on, TimePoint at);
  // The reactions in that channel on the messages with these client ids, by client id, each
  // list by time and then user id. Ids without reactions have no entry.
  Result<std::map<std::string, std::vector<Reaction>>> Reactions(
      const Context& ctx, std::string_view channel_id, const std::vector<std::string>& client_ids);
  // Records that `by_user_id` withdrew the message with that client id in that channel.
  Result<> MarkDeleted(const Context& ctx, std::string_view channel_id, std::string_view client_id,
                       std::string_view by_user_id, TimePoint at);
  // Those of the client ids whose message in that channel was withdrawn by its own author.
  Result<std::set<std::string>> Deleted(const Context& ctx, std::string_view channel_id,
                                        const std::vector<std::string>& client_ids);
  // The same, with who withdrew each: client id -> the authors who withdrew their own message
  // with that id. A message that shares its client id with a withdrawn one of another author
  // is not withdrawn.
  Result<std::map<std::string, std::set<std::string>>> DeletedBy(
      const Context& ctx, std::string_view channel_id, const std::vector<std::string>& client_ids);

 private:
  friend class DB;
  friend class Tx;
  History(const DB* db, std::shared_ptr<Execer> ex, bool no_backup)
      : db_(db), ex_(std::move(ex)), no_backup_(no_backup) {}

  const DB* db_;
  std::shared_ptr<Execer> ex_;
  bool no_backup_;
};

}  // namespace vostrel::store
