// Start, the run and Close of one co-worker.

#include <utility>

#include "agent/desktop/computer.h"
#include "agent/zavid/zavid.h"
#include "base/format.h"
#include "base/httpserver/server.h"
#include "base/scope_guard.h"
#include "bridge/coworker/coworker.h"
#include "bridge/coworker/internal.h"
#include "bridge/internal/device/device.h"
#include "bridge/internal/mailbox/mailbox.h"
#include "bridge/internal/node/node.h"

namespace vostrel::bridge::coworker {
namespace {

// Upper limit for the computer's shutdown in Close. It runs on the configured clock.
constexpr Duration kComputerShutdown = Seconds(30);
constexpr Duration kMaxWait = Seconds(600);
constexpr int kMaxMessages = 200;
constexpr std::string_view kVersion = "0.1.0";

// Takes the place of a missing logger, so the code below can log without checking whether one was
// configured.
class discardSink : public log::Sink {
 public:
  void Write(const log::Record&) override {}
};

std::string TrimTrailingSlashes(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}

// The endpoint's routes: empty (every path 404) until the node has mounted its handler.
struct router {
  std::mutex mu;
  node::Routes routes;  // guarded by mu

  // The path must match a route exactly. The handler is copied under the lock and called after its
  // release, so a slow request holds up neither other requests nor the mounting of the routes.
  void Serve(const Context& ctx, const httpserver::Request& req, httpserver::ResponseWriter& w) {
    httpserver::Handler h;
    {
      std::lock_guard l(mu);
      auto it = routes.find(req.Path());
      if (it != routes.end()) h = it->second;
    }
    // Reached for an unknown path and for every request that arrives before Start has moved the
    // routes in.
    if (!h) {
      w.Reply(httpserver::TextError(404, "404 page not found"));
      return;
    }
    h(ctx, req, w);
  }
};

}  // namespace

respond::PermissionFunc permissionBridge(std::function<void(const Permission&)> on_permission) {
  // An empty callback must not be wrapped: the wrapper would look set to the node, and calling the
  // empty std::function inside it would throw.
  if (!on_permission) return {};
  return [f = std::move(on_permission)](const respond::Request& q) {
    // The Permission is a temporary that ends with the call, so a callback that wants to keep it
    // must copy it.
    f(Permission{.ID = q.ID,
                 .ChannelID = q.ChannelID,
                 .Tool = q.Tool,
                 .Preview = q.Preview,
                 .Input = q.Input,
                 .Expires = q.Expires});
  };
}

// Held through a shared_ptr by both the Runner and the node's state callback, so the callback
// never needs the Runner itself.
struct Runner::state {
  std::mutex mu;
  bool connected = false;      // guarded by mu
  std::optional<Error> err{};  // guarded by mu
  std::string email;           // set before the run starts; read-only after
  std::string userID;          // set before the run starts; read-only after

  // The engine's connection went up or down. A failed run stays disconnected.
  void Connection(bool up) {
    std::lock_guard l(mu);
    // The check of err keeps a late "up" from the engine from showing a failed run as connected.
    connected = up && !err;
  }
  // Both fields change under one lock, so Status never sees an error together with a live
  // connection.
  void Failed(Error e) {
    std::lock_guard l(mu);
    err = std::move(e);
    connected = false;
  }
};

Result<std::unique_ptr<Runner>> Start(const Context& ctx, const Config& config) {
  // 1-2. The settings and the logger.
  VOSTREL_RETURN_IF_ERROR(Validate(config));
  const log::Logger log = config.Log ? *config.Log : log::Logger(std::make_shared<discardSink>());
  const std::string server_url = TrimTrailingSlashes(config.ServerURL);
  const std::string identity_url = TrimTrailingSlashes(config.IdentityURL);

  // 3-4. The identity client and the device.
  auto identity = std::make_shared<agent::zavid::Client>(agent::zavid::Client::New(
      identity_url, config.Credential, config.Audience.empty() ? "vostrel" : config.Audience));
  // The token function holds its own shared_ptr to the identity client, which therefore lives as
  // long as the function does.
  auto opened = device::Open(
      ctx, server_url, config.StorePath, config.Passphrase, config.DeviceName,
      [identity](const Context& c) { return identity->Token(c); }, log);
  if (!opened) {
    // Only a refusal is turned into the public sentinel; other failures keep their own error and
    // text.
    if (As<agent::zavid::ErrRefused>(opened.error())) return ErrCredentialRefused;
    return opened.error();
  }
  std::unique_ptr<Runner> r(new Runner());
  r->dev_ = std::move(*opened);
  // On an early return the guards run in reverse order, server before device, and then the
  // Runner's destructor calls Close on the same parts. Both must therefore bear being closed
  // twice.
  ScopeGuard close_device([&] { (void)r->dev_->Close(); });

  // 5. The endpoint, answering 404 until the node's handler is mounted.
  auto routes = std::make_shared<router>();
  // Port 0 lets the system choose a free port. The server has to start before the node is built,
  // because the node is given the address and the port is known only once the socket is bound.
  auto srv = httpserver::Server::Start(
      {.host = "127.0.0.1", .port = 0},
      [routes](const Context& c, const httpserver::Request& req, httpserver::ResponseWriter& w) {
        routes->Serve(c, req, w);
      });
  if (!srv) return Errorf("coworker: listen: %w", srv.error());
  r->srv_ = std::move(*srv);
  ScopeGuard close_server([&] { r->srv_->Close(); });

  // 6. The permission bridge.
  respond::PermissionFunc on_permission = permissionBridge(config.OnPermission);

  // 7-8. The responder's settings and the suite.
  config::Respond settings = toConfig(config.Respond);
  auto suite = node::NewSuite(identity_url, config.Credential, log, settings.Suite);
  if (!suite) return suite.error();

  // 9-11. The computer, the mailbox and the WebSocket address.
  computerSetup computer =
      newComputer(ctx, config.Respond.Computer, identity_url, config.Credential, log, config.Clock);
  auto mail = node::MailSourceOf(mailbox::Client::New(identity_url, config.Credential));
  // A config holding nothing but the server URL is enough to derive the WebSocket address from it.
  const std::string ws_url = config::Config{.ServerURL = server_url}.WSURL();

  // 12. The node; its engine tells the runner about the connection.
  auto st = std::make_shared<Runner::state>();
  // Filled in before the node and the thread exist, which is why later readers need no lock for
  // these two.
  st->email = r->dev_->Account.Email;
  st->userID = r->dev_->Account.UserID;
  r->addr_ = Sprintf("127.0.0.1:%d", int64_t{r->srv_->Port()});
  auto built = node::Build({.Device = r->dev_.get(),
                            .WSURL = ws_url,
                            .Addr = r->addr_,
                            .Respond = settings,
                            .OnPermission = std::move(on_permission),
                            .OnPermissionDone = config.OnPermissionDone,
                            .Mail = std::move(mail),
                            .Suite = std::move(*suite),
                            .Computer = computer.settings,
                            .MaxWait = kMaxWait,
                            .MaxMessages = kMaxMessages,
                            .Version = std::string(kVersion),
                            .Log = log,
                            .OnStateChange = [st](bool connected, const std::optional<Error>&) {
                              // The error passed along is ignored here: a dropped connection only
                              // clears the flag, and Err is set by run alone.
                              st->Connection(connected);
                            }});
  if (!built) return built.error();
  r->node_ = std::move(*built);

  // 13. The responder's handler on the endpoint.
  {
    // Mounted into a local map first, so the lock is held only for the move.
    node::Routes mounted;
    r->node_->Mount(mounted);
    std::lock_guard l(routes->mu);
    routes->routes = std::move(mounted);
  }

  // 14-16. The runner and its run.
  r->desk_ = std::move(computer.desk);
  r->deskReason_ = std::move(computer.reason);
  r->dir_ = config.Respond.Dir;
  r->log_ = log;
  r->clock_ = config.Clock;
  r->state_ = st;
  // Built on a background context and not on the caller's, so the end of the context given to
  // Start does not stop the run; cancel_ does.
  auto [run_ctx, cancel] = WithCancel(Context::Background(config.Clock));
  r->cancel_ = cancel;
  // From here on Close is responsible for the device and the server.
  close_device.Dismiss();
  close_server.Dismiss();
  // Started last, since run reads node_, log_ and state_ without a lock. The raw pointer stays
  // valid because Close, which the destructor also calls, joins the thread first.
  r->runner_ = std::thread([runner = r.get(), run_ctx = run_ctx] { runner->run(run_ctx); });

  // 17-18.
  log.Info("co-worker online", {{"email", st->email}, {"dir", config.Respond.Dir}});
  return r;
}

void Runner::run(const Context& ctx) {
  auto result = node_->Run(ctx);
  // An error after cancellation counts as an ordinary stop, so Close leaves Err empty.
  if (!result && !ctx.Done()) {
    log_.Error("co-worker stopped", {{"error", result.error()}});
    state_->Failed(result.error());
  } else {
    state_->Connection(false);
  }
  // Set last, so whoever waits for Done finds the final Connected and Err.
  done_.Set();
}

Runner::~Runner() { (void)Close(); }

// The computer fields are read without the lock, as they do not change after Start. Close leaves
// desk_ in place, so Computer stays true afterwards.
coworker::Status Runner::Status() const {
  coworker::Status s{.Email = state_->email,
                     .UserID = state_->userID,
                     .Computer = desk_ != nullptr,
                     .ComputerReason = deskReason_};
  std::lock_guard l(state_->mu);
  s.Connected = state_->connected;
  s.Err = state_->err;
  return s;
}

// Falls back to the email address when the lookup fails or the person has no display name.
std::string Runner::Name(const Context& ctx) const {
  auto person = node_->Hub().Person(ctx, state_->userID);
  if (person && !person->Name.empty()) return person->Name;
  return state_->email;
}

bool Runner::Decide(const std::string& id, bool allow) {
  auto* responder = node_->Responder();
  return responder != nullptr && responder->Decide(id, allow);
}

// Concurrent callers wait in call_once until the first has finished. Only that first call returns
// the device's result; later ones return success. Must not be called on the run's own thread,
// which would have to join itself.
Result<> Runner::Close() {
  Result<> result;
  std::call_once(closeOnce_, [&] {
    // A Runner that Start gave up on has only some of its parts, each already undone.
    if (cancel_) cancel_();
    // The run uses the node, so it has to end before the node is closed. The device comes last
    // because the node was built with a raw pointer to it.
    if (runner_.joinable()) runner_.join();
    if (node_) node_->Close();
    if (srv_) srv_->Close();
    if (desk_) {
      // Needs a fresh context, as the run's is already cancelled by now.
      auto [ctx, cancel] = WithTimeout(Context::Background(clock_), kComputerShutdown);
      // A failure is only logged, so the device is still closed and its result is what the caller
      // gets.
      if (auto stopped = desk_->Shutdown(ctx); !stopped) {
        log_.Warn("could not shut the computer down", {{"error", stopped.error()}});
      }
      cancel();
    }
    if (dev_) result = dev_->Close();
  });
  return result;
}

}  // namespace vostrel::bridge::coworker
