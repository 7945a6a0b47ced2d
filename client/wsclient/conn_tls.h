#pragma once
// The TLS stream policy of the connection (conn_stream.h), shared by the units that instantiate
// the TLS connection: conn_tls.cc (set-up and tear-down), conn_tls_handshake.cc (the TLS
// handshake), conn_tls_upgrade.cc (the WebSocket upgrade), conn_tls_read.cc and
// conn_tls_write.cc. Not part of the package's interface.

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <functional>
#include <optional>
#include <string>

#include "client/wsclient/conn_stream.h"

namespace vostrel::wsclient::internal {

struct Tls {
  using Stream = websocket::stream<asio::ssl::stream<tcp::socket>>;

  static void Make(std::optional<Stream>& ws, asio::io_context& ioc, void* tls_context) {
    ws.emplace(ioc, *static_cast<asio::ssl::context*>(tls_context));
  }

  // The TLS handshake, after the peer's name has been set for SNI and the certificate check.
  static void Secure(Stream& ws, const std::string& host, std::function<void(error_code)> done);
};

}  // namespace vostrel::wsclient::internal
