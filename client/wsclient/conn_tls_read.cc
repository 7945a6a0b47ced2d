// The TLS connection's reading (see conn_tls.cc).
#include "client/wsclient/conn_stream_read.inc"
#include "client/wsclient/conn_tls.h"

namespace vostrel::wsclient::internal {

VOSTREL_WSCLIENT_INSTANTIATE_READ(Tls);

}  // namespace vostrel::wsclient::internal
