#pragma once
// The connection itself, for the loopback test servers that speak WebSocket or write replies by
// hand. Include only from .cc files (Boost.Beast).

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <memory>

#include "base/httpserver/server.h"

namespace vostrel::httpserver {

struct RawExchange {
  boost::asio::ip::tcp::socket& socket;
  boost::beast::flat_buffer& buffer;  // bytes read past the request, if any
  boost::beast::http::request<boost::beast::http::string_body>& request;
  // Set by the handler when it took the connection over or wants it closed after this request.
  bool close = false;
};

// ctx ends when the server closes (not when the client leaves: the handler owns the socket).
using RawHandler = std::function<void(const Context& ctx, RawExchange& ex)>;

// A server whose handler gets the connection itself.
Result<std::unique_ptr<Server>> StartRaw(Config config, RawHandler handler);

}  // namespace vostrel::httpserver
