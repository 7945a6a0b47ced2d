#pragma once
// The records that cross between the chat model and the window. Each one travels as JSON
// (shell/json.h writes and reads them); the keys are part of the contract with the front end.
//
// How the JSON is written, for every record here:
// - Keys marked "omitted when empty" are left out for "", 0, false, an empty list or an absent
//   record. Every other key is always written; an empty list under such a key is written as
//   null (the lists here are empty exactly when the producer had nothing to put in them).
// - Optional records (std::optional) are written only when present.
// - Byte fields are standard base64 with padding, both ways.
// - Keys ending in "Ms" hold Unix milliseconds; every other time ("sentAt", "before") is RFC 3339
//   text in UTC with whole seconds and the letter Z.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"

namespace vostrel::shell {

// A person (or an AI agent) as the window shows them.
struct User {
  std::string Picture{};     // "picture", omitted when empty: image address or data URL
  std::string ID{};          // "id"
  std::string Name{};        // "name": display name, or the handle when there is none
  std::string Handle{};      // "handle": the e-mail address before "@"
  std::string Initials{};    // "initials": up to two capitals, "?" when none can be formed
  std::string Presence{};    // "presence": "active", "unknown" or the server's presence word
  std::string Email{};       // "email", omitted when empty
  std::string Title{};       // "title", omitted when empty
  std::string Phone{};       // "phone", omitted when empty
  bool Agent = false;        // "agent", omitted when empty
  bool Outsider = false;     // "outsider", omitted when empty: belongs to a customer organisation
  std::string CustomerID{};  // "customerId", omitted when empty
  std::string Company{};     // "company", omitted when empty: that customer's name

  friend bool operator==(const User&, const User&) = default;
};

// A customer organisation of a workspace.
struct Customer {
  std::string ID{};    // "id"
  std::string Name{};  // "name"

  friend bool operator==(const Customer&, const Customer&) = default;
};

// One restore of the user's history.
struct BackupRestoreNote {
  int64_t AtMs = 0;         // "atMs": when the restore was created
  std::string GrantedBy{};  // "grantedBy"

  friend bool operator==(const BackupRestoreNote&, const BackupRestoreNote&) = default;
};

// What the user is told about the organisation's backups while they are on.
struct BackupNotice {
  std::string OrgName{};                      // "orgName"
  int64_t SinceMs = 0;                        // "sinceMs": when backups were turned on
  int32_t RetentionDays = 0;                  // "retentionDays"
  bool IncludeFiles = false;                  // "includeFiles"
  std::string Fingerprint{};                  // "fingerprint": of the organisation's backup key
  std::string KeyProblem{};                   // "keyProblem", omitted when empty
  std::vector<BackupRestoreNote> Restores{};  // "restores", omitted when empty
  bool Admin = false;                         // "admin", omitted when empty
  bool KeyHolder = false;                     // "keyHolder", omitted when empty
  bool HasBackup = false;                     // "hasBackup", omitted when empty

  friend bool operator==(const BackupNotice&, const BackupNotice&) = default;
};

struct Workspace {
  std::string ID{};        // "id"
  std::string Name{};      // "name"
  std::string Initials{};  // "initials"
  bool Outsider = false;   // "outsider", omitted when empty: the user is an outsider here
  std::string Customer{};  // "customer", omitted when empty: the user's customer organisation
  std::vector<shell::Customer> Customers{};  // "customers", omitted when empty
  bool Admin = false;                        // "admin", omitted when empty
  std::optional<BackupNotice> Backups{};     // "backups", omitted when absent

  friend bool operator==(const Workspace&, const Workspace&) = default;
};

struct Channel {
  std::string ID{};           // "id"
  std::string WorkspaceID{};  // "workspaceId"
  std::string Name{};         // "name"
  std::string Kind{};         // "kind": "public", "private" or "dm"
  std::string Topic{};        // "topic"
  int64_t MemberCount = 0;    // "memberCount"
  int64_t Unread = 0;         // "unread"
  int64_t Mentions = 0;       // "mentions"
  bool Muted = false;         // "muted"
  bool Open = false;          // "open", omitted when empty: open to outsiders
  std::string CustomerID{};   // "customerId", omitted when empty
  std::string Customer{};     // "customer", omitted when empty

  friend bool operator==(const Channel&, const Channel&) = default;
};

// The whole model of the active account.
struct Snapshot {
  User Me;                              // "me"
  std::vector<Workspace> Workspaces{};  // "workspaces"
  std::vector<Channel> Channels{};      // "channels"
  std::vector<User> Members{};          // "members": each person once
  std::string ActiveChannelID{};        // "activeChannelId": empty when there is none

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// A file attached to a message, without its content.
struct Attachment {
  std::string ID{};       // "id": the sealed file's storage key
  std::string Kind{};     // "kind": "image", "video", "voice_note" or "file" (KindFor)
  std::string Name{};     // "name"
  std::string Mime{};     // "mime"
  int64_t Size = 0;       // "size": bytes
  std::string Preview{};  // "preview", omitted when empty: a data URL (DataURL)
  int64_t Width = 0;      // "width", omitted when empty
  int64_t Height = 0;     // "height", omitted when empty

  friend bool operator==(const Attachment&, const Attachment&) = default;
};

// The screen-sharing part of a control event.
struct ScreenControl {
  // "action": "offer", "end", "watch", "take_control", "hand_back", "link" or "refused".
  std::string Action{};
  std::string URL{};        // "url", omitted when empty
  int64_t ExpiresAtMs = 0;  // "expiresAtMs", omitted when empty
  bool Control = false;     // "control", omitted when empty
  std::string Reason{};     // "reason", omitted when empty

  friend bool operator==(const ScreenControl&, const ScreenControl&) = default;
};

// The control part of a message.
struct MessageControl {
  // "kind": "member_joined", "history_sync_requested", "history_sync_delivered",
  // "history_sync_declined", "reaction", "message_deleted", "call", "progress", "screen" or
  // "undecryptable".
  std::string Kind{};
  std::string RequestID{};        // "requestId", omitted when empty
  int64_t MessageCount = 0;       // "messageCount", omitted when empty
  std::string TargetMessageID{};  // "targetMessageId", omitted when empty
  std::string Emoji{};            // "emoji", omitted when empty
  bool Removed = false;           // "removed", omitted when empty
  std::string CallMedia{};        // "callMedia", omitted when empty: "audio" or "video"
  std::string CallOutcome{};      // "callOutcome", omitted when empty: "answered" or "missed"
  int64_t CallDurationMs = 0;     // "callDurationMs", omitted when empty
  std::string Status{};           // "status", omitted when empty
  bool Finished = false;          // "finished", omitted when empty
  std::optional<ScreenControl> Screen{};  // "screen", omitted when absent

  friend bool operator==(const MessageControl&, const MessageControl&) = default;
};

struct Quote {
  std::string MessageID{};  // "messageId", omitted when empty: the quoted client message id
  std::string AuthorID{};   // "authorId"
  std::string SentAt{};     // "sentAt": RFC 3339
  std::string Text{};       // "text": Excerpt of the quoted body, limit 240

  friend bool operator==(const Quote&, const Quote&) = default;
};

struct Forward {
  std::string AuthorID{};  // "authorId"
  std::string SentAt{};    // "sentAt": RFC 3339

  friend bool operator==(const Forward&, const Forward&) = default;
};

// One emoji on a message and who reacted with it.
struct Reaction {
  std::string Emoji{};                 // "emoji"
  std::vector<std::string> UserIDs{};  // "userIds"

  friend bool operator==(const Reaction&, const Reaction&) = default;
};

// Start and length count UTF-16 code units of the body.
struct Mention {
  int64_t Start = 0;     // "start"
  int64_t Length = 0;    // "length"
  std::string UserID{};  // "userId"

  friend bool operator==(const Mention&, const Mention&) = default;
};

// One message, or one control event shown in the timeline.
struct Message {
  std::string ID{};         // "id": the archive row id, or an id of its own for other events
  std::string AccountID{};  // "accountId"
  std::string ChannelID{};  // "channelId": conversation id
  std::string AuthorID{};   // "authorId"
  std::string Body{};       // "body"
  std::string SentAt{};     // "sentAt": RFC 3339
  bool Pending = false;     // "pending": the front end's own mark; false from a source
  bool Failed = false;      // "failed": the front end's own mark; false from a source
  std::vector<Attachment> Attachments{};    // "attachments", omitted when empty
  std::optional<MessageControl> Control{};  // "control", omitted when absent
  std::string ClientID{};                   // "clientId", omitted when empty
  std::string ThreadParentID{};             // "threadParentId", omitted when empty
  std::optional<shell::Quote> Quote{};      // "quote", omitted when absent
  std::optional<shell::Forward> Forward{};  // "forward", omitted when absent
  std::vector<Reaction> Reactions{};        // "reactions", omitted when empty
  bool Deleted = false;                     // "deleted", omitted when empty
  std::vector<Mention> Mentions{};          // "mentions", omitted when empty
  std::string Format{};                     // "format", omitted when empty: "markdown" or ""
  // "sentAtMs", omitted when empty: the same time as sentAt in milliseconds. Paging back through
  // History passes the oldest message's time with its milliseconds as "before" (RFC 3339 with a
  // fraction), so messages that share that second but not that millisecond are not skipped.
  int64_t SentAtMs = 0;
  // "partialDelivery", omitted when empty: sent and archived, but some member devices of the
  // conversation were not reached, so the front end can say so and offer to send it again.
  bool PartialDelivery = false;

  friend bool operator==(const Message&, const Message&) = default;
};

// A file the front end hands over for sending.
struct OutgoingFile {
  std::string Name{};         // "name"
  std::string Mime{};         // "mime"
  Bytes Data{};               // "data"
  int64_t Width = 0;          // "width", omitted when empty
  int64_t Height = 0;         // "height", omitted when empty
  Bytes Preview{};            // "preview", omitted when empty
  std::string PreviewMime{};  // "previewMime", omitted when empty

  friend bool operator==(const OutgoingFile&, const OutgoingFile&) = default;
};

// Every key omitted when empty.
struct SendOptions {
  std::string QuoteMessageID{};     // "quoteMessageId"
  std::string ThreadParentID{};     // "threadParentId"
  std::vector<Mention> Mentions{};  // "mentions": measured on the text as typed
  std::string Format{};             // "format": "markdown" or ""

  friend bool operator==(const SendOptions&, const SendOptions&) = default;
};

// An attachment's content.
struct File {
  std::string Name{};  // "name"
  std::string Mime{};  // "mime"
  Bytes Data{};        // "data"

  friend bool operator==(const File&, const File&) = default;
};

// What the front end reports after a call.
struct CallRecord {
  std::string Media{};     // "media": "audio" or "video"
  std::string Outcome{};   // "outcome": "answered" or "missed"
  int64_t DurationMs = 0;  // "durationMs"

  friend bool operator==(const CallRecord&, const CallRecord&) = default;
};

// An account's whole presence picture; it replaces the previous one.
struct PresenceUpdate {
  std::string AccountID{};                        // "accountId"
  std::map<std::string, std::string> Presence{};  // "presence": user id to presence word

  friend bool operator==(const PresenceUpdate&, const PresenceUpdate&) = default;
};

struct HuddleUpdate {
  std::string AccountID{};             // "accountId"
  std::string ChannelID{};             // "channelId"
  bool Active = false;                 // "active": a huddle runs in the channel
  std::vector<std::string> UserIDs{};  // "userIds": the people in it

  friend bool operator==(const HuddleUpdate&, const HuddleUpdate&) = default;
};

// What joining a channel's huddle takes.
struct HuddleGrant {
  std::string Token{};  // "token"
  std::string URL{};    // "url"
  std::string Room{};   // "room"
  bool E2EE = false;    // "e2ee"

  friend bool operator==(const HuddleGrant&, const HuddleGrant&) = default;
};

}  // namespace vostrel::shell
