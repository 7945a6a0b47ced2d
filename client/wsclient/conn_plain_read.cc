// The plain connection's reading (see conn_plain.cc).
#include "client/wsclient/conn_plain.h"
#include "client/wsclient/conn_stream_read.inc"

namespace vostrel::wsclient::internal {

template Result<Message> ConnImpl<Plain>::Read(const Context& ctx);

}  // namespace vostrel::wsclient::internal
