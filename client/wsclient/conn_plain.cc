// Connections over plain TCP (ws://). This unit holds the plain connection's set-up and
// tear-down; the WebSocket upgrade is compiled in conn_plain_upgrade.cc, reading and writing in
// conn_plain_read.cc and conn_plain_write.cc.
#include "client/wsclient/conn_plain.h"

#include "client/wsclient/conn_stream_connect.inc"

namespace vostrel::wsclient::internal {

// Every member defined so far: the set-up and tear-down part.
template class ConnImpl<Plain>;

Result<std::shared_ptr<Conn>> DialPlain(const Context& ctx, const ParsedURL& u,
                                        const Headers& headers, std::string* status) {
  return DialWith<Plain>(ctx, u, nullptr, nullptr, headers, status);
}

}  // namespace vostrel::wsclient::internal
