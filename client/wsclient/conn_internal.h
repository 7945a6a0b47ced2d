#pragma once
// Pieces of the WebSocket layer shared by its translation units: the dial target, and the two
// connection kinds, each compiled on its own (plain in conn_plain*.cc, TLS in conn_tls*.cc) so
// that no unit instantiates Beast's stream twice. Not part of the package's interface.

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "client/wsclient/conn.h"

namespace vostrel::wsclient::internal {

struct ParsedURL {
  bool tls = false;
  std::string host;  // for resolving, SNI and the certificate check (no brackets)
  std::string port;
  std::string authority;  // the Host header: host[:port] as written
  std::string target;     // path and query
};

// A ws:// or wss:// URL taken apart; anything else (other schemes, user information, a bad
// host or port) is refused.
Result<ParsedURL> ParseURL(std::string_view url);

Result<std::shared_ptr<Conn>> DialPlain(const Context& ctx, const ParsedURL& u,
                                        const Headers& headers, std::string* status);
Result<std::shared_ptr<Conn>> DialTls(const Context& ctx, const ParsedURL& u,
                                      const HTTPClient* http, const Headers& headers,
                                      std::string* status);

}  // namespace vostrel::wsclient::internal
