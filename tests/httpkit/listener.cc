#include <sys/socket.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <list>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "tests/httpkit/exchange.h"
#include "tests/httpkit/httpkit.h"

namespace vostrel::httpkit {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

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

}  // namespace

struct Listener::Impl {
  Handler handler;
  ListenerConfig config;
  net::io_context io;
  net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
  std::thread io_thread;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;
  uint16_t port = 0;
  const Listener* owner = nullptr;

  struct Conn {
    std::thread thread;
    int fd = -1;  // guarded by conns_mu; -1 once the connection has ended
    std::atomic<bool> done{false};
  };
  std::mutex conns_mu;
  std::list<Conn> conns;  // guarded by conns_mu (Stop joins them after accepting has ended)
  std::atomic<bool> stopping{false};
  bool stopped = false;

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
      Exchange ex(socket, buffer, req, Record(req), *owner, config.server_name);
      handler(ex);
      if (ex.closed() || !keep_alive) return;
    }
  }
};

Exchange::Exchange(tcp::socket& s, boost::beast::flat_buffer& b,
                   http::request<http::string_body>& req, RecordedRequest rec,
                   const Listener& listener, std::string_view server_name)
    : socket(s),
      buffer(b),
      request(req),
      recorded(std::move(rec)),
      listener_(listener),
      server_name_(server_name) {}

bool Exchange::IsUpgrade() const { return boost::beast::websocket::is_upgrade(request); }

bool Exchange::Stopping() const { return listener_.Stopping(); }

void Exchange::Reply(const Response& r) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), request.version()};
  res.set(http::field::server, server_name_);
  if (!r.body.empty() || r.status != 204) res.set(http::field::content_type, r.content_type);
  for (const auto& [k, v] : r.headers) res.set(k, v);
  res.body() = r.body;
  res.keep_alive(request.keep_alive() && !close_);
  res.prepare_payload();
  boost::system::error_code ec;
  http::write(socket, res, ec);
  if (ec) close_ = true;
}

bool Exchange::StartChunked(int status, std::string_view content_type) {
  close_ = true;
  std::string head = Sprintf(
      "HTTP/1.1 %d %s\r\nServer: %s\r\nContent-Type: %s\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n",
      status, std::string(http::obsolete_reason(static_cast<http::status>(status))), server_name_,
      content_type);
  boost::system::error_code ec;
  net::write(socket, net::buffer(head), ec);
  return !ec;
}

bool Exchange::WriteChunk(std::string_view data) {
  if (data.empty()) return true;  // an empty chunk would end the body
  std::string chunk = Sprintf("%x\r\n", data.size());
  chunk.append(data);
  chunk += "\r\n";
  boost::system::error_code ec;
  net::write(socket, net::buffer(chunk), ec);
  return !ec;
}

void Exchange::EndChunked() {
  boost::system::error_code ec;
  net::write(socket, net::buffer(std::string_view("0\r\n\r\n")), ec);
}

Result<std::unique_ptr<Listener>> Listener::Start(Handler handler, ListenerConfig config) {
  std::unique_ptr<Listener> l(new Listener());
  l->impl_ = std::make_unique<Impl>();
  Impl& impl = *l->impl_;
  impl.handler = std::move(handler);
  impl.config = std::move(config);
  impl.owner = l.get();
  boost::system::error_code ec;
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl.acceptor.open(ep.protocol(), ec);
  if (!ec) impl.acceptor.bind(ep, ec);
  if (!ec) impl.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Errorf("httpkit: listen: %s", ec.message());
  impl.port = impl.acceptor.local_endpoint().port();
  impl.io_thread = std::thread([&impl] { impl.io.run(); });
  impl.accept_thread = std::thread([&impl] { impl.AcceptLoop(); });
  return l;
}

Listener::~Listener() { Stop(); }

void Listener::Stop() {
  if (!impl_ || impl_->stopped) return;
  Impl& impl = *impl_;
  impl.stopped = true;
  impl.stopping = true;
  ::shutdown(impl.acceptor.native_handle(), SHUT_RDWR);
  impl.accept_thread.join();
  boost::system::error_code ignored;
  impl.acceptor.close(ignored);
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

bool Listener::Stopping() const { return impl_ && impl_->stopping; }

uint16_t Listener::Port() const { return impl_->port; }

std::string Listener::URL() const { return Sprintf("http://127.0.0.1:%d", impl_->port); }

}  // namespace vostrel::httpkit
