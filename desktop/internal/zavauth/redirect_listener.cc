/*
 * Answers the provider's redirect over HTTP on one background thread. Listen binds the port, Serve
 * arms the accept loop and starts the thread, and each connection then passes through one read, at
 * most one answer and a close. Completions run on that thread, so the handler and the connection
 * list need no lock there. Close stops the loop and joins the thread before it touches the
 * connections itself.
 */
#include "desktop/internal/zavauth/redirect_listener.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <list>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "desktop/internal/zavauth/zavauth.h"

namespace vostrel::zavauth {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr size_t kMaxBodyBytes = 4096;

// Kept alive by the shared_ptr that the pending read or write captures. The buffer, parser and
// response live here because Beast works on them by reference until the operation ends.
struct Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  bhttp::request_parser<bhttp::string_body> parser;
  bhttp::response<bhttp::string_body> res;
  std::function<void()> after;
};

}  // namespace

struct RedirectListener::Impl {
  Options options;
  uint16_t port = 0;
  Handler handler;
  net::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  // Touched on the listener's thread, and by Close only after that thread has ended.
  std::list<std::weak_ptr<Conn>> conns;
  std::mutex close_mu;
  bool closed = false;  // guarded by close_mu

  // Each completion arms the next accept, so io.run() keeps having work to wait for until Close
  // stops it.
  void Accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
      if (!ec) Start(std::make_shared<Conn>(std::move(socket)));
      Accept();
    });
  }

  void Start(std::shared_ptr<Conn> c) {
    conns.remove_if([](const std::weak_ptr<Conn>& w) { return w.expired(); });
    conns.push_back(c);
    c->parser.header_limit(static_cast<uint32_t>(options.max_header_bytes));
    c->parser.body_limit(kMaxBodyBytes);
    // Set once for the whole read, so head and body share one header_timeout.
    c->stream.expires_after(options.header_timeout);
    bhttp::async_read(c->stream, c->buffer, c->parser,
                      [this, c](boost::system::error_code ec, size_t) { OnRead(c, ec); });
  }

  void OnRead(const std::shared_ptr<Conn>& c, boost::system::error_code ec) {
    if (ec == bhttp::error::header_limit) return Plain(c, 431, "request head too large\n");
    if (ec == bhttp::error::body_limit) return Plain(c, 413, "request body too large\n");
    if (ec) return Drop(c);  // timed out, malformed or gone: nothing is answered
    const auto& req = c->parser.get();
    std::string_view target(req.target().data(), req.target().size());
    // Only the part before '?' is compared: "/cb?code=x" gives "/cb". Without a '?', find returns
    // npos and the whole target is taken. The handler still gets the full target.
    std::string_view path = target.substr(0, target.find('?'));
    if (path != options.path) return Plain(c, 404, "404 page not found\n");
    if (req.method() != bhttp::verb::get) {
      c->res.set(bhttp::field::allow, "GET");
      return Plain(c, 405, "method not allowed\n");
    }
    RedirectAnswer a = handler(target);
    c->after = std::move(a.after);
    c->res.set(bhttp::field::content_type, "text/html; charset=utf-8");
    Write(c, a.status, pageHTML(a.title, a.message));
  }

  void Plain(const std::shared_ptr<Conn>& c, int status, std::string body) {
    c->res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    c->res.set("X-Content-Type-Options", "nosniff");
    Write(c, status, std::move(body));
  }

  void Write(const std::shared_ptr<Conn>& c, int status, std::string body) {
    c->res.result(static_cast<bhttp::status>(status));
    c->res.version(11);
    c->res.set(bhttp::field::cache_control, "no-store");
    c->res.keep_alive(false);
    c->res.body() = std::move(body);
    c->res.prepare_payload();
    // Replaces the deadline left over from the read, so the answer gets its own full time.
    c->stream.expires_after(options.header_timeout);
    bhttp::async_write(c->stream, c->res, [this, c](boost::system::error_code, size_t) {
      Drop(c);
      // Runs even when the write failed, as its error code is ignored. The exchange empties the
      // field before the call, so the callback runs once.
      if (c->after) std::exchange(c->after, nullptr)();
    });
  }

  static void Drop(const std::shared_ptr<Conn>& c) {
    boost::system::error_code ignored;
    c->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    c->stream.socket().close(ignored);
  }
};

vostrel::Result<std::unique_ptr<RedirectListener>> RedirectListener::Listen(Options options) {
  std::unique_ptr<RedirectListener> l(new RedirectListener());
  l->impl_ = std::make_unique<Impl>();
  Impl& impl = *l->impl_;
  if (options.path.empty()) options.path = "/";
  // "localhost" is listened on as the IPv4 loopback address, never looked up.
  std::string host = options.host == "localhost" ? "127.0.0.1" : options.host;
  boost::system::error_code ec;
  auto address = net::ip::make_address(host, ec);
  if (ec) return Errorf("listen on %q: %s", options.host, ec.message());
  tcp::endpoint ep(address, options.port);
  // Each step runs only if the ones before it succeeded, so ec keeps the first failure for the
  // message below.
  impl.acceptor.open(ep.protocol(), ec);
  if (!ec) impl.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl.acceptor.bind(ep, ec);
  if (!ec) impl.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Error(Sprintf("listen tcp %s:%d: %s", host, options.port, ec.message()));
  impl.port = impl.acceptor.local_endpoint(ec).port();
  impl.options = std::move(options);
  return l;
}

RedirectListener::~RedirectListener() { Close(); }

// Call at most once: assigning over a running std::thread terminates the process. The handler is
// stored and the first accept armed before the thread starts, because io.run() returns at once
// when it has no work.
void RedirectListener::Serve(Handler handler) {
  Impl& impl = *impl_;
  impl.handler = std::move(handler);
  impl.Accept();
  impl.thread = std::thread([&impl] { impl.io.run(); });
}

// Must not be called from the handler or an `after`: both run on the thread that is joined here.
void RedirectListener::Close() {
  if (!impl_) return;
  Impl& impl = *impl_;
  {
    std::lock_guard l(impl.close_mu);
    if (impl.closed) return;
    impl.closed = true;
  }
  impl.io.stop();
  if (impl.thread.joinable()) impl.thread.join();
  boost::system::error_code ignored;
  impl.acceptor.close(ignored);
  for (auto& w : impl.conns) {
    if (auto c = w.lock()) Impl::Drop(c);
  }
  impl.conns.clear();
}

uint16_t RedirectListener::Port() const { return impl_->port; }

}  // namespace vostrel::zavauth
