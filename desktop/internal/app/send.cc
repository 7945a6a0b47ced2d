// What an account sends into a conversation: messages (trimmed text, quote, thread root,
// mentions, format), forwarded copies, reactions, deletions, call records, screen-sharing
// requests and the control messages of the other operations. Every send seals one payload for
// the conversation's member devices and then archives what was sent.
#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "client/chatapi/client.h"
#include "client/messaging/messaging.h"
#include "client/payload/payload.h"
#include "client/store/db.h"
#include "client/store/history.h"
#include "desktop/internal/app/app.h"
#include "desktop/internal/app/convert.h"
#include "desktop/internal/debuglog/debuglog.h"
#include "desktop/internal/shell/helpers.h"
#include "desktop/internal/uierr/uierr.h"

namespace vostrel::app {

namespace {

// Counted in characters rather than bytes: a text of 300 two-byte "é" is quoted as 240 of them
// followed by an ellipsis.
constexpr int64_t kQuoteLimit = 240;

// The conversation's 16-byte id; only the canonical lower-case form is taken, so that what is
// archived under the text matches what the members archive under the id they receive.
Result<Uuid> ChannelUuid(std::string_view channel_id) {
  auto id = Uuid::Parse(channel_id);
  if (!id) return Wrap(id.error(), "app: channel id %q: %w", channel_id);
  // Parsing alone does not settle it, because an upper-case id parses too. Writing the parsed id
  // out again and comparing catches each spelling that differs from the canonical one.
  if (id->String() != channel_id) {
    return Wrap(Error("not a canonical UUID"), "app: channel id %q: %w", channel_id);
  }
  return *id;
}

// A delivery that reached some but not all member devices counts as sent; it is logged and
// reported through `partial`.
Result<> Delivered(Result<> r, bool& partial) {
  // Only this error type is turned into success. Any other failure passes through unchanged, so
  // the caller returns before it archives anything. `partial` is set but never cleared here, so
  // callers start it as false.
  if (!r && As<messaging::PartialDeliveryError>(r.error()) != nullptr) {
    debuglog::Printf("send: %v", r.error());
    partial = true;
    return Ok();
  }
  return r;
}

// Drops mentions that cannot be put on the wire and keeps the order of the rest.
std::vector<payload::Mention> WireMentions(const std::vector<shell::Mention>& mentions) {
  std::vector<payload::Mention> out;
  for (const auto& m : mentions) {
    // The sign checks come before the casts below: a start of -1 would otherwise become 4294967295
    // as a uint32_t.
    if (m.UserID.empty() || m.Length <= 0 || m.Start < 0) continue;
    out.push_back(payload::Mention{.start = static_cast<uint32_t>(m.Start),
                                   .length = static_cast<uint32_t>(m.Length),
                                   .user_id = m.UserID});
  }
  return out;
}

// The comparison is exact, so "Markdown" or an unknown word is sent as unspecified, which means
// plain text, and is not refused.
payload::Format WireFormat(std::string_view format) {
  return format == "markdown" ? payload::Format::FORMAT_MARKDOWN
                              : payload::Format::FORMAT_UNSPECIFIED;
}

// The quote of the message with that client id in the channel; none for an empty or unknown id
// and for a control message.
Result<std::optional<payload::Quote>> QuoteOf(const Context& ctx, store::History& history,
                                              std::string_view channel_id,
                                              std::string_view client_id) {
  auto found = history.ByClientIDIn(ctx, channel_id, client_id);
  if (!found) return std::move(found).error();
  // There are two levels here: a failed lookup is an error and stops the send, while a missing row
  // only means that the message goes out without a quote.
  if (!*found) return std::optional<payload::Quote>();
  payload::Content c = payload::Decode((*found)->Body);
  if (c.Control) return std::optional<payload::Quote>();
  // The quote carries its own copy of the author, time and excerpt, so showing it does not depend
  // on finding the quoted message again.
  return std::optional<payload::Quote>(
      payload::Quote{.message_id = std::string(client_id),
                     .author_user_id = (*found)->Author.UserID,
                     .sent_at_unix_ms = UnixMillis((*found)->SentAt),
                     .text = shell::Excerpt(c.Text, kQuoteLimit)});
}

// The root of the thread that the parent belongs to: a reply to a reply joins the first
// message's thread. An unknown parent is kept as given.
Result<std::string> ThreadRootOf(const Context& ctx, store::History& history,
                                 std::string_view channel_id, std::string_view parent_id) {
  if (parent_id.empty()) return std::string();
  auto found = history.ByClientIDIn(ctx, channel_id, parent_id);
  if (!found) return std::move(found).error();
  // One step up is enough for replies made here, since each already carries the root and not its
  // direct parent. With root R and reply A, a reply to A reads R out of A's payload. A parent that
  // has no thread of its own is itself the root.
  if (*found) {
    payload::Content c = payload::Decode((*found)->Body);
    if (!c.ThreadParentID.empty()) return c.ThreadParentID;
  }
  return std::string(parent_id);
}

// Unlike the format, an unknown action has no fallback: "Watch" and the empty string are both
// errors.
Result<payload::Screen::Action> ScreenAction(std::string_view action) {
  if (action == "watch") return payload::Screen::Action::ACTION_WATCH;
  if (action == "take_control") return payload::Screen::Action::ACTION_TAKE_CONTROL;
  if (action == "hand_back") return payload::Screen::Action::ACTION_HAND_BACK;
  return Error(Sprintf("app: unknown screen action %q", action));
}

}  // namespace

// What one operation needs from the client, copied out so that it can work without holding mu_.
// The shared pointers keep the database and the messaging client alive until the operation ends,
// even if the client lets go of its own.
struct Client::Sender {
  std::shared_ptr<store::DB> db;
  std::shared_ptr<messaging::Client> msg;  // null when not asked for
  crypto::Address self;
};

// Exists only for a message that reached at least some of the devices. What may still have gone
// wrong is kept beside the row instead of replacing it, so each caller decides how to report it.
struct Client::Sent {
  store::StoredMessage row;
  bool partial = false;
  // Stays at its default, success, unless the append fails.
  Result<> archived;
};

// Fails with the not-signed-in error if anything asked for is absent. Pass true when `msg` will be
// used; with false it stays null and must not be dereferenced.
Result<Client::Sender> Client::sender(bool need_messaging) {
  Sender s;
  if (need_messaging) {
    s.msg = Messaging();
    if (!s.msg) return ErrNotSignedIn();
  }
  // The database and the account are checked and copied under one lock, so the pair belongs
  // together. The lock is released on return and is not held during the network send.
  std::lock_guard lock(mu_);
  if (!db_ || !acct_) return ErrNotSignedIn();
  s.db = db_;
  s.self = crypto::Address{acct_->UserID, acct_->DeviceID};
  return s;
}

// Needs a Sender made with messaging. The order is: check the channel id, encode, send, archive.
// An error return means the message does not count as sent; an archive failure after a send is
// returned inside Sent instead.
Result<Client::Sent> Client::sendAndArchive(const Context& ctx, const Sender& s,
                                            std::string_view channel_id, payload::Content content) {
  auto channel = ChannelUuid(channel_id);
  if (!channel) return std::move(channel).error();
  // Send picks its own client id; forwards and control messages arrive without one and get it
  // here. It has to be set before encoding, because the payload and the archived row must carry
  // the same id.
  if (content.ClientMsgID.empty()) content.ClientMsgID = Uuid::New().String();
  auto body = payload::Encode(content);
  if (!body) return std::move(body).error();
  Sent out;
  // A failure that is not partial returns from here, so a message that reached nobody leaves no
  // row.
  VOSTREL_RETURN_IF_ERROR(Delivered(s.msg->SendToChannel(ctx, *channel, *body), out.partial));
  // ID is made fresh for this local row, while ClientMsgID is the id that travelled in the payload
  // and that quotes, reactions and deletions refer to. The body is moved only now, after the send
  // has used it.
  out.row = store::StoredMessage{.ID = Uuid::New().String(),
                                 .ChannelID = std::string(channel_id),
                                 .Author = s.self,
                                 .Body = std::move(*body),
                                 .SentAt = ctx.clock().Now(),
                                 .ClientMsgID = content.ClientMsgID};
  auto appended = s.db->Messages().Append(ctx, out.row);
  if (!appended) out.archived = Wrap(appended.error(), "app: sent but not archived: %w");
  return out;
}

// Hands the message back to the caller without publishing it, which is where it differs from
// sendControlMessage.
Result<shell::Message> Client::sendPayload(const Context& ctx, std::string_view channel_id,
                                           payload::Content content) {
  auto s = sender(true);
  if (!s) return std::move(s).error();
  auto sent = sendAndArchive(ctx, *s, channel_id, std::move(content));
  if (!sent) return std::move(sent).error();
  // Built from the row just written, so the caller sees the message as its encoded payload reads
  // and not as the arguments were given.
  shell::Message m = toShell(sent->row);
  m.PartialDelivery = sent->partial;
  // The message was sent either way; an archive failure comes back as the error, and the shell
  // tells the user both.
  if (!sent->archived) return std::move(sent->archived).error();
  return m;
}

Result<shell::Message> Client::Send(const Context& ctx, std::string_view channel_id,
                                    std::string_view text,
                                    const std::vector<shell::OutgoingFile>& files,
                                    const shell::SendOptions& options) {
  // Checked first so that a signed-out user gets that error before any file is uploaded.
  // sendPayload fetches its own Sender later; this one serves for the history lookups.
  auto s = sender(true);
  if (!s) return std::move(s).error();

  std::string_view trimmed = text::TrimSpace(text);
  // Mentions count in UTF-16 units from the start of the untrimmed text, so the cut leading white
  // space is measured in the same units. `trimmed` is a view into `text`, which makes the pointer
  // difference its byte offset. For an all-blank text that pointer is not relied on, and the whole
  // text counts as cut.
  const int64_t shift =
      trimmed.empty()
          ? shell::UTF16Len(text)
          : shell::UTF16Len(text.substr(0, static_cast<size_t>(trimmed.data() - text.data())));
  // For "  hi @bob" the shift is 2 and the trimmed length 7, so a mention at 5 of length 4 moves
  // to 3 and ends exactly at 7.
  std::vector<shell::Mention> mentions =
      shell::ShiftMentions(options.Mentions, shift, shell::UTF16Len(trimmed));
  // Blank text is fine as long as there is a file. The test stands before the uploads, so a
  // refused send stores nothing.
  if (trimmed.empty() && files.empty()) return uierr::New("There is nothing to send.");
  // Each file is stored before the message goes out; the first that fails ends the send (files
  // stored before it stay on the server).
  std::vector<payload::Attachment> attachments;
  if (!files.empty()) {
    std::shared_ptr<chatapi::Client> api = API();
    if (!api) return ErrNotSignedIn();
    for (const auto& f : files) {
      auto a = upload(ctx, *api, f);
      if (!a) return Wrap(a.error(), "app: attach %q: %w", f.Name);
      attachments.push_back(std::move(*a));
    }
  }

  store::History history = s->db->Messages();
  auto quote = QuoteOf(ctx, history, channel_id, options.QuoteMessageID);
  if (!quote) return std::move(quote).error();
  auto root = ThreadRootOf(ctx, history, channel_id, options.ThreadParentID);
  if (!root) return std::move(root).error();

  payload::Content content;
  content.Text = std::string(trimmed);
  content.Attachments = std::move(attachments);
  content.ClientMsgID = Uuid::New().String();
  content.Quote = std::move(*quote);
  content.ThreadParentID = std::move(*root);
  content.Mentions = WireMentions(mentions);
  content.Format = WireFormat(options.Format);
  return sendPayload(ctx, channel_id, std::move(content));
}

// Reads the source from the local history of its own channel and sends a new message to the
// target. Messaging is not asked for here because sendPayload gets it.
Result<shell::Message> Client::ForwardMessage(const Context& ctx, std::string_view channel_id,
                                              std::string_view client_id,
                                              std::string_view target_channel_id) {
  auto s = sender(false);
  if (!s) return std::move(s).error();
  if (client_id.empty()) return uierr::New("That message is too old to forward.");
  auto found = s->db->Messages().ByClientIDIn(ctx, channel_id, client_id);
  if (!found) return std::move(found).error();
  if (!*found) return uierr::New("That message is no longer available.");
  payload::Content source = payload::Decode((*found)->Body);
  if (source.Control) return uierr::New("That is not a message you can forward.");

  // Only text and attachments are copied, the latter as they stand in the payload, without another
  // upload. Quote, thread, mentions and format stay behind.
  payload::Content content;
  content.Text = source.Text;
  content.Attachments = source.Attachments;
  // A forward of a forward keeps the origin it already names. If Bob forwards Alice's message and
  // Carol forwards Bob's copy, Carol's still shows Alice and the time of the first message.
  content.Forward = source.Forward
                        ? *source.Forward
                        : payload::Forward{.author_user_id = (*found)->Author.UserID,
                                           .sent_at_unix_ms = UnixMillis((*found)->SentAt)};
  return sendPayload(ctx, target_channel_id, std::move(content));
}

// Sends a payload that holds nothing but the control, then publishes the archived message on this
// side as well, since the caller may not show it itself.
Result<shell::Message> Client::sendControlMessage(const Context& ctx, std::string_view channel_id,
                                                  const payload::Control& control) {
  auto s = sender(true);
  if (!s) return std::move(s).error();
  payload::Content content;
  content.Control = control;
  auto sent = sendAndArchive(ctx, *s, channel_id, std::move(content));
  if (!sent) return std::move(sent).error();
  // Returning here keeps publish for controls that are in the history.
  if (!sent->archived) return std::move(sent->archived).error();
  shell::Message m = toShell(sent->row);
  m.PartialDelivery = sent->partial;
  publish(m);
  return m;
}

// For callers that need no message back. A partial delivery counts as success here and is not
// reported.
Result<> Client::sendControl(const Context& ctx, std::string_view channel_id,
                             const payload::Control& control) {
  auto m = sendControlMessage(ctx, channel_id, control);
  if (!m) return std::move(m).error();
  return Ok();
}

Result<> Client::React(const Context& ctx, std::string_view channel_id, std::string_view client_id,
                       std::string_view emoji, bool add) {
  auto s = sender(false);
  if (!s) return std::move(s).error();
  if (client_id.empty()) return uierr::New("That message is too old to react to.");
  if (emoji.empty()) return uierr::New("Pick an emoji first.");
  payload::Control control;
  control.kind = payload::Control::Kind::KIND_REACTION;
  control.target_message_id = std::string(client_id);
  control.emoji = std::string(emoji);
  // Adding and taking back use the same control kind; only this flag tells them apart.
  control.removed = !add;
  // Sent first: a reaction nobody else received is not kept locally either.
  VOSTREL_RETURN_IF_ERROR(sendControl(ctx, channel_id, control));
  return s->db->Messages().React(ctx,
                                 store::Reaction{.MessageClientID = std::string(client_id),
                                                 .UserID = s->self.UserID,
                                                 .Emoji = std::string(emoji),
                                                 .ChannelID = std::string(channel_id)},
                                 add, ctx.clock().Now());
}

Result<> Client::DeleteMessage(const Context& ctx, std::string_view channel_id,
                               std::string_view client_id) {
  auto s = sender(false);
  if (!s) return std::move(s).error();
  if (client_id.empty()) return uierr::New("That message is too old to delete.");
  store::History history = s->db->Messages();
  // Client ids are chosen by the sender, so two people can use the same one in a channel.
  // Restricting the lookup to the own user finds the right row even then.
  auto own = history.ByClientIDIn(ctx, channel_id, client_id, s->self.UserID);
  if (!own) return std::move(own).error();
  if (!*own) {
    // This second lookup, for any author, only chooses between the two refusals; nothing is
    // deleted on its result.
    auto any = history.ByClientIDIn(ctx, channel_id, client_id);
    if (!any) return std::move(any).error();
    if (!*any) return uierr::New("That message is no longer available.");
    return uierr::New("Only the person who wrote a message can delete it.");
  }
  payload::Control control;
  control.kind = payload::Control::Kind::KIND_MESSAGE_DELETED;
  control.target_message_id = std::string(client_id);
  // Sent first: a deletion the others never received does not empty the message here.
  VOSTREL_RETURN_IF_ERROR(sendControl(ctx, channel_id, control));
  // The deletion runs in one transaction, through the history that belongs to it and not the one
  // opened above. Passing the own user id keeps it from touching another author's message with the
  // same client id.
  return s->db->InTx(ctx, [&](store::Tx& tx) -> Result<> {
    store::History h = tx.Messages();
    return applyDeletion(ctx, h, channel_id, client_id, s->self.UserID, ctx.clock().Now());
  });
}

Result<> Client::LogCall(const Context& ctx, std::string_view channel_id,
                         const shell::CallRecord& record) {
  payload::Control control;
  control.kind = payload::Control::Kind::KIND_CALL;
  // Words that are not recognised do not fail: any medium but "video" is logged as audio, and any
  // outcome but "answered" as missed.
  control.call_media = record.Media == "video" ? payload::CallMedia::CALL_MEDIA_VIDEO
                                               : payload::CallMedia::CALL_MEDIA_AUDIO;
  const bool answered = record.Outcome == "answered";
  control.call_outcome = answered ? payload::CallOutcome::CALL_OUTCOME_ANSWERED
                                  : payload::CallOutcome::CALL_OUTCOME_MISSED;
  // Clamping first makes the cast below exact. A duration of -5 becomes 0, one above UINT32_MAX
  // becomes that maximum, and a missed call has 0 whatever the record says.
  const int64_t ms = answered ? std::clamp<int64_t>(record.DurationMs, 0, UINT32_MAX) : 0;
  control.call_duration_ms = static_cast<uint32_t>(ms);
  return sendControl(ctx, channel_id, control);
}

// Sends directly through the messaging client and neither archives nor publishes, so a screen
// request leaves no row in the history. That is also why it needs no Sender.
Result<std::string> Client::Screen(const Context& ctx, std::string_view channel_id,
                                   std::string_view action) {
  auto wire_action = ScreenAction(action);
  if (!wire_action) return std::move(wire_action).error();
  std::shared_ptr<messaging::Client> msg = Messaging();
  if (!msg) return ErrNotSignedIn();
  auto channel = ChannelUuid(channel_id);
  if (!channel) return std::move(channel).error();

  payload::Content content;
  // Set by hand because this path does not go through sendAndArchive, which fills in a missing id.
  content.ClientMsgID = Uuid::New().String();
  payload::Control control;
  control.kind = payload::Control::Kind::KIND_SCREEN;
  control.request_id = Uuid::New().String();
  control.screen = payload::Screen{.action = *wire_action};
  content.Control = control;
  auto body = payload::Encode(content);
  if (!body) return std::move(body).error();
  bool partial = false;
  VOSTREL_RETURN_IF_ERROR(Delivered(msg->SendToChannel(ctx, *channel, *body), partial));
  // The same id is inside the payload, so the caller can match what it hears later with this
  // request. It is returned after a partial delivery too.
  return control.request_id;
}

}  // namespace vostrel::app
