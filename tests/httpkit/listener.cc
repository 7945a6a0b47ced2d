/*
 * Runs a handler for each request that the raw HTTP server delivers. Start wraps the request in an
 * Exchange, with a copy made by Record, and calls the handler, which answers through Reply or
 * through StartChunked, WriteChunk and EndChunked in that order. The Exchange's close flag gathers
 * write failures, chunked replies and the handler's own wish, and is passed to the server once the
 * handler returns.
 */
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "base/format.h"
#include "base/httpserver/raw.h"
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
    // Repeats share one slot: values "a" and "b" become "a, b". An empty first value adds no
    // leading comma.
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
  const Listener* owner = nullptr;
  // Declared last and so destroyed first, while the handler and config that its callback uses
  // still exist.
  std::unique_ptr<httpserver::Server> server;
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
  // Set after the defaults, so a header given here replaces a Server or Content-Type of the same
  // name.
  for (const auto& [k, v] : r.headers) res.set(k, v);
  res.body() = r.body;
  res.keep_alive(request.keep_alive() && !close_);
  // Derives the Content-Length from the body, so it has to follow the body assignment.
  res.prepare_payload();
  boost::system::error_code ec;
  http::write(socket, res, ec);
  if (ec) close_ = true;
}

bool Exchange::StartChunked(int status, std::string_view content_type) {
  // Set before the write, so the connection closes even if sending the head fails, in line with
  // the Connection header below.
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
  // The size goes out in hexadecimal: 26 bytes of data are sent as "1a", CRLF, the data, CRLF.
  std::string chunk = Sprintf("%x\r\n", data.size());
  chunk.append(data);
  chunk += "\r\n";
  boost::system::error_code ec;
  net::write(socket, net::buffer(chunk), ec);
  return !ec;
}

void Exchange::EndChunked() {
  boost::system::error_code ec;
  // The zero-sized chunk ends the body. A write error is ignored, since StartChunked has already
  // marked the connection for closing.
  net::write(socket, net::buffer(std::string_view("0\r\n\r\n")), ec);
}

Result<std::unique_ptr<Listener>> Listener::Start(Handler handler, ListenerConfig config) {
  std::unique_ptr<Listener> l(new Listener());
  l->impl_ = std::make_unique<Impl>();
  Impl& impl = *l->impl_;
  // The handler, config and owner are filled in before the server starts, because a request may
  // arrive at once.
  impl.handler = std::move(handler);
  impl.config = std::move(config);
  impl.owner = l.get();
  auto server =
      httpserver::StartRaw({.max_body_bytes = 256ull << 20, .server_name = impl.config.server_name},
                           [&impl](const Context&, httpserver::RawExchange& raw) {
                             // The Exchange lasts for this one call, so a handler must not keep a
                             // reference to it.
                             Exchange ex(raw.socket, raw.buffer, raw.request, Record(raw.request),
                                         *impl.owner, impl.config.server_name);
                             impl.handler(ex);
                             if (ex.closed()) raw.close = true;
                           });
  if (!server) return Wrap(server.error(), "httpkit: %w");
  impl.server = std::move(server).value();
  return l;
}

Listener::~Listener() { Stop(); }

void Listener::Stop() {
  // The server is still null when Start fails and the half-built Listener is destroyed.
  if (impl_ && impl_->server) impl_->server->Close();
}

bool Listener::Stopping() const { return impl_ && impl_->server && impl_->server->Closing(); }

// Needs no null check, as Start returns a Listener only after the server is set.
uint16_t Listener::Port() const { return impl_->server->Port(); }

std::string Listener::URL() const { return impl_->server->URL(); }

}  // namespace vostrel::httpkit
