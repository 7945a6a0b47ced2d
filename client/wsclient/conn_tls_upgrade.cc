// The TLS connection's WebSocket upgrade (see conn_tls.cc).
#include "client/wsclient/conn_stream_upgrade.inc"
#include "client/wsclient/conn_tls.h"

namespace vostrel::wsclient::internal {

template void ConnImpl<Tls>::Upgrade(const std::shared_ptr<Op>& op, const ParsedURL& u,
                                     const Headers& headers);

}  // namespace vostrel::wsclient::internal
