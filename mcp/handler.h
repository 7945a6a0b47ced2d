#pragma once
// Serves MCP servers over streamable HTTP. An MCP session is opened by initialize, keyed by the
// id the handler gives it and by the bearer token of the request that opened it, and bound to
// the server that a caller's function picks for that token. Every later request of the session
// must carry both the id and the same token. Sessions idle for longer than the idle time-out
// end.
//
// Answers: initialize, ping, tools/list, tools/call (as JSON, or as an event stream with
// keep-alive comments while the tool runs), notifications/cancelled (ends the call it names),
// DELETE (ends the session). No GET stream (405). A request without a session id gets 400, one
// whose session is unknown (or belongs to another token) 404.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/httpserver/server.h"
#include "mcp/server.h"

namespace vostrel::mcp {

// The request's bearer token: the first Authorization value without a leading "Bearer " (exactly
// so: capital B, one blank), trimmed of white space; empty when there is none.
std::string Bearer(const httpserver::Request& req);

struct HandlerConfig {
  // The server a new session with this token talks to; null refuses the session (403).
  std::function<std::shared_ptr<Server>(const std::string& token)> server_for{};
  // Runs before anything else; returns true when it answered the request itself (refused it).
  std::function<bool(const httpserver::Request&, httpserver::ResponseWriter&)> guard{};
  // Sessions unused for this long end (zero: 30 minutes).
  Duration idle_timeout{};
  // Answer tools/call with JSON instead of an event stream.
  bool json_response = false;
  // Reads the time for idle expiry (null: the real clock).
  Clock* clock = nullptr;
};

class StreamableHandler {
 public:
  explicit StreamableHandler(HandlerConfig config);
  ~StreamableHandler();
  StreamableHandler(const StreamableHandler&) = delete;
  StreamableHandler& operator=(const StreamableHandler&) = delete;

  void Serve(const Context& ctx, const httpserver::Request& req, httpserver::ResponseWriter& w);
  // Serve as an httpserver::Handler; this handler must outlive the server that uses it.
  httpserver::Handler AsHandler();

  // Live sessions (after dropping the idle ones).
  size_t Sessions();

  struct Session;

 private:
  void Post(const Context& ctx, const httpserver::Request& req, httpserver::ResponseWriter& w);
  std::shared_ptr<Session> Find(const std::string& id, const std::string& token);
  void Sweep();

  HandlerConfig config_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;  // guarded by mu_
};

}  // namespace vostrel::mcp
