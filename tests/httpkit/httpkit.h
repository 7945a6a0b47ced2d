#pragma once
// The pieces every loopback test server of the project shares, without Beast in sight: recorded
// requests, route patterns, query parsing and the listener that runs the accept loop.
//
//   auto listener = httpkit::Listener::Start([&](httpkit::Exchange& ex) {
//     ex.Reply({.status = 200, .body = "{}"});
//   }).value();
//
// The handler runs on the connection's own thread, once per request; exchange.h (Beast) gives
// it the request, the socket and the ways to answer.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vostrel::httpkit {

// One request as a server received it.
struct RecordedRequest {
  std::string method{};
  std::string target{};  // the raw request target, path and query as sent
  std::string route{};   // the matched route ("POST /v1/keys"), empty when none matched
  std::map<std::string, std::string> headers{};  // names in lower case; repeats joined by ", "
  std::string body{};

  // The header's value, or empty.
  std::string Header(std::string_view name) const;
  // The target without its query.
  std::string Path() const;
  // The query after "?", or empty.
  std::string RawQuery() const;
};

// A whole reply.
struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body{};
  std::map<std::string, std::string> headers{};
};

std::string Lower(std::string_view s);

// Percent-decodes; false on a malformed escape.
bool Unescape(std::string_view in, std::string* out, bool plus_is_space);

// Matches a raw (escaped) path against a pattern such as "/v1/channels/{ch}/join": a {name}
// matches one non-empty path segment and is stored percent-decoded in params.
bool MatchPattern(std::string_view pattern, std::string_view path,
                  std::map<std::string, std::string>* params);

// "a=1&b=x+y" -> {a: 1, b: "x y"}; a later repeat wins.
std::map<std::string, std::string> ParseQuery(std::string_view query);

class Exchange;

struct ListenerConfig {
  // The Server header of every whole reply.
  std::string server_name = "vostrel-test-server";
};

class Listener {
 public:
  using Handler = std::function<void(Exchange&)>;

  // Listens on 127.0.0.1 on an ephemeral port; every request goes to handler.
  static Result<std::unique_ptr<Listener>> Start(Handler handler, ListenerConfig config = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Stops accepting, shuts every connection down and joins every thread. Idempotent. Handlers
  // that wait for something must be released by their owner first (or watch Stopping()).
  void Stop();
  bool Stopping() const;

  uint16_t Port() const;
  // "http://127.0.0.1:<port>".
  std::string URL() const;

  struct Impl;

 private:
  Listener() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vostrel::httpkit
