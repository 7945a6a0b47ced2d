/*
 * Serves a chat model held wholly in memory: the constructor seeds a fixed cast, channels and
 * backdated messages, and from then on calls read or change those containers under one mutex. A
 * sent message gets a local id and the clock's time, is appended to its channel's list, and is
 * handed back as a copy. File contents go to a separate map keyed by attachment id, which is where
 * later downloads are answered from. Reactions, deletions and forward notes edit the stored
 * messages in place, so the next page of history shows them. Each channel's list must stay oldest
 * first, because paging searches it by time.
 */
#include "desktop/internal/shell/sample.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/timefmt.h"
#include "desktop/internal/shell/helpers.h"
#include "desktop/internal/uierr/uierr.h"

namespace vostrel::shell {

namespace {

constexpr const char* kNoChannel = "That channel is not available.";
constexpr const char* kNothingToSend = "There is nothing to send.";
constexpr const char* kCannotReact = "That message cannot be reacted to.";
constexpr const char* kNotYours = "Only the person who wrote a message can delete it.";
constexpr const char* kMessageGone = "That message is no longer available.";
constexpr const char* kNoAttachment = "That attachment is not available.";
constexpr const char* kNoComputer = "There is no computer to watch in the preview.";
constexpr int64_t kQuoteLimit = 240;
// Author of the seeded user lines and of each message built by NewMessage; DeleteMessage compares
// against it to decide ownership.
constexpr const char* kMe = "u-me";

// Empty title or phone means there is none, which the User record then leaves out of its JSON.
struct Person {
  const char* handle;
  const char* name;
  const char* initials;
  const char* presence;
  const char* title;
  const char* phone;
};

// The four colleagues, in order.
constexpr Person kColleagues[] = {
    {"mira", "Mira Okafor", "MO", "active", "Protocol engineer", "+1 555 0101"},
    {"jonas", "Jonas Berg", "JB", "away", "Product designer", ""},
    {"lena", "Lena Ruiz", "LR", "active", "Server engineer", "+1 555 0103"},
    {"tomas", "Tomas Ilves", "TI", "offline", "", ""},
};

User Colleague(const Person& p) {
  User u;
  u.ID = std::string("u-") + p.handle;
  u.Name = p.name;
  u.Handle = p.handle;
  u.Initials = p.initials;
  u.Presence = p.presence;
  u.Email = std::string(p.handle) + "@example.com";
  u.Title = p.title;
  u.Phone = p.phone;
  return u;
}

// Public methods that touch the model take mu_ themselves, while the private helpers expect it to
// be held or need no lock. A method holding mu_ must therefore not call another locking public
// one. Results are copies, so callers keep no reference into guarded data.
class SampleSource final : public Source {
 public:
  // A null clock falls back to the real one. Seeding takes no lock because no other thread can
  // reach the object before the constructor returns.
  explicit SampleSource(Clock* clock) : clock_(clock ? clock : &RealClock()) { seed(); }

  Result<File> Attachment(const Context&, std::string_view,
                          std::string_view attachment_id) override {
    std::lock_guard l(mu_);
    auto it = files_.find(std::string(attachment_id));
    if (it == files_.end()) return uierr::New(kNoAttachment);
    return it->second;
  }

  // Leaves a tombstone: the message keeps its place and ids in the list but loses its content. An
  // unknown client id counts as success, and so does deleting the same message twice; only a
  // message by someone else is refused.
  Result<> DeleteMessage(const Context&, std::string_view channel_id,
                         std::string_view client_id) override {
    std::lock_guard l(mu_);
    auto ch = messages_.find(std::string(channel_id));
    if (ch == messages_.end()) return uierr::New(kNoChannel);
    for (auto& m : ch->second) {
      if (m.ClientID != client_id) continue;
      if (m.AuthorID != kMe) return uierr::New(kNotYours);
      m.Deleted = true;
      m.Body.clear();
      m.Attachments.clear();
      m.Reactions.clear();
      return Ok();
    }
    return Ok();
  }

  // Sends the body as a new message by the user, then marks it with the author and time of the
  // message it was taken from. Attachments, mentions and quote do not travel, so a source with a
  // blank body ends in Send's kNothingToSend.
  Result<Message> ForwardMessage(const Context& ctx, std::string_view channel_id,
                                 std::string_view client_id,
                                 std::string_view target_channel_id) override {
    Message original;
    {
      // The lock must be released before Send, which takes the same non-recursive mutex. The
      // message is copied out because Send may append to this very list, and reallocation would
      // leave the pointer dangling.
      std::lock_guard l(mu_);
      const Message* found = nullptr;
      if (auto ch = messages_.find(std::string(channel_id)); ch != messages_.end()) {
        for (const auto& m : ch->second) {
          if (m.ClientID == client_id) {
            found = &m;
            break;
          }
        }
      }
      if (!found) return uierr::New(kMessageGone);
      original = *found;
    }
    auto sent = Send(ctx, target_channel_id, original.Body, {}, {});
    if (!sent) return sent;
    std::lock_guard l(mu_);
    Forward note{original.AuthorID, original.SentAt};
    sent->Forward = note;
    // Send returned a copy, so the stored message needs the note as well. It is found by id rather
    // than taken from the end, since another thread may have appended while the lock was free. The
    // channel key exists because Send succeeded.
    for (auto& m : messages_[std::string(target_channel_id)]) {
      if (m.ID == sent->ID) m.Forward = note;
    }
    return sent;
  }

  // Returns the newest messages before the bound, still oldest first. The bound is exclusive: a
  // message sent at exactly that millisecond is left out. An empty bound means the end of the
  // list, and an unparsable one returns the parse error.
  Result<std::vector<Message>> History(const Context&, std::string_view channel_id,
                                       std::string_view before, int64_t limit) override {
    std::lock_guard l(mu_);
    auto ch = messages_.find(std::string(channel_id));
    if (ch == messages_.end()) return uierr::New(kNoChannel);
    const auto& list = ch->second;
    size_t end = list.size();
    if (!before.empty()) {
      auto bound = ParseRFC3339(before);
      if (!bound) return bound.error();
      // The first message not sent earlier than the bound; the list is oldest first.
      auto it = std::partition_point(list.begin(), list.end(), [&](const Message& m) {
        // Compares milliseconds, not the whole-second SentAt text, so messages within one second
        // are told apart. The binary search is valid only while the list is ordered by SentAtMs.
        return FromUnixMillis(m.SentAtMs) < *bound;
      });
      end = static_cast<size_t>(it - list.begin());
    }
    if (limit <= 0) limit = 50;
    // The comparison keeps the unsigned subtraction from wrapping. For the eight seeded messages
    // of "c-eng" with limit 3, end is 8 and start is 5; with the default of 50, start is 0.
    size_t start = end > static_cast<size_t>(limit) ? end - static_cast<size_t>(limit) : 0;
    return std::vector<Message>(list.begin() + static_cast<ptrdiff_t>(start),
                                list.begin() + static_cast<ptrdiff_t>(end));
  }

  // The call becomes a timeline message by the user with an empty body and a "call" control part.
  // Media and outcome are stored as reported, without a check.
  Result<> LogCall(const Context&, std::string_view channel_id, const CallRecord& record) override {
    std::lock_guard l(mu_);
    auto ch = messages_.find(std::string(channel_id));
    if (ch == messages_.end()) return uierr::New(kNoChannel);
    Message m = NewMessage(channel_id);
    MessageControl c;
    c.Kind = "call";
    c.CallMedia = record.Media;
    c.CallOutcome = record.Outcome;
    c.CallDurationMs = record.DurationMs;
    m.Control = std::move(c);
    ch->second.push_back(std::move(m));
    return Ok();
  }

  // Adds or removes the user's own reaction. An empty id or emoji is refused up front, whereas an
  // id that matches no message in the channel changes nothing and still succeeds.
  Result<> React(const Context&, std::string_view channel_id, std::string_view client_id,
                 std::string_view emoji, bool add) override {
    if (client_id.empty() || emoji.empty()) return uierr::New(kCannotReact);
    std::lock_guard l(mu_);
    auto ch = messages_.find(std::string(channel_id));
    if (ch == messages_.end()) return uierr::New(kNoChannel);
    for (auto& m : ch->second) {
      if (m.ClientID == client_id) {
        toggleReaction(m.Reactions, emoji, kMe, add);
        break;
      }
    }
    return Ok();
  }

  // Refuses whatever the arguments, and reads no state, so it takes no lock.
  Result<std::string> Screen(const Context&, std::string_view, std::string_view) override {
    return uierr::New(kNoComputer);
  }

  // Accepts text, files or both; whitespace alone counts as no text. All refusals come before
  // NewMessage, so a failed send uses up no id and stores nothing.
  Result<Message> Send(const Context&, std::string_view channel_id, std::string_view input,
                       const std::vector<OutgoingFile>& files,
                       const SendOptions& options) override {
    std::string_view body = text::TrimSpace(input);
    // The mentions were measured on the text as typed: move them onto the trimmed body.
    int64_t shift = UTF16Len(input.substr(0, static_cast<size_t>(body.data() - input.data())));
    if (body.empty()) shift = 0;
    std::vector<Mention> mentions = ShiftMentions(options.Mentions, shift, UTF16Len(body));
    if (body.empty() && files.empty()) return uierr::New(kNothingToSend);
    std::lock_guard l(mu_);
    auto ch = messages_.find(std::string(channel_id));
    if (ch == messages_.end()) return uierr::New(kNoChannel);
    Message m = NewMessage(channel_id);
    m.Body = std::string(body);
    m.ThreadParentID = options.ThreadParentID;
    m.Format = options.Format;
    m.Mentions = std::move(mentions);
    // Looks only in the channel being sent to; an unknown id leaves the quote absent instead of
    // failing the send.
    m.Quote = quote(ch->second, options.QuoteMessageID);
    for (size_t k = 0; k < files.size(); ++k) {
      const OutgoingFile& f = files[k];
      // The qualified name is needed because the method Attachment hides the type inside this
      // class.
      shell::Attachment a;
      // Built from the message id and the file's position, so the second file of "local-1" is
      // "local-1-1".
      a.ID = m.ID + "-" + std::to_string(k);
      a.Kind = KindFor(f.Mime);
      a.Name = f.Name;
      a.Mime = f.Mime;
      a.Size = static_cast<int64_t>(f.Data.size());
      a.Width = f.Width;
      a.Height = f.Height;
      if (!f.Preview.empty()) a.Preview = DataURL(f.PreviewMime, f.Preview);
      // The attachment record carries no content, so the bytes are kept here under the same id for
      // Attachment to return.
      files_[a.ID] = File{f.Name, f.Mime, f.Data};
      m.Attachments.push_back(std::move(a));
    }
    // Copied rather than moved, since m is also the return value.
    ch->second.push_back(m);
    return m;
  }

  Result<Channel> SetMuted(const Context&, std::string_view channel_id, bool muted) override {
    std::lock_guard l(mu_);
    for (auto& c : snapshot_.Channels) {
      if (c.ID == channel_id) {
        c.Muted = muted;
        return c;
      }
    }
    return uierr::New(kNoChannel);
  }

  // After seeding, SetMuted is the only method that changes this model, so unread counts stay as
  // seeded whatever is sent.
  Result<shell::Snapshot> Snapshot(const Context&) override {
    std::lock_guard l(mu_);
    return snapshot_;
  }

  // The returned function removes just this subscription, and running it twice is harmless. It
  // captures this and locks mu_, so it must not run after the source is destroyed or while mu_ is
  // held.
  CancelFunc Subscribe(std::function<void(const Message&)> fn) override {
    std::lock_guard l(mu_);
    int64_t id = next_sub_++;
    subs_[id] = std::move(fn);
    return [this, id] {
      std::lock_guard l2(mu_);
      subs_.erase(id);
    };
  }

  // The callback is dropped here and in SubscribePresence, so cancelling has nothing to undo.
  CancelFunc SubscribeHuddles(std::function<void(const HuddleUpdate&)>) override {
    return [] {};
  }
  CancelFunc SubscribePresence(std::function<void(const PresenceUpdate&)>) override {
    return [] {};
  }

 private:
  // A new message by the user, sent now (mu_ held).
  Message NewMessage(std::string_view channel_id) {
    Message m;
    // Counts from "local-1"; the prefix keeps these ids apart from the seeded "m-" ones.
    m.ID = "local-" + std::to_string(++seq_);
    m.ClientID = m.ID;
    m.ChannelID = std::string(channel_id);
    m.AuthorID = kMe;
    // Read once, so that SentAt and SentAtMs describe the same instant.
    TimePoint now = clock_->Now();
    m.SentAt = FormatRFC3339(now);
    m.SentAtMs = UnixMillis(now);
    return m;
  }

  // Copies author, time and an excerpt out of the list, so the quote holds no reference to the
  // original. The caller holds mu_ for the list.
  static std::optional<shell::Quote> quote(const std::vector<Message>& list,
                                           std::string_view client_id) {
    if (client_id.empty()) return std::nullopt;
    for (const auto& m : list) {
      if (m.ClientID == client_id) {
        return shell::Quote{m.ClientID, m.AuthorID, m.SentAt, Excerpt(m.Body, kQuoteLimit)};
      }
    }
    return std::nullopt;
  }

  // Keeps one entry per emoji, each user at most once in it, and no entry without users. The user
  // is first filtered out and then appended when adding, so adding twice changes nothing but the
  // order. Removing "u-me" from {"u-mira", "u-me"} leaves {"u-mira"}; removing it from {"u-me"}
  // erases the entry.
  static void toggleReaction(std::vector<Reaction>& reactions, std::string_view emoji,
                             const std::string& user, bool add) {
    for (size_t i = 0; i < reactions.size(); ++i) {
      if (reactions[i].Emoji != emoji) continue;
      std::vector<std::string> users;
      for (const auto& u : reactions[i].UserIDs) {
        if (u != user) users.push_back(u);
      }
      if (add) users.push_back(user);
      if (users.empty()) {
        reactions.erase(reactions.begin() + static_cast<ptrdiff_t>(i));
      } else {
        reactions[i].UserIDs = std::move(users);
      }
      return;
    }
    // Reached when nobody has used this emoji yet; a removal then has nothing to do.
    if (add) reactions.push_back(Reaction{std::string(emoji), {user}});
  }

  void seed();

  // Not owned, so it must outlive the source. The pointer never changes after construction and
  // needs no lock.
  Clock* const clock_;
  std::mutex mu_;  // guards every field below
  shell::Snapshot snapshot_;
  std::map<std::string, std::vector<Message>> messages_;  // channel id to messages, oldest first
  std::map<std::string, File> files_;                     // attachment id to its file
  std::map<int64_t, std::function<void(const Message&)>> subs_;
  int64_t next_sub_ = 0;
  int64_t seq_ = 0;
};

void SampleSource::seed() {
  User me;
  me.ID = kMe;
  me.Name = "You";
  me.Handle = "you";
  me.Initials = "YO";
  me.Presence = "active";
  me.Title = "Engineer";
  me.Email = "you@example.com";
  snapshot_.Me = me;
  snapshot_.Members.push_back(me);
  for (const auto& p : kColleagues) snapshot_.Members.push_back(Colleague(p));
  // These references stay valid only because Members does not grow after this point.
  const User& c1 = snapshot_.Members[1];
  const User& c2 = snapshot_.Members[2];

  snapshot_.Workspaces = {Workspace{.ID = "w-1", .Name = "Northwind Labs", .Initials = "NL"},
                          Workspace{.ID = "w-2", .Name = "Side Projects", .Initials = "SP"}};
  // Places each channel in "w-1", so the second workspace starts without channels.
  auto channel = [](std::string id, std::string name, std::string kind, std::string topic,
                    int64_t unread, bool muted) {
    Channel c;
    c.ID = std::move(id);
    c.WorkspaceID = "w-1";
    c.Name = std::move(name);
    c.Kind = std::move(kind);
    c.Topic = std::move(topic);
    c.Unread = unread;
    c.Muted = muted;
    return c;
  };
  const std::string dm1 = "c-dm-" + c1.Handle;
  const std::string dm2 = "c-dm-" + c2.Handle;
  snapshot_.Channels = {
      channel("c-general", "general", "public", "Anything and everything", 0, false),
      channel("c-eng", "engineering", "public", "Client, server, protocol", 3, false),
      channel("c-crypto", "crypto-review", "private", "Ratchets, prekeys, and what we got wrong", 1,
              false),
      channel("c-design", "design", "public", "Shell, sidebar, everything visible", 0, true),
      channel(dm1, c1.Name, "dm", "", 0, false),
      channel(dm2, c2.Name, "dm", "", 2, false),
  };
  snapshot_.ActiveChannelID = "c-eng";
  // Creates an empty list for each channel. The other methods take a missing key to mean an
  // unknown channel, so one without seeded lines must still have its key.
  for (const auto& c : snapshot_.Channels) messages_[c.ID];

  struct Line {
    std::string channel;
    int author;  // 0: the user, n: colleague n
    int minutes;
    const char* body;
  };
  // Within a channel the minutes must not decrease, since lines are appended in this order and
  // History needs them sorted by time.
  const Line lines[] = {
      {"c-general", 1, 0, "Morning, everyone!"},
      {"c-general", 2, 4, "Coffee machine on three is fixed, finally."},
      {"c-general", 0, 9, "Best news all week."},
      {"c-general", 3, 31, "Reminder: demo at four."},
      {"c-general", 0, 34, "I'll bring the build."},
      {"c-eng", 2, 12, "Is the reconnect back-off still capped at a minute?"},
      {"c-eng", 2, 13, "Asking because the laptop slept through the whole standup."},
      {"c-eng", 1, 20, "Yes, with jitter. I can lower it if it helps."},
      {"c-eng", 0, 22, "Let's keep it; the acknowledgements batch fine."},
      {"c-eng", 1, 24, "Opened a ticket for the slow first sync anyway."},
      {"c-eng", 3, 96, "Server side is deployed to staging."},
      {"c-eng", 0, 101, "Thanks, trying it now."},
      {"c-eng", 3, 104, "Ping me if the receipts look off."},
      {"c-crypto", 4, 45, "Pre-key top-up ran dry on one test device."},
      {"c-crypto", 0, 52, "Was it the Kyber pool or the one-time keys?"},
      {"c-crypto", 4, 55, "One-time keys. Kyber's last-resort key covered it."},
      {"c-design", 3, 60, "New sidebar mock is up."},
      {"c-design", 3, 61, "Unread badges moved to the right edge."},
      {dm1, 1, 70, "Got a minute to look at my review notes?"},
      {dm1, 0, 74, "Sure, after lunch."},
      {dm1, 1, 76, "Perfect, thanks."},
      {dm2, 2, 88, "Can you send me the screenshots from yesterday?"},
      {dm2, 2, 89, "The ones with the dark theme."},
  };
  // The base is six hours before now, truncated to the minute.
  const int64_t now_s =
      std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
  int64_t base_s = now_s - 6 * 3600;
  // The double remainder stays within 0 to 59 even for times before 1970: 125 drops to 120, and
  // -30 drops to -60 instead of rising to 0.
  base_s -= ((base_s % 60) + 60) % 60;
  int n = 0;
  for (const auto& line : lines) {
    ++n;
    Message m;
    m.ID = "m-" + std::to_string(n);
    m.ClientID = m.ID;
    m.ChannelID = line.channel;
    // Author numbers index Members directly, which works because the user was added first and the
    // colleagues followed in order.
    m.AuthorID = snapshot_.Members[static_cast<size_t>(line.author)].ID;
    m.Body = line.body;
    // The latest line is 104 minutes after the base, over four hours before now, so messages sent
    // later sort behind the seeded ones.
    TimePoint at = TimePoint(std::chrono::seconds(base_s + line.minutes * 60));
    m.SentAt = FormatRFC3339(at);
    m.SentAtMs = UnixMillis(at);
    messages_[line.channel].push_back(std::move(m));
  }
}

}  // namespace

// The caller owns the source but keeps ownership of the clock; null selects the real clock.
std::unique_ptr<Source> Sample(Clock* clock) { return std::make_unique<SampleSource>(clock); }

}  // namespace vostrel::shell
