// The plain connection's writing, pings and close handshake (see conn_plain.cc).
#include "client/wsclient/conn_plain.h"
#include "client/wsclient/conn_stream_write.inc"

namespace vostrel::wsclient::internal {

VOSTREL_WSCLIENT_INSTANTIATE_WRITE(Plain);

}  // namespace vostrel::wsclient::internal
