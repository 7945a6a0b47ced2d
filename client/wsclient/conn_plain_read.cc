// The plain connection's reading (see conn_plain.cc).
#include "client/wsclient/conn_plain.h"
#include "client/wsclient/conn_stream_read.inc"

namespace vostrel::wsclient::internal {

VOSTREL_WSCLIENT_INSTANTIATE_READ(Plain);

}  // namespace vostrel::wsclient::internal
