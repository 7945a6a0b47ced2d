// The TLS connection's writing, pings and close handshake (see conn_tls.cc).
#include "client/wsclient/conn_stream_write.inc"
#include "client/wsclient/conn_tls.h"

namespace vostrel::wsclient::internal {

template Result<> ConnImpl<Tls>::Write(const Context& ctx, std::string_view data);
template Result<> ConnImpl<Tls>::WriteAll(const Context& ctx, std::vector<std::string> messages);
template Result<> ConnImpl<Tls>::WriteText(const Context& ctx, std::string_view data);
template void ConnImpl<Tls>::Ping();
template void ConnImpl<Tls>::Close(uint16_t code, std::string_view reason);

}  // namespace vostrel::wsclient::internal
