#include "tests/chatserver/server.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <condition_variable>
#include <list>
#include <thread>

#include "base/format.h"
#include "base/random.h"
#include "tests/chatserver/routes.h"
#include "tests/chatserver/websocket_hook.h"

namespace vostrel::chatserver {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes; false on a malformed escape.
bool Unescape(std::string_view in, std::string* out, bool plus_is_space) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = HexDigit(in[i + 1]), lo = HexDigit(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return true;
}

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 1;  // skip the leading "/"
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(path.substr(start));
      break;
    }
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// Matches a raw (escaped) path against a pattern; fills decoded params.
bool MatchPattern(std::string_view pattern, std::string_view path,
                  std::map<std::string, std::string>* params) {
  if (path.empty() || path[0] != '/') return false;
  auto pp = SplitPath(pattern);
  auto sp = SplitPath(path);
  if (pp.size() != sp.size()) return false;
  std::map<std::string, std::string> found;
  for (size_t i = 0; i < pp.size(); ++i) {
    std::string_view p = pp[i];
    if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
      std::string value;
      if (sp[i].empty() || !Unescape(sp[i], &value, false)) return false;
      found[std::string(p.substr(1, p.size() - 2))] = std::move(value);
    } else if (p != sp[i]) {
      return false;
    }
  }
  *params = std::move(found);
  return true;
}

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

std::string RecordedRequest::Header(std::string_view name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() ? std::string() : it->second;
}

struct Server::Impl {
  Server& server;
  net::io_context io;
  net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
  std::thread io_thread;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;
  uint16_t port = 0;
  std::vector<Route> routes = AllRoutes();
  std::shared_ptr<WebSocketHandler> ws;

  struct Conn {
    std::thread thread;
    int fd = -1;
    std::atomic<bool> done{false};
  };
  std::mutex conns_mu;
  std::list<Conn> conns;  // guarded by conns_mu
  std::atomic<bool> stopping{false};
  bool stopped = false;

  mutable std::mutex script_mu;
  std::map<std::string, std::deque<Scripted>> failures;                // guarded by script_mu
  std::map<std::string, std::deque<std::shared_ptr<GateImpl>>> holds;  // guarded by script_mu
  std::vector<std::shared_ptr<GateImpl>> all_gates;                    // guarded by script_mu
  std::vector<RecordedRequest> recorded;                               // guarded by script_mu

  explicit Impl(Server& s) : server(s) {}

  void AcceptLoop() {
    while (!stopping) {
      boost::system::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (ec) {
        if (stopping) return;
        continue;
      }
      std::lock_guard l(conns_mu);
      Reap();
      if (stopping) return;  // the socket closes with its destructor
      conns.emplace_back();
      Conn& conn = conns.back();
      conn.fd = socket.native_handle();
      conn.thread = std::thread([this, &conn, s = std::move(socket)]() mutable {
        Serve(s);
        {
          std::lock_guard l2(conns_mu);
          conn.fd = -1;
        }
        boost::system::error_code ignored;
        s.shutdown(tcp::socket::shutdown_both, ignored);
        s.close(ignored);
        conn.done = true;
      });
    }
  }

  // Joins finished connection threads. conns_mu held.
  void Reap() {
    for (auto it = conns.begin(); it != conns.end();) {
      if (it->done) {
        it->thread.join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }

  void Serve(tcp::socket& socket) {
    boost::beast::flat_buffer buffer;
    while (!stopping) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(256ull << 20);
      boost::system::error_code ec;
      http::read(socket, buffer, parser, ec);
      if (ec) return;
      http::request<http::string_body> req = parser.release();
      bool keep_alive = req.keep_alive();
      if (boost::beast::websocket::is_upgrade(req)) {
        ServeUpgrade(socket, buffer, req);
        return;
      }
      Response resp = Dispatch(req);
      http::response<http::string_body> res{static_cast<http::status>(resp.status), req.version()};
      res.set(http::field::server, "vostrel-test-chatserver");
      if (!resp.body.empty() || resp.status != 204) {
        res.set(http::field::content_type, resp.content_type);
      }
      for (const auto& [k, v] : resp.headers) res.set(k, v);
      res.body() = std::move(resp.body);
      res.keep_alive(keep_alive);
      res.prepare_payload();
      http::write(socket, res, ec);
      if (ec || !keep_alive) return;
    }
  }

  RecordedRequest Record(const http::request<http::string_body>& req) {
    RecordedRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    for (const auto& f : req) {
      std::string name = Lower(std::string(f.name_string()));
      auto& slot = r.headers[name];
      if (!slot.empty()) slot += ", ";
      slot += std::string(f.value());
    }
    r.body = req.body();
    return r;
  }

  // Finds the route; fills the call's params. Null when none matches.
  const Route* Find(const std::string& method, std::string_view path,
                    std::map<std::string, std::string>* params) {
    for (const auto& route : routes) {
      if (route.method == method && MatchPattern(route.pattern, path, params)) return &route;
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

  Response Dispatch(const http::request<http::string_body>& req) {
    RecordedRequest rec = Record(req);
    std::string target = rec.target;
    size_t q = target.find('?');
    std::string path = target.substr(0, q);
    std::string query = q == std::string::npos ? "" : target.substr(q + 1);
    std::map<std::string, std::string> params;
    const Route* route = Find(rec.method, path, &params);
    if (route) rec.route = rec.method + " " + route->pattern;
    {
      std::lock_guard l(script_mu);
      recorded.push_back(rec);
    }
    if (!route) return NotFound();
    if (auto scripted = Scripts(rec.route)) return *scripted;

    std::lock_guard state_lock(server.mu_);
    Call call{server, server.state_, rec, path, std::move(params), {}, std::nullopt, nullptr};
    // Query parameters.
    size_t start = 0;
    while (start < query.size()) {
      size_t amp = query.find('&', start);
      std::string_view kv = std::string_view(query).substr(
          start, amp == std::string::npos ? std::string::npos : amp - start);
      size_t eq = kv.find('=');
      std::string k, v;
      Unescape(kv.substr(0, eq), &k, true);
      if (eq != std::string_view::npos) Unescape(kv.substr(eq + 1), &v, true);
      call.query[k] = v;
      if (amp == std::string::npos) break;
      start = amp + 1;
    }
    // Caller.
    std::string authz = rec.Header("authorization");
    if (route->auth != Auth::kNone) {
      if (authz.empty()) {
        if (route->auth != Auth::kOptional) {
          return Refuse(401, "missing bearer token", "unauthenticated");
        }
      } else {
        if (authz.rfind("Bearer ", 0) != 0) {
          return Refuse(401, "malformed authorization header", "unauthenticated");
        }
        auto caller = server.VerifyTokenLocked(authz.substr(7), route->auth != Auth::kDevice);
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
    return route->handler(call);
  }

  void ServeUpgrade(tcp::socket& socket, boost::beast::flat_buffer& buffer,
                    http::request<http::string_body>& req) {
    RecordedRequest rec = Record(req);
    std::string path = rec.target.substr(0, rec.target.find('?'));
    rec.route = path == "/v1/ws" ? "GET /v1/ws" : "";
    {
      std::lock_guard l(script_mu);
      recorded.push_back(rec);
    }
    auto answer = [&](const Response& r) {
      http::response<http::string_body> res{static_cast<http::status>(r.status), req.version()};
      res.set(http::field::content_type, r.content_type);
      res.body() = r.body;
      res.keep_alive(false);
      res.prepare_payload();
      boost::system::error_code ec;
      http::write(socket, res, ec);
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
    WebSocketUpgrade up{server, std::move(*caller), req, socket, buffer};
    ws->Serve(up);
  }
};

Server::Server(Config config) : config_(config) {}

Result<std::unique_ptr<Server>> Server::Start(Config config) {
  std::unique_ptr<Server> s(new Server(config));
  s->impl_ = std::make_unique<Impl>(*s);
  Impl& impl = *s->impl_;
  boost::system::error_code ec;
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl.acceptor.open(ep.protocol(), ec);
  if (!ec) impl.acceptor.bind(ep, ec);
  if (!ec) impl.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Errorf("chatserver: listen: %s", ec.message());
  impl.port = impl.acceptor.local_endpoint().port();
  impl.ws = NewWebSocketHandler(*s);
  impl.io_thread = std::thread([&impl] { impl.io.run(); });
  impl.accept_thread = std::thread([&impl] { impl.AcceptLoop(); });
  return s;
}

Server::~Server() { Stop(); }

void Server::Stop() {
  if (!impl_ || impl_->stopped) return;
  Impl& impl = *impl_;
  impl.stopped = true;
  impl.stopping = true;
  if (impl.ws) impl.ws->Stop();
  ::shutdown(impl.acceptor.native_handle(), SHUT_RDWR);
  impl.accept_thread.join();
  boost::system::error_code ignored;
  impl.acceptor.close(ignored);
  {
    std::lock_guard l(impl.script_mu);
    for (auto& g : impl.all_gates) g->Open();
  }
  {
    std::lock_guard l(impl.conns_mu);
    for (auto& c : impl.conns) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  // Join without holding conns_mu: finishing threads take it to clear their fd.
  for (auto& c : impl.conns) c.thread.join();
  impl.conns.clear();
  impl.work.reset();
  impl.io.stop();
  impl.io_thread.join();
}

uint16_t Server::Port() const { return impl_->port; }
std::string Server::URL() const { return Sprintf("http://127.0.0.1:%d", impl_->port); }
Clock& Server::clock() const { return config_.clock ? *config_.clock : RealClock(); }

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
