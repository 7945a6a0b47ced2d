// Front-end conversions and the naming rules of the model.
#include "desktop/internal/app/convert.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "base/text.h"
#include "base/timefmt.h"
#include "desktop/internal/app/app.h"
#include "desktop/internal/shell/helpers.h"

namespace vostrel::app {

namespace {

// Appends each rune of s mapped by fn.
template <typename Fn>
std::string MapRunes(std::string_view s, Fn fn) {
  // Decodes, maps and re-encodes one code point at a time, so a multi-byte character is not split.
  // The loop ends only because each decode of non-empty text reports a width above zero; s
  // advances by that width, not by the width of the mapped character.
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    text::Rune r = text::DecodeRune(s);
    out += text::EncodeRune(fn(r.value));
    s.remove_prefix(r.width);
  }
  return out;
}

char32_t Upper(char32_t r) { return static_cast<char32_t>(u_toupper(static_cast<UChar32>(r))); }
char32_t Lower(char32_t r) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))); }

}  // namespace

// Initials: the name is read up to its first "@" (an e-mail address gives the initial of its
// local part), split into words at white space, ".", "_" and "-", and the first character (code
// point, never a byte) of each of the first two words is kept. Upper-casing is Unicode's simple
// mapping of that one code point (ICU u_toupper, no locale rules): "é" gives "É", a character
// without a single upper-case form ("ß", a CJK ideograph) stays as it is.
std::string initials(std::string_view name) {
  if (auto at = name.find('@'); at != std::string_view::npos) name = name.substr(0, at);
  std::string out;
  int taken = 0;
  // True at the start and after a separator, so a run of separators counts once: "a._b" takes "a",
  // skips both signs and takes "b", giving "AB".
  bool at_word = true;
  while (!name.empty() && taken < 2) {
    text::Rune r = text::DecodeRune(name);
    name.remove_prefix(r.width);
    if (text::IsSpace(r.value) || r.value == '.' || r.value == '_' || r.value == '-') {
      at_word = true;
      continue;
    }
    if (at_word) {
      out += text::EncodeRune(Upper(r.value));
      ++taken;
    }
    at_word = false;
  }
  // Empty when nothing but separators stands before the first "@" or the end of the name.
  return out.empty() ? "?" : out;
}

std::string wsURL(std::string_view server_url) {
  std::string_view s = server_url;
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  std::string out;
  if (s.starts_with("https://")) {
    out = "wss://" + std::string(s.substr(8));
  } else if (s.starts_with("http://")) {
    out = "ws://" + std::string(s.substr(7));
  } else {
    out = std::string(s);
  }
  return out + "/v1/ws";
}

std::string handleOf(std::string_view email) {
  auto at = email.find('@');
  // Cutting at position 0 would leave an empty handle, and toShellUser uses the handle as the name
  // when no display name is set.
  if (at == std::string_view::npos || at == 0) return std::string(email);
  return std::string(email.substr(0, at));
}

std::string normalizeChannelName(std::string_view name) {
  // Trimming comes first so that a "#" after leading blanks is at the front and can be removed.
  // lowered owns the bytes that s views, so it must outlive the loop below.
  std::string lowered = MapRunes(text::TrimSpace(name), Lower);
  std::string_view s = lowered;
  while (!s.empty() && s.front() == '#') s.remove_prefix(1);
  std::string out, word;
  // Ends the current word. An empty word is ignored, so white space left behind a removed "#" or
  // repeated between words adds no extra "-": "# a  b" gives "a-b".
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += '-';
    out += word;
    word.clear();
  };
  while (!s.empty()) {
    text::Rune r = text::DecodeRune(s);
    if (text::IsSpace(r.value)) {
      flush();
    } else {
      word.append(s.substr(0, r.width));
    }
    s.remove_prefix(r.width);
  }
  // The last word has no white space after it, so the loop alone would drop it.
  flush();
  return out;
}

std::string dmChannelID(std::string_view user_id) { return "dm:" + std::string(user_id); }

std::string shellTime(TimePoint t) { return FormatRFC3339(t); }
std::string shellTimeMs(int64_t unix_ms) { return FormatRFC3339(FromUnixMillis(unix_ms)); }

shell::User toShellUser(bool own, const chatapi::Member& m) {
  shell::User u;
  u.Picture = m.Picture;
  u.ID = m.UserID;
  u.Handle = handleOf(m.Email);
  // The name falls back to the handle and the initials are taken from the result, so handle, name
  // and initials must be set in this order.
  u.Name = m.DisplayName.empty() ? u.Handle : m.DisplayName;
  u.Initials = initials(u.Name);
  u.Presence = own ? "active" : "unknown";
  u.Email = m.Email;
  u.Title = m.Title;
  u.Phone = m.Phone;
  u.Agent = m.IsAgent();
  u.Outsider = m.IsOutsider();
  u.CustomerID = m.CustomerID;
  u.Company = m.CustomerName;
  return u;
}

shell::Channel toShellChannel(const chatapi::Channel& c) {
  shell::Channel out;
  out.ID = c.ID;
  out.WorkspaceID = c.WorkspaceID;
  out.Name = c.Name;
  // A number other than 2 or 3 gives "public", unknown ones included.
  out.Kind = c.Kind == 2 ? "private" : c.Kind == 3 ? "dm" : "public";
  out.Topic = c.Topic;
  out.MemberCount = c.MemberCount;
  out.Open = c.OpenToOutsiders();
  out.CustomerID = c.CustomerID;
  return out;
}

shell::Workspace toShellWorkspace(const chatapi::Workspace& w) {
  shell::Workspace out;
  out.ID = w.ID;
  out.Name = w.Name;
  out.Initials = initials(w.Name);
  out.Outsider = w.IsOutsider();
  if (w.Customer) out.Customer = w.Customer->Name;
  out.Admin = w.IsAdmin();
  return out;
}

shell::Message toShellMessage(const store::StoredMessage& row) {
  payload::Content c = payload::Decode(row.Body);
  shell::Message m;
  m.ID = row.ID;
  m.ChannelID = row.ChannelID;
  m.AuthorID = row.Author.UserID;
  m.Body = c.Text;
  m.SentAt = shellTime(row.SentAt);
  m.SentAtMs = UnixMillis(row.SentAt);
  m.Attachments = toShellAttachments(c.Attachments);
  m.Control = toShellControl(c.Control);
  // Taken from the decoded body, not from row.ClientMsgID.
  m.ClientID = c.ClientMsgID;
  m.ThreadParentID = c.ThreadParentID;
  m.Quote = toShellQuote(c.Quote);
  m.Forward = toShellForward(c.Forward);
  m.Mentions = toShellMentions(c.Mentions);
  m.Format = toShellFormat(c.Format);
  return m;
}

std::string toShellFormat(payload::Format f) {
  return f == payload::Format::FORMAT_MARKDOWN ? "markdown" : "";
}

std::vector<shell::Mention> toShellMentions(const std::vector<payload::Mention>& mentions) {
  std::vector<shell::Mention> out;
  for (const auto& m : mentions) {
    if (m.user_id.empty() || m.length == 0) continue;
    out.push_back({.Start = m.start, .Length = m.length, .UserID = m.user_id});
  }
  return out;
}

std::optional<shell::Quote> toShellQuote(const std::optional<payload::Quote>& q) {
  if (!q) return std::nullopt;
  return shell::Quote{.MessageID = q->message_id,
                      .AuthorID = q->author_user_id,
                      .SentAt = shellTimeMs(q->sent_at_unix_ms),
                      .Text = q->text};
}

std::optional<shell::Forward> toShellForward(const std::optional<payload::Forward>& f) {
  if (!f) return std::nullopt;
  return shell::Forward{.AuthorID = f->author_user_id, .SentAt = shellTimeMs(f->sent_at_unix_ms)};
}

namespace {

std::string_view ControlKindText(payload::Control::Kind kind) {
  // Switching on the number sends a value that has no case here to the default. The empty text
  // tells toShellControl to drop the control, so a new kind stays invisible to the front end until
  // it gets a case.
  switch (static_cast<int32_t>(kind)) {
    case 1:
      return "member_joined";
    case 2:
      return "history_sync_requested";
    case 3:
      return "history_sync_delivered";
    case 4:
      return "history_sync_declined";
    case 5:
      return "reaction";
    case 6:
      return "message_deleted";
    case 7:
      return "call";
    case 8:
      return "progress";
    case 9:
      return "screen";
    default:
      return "";
  }
}

std::string_view ScreenActionText(payload::Screen::Action action) {
  switch (static_cast<int32_t>(action)) {
    case 1:
      return "offer";
    case 2:
      return "end";
    case 3:
      return "watch";
    case 4:
      return "take_control";
    case 5:
      return "hand_back";
    case 6:
      return "link";
    case 7:
      return "refused";
    default:
      return "";
  }
}

}  // namespace

std::optional<shell::MessageControl> toShellControl(const std::optional<payload::Control>& c) {
  if (!c) return std::nullopt;
  std::string_view kind = ControlKindText(c->kind);
  // An unknown kind drops the whole control, while an unknown call medium or outcome below falls
  // back to "audio" or "missed", and an unknown screen action leaves only Screen unset.
  if (kind.empty()) return std::nullopt;
  shell::MessageControl out;
  out.Kind = std::string(kind);
  out.RequestID = c->request_id;
  out.MessageCount = c->message_count;
  out.TargetMessageID = c->target_message_id;
  out.Emoji = c->emoji;
  out.Removed = c->removed;
  // Filled whatever the kind is, so a reaction also carries "audio" and "missed"; the call fields
  // mean something only when Kind is "call".
  out.CallMedia = c->call_media == payload::CallMedia::CALL_MEDIA_VIDEO ? "video" : "audio";
  out.CallOutcome = toShellCallOutcome(c->call_outcome);
  out.CallDurationMs = c->call_duration_ms;
  out.Status = c->status;
  out.Finished = c->finished;
  out.Screen = toShellScreen(*c);
  return out;
}

std::string toShellCallOutcome(payload::CallOutcome o) {
  return o == payload::CallOutcome::CALL_OUTCOME_ANSWERED ? "answered" : "missed";
}

std::optional<shell::ScreenControl> toShellScreen(const payload::Control& c) {
  // Both checks are needed: toShellControl calls this for each known kind, and a control of the
  // screen kind can lack its screen part.
  if (c.kind != payload::Control::Kind::KIND_SCREEN || !c.screen) return std::nullopt;
  std::string_view action = ScreenActionText(c.screen->action);
  if (action.empty()) return std::nullopt;
  return shell::ScreenControl{.Action = std::string(action),
                              .URL = c.screen->url,
                              .ExpiresAtMs = c.screen->expires_at_unix_ms,
                              .Control = c.screen->control,
                              .Reason = c.screen->reason};
}

std::vector<shell::Attachment> toShellAttachments(const std::vector<payload::Attachment>& list) {
  std::vector<shell::Attachment> out;
  for (const auto& a : list) {
    shell::Attachment s;
    s.ID = a.cdn_key;
    // Numbers without a case take their kind from the MIME type, so an attachment of unknown kind
    // is still passed on.
    switch (static_cast<int32_t>(a.kind)) {
      case 1:
        s.Kind = "image";
        break;
      case 2:
        s.Kind = "video";
        break;
      case 3:
        s.Kind = "voice_note";
        break;
      case 4:
        s.Kind = "file";
        break;
      default:
        s.Kind = shell::KindFor(a.mime_type);
        break;
    }
    s.Name = a.filename;
    s.Mime = a.mime_type;
    s.Size = static_cast<int64_t>(a.size_bytes);
    // Without preview bytes, Preview is left unset instead of becoming a data URL with no content.
    if (!a.preview.empty()) s.Preview = shell::DataURL(a.preview_mime_type, a.preview);
    s.Width = a.width;
    s.Height = a.height;
    out.push_back(std::move(s));
  }
  return out;
}

// Each reaction finds its group by a linear search, and user ids keep the order of the input.
// Nothing is deduplicated: the same user and emoji twice gives the id twice.
std::vector<shell::Reaction> groupReactions(const std::vector<store::Reaction>& reactions) {
  std::vector<shell::Reaction> out;
  for (const auto& r : reactions) {
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const shell::Reaction& g) { return g.Emoji == r.Emoji; });
    if (it == out.end()) {
      out.push_back({.Emoji = r.Emoji, .UserIDs = {}});
      // push_back may move the elements and invalidate the iterator, so it is taken again from the
      // end.
      it = out.end() - 1;
    }
    it->UserIDs.push_back(r.UserID);
  }
  return out;
}

}  // namespace vostrel::app
