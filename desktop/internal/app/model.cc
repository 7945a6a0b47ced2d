// The read side of an account's session: the whole model (Snapshot) and pages of a channel's
// archive with their reactions and deletions folded in (History).
#include <algorithm>

#include "base/timefmt.h"
#include "client/chatapi/client.h"
#include "client/store/db.h"
#include "client/store/history.h"
#include "desktop/internal/app/app.h"
#include "desktop/internal/app/convert.h"

namespace vostrel::app {

namespace {

// Snapshot copies the session's handles under mu_, queries the server with the lock released, and
// gathers members and channels in maps keyed by id, so one found in several workspaces appears
// once. Sorted lists go to the caller, and the maps then replace members_ and channels_. History
// reads stored rows and hands them to fold, which joins reactions and deletions to messages by
// client id. Snapshot needs an api and an account, History an open store; without them they return
// ErrNotSignedIn.
constexpr std::string_view kDirectMessage = "Direct message";

// Kinds compare as text, which gives dm, private, public. Names compare by character code, so an
// upper-case letter sorts before a lower-case one.
bool ByKindThenName(const shell::Channel& a, const shell::Channel& b) {
  if (a.Kind != b.Kind) return a.Kind < b.Kind;
  return a.Name < b.Name;
}

}  // namespace

Result<shell::Snapshot> Client::Snapshot(const Context& ctx) {
  std::shared_ptr<chatapi::Client> api;
  std::optional<store::Account> acct;
  std::shared_ptr<store::DB> db;
  bool presence_known;
  {
    std::lock_guard lock(mu_);
    api = api_;
    if (acct_) acct = *acct_;
    db = db_;
    presence_known = !presence_.empty();
  }
  if (!api || !acct) return ErrNotSignedIn();
  // A successful refresh stores at least the own user, so an empty map means there is nothing to
  // stamp on members yet. If this refresh fails, the snapshot goes on with the presence
  // toShellUser gave.
  if (!presence_known) refreshPresence(ctx);

  auto workspaces = api->ListWorkspaces(ctx);
  if (!workspaces) return std::move(workspaces).error();

  shell::Snapshot out;
  std::map<std::string, shell::User> members;
  std::map<std::string, shell::Channel> channels;
  std::map<std::string, std::string> customer_names;
  for (const auto& w : *workspaces) {
    shell::Workspace sw = toShellWorkspace(w);
    // An outsider's customers are not listed below, so this record supplies the customer name for
    // the channels of such a workspace.
    if (w.Customer) customer_names[w.Customer->ID] = w.Customer->Name;
    if (!w.IsOutsider()) {
      // A failed customer list is tolerated and leaves Customers empty, whereas a failed member or
      // channel list ends the snapshot.
      if (auto customers = api->ListCustomers(ctx, w.ID)) {
        for (const auto& c : *customers) {
          sw.Customers.push_back({.ID = c.ID, .Name = c.Name});
          customer_names[c.ID] = c.Name;
        }
      }
    }
    out.Workspaces.push_back(std::move(sw));

    auto listed = api->ListWorkspaceMembers(ctx, w.ID);
    if (!listed) return std::move(listed).error();
    for (const auto& m : *listed) {
      // A person in two workspaces keeps the record from the later one. stampPresence takes mu_
      // itself, and this loop runs with the lock released.
      members[m.UserID] = stampPresence(toShellUser(m.UserID == acct->UserID, m));
    }

    auto chans = api->ListChannels(ctx, w.ID);
    if (!chans) return std::move(chans).error();
    for (const auto& c : *chans) {
      shell::Channel sc = toShellChannel(c);
      if (auto it = customer_names.find(sc.CustomerID); it != customer_names.end()) {
        sc.Customer = it->second;
      }
      channels[sc.ID] = std::move(sc);
    }
  }
  {
    std::lock_guard lock(mu_);
    customer_names_ = customer_names;
  }
  stampBackups(ctx, out.Workspaces);

  if (db) {
    auto muted = db->MutedChannels(ctx);
    if (!muted) return std::move(muted).error();
    for (const auto& id : *muted) {
      if (auto it = channels.find(id); it != channels.end()) it->second.Muted = true;
    }
  }
  for (auto& [id, c] : channels) {
    // Runs after the workspace loop, when members holds the people of all the workspaces. It costs
    // one request per unnamed direct channel.
    if (c.Kind == "dm" && c.Name.empty()) c.Name = dmName(ctx, *api, id, acct->UserID, members);
  }

  for (const auto& [id, c] : channels) out.Channels.push_back(c);
  std::sort(out.Channels.begin(), out.Channels.end(), ByKindThenName);
  for (const auto& [id, u] : members) out.Members.push_back(u);
  std::sort(out.Members.begin(), out.Members.end(),
            [](const shell::User& a, const shell::User& b) { return a.Name < b.Name; });

  if (auto it = members.find(acct->UserID); it != members.end()) {
    out.Me = it->second;
  } else {
    // An account without a workspace has no member record, so its profile is built from the email.
    // The picture is optional: a failed Me call leaves it unset.
    out.Me = shell::User{.ID = acct->UserID,
                         .Name = acct->Email,
                         .Handle = handleOf(acct->Email),
                         .Initials = initials(acct->Email),
                         .Presence = "active",
                         .Email = acct->Email};
    if (auto me = api->Me(ctx); me && me->UserID == acct->UserID) out.Me.Picture = me->Picture;
  }
  if (!out.Channels.empty()) out.ActiveChannelID = out.Channels.front().ID;

  // Stored last, so an earlier error return leaves the previous members_ and channels_ in place.
  std::lock_guard lock(mu_);
  members_ = std::move(members);
  channels_ = std::move(channels);
  return out;
}

// Takes the first member who is not the own user, preferring the workspace record over the
// channel's. A failed request, or a channel holding just the own user, gives the generic name.
std::string Client::dmName(const Context& ctx, chatapi::Client& api, const std::string& channel_id,
                           const std::string& own_user_id,
                           const std::map<std::string, shell::User>& members) {
  auto listed = api.ListChannelMembers(ctx, channel_id);
  if (!listed) return std::string(kDirectMessage);
  for (const auto& m : *listed) {
    if (m.UserID == own_user_id) continue;
    if (auto it = members.find(m.UserID); it != members.end()) return it->second.Name;
    return toShellUser(false, m).Name;
  }
  return std::string(kDirectMessage);
}

Result<std::vector<shell::Message>> Client::History(const Context& ctx, std::string_view channel_id,
                                                    std::string_view before, int64_t limit) {
  std::shared_ptr<store::DB> db;
  {
    std::lock_guard lock(mu_);
    db = db_;
  }
  if (!db) return ErrNotSignedIn();
  std::optional<TimePoint> bound;
  if (!before.empty()) {
    auto t = ParseRFC3339(before);
    if (!t) return Wrap(t.error(), "app: before: %w");
    bound = *t;
  }
  // Zero and negative limits mean 50. The cap of 1 << 20 below keeps the cast to int in range.
  if (limit < 1) limit = 50;
  store::History history = db->Messages();
  auto rows =
      history.Recent(ctx, channel_id, bound, static_cast<int>(std::min<int64_t>(limit, 1 << 20)));
  if (!rows) return std::move(rows).error();
  return fold(ctx, history, channel_id, *rows);
}

Result<std::vector<shell::Message>> Client::fold(
    const Context& ctx, store::History& history, std::string_view channel_id,
    const std::vector<store::StoredMessage>& rows) const {
  std::vector<std::string> ids;
  for (const auto& r : rows) {
    if (!r.ClientMsgID.empty()) ids.push_back(r.ClientMsgID);
  }
  auto reactions = history.Reactions(ctx, channel_id, ids);
  if (!reactions) return std::move(reactions).error();
  auto deleted = history.DeletedBy(ctx, channel_id, ids);
  if (!deleted) return std::move(deleted).error();

  std::vector<shell::Message> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    shell::Message m = toShell(row);
    // These rows act on other messages and are dropped, so a page can hold fewer messages than
    // rows were read.
    if (m.Control && (m.Control->Kind == "reaction" || m.Control->Kind == "message_deleted")) {
      continue;
    }
    if (!m.ClientID.empty()) {
      if (auto it = reactions->find(m.ClientID); it != reactions->end()) {
        m.Reactions = groupReactions(it->second);
      }
      // Withdrawn only when its own author withdrew it: another member's message that reuses
      // the client id stays.
      if (auto d = deleted->find(m.ClientID);
          d != deleted->end() && d->second.contains(row.Author.UserID)) {
        // The message stays in the page as an empty shell, and fields not cleared here, such as
        // its ids and thread parent, still place it.
        m.Deleted = true;
        m.Body.clear();
        m.Attachments.clear();
        m.Quote.reset();
        m.Forward.reset();
        m.Reactions.clear();
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace vostrel::app
