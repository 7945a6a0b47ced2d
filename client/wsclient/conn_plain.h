#pragma once
// The plain-TCP stream policy of the connection (conn_stream.h), shared by the units that
// instantiate the plain connection: conn_plain.cc (set-up and tear-down), conn_plain_upgrade.cc
// (the WebSocket upgrade), conn_plain_read.cc and conn_plain_write.cc. Not part of the package's
// interface.

#include <functional>
#include <optional>
#include <string>

#include "client/wsclient/conn_stream.h"

namespace vostrel::wsclient::internal {

struct Plain {
  using Stream = websocket::stream<tcp::socket>;

  static void Make(std::optional<Stream>& ws, asio::io_context& ioc, void*) { ws.emplace(ioc); }

  // Nothing to secure: the WebSocket upgrade follows the TCP connection at once.
  static void Secure(Stream&, const std::string&, const std::function<void(error_code)>& done) {
    done({});
  }
};

}  // namespace vostrel::wsclient::internal
