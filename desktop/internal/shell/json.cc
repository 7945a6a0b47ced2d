/*
 * Writes front-end records as ordered JSON objects and reads back those that the front end sends.
 * A writer adds its keys in the order the output shows: plain assignment writes a key even for an
 * empty value, the Omit overloads leave it out, and List and StringList write null for an empty
 * list. Nested records go through the ToJson overload of their own type. A reader takes its fields
 * through one json::Reader and asks that reader for an error once, after the last field.
 */
#include "desktop/internal/shell/json.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/encoding.h"
#include "base/format.h"

namespace vostrel::shell {

namespace {

using json::Json;
using json::OrderedJson;

// The field's type picks the overload, so changing a type in a record also changes what counts as
// empty: "" here, 0 for a number, false for a flag, no elements for a vector, no value for an
// optional.
void Omit(OrderedJson& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
// Zero is treated as not set, so the output cannot tell a width of 0 from a missing one. Negative
// numbers are written.
void Omit(OrderedJson& o, const char* key, int64_t v) {
  if (v != 0) o[key] = v;
}
// The key is either true or absent; whoever reads the output must take a missing key as false.
void Omit(OrderedJson& o, const char* key, bool v) {
  if (v) o[key] = true;
}
// Elements need a ToJson overload of their own, so a vector of plain strings cannot go through
// here; StringList handles those.
template <typename T>
void Omit(OrderedJson& o, const char* key, const std::vector<T>& v) {
  if (v.empty()) return;
  OrderedJson a = OrderedJson::array();
  for (const auto& x : v) a.push_back(ToJson(x));
  o[key] = std::move(a);
}
// What counts is whether a value is held, not whether it is empty: a held but empty MessageControl
// is still written, as {"kind":""}.
template <typename T>
void Omit(OrderedJson& o, const char* key, const std::optional<T>& v) {
  if (v) o[key] = ToJson(*v);
}
void OmitBytes(OrderedJson& o, const char* key, const Bytes& v) {
  if (!v.empty()) o[key] = Base64Encode(v);
}

// An always-written list: null when empty.
template <typename T>
OrderedJson List(const std::vector<T>& v) {
  // nullptr becomes JSON null. Without this line an empty list would come out as [] instead.
  if (v.empty()) return nullptr;
  OrderedJson a = OrderedJson::array();
  for (const auto& x : v) a.push_back(ToJson(x));
  return a;
}
OrderedJson StringList(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  OrderedJson a = OrderedJson::array();
  for (const auto& x : v) a.push_back(x);
  return a;
}

// A list of objects read with `read`; null or missing gives an empty list.
template <typename T, typename F>
std::vector<T> ReadList(json::Reader& r, std::string_view key, F read) {
  std::vector<T> out;
  for (const Json& item : r.Array(key)) {
    auto v = read(item);
    if (!v) {
      // The item's error gets the name of the list's key and is stored in the caller's reader, so
      // it surfaces at the caller's own r.Err() check. For a bad item in "mentions" the text
      // starts with "json: field mentions:". Items read before the bad one are given up.
      r.Fail(Wrap(v.error(), "json: field %s: %w", key));
      return {};
    }
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace

// The picture is added before the id, so it leads the object when there is one. Moving a line here
// changes the encoded text, because the object keeps insertion order.
OrderedJson ToJson(const User& v) {
  OrderedJson o = OrderedJson::object();
  Omit(o, "picture", v.Picture);
  o["id"] = v.ID;
  o["name"] = v.Name;
  o["handle"] = v.Handle;
  o["initials"] = v.Initials;
  o["presence"] = v.Presence;
  Omit(o, "email", v.Email);
  Omit(o, "title", v.Title);
  Omit(o, "phone", v.Phone);
  Omit(o, "agent", v.Agent);
  Omit(o, "outsider", v.Outsider);
  Omit(o, "customerId", v.CustomerID);
  Omit(o, "company", v.Company);
  return o;
}

OrderedJson ToJson(const Customer& v) {
  OrderedJson o = OrderedJson::object();
  o["id"] = v.ID;
  o["name"] = v.Name;
  return o;
}

OrderedJson ToJson(const BackupRestoreNote& v) {
  OrderedJson o = OrderedJson::object();
  o["atMs"] = v.AtMs;
  o["grantedBy"] = v.GrantedBy;
  return o;
}

// includeFiles is written even when false, while admin, keyHolder and hasBackup appear only when
// true.
OrderedJson ToJson(const BackupNotice& v) {
  OrderedJson o = OrderedJson::object();
  o["orgName"] = v.OrgName;
  o["sinceMs"] = v.SinceMs;
  o["retentionDays"] = v.RetentionDays;
  o["includeFiles"] = v.IncludeFiles;
  o["fingerprint"] = v.Fingerprint;
  Omit(o, "keyProblem", v.KeyProblem);
  Omit(o, "restores", v.Restores);
  Omit(o, "admin", v.Admin);
  Omit(o, "keyHolder", v.KeyHolder);
  Omit(o, "hasBackup", v.HasBackup);
  return o;
}

OrderedJson ToJson(const Workspace& v) {
  OrderedJson o = OrderedJson::object();
  o["id"] = v.ID;
  o["name"] = v.Name;
  o["initials"] = v.Initials;
  Omit(o, "outsider", v.Outsider);
  Omit(o, "customer", v.Customer);
  Omit(o, "customers", v.Customers);
  Omit(o, "admin", v.Admin);
  Omit(o, "backups", v.Backups);
  return o;
}

// The counters and muted are written even at 0 or false. A missing "open" key means the channel is
// not open.
OrderedJson ToJson(const Channel& v) {
  OrderedJson o = OrderedJson::object();
  o["id"] = v.ID;
  o["workspaceId"] = v.WorkspaceID;
  o["name"] = v.Name;
  o["kind"] = v.Kind;
  o["topic"] = v.Topic;
  o["memberCount"] = v.MemberCount;
  o["unread"] = v.Unread;
  o["mentions"] = v.Mentions;
  o["muted"] = v.Muted;
  Omit(o, "open", v.Open);
  Omit(o, "customerId", v.CustomerID);
  Omit(o, "customer", v.Customer);
  return o;
}

// The three lists keep their keys when empty, with null as the value, and "me" is an object even
// for an empty user.
OrderedJson ToJson(const Snapshot& v) {
  OrderedJson o = OrderedJson::object();
  o["me"] = ToJson(v.Me);
  o["workspaces"] = List(v.Workspaces);
  o["channels"] = List(v.Channels);
  o["members"] = List(v.Members);
  o["activeChannelId"] = v.ActiveChannelID;
  return o;
}

OrderedJson ToJson(const Attachment& v) {
  OrderedJson o = OrderedJson::object();
  o["id"] = v.ID;
  o["kind"] = v.Kind;
  o["name"] = v.Name;
  o["mime"] = v.Mime;
  o["size"] = v.Size;
  Omit(o, "preview", v.Preview);
  Omit(o, "width", v.Width);
  Omit(o, "height", v.Height);
  return o;
}

OrderedJson ToJson(const ScreenControl& v) {
  OrderedJson o = OrderedJson::object();
  o["action"] = v.Action;
  Omit(o, "url", v.URL);
  Omit(o, "expiresAtMs", v.ExpiresAtMs);
  Omit(o, "control", v.Control);
  Omit(o, "reason", v.Reason);
  return o;
}

// The kind does not choose the keys: whichever fields are set get written, whatever the kind says.
OrderedJson ToJson(const MessageControl& v) {
  OrderedJson o = OrderedJson::object();
  o["kind"] = v.Kind;
  Omit(o, "requestId", v.RequestID);
  Omit(o, "messageCount", v.MessageCount);
  Omit(o, "targetMessageId", v.TargetMessageID);
  Omit(o, "emoji", v.Emoji);
  Omit(o, "removed", v.Removed);
  Omit(o, "callMedia", v.CallMedia);
  Omit(o, "callOutcome", v.CallOutcome);
  Omit(o, "callDurationMs", v.CallDurationMs);
  Omit(o, "status", v.Status);
  Omit(o, "finished", v.Finished);
  Omit(o, "screen", v.Screen);
  return o;
}

OrderedJson ToJson(const Quote& v) {
  OrderedJson o = OrderedJson::object();
  Omit(o, "messageId", v.MessageID);
  o["authorId"] = v.AuthorID;
  o["sentAt"] = v.SentAt;
  o["text"] = v.Text;
  return o;
}

OrderedJson ToJson(const Forward& v) {
  OrderedJson o = OrderedJson::object();
  o["authorId"] = v.AuthorID;
  o["sentAt"] = v.SentAt;
  return o;
}

OrderedJson ToJson(const Reaction& v) {
  OrderedJson o = OrderedJson::object();
  o["emoji"] = v.Emoji;
  o["userIds"] = StringList(v.UserIDs);
  return o;
}

// Plain assignment keeps a start of 0, the position of a mention at the very beginning of a text,
// which Omit would drop.
OrderedJson ToJson(const Mention& v) {
  OrderedJson o = OrderedJson::object();
  o["start"] = v.Start;
  o["length"] = v.Length;
  o["userId"] = v.UserID;
  return o;
}

// pending and failed are written even when false; deleted and partialDelivery only when true.
// sentAt and sentAtMs are copied separately, neither being worked out from the other.
OrderedJson ToJson(const Message& v) {
  OrderedJson o = OrderedJson::object();
  o["id"] = v.ID;
  o["accountId"] = v.AccountID;
  o["channelId"] = v.ChannelID;
  o["authorId"] = v.AuthorID;
  o["body"] = v.Body;
  o["sentAt"] = v.SentAt;
  o["pending"] = v.Pending;
  o["failed"] = v.Failed;
  Omit(o, "attachments", v.Attachments);
  Omit(o, "control", v.Control);
  Omit(o, "clientId", v.ClientID);
  Omit(o, "threadParentId", v.ThreadParentID);
  Omit(o, "quote", v.Quote);
  Omit(o, "forward", v.Forward);
  Omit(o, "reactions", v.Reactions);
  Omit(o, "deleted", v.Deleted);
  Omit(o, "mentions", v.Mentions);
  Omit(o, "format", v.Format);
  Omit(o, "sentAtMs", v.SentAtMs);
  Omit(o, "partialDelivery", v.PartialDelivery);
  return o;
}

OrderedJson ToJson(const OutgoingFile& v) {
  OrderedJson o = OrderedJson::object();
  o["name"] = v.Name;
  o["mime"] = v.Mime;
  // Both branches are wrapped in OrderedJson because the two sides of ?: need a common type. Empty
  // data keeps its key with null, unlike the preview below, whose key goes away.
  o["data"] = v.Data.empty() ? OrderedJson(nullptr) : OrderedJson(Base64Encode(v.Data));
  Omit(o, "width", v.Width);
  Omit(o, "height", v.Height);
  OmitBytes(o, "preview", v.Preview);
  Omit(o, "previewMime", v.PreviewMime);
  return o;
}

OrderedJson ToJson(const SendOptions& v) {
  OrderedJson o = OrderedJson::object();
  Omit(o, "quoteMessageId", v.QuoteMessageID);
  Omit(o, "threadParentId", v.ThreadParentID);
  Omit(o, "mentions", v.Mentions);
  Omit(o, "format", v.Format);
  return o;
}

OrderedJson ToJson(const File& v) {
  OrderedJson o = OrderedJson::object();
  o["name"] = v.Name;
  o["mime"] = v.Mime;
  o["data"] = v.Data.empty() ? OrderedJson(nullptr) : OrderedJson(Base64Encode(v.Data));
  return o;
}

OrderedJson ToJson(const CallRecord& v) {
  OrderedJson o = OrderedJson::object();
  o["media"] = v.Media;
  o["outcome"] = v.Outcome;
  o["durationMs"] = v.DurationMs;
  return o;
}

OrderedJson ToJson(const PresenceUpdate& v) {
  OrderedJson o = OrderedJson::object();
  o["accountId"] = v.AccountID;
  // An empty map is written as null; the loop below alone would leave {}.
  if (v.Presence.empty()) {
    o["presence"] = nullptr;
  } else {
    OrderedJson m = OrderedJson::object();
    for (const auto& [user, word] : v.Presence) m[user] = word;  // sorted, as Go writes maps
    o["presence"] = std::move(m);
  }
  return o;
}

OrderedJson ToJson(const HuddleUpdate& v) {
  OrderedJson o = OrderedJson::object();
  o["accountId"] = v.AccountID;
  o["channelId"] = v.ChannelID;
  o["active"] = v.Active;
  o["userIds"] = StringList(v.UserIDs);
  return o;
}

OrderedJson ToJson(const HuddleGrant& v) {
  OrderedJson o = OrderedJson::object();
  o["token"] = v.Token;
  o["url"] = v.URL;
  o["room"] = v.Room;
  o["e2ee"] = v.E2EE;
  return o;
}

Result<Mention> MentionFromJson(const Json& j) {
  json::Reader r(j);
  Mention m;
  m.Start = r.Int("start");
  m.Length = r.Int("length");
  m.UserID = r.String("userId");
  // This check has to stay after the last read: the reads above return plain values, and a failure
  // shows only in r.Err(). A field read after it could fail unnoticed.
  VOSTREL_RETURN_IF_ERROR(r.Err());
  return m;
}

Result<OutgoingFile> OutgoingFileFromJson(const Json& j) {
  json::Reader r(j);
  OutgoingFile f;
  f.Name = r.String("name");
  f.Mime = r.String("mime");
  // Null gives empty bytes here, so a file without data, written as "data":null, reads back the
  // same.
  f.Data = r.Base64("data");
  f.Width = r.Int("width");
  f.Height = r.Int("height");
  f.Preview = r.Base64("preview");
  f.PreviewMime = r.String("previewMime");
  VOSTREL_RETURN_IF_ERROR(r.Err());
  return f;
}

Result<SendOptions> SendOptionsFromJson(const Json& j) {
  json::Reader r(j);
  SendOptions o;
  o.QuoteMessageID = r.String("quoteMessageId");
  o.ThreadParentID = r.String("threadParentId");
  // The list shares this reader, so a bad mention makes the whole SendOptions fail at the check
  // below.
  o.Mentions = ReadList<Mention>(r, "mentions", MentionFromJson);
  o.Format = r.String("format");
  VOSTREL_RETURN_IF_ERROR(r.Err());
  return o;
}

Result<CallRecord> CallRecordFromJson(const Json& j) {
  json::Reader r(j);
  CallRecord c;
  c.Media = r.String("media");
  c.Outcome = r.String("outcome");
  c.DurationMs = r.Int("durationMs");
  VOSTREL_RETURN_IF_ERROR(r.Err());
  return c;
}

Result<File> FileFromJson(const Json& j) {
  json::Reader r(j);
  File f;
  f.Name = r.String("name");
  f.Mime = r.String("mime");
  f.Data = r.Base64("data");
  VOSTREL_RETURN_IF_ERROR(r.Err());
  return f;
}

}  // namespace vostrel::shell
