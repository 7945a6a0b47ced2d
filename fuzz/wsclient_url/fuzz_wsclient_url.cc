// The WebSocket address comes from configuration and from the server's base URL. ParseURL must
// refuse what it cannot dial and, for what it accepts, hand the dialer a non-empty host, a port
// from 1 to 65535, a target that starts with '/' and carries no fragment, and a Host header
// that is the authority exactly as written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/wsclient/conn_internal.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view url(reinterpret_cast<const char*>(data), size);
  auto u = vostrel::wsclient::internal::ParseURL(url);
  if (!u) return 0;
  Require(!u->host.empty());
  Require(!u->port.empty());
  unsigned port = 0;  // leading zeros are allowed, as the resolver reads them
  for (char c : u->port) {
    Require(c >= '0' && c <= '9');
    port = port * 10 + static_cast<unsigned>(c - '0');
    Require(port <= 65535);
  }
  Require(port >= 1 && port <= 65535);
  Require(!u->target.empty() && u->target.front() == '/');
  Require(u->target.find('#') == std::string::npos);
  Require(u->authority.find('@') == std::string::npos);
  Require(url.find(u->authority) != std::string_view::npos);
  Require(u->authority.find(u->host) != std::string::npos);
  const size_t sep = url.find("://");
  Require(sep != std::string_view::npos);
  Require(u->tls == (sep == 3));  // "wss" (any case) is the only three-letter scheme accepted
  return 0;
}
