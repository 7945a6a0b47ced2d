// The plain connection's WebSocket upgrade (see conn_plain.cc).
#include "client/wsclient/conn_plain.h"
#include "client/wsclient/conn_stream_upgrade.inc"

namespace vostrel::wsclient::internal {

template void ConnImpl<Plain>::Upgrade(const std::shared_ptr<Op>& op, const ParsedURL& u,
                                       const Headers& headers);

}  // namespace vostrel::wsclient::internal
