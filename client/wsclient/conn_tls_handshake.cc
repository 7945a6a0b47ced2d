// The TLS connection's handshake (see conn_tls.cc): the peer's name for SNI and the certificate
// check, then the TLS handshake itself.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>

#include "client/wsclient/conn_tls.h"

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

}  // namespace

void Tls::Secure(Stream& ws, const std::string& host, std::function<void(error_code)> done) {
  if (error_code ec = Prepare(ws, host)) return done(ec);
  ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                  [done = std::move(done)](error_code ec) { done(ec); });
}

}  // namespace vostrel::wsclient::internal
