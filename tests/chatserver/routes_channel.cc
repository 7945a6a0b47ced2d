// Channels, huddles, channel key envelopes and history sync.
#include <algorithm>

#include "base/format.h"
#include "tests/chatserver/routes.h"

namespace vostrel::chatserver {

// Serves channel requests against the shared call.state: creating, joining and listing channels,
// issuing huddle tokens, storing key envelopes per device, and passing message history from one
// device to another. Most handlers first resolve the channel through FindChannel, which also
// demands that the caller is a member, then read the body with json::Reader, change the state and
// reply with JSON. A history sync runs in order: RequestSync opens it, another call to Approve or
// Reject answers it, and the requesting device collects the chunks with Bundle and drops them with
// Ack. Channels and sync requests each live in a lookup container plus a separate order list, and
// the two must stay in step.
Json ChannelJson(const Channel& c) {
  Json out = {{"id", c.id},
              {"workspace_id", c.workspace_id},
              {"kind", c.kind},
              {"member_count", static_cast<int32_t>(c.members.size())},
              {"encryption_epoch", c.encryption_epoch}};
  if (!c.name.empty()) out["name"] = c.name;
  if (!c.topic.empty()) out["topic"] = c.topic;
  if (c.audience) out["audience"] = c.audience;
  if (!c.customer_id.empty()) out["customer_id"] = c.customer_id;
  return out;
}

namespace {

bool InChannel(const Channel& c, const std::string& user) {
  return std::find(c.members.begin(), c.members.end(), user) != c.members.end();
}

}  // namespace

// Returns a pointer into call.state.channels, so it must not be used after that entry is erased.
// Null covers an unknown id, a missing caller and a caller who is not a member alike, so handlers
// answer all three with the same 404 and a non-member can't tell that the channel exists.
Channel* FindChannel(Call& call, const std::string& id) {
  auto it = call.state.channels.find(id);
  if (it == call.state.channels.end() || !call.caller) return nullptr;
  if (!InChannel(it->second, call.caller->user_id)) return nullptr;
  return &it->second;
}

namespace {

Response NoChannel() { return Refuse(404, "channel not found", "channel_not_found"); }

// Builds the channel in a local and stores it only after the last check, so a refused request
// leaves no partial channel behind.
Response Create(Call& call) {
  Workspace* w = FindWorkspace(call, call.Param("ws"));
  if (!w) return Refuse(404, "workspace not found", "workspace_not_found");
  json::Reader r(call.body);
  Channel c;
  c.id = NewId();
  c.workspace_id = w->id;
  c.kind = r.Int16("kind");
  c.name = r.String("name");
  c.topic = r.String("topic");
  c.customer_id = r.String("customer_id");
  std::span<const Json> members = r.Array("members");
  // Err() tests false when a read has failed, and one check here covers all the reads above. It
  // has to come before the values are used.
  if (!r.Err()) return BadRequest(r.Err().error().Text());
  if (c.kind < 1 || c.kind > 3) return BadRequest("bad kind");
  // Kind 3 is the one kind that may go without a name.
  if (c.kind != 3 && c.name.empty()) return BadRequest("name required");
  if (!c.customer_id.empty()) {
    if (!w->customers.count(c.customer_id)) {
      return Refuse(404, "customer not found", "customer_not_found");
    }
    // Audience is derived, not read from the body: naming a customer of this workspace sets it to
    // 2, otherwise it keeps its default.
    c.audience = 2;
  }
  // The creator goes in first and duplicates are skipped below, so creator a with members [b, a,
  // b] gives [a, b].
  c.members.push_back(call.caller->user_id);
  for (const Json& m : members) {
    if (!m.is_string()) return BadRequest("members are user ids");
    std::string user = m.get<std::string>();
    if (!IsWorkspaceMember(*w, user)) return Refuse(404, "member not found", "member_not_found");
    if (!InChannel(c, user)) c.members.push_back(user);
  }
  call.state.channels[c.id] = c;
  // List walks channel_order, so a channel missing from it would be reachable by id but never
  // listed.
  call.state.channel_order.push_back(c.id);
  return Reply(ChannelJson(c));
}

// With browse set, shows the workspace's kind 1 channels whether or not the caller has joined
// them; otherwise shows channels of any kind that the caller is in. The output follows creation
// order.
Response List(Call& call, bool browse) {
  Workspace* w = FindWorkspace(call, call.Param("ws"));
  if (!w) return Refuse(404, "workspace not found", "workspace_not_found");
  Json list = Json::array();
  for (const auto& id : call.state.channel_order) {
    const Channel& c = call.state.channels[id];
    if (c.workspace_id != w->id) continue;
    bool show = browse ? c.kind == 1 : InChannel(c, call.caller->user_id);
    if (show) list.push_back(ChannelJson(c));
  }
  return Reply({{"channels", list}});
}

// Looks the channel up directly because FindChannel would turn away a caller who has not joined
// yet. Workspace membership is checked instead, and failing it gives the same 404 as an unknown
// channel.
Response Join(Call& call) {
  auto it = call.state.channels.find(call.Param("ch"));
  if (it == call.state.channels.end()) return NoChannel();
  Channel& c = it->second;
  auto w = call.state.workspaces.find(c.workspace_id);
  if (w == call.state.workspaces.end() || !IsWorkspaceMember(w->second, call.caller->user_id)) {
    return NoChannel();
  }
  // Existing members pass for any kind, so repeating a join succeeds and adds no second entry.
  if (c.kind != 1 && !InChannel(c, call.caller->user_id)) {
    return Refuse(403, "channel is not public", "forbidden");
  }
  if (!InChannel(c, call.caller->user_id)) c.members.push_back(call.caller->user_id);
  return Reply(ChannelJson(c));
}

Response Delete(Call& call) {
  Channel* c = FindChannel(call, call.Param("ch"));
  if (!c) return NoChannel();
  // Copied because erasing the channel destroys the string that c points to, and the id is still
  // needed to clean the order list.
  std::string id = c->id;
  call.state.channels.erase(id);
  auto& order = call.state.channel_order;
  // A stale id left here would make List's operator[] create an empty channel under it.
  order.erase(std::remove(order.begin(), order.end(), id), order.end());
  return NoContent();
}

Response Get(Call& call) {
  Channel* c = FindChannel(call, call.Param("ch"));
  if (!c) return NoChannel();
  return Reply(ChannelJson(*c));
}

Response Members(Call& call) {
  Channel* c = FindChannel(call, call.Param("ch"));
  if (!c) return NoChannel();
  const Workspace& w = call.state.workspaces[c->workspace_id];
  Json list = Json::array();
  for (const auto& user : c->members) list.push_back(MemberJson(call.state, w, user));
  return Reply({{"members", list}});
}

Response MemberDevices(Call& call) {
  Channel* c = FindChannel(call, call.Param("ch"));
  if (!c) return NoChannel();
  Json list = Json::array();
  for (const auto& user : c->members) {
    const User* u = call.state.FindUser(user);
    // A member without a user record is left out rather than failing the whole list.
    if (!u) continue;
    for (const auto& [id, d] : u->devices) {
      list.push_back({{"user_id", user}, {"device_id", id}, {"attested", d.attested}});
    }
  }
  return Reply({{"devices", list}});
}

// The room name comes from the channel id, so all members get the same room (id 7 gives huddle-7),
// while each call makes a new token. The token is not recorded in the state.
Response HuddleToken(Call& call) {
  Channel* c = FindChannel(call, call.Param("ch"));
  if (!c) return NoChannel();
  return Reply({{"token", "huddle." + NewSecret()},
                {"url", "wss://media.invalid/rtc"},
                {"room", "huddle-" + c->id},
                {"e2ee", true}});
}

Response HuddleInvite(Call& call) {
  Channel* c = FindChannel(call, call.Param("ch"));
  if (!c) return NoChannel();
  std::string user = json::Reader(call.body).String("user_id");
  // Only someone already in the channel can be invited. Inviting the same user again appends
  // another entry.
  if (!InChannel(*c, user)) return Refuse(404, "member not found", "member_not_found");
  c->huddle_invites.push_back(user);
  return NoContent();
}

// Stores one envelope per user and device, all under the request's single epoch. A later envelope
// for the same pair replaces the earlier one.
Response PutKeys(Call& call) {
  Channel* c = FindChannel(call, call.Param("ch"));
  if (!c) return NoChannel();
  json::Reader r(call.body);
  int32_t epoch = r.Int32("epoch");
  for (const Json& e : r.Array("envelopes")) {
    json::Reader er(e);
    std::string user = er.String("user_id");
    uint32_t device = er.Uint32("device_id");
    Bytes key = er.Base64("encrypted_key");
    if (!er.Err()) return BadRequest(er.Err().error().Text());
    c->key_envelopes[{user, device}] = KeyEnvelopeRec{epoch, key};
  }
  if (!r.Err()) return BadRequest(r.Err().error().Text());
  // The channel's epoch never goes down: at 5, a request with epoch 3 leaves it at 5 and one with
  // 6 raises it to 6.
  c->encryption_epoch = std::max(c->encryption_epoch, epoch);
  return NoContent();
}

Response GetKeys(Call& call) {
  Channel* c = FindChannel(call, call.Param("ch"));
  if (!c) return NoChannel();
  Json list = Json::array();
  // Looks up only the calling device's own envelope, so the list holds one entry or is empty, and
  // having no key yet is not an error.
  auto it = c->key_envelopes.find({call.caller->user_id, call.caller->device_id});
  if (it != c->key_envelopes.end()) {
    list.push_back(
        {{"epoch", it->second.epoch}, {"encrypted_key", Base64Encode(it->second.encrypted_key)}});
  }
  return Reply({{"envelopes", list}});
}

// The two listings need different fields: ListSync already knows the channel and must say who
// asks, while OwnRequests knows the user and must say which channel.
Json SyncJson(const HistorySync& h, bool own) {
  Json out = {{"request_id", h.id},
              {"requester_device_id", h.requester_device_id},
              {"created_at", h.created_at}};
  if (own) {
    out["channel_id"] = h.channel_id;
  } else {
    out["requester_user_id"] = h.requester_user_id;
  }
  if (!h.since.empty()) out["since"] = h.since;
  // A limit of zero counts as unset and is omitted.
  if (h.limit) out["limit"] = h.limit;
  return out;
}

Response RequestSync(Call& call) {
  Channel* c = FindChannel(call, call.Param("ch"));
  if (!c) return NoChannel();
  if (!call.body.is_object()) return BadRequest("a JSON object is required");
  json::Reader r(call.body);
  HistorySync h;
  h.id = NewId();
  h.channel_id = c->id;
  h.requester_user_id = call.caller->user_id;
  // The device is recorded along with the user because Bundle and Ack later accept only this exact
  // pair.
  h.requester_device_id = call.caller->device_id;
  h.since = r.String("since");
  h.limit = r.Int32("limit");
  h.created_at = call.NowText();
  if (!r.Err()) return BadRequest(r.Err().error().Text());
  call.state.history_syncs[h.id] = h;
  call.state.history_sync_order.push_back(h.id);
  return Reply({{"request_id", h.id}});
}

Response ListSync(Call& call) {
  Channel* c = FindChannel(call, call.Param("ch"));
  if (!c) return NoChannel();
  Json list = Json::array();
  for (const auto& id : call.state.history_sync_order) {
    const HistorySync& h = call.state.history_syncs[id];
    // Status 1 means unanswered; Approve moves it to 2 and Reject to 3, and either one takes the
    // request off this list.
    if (h.channel_id == c->id && h.status == 1) list.push_back(SyncJson(h, false));
  }
  return Reply({{"requests", list}});
}

// The request of a channel the caller is in, or null.
HistorySync* FindSync(Call& call) {
  // Membership is checked on each call, so a caller who is not in the channel can't reach its
  // requests.
  if (!FindChannel(call, call.Param("ch"))) return nullptr;
  auto it = call.state.history_syncs.find(call.Param("req"));
  // The request must belong to the channel in the path; otherwise a member of one channel could
  // reach another channel's request by its id.
  if (it == call.state.history_syncs.end() || it->second.channel_id != call.Param("ch")) {
    return nullptr;
  }
  return &it->second;
}

Response NoSync() { return Refuse(404, "history sync request not found", "request_not_found"); }

Response Approve(Call& call) {
  HistorySync* h = FindSync(call);
  if (!h) return NoSync();
  // A request is answered once. A second answer gets 409, so approved chunks can't be replaced or
  // a rejection reversed.
  if (h->status != 1) return Refuse(409, "request already answered", "already_answered");
  // The object test must come first, since indexing an array or a string by key throws. A missing
  // "chunks" key reads as null and fails the array test.
  if (!call.body.is_object() || !call.body["chunks"].is_array()) {
    return BadRequest("chunks required");
  }
  for (const Json& c : call.body["chunks"]) {
    // The values read here are discarded; the reads only check the types. All chunks are checked
    // before any is stored, so one bad chunk leaves the request open.
    json::Reader cr(c);
    cr.Int32("seq");
    cr.Int16("signal_type");
    cr.Base64("ciphertext");
    cr.Int32("message_count");
    if (!cr.Err()) return BadRequest(cr.Err().error().Text());
  }
  h->chunks = call.body["chunks"].get<std::vector<Json>>();
  h->status = 2;
  h->from_user_id = call.caller->user_id;
  h->from_device_id = call.caller->device_id;
  return NoContent();
}

Response Reject(Call& call) {
  HistorySync* h = FindSync(call);
  if (!h) return NoSync();
  if (h->status != 1) return Refuse(409, "request already answered", "already_answered");
  h->status = 3;
  return NoContent();
}

// Compares the device as well as the user, so another device of the same user does not count as
// the requester.
bool IsRequester(const Call& call, const HistorySync& h) {
  return call.caller->user_id == h.requester_user_id &&
         call.caller->device_id == h.requester_device_id;
}

Response Bundle(Call& call) {
  HistorySync* h = FindSync(call);
  if (!h || !IsRequester(call, *h)) return NoSync();
  // Replies in any status, so the requester can poll: the status tells whether an answer has come.
  // Reading removes nothing; chunks stay until Ack drops them.
  Json out = {{"status", h->status}, {"chunks", h->chunks}};
  if (h->status == 2) {
    out["from_user_id"] = h->from_user_id;
    out["from_device_id"] = h->from_device_id;
  }
  return Reply(out);
}

Response Ack(Call& call) {
  HistorySync* h = FindSync(call);
  if (!h || !IsRequester(call, *h)) return NoSync();
  json::Reader r(call.body);
  std::span<const Json> seqs = r.Array("seqs");
  if (!r.Err()) return BadRequest(r.Err().error().Text());
  // A set makes repeated numbers harmless. With chunks 0, 1 and 2 stored, acking [0, 2, 2] keeps
  // chunk 1 and replies remaining 1; numbers that match no chunk are ignored.
  std::set<int64_t> acked;
  for (const Json& s : seqs) {
    if (!s.is_number_integer()) return BadRequest("seqs are numbers");
    acked.insert(s.get<int64_t>());
  }
  std::vector<Json> left;
  for (const Json& c : h->chunks) {
    // A chunk without a "seq" is treated as number 0.
    if (!acked.count(c.value("seq", int64_t{0}))) left.push_back(c);
  }
  h->chunks = left;
  return Reply({{"remaining", static_cast<int64_t>(left.size())}});
}

// Lists the open requests made by the caller's other devices across all channels, which is why the
// path has no channel. The calling device's own requests are left out, as it is the one waiting
// for an answer.
Response OwnRequests(Call& call) {
  Json list = Json::array();
  for (const auto& id : call.state.history_sync_order) {
    const HistorySync& h = call.state.history_syncs[id];
    if (h.status == 1 && h.requester_user_id == call.caller->user_id &&
        h.requester_device_id != call.caller->device_id) {
      list.push_back(SyncJson(h, true));
    }
  }
  return Reply({{"requests", list}});
}

}  // namespace

// Handlers such as Create and OwnRequests use call.caller without a null check, so their routes
// need an auth mode that sets it before they run.
void AddChannelRoutes(std::vector<Route>& routes) {
  routes.push_back({"POST", "/v1/workspaces/{ws}/channels", Auth::kDevice, Create});
  // List takes a second argument that a route handler has no place for, so a lambda fixes browse
  // for each of the two paths.
  routes.push_back({"GET", "/v1/workspaces/{ws}/channels", Auth::kDevice,
                    [](Call& call) { return List(call, false); }});
  routes.push_back({"GET", "/v1/workspaces/{ws}/channels/browse", Auth::kDevice,
                    [](Call& call) { return List(call, true); }});
  routes.push_back({"POST", "/v1/channels/{ch}/join", Auth::kDevice, Join});
  routes.push_back({"DELETE", "/v1/channels/{ch}", Auth::kDevice, Delete});
  routes.push_back({"GET", "/v1/channels/{ch}", Auth::kDevice, Get});
  routes.push_back({"GET", "/v1/channels/{ch}/members", Auth::kDevice, Members});
  routes.push_back({"GET", "/v1/channels/{ch}/member-devices", Auth::kDevice, MemberDevices});
  routes.push_back({"POST", "/v1/channels/{ch}/huddle/token", Auth::kDevice, HuddleToken});
  routes.push_back({"POST", "/v1/channels/{ch}/huddle/invite", Auth::kDevice, HuddleInvite});
  routes.push_back({"PUT", "/v1/channels/{ch}/keys", Auth::kDevice, PutKeys});
  routes.push_back({"GET", "/v1/channels/{ch}/keys", Auth::kDevice, GetKeys});
  routes.push_back({"POST", "/v1/channels/{ch}/history-sync", Auth::kDevice, RequestSync});
  routes.push_back({"GET", "/v1/channels/{ch}/history-sync", Auth::kDevice, ListSync});
  routes.push_back(
      {"POST", "/v1/channels/{ch}/history-sync/{req}/approve", Auth::kDevice, Approve});
  routes.push_back({"POST", "/v1/channels/{ch}/history-sync/{req}/reject", Auth::kDevice, Reject});
  routes.push_back({"GET", "/v1/channels/{ch}/history-sync/{req}/bundle", Auth::kDevice, Bundle});
  routes.push_back({"POST", "/v1/channels/{ch}/history-sync/{req}/ack", Auth::kDevice, Ack});
  routes.push_back({"GET", "/v1/history-sync/requests", Auth::kDevice, OwnRequests});
}

}  // namespace vostrel::chatserver
