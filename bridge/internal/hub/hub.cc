/*
 * Keeps a device's view of its chats: it archives incoming messages, announces new ones on a
 * numbered in-memory feed, answers reads and searches, and sends messages out. Incoming traffic
 * enters at OnMessage, which appends to the history and then calls Publish, whose events Wait
 * hands to long-polling callers by cursor. Outgoing posts and screenshots go through Deliver,
 * which sends first and records afterwards, while progress and control messages are sent without
 * being recorded. Names, channels and channel members come from the API through timed caches. The
 * feed, the directory, the channel list and the member lists have a mutex each, and callers work
 * on shared snapshots once the lock is released.
 */
#include "bridge/internal/hub/hub.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "base/format.h"
#include "base/scope_guard.h"
#include "base/text.h"
#include "client/attachment/attachment.h"

namespace vostrel::bridge::hub {

namespace {

// How many further pages Read goes back for when controls and empty records leave its page
// short; each further page is twice as large as the one before, up to kMaxReadPage records.
constexpr int kReadRounds = 8;
constexpr int kMaxReadPage = 1000;

// The text tells the caller which tool to use next, and wrapping ErrNoChannel lets code match the
// error without reading it. ChannelFor and Channel both return it, so an unknown channel and one
// the reader is not in look the same.
Error NoChannel(std::string_view channel_id) {
  return Error::Wrapping(
      Sprintf("hub: no channel %s — call list_channels for the ones this device is in", channel_id),
      {ErrNoChannel});
}

std::string KindName(int16_t kind) {
  switch (kind) {
    case 1:
      return "public";
    case 2:
      return "private";
    case 3:
      return "dm";
    default:
      return "unknown";
  }
}

// Lowercases through ICU so that letters beyond ASCII match as well. Search applies it to both the
// query and the message text; comparing a lowered string with a raw one would miss matches.
std::string Lower(std::string_view s) {
  std::string out(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(out.data(), out.size()));
  u.toLower();
  // toUTF8String appends to its argument, so without the clear the result would be the original
  // text followed by the lowered one.
  out.clear();
  u.toUTF8String(out);
  return out;
}

Result<Uuid> ParseChannel(std::string_view channel_id) {
  auto id = Uuid::Parse(channel_id);
  if (!id) return Wrap(id.error(), "hub: channel id %q: %w", channel_id);
  return *id;
}

// Formats the time in UTC, so the name does not depend on the device's time zone. Two screenshots
// within the same second get the same name.
std::string ScreenshotName(TimePoint now) {
  std::time_t tt = static_cast<std::time_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0, so tm_year 130 with tm_mon 0 on day 5 prints as
  // 20300105.
  std::snprintf(buf, sizeof buf, "screen-%04d%02d%02d-%02d%02d%02d.png", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace

// The later initialisers read opts_ and not the moved-from opts, so opts_ has to be declared ahead
// of log_, clock_ and random_ in the class. A missing logger, clock or random source falls back to
// a default.
Hub::Hub(Options opts)
    : opts_(std::move(opts)),
      log_(opts_.Log ? *opts_.Log : log::Logger()),
      clock_(opts_.clock ? opts_.clock : &RealClock()),
      random_(opts_.random ? opts_.random : &SystemRandom()) {}

std::unique_ptr<Hub> Hub::New(Options opts) {
  return std::unique_ptr<Hub>(new Hub(std::move(opts)));
}

std::pair<std::string, std::string> Hub::Self() const { return {opts_.Self.UserID, opts_.Email}; }

// Draws on the injected random source, so a caller that supplies its own determines the ids.
std::string Hub::NewID() const { return Uuid::New(*random_).String(); }

// --- Intake and feed ----------------------------------------------------------------------------

Result<> Hub::OnMessage(const Context& ctx, const messaging::Message& m) {
  // Decoding comes first because the control kind decides whether the message is archived, passed
  // on or dropped.
  payload::Content content = payload::Decode(m.Body);
  const std::string channel = m.ChannelID.String();
  if (content.Control) {
    // Progress updates are transient: they leave no record and raise no event.
    if (content.Control->kind == payload::Control::Kind::KIND_PROGRESS) return Ok();
    if (content.Control->kind == payload::Control::Kind::KIND_SCREEN) {
      // Screen controls go straight to the callback and are not archived. Those sent under this
      // device's own user id are ignored, so the user's own controls do not come back to them.
      if (opts_.Screen && m.From.UserID != opts_.Self.UserID) {
        opts_.Screen(ctx, channel, m.From.UserID, *content.Control);
      }
      return Ok();
    }
  }
  if (!opts_.History) return Wrap(ErrNoHistory, "hub: archive message: %w");
  store::StoredMessage record{.ID = NewID(),
                              .ChannelID = channel,
                              .Author = m.From,
                              .ServerMsgID = m.ServerMsgID,
                              .Body = m.Body,
                              .SentAt = m.SentAt,
                              .ClientMsgID = content.ClientMsgID};
  auto added = opts_.History->Append(ctx, record);
  if (!added) return Wrap(added.error(), "hub: archive message: %w");
  // A record that Append reports as not added ends here, so it is not announced a second time.
  // Remaining control kinds are archived but reach neither the feed nor Observe.
  if (!*added || content.Control) return Ok();

  auto dir = LoadDirectory(ctx);
  Publish(Event{.ChannelID = channel,
                .AuthorID = m.From.UserID,
                .Author = NameOf(dir.get(), m.From.UserID),
                .At = m.SentAt,
                .HasFiles = !content.Attachments.empty()});
  if (opts_.Observe) {
    opts_.Observe(Arrival{.ChannelID = channel,
                          .AuthorID = m.From.UserID,
                          .Text = content.Text,
                          .HasFiles = !content.Attachments.empty(),
                          .At = m.SentAt,
                          .ClientMsgID = content.ClientMsgID});
  }
  return Ok();
}

// Numbers the event, stores it and takes the whole waiter set under one hold of mu_, so the feed
// stays in Seq order and a waiter sees either the event or the wake-up. Being woken uses up a
// registration; Wait registers again if it goes on waiting.
void Hub::Publish(Event e) {
  std::set<std::shared_ptr<Waker>> wake;
  {
    std::lock_guard lock(mu_);
    e.Seq = ++seq_;
    events_.push_back(std::move(e));
    // Keeps the newest kFeedSize events. Readers that fall further behind learn of the gap from
    // the missed flag in Since.
    if (events_.size() > kFeedSize) {
      events_.erase(events_.begin(), events_.end() - static_cast<ptrdiff_t>(kFeedSize));
    }
    wake.swap(waiters_);
  }
  // Wakers are signalled after mu_ is released. Wait locks mu_ and then a waker's mutex, so taking
  // mu_ while holding a waker's mutex here would risk a deadlock.
  for (const auto& w : wake) {
    {
      std::lock_guard lock(w->mu);
      w->woken = true;
    }
    w->cv.notify_all();
  }
}

// Takes no lock itself, so the caller must hold mu_, as Wait does.
std::pair<std::vector<Event>, bool> Hub::Since(uint64_t cursor) const {
  std::vector<Event> out;
  for (const auto& e : events_) {
    if (e.Seq > cursor) out.push_back(e);
  }
  // An event was lost if the oldest one kept is not the direct successor of the cursor. With Seq 5
  // to 8 in the feed, cursor 4 gives 5 > 5, nothing missed, while cursor 3 gives 5 > 4, because
  // event 4 is gone. Cursor 0 stands for a reader with no position yet and never counts as missed.
  const bool missed = cursor != 0 && !events_.empty() && events_.front().Seq > cursor + 1;
  return {std::move(out), missed};
}

// Erasing a waker that Publish has already taken out of the set does nothing, so callers need not
// know which happened first.
void Hub::Forget(const std::shared_ptr<Waker>& w) {
  std::lock_guard lock(mu_);
  waiters_.erase(w);
}

uint64_t Hub::Cursor() const {
  std::lock_guard lock(mu_);
  return seq_;
}

// Returns events after the cursor, or blocks until one arrives, the timeout passes or the context
// is cancelled. A timeout is not an error: it gives an empty result with a cursor to continue
// from. A timeout of zero or less makes this a plain poll.
Result<Hub::WaitResult> Hub::Wait(const Context& ctx, uint64_t cursor, Duration timeout) {
  // Shared ownership lets the timer callback, the cancel hook and Publish touch the waker even if
  // this call has already returned.
  auto waker = std::make_shared<Waker>();
  std::shared_ptr<Timer> timer;
  if (timeout > Duration::zero()) {
    timer = clock_->AfterFunc(timeout, [waker] {
      {
        std::lock_guard lock(waker->mu);
        waker->fired = true;
      }
      waker->cv.notify_all();
    });
  }
  ScopeGuard stop_timer([&] {
    if (timer) timer->Stop();
  });
  // The wait predicate reads ctx.Done(), which waker->mu does not guard. Taking and dropping that
  // mutex before notifying keeps a cancellation from falling between the predicate check and the
  // sleep, where the notification would be lost.
  auto hook = ctx.OnCancel([waker] {
    { std::lock_guard lock(waker->mu); }
    waker->cv.notify_all();
  });
  for (;;) {
    uint64_t noted = 0;
    {
      std::lock_guard lock(mu_);
      // The check and the registration below share one hold of mu_. If the lock were released in
      // between, an event published in the gap would wake nobody.
      auto [events, missed] = Since(cursor);
      if (!events.empty()) {
        const uint64_t last = events.back().Seq;
        return WaitResult{.Events = std::move(events), .Cursor = last, .Missed = missed};
      }
      // Remembered for the timeout result. An event published after this point has a higher Seq,
      // so the next call with this cursor still finds it.
      noted = seq_;
      if (timeout <= Duration::zero()) return WaitResult{.Cursor = noted};
      {
        std::lock_guard wlock(waker->mu);
        // Clears the mark from an earlier round before registering again. The fired flag is
        // deliberately left alone, so the deadline holds across rounds.
        waker->woken = false;
      }
      waiters_.insert(waker);
    }
    bool woken = false;
    {
      std::unique_lock lock(waker->mu);
      waker->cv.wait(lock, [&] { return waker->woken || waker->fired || ctx.Done(); });
      woken = waker->woken;
    }
    // Cancellation wins over an event that arrived at the same moment; the event stays in the feed
    // for a later call.
    if (ctx.Done()) {
      Forget(waker);
      return ctx.Err().error();
    }
    // Publish has already removed this waker from waiters_, so the loop goes back to collect the
    // events. A wake also takes precedence over a timer that fired together with it.
    if (woken) continue;
    Forget(waker);
    return WaitResult{.Cursor = noted};
  }
}

// --- Directory and channels ---------------------------------------------------------------------

std::shared_ptr<const Hub::Directory> Hub::LoadDirectory(const Context& ctx) {
  // The lock is held through the API calls, so callers arriving together share one refresh and
  // wait for it. The result may be null if no load has succeeded yet.
  std::lock_guard lock(dir_mu_);
  if (dir_at_ && clock_->Now() - *dir_at_ < kDirectoryLifetime) return dir_;
  if (!opts_.API) return dir_;
  auto workspaces = opts_.API->ListWorkspaces(ctx);
  if (!workspaces) {
    log_.Warn("could not load the directory", {{"error", workspaces.error()}});
    // Stale names are preferred to none. dir_at_ is unchanged, so the next call tries again.
    return dir_;
  }
  auto dir = std::make_shared<Directory>();
  auto people = std::make_shared<People>();
  for (const auto& ws : *workspaces) {
    auto members = opts_.API->ListWorkspaceMembers(ctx, ws.ID);
    if (!members) {
      log_.Warn("could not load members", {{"workspace", ws.ID}, {"error", members.error()}});
      // People of a workspace that fails to load are left out of the new directory unless another
      // workspace lists them, and stay out until the next refresh.
      continue;
    }
    for (const auto& m : *members) {
      (*people)[m.UserID] = hub::Person{
          .UserID = m.UserID, .Email = m.Email, .Name = m.DisplayName, .Agent = m.IsAgent()};
      // The email stands in for a missing display name, and agents are marked, so "Ada" becomes
      // "Ada (AI co-worker)" wherever NameOf is used.
      std::string shown = m.DisplayName.empty() ? m.Email : m.DisplayName;
      if (m.IsAgent()) shown += " (AI co-worker)";
      (*dir)[m.UserID] = std::move(shown);
    }
  }
  // Both maps are replaced together as whole objects and not edited in place, so a caller holding
  // an older snapshot can go on reading it without the lock.
  dir_ = std::move(dir);
  people_ = std::move(people);
  dir_at_ = clock_->Now();
  return dir_;
}

// Accepts a null directory, which LoadDirectory returns before its first success, and falls back
// to kUnknownAuthor.
std::string Hub::NameOf(const Directory* dir, std::string_view user_id) const {
  if (dir) {
    auto it = dir->find(user_id);
    if (it != dir->end()) return it->second;
  }
  return std::string(kUnknownAuthor);
}

std::optional<Person> Hub::Person(const Context& ctx, std::string_view user_id) {
  // LoadDirectory locks dir_mu_ itself, so this call has to come before the lock below.
  LoadDirectory(ctx);
  std::lock_guard lock(dir_mu_);
  if (!people_) return std::nullopt;
  auto it = people_->find(user_id);
  if (it == people_->end()) return std::nullopt;
  return it->second;
}

namespace {

// Compares by Unicode case folding, not byte by byte. Two empty strings count as equal, which is
// why IsMember skips members without an email.
bool SameEmail(std::string_view a, std::string_view b) {
  const icu::UnicodeString ua = icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), a.size()));
  const icu::UnicodeString ub = icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), b.size()));
  return ua.caseCompare(ub, U_FOLD_CASE_DEFAULT) == 0;
}

}  // namespace

std::optional<Person> Hub::PersonByEmail(const Context& ctx, std::string_view email) {
  LoadDirectory(ctx);
  std::shared_ptr<const People> people;
  {
    std::lock_guard lock(dir_mu_);
    // Copying the pointer keeps this snapshot alive, so the scan runs without blocking a refresh.
    people = people_;
  }
  if (!people) return std::nullopt;
  for (const auto& [id, p] : *people) {
    if (SameEmail(p.Email, email)) return p;
  }
  return std::nullopt;
}

// Serves the cached list while it is fresh and not empty. Unlike LoadDirectory, it returns an
// error when workspaces cannot be listed, even if an older list exists.
Result<std::shared_ptr<const std::vector<Channel>>> Hub::Channels(const Context& ctx) {
  std::lock_guard lock(chan_mu_);
  if (channels_ && !channels_->empty() && channel_at_ &&
      clock_->Now() - *channel_at_ < kChannelLifetime) {
    return channels_;
  }
  if (!opts_.API) return Wrap(ErrNoAPI, "hub: list workspaces: %w");
  auto workspaces = opts_.API->ListWorkspaces(ctx);
  if (!workspaces) return Wrap(workspaces.error(), "hub: list workspaces: %w");
  auto list = std::make_shared<std::vector<hub::Channel>>();
  for (const auto& ws : *workspaces) {
    auto channels = opts_.API->ListChannels(ctx, ws.ID);
    if (!channels) {
      log_.Warn("could not list channels", {{"workspace", ws.ID}, {"error", channels.error()}});
      // One failing workspace does not hide the channels of the others. If all of them fail, the
      // list is empty and so is fetched again on the next call.
      continue;
    }
    for (const auto& c : *channels) {
      list->push_back(hub::Channel{.ID = c.ID,
                                   .Name = c.Name,
                                   .Kind = KindName(c.Kind),
                                   .Topic = c.Topic,
                                   .MemberCount = c.MemberCount,
                                   .WorkspaceID = ws.ID,
                                   .Workspace = ws.Name});
    }
  }
  channels_ = std::move(list);
  channel_at_ = clock_->Now();
  return channels_;
}

Result<std::shared_ptr<const Channel>> Hub::Channel(const Context& ctx,
                                                    std::string_view channel_id) {
  // A miss in the first pass may just mean the cached list is old, so the timestamp is dropped and
  // the second pass fetches afresh. An unknown id therefore costs a round of API calls before
  // NoChannel is returned.
  for (int pass = 0; pass < 2; ++pass) {
    auto list = Channels(ctx);
    if (!list) return list.error();
    for (const auto& c : **list) {
      // This shared pointer points at one element but owns the whole list, so the channel stays
      // valid after the cache is replaced.
      if (c.ID == channel_id) return std::shared_ptr<const hub::Channel>(*list, &c);
    }
    if (pass == 0) {
      // Taken only after Channels has returned, since Channels locks the same mutex.
      std::lock_guard lock(chan_mu_);
      channel_at_.reset();
    }
  }
  return NoChannel(channel_id);
}

// An empty reader skips the membership check. A failed check is returned as an error and not
// treated as membership.
Result<std::shared_ptr<const Channel>> Hub::ChannelFor(const Context& ctx,
                                                       std::string_view channel_id,
                                                       std::string_view reader) {
  auto channel = Channel(ctx, channel_id);
  if (!channel || reader.empty()) return channel;
  auto member = IsMember(ctx, channel_id, reader);
  if (!member) return member.error();
  if (!*member) return NoChannel(channel_id);
  return channel;
}

// Matches who against either a user id or an email. Answers may come from the cache, so a change
// of membership can take up to kChannelLifetime to show.
Result<bool> Hub::IsMember(const Context& ctx, std::string_view channel_id, std::string_view who) {
  if (who.empty()) return false;
  std::shared_ptr<const std::vector<chatapi::Member>> members;
  {
    std::lock_guard lock(member_mu_);
    auto it = channel_members_.find(channel_id);
    if (it != channel_members_.end() && clock_->Now() - it->second.at < kChannelLifetime) {
      members = it->second.members;
    }
  }
  // The fetch runs without member_mu_, so a slow call does not hold up lookups for other channels.
  // Two callers may fetch the same list at once, and the later store wins.
  if (!members) {
    if (!opts_.API) return Wrap(ErrNoAPI, "hub: list channel members: %w");
    auto fetched = opts_.API->ListChannelMembers(ctx, channel_id);
    if (!fetched) return Wrap(fetched.error(), "hub: list channel members: %w");
    members = std::make_shared<const std::vector<chatapi::Member>>(std::move(*fetched));
    // An empty list is not kept, as an empty channel list is not.
    if (!members->empty()) {
      std::lock_guard lock(member_mu_);
      channel_members_[std::string(channel_id)] = MemberList{members, clock_->Now()};
    }
  }
  for (const auto& m : *members) {
    if (m.UserID == who || (!m.Email.empty() && SameEmail(m.Email, who))) return true;
  }
  return false;
}

Result<std::vector<chatapi::Member>> Hub::Members(const Context& ctx,
                                                  std::string_view workspace_id) const {
  if (!opts_.API) return Wrap(ErrNoAPI, "hub: list members: %w");
  auto members = opts_.API->ListWorkspaceMembers(ctx, workspace_id);
  if (!members) return Wrap(members.error(), "hub: list members: %w");
  return std::move(*members);
}

// --- Reading and search -------------------------------------------------------------------------

Result<std::vector<Message>> Hub::Read(const Context& ctx, std::string_view channel_id, int limit,
                                       std::optional<TimePoint> before) {
  return ReadRecords(ctx, channel_id, limit, before);
}

Result<std::vector<Message>> Hub::ReadRecords(const Context& ctx, std::string_view channel_id,
                                              int limit, std::optional<TimePoint> before) {
  // A limit below 1 means the default of 50, which also applies to the depth that Search passes
  // in.
  if (limit < 1) limit = 50;
  if (!opts_.History) return Wrap(ErrNoHistory, "hub: read history: %w");
  std::shared_ptr<const Directory> dir;
  bool dir_loaded = false;
  // Pages are read newest first and each page's messages kept oldest first; `pages` collects
  // them from the newest back.
  std::vector<std::vector<Message>> pages;
  size_t have = 0;
  int page_size = limit;
  for (int round = 0; round <= kReadRounds && have < static_cast<size_t>(limit); ++round) {
    auto records = opts_.History->Recent(ctx, channel_id, before, page_size);
    if (!records) return Wrap(records.error(), "hub: read history: %w");
    // Loaded once, after the first successful read. A separate flag is needed because
    // LoadDirectory may return null, which would otherwise look like not loaded.
    if (!dir_loaded) {
      dir = LoadDirectory(ctx);
      dir_loaded = true;
    }
    std::vector<Message> page;
    for (const auto& r : *records) {
      payload::Content content = payload::Decode(r.Body);
      if (content.Control) continue;
      std::string trimmed(text::TrimSpace(content.Text));
      // A message without text still counts if it carries files.
      if (trimmed.empty() && content.Attachments.empty()) continue;
      Message msg{.ID = r.ID,
                  .Author = NameOf(dir.get(), r.Author.UserID),
                  .AuthorID = r.Author.UserID,
                  .Self = r.Author.UserID == opts_.Self.UserID,
                  .At = r.SentAt,
                  .Text = std::move(trimmed)};
      for (const auto& a : content.Attachments) {
        msg.Files.push_back(a.filename.empty() ? "(unnamed file)" : a.filename);
      }
      page.push_back(std::move(msg));
    }
    have += page.size();
    pages.push_back(std::move(page));
    // A short page means the archive holds nothing older.
    if (records->size() < static_cast<size_t>(page_size) || records->empty()) break;
    // Records within a page run oldest first, so the front one marks where the next, older page
    // has to end.
    before = records->front().SentAt;
    // With limit 50 the pages are 50, 100, 200, 400, 800 and then 1000 records. A limit above
    // kMaxReadPage raises the cap to itself, so a limit of 1500 stays at 1500.
    page_size = std::min(page_size * 2, std::max(kMaxReadPage, limit));
  }
  std::vector<Message> out;
  // Pages were collected from the newest back, so walking them in reverse gives one list, oldest
  // first.
  for (auto it = pages.rbegin(); it != pages.rend(); ++it) {
    for (auto& m : *it) out.push_back(std::move(m));
  }
  // A larger later page can overshoot. With limit 50, pages yielding 45 and 80 messages make 125,
  // and the 75 oldest are dropped from the front.
  if (out.size() > static_cast<size_t>(limit)) {
    out.erase(out.begin(), out.end() - limit);
  }
  return out;
}

// Scans up to depth recent messages in each channel it visits, matching text but not file names.
// It stops at limit, so earlier channels in the list, and older messages within a channel, fill
// the result first. A channel_id that is not in the list gives an empty result, not an error.
Result<std::vector<Message>> Hub::Search(const Context& ctx, std::string_view query,
                                         std::string_view channel_id, int limit, int depth,
                                         std::string_view reader) {
  const std::string needle = Lower(text::TrimSpace(query));
  if (needle.empty()) return ErrEmptyQuery;
  if (limit < 1) limit = 1;
  auto channels = Channels(ctx);
  if (!channels) return channels.error();
  std::vector<Message> out;
  for (const auto& c : **channels) {
    if (!channel_id.empty() && c.ID != channel_id) continue;
    if (!reader.empty()) {
      auto member = IsMember(ctx, c.ID, reader);
      // A failed membership check ends the search, whereas a channel that cannot be read is logged
      // and skipped.
      if (!member) return member.error();
      if (!*member) continue;
    }
    auto messages = Read(ctx, c.ID, depth, std::nullopt);
    if (!messages) {
      log_.Warn("could not search channel", {{"channel_id", c.ID}, {"error", messages.error()}});
      continue;
    }
    for (auto& m : *messages) {
      if (Lower(m.Text).find(needle) == std::string::npos) continue;
      // The channel id is put in front so that a hit can be traced to its channel.
      m.ID = c.ID + "/" + m.ID;
      out.push_back(std::move(m));
      if (out.size() >= static_cast<size_t>(limit)) return out;
    }
  }
  return out;
}

// --- Sending ------------------------------------------------------------------------------------

Result<std::string> Hub::Deliver(const Context& ctx, const Uuid& channel,
                                 payload::Content content) {
  // Set before encoding, so the id in the sent body equals the one in the local record and the one
  // returned. A copy that later reaches OnMessage decodes to the same id.
  content.ClientMsgID = NewID();
  auto body = payload::Encode(content);
  if (!body) return Wrap(body.error(), "hub: encode message: %w");
  if (!opts_.Send) return Wrap(Error("no sender"), "hub: send: %w");
  if (auto sent = opts_.Send->SendToChannel(ctx, channel, *body); !sent) {
    return Wrap(sent.error(), "hub: send: %w");
  }
  if (opts_.History) {
    store::StoredMessage own{.ID = NewID(),
                             .ChannelID = channel.String(),
                             .Author = opts_.Self,
                             .Body = *body,
                             .SentAt = clock_->Now(),
                             .ClientMsgID = content.ClientMsgID};
    if (auto added = opts_.History->Append(ctx, own); !added) {
      // The message has already gone out, so this is only a warning; returning an error could lead
      // the caller to send it twice.
      log_.Warn("sent a message but could not record it",
                {{"channel_id", channel.String()}, {"error", added.error()}});
    }
  }
  return content.ClientMsgID;
}

Result<> Hub::Post(const Context& ctx, std::string_view channel_id, std::string_view text) {
  // Trimming is used for the check alone; the text is sent with its whitespace intact.
  if (text::TrimSpace(text).empty()) return ErrEmptyMessage;
  auto channel = ParseChannel(channel_id);
  if (!channel) return channel.error();
  // Confirms that the channel is in this device's list before anything is sent. Progress, Control
  // and PostScreenshot check just the form of the id.
  if (auto known = Channel(ctx, channel_id); !known) return known.error();
  payload::Content content;
  content.Text = std::string(text);
  content.Format = payload::Format::FORMAT_MARKDOWN;
  auto sent = Deliver(ctx, *channel, std::move(content));
  if (!sent) return sent.error();
  return Ok();
}

// Bypasses Deliver, so no history record is made, in keeping with OnMessage, which drops progress
// on arrival.
Result<> Hub::Progress(const Context& ctx, std::string_view channel_id, std::string_view target,
                       std::string_view status, bool finished) {
  if (target.empty()) return ErrNoTarget;
  auto channel = ParseChannel(channel_id);
  if (!channel) return channel.error();
  payload::Content content;
  payload::Control control;
  control.kind = payload::Control::Kind::KIND_PROGRESS;
  control.target_message_id = std::string(target);
  control.status = std::string(status);
  control.finished = finished;
  content.Control = std::move(control);
  content.ClientMsgID = NewID();
  auto body = payload::Encode(content);
  if (!body) return Wrap(body.error(), "hub: encode progress: %w");
  if (!opts_.Send) return Wrap(Error("no sender"), "hub: send progress: %w");
  if (auto sent = opts_.Send->SendToChannel(ctx, *channel, *body); !sent) {
    return Wrap(sent.error(), "hub: send progress: %w");
  }
  return Ok();
}

// Sends the caller's control unchanged and, like Progress, without a local record.
Result<> Hub::Control(const Context& ctx, std::string_view channel_id,
                      const payload::Control& control) {
  auto channel = ParseChannel(channel_id);
  if (!channel) return channel.error();
  payload::Content content;
  content.Control = control;
  content.ClientMsgID = NewID();
  auto body = payload::Encode(content);
  if (!body) return Wrap(body.error(), "hub: encode control: %w");
  if (!opts_.Send) return Wrap(Error("no sender"), "hub: send control: %w");
  if (auto sent = opts_.Send->SendToChannel(ctx, *channel, *body); !sent) {
    return Wrap(sent.error(), "hub: send control: %w");
  }
  return Ok();
}

Result<chatapi::HuddleGrant> Hub::HuddleToken(const Context& ctx,
                                              std::string_view channel_id) const {
  if (!opts_.API) return ErrNoAPI;
  return opts_.API->HuddleToken(ctx, channel_id);
}

// Seals the image, uploads the ciphertext and then sends a message with the key, nonce and digest
// needed to open it. The upload must succeed first, or the message would point to a file that is
// not there. Returns the client message id from Deliver.
Result<std::string> Hub::PostScreenshot(const Context& ctx, std::string_view channel_id,
                                        std::string_view caption, std::string_view thread_parent,
                                        std::span<const uint8_t> png) {
  auto channel = ParseChannel(channel_id);
  if (!channel) return channel.error();
  if (!opts_.API) return ErrNoUploadAPI;
  auto sealed = attachment::Seal(png, *random_);
  if (!sealed) return Wrap(sealed.error(), "hub: seal screenshot: %w");
  // The form is requested for the ciphertext's size, while size_bytes below gives the size of the
  // original PNG.
  auto form = opts_.API->RequestUploadForm(ctx, static_cast<int64_t>(sealed->Ciphertext.size()));
  if (!form) return Wrap(form.error(), "hub: upload form: %w");
  if (auto up = opts_.API->UploadAttachment(ctx, *form, sealed->Ciphertext); !up) {
    return Wrap(up.error(), "hub: upload screenshot: %w");
  }
  payload::Attachment a;
  a.cdn_key = form->CDNKey;
  a.cdn_number = form->CDNNumber;
  a.kind = payload::Attachment::Kind::KIND_IMAGE;
  a.mime_type = "image/png";
  a.filename = ScreenshotName(clock_->Now());
  a.size_bytes = png.size();
  a.key = Bytes(sealed->Key.view().begin(), sealed->Key.view().end());
  a.nonce = sealed->Nonce;
  a.digest = sealed->Digest;
  // The preview is optional: if it cannot be made, the screenshot is sent without one. If it
  // exceeds kMaxPreviewBytes, the image is left out but the width and height are still filled in.
  if (opts_.MakePreview) {
    if (auto preview = opts_.MakePreview(png); preview) {
      a.width = preview->Width;
      a.height = preview->Height;
      if (preview->JPEG.size() <= kMaxPreviewBytes) {
        a.preview = std::move(preview->JPEG);
        a.preview_mime_type = "image/jpeg";
      }
    }
  }
  payload::Content content;
  content.Attachments.push_back(std::move(a));
  content.ThreadParentID = std::string(thread_parent);
  if (!caption.empty()) {
    content.Text = std::string(caption);
    content.Format = payload::Format::FORMAT_MARKDOWN;
  }
  return Deliver(ctx, *channel, std::move(content));
}

}  // namespace vostrel::bridge::hub
