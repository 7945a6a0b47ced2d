// Channels, huddles, channel keys and history sync.
#include "base/format.h"
#include "client/chatapi/internal.h"

namespace vostrel::chatapi {

using namespace internal;  // NOLINT

namespace {

// Makes an owned copy, so a JSON body does not depend on the caller's view.
std::string S(std::string_view v) { return std::string(v); }

// Fills the single placeholder of a channel route. Building can fail, and each caller returns that
// error before any request is sent.
Result<std::string> ChannelPath(std::string_view pattern, std::string_view channel_id) {
  return BuildPath(pattern, {{"channel id", channel_id}});
}

// The ids fill the placeholders from left to right, so a pattern must have the channel first: c1
// and r1 in "/v1/channels/{}/history-sync/{}/ack" give "/v1/channels/c1/history-sync/r1/ack".
Result<std::string> RequestPath(std::string_view pattern, std::string_view channel_id,
                                std::string_view request_id) {
  return BuildPath(pattern, {{"channel id", channel_id}, {"request id", request_id}});
}

}  // namespace

// Shows the pattern most methods here follow: build the path, stop on an error, fill an ordered
// body if there is one, then let Fetch send it and turn the answer into a record with the given
// reader.
Result<Channel> Client::CreateChannel(const Context& ctx, std::string_view workspace_id,
                                      int16_t kind, std::string_view name, std::string_view topic,
                                      const std::optional<std::vector<std::string>>& members,
                                      std::string_view customer_id) const {
  auto path = BuildPath("/v1/workspaces/{}/channels", {{"workspace id", workspace_id}});
  if (!path) return path.error();
  OrderedJson body = OrderedJson::object();
  body["kind"] = kind;
  body["name"] = S(name);
  body["topic"] = S(topic);
  // Keeps "no list given" apart from "an empty list": nullopt is sent as null, an empty vector as
  // []. Merging the two would lose what the caller said.
  body["members"] = members ? OrderedJson(*members) : OrderedJson(nullptr);
  // Unlike members, this key is left out altogether when there is no customer id.
  if (!customer_id.empty()) body["customer_id"] = S(customer_id);
  return Fetch(*this, ctx, "POST", *path, &body, ReadChannel);
}

Result<std::vector<Channel>> Client::ListChannels(const Context& ctx,
                                                  std::string_view workspace_id) const {
  auto path = BuildPath("/v1/workspaces/{}/channels", {{"workspace id", workspace_id}});
  if (!path) return path.error();
  return Fetch(*this, ctx, "GET", *path, nullptr,
               [](json::Reader& r) { return ReadList<Channel>(r, "channels", ReadChannel); });
}

// Takes the same "channels" list shape as ListChannels, so both share ReadChannel. Only the route
// differs, and a change to the record's format affects both.
Result<std::vector<Channel>> Client::BrowseChannels(const Context& ctx,
                                                    std::string_view workspace_id) const {
  auto path = BuildPath("/v1/workspaces/{}/channels/browse", {{"workspace id", workspace_id}});
  if (!path) return path.error();
  return Fetch(*this, ctx, "GET", *path, nullptr,
               [](json::Reader& r) { return ReadList<Channel>(r, "channels", ReadChannel); });
}

// Sends no body, as the path says everything, and returns the channel record from the answer, so
// no separate GetChannel is needed after joining.
Result<Channel> Client::JoinChannel(const Context& ctx, std::string_view channel_id) const {
  auto path = ChannelPath("/v1/channels/{}/join", channel_id);
  if (!path) return path.error();
  return Fetch(*this, ctx, "POST", *path, nullptr, ReadChannel);
}

// Uses Do rather than Fetch because the caller only learns success or failure. The path is the
// same as GetChannel's, so the verb alone separates reading from deleting.
Result<> Client::DeleteChannel(const Context& ctx, std::string_view channel_id) const {
  auto path = ChannelPath("/v1/channels/{}", channel_id);
  if (!path) return path.error();
  return Do(ctx, "DELETE", *path, nullptr, nullptr);
}

Result<Channel> Client::GetChannel(const Context& ctx, std::string_view channel_id) const {
  auto path = ChannelPath("/v1/channels/{}", channel_id);
  if (!path) return path.error();
  return Fetch(*this, ctx, "GET", *path, nullptr, ReadChannel);
}

Result<std::vector<Member>> Client::ListChannelMembers(const Context& ctx,
                                                       std::string_view channel_id) const {
  auto path = ChannelPath("/v1/channels/{}/members", channel_id);
  if (!path) return path.error();
  return Fetch(*this, ctx, "GET", *path, nullptr,
               [](json::Reader& r) { return ReadList<Member>(r, "members", ReadMember); });
}

// Lists devices rather than people, read from the "devices" key, whereas ListChannelMembers reads
// "members".
Result<std::vector<MemberDevice>> Client::ListChannelMemberDevices(
    const Context& ctx, std::string_view channel_id) const {
  auto path = ChannelPath("/v1/channels/{}/member-devices", channel_id);
  if (!path) return path.error();
  return Fetch(*this, ctx, "GET", *path, nullptr, [](json::Reader& r) {
    return ReadList<MemberDevice>(r, "devices", ReadMemberDevice);
  });
}

// This is a POST although it only returns a grant, and it sends no body.
Result<HuddleGrant> Client::HuddleToken(const Context& ctx, std::string_view channel_id) const {
  auto path = ChannelPath("/v1/channels/{}/huddle/token", channel_id);
  if (!path) return path.error();
  return Fetch(*this, ctx, "POST", *path, nullptr, ReadHuddleGrant);
}

Result<> Client::InviteToHuddle(const Context& ctx, std::string_view channel_id,
                                std::string_view user_id) const {
  auto path = ChannelPath("/v1/channels/{}/huddle/invite", channel_id);
  if (!path) return path.error();
  // The inner braces form one key and value pair, so the outer ones make an object such as
  // {"user_id":"u1"}. Dropping a pair of braces would change the shape of the JSON.
  OrderedJson body = {{"user_id", S(user_id)}};
  return Do(ctx, "POST", *path, &body, nullptr);
}

// Uploads one epoch's channel key, encrypted separately for each user and device. The epoch is
// sent once, beside the list, so envelopes of different epochs need separate calls.
Result<> Client::PutChannelKeyEnvelopes(const Context& ctx, std::string_view channel_id,
                                        int32_t epoch,
                                        const std::vector<KeyEnvelope>& envelopes) const {
  auto path = ChannelPath("/v1/channels/{}/keys", channel_id);
  if (!path) return path.error();
  // Starting from an explicit array means that no envelopes are sent as [] and not as null.
  OrderedJson list = OrderedJson::array();
  for (const auto& e : envelopes) {
    OrderedJson o = OrderedJson::object();
    o["user_id"] = e.UserID;
    o["device_id"] = e.DeviceID;
    o["encrypted_key"] = OB64(e.EncryptedKey);
    list.push_back(std::move(o));
  }
  OrderedJson body = OrderedJson::object();
  body["epoch"] = epoch;
  body["envelopes"] = std::move(list);
  return Do(ctx, "PUT", *path, &body, nullptr);
}

// Works in two steps: the reader collects each epoch with its key still as text, and the base64 is
// decoded once the fetch has succeeded. The order of the answer is kept.
Result<std::vector<EpochKey>> Client::GetChannelKeyEnvelopes(const Context& ctx,
                                                             std::string_view channel_id) const {
  auto path = ChannelPath("/v1/channels/{}/keys", channel_id);
  if (!path) return path.error();
  using Raw = std::vector<std::pair<int32_t, std::string>>;
  auto raw = Fetch(*this, ctx, "GET", *path, nullptr, [](json::Reader& r) {
    return ReadList<std::pair<int32_t, std::string>>(r, "envelopes", [](json::Reader& e) {
      return std::pair<int32_t, std::string>(e.Int32("epoch"), e.String("encrypted_key"));
    });
  });
  if (!raw) return raw.error();
  std::vector<EpochKey> out;
  for (const auto& [epoch, text] : static_cast<const Raw&>(*raw)) {
    // The field name is passed along for the error. A single key that does not decode fails the
    // whole call, so the caller never gets a partial list.
    auto key = dec(text, "encrypted_key");
    if (!key) return key.error();
    out.push_back(EpochKey{epoch, std::move(*key)});
  }
  return out;
}

// Returns the id of the new request, the value that the approve, reject, bundle and ack routes
// take as request_id.
Result<std::string> Client::RequestHistorySync(const Context& ctx, std::string_view channel_id,
                                               std::string_view since, int32_t limit) const {
  auto path = ChannelPath("/v1/channels/{}/history-sync", channel_id);
  if (!path) return path.error();
  OrderedJson body = OrderedJson::object();
  // An empty `since` and a limit of zero or less are left out instead of being sent as values.
  // With no `since` and a limit of 50 the body is {"limit":50}, and with neither it is still sent,
  // as {}.
  if (!since.empty()) body["since"] = S(since);
  if (limit > 0) body["limit"] = limit;
  return Fetch(*this, ctx, "POST", *path, &body,
               [](json::Reader& r) { return r.String("request_id"); });
}

// Reads the requests for one channel from the same path that RequestHistorySync posts to.
// ListOwnHistorySyncRequests reads a different record type.
Result<std::vector<HistorySyncRequest>> Client::ListHistorySyncRequests(
    const Context& ctx, std::string_view channel_id) const {
  auto path = ChannelPath("/v1/channels/{}/history-sync", channel_id);
  if (!path) return path.error();
  return Fetch(*this, ctx, "GET", *path, nullptr, [](json::Reader& r) {
    return ReadList<HistorySyncRequest>(r, "requests", ReadHistorySyncRequest);
  });
}

// Answers a request by uploading the encrypted history in chunks. Each chunk carries its own seq,
// which FetchHistorySyncBundle hands back with the data.
Result<> Client::ApproveHistorySync(const Context& ctx, std::string_view channel_id,
                                    std::string_view request_id,
                                    const std::vector<HistoryChunk>& chunks) const {
  auto path = RequestPath("/v1/channels/{}/history-sync/{}/approve", channel_id, request_id);
  if (!path) return path.error();
  OrderedJson list = OrderedJson::array();
  for (const auto& c : chunks) {
    OrderedJson o = OrderedJson::object();
    o["seq"] = c.Seq;
    o["signal_type"] = c.SignalType;
    // The ciphertext is binary, so it goes into the JSON as base64, which the fetching side
    // reverses.
    o["ciphertext"] = OB64(c.Ciphertext);
    o["message_count"] = c.MessageCount;
    list.push_back(std::move(o));
  }
  OrderedJson body = OrderedJson::object();
  body["chunks"] = std::move(list);
  return Do(ctx, "POST", *path, &body, nullptr);
}

Result<> Client::RejectHistorySync(const Context& ctx, std::string_view channel_id,
                                   std::string_view request_id) const {
  auto path = RequestPath("/v1/channels/{}/history-sync/{}/reject", channel_id, request_id);
  if (!path) return path.error();
  return Do(ctx, "POST", *path, nullptr, nullptr);
}

// The receiving end of ApproveHistorySync. The answer is first read into local raw structs and
// only then decoded, so that a bad chunk can be reported by its number.
Result<HistoryBundle> Client::FetchHistorySyncBundle(const Context& ctx,
                                                     std::string_view channel_id,
                                                     std::string_view request_id) const {
  auto path = RequestPath("/v1/channels/{}/history-sync/{}/bundle", channel_id, request_id);
  if (!path) return path.error();
  // Mirrors HistoryChunk, except that the ciphertext is still base64 text.
  struct RawChunk {
    int32_t seq = 0;
    int16_t signal_type = 0;
    std::string ciphertext;
    int32_t message_count = 0;
  };
  struct Answer {
    std::vector<RawChunk> chunks;
    std::string from_user_id;
    uint32_t from_device_id = 0;
    int16_t status = 0;  // read, not used
  };
  auto answer = Fetch(*this, ctx, "GET", *path, nullptr, [](json::Reader& r) {
    Answer a;
    a.chunks = ReadList<RawChunk>(r, "chunks", [](json::Reader& c) {
      // The values are matched to RawChunk's members by position, so the order of the reads must
      // follow the order of the declaration.
      return RawChunk{c.Int32("seq"), c.Int16("signal_type"), c.String("ciphertext"),
                      c.Int32("message_count")};
    });
    a.from_user_id = r.String("from_user_id");
    a.from_device_id = r.Uint32("from_device_id");
    a.status = r.Int16("status");
    return a;
  });
  if (!answer) return answer.error();
  HistoryBundle bundle;
  // The sender is a user together with a device, since both are needed to form the crypto address.
  bundle.From = crypto::Address{answer->from_user_id, answer->from_device_id};
  for (const auto& c : answer->chunks) {
    auto bytes = Base64Decode(c.ciphertext);
    // The first chunk that fails to decode ends the call, and the chunks already decoded are
    // dropped. For seq 4 the error starts with "chatapi: history chunk 4: ".
    if (!bytes) return Wrap(bytes.error(), "chatapi: history chunk %d: %w", c.seq);
    // Chunks stay in the order the server sent them. They are not sorted by seq or checked for
    // gaps here.
    bundle.Chunks.push_back(HistoryChunk{c.seq, c.signal_type, std::move(*bytes), c.message_count});
  }
  return bundle;
}

// Confirms chunks by their seq numbers, so a bundle can be acknowledged in parts. The result is
// the "remaining" number from the answer.
Result<int64_t> Client::AckHistorySyncBundle(const Context& ctx, std::string_view channel_id,
                                             std::string_view request_id,
                                             const std::vector<int32_t>& seqs) const {
  auto path = RequestPath("/v1/channels/{}/history-sync/{}/ack", channel_id, request_id);
  if (!path) return path.error();
  OrderedJson body = OrderedJson::object();
  body["seqs"] = seqs;
  return Fetch(*this, ctx, "POST", *path, &body,
               [](json::Reader& r) { return r.Int("remaining"); });
}

// No id goes into this route, so the path is a constant and the step that could fail before
// sending is absent.
Result<std::vector<OwnHistorySyncRequest>> Client::ListOwnHistorySyncRequests(
    const Context& ctx) const {
  return Fetch(*this, ctx, "GET", "/v1/history-sync/requests", nullptr, [](json::Reader& r) {
    return ReadList<OwnHistorySyncRequest>(r, "requests", ReadOwnHistorySyncRequest);
  });
}

}  // namespace vostrel::chatapi
