/*
 * Sends JSON-RPC requests to one MCP server by HTTP POST and turns the answers into typed results
 * or errors. Tool calls, listings and pings pass through Send, which adds the session and replaces
 * a lost one, then SendOnce, which finds the answer to its own request, then Perform, which
 * handles refusals. Connect comes first, as it stores the session and version that later requests
 * carry. That state is guarded by mu_, which is released before a request goes out, while
 * connect_mu_ is held for a whole handshake and is taken before mu_.
 */
#include "mcp/client.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "mcp/sse.h"
#include "mcp/wire.h"

namespace vostrel::mcp {

using json::Json;

namespace {

// Stops reading an event stream once the answer is in.
const Error kGotAnswer = Error::Sentinel("mcp: answer read");

// For messages of kind kError only. The RPC error travels as the detail, so a caller can match
// ErrRemote and still read the code.
Error RemoteError(const Message& m) {
  return Error::WithDetail(
      m.error, Sprintf("mcp: error answer %d: %s", m.error.code, m.error.message), {ErrRemote});
}

// A view, not a copy: the string must outlive the request, including a second attempt in Perform.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::unique_ptr<Client> Client::New(ClientConfig config) {
  ClientConfig defaults;
  // Zero or negative limits mean the default. An empty client name brings in the default name and
  // version together.
  if (config.max_reply_bytes <= 0) config.max_reply_bytes = defaults.max_reply_bytes;
  if (config.max_line_bytes == 0) config.max_line_bytes = defaults.max_line_bytes;
  if (config.max_pages <= 0) config.max_pages = defaults.max_pages;
  if (config.client_info.name.empty()) config.client_info = defaults.client_info;
  return std::unique_ptr<Client>(new Client(std::move(config)));
}

// Sends nothing; only Close ends the session on the server.
Client::~Client() = default;

Result<http::HeaderList> Client::Headers(const Context& ctx, const std::string& session) const {
  http::HeaderList h = {{"Content-Type", "application/json"},
                        {"Accept", "application/json, text/event-stream"}};
  {
    std::lock_guard l(mu_);
    // Empty until a handshake has been accepted, so the initialize request itself goes out without
    // this header.
    if (!version_.empty()) h.emplace_back("MCP-Protocol-Version", version_);
  }
  if (!session.empty()) h.emplace_back("Mcp-Session-Id", session);
  // The hook runs last, so it sees the headers set above, and without mu_ held, so it may call
  // getters such as SessionID.
  if (config_.headers) VOSTREL_RETURN_IF_ERROR(config_.headers(ctx, h));
  return h;
}

Result<http::Response> Client::Perform(const Context& ctx, http::Request req,
                                       const std::string& session) {
  // At most two rounds: a 401 on attempt 0 that the hook takes back leads to attempt 1, whose
  // response is returned whatever its status. Transport failures are not retried.
  for (int attempt = 0;; ++attempt) {
    auto headers = Headers(ctx, session);
    if (!headers) return std::move(headers).error();
    req.headers = std::move(*headers);
    auto resp = http::Perform(ctx, req);
    if (!resp || attempt > 0 || (resp->status != 401 && resp->status != 403) || !config_.refused ||
        !config_.refused(ctx, resp->status)) {
      return resp;
    }
  }
}

Result<Message> Client::SendOnce(const Context& ctx, const std::string& session,
                                 std::string_view method, const Json& params,
                                 std::string* new_session) {
  // The counter is atomic, so parallel calls get different ids and each can recognise its own
  // answer.
  std::string id = std::to_string(next_id_++);
  std::string body = RequestText(id, method, params);
  std::optional<Message> answer;
  bool event_stream = false;
  int64_t seen = 0;
  EventStreamReader events(
      [&](const StreamEvent& ev) -> Result<> {
        // In an event stream an event without a name counts as "message"; other names are skipped.
        if (!ev.event.empty() && ev.event != "message") return Ok();
        auto m = ParseMessage(ev.data);
        if (!m) return Wrap(ErrProtocol, "%w: %w", m.error());
        // Requests and notifications of the server are not answered: this client offers no
        // capabilities.
        if ((m->kind == Message::Kind::kResponse || m->kind == Message::Kind::kError) &&
            m->id == id) {
          // An error from the sink is the way to end the transfer early. It surfaces as
          // body_error, which is why the answer is looked at first below.
          answer = std::move(*m);
          return kGotAnswer;  // stop reading: the rest of the stream is not ours
        }
        return Ok();
      },
      config_.max_line_bytes);
  std::string json_body;
  http::Request req{.method = "POST",
                    .url = config_.url,
                    .body = Bytes(body),
                    .success_limit = config_.max_reply_bytes,
                    .error_limit = 4096};
  req.on_headers = [&](const http::HeaderList& headers) {
    for (const auto& [k, v] : headers) {
      // Must be settled before the first chunk reaches the sink. The prefix match also accepts
      // parameters, as in "text/event-stream; charset=utf-8".
      if (k == "content-type") event_stream = v.starts_with("text/event-stream");
    }
  };
  req.sink = [&](std::string_view chunk) -> Result<> {
    seen += static_cast<int64_t>(chunk.size());
    // Counts raw bytes in both formats, so a stream of unrelated events runs into the cap too.
    // With the default of 32 << 20, exactly 33554432 bytes pass and one more fails.
    if (seen > config_.max_reply_bytes) return http::BodyTooLarge(config_.max_reply_bytes);
    if (event_stream) return events.Feed(chunk);
    json_body.append(chunk);
    return Ok();
  };
  auto resp = Perform(ctx, req, session);
  if (!resp) {
    // Only tools/call is called off on the server. The failing call returns after this notice,
    // which has five seconds at most. The id came from to_string on an int64_t, so stoll can read
    // it back.
    if (ctx.Done() && method == "tools/call") {
      // Tell the server the call is off, on a context of its own: the caller's has ended.
      auto [notify_ctx, cancel] = WithTimeout(WithoutCancel(ctx), Seconds(5));
      (void)Notify(notify_ctx, "notifications/cancelled",
                   Json{{"requestId", std::stoll(id)}, {"reason", "the caller gave up"}});
      cancel();
    }
    return Wrap(resp.error(), "mcp: %s: %w", method);
  }
  if (resp->status < 200 || resp->status > 299) {
    // Send looks for this detail to tell a 404 from other failures.
    return Error::WithDetail(StatusError{resp->status, resp->body},
                             Sprintf("mcp: %s: status %d", method, resp->status), {ErrStatus});
  }
  // Only Initialize asks for the session id; other callers pass null.
  if (new_session) *new_session = resp->Header("mcp-session-id");
  if (answer) return std::move(*answer);
  if (resp->body_error && !Is(*resp->body_error, kGotAnswer)) {
    return Wrap(*resp->body_error, "mcp: %s: read the answer: %w", method);
  }
  if (event_stream) return Wrap(ErrProtocol, "%w: %s: the stream ended without an answer", method);
  // A plain JSON reply must be the answer itself. A notification or a foreign id, which the stream
  // reader would skip, is an error here.
  auto m = ParseMessage(json_body);
  if (!m) return Wrap(ErrProtocol, "%w: %s: %w", method, m.error());
  if ((m->kind != Message::Kind::kResponse && m->kind != Message::Kind::kError) || m->id != id) {
    return Wrap(ErrProtocol, "%w: %s: the answer is not to this request", method);
  }
  return std::move(*m);
}

// A notification has no id and gets no answer, so any 2xx status is success and the body is
// ignored. Must be called without mu_, which SessionID and Headers lock.
Result<> Client::Notify(const Context& ctx, std::string_view method, const Json& params) {
  std::string session = SessionID();
  std::string body = NotificationText(method, params);
  auto resp = Perform(ctx,
                      {.method = "POST",
                       .url = config_.url,
                       .body = Bytes(body),
                       .success_limit = 4096,
                       .error_limit = 4096},
                      session);
  if (!resp) return Wrap(resp.error(), "mcp: %s: %w", method);
  if (resp->status < 200 || resp->status > 299) {
    return Error::WithDetail(StatusError{resp->status, resp->body},
                             Sprintf("mcp: %s: status %d", method, resp->status), {ErrStatus});
  }
  return Ok();
}

// The caller holds connect_mu_. Clearing the session and version first keeps old values out of the
// handshake, and they stay empty if it fails before the new ones are stored.
Result<> Client::Initialize(const Context& ctx) {
  {
    std::lock_guard l(mu_);
    if (closed_) return ErrClientClosed;
    session_.clear();
    version_.clear();
  }
  Json params = {{"protocolVersion", kProtocolVersions[0]},
                 {"capabilities", Json::object()},
                 {"clientInfo",
                  {{"name", config_.client_info.name}, {"version", config_.client_info.version}}}};
  std::string session;
  auto m = SendOnce(ctx, "", "initialize", params, &session);
  if (!m) return std::move(m).error();
  if (m->kind == Message::Kind::kError) return RemoteError(*m);
  json::Reader r(*m->result);
  std::string version = r.String("protocolVersion");
  std::string instructions = r.String("instructions");
  const Json& info = r.Raw("serverInfo");
  VOSTREL_RETURN_IF_ERROR(r.Err());
  // The server may choose another version than the one offered; it is checked before anything is
  // stored.
  if (!SupportedVersion(version)) return Wrap(ErrUnsupportedVersion, "%w %q", version);
  Implementation server;
  // A serverInfo that is not an object leaves the name and version empty, and errors inside it are
  // not checked, so it cannot fail the handshake.
  if (info.is_object()) {
    json::Reader ir(info);
    server.name = ir.String("name");
    server.version = ir.String("version");
  }
  {
    // Stored before the notification, which already has to carry the new session and version.
    std::lock_guard l(mu_);
    session_ = session;
    version_ = version;
    server_info_ = server;
    instructions_ = instructions;
  }
  return Notify(ctx, "notifications/initialized", nullptr);
}

Result<> Client::Connect(const Context& ctx) {
  std::lock_guard c(connect_mu_);
  return Initialize(ctx);
}

Result<Message> Client::Send(const Context& ctx, std::string_view method, const Json& params) {
  std::string session;
  {
    std::lock_guard l(mu_);
    if (closed_) return ErrClientClosed;
    session = session_;
  }
  auto m = SendOnce(ctx, session, method, params, nullptr);
  const StatusError* st = m ? nullptr : As<StatusError>(m.error());
  // Without a session a 404 cannot mean a lost one, so it is returned as it is.
  if (m || session.empty() || !st || st->status != 404) return m;
  // The server forgot the session: open a new one (unless a parallel call already did) and try
  // once more.
  {
    std::lock_guard c(connect_mu_);
    // Say two calls under session A both get 404. The first to lock opens session B; the second
    // then finds B instead of A and skips the handshake.
    if (SessionID() == session) VOSTREL_RETURN_IF_ERROR(Initialize(ctx));
  }
  // Sent under a new request id, and its outcome is final, even another 404.
  return SendOnce(ctx, SessionID(), method, params, nullptr);
}

Result<Json> Client::Call(const Context& ctx, std::string_view method, const Json& params) {
  auto m = Send(ctx, method, params);
  if (!m) return std::move(m).error();
  if (m->kind == Message::Kind::kError) return RemoteError(*m);
  return *m->result;
}

Result<std::vector<ToolInfo>> Client::ListTools(const Context& ctx) {
  std::vector<ToolInfo> tools;
  std::string cursor;
  // Bounds a server that keeps handing out cursors. With the default of 20, a cursor on the
  // twentieth page gives ErrTooManyPages and the tools read so far are dropped.
  for (int page = 0; page < config_.max_pages; ++page) {
    Json params = Json::object();
    if (!cursor.empty()) params["cursor"] = cursor;
    auto result = Call(ctx, "tools/list", params);
    if (!result) return std::move(result).error();
    json::Reader r(*result);
    auto items = r.Array("tools");
    cursor = r.String("nextCursor");
    if (auto e = r.Err(); !e) return Wrap(ErrProtocol, "%w: tools/list: %w", e.error());
    for (const auto& item : items) {
      auto t = ToolFromJson(item);
      if (!t) return Wrap(ErrProtocol, "%w: tools/list: %w", t.error());
      tools.push_back(std::move(*t));
    }
    if (cursor.empty()) return tools;
  }
  return Wrap(ErrTooManyPages, "%w (over %d)", config_.max_pages);
}

Result<CallResult> Client::CallTool(const Context& ctx, std::string_view name,
                                    std::string_view args) {
  Json params = {{"name", name}};
  if (!args.empty()) {
    // Parsed before sending, so malformed arguments never reach the server. With empty text the
    // "arguments" key is left out altogether.
    auto parsed = json::Parse(args);
    if (!parsed) return Wrap(parsed.error(), "mcp: tools/call %s: arguments: %w", name);
    params["arguments"] = std::move(*parsed);
  }
  auto m = Send(ctx, "tools/call", params);
  if (!m) return Wrap(m.error(), "mcp: tools/call %s: %w", name);
  if (m->kind == Message::Kind::kError) return RemoteError(*m);
  auto r = CallResultFromJson(*m->result);
  if (!r) return Wrap(ErrProtocol, "%w: tools/call %s: %w", name, r.error());
  return r;
}

Result<> Client::Ping(const Context& ctx) {
  auto r = Call(ctx, "ping", Json::object());
  if (!r) return std::move(r).error();
  return Ok();
}

void Client::Close(const Context& ctx) {
  std::string session;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    // Flag and session change under one lock, so only one of several parallel callers sends the
    // DELETE. version_ stays, and its header goes out with that request.
    closed_ = true;
    session = session_;
    session_.clear();
  }
  if (session.empty()) return;
  auto resp = Perform(
      ctx, {.method = "DELETE", .url = config_.url, .success_limit = 4096, .error_limit = 4096},
      session);
  (void)resp;  // the server forgets idle sessions by itself
}

std::string Client::SessionID() const {
  // Returns a copy, because a reference would be read after the lock is gone.
  std::lock_guard l(mu_);
  return session_;
}

std::string Client::ProtocolVersion() const {
  std::lock_guard l(mu_);
  return version_;
}

Implementation Client::ServerInfo() const {
  // Unlike the session and version, this and the instructions keep their last values through a
  // failed reconnect.
  std::lock_guard l(mu_);
  return server_info_;
}

std::string Client::Instructions() const {
  std::lock_guard l(mu_);
  return instructions_;
}

}  // namespace vostrel::mcp
