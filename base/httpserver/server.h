#pragma once
// The program's HTTP server: a Beast accept loop with one thread per connection, caps on the
// request's head and body, whole replies and event-stream replies, and a Context per request
// that ends when the client goes away or the server closes.
//
//   auto server = httpserver::Server::Start({}, [](const Context& ctx, const Request& req,
//                                                  ResponseWriter& w) {
//     w.Reply({.status = 200, .body = "hello\n"});
//   }).value();
//
// Beast stays in the .cc files; raw.h gives the loopback test servers the socket itself.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"

namespace vostrel {
class Event;
}  // namespace vostrel

namespace vostrel::httpserver {

// One request as received: method, raw target, headers (names in lower case, repeats joined by
// ", ") and the whole body.
struct Request {
  std::string method{};
  std::string target{};
  std::map<std::string, std::string> headers{};
  std::string body{};

  // The header's value, or empty.
  std::string Header(std::string_view name) const;
  // The target without its query.
  std::string Path() const;
};

// A whole reply.
struct Response {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::map<std::string, std::string> headers{};
  std::string body{};
};

// The plain-text error form: the text and a line feed, with X-Content-Type-Options: nosniff.
Response TextError(int status, std::string_view text);

// How a handler answers one request. A handler answers with Reply, or with StartEvents followed
// by events; a handler that answers nothing gets an empty 200. Writes fail (return false) once
// the client is gone.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  virtual bool Reply(const Response& r) = 0;

  // Starts a text/event-stream reply (no-cache, chunked, the connection closed after it).
  virtual bool StartEvents(int status, const std::map<std::string, std::string>& headers) = 0;
  // One event: a "data:" line per line of data, then a blank line (event names the event type
  // when not empty).
  virtual bool WriteEvent(std::string_view data, std::string_view event = {}) = 0;
  // Waits until done is set, writing a keep-alive comment each keep-alive interval of the
  // server's clock meanwhile. Fails with the context's error when ctx ends first, or with
  // ErrClientGone when a write fails.
  virtual Result<> WaitKeepingAlive(const Context& ctx, Event& done) = 0;
};

// The client closed the connection under a reply.
inline const Error ErrClientGone = Error::Sentinel("httpserver: client went away");

// ctx ends when the client closes its connection or the server closes. Runs on the
// connection's own thread, once per request.
using Handler = std::function<void(const Context& ctx, const Request& req, ResponseWriter& w)>;

struct Config {
  // The address to listen on; the port 0 picks a free one.
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  // Request head and body caps: a longer head gets 431, a longer body 413 (zero: the default).
  size_t max_header_bytes = 64 << 10;
  size_t max_body_bytes = 8 << 20;
  // The Server header of every reply.
  std::string server_name = "vostrel";
  // How often an event stream that waits writes a keep-alive comment (zero: 15 s).
  Duration keep_alive_interval{};
  // Times keep-alive comments (null: the real clock).
  Clock* clock = nullptr;
};

class Server {
 public:
  static Result<std::unique_ptr<Server>> Start(Config config, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops accepting, ends every request's context, shuts every connection down and joins every
  // thread. Idempotent. After it returns no handler runs.
  void Close();
  bool Closing() const;

  uint16_t Port() const;
  // "http://<host>:<port>".
  std::string URL() const;

  struct Impl;

 private:
  friend struct RawAccess;
  Server() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vostrel::httpserver
