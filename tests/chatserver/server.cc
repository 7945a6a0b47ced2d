/*
 * Serves HTTP and WebSocket upgrade requests against one in-memory state and lets tests watch and
 * script the traffic. The listener hands an exchange to Handle, which sends upgrades to
 * ServeUpgrade and the rest through Dispatch: match a route, record the request, apply scripted
 * holds and failures, then run the handler in Serve. Server's mu_ guards State, while script_mu
 * guards the scripts and the request log; neither is taken here while the other is held. Start
 * sets up the WebSocket handler before listening, and Stop opens the gates before stopping the
 * listener.
 */
#include "tests/chatserver/server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>

#include "base/format.h"
#include "base/random.h"
#include "tests/chatserver/routes.h"
#include "tests/chatserver/websocket_hook.h"
#include "tests/chatserver/ws_server.h"
#include "tests/httpkit/exchange.h"

namespace vostrel::chatserver {

namespace {

// A one-shot latch: its flags are set and never reset, so a gate opened before its request comes
// lets that request straight through. Both waits share cv_ with different conditions, hence
// notify_all; notify_one could wake just the waiter whose condition is still false.
class GateImpl : public Server::Gate {
 public:
  bool Arrived() override {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return arrived_; });
  }
  void Open() override {
    {
      std::lock_guard l(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Called by the serving thread: marks arrival and waits until opened.
  void Hold() {
    std::unique_lock l(mu_);
    arrived_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false;  // guarded by mu_
  bool open_ = false;     // guarded by mu_
};

struct Scripted {
  int status = 0;
  std::string body;
};

}  // namespace

struct Server::Impl {
  Server& server;
  std::unique_ptr<httpkit::Listener> listener;
  std::vector<Route> routes = AllRoutes();
  std::shared_ptr<WebSocketHandler> ws;
  std::atomic<bool> stopping{false};
  bool stopped = false;

  mutable std::mutex script_mu;
  // Keys are method and pattern, not the concrete path: "POST /v1/channels/{ch}/join" covers a
  // join of whichever channel.
  std::map<std::string, std::deque<Scripted>> failures;                // guarded by script_mu
  std::map<std::string, std::deque<std::shared_ptr<GateImpl>>> holds;  // guarded by script_mu
  std::vector<std::shared_ptr<GateImpl>> all_gates;                    // guarded by script_mu
  std::vector<RecordedRequest> recorded;                               // guarded by script_mu

  explicit Impl(Server& s) : server(s) {}

  void Handle(httpkit::Exchange& ex) {
    if (ex.IsUpgrade()) {
      ServeUpgrade(ex);
      ex.Close();
      return;
    }
    ex.Reply(Dispatch(ex.recorded));
  }

  // Finds the route; fills the call's params. Null when none matches.
  const Route* Find(const std::string& method, std::string_view path,
                    std::map<std::string, std::string>* params) {
    // The first match in AllRoutes order wins. The method is part of the match, so a known path
    // with another method ends as 404, not 405.
    for (const auto& route : routes) {
      if (route.method == method && httpkit::MatchPattern(route.pattern, path, params))
        return &route;
    }
    return nullptr;
  }

  // Applies FailNext/HoldNext scripts of a route. Returns a scripted answer, if any.
  std::optional<Response> Scripts(const std::string& route) {
    std::shared_ptr<GateImpl> gate;
    std::optional<Response> out;
    {
      std::lock_guard l(script_mu);
      auto h = holds.find(route);
      if (h != holds.end() && !h->second.empty()) {
        gate = h->second.front();
        h->second.pop_front();
      }
    }
    // Waits with script_mu released, since Stop needs that mutex to open the gates. The local
    // shared_ptr keeps the gate alive meanwhile. Failures are looked up after the wait, so a
    // FailNext made while the request is held still applies to it.
    if (gate) gate->Hold();
    std::lock_guard l(script_mu);
    auto f = failures.find(route);
    if (f != failures.end() && !f->second.empty()) {
      Scripted s = f->second.front();
      f->second.pop_front();
      Response r;
      r.status = s.status;
      r.content_type =
          (!s.body.empty() && s.body[0] == '{') ? "application/json" : "text/plain; charset=utf-8";
      r.body = s.body;
      out = r;
    }
    return out;
  }

  Response Dispatch(RecordedRequest rec) {
    std::string target = rec.target;
    // For "/v1/me?x=1" the path is "/v1/me" and the query "x=1"; without a question mark q is npos
    // and substr takes the whole target.
    size_t q = target.find('?');
    std::string path = target.substr(0, q);
    std::string query = q == std::string::npos ? "" : target.substr(q + 1);
    std::map<std::string, std::string> params;
    const Route* route = Find(rec.method, path, &params);
    if (route) rec.route = rec.method + " " + route->pattern;
    {
      std::lock_guard l(script_mu);
      // Logged before scripts run, so a request still held at a gate already shows in Requests.
      recorded.push_back(rec);
    }
    if (!route) return NotFound();
    if (auto scripted = Scripts(rec.route)) return *scripted;

    // Handlers queue their side effects in these lists. Serve has released mu_ by the time they
    // are carried out, so on_mailed may call With or MailedCode without deadlocking.
    std::vector<std::pair<std::string, std::string>> mailed;
    std::vector<std::pair<std::string, uint32_t>> backups_changed;
    Response answer = Serve(*route, rec, path, query, std::move(params), &mailed, &backups_changed);
    if (server.config_.on_mailed) {
      for (const auto& [email, code] : mailed) server.config_.on_mailed(email, code);
    }
    for (const auto& [user, device] : backups_changed) {
      (void)WebSocketHub(server).Push(
          user, device, parleyd::ServerFrame{parleyd::SystemEvent{parleyd::BackupsChanged{}}});
    }
    return answer;
  }

  // Runs a route's handler with the state locked.
  Response Serve(const Route& route, const RecordedRequest& rec, const std::string& path,
                 const std::string& query, std::map<std::string, std::string> params,
                 std::vector<std::pair<std::string, std::string>>* mailed,
                 std::vector<std::pair<std::string, uint32_t>>* backups_changed) {
    // Held until return, which is why the token check below is VerifyTokenLocked: VerifyBearer
    // would lock the same non-recursive mutex again.
    std::lock_guard state_lock(server.mu_);
    Call call{server, server.state_, rec,     path, std::move(params),
              {},     std::nullopt,  nullptr, {},   {}};
    call.query = httpkit::ParseQuery(query);
    // Caller.
    std::string authz = rec.Header("authorization");
    // kNone ignores the header. kOptional accepts its absence, but a header that is present must
    // still verify. A kDevice route does not take bootstrap tokens.
    if (route.auth != Auth::kNone) {
      if (authz.empty()) {
        if (route.auth != Auth::kOptional) {
          return Refuse(401, "missing bearer token", "unauthenticated");
        }
      } else {
        if (authz.rfind("Bearer ", 0) != 0) {
          return Refuse(401, "malformed authorization header", "unauthenticated");
        }
        auto caller = server.VerifyTokenLocked(authz.substr(7), route.auth != Auth::kDevice);
        if (!caller) return Refuse(401, "invalid token", caller.error().Text());
        call.caller = std::move(*caller);
      }
    }
    // Body.
    if (!rec.body.empty() && rec.Header("content-type").rfind("application/json", 0) == 0) {
      auto parsed = json::Parse(rec.body);
      if (!parsed) return BadRequest("malformed JSON body");
      call.body = std::move(*parsed);
    }
    Response answer = route.handler(call);
    *mailed = std::move(call.mailed);
    *backups_changed = std::move(call.backups_changed);
    return answer;
  }

  // The checks run in order: path and method, scripts, token, then the handler's presence, so a
  // request without a token gets 401 even when ws is null. No mutex of this method is held while
  // ws->Serve runs.
  void ServeUpgrade(httpkit::Exchange& ex) {
    RecordedRequest rec = ex.recorded;
    std::string path = rec.target.substr(0, rec.target.find('?'));
    rec.route = path == "/v1/ws" ? "GET /v1/ws" : "";
    {
      std::lock_guard l(script_mu);
      recorded.push_back(rec);
    }
    auto answer = [&](const Response& r) {
      ex.Close();
      ex.Reply(r);
    };
    if (rec.route.empty() || rec.method != "GET") return answer(NotFound());
    if (auto scripted = Scripts(rec.route)) return answer(*scripted);
    std::string authz = rec.Header("authorization");
    if (authz.rfind("Bearer ", 0) != 0) {
      return answer(Refuse(401, "missing bearer token", "unauthenticated"));
    }
    auto caller = server.VerifyBearer(authz, /*allow_bootstrap=*/false);
    if (!caller) return answer(Refuse(401, "invalid token", caller.error().Text()));
    if (!ws) return answer(Refuse(501, "websocket not served", "not_implemented"));
    WebSocketUpgrade up{server, std::move(*caller), ex.request, ex.socket, ex.buffer};
    ws->Serve(up);
  }
};

Server::Server(Config config) : config_(config) {}

Result<std::unique_ptr<Server>> Server::Start(Config config) {
  std::unique_ptr<Server> s(new Server(config));
  s->impl_ = std::make_unique<Impl>(*s);
  Impl& impl = *s->impl_;
  impl.ws = NewWebSocketHandler(*s);
  // The captured reference stays valid when s is returned, because Impl lives on the heap and only
  // the pointer moves. If listening fails, s is destroyed with a null listener, which Stop allows
  // for.
  auto listener = httpkit::Listener::Start([&impl](httpkit::Exchange& ex) { impl.Handle(ex); },
                                           {.server_name = "vostrel-test-chatserver"});
  if (!listener) return Wrap(listener.error(), "chatserver: %w");
  impl.listener = std::move(*listener);
  return s;
}

Server::~Server() { Stop(); }

void Server::Stop() {
  if (!impl_ || impl_->stopped) return;
  Impl& impl = *impl_;
  impl.stopped = true;
  // Set before script_mu is taken: a concurrent HoldNext either adds its gate in time for the loop
  // below or sees stopping and opens the gate itself, so no request stays held.
  impl.stopping = true;
  if (impl.ws) impl.ws->Stop();
  {
    std::lock_guard l(impl.script_mu);
    for (auto& g : impl.all_gates) g->Open();
  }
  if (impl.listener) impl.listener->Stop();
}

uint16_t Server::Port() const { return impl_->listener->Port(); }
std::string Server::URL() const { return impl_->listener->URL(); }
Clock& Server::clock() const { return config_.clock ? *config_.clock : RealClock(); }

// Locks mu_, so it must not be called from a route handler or inside With.
Result<Caller> Server::VerifyBearer(std::string_view authorization, bool allow_bootstrap) const {
  if (authorization.rfind("Bearer ", 0) != 0) return Error("unauthenticated");
  std::lock_guard l(mu_);
  return VerifyTokenLocked(authorization.substr(7), allow_bootstrap);
}

void Server::FailNext(const std::string& route, int n, int status, std::string body) {
  std::lock_guard l(impl_->script_mu);
  for (int i = 0; i < n; ++i) impl_->failures[route].push_back(Scripted{status, body});
}

std::shared_ptr<Server::Gate> Server::HoldNext(const std::string& route) {
  auto gate = std::make_shared<GateImpl>();
  std::lock_guard l(impl_->script_mu);
  impl_->holds[route].push_back(gate);
  impl_->all_gates.push_back(gate);
  if (impl_->stopping) gate->Open();
  return gate;
}

void Server::ClearScripts() {
  std::lock_guard l(impl_->script_mu);
  // Leaves holds alone, so a gate that no request has reached yet still catches the next one on
  // its route.
  impl_->failures.clear();
}

std::vector<RecordedRequest> Server::Requests() const {
  std::lock_guard l(impl_->script_mu);
  return impl_->recorded;
}

std::optional<RecordedRequest> Server::Last(const std::string& route) const {
  std::lock_guard l(impl_->script_mu);
  for (auto it = impl_->recorded.rbegin(); it != impl_->recorded.rend(); ++it) {
    if (it->route == route) return *it;
  }
  return std::nullopt;
}

void Server::ClearRequests() {
  std::lock_guard l(impl_->script_mu);
  impl_->recorded.clear();
}

std::string Server::MailedCode(const std::string& email) const {
  std::lock_guard l(mu_);
  auto it = state_.mailed_codes.find(email);
  return it == state_.mailed_codes.end() ? std::string() : it->second;
}

}  // namespace vostrel::chatserver
