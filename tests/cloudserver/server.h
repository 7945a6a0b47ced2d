#pragma once
// A fake Nimbrel platform on 127.0.0.1 (ephemeral port). It records every request and answers
// from what the test set up for the request's route; a request that nothing answers fails the
// running test and gets a 599.
//
//   auto server = cloudserver::Server::Start().value();
//   server->Script("GET /v1/.../computer/display", {.body = R"({"width":1,"height":2})"});
//   server->Handle("POST /v1/.../computer/{action}", [](const cloudserver::Call& c) { ... });
//   server->Stream("GET /v1/.../logs", {.lines = {"data: a", ""}, .stall = true});
//   server->Requests();
//
// It also holds presigned object storage on the same port: PresignedURL(key) is the URL a presign
// route hands out, and a PUT to it stores the bytes (answering 200 with an ETag) unless a reply
// scripted with ScriptStorage for that key comes first.
//
// A WebSocket upgrade on any path is a service shell: Shell(script) says what it plays, and
// ShellSessions() gives each session's handshake, every message the client sent and its close
// frame.
//
// Routes are "METHOD /pattern" where a {name} matches one path segment (percent-decoded into
// Call::params). The first route set up that matches a request serves it: first its scripted
// replies, one per request, then its handler or stream, if any.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "tests/httpkit/httpkit.h"

namespace vostrel::cloudserver {

using httpkit::RecordedRequest;
using httpkit::Response;

struct Call {
  const RecordedRequest& request;
  std::map<std::string, std::string> params;
  const std::string& Param(const std::string& name) const;
};

using Handler = std::function<Response(const Call&)>;

// An event stream: status 200, content type text/event-stream, each line followed by "\n" (or
// by `ending`), each sent as its own chunk. With `stall` the stream then stays open, sending
// nothing, until ReleaseStalls, Stop, or the client leaves (see WaitForStreamLeft).
struct EventStream {
  std::vector<std::string> lines{};
  std::string ending = "\n";
  bool stall = false;
};

// The route under which storage PUTs are recorded.
inline constexpr char kStorageRoute[] = "PUT /storage/{key}";
// The signature every presigned URL carries.
inline constexpr char kStorageSignature[] = "5f1e2d3c4b5a69788796a5b4c3d2e1f0deadbeefcafe0123";

// One step of a shell session's script, played in order.
struct ShellStep {
  enum class Kind {
    kSendText,    // send `data` as a text message
    kSendBinary,  // send `data` as a binary message
    kAwaitText,   // read until a text message equal to `data` arrives
    kAwaitBytes,  // read until `bytes` bytes of binary messages have arrived in all
    kClose,       // close with `code` (and `data` as the reason), then end
  };
  Kind kind = Kind::kSendText;
  std::string data{};
  size_t bytes = 0;
  uint16_t code = 1000;
};

// What a shell session plays. After the steps (unless one closed) the session reads until the
// client closes or the connection ends. With `echo` every binary message read is sent back.
struct ShellScript {
  std::vector<ShellStep> steps{};
  bool echo = false;
};

struct ShellFrame {
  bool text = false;
  std::string data{};
  bool operator==(const ShellFrame&) const = default;
};

// One shell session as the server saw it.
struct ShellSession {
  RecordedRequest handshake{};
  std::vector<ShellFrame> frames{};  // every message from the client, in order
  // The status of the client's close frame, when one came (its answer to ours included).
  std::optional<uint16_t> close_code{};
};

class Server {
 public:
  static Result<std::unique_ptr<Server>> Start();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Stop();
  std::string URL() const;

  // The next `times` requests of the route get this reply.
  void Script(const std::string& route, Response reply, int times = 1);
  // Every further request of the route is answered by the handler (on a server thread).
  void Handle(const std::string& route, Handler handler);
  // Every further request of the route gets this stream.
  void Stream(const std::string& route, EventStream stream);
  // The next request of the route is sent on to `location` with this status.
  void Redirect(const std::string& route, const std::string& location, int status = 307);
  // Ends every stalled stream.
  void ReleaseStalls();
  // Blocks until a stream has stalled; false after about 10 s without one.
  bool WaitForStall();
  // Blocks until the client of a stream has closed its connection before the stream ended; false
  // after about 10 s without that.
  bool WaitForStreamLeft();

  // The presigned URL of an object key in the server's storage (the key escaped as one path
  // segment, the query carrying kStorageSignature).
  std::string PresignedURL(const std::string& key) const;
  // The next `times` PUTs of the key get this reply instead of being stored; times < 0: every
  // PUT.
  void ScriptStorage(const std::string& key, Response reply, int times = 1);
  // The bytes stored under a key, or nothing.
  std::optional<std::string> Object(const std::string& key) const;

  // Every further shell session plays this script (by default: read until the client closes).
  void Shell(ShellScript script);
  // The shell sessions that have ended.
  std::vector<ShellSession> ShellSessions() const;
  // Blocks until n shell sessions have ended; false after about 10 s.
  bool WaitShellSessions(size_t n) const;

  std::vector<RecordedRequest> Requests() const;
  // The last request of a route, or nothing.
  std::optional<RecordedRequest> Last(const std::string& route) const;
  void ClearRequests();

  struct Impl;

 private:
  Server() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vostrel::cloudserver
