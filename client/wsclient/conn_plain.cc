// Connections over plain TCP (ws://): the whole connection in one unit.
#include "client/wsclient/conn_stream.h"
#include "client/wsclient/conn_stream_connect.inc"
#include "client/wsclient/conn_stream_read.inc"
#include "client/wsclient/conn_stream_upgrade.inc"
#include "client/wsclient/conn_stream_write.inc"

namespace vostrel::wsclient::internal {
namespace {

struct Plain {
  using Stream = websocket::stream<tcp::socket>;
  static void Make(std::optional<Stream>& ws, asio::io_context& ioc, void*) { ws.emplace(ioc); }
  static void Secure(Stream&, const std::string&, const std::function<void(error_code)>& done) {
    done({});
  }
};

}  // namespace

template class ConnImpl<Plain>;

Result<std::shared_ptr<Conn>> DialPlain(const Context& ctx, const ParsedURL& u,
                                        const Headers& headers, std::string* status) {
  return DialWith<Plain>(ctx, u, nullptr, nullptr, headers, status);
}

}  // namespace vostrel::wsclient::internal
