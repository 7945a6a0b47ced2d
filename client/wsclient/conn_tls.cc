// Connections over TLS (wss://): the peer's chain and host name are verified and SNI is sent.
// This unit holds the TLS connection's set-up, handshake and tear-down; its reading and
// writing are compiled in conn_tls_read.cc and conn_tls_write.cc.
#include "client/wsclient/conn_tls.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>

#include "client/wsclient/conn_stream_connect.inc"
#include "client/wsclient/wsclient.h"

namespace vostrel::wsclient::internal {
namespace {

// Names the peer we expect: an IP address is checked against the certificate's IP entries
// (SNI carries names only); a name is checked without partial wildcards and sent as SNI.
error_code Prepare(Tls::Stream& ws, const std::string& host) {
  SSL* ssl = ws.next_layer().native_handle();
  error_code ec;
  asio::ip::make_address(host, ec);
  bool ok;
  if (!ec) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  } else {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
  }
  if (!ok) return error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
  return {};
}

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

void Tls::Secure(Stream& ws, const std::string& host, std::function<void(error_code)> done) {
  if (error_code ec = Prepare(ws, host)) return done(ec);
  ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                  [done = std::move(done)](error_code ec) { done(ec); });
}

// Every member defined so far: the set-up, handshake and tear-down part.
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
