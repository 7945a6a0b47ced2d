// The receive side of an account's session: messages the messaging engine decrypted (archived,
// with their reactions and deletions applied), undecryptable envelopes, huddle changes and the
// presence of the people in the account's workspaces, each handed to the session's listeners.
#include <algorithm>
#include <cstdio>

#include "base/format.h"
#include "base/timefmt.h"
#include "client/chatapi/client.h"
#include "client/messaging/messaging.h"
#include "client/payload/payload.h"
#include "client/store/db.h"
#include "client/store/history.h"
#include "desktop/internal/app/app.h"
#include "desktop/internal/app/convert.h"
#include "desktop/internal/debuglog/debuglog.h"

namespace vostrel::app {

namespace {

// Incoming messages pass through onMessage, which publishes transient controls at once and
// otherwise archives the row and applies its control in one transaction before publishing.
// Reactions and deletions go through applyControl into the store, where History later reads them.
// Undecryptable envelopes and huddle changes are turned into events without being stored. The
// presence loop replaces presence_ as a whole under mu_, and stampPresence reads it. Listeners are
// called with mu_ released, so they may call back into methods that take it.
constexpr Duration kPresenceEvery = std::chrono::seconds(45);

// Progress and screen controls matter just at the moment they arrive, so onMessage keeps them out
// of the archive.
bool Transient(const payload::Content& c) {
  return c.Control && (c.Control->kind == payload::Control::Kind::KIND_PROGRESS ||
                       c.Control->kind == payload::Control::Kind::KIND_SCREEN);
}

}  // namespace

shell::Message Client::toShell(const store::StoredMessage& row) const {
  shell::Message m = toShellMessage(row);
  m.AccountID = id_;
  return m;
}

// Stamps the account id here because transient and undecryptable messages are built by hand and do
// not pass through toShell.
void Client::publish(shell::Message m) {
  m.AccountID = id_;
  subs_.Call(m);
}

Result<> Client::onMessage(const Context& ctx, const messaging::Message& m) {
  // A zero channel id marks a direct message, which is filed under its sender: one from bob goes
  // to dm:bob.
  const std::string conversation =
      m.ChannelID.IsZero() ? dmChannelID(m.From.UserID) : m.ChannelID.String();
  payload::Content content = payload::Decode(m.Body);

  // Comes before the store is looked up, so transient controls reach listeners even when the
  // database is closed.
  if (Transient(content)) {
    shell::Message out;
    out.ID = Uuid::New().String();
    out.ChannelID = conversation;
    out.AuthorID = m.From.UserID;
    out.SentAt = shellTime(m.SentAt);
    out.SentAtMs = UnixMillis(m.SentAt);
    out.Control = toShellControl(content.Control);
    publish(std::move(out));
    return Ok();
  }

  // Body keeps the encoded payload as received; applyDeletion later decodes it and writes a
  // reduced one back. The row id is new on each offer, so it cannot serve to recognise a
  // redelivery.
  store::StoredMessage row{.ID = Uuid::New().String(),
                           .ChannelID = conversation,
                           .Author = m.From,
                           .ServerMsgID = m.ServerMsgID,
                           .Body = m.Body,
                           .SentAt = m.SentAt,
                           .ClientMsgID = content.ClientMsgID};
  std::shared_ptr<store::DB> db;
  std::function<Result<>()> before_apply;
  {
    std::lock_guard lock(mu_);
    db = db_;
    before_apply = hooks_.BeforeApplyControl;
  }
  // An error, not Ok, so that the engine does not take the message as received.
  if (!db) return Error("app: database is closed");

  // The row and its control commit together: a failure in between leaves neither, so the
  // engine's next offer archives and applies the message afresh instead of taking it for a
  // redelivery and dropping the control.
  bool added = false;
  auto r = db->InTx(ctx, [&](store::Tx& tx) -> Result<> {
    store::History history = tx.Messages();
    auto appended = history.Append(ctx, row);
    if (!appended) return std::move(appended).error();
    added = *appended;
    if (!added) return Ok();  // a redelivery: archived and applied before
    if (before_apply) VOSTREL_RETURN_IF_ERROR(before_apply());
    return applyControl(ctx, history, conversation, m.From.UserID, content.Control, m.SentAt);
  });
  // Must precede the check of added, which may already be true when a later step made the
  // transaction fail. Publishing after the commit means listeners do not hear of a row that was
  // rolled back.
  if (!r) return r;
  if (added) publish(toShell(row));
  return Ok();
}

Result<> Client::applyControl(const Context& ctx, store::History& history,
                              std::string_view channel_id, std::string_view sender,
                              const std::optional<payload::Control>& control, TimePoint at) {
  // A control without a target has nothing to act on. That is not an error, since an error would
  // undo the archived row as well.
  if (!control || control->target_message_id.empty()) return Ok();
  switch (control->kind) {
    case payload::Control::Kind::KIND_REACTION:
      return history.React(ctx,
                           store::Reaction{.MessageClientID = control->target_message_id,
                                           .UserID = std::string(sender),
                                           .Emoji = control->emoji,
                                           .ChannelID = std::string(channel_id)},
                           !control->removed, at);
    case payload::Control::Kind::KIND_MESSAGE_DELETED:
      return applyDeletion(ctx, history, channel_id, control->target_message_id, sender, at);
    // Other controls are archived and published but change no other message.
    default:
      return Ok();
  }
}

Result<> Client::applyDeletion(const Context& ctx, store::History& history,
                               std::string_view channel_id, std::string_view target,
                               std::string_view deleter, TimePoint at) {
  // The mark is recorded whoever sent the deletion and whether or not the target is stored. fold
  // later honours it just for the row's own author.
  VOSTREL_RETURN_IF_ERROR(history.MarkDeleted(ctx, channel_id, target, deleter, at));
  // Only the author's own deletion of a message of this same conversation empties the stored
  // body; any other deletion stays a mark that hides nothing. The lookup is by conversation and
  // author, so a message of someone else that reuses the client id never hides the author's own.
  auto found = history.ByClientIDIn(ctx, channel_id, target, deleter);
  if (!found) return std::move(found).error();
  // Either the target is not in this conversation or the deleter did not write it, so the mark
  // alone remains.
  if (!*found) return Ok();
  payload::Content old = payload::Decode((*found)->Body);
  // The client id keeps the emptied message findable and the parent id keeps it in its thread;
  // text, quote and the rest are dropped.
  payload::Content kept;
  kept.ClientMsgID = old.ClientMsgID;
  kept.ThreadParentID = old.ThreadParentID;
  auto body = payload::Encode(kept);
  if (!body) return std::move(body).error();
  return history.ReplaceBody(ctx, (*found)->ID, *body);
}

// Nothing is archived. The event carries the local clock's time and an id derived from the
// envelope's, so the bytes 0a ff 00 give undecryptable-0aff00. It is filed under the sender's
// direct conversation.
void Client::onUndecryptable(const Context& ctx, const messaging::UndecryptableError& u) {
  std::string line = Sprintf("chat: undecryptable message from %s.%d: %v", u.From.UserID,
                             u.From.DeviceID, u.Reason);
  std::fprintf(stderr, "%s\n", line.c_str());
  shell::Message out;
  out.ID = "undecryptable-" + HexEncode(u.MsgID);
  out.ChannelID = dmChannelID(u.From.UserID);
  out.AuthorID = u.From.UserID;
  TimePoint now = ctx.clock().Now();
  out.SentAt = shellTime(now);
  out.SentAtMs = UnixMillis(now);
  out.Control = shell::MessageControl{.Kind = "undecryptable"};
  publish(std::move(out));
}

void Client::onHuddleChanged(const Context&, const Bytes& channel_id, bool active,
                             const std::vector<std::string>& identities) {
  auto channel = Uuid::FromBytes(channel_id);
  if (!channel) return;
  std::vector<std::string> users;
  for (const auto& identity : identities) {
    // An identity is the user id, a dot and the device, so A.1 and A.2 both give A. One without a
    // dot is skipped.
    auto dot = identity.find('.');
    if (dot == std::string::npos) continue;
    std::string user = identity.substr(0, dot);
    if (std::find(users.begin(), users.end(), user) == users.end()) users.push_back(user);
  }
  // Fields are initialised in order, so Active reads users before UserIDs moves it away. A huddle
  // reported active with no usable identity goes out as inactive.
  shell::HuddleUpdate h{.AccountID = id_,
                        .ChannelID = channel->String(),
                        .Active = active && !users.empty(),
                        .UserIDs = std::move(users)};
  huddle_subs_.Call(h);
}

// Refreshes at once and then after each wait. A failed refresh does not stop the loop; a cancelled
// context ends the sleep and the loop.
void Client::presenceLoop(const Context& ctx) {
  while (!ctx.Done()) {
    refreshPresence(ctx);
    if (!SleepFor(ctx, kPresenceEvery)) return;
  }
}

// All or nothing: if any request fails, the method returns before touching presence_ or calling
// listeners, so the previous map stays whole.
void Client::refreshPresence(const Context& ctx) {
  std::shared_ptr<chatapi::Client> api;
  std::string own;
  {
    std::lock_guard lock(mu_);
    if (!api_ || !acct_) return;
    api = api_;
    own = acct_->UserID;
  }
  auto workspaces = api->ListWorkspaces(ctx);
  if (!workspaces) {
    debuglog::Printf("presence: account=%s list workspaces: %v", id_, workspaces.error());
    return;
  }
  std::map<std::string, std::string> presence;
  for (const auto& w : *workspaces) {
    auto list = api->ListWorkspacePresence(ctx, w.ID);
    if (!list) {
      debuglog::Printf("presence: account=%s workspace=%s: %v", id_, w.ID, list.error());
      return;
    }
    for (const auto& p : *list) presence[p.UserID] = p.Presence;
  }
  // Set after the loop so that it overrides whatever the server reported for the own user.
  presence[own] = "active";
  {
    std::lock_guard lock(mu_);
    // A session that stopped meanwhile keeps its emptied map.
    if (!acct_ || acct_->UserID != own) return;
    // Copied, not moved, because the log line and the listeners below still use the local map.
    presence_ = presence;
  }
  debuglog::Printf("presence: account=%s %d people, %d listeners", id_, presence.size(),
                   presence_subs_.Size());
  presence_subs_.Call(shell::PresenceUpdate{.AccountID = id_, .Presence = std::move(presence)});
}

// Someone missing from the map, or listed with an empty presence, keeps the value passed in.
shell::User Client::stampPresence(shell::User u) {
  std::lock_guard lock(mu_);
  if (auto it = presence_.find(u.ID); it != presence_.end() && !it->second.empty()) {
    u.Presence = it->second;
  }
  return u;
}

shell::CancelFunc Client::Subscribe(std::function<void(const shell::Message&)> fn) {
  return subs_.Add(std::move(fn));
}
shell::CancelFunc Client::SubscribePresence(std::function<void(const shell::PresenceUpdate&)> fn) {
  return presence_subs_.Add(std::move(fn));
}
shell::CancelFunc Client::SubscribeHuddles(std::function<void(const shell::HuddleUpdate&)> fn) {
  return huddle_subs_.Add(std::move(fn));
}

}  // namespace vostrel::app
