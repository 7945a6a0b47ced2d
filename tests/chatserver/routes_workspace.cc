// Workspaces, members, presence, customers, invitations and join links.
#include "base/format.h"
#include "tests/chatserver/routes.h"

namespace vostrel::chatserver {

// Describes a workspace as the viewer sees it: role and affiliation are the viewer's own and are
// left out for a non-member.
Json WorkspaceJson(const State& state, const Workspace& w, const std::string& viewer) {
  Json out = {{"id", w.id},
              {"name", w.name},
              {"slug", w.slug},
              {"member_count", static_cast<int32_t>(w.members.size())}};
  auto m = w.members.find(viewer);
  if (m != w.members.end()) {
    out["role"] = m->second.role;
    out["affiliation"] = m->second.affiliation;
    auto c = w.customers.find(m->second.customer_id);
    // Affiliation 2 marks a member who belongs to a customer. An id without a matching customer
    // just leaves the object out.
    if (m->second.affiliation == 2 && c != w.customers.end()) {
      out["customer"] = {{"id", c->second.id}, {"name", c->second.name}};
    }
  }
  (void)state;
  return out;
}

// Works for unknown users and non-members as well: the first get no profile fields, the second get
// role 0. Empty texts are left out rather than sent as "".
Json MemberJson(const State& state, const Workspace& w, const std::string& user_id) {
  Json out = {{"user_id", user_id}};
  auto u = state.users.find(user_id);
  if (u != state.users.end()) {
    out["email"] = u->second.email;
    if (!u->second.display_name.empty()) out["display_name"] = u->second.display_name;
    if (!u->second.picture.empty()) out["picture"] = u->second.picture;
    if (!u->second.kind.empty()) out["kind"] = u->second.kind;
  }
  auto m = w.members.find(user_id);
  out["role"] = m == w.members.end() ? 0 : m->second.role;
  if (m != w.members.end()) {
    if (!m->second.title.empty()) out["title"] = m->second.title;
    if (!m->second.phone.empty()) out["phone"] = m->second.phone;
    out["affiliation"] = m->second.affiliation;
    if (!m->second.customer_id.empty()) {
      out["customer_id"] = m->second.customer_id;
      auto c = w.customers.find(m->second.customer_id);
      if (c != w.customers.end()) out["customer_name"] = c->second.name;
    }
  }
  return out;
}

bool IsWorkspaceMember(const Workspace& w, const std::string& user_id) {
  return w.members.count(user_id) > 0;
}

// Null both for an unknown id and for a caller who is not a member, so the 404 does not tell an
// outsider that the workspace exists. A non-null result also proves that call.caller is set, which
// the handlers rely on.
Workspace* FindWorkspace(Call& call, const std::string& id) {
  auto it = call.state.workspaces.find(id);
  if (it == call.state.workspaces.end()) return nullptr;
  if (!call.caller || !IsWorkspaceMember(it->second, call.caller->user_id)) return nullptr;
  return &it->second;
}

namespace {

Response NoWorkspace() { return Refuse(404, "workspace not found", "workspace_not_found"); }

// Role 1 is what Create gives the founder, 2 what Promote gives; 3 is an ordinary member.
// Affiliation 2 rules a member out whatever the role, so a promoted customer member still fails
// this check.
bool IsAdmin(const Workspace& w, const std::string& user) {
  auto m = w.members.find(user);
  return m != w.members.end() && m->second.affiliation != 2 &&
         (m->second.role == 1 || m->second.role == 2);
}

void AddMember(Workspace& w, const std::string& user, WorkspaceMember m) {
  // emplace leaves an existing member alone, so joining again changes neither role nor
  // affiliation. The order list grows only on a real insert, which keeps each user in it once;
  // Members and PresenceList walk that list.
  if (w.members.emplace(user, m).second) w.member_order.push_back(user);
}

// Optional fields are left out when unset: no max_uses means no use limit, no expires_at means no
// expiry.
Json JoinLinkJson(const Workspace& w, const JoinLink& l) {
  Json out = {{"id", l.id},
              {"customer_id", l.customer_id},
              {"use_count", l.use_count},
              {"created_at", l.created_at}};
  if (!l.label.empty()) out["label"] = l.label;
  auto c = w.customers.find(l.customer_id);
  if (c != w.customers.end()) out["customer_name"] = c->second.name;
  if (!l.token.empty()) out["token"] = l.token;
  if (l.max_uses) out["max_uses"] = *l.max_uses;
  if (!l.expires_at.empty()) out["expires_at"] = l.expires_at;
  return out;
}

// Both counts are made by scanning on each call, so there is no counter to keep in step. Channels
// are searched across the whole state and matched by customer id alone. A count of zero is left
// out.
Json CustomerJson(const State& state, const Workspace& w, const Customer& c) {
  int32_t members = 0;
  for (const auto& [user, m] : w.members) members += m.customer_id == c.id ? 1 : 0;
  int32_t channels = 0;
  for (const auto& [id, ch] : state.channels) channels += ch.customer_id == c.id ? 1 : 0;
  Json out = {{"id", c.id}, {"name", c.name}};
  if (members) out["member_count"] = members;
  if (channels) out["channel_count"] = channels;
  if (!c.created_at.empty()) out["created_at"] = c.created_at;
  return out;
}

Response Create(Call& call) {
  json::Reader r(call.body);
  std::string name = r.String("name");
  std::string slug = r.String("slug");
  if (!r.Err() || name.empty() || slug.empty()) return BadRequest("name and slug required");
  // Slugs are unique across all workspaces, including those the caller cannot see; names may
  // repeat.
  for (const auto& [id, w] : call.state.workspaces) {
    if (w.slug == slug) return Refuse(409, "slug taken", "slug_taken");
  }
  std::string id = NewId();
  Workspace& w = call.state.workspaces[id];
  w.id = id;
  w.name = name;
  w.slug = slug;
  // The founder gets role 1 and affiliation 1, with no customer. Without this entry FindWorkspace
  // would hide the new workspace from its own creator.
  AddMember(w, call.caller->user_id, WorkspaceMember{1, 1, "", "", ""});
  // List walks this vector, so a workspace missing from it would not be listed even for its
  // members.
  call.state.workspace_order.push_back(id);
  return Reply(WorkspaceJson(call.state, w, call.caller->user_id));
}

Response List(Call& call) {
  Json list = Json::array();
  for (const auto& id : call.state.workspace_order) {
    // Create enters each id in both the map and the order list, so the [] finds an existing
    // workspace instead of adding an empty one.
    const Workspace& w = call.state.workspaces[id];
    if (IsWorkspaceMember(w, call.caller->user_id)) {
      list.push_back(WorkspaceJson(call.state, w, call.caller->user_id));
    }
  }
  return Reply({{"workspaces", list}});
}

Response Members(Call& call) {
  Workspace* w = FindWorkspace(call, call.Param("ws"));
  if (!w) return NoWorkspace();
  Json list = Json::array();
  for (const auto& user : w->member_order) list.push_back(MemberJson(call.state, *w, user));
  return Reply({{"members", list}});
}

Response PresenceList(Call& call) {
  Workspace* w = FindWorkspace(call, call.Param("ws"));
  if (!w) return NoWorkspace();
  Json list = Json::array();
  for (const auto& user : w->member_order) {
    const User* u = call.state.FindUser(user);
    // Members without a user record are skipped here, while Members still lists them by id, so the
    // two lists can differ in length.
    if (!u) continue;
    Json p = {{"user_id", user}, {"presence", u->presence}};
    if (!u->last_seen_at.empty()) p["last_seen_at"] = u->last_seen_at;
    list.push_back(p);
  }
  return Reply({{"presence", list}});
}

Response InviteRoute(Call& call) {
  Workspace* w = FindWorkspace(call, call.Param("ws"));
  if (!w) return NoWorkspace();
  if (!IsAdmin(*w, call.caller->user_id)) return Refuse(403, "admins only", "forbidden");
  json::Reader r(call.body);
  Invite inv;
  inv.email = r.String("email");
  // A missing role means 3, an ordinary member.
  inv.role = call.body.contains("role") ? r.Int16("role") : int16_t{3};
  inv.affiliation = r.Int16("affiliation");
  inv.customer_id = r.String("customer_id");
  if (!r.Err() || inv.email.empty()) return BadRequest("email required");
  if (inv.affiliation != 1 && inv.affiliation != 2) return BadRequest("bad affiliation");
  // A customer member must name a customer of this workspace, because the id is copied into the
  // membership when the invite is accepted.
  if (inv.affiliation == 2 && !w->customers.count(inv.customer_id)) {
    return Refuse(404, "customer not found", "customer_not_found");
  }
  inv.id = NewId();
  inv.token = NewSecret();
  // Keyed by token, not id, because the token is all that AcceptInvite is given.
  w->invites[inv.token] = inv;
  // "emailed" is a fixed value and no mail is sent here; the token in the reply is what the
  // invited user needs to accept.
  Json out = {{"invite_id", inv.id},
              {"email", inv.email},
              {"token", inv.token},
              {"affiliation", inv.affiliation},
              {"emailed", true}};
  return Reply(out);
}

Response Customers(Call& call) {
  Workspace* w = FindWorkspace(call, call.Param("ws"));
  if (!w) return NoWorkspace();
  Json list = Json::array();
  for (const auto& id : w->customer_order) {
    list.push_back(CustomerJson(call.state, *w, w->customers[id]));
  }
  return Reply({{"customers", list}});
}

Response CreateCustomer(Call& call) {
  Workspace* w = FindWorkspace(call, call.Param("ws"));
  if (!w) return NoWorkspace();
  if (!IsAdmin(*w, call.caller->user_id)) return Refuse(403, "admins only", "forbidden");
  std::string name = json::Reader(call.body).String("name");
  if (name.empty()) return BadRequest("name required");
  Customer c{NewId(), name, call.NowText()};
  // The map and the order list must be filled together: Customers walks the list and looks each id
  // up in the map.
  w->customers[c.id] = c;
  w->customer_order.push_back(c.id);
  return Reply(CustomerJson(call.state, *w, c));
}

Response CreateJoinLink(Call& call) {
  Workspace* w = FindWorkspace(call, call.Param("ws"));
  if (!w) return NoWorkspace();
  if (!IsAdmin(*w, call.caller->user_id)) return Refuse(403, "admins only", "forbidden");
  if (!w->customers.count(call.Param("customer"))) {
    return Refuse(404, "customer not found", "customer_not_found");
  }
  json::Reader r(call.body);
  // All three must be present even when they ask for nothing: an empty label, 0 uses and 0 days
  // pass and mean no label, no limit and no expiry.
  if (!call.body.contains("label") || !call.body.contains("max_uses") ||
      !call.body.contains("expires_in_days")) {
    return BadRequest("label, max_uses and expires_in_days required");
  }
  JoinLink l;
  l.id = NewId();
  l.label = r.String("label");
  l.customer_id = call.Param("customer");
  l.token = NewSecret();
  int32_t max_uses = r.Int32("max_uses");
  if (max_uses > 0) l.max_uses = max_uses;  // 0: no limit
  int32_t days = r.Int32("expires_in_days");
  // Asked once after the last read. The link is still a local here, so a bad value stores nothing.
  if (!r.Err()) return BadRequest(r.Err().error().Text());
  if (days > 0) {
    // Only a text for display, such as "in 7 days"; Expired goes by expires_ms.
    l.expires_at = Sprintf("in %d days", days);
    // Widened to 64 bits before multiplying: 30 days are 2592000000 ms, already more than an
    // int32_t holds.
    l.expires_ms = call.NowMs() + int64_t{days} * 86'400'000;
  }
  l.created_at = call.NowText();
  // Keyed by id, which is how RevokeJoinLink finds it. Looking one up by token therefore takes the
  // scan in FindJoinLink.
  w->join_links[l.id] = l;
  w->join_link_order.push_back(l.id);
  return Reply(JoinLinkJson(*w, l));
}

Response JoinLinks(Call& call) {
  Workspace* w = FindWorkspace(call, call.Param("ws"));
  if (!w) return NoWorkspace();
  Json list = Json::array();
  for (const auto& id : w->join_link_order) {
    const JoinLink& l = w->join_links[id];
    // Only revoked links are hidden; expired and used-up ones stay in the list.
    if (!l.revoked) list.push_back(JoinLinkJson(*w, l));
  }
  return Reply({{"join_links", list}});
}

Response RevokeJoinLink(Call& call) {
  Workspace* w = FindWorkspace(call, call.Param("ws"));
  if (!w) return NoWorkspace();
  auto it = w->join_links.find(call.Param("link"));
  if (it == w->join_links.end() || it->second.revoked) {
    return Refuse(404, "join link not found", "join_link_not_found");
  }
  // Marked rather than erased, because join_link_order keeps the id and JoinLinks would otherwise
  // create an empty link through []. Revoking twice answers 404.
  it->second.revoked = true;
  return NoContent();
}

// The workspace and link of a join-link token, or nulls.
std::pair<Workspace*, JoinLink*> FindJoinLink(State& state, const std::string& token) {
  // The bindings are references, so the returned pointers lead into the state and Redeem's count
  // is kept. Both are set or both null, so callers test only the workspace. A revoked link looks
  // like an unknown token.
  for (auto& [id, w] : state.workspaces) {
    for (auto& [lid, l] : w.join_links) {
      if (!l.revoked && l.token == token) return {&w, &l};
    }
  }
  return {nullptr, nullptr};
}

bool Expired(const Call& call, const JoinLink& l) {
  // An expires_ms of 0 means the link never expires; otherwise the limit itself already counts as
  // expired.
  return l.expires_ms != 0 && call.NowMs() >= l.expires_ms;
}

// Needs no caller and spends no use, so a link can be looked at before signing in. The use limit
// is checked on redeeming, not here.
Response PreviewJoinLink(Call& call) {
  auto [w, l] = FindJoinLink(call.state, call.Param("token"));
  if (!w) return Refuse(404, "join link not found", "join_link_not_found");
  if (Expired(call, *l)) return Refuse(410, "join link expired", "join_link_expired");
  Json out = {{"workspace_name", w->name},
              {"member_count", static_cast<int32_t>(w->members.size())}};
  auto c = w->customers.find(l->customer_id);
  if (c != w->customers.end()) out["customer_name"] = c->second.name;
  return Reply(out);
}

Response RedeemJoinLink(Call& call) {
  auto [w, l] = FindJoinLink(call.state, json::Reader(call.body).String("token"));
  if (!w) return Refuse(404, "join link not found", "join_link_not_found");
  if (Expired(call, *l)) return Refuse(410, "join link expired", "join_link_expired");
  // With max_uses 2, the counts 0 and 1 pass and the third attempt, at 2, is refused. No value
  // means no limit.
  if (l->max_uses && l->use_count >= *l->max_uses) {
    return Refuse(410, "join link used up", "join_link_exhausted");
  }
  // Every redemption that gets this far counts, also one by a user who is already a member and
  // whom AddMember leaves unchanged.
  ++l->use_count;
  // Join links always bring in ordinary members, role 3, on the side of the link's customer,
  // affiliation 2.
  AddMember(*w, call.caller->user_id, WorkspaceMember{3, 2, l->customer_id, "", ""});
  return Reply(WorkspaceJson(call.state, *w, call.caller->user_id));
}

Response Promote(Call& call) {
  Workspace* w = FindWorkspace(call, call.Param("ws"));
  if (!w) return NoWorkspace();
  if (!IsAdmin(*w, call.caller->user_id)) return Refuse(403, "admins only", "forbidden");
  auto m = w->members.find(call.Param("user"));
  if (m == w->members.end()) return Refuse(404, "member not found", "member_not_found");
  m->second.role = 2;
  return Reply(MemberJson(call.state, *w, m->first));
}

Response AcceptInvite(Call& call) {
  std::string token = json::Reader(call.body).String("token");
  // The request names no workspace, so the token is looked up in each one's invites. Accepted
  // invites are passed over, which makes each usable once: a second try ends in the 404 below.
  for (auto& [id, w] : call.state.workspaces) {
    auto it = w.invites.find(token);
    if (it == w.invites.end() || it->second.accepted) continue;
    it->second.accepted = true;
    // Role, affiliation and customer come from the invite as the admin set them. For someone who
    // is already a member nothing changes, but the invite is spent.
    AddMember(
        w, call.caller->user_id,
        WorkspaceMember{it->second.role, it->second.affiliation, it->second.customer_id, "", ""});
    return Reply(WorkspaceJson(call.state, w, call.caller->user_id));
  }
  return Refuse(404, "invitation not found", "invite_not_found");
}

}  // namespace

// Only the join-link preview works without a token. The other handlers use call.caller unchecked,
// directly or after FindWorkspace, so they need kDevice.
void AddWorkspaceRoutes(std::vector<Route>& routes) {
  routes.push_back({"POST", "/v1/workspaces", Auth::kDevice, Create});
  routes.push_back({"GET", "/v1/workspaces", Auth::kDevice, List});
  routes.push_back({"POST", "/v1/workspaces/join", Auth::kDevice, RedeemJoinLink});
  routes.push_back({"POST", "/v1/workspaces/accept-invite", Auth::kDevice, AcceptInvite});
  routes.push_back({"GET", "/v1/workspaces/join/{token}", Auth::kOptional, PreviewJoinLink});
  routes.push_back({"GET", "/v1/workspaces/{ws}/members", Auth::kDevice, Members});
  routes.push_back({"GET", "/v1/workspaces/{ws}/presence", Auth::kDevice, PresenceList});
  routes.push_back({"POST", "/v1/workspaces/{ws}/invites", Auth::kDevice, InviteRoute});
  routes.push_back({"GET", "/v1/workspaces/{ws}/customers", Auth::kDevice, Customers});
  routes.push_back({"POST", "/v1/workspaces/{ws}/customers", Auth::kDevice, CreateCustomer});
  routes.push_back({"POST", "/v1/workspaces/{ws}/customers/{customer}/join-links", Auth::kDevice,
                    CreateJoinLink});
  routes.push_back({"GET", "/v1/workspaces/{ws}/join-links", Auth::kDevice, JoinLinks});
  routes.push_back(
      {"DELETE", "/v1/workspaces/{ws}/join-links/{link}", Auth::kDevice, RevokeJoinLink});
  routes.push_back({"POST", "/v1/workspaces/{ws}/members/{user}/promote", Auth::kDevice, Promote});
}

}  // namespace vostrel::chatserver
