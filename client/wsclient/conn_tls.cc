// Connections over TLS (wss://): the peer's chain and host name are verified and SNI is sent.
// This unit holds the TLS connection's set-up and tear-down; the TLS handshake is compiled in
// conn_tls_handshake.cc, the WebSocket upgrade in conn_tls_upgrade.cc, reading and writing in
// conn_tls_read.cc and conn_tls_write.cc.
#include "client/wsclient/conn_tls.h"

#include "client/wsclient/conn_stream_connect.inc"
#include "client/wsclient/wsclient.h"

namespace vostrel::wsclient::internal {
namespace {

Result<std::shared_ptr<asio::ssl::context>> NewTlsContext(const HTTPClient* http) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ec;
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1,
                   ec);
  if (!ec) ctx->set_verify_mode(asio::ssl::verify_peer, ec);
  if (ec) return Errorf("tls: %s", ec.message());
  if (http && !http->RootCAs.empty()) {
    ctx->add_certificate_authority(asio::buffer(http->RootCAs), ec);
    if (ec) return Errorf("tls: root certificates: %s", ec.message());
  } else {
    ctx->set_default_verify_paths(ec);
    if (ec) return Errorf("tls: system root certificates: %s", ec.message());
  }
  return ctx;
}

}  // namespace

// Every member defined so far: the set-up and tear-down part.
template class ConnImpl<Tls>;

Result<std::shared_ptr<Conn>> DialTls(const Context& ctx, const ParsedURL& u,
                                      const HTTPClient* http, const Headers& headers,
                                      std::string* status) {
  auto tls = NewTlsContext(http);
  if (!tls) return tls.error();
  void* raw = tls->get();
  return DialWith<Tls>(ctx, u, std::move(*tls), raw, headers, status);
}

}  // namespace vostrel::wsclient::internal
