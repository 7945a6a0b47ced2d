#include "desktop/internal/webshell/bridge.h"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <mutex>
#include <set>
#include <span>

#include "base/encoding.h"
#include "base/format.h"
#include "base/httpserver/raw.h"
#include "base/log.h"
#include "base/secret.h"
#include "base/sync.h"
#include "desktop/internal/webshell/runtime.h"

namespace vostrel::webshell {

namespace net = boost::asio;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

namespace {

constexpr size_t kBodyLimit = 64u << 20;
constexpr char kTokenHeader[] = "X-Vostrel-Token";

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of query parameter `key` in a request target, undecoded (the token is hex), or "".
std::string QueryParam(std::string_view target, std::string_view key) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view query = target.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view kv = query.substr(0, amp);
    size_t eq = kv.find('=');
    if (kv.substr(0, eq) == key) {
      return eq == std::string_view::npos ? "" : std::string(kv.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "";
}

std::string CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view part = Trim(header.substr(0, semi));
    size_t eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) {
      return std::string(part.substr(eq + 1));
    }
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return "";
}

bool TokenMatches(std::string_view given, const std::string& token) {
  if (given.size() != token.size()) return false;
  return ConstantTimeEqual(std::span(reinterpret_cast<const uint8_t*>(given.data()), given.size()),
                           std::span(reinterpret_cast<const uint8_t*>(token.data()), token.size()));
}

std::string_view View(boost::beast::string_view s) { return {s.data(), s.size()}; }

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response Answer(const Request& req, http::status status, std::string_view type, std::string body) {
  Response res{status, req.version()};
  res.set(http::field::server, "vostrel-bridge");
  res.set(http::field::content_type, boost::beast::string_view(type.data(), type.size()));
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}

Response Refuse(const Request& req, http::status status, std::string_view text) {
  return Answer(req, status, "text/plain; charset=utf-8", std::string(text) + "\n");
}

}  // namespace

struct Bridge::Impl {
  BridgeConfig config;
  std::string token;
  uint16_t port = 0;
  std::string origin;
  std::string cookie_name;
  log::Logger log = log::Logger().Component("webshell bridge");

  // Accepts the connections and reads their requests, one thread per connection; the handler
  // answers on the connection itself. Its contexts end when it closes, which cancels the calls
  // in progress.
  std::unique_ptr<httpserver::Server> server;
  // Set once origin and cookie_name are known; a request that comes before is dropped.
  std::atomic<bool> ready{false};
  std::atomic<bool> stopping{false};

  using EventQueue = BoundedQueue<std::string>;
  std::mutex queues_mu;
  // The event queues of the connected WebSocket clients, kept alive here so that Close can
  // close them without racing their connection thread's end.
  std::set<std::shared_ptr<EventQueue>> queues;  // guarded by queues_mu
  bool queues_closed = false;                    // guarded by queues_mu

  // The token the request brings, by header, cookie or query, and whether it came in the query.
  std::string GivenToken(const Request& req, bool* from_query) const {
    *from_query = false;
    if (auto h = req.find(kTokenHeader); h != req.end()) return std::string(h->value());
    if (auto c = req.find(http::field::cookie); c != req.end()) {
      std::string v = CookieValue(View(c->value()), cookie_name);
      if (!v.empty()) return v;
    }
    std::string q = QueryParam(View(req.target()), "token");
    *from_query = !q.empty();
    return q;
  }

  bool OriginMatches(const Request& req) const {
    auto o = req.find(http::field::origin);
    return o != req.end() && View(o->value()) == origin;
  }

  // One request; ex.close is set when the connection must not serve another.
  void Serve(const Context& ctx, httpserver::RawExchange& ex) {
    if (!ready.load(std::memory_order_acquire)) {
      ex.close = true;
      return;
    }
    tcp::socket& socket = ex.socket;
    Request& req = ex.request;
    std::string_view target = View(req.target());
    std::string_view path = target.substr(0, target.find_first_of("?#"));

    bool from_query = false;
    bool authorised = TokenMatches(GivenToken(req, &from_query), token);
    // A browser names the page's origin on cross-origin requests; only our own is welcome.
    auto origin_header = req.find(http::field::origin);
    bool foreign_origin = origin_header != req.end() && View(origin_header->value()) != origin;

    if (websocket::is_upgrade(req)) {
      ex.close = true;
      if (!authorised || !OriginMatches(req) || path != kEventsPath) {
        Write(socket, Refuse(req, http::status::forbidden, "forbidden"));
        return;
      }
      ServeEvents(socket, ex.buffer, std::move(req));
      return;
    }

    Response res;
    if (!authorised || foreign_origin) {
      res = Refuse(req, http::status::forbidden, "forbidden");
    } else if (path == kCallPath) {
      res = ServeCall(ctx, req);
    } else if (req.method() != http::verb::get) {
      res = Refuse(req, http::status::method_not_allowed, "method not allowed");
    } else {
      res = ServeFile(req, path);
    }
    if (authorised && !foreign_origin && from_query) {
      res.set(http::field::set_cookie,
              cookie_name + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
    }
    if (!Write(socket, res)) ex.close = true;
  }

  bool Write(tcp::socket& socket, Response& res) {
    boost::system::error_code ec;
    http::write(socket, res, ec);
    return !ec;
  }
  bool Write(tcp::socket& socket, Response&& res) { return Write(socket, res); }

  Response ServeCall(const Context& ctx, const Request& req) {
    if (req.method() != http::verb::post) {
      return Refuse(req, http::status::method_not_allowed, "method not allowed");
    }
    // A call must name its origin: a browser always does for a POST, so a call without one
    // did not come from the bridge's own page.
    if (!OriginMatches(req)) return Refuse(req, http::status::forbidden, "forbidden");
    auto call = ParseCallRequest(req.body());
    if (!call) {
      return Answer(req, http::status::bad_request, "application/json",
                    AnswerEnvelope(call.error()));
    }
    Result<Json> outcome = config.dispatcher->Call(ctx, call->name, call->args);
    return Answer(req, http::status::ok, "application/json", AnswerEnvelope(outcome));
  }

  Response ServeFile(const Request& req, std::string_view path) {
    if (path == kRuntimePath) {
      return Answer(req, http::status::ok, "text/javascript; charset=utf-8",
                    std::string(RuntimeScript()));
    }
    auto file = config.assets->Find(path);
    if (!file) return Refuse(req, http::status::not_found, "not found");
    std::string body(file->data);
    if (file->mime.starts_with("text/html")) {
      body = InjectIntoHead(body, Sprintf("<script src=\"%s\"></script>", kRuntimePath));
    }
    return Answer(req, http::status::ok, file->mime, std::move(body));
  }

  void ServeEvents(tcp::socket& socket, boost::beast::flat_buffer& buffer, Request req) {
    websocket::stream<tcp::socket&> ws(socket);
    if (buffer.size() > 0) {
      // Bytes after the upgrade request belong to the WebSocket; the client sends none before
      // our answer, so this does not happen with a conforming client.
      return;
    }
    // Subscribed before the handshake is answered, so the client misses nothing emitted after
    // its handshake completes.
    auto queue = std::make_shared<EventQueue>(config.event_backlog);
    {
      std::lock_guard l(queues_mu);
      if (queues_closed) return;
      queues.insert(queue);
    }
    uint64_t id = config.dispatcher->Subscribe([queue](const Event& event) {
      // A client that does not keep up is dropped; its runtime reconnects.
      if (!queue->TryPush(EventMessage(event))) queue->Close();
    });
    boost::system::error_code ec;
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "vostrel-bridge"); }));
    ws.accept(req, ec);
    if (ec) {
      config.dispatcher->Unsubscribe(id);
      Forget(queue);
      return;
    }
    ws.text(true);
    while (true) {
      auto text = queue->Pop(Context::Background());  // ends when Close closes the queue
      if (!text) break;
      ws.write(net::buffer(*text), ec);
      if (ec) break;
    }
    config.dispatcher->Unsubscribe(id);
    Forget(queue);
    ws.close(websocket::close_code::going_away, ec);
  }

  void Forget(const std::shared_ptr<EventQueue>& queue) {
    std::lock_guard l(queues_mu);
    queues.erase(queue);
  }

  // Ends every WebSocket client's wait for events; no client registers afterwards.
  void CloseQueues() {
    std::set<std::shared_ptr<EventQueue>> open;
    {
      std::lock_guard l(queues_mu);
      queues_closed = true;
      open = queues;
    }
    for (const auto& q : open) q->Close();
  }
};

Result<std::unique_ptr<Bridge>> Bridge::Start(BridgeConfig config) {
  if (!config.dispatcher || !config.assets) {
    return Errorf("webshell: bridge needs a dispatcher and assets");
  }
  if (config.event_backlog == 0) config.event_backlog = 1024;
  std::unique_ptr<Bridge> b(new Bridge());
  b->impl_ = std::make_unique<Impl>();
  Impl& impl = *b->impl_;
  impl.config = config;
  SecureRandom& random = config.random ? *config.random : SystemRandom();
  Secret raw(32);
  random.Fill(raw.mutable_view());
  impl.token = HexEncode(raw.view());
  auto server = httpserver::StartRaw(
      {.host = "127.0.0.1",
       .port = config.port,
       .max_body_bytes = kBodyLimit,
       .server_name = "vostrel-bridge"},
      [&impl](const Context& ctx, httpserver::RawExchange& ex) { impl.Serve(ctx, ex); });
  if (!server) {
    return Wrap(server.error(), "webshell: bridge: listen on 127.0.0.1:%d: %w", config.port);
  }
  impl.server = std::move(*server);
  impl.port = impl.server->Port();
  impl.origin = Sprintf("http://127.0.0.1:%d", impl.port);
  impl.cookie_name = Sprintf("vostrel_token_%d", impl.port);
  impl.ready.store(true, std::memory_order_release);
  impl.log.Info("loopback bridge listening", {{"origin", impl.origin}});
  return b;
}

Bridge::~Bridge() { Close(); }

uint16_t Bridge::Port() const { return impl_->port; }
std::string Bridge::Origin() const { return impl_->origin; }
std::string Bridge::OpenURL() const { return impl_->origin + "/?token=" + impl_->token; }
std::string Bridge::Token() const { return impl_->token; }
std::string Bridge::CookieName() const { return impl_->cookie_name; }

void Bridge::Close() {
  if (!impl_ || impl_->stopping.exchange(true)) return;
  Impl& impl = *impl_;
  // The WebSocket clients stop waiting for events; the server then shuts every connection down,
  // ends the calls' contexts and joins its threads.
  impl.CloseQueues();
  if (impl.server) impl.server->Close();
}

}  // namespace vostrel::webshell
