// The TLS connection's writing, pings and close handshake (see conn_tls.cc).
#include "client/wsclient/conn_stream_write.inc"
#include "client/wsclient/conn_tls.h"

namespace vostrel::wsclient::internal {

VOSTREL_WSCLIENT_INSTANTIATE_WRITE(Tls);

}  // namespace vostrel::wsclient::internal
