#pragma once
// An MCP client over streamable HTTP: initialize, tools/list (following nextCursor), tools/call,
// answers as JSON or as an event stream, DELETE on close. No GET stream is opened. Calls may run
// in parallel from any number of threads, each with its own Context.
//
// A request of a session that the server answers with 404 has lost its session: the client
// opens a new one and sends the request once more.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/http/http.h"
#include "base/result.h"
#include "mcp/jsonrpc.h"
#include "mcp/types.h"

namespace vostrel::mcp {

// The server answered with an HTTP status other than success; the detail is StatusError.
inline const Error ErrStatus = Error::Sentinel("mcp: refused");
// The server chose a protocol version we do not speak.
inline const Error ErrUnsupportedVersion = Error::Sentinel("mcp: unsupported protocol version");
// The answer was not what the protocol promises (no answer in a stream, a broken message).
inline const Error ErrProtocol = Error::Sentinel("mcp: protocol error");
// The server answered with a JSON-RPC error; the detail is RPCError.
inline const Error ErrRemote = Error::Sentinel("mcp: error answer");
// The tool listing went on past the page limit.
inline const Error ErrTooManyPages = Error::Sentinel("mcp: too many tool pages");
// The client was closed.
inline const Error ErrClientClosed = Error::Sentinel("mcp: client closed");

struct StatusError {
  int status = 0;
  std::string body;  // the start of the reply's body
};

struct ClientConfig {
  std::string url{};
  Implementation client_info{.name = "vostrel", .version = "0.1.0"};
  // Adds headers (such as Authorization) to every request; runs on the requesting thread with
  // the request's context. An error fails the request.
  std::function<Result<>(const Context& ctx, http::HeaderList& headers)> headers{};
  // Called when a request is refused with 401 or 403; returning true sends it once more (with
  // headers from a new call of the hook above). A second refusal is the answer.
  std::function<bool(const Context& ctx, int status)> refused{};
  // Caps: the bytes of one reply, and of one event-stream line.
  int64_t max_reply_bytes = 32 << 20;
  size_t max_line_bytes = 1 << 20;
  // The most tools/list pages read.
  int max_pages = 20;
};

class Client {
 public:
  static std::unique_ptr<Client> New(ClientConfig config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Opens the session (initialize, then notifications/initialized).
  Result<> Connect(const Context& ctx);
  // Every tool, following nextCursor.
  Result<std::vector<ToolInfo>> ListTools(const Context& ctx);
  // Calls a tool with arguments as JSON text (empty: none). A tool's own failure is a result
  // with is_error set, not an error.
  Result<CallResult> CallTool(const Context& ctx, std::string_view name, std::string_view args);
  Result<> Ping(const Context& ctx);
  // Ends the session with DELETE (a failure is not reported). Idempotent; later calls fail with
  // ErrClientClosed.
  void Close(const Context& ctx);

  std::string SessionID() const;
  std::string ProtocolVersion() const;
  Implementation ServerInfo() const;
  std::string Instructions() const;

 private:
  explicit Client(ClientConfig config) : config_(std::move(config)) {}
  struct Exchange;
  // Sends one request and returns the message that answers it (a result or an error).
  Result<Message> Send(const Context& ctx, std::string_view method, const json::Json& params);
  Result<Message> SendOnce(const Context& ctx, const std::string& session, std::string_view method,
                           const json::Json& params, std::string* new_session);
  Result<> Notify(const Context& ctx, std::string_view method, const json::Json& params);
  Result<> Initialize(const Context& ctx);
  Result<json::Json> Call(const Context& ctx, std::string_view method, const json::Json& params);
  Result<http::HeaderList> Headers(const Context& ctx, const std::string& session) const;
  // Performs req with fresh headers, once more after a refusal that the refused hook takes back.
  Result<http::Response> Perform(const Context& ctx, http::Request req, const std::string& session);

  ClientConfig config_;
  std::atomic<int64_t> next_id_{1};
  std::mutex connect_mu_;  // held while a session is being opened (serialises reconnects)
  mutable std::mutex mu_;
  std::string session_;         // guarded by mu_
  std::string version_;         // guarded by mu_
  Implementation server_info_;  // guarded by mu_
  std::string instructions_;    // guarded by mu_
  bool closed_ = false;         // guarded by mu_
};

}  // namespace vostrel::mcp
