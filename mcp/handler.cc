/*
 * Serves MCP over HTTP by tying each request to a session and passing its message to that
 * session's server. Serve runs the guard, drops idle sessions and then handles POST and DELETE; an
 * initialize message opens a session, and other messages must name one opened under the same
 * token. Running calls are listed in their session, so that a later notification or a DELETE can
 * cancel them from another request. The handler's mu_ protects the session table and each session
 * has its own mutex; where both are held, mu_ is taken first.
 */
#include "mcp/handler.h"

#include <nlohmann/json.hpp>
#include <thread>

#include "base/encoding.h"
#include "base/format.h"
#include "base/random.h"
#include "base/sync.h"
#include "base/text.h"
#include "mcp/jsonrpc.h"

namespace vostrel::mcp {

using httpserver::Request;
using httpserver::Response;
using httpserver::ResponseWriter;
using json::Json;

namespace {

constexpr Duration kDefaultIdle = Seconds(30 * 60);

// The casts to unsigned char are needed because isspace is undefined for negative char values.
std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

Response JsonReply(int status, std::string body) {
  return Response{.status = status, .content_type = "application/json", .body = std::move(body)};
}

Response RpcError(int status, int code, std::string_view message) {
  return JsonReply(status, ErrorText("", code, message));
}

}  // namespace

std::string Bearer(const Request& req) {
  std::string value = req.Header("authorization");
  // Repeats are joined by ", ": the first value is the one before the first comma.
  if (auto comma = value.find(", "); comma != std::string::npos) value.resize(comma);
  std::string_view v = value;
  // Seven is the length of the prefix with its space. For "Bearer a, Bearer b" the value has been
  // cut to "Bearer a" by now, which leaves "a".
  if (v.size() >= 7 && v.starts_with("Bearer ")) v.remove_prefix(7);
  return Trim(v);
}

// The id, token, server and version are set before the session enters the table and do not change,
// so they are read without mu. Requests hold a shared_ptr, so a session removed from the table
// lives on until they finish.
struct StreamableHandler::Session {
  std::string id;
  std::string token;
  std::shared_ptr<Server> server;
  std::string version;
  std::mutex mu;
  TimePoint last_used;                          // guarded by mu
  int active = 0;                               // guarded by mu; requests running now
  std::map<std::string, CancelFunc> in_flight;  // guarded by mu; call id -> its cancel
};

StreamableHandler::StreamableHandler(HandlerConfig config) : config_(std::move(config)) {
  if (config_.idle_timeout <= Duration::zero()) config_.idle_timeout = kDefaultIdle;
  // The clock is not owned and must outlive the handler.
  if (!config_.clock) config_.clock = &RealClock();
}

StreamableHandler::~StreamableHandler() = default;

httpserver::Handler StreamableHandler::AsHandler() {
  // The returned function holds this, so the handler must outlive whatever calls it.
  return [this](const Context& ctx, const Request& req, ResponseWriter& w) { Serve(ctx, req, w); };
}

size_t StreamableHandler::Sessions() {
  Sweep();
  std::lock_guard l(mu_);
  return sessions_.size();
}

void StreamableHandler::Sweep() {
  TimePoint now = config_.clock->Now();
  // Declared before the lock and so destroyed after it, which means that a last reference is given
  // up with mu_ free.
  std::vector<std::shared_ptr<Session>> dropped;  // released outside the lock
  std::lock_guard l(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    bool idle;
    {
      std::lock_guard sl(it->second->mu);
      // A running request keeps its session, however long it takes. The comparison is strict: with
      // a limit of 60 seconds, exactly 60 idle seconds still keep it.
      idle = it->second->active == 0 && now - it->second->last_used > config_.idle_timeout;
    }
    if (idle) {
      dropped.push_back(std::move(it->second));
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

std::shared_ptr<StreamableHandler::Session> StreamableHandler::Find(const std::string& id,
                                                                    const std::string& token) {
  std::lock_guard l(mu_);
  auto it = sessions_.find(id);
  // A wrong token looks the same as an unknown id, so callers answer both with 404.
  if (it == sessions_.end() || it->second->token != token) return nullptr;
  return it->second;
}

void StreamableHandler::Serve(const Context& ctx, const Request& req, ResponseWriter& w) {
  if (config_.guard && config_.guard(req, w)) return;
  Sweep();
  if (req.method == "POST") return Post(ctx, req, w);
  if (req.method == "DELETE") {
    std::string id = req.Header("mcp-session-id");
    if (id.empty()) {
      w.Reply(RpcError(400, kInvalidRequest, "Bad Request: Mcp-Session-Id header is required"));
      return;
    }
    std::shared_ptr<Session> gone;
    {
      std::lock_guard l(mu_);
      auto it = sessions_.find(id);
      if (it != sessions_.end() && it->second->token == Bearer(req)) {
        gone = std::move(it->second);
        sessions_.erase(it);
      }
    }
    if (!gone) {
      w.Reply(RpcError(404, kInvalidRequest, "Session not found"));
      return;
    }
    std::map<std::string, CancelFunc> calls;
    {
      std::lock_guard sl(gone->mu);
      // The calls are taken out under the lock but cancelled after it is released. A request that
      // later erases its own id finds the map empty, which does no harm.
      calls.swap(gone->in_flight);
    }
    for (auto& [call_id, cancel] : calls) cancel();
    w.Reply(Response{.status = 200, .content_type = "application/json"});
    return;
  }
  Response r = RpcError(405, kInvalidRequest, "Method not allowed.");
  // HTTP requires a 405 to list the methods that are allowed.
  r.headers["Allow"] = "POST, DELETE";
  w.Reply(r);
}

void StreamableHandler::Post(const Context& ctx, const Request& req, ResponseWriter& w) {
  auto msg = ParseMessage(req.body);
  if (!msg) {
    // Parsed again only to tell the two failures apart: "{" is not JSON at all, while a batch is
    // valid JSON but not a single message.
    bool syntax = !json::Parse(req.body);
    w.Reply(RpcError(400, syntax ? kParseError : kInvalidRequest,
                     syntax ? "Parse error" : msg.error().Text()));
    return;
  }
  std::string token = Bearer(req);
  if (msg->method == "initialize") {
    if (!msg->IsRequest()) {
      w.Reply(RpcError(400, kInvalidRequest, "initialize must be a request"));
      return;
    }
    std::shared_ptr<Server> server = config_.server_for ? config_.server_for(token) : nullptr;
    if (!server) {
      w.Reply(RpcError(403, kInvalidRequest, "no server for this token"));
      return;
    }
    auto s = std::make_shared<Session>();
    // Sixteen random bytes give an id of 32 hex digits.
    s->id = HexEncode(SystemRandom().Bytes(16));
    s->token = token;
    s->server = server;
    s->version = Server::NegotiateVersion(*msg);
    s->last_used = config_.clock->Now();
    {
      std::lock_guard l(mu_);
      sessions_[s->id] = s;
    }
    Response r = JsonReply(200, server->Answer(ctx, *msg));
    r.headers["Mcp-Session-Id"] = s->id;
    w.Reply(r);
    return;
  }
  std::string id = req.Header("mcp-session-id");
  if (id.empty()) {
    w.Reply(RpcError(400, kInvalidRequest, "Bad Request: Mcp-Session-Id header is required"));
    return;
  }
  std::shared_ptr<Session> s = Find(id, token);
  if (!s) {
    w.Reply(RpcError(404, kInvalidRequest, "Session not found"));
    return;
  }
  std::string version = req.Header("mcp-protocol-version");
  // A missing header is accepted; one that is sent must name a supported version.
  if (!version.empty() && !SupportedVersion(version)) {
    w.Reply(RpcError(400, kInvalidRequest,
                     Sprintf("Bad Request: Unsupported protocol version %q", version)));
    return;
  }
  {
    std::lock_guard sl(s->mu);
    // From here on, each path must reach done_with_session, or the count stays above 0 and the
    // session would not expire.
    ++s->active;
  }
  auto done_with_session = [&] {
    std::lock_guard sl(s->mu);
    --s->active;
    // Idle time is counted from the end of a request, not from its start.
    s->last_used = config_.clock->Now();
  };

  if (!msg->IsRequest()) {
    // Notifications and answers to requests we never send.
    if (msg->method == "notifications/cancelled" && msg->params && msg->params->is_object()) {
      auto rid = msg->params->find("requestId");
      CancelFunc cancel;
      if (rid != msg->params->end() && (rid->is_string() || rid->is_number_integer())) {
        std::lock_guard sl(s->mu);
        // The id is dumped to JSON text to match the keys, which are message ids in that form: the
        // string w1 is stored with its quotes. An unknown id is ignored and still gets 202.
        auto it = s->in_flight.find(json::Dump(*rid));
        if (it != s->in_flight.end()) cancel = it->second;
      }
      if (cancel) cancel();
    }
    done_with_session();
    w.Reply(Response{.status = 202, .content_type = "application/json"});
    return;
  }

  auto [call_ctx, cancel] = WithCancel(ctx);
  {
    std::lock_guard sl(s->mu);
    // Registered before the call starts, so that a cancellation can find it from the first moment.
    s->in_flight[msg->id] = cancel;
  }
  bool stream = msg->method == "tools/call" && !config_.json_response;
  if (!stream) {
    std::string answer = s->server->Answer(call_ctx, *msg);
    w.Reply(JsonReply(200, std::move(answer)));
  } else {
    // Sends status 200 before the outcome is known, so an error of the call has to travel inside
    // the event.
    w.StartEvents(200, {{"Mcp-Session-Id", s->id}});
    Event done;
    std::string answer;
    // The call runs on its own thread so that this one can keep the connection alive meanwhile.
    std::thread call([&, c = call_ctx] {
      answer = s->server->Answer(c, *msg);
      done.Set();
    });
    // The call's context ends when the client leaves (ctx) or cancels (call_ctx).
    auto waited = w.WaitKeepingAlive(call_ctx, done);
    if (!waited) cancel();
    // The thread writes answer and done by reference, so it must end before answer is read or
    // either goes out of scope, even after a cancellation.
    call.join();
    // A cancelled call gets no answer in the stream (the caller has stopped waiting for one).
    if (waited && !call_ctx.Done()) w.WriteEvent(answer, "message");
  }
  {
    std::lock_guard sl(s->mu);
    s->in_flight.erase(msg->id);
  }
  cancel();
  done_with_session();
}

}  // namespace vostrel::mcp
