// The TLS connection's reading (see conn_tls.cc).
#include "client/wsclient/conn_stream_read.inc"
#include "client/wsclient/conn_tls.h"

namespace vostrel::wsclient::internal {

template Result<Message> ConnImpl<Tls>::Read(const Context& ctx);

}  // namespace vostrel::wsclient::internal
