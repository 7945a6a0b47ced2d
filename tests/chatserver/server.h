#pragma once
// The project's test chat server: a real HTTP server on 127.0.0.1 on an ephemeral port, serving
// the chat API under /v1/, the WebSocket endpoint /v1/ws and presigned object storage under
// /objects/, all on one port, with in-memory state.
//
// Using it in a test:
//   auto server = chatserver::Server::Start().value();
//   auto alice = server->SeedUser("alice@example.com");           // seed data
//   server->With([&](chatserver::State& s) { ... });               // read or change state
//   server->MailedCode("alice@example.com");                       // the sign-in code "mailed"
//   server->FailNext("POST /v1/keys", 2, 503, R"({"error":"busy"})");  // script refusals
//   server->Requests();                                            // what the client sent
//
// Extending it:
//   - A new route: write its handler in a routes_<area>.cc file (or an existing one) and add a
//     Route{method, pattern, auth, handler} in that file's Add<Area>Routes; a new file also gets
//     its Add function declared in routes.h, called from AllRoutes() in routes.cc and listed in
//     CMakeLists.txt. Patterns are "/v1/channels/{ch}/join": a {name} matches one path segment,
//     percent-decoded, available as call.Param("name"). Handlers run with the state mutex held.
//   - New state: add fields to the records in state.h.
//   - WebSocket: see websocket_hook.h; the handler lives in ws_*.cc files.
//   - Device tokens are checked by VerifyBearer (ES256 over the device's registered key,
//     exp/nbf against the server's clock, sub == uid); reuse it for anything that needs a caller.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "tests/chatserver/state.h"
#include "tests/httpkit/httpkit.h"

namespace vostrel::chatserver {

// Who made a request, as its bearer token says.
struct Caller {
  std::string user_id;
  uint32_t device_id = 0;  // 0 under a bootstrap token before a device was registered with it
  bool bootstrap = false;  // the token is a sign-in bootstrap token, not a device token
};

// One request as the server received it.
using RecordedRequest = httpkit::RecordedRequest;

struct Config {
  // Time for token checks and record times; the real clock when null.
  Clock* clock = nullptr;
  // Told of each sign-in code the server "mails" (e-mail address, code), after the request's
  // state lock is released; null: nobody is told (tests read MailedCode).
  std::function<void(const std::string& email, const std::string& code)> on_mailed{};
};

class WebSocketHandler;

class Server {
 public:
  // Listens on 127.0.0.1 on an ephemeral port and serves until Stop or destruction.
  static Result<std::unique_ptr<Server>> Start(Config config = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops accepting, shuts every connection down and joins the server's threads. Idempotent.
  void Stop();

  uint16_t Port() const;
  // "http://127.0.0.1:<port>".
  std::string URL() const;
  Clock& clock() const;

  // Runs fn with the state locked; returns what fn returns.
  template <typename F>
  auto With(F&& fn) {
    std::lock_guard<std::mutex> lock(mu_);
    return fn(state_);
  }
  std::mutex& mutex() { return mu_; }
  // The state; hold mutex() while touching it.
  State& state() { return state_; }

  // Checks an Authorization header value ("Bearer <token>"): a device token signed by the
  // device's registered key, within its exp/nbf, with sub == uid; or, when allow_bootstrap, a
  // bootstrap token that a sign-in issued. Errors carry the refusal's reason. Locks the state.
  Result<Caller> VerifyBearer(std::string_view authorization, bool allow_bootstrap) const;
  // The same for a bare token with the state already locked by the caller.
  Result<Caller> VerifyTokenLocked(std::string_view token, bool allow_bootstrap) const;

  // --- Seeding --------------------------------------------------------------------------------
  // A user with that e-mail (created if new); returns its id.
  std::string SeedUser(const std::string& email, const std::string& display_name = "");
  // A registered device of that user with the given request-signing public key (PEM);
  // returns its id.
  uint32_t SeedDevice(const std::string& user_id, const std::string& auth_pub_key_pem,
                      uint32_t registration_id = 1);
  // A bootstrap token for the user, as a sign-in would issue it.
  std::string SeedBootstrapToken(const std::string& user_id);
  // A workspace with its members (user id -> role); returns its id.
  std::string SeedWorkspace(const std::string& name, const std::string& slug,
                            const std::vector<std::pair<std::string, int16_t>>& members);
  // A channel of a workspace with its members; returns its id.
  std::string SeedChannel(const std::string& workspace_id, int16_t kind, const std::string& name,
                          const std::vector<std::string>& members);
  // An identity token that /v1/auth/exchange redeems for that e-mail.
  std::string SeedIdentityToken(const std::string& email);

  // --- Scripting ------------------------------------------------------------------------------
  // The last sign-in code mailed to that address, or empty.
  std::string MailedCode(const std::string& email) const;
  // The next n requests that match `route` ("METHOD /pattern", as in Requests()) are answered
  // with this status and body instead of being served (any status: a scripted 200 answer is how
  // tests hand the client odd but successful bodies). A body starting with "{" is sent as
  // application/json, anything else as text/plain.
  void FailNext(const std::string& route, int n, int status, std::string body);
  // The next request that matches `route` waits before it is served until the returned gate is
  // opened (or the server stops). Arrived() waits until such a request is held.
  class Gate {
   public:
    virtual ~Gate() = default;
    // Blocks until a request is held at the gate; false if none came within ~10 s.
    virtual bool Arrived() = 0;
    virtual void Open() = 0;
  };
  std::shared_ptr<Gate> HoldNext(const std::string& route);
  // Drops every FailNext answer not yet used (held requests stay held).
  void ClearScripts();

  // Every request received so far, in order.
  std::vector<RecordedRequest> Requests() const;
  // The last request whose route is `route`; a failed test expectation when none.
  std::optional<RecordedRequest> Last(const std::string& route) const;
  void ClearRequests();

  struct Impl;

 private:
  explicit Server(Config config);
  friend struct Impl;

  Config config_;
  mutable std::mutex mu_;
  State state_;  // guarded by mu_
  std::unique_ptr<Impl> impl_;
};

}  // namespace vostrel::chatserver
