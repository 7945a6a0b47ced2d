// The operations that shape an account's view of its workspaces: creating channels, direct
// messages and customers, browsing, joining and deleting channels, invitations and join links,
// member lists and muting. The server decides membership and rights; these check and normalise
// what the front end gives, call the server and keep the channel and customer caches current.
#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "client/chatapi/client.h"
#include "client/payload/payload.h"
#include "client/store/db.h"
#include "client/store/history.h"
#include "desktop/internal/app/app.h"
#include "desktop/internal/app/convert.h"
#include "desktop/internal/uierr/uierr.h"

namespace vostrel::app {

namespace {

// These numbers go to the server as the kind of a new channel and come back in its listings, so
// they have to agree with the server's own.
constexpr int16_t kKindPublic = 1;
constexpr int16_t kKindPrivate = 2;
constexpr int16_t kKindDM = 3;

// Returns a copy, so the result does not depend on the caller's buffer staying alive.
std::string Trim(std::string_view s) { return std::string(text::TrimSpace(s)); }

// Changes A to Z and leaves other bytes alone, which keeps UTF-8 names intact and independent of
// the locale. A name such as "Ärger" keeps its capital.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Ids that reach the server's paths and bodies are canonical UUIDs and nothing else.
Result<> CheckID(std::string_view what, std::string_view id) {
  auto parsed = Uuid::Parse(id);
  if (!parsed) return Wrap(parsed.error(), "app: %s id %q: %w", what, id);
  // The parser may accept other spellings of the same id. Comparing with the printed form refuses
  // them, so one id has one spelling in paths, bodies and cache keys.
  if (parsed->String() != id) {
    return Wrap(Error("not a canonical UUID"), "app: %s id %q: %w", what, id);
  }
  return Ok();
}

// The server may list the two members in either order. A channel with any other number of members
// is no match, even if both people are in it.
bool IsPair(const std::vector<chatapi::Member>& members, std::string_view a, std::string_view b) {
  if (members.size() != 2) return false;
  return (members[0].UserID == a && members[1].UserID == b) ||
         (members[0].UserID == b && members[1].UserID == a);
}

}  // namespace

// Takes a whole link or a bare token: "a/b/abc/?x=1" is cut to "a/b/abc/", then to "a/b/abc", and
// gives "abc", while "abc" stays as it is. Input made up of slashes or blanks gives an empty
// string, which the callers refuse.
std::string joinLinkToken(std::string_view text) {
  std::string_view s = text::TrimSpace(text);
  // The query and fragment go first, since they may contain slashes and would hide a slash at the
  // end of the path. Without either sign the search gives npos and the whole text is kept.
  s = s.substr(0, s.find_first_of("?#"));
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  auto slash = s.rfind('/');
  return std::string(slash == std::string_view::npos ? s : s.substr(slash + 1));
}

// Copies the connection and the user id together under the lock, so that callers can make their
// slow server calls without holding it and still see a matching pair. With need_account false, a
// missing account is accepted and user_id is then empty.
Result<Client::ServerSession> Client::serverSession(bool need_account) {
  std::lock_guard lock(mu_);
  if (!api_ || (need_account && !acct_)) return ErrNotSignedIn();
  return ServerSession{.api = api_, .user_id = acct_ ? acct_->UserID : std::string()};
}

// Stores and returns the same value. A name that is not empty replaces the channel's own, which is
// how direct messages get the other person's name. A customer whose name is not cached keeps what
// the conversion gave. Takes mu_ itself, so call it without holding the lock.
shell::Channel Client::cacheChannel(const chatapi::Channel& c, bool with_customer,
                                    std::string name) {
  shell::Channel out = toShellChannel(c);
  if (!name.empty()) out.Name = std::move(name);
  std::lock_guard lock(mu_);
  if (with_customer && !out.CustomerID.empty()) {
    if (auto it = customer_names_.find(out.CustomerID); it != customer_names_.end()) {
      out.Customer = it->second;
    }
  }
  channels_[out.ID] = out;
  return out;
}

Result<shell::Channel> Client::CreateChannel(const Context& ctx, std::string_view workspace_id,
                                             std::string_view name, std::string_view topic,
                                             bool is_private,
                                             const std::vector<std::string>& member_ids,
                                             std::string_view customer_id) {
  auto s = serverSession(true);
  if (!s) return std::move(s).error();
  const std::string ws = Trim(workspace_id);
  if (ws.empty()) return uierr::New("Choose a workspace.");
  // Normalising can leave nothing of a name, so the check for emptiness looks at the result and
  // not at what was typed.
  const std::string normalized = normalizeChannelName(name);
  if (normalized.empty()) return uierr::New("Give the channel a name.");
  VOSTREL_RETURN_IF_ERROR(CheckID("workspace", ws));
  const std::string customer = Trim(customer_id);
  if (!customer.empty()) VOSTREL_RETURN_IF_ERROR(CheckID("customer", customer));
  std::vector<std::string> members;
  for (const auto& id : member_ids) {
    std::string m = Trim(id);
    // Blank entries and the user's own id are dropped silently. A malformed id, in contrast, fails
    // the whole call, and as this happens before the server is asked, no channel is left half set
    // up.
    if (m.empty() || m == s->user_id) continue;
    VOSTREL_RETURN_IF_ERROR(CheckID("user", m));
    members.push_back(std::move(m));
  }
  auto created = s->api->CreateChannel(ctx, ws, is_private ? kKindPrivate : kKindPublic, normalized,
                                       Trim(topic), members, customer);
  if (!created) return std::move(created).error();
  return cacheChannel(*created, true);
}

// Has three results: an error, an empty optional when no such conversation exists, or the channel.
// It asks for the members of one direct message after another until the pair matches, so the cost
// grows with their number.
Result<std::optional<chatapi::Channel>> Client::findDM(const Context& ctx, chatapi::Client& api,
                                                       std::string_view workspace_id,
                                                       std::string_view own,
                                                       std::string_view other) {
  auto channels = api.ListChannels(ctx, workspace_id);
  if (!channels) return std::move(channels).error();
  for (const auto& c : *channels) {
    if (c.Kind != kKindDM) continue;
    auto members = api.ListChannelMembers(ctx, c.ID);
    // A failed member list ends the search. Skipping it could miss the existing conversation, and
    // CreateDM would then open a second one.
    if (!members) return Wrap(members.error(), "app: members of dm %s: %w", c.ID);
    if (IsPair(*members, own, other)) return std::optional<chatapi::Channel>(c);
  }
  return std::optional<chatapi::Channel>();
}

Result<shell::Channel> Client::CreateDM(const Context& ctx, std::string_view workspace_id,
                                        std::string_view user_id) {
  auto s = serverSession(true);
  if (!s) return std::move(s).error();
  const std::string ws = Trim(workspace_id);
  const std::string other = Trim(user_id);
  if (ws.empty() || other.empty()) return uierr::New("Choose a workspace and a person.");
  // Checked before any request. It also means that the pair searched for in findDM consists of two
  // different people.
  if (other == s->user_id) return uierr::New("You cannot open a direct message with yourself.");
  VOSTREL_RETURN_IF_ERROR(CheckID("workspace", ws));
  VOSTREL_RETURN_IF_ERROR(CheckID("user", other));
  // This list serves twice: it shows that the person belongs to the workspace, and it supplies the
  // name under which the conversation is cached at the end.
  auto members = s->api->ListWorkspaceMembers(ctx, ws);
  if (!members) return Wrap(members.error(), "app: workspace members: %w");
  auto person = std::find_if(members->begin(), members->end(),
                             [&](const chatapi::Member& m) { return m.UserID == other; });
  if (person == members->end()) return uierr::New("That person is not in this workspace.");
  auto found = findDM(ctx, *s->api, ws, s->user_id, other);
  if (!found) return std::move(found).error();
  chatapi::Channel dm;
  if (*found) {
    dm = **found;
  } else {
    auto created =
        s->api->CreateChannel(ctx, ws, kKindDM, "", "", std::vector<std::string>{other}, "");
    if (!created) return std::move(created).error();
    dm = *created;
  }
  // The conversation is created without a name, so the other person's name is given here, for a
  // found one as well as for a new one.
  return cacheChannel(dm, false, toShellUser(false, *person).Name);
}

Result<shell::Customer> Client::CreateCustomer(const Context& ctx, std::string_view workspace_id,
                                               std::string_view name) {
  auto s = serverSession(false);
  if (!s) return std::move(s).error();
  const std::string ws = Trim(workspace_id);
  if (ws.empty()) return uierr::New("Choose a workspace.");
  const std::string n = Trim(name);
  if (n.empty()) return uierr::New("Give the organization a name.");
  VOSTREL_RETURN_IF_ERROR(CheckID("workspace", ws));
  auto created = s->api->CreateCustomer(ctx, ws, n);
  if (!created) return std::move(created).error();
  {
    // Remembered so that channels of this customer can be shown with its name later, without
    // another request. The lock is taken after the server has answered, not during the call.
    std::lock_guard lock(mu_);
    customer_names_[created->ID] = created->Name;
  }
  return shell::Customer{.ID = created->ID, .Name = created->Name};
}

Result<std::vector<shell::Channel>> Client::BrowseChannels(const Context& ctx,
                                                           std::string_view workspace_id) {
  auto s = serverSession(false);
  if (!s) return std::move(s).error();
  const std::string ws = Trim(workspace_id);
  if (ws.empty()) return uierr::New("Choose a workspace.");
  VOSTREL_RETURN_IF_ERROR(CheckID("workspace", ws));
  auto listed = s->api->BrowseChannels(ctx, ws);
  if (!listed) return std::move(listed).error();
  std::vector<shell::Channel> out;
  {
    // One lock covers the whole loop, which makes no request. The channels listed here are not put
    // into channels_, since the user may not have joined them.
    std::lock_guard lock(mu_);
    for (const auto& c : *listed) {
      shell::Channel ch = toShellChannel(c);
      if (auto it = customer_names_.find(ch.CustomerID); it != customer_names_.end()) {
        ch.Customer = it->second;
      }
      out.push_back(std::move(ch));
    }
  }
  // Names that differ in letter case alone count as equal and keep the server's order: "beta",
  // "Alpha", "Beta" becomes "Alpha", "beta", "Beta".
  std::stable_sort(out.begin(), out.end(), [](const shell::Channel& a, const shell::Channel& b) {
    return Lower(a.Name) < Lower(b.Name);
  });
  return out;
}

Result<shell::Channel> Client::JoinChannel(const Context& ctx, std::string_view channel_id) {
  auto s = serverSession(true);
  if (!s) return std::move(s).error();
  const std::string id = Trim(channel_id);
  if (id.empty()) return uierr::New("Choose a channel.");
  VOSTREL_RETURN_IF_ERROR(CheckID("channel", id));
  auto joined = s->api->JoinChannel(ctx, id);
  if (!joined) return std::move(joined).error();
  // The channel is cached before the announcement goes out, so a failed announcement leaves the
  // joined channel in place.
  shell::Channel out = cacheChannel(*joined, true);
  payload::Control announce;
  announce.kind = payload::Control::Kind::KIND_MEMBER_JOINED;
  (void)sendControl(ctx, out.ID, announce);  // the join stands without its announcement
  return out;
}

Result<> Client::DeleteChannel(const Context& ctx, std::string_view channel_id) {
  auto s = serverSession(false);
  if (!s) return std::move(s).error();
  const std::string id = Trim(channel_id);
  if (id.empty()) return uierr::New("Choose a channel.");
  VOSTREL_RETURN_IF_ERROR(CheckID("channel", id));
  // The server goes first: if it refuses, the cache and the stored history stay as they were.
  VOSTREL_RETURN_IF_ERROR(s->api->DeleteChannel(ctx, id));
  std::shared_ptr<store::DB> db;
  {
    std::lock_guard lock(mu_);
    channels_.erase(id);
    // The copied pointer keeps the database alive through the deletion below, even if db_ is
    // replaced once the lock is released.
    db = db_;
  }
  // Without an open database there is no local history to remove, and the server's deletion is
  // already the whole result.
  if (!db) return Ok();
  // A failure here is returned although the channel is already gone from the server and from the
  // cache. An error from this call does not mean that the channel still exists.
  return db->Messages().DeleteChannel(ctx, id);
}

Result<shell::Workspace> Client::AcceptInvite(const Context& ctx, std::string_view token) {
  auto s = serverSession(true);
  if (!s) return std::move(s).error();
  const std::string t = Trim(token);
  if (t.empty()) return uierr::New("Paste an invite link or token.");
  auto w = s->api->AcceptInvite(ctx, t);
  if (!w) return std::move(w).error();
  return toShellWorkspace(*w);
}

Result<shell::Workspace> Client::JoinByLink(const Context& ctx, std::string_view link) {
  auto s = serverSession(true);
  if (!s) return std::move(s).error();
  const std::string token = joinLinkToken(link);
  if (token.empty()) return uierr::New("Paste a join link.");
  auto w = s->api->RedeemJoinLink(ctx, token);
  if (!w) return std::move(w).error();
  return toShellWorkspace(*w);
}

Result<std::string> Client::PreviewJoinLink(const Context& ctx, std::string_view link) {
  // No account is needed to look at a link, in contrast to JoinByLink, which redeems it.
  auto s = serverSession(false);
  if (!s) return std::move(s).error();
  const std::string token = joinLinkToken(link);
  if (token.empty()) return uierr::New("Paste a join link.");
  auto p = s->api->PreviewJoinLink(ctx, token);
  if (!p) return std::move(p).error();
  if (p->CustomerName.empty()) return p->WorkspaceName;
  // For a link tied to a customer the text names both, for example "Alpha, as Beta". Otherwise the
  // workspace's name stands alone.
  return p->WorkspaceName + ", as " + p->CustomerName;
}

Result<std::vector<shell::User>> Client::listMembers(const Context& ctx, std::string_view id,
                                                     bool channel) {
  auto s = serverSession(true);
  if (!s) return std::move(s).error();
  if (text::TrimSpace(id).empty()) {
    return uierr::New(channel ? "Choose a channel." : "Choose a workspace.");
  }
  // The id is checked and sent as given, not trimmed, so blanks around a valid id are refused
  // here.
  VOSTREL_RETURN_IF_ERROR(CheckID(channel ? "channel" : "workspace", id));
  auto listed =
      channel ? s->api->ListChannelMembers(ctx, id) : s->api->ListWorkspaceMembers(ctx, id);
  if (!listed) {
    return Wrap(listed.error(),
                channel ? "app: channel members: %w" : "app: workspace members: %w");
  }
  std::vector<shell::User> out;
  for (const auto& m : *listed)
    out.push_back(stampPresence(toShellUser(m.UserID == s->user_id, m)));
  // Compares bytes, so capitals come before small letters and "Zoe" stands before "adam", unlike
  // the order in BrowseChannels. People with equal names keep the server's order.
  std::stable_sort(out.begin(), out.end(),
                   [](const shell::User& a, const shell::User& b) { return a.Name < b.Name; });
  return out;
}

Result<std::vector<shell::User>> Client::Members(const Context& ctx,
                                                 std::string_view workspace_id) {
  return listMembers(ctx, workspace_id, false);
}

Result<std::vector<shell::User>> Client::ChannelMembers(const Context& ctx,
                                                        std::string_view channel_id) {
  return listMembers(ctx, channel_id, true);
}

// The channel must already be in the cache, and the id is looked up exactly as given. The setting
// goes to the local database and the cache.
Result<shell::Channel> Client::SetMuted(const Context& ctx, std::string_view channel_id,
                                        bool muted) {
  std::shared_ptr<store::DB> db;
  shell::Channel cached;
  {
    std::lock_guard lock(mu_);
    if (!db_) return ErrNotSignedIn();
    auto it = channels_.find(std::string(channel_id));
    if (it == channels_.end()) return uierr::New("That channel is not available.");
    db = db_;
    cached = it->second;
  }
  // Written without the lock, since the database may be slow, and before the cache, so that a
  // failed write leaves the cached channel as it was.
  VOSTREL_RETURN_IF_ERROR(db->SetChannelMuted(ctx, channel_id, muted));
  std::lock_guard lock(mu_);
  // The lock was released during the write, so the entry may have changed, for instance its name.
  // Reading it again changes the muted flag alone and does not bring back the older copy of the
  // other fields.
  if (auto it = channels_.find(cached.ID); it != channels_.end()) cached = it->second;
  cached.Muted = muted;
  channels_[cached.ID] = cached;
  return cached;
}

}  // namespace vostrel::app
