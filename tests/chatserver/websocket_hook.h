#pragma once
// The WebSocket side of the test chat server plugs in here. Include this header only from .cc
// files (it pulls in Boost.Beast).
//
// A GET /v1/ws request with "Upgrade: websocket" reaches the server like any other request: it
// is recorded, FailNext/HoldNext scripts apply to the route "GET /v1/ws", and its bearer token
// is verified (device tokens only; a missing or bad token is refused with 401 before the
// handler sees anything). Then the server calls the handler's Serve on the connection's own
// thread with the request and the socket. Serve accepts the upgrade itself, e.g.
//   boost::beast::websocket::stream<boost::asio::ip::tcp::socket&> ws(up.socket);
//   ws.accept(up.request);
// and returns when the session is over; the server then closes the socket. The socket belongs
// to the server's io_context, which runs on a thread of its own for the server's whole life,
// so asynchronous operations on it work too (they must have finished when Serve returns).
// Serve must not close the socket itself; Server::Stop calls the handler's Stop and then shuts
// down every connection's socket, which ends blocked reads and writes.
//
// NewWebSocketHandler, in ws_*.cc, makes the server's handler once at Start; when it returns
// null the server answers the WebSocket path with 501.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>

#include "tests/chatserver/server.h"

namespace vostrel::chatserver {

struct WebSocketUpgrade {
  Server& server;
  Caller caller;  // the device whose token authorised the upgrade
  boost::beast::http::request<boost::beast::http::string_body>& request;
  boost::asio::ip::tcp::socket& socket;
  boost::beast::flat_buffer& buffer;  // bytes read past the request, if any
};

class WebSocketHandler {
 public:
  virtual ~WebSocketHandler() = default;
  // Serves one upgraded connection; runs on the connection's thread until the session ends.
  virtual void Serve(WebSocketUpgrade& upgrade) = 0;
  // Called once by Server::Stop before the connections are shut down.
  virtual void Stop() {}
};

// Made once per server by Server::Start. Defined in a ws_*.cc file.
std::shared_ptr<WebSocketHandler> NewWebSocketHandler(Server& server);

}  // namespace vostrel::chatserver
