// The fake platform's service shell: a synchronous WebSocket on the connection's own thread.
#include "tests/cloudserver/shell_server.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "tests/httpkit/exchange.h"

namespace vostrel::cloudserver {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// Plays one script on one connection. It keeps references to the socket, script and output, so all
// three must outlive it; what has been gathered in out_ stays there when a step fails and Run
// returns early.
class Player {
 public:
  Player(httpkit::Exchange& ex, const ShellScript& script, ShellSession& out)
      : ws_(ex.socket), script_(script), out_(out) {}

  void Run(httpkit::Exchange& ex) {
    error_code ec;
    ws_.accept(ex.request, ec);
    if (ec) return;
    for (const ShellStep& step : script_.steps) {
      switch (step.kind) {
        case ShellStep::Kind::kSendText:
        case ShellStep::Kind::kSendBinary:
          // The stream keeps this mode between writes, and an echo in ReadOne may have left it
          // binary, so each send sets it.
          ws_.binary(step.kind == ShellStep::Kind::kSendBinary);
          ws_.write(boost::asio::buffer(step.data), ec);
          if (ec) return;
          break;
        case ShellStep::Kind::kAwaitText:
          for (;;) {
            if (!ReadOne()) return;
            const ShellFrame& f = out_.frames.back();
            if (f.text && f.data == step.data) break;
          }
          break;
        case ShellStep::Kind::kAwaitBytes:
          // binary_bytes_ counts from the start of the session, not of the step: after a step
          // awaiting 100 bytes, one awaiting 150 needs only 50 more, or fewer if messages
          // overshot.
          while (binary_bytes_ < step.bytes) {
            if (!ReadOne()) return;
          }
          break;
        case ShellStep::Kind::kClose:
          // Beast sends our close frame, then reads and discards messages until the client's
          // arrives, so those don't reach out_.frames.
          ws_.close(
              websocket::close_reason(static_cast<websocket::close_code>(step.code), step.data),
              ec);
          if (!ec) out_.close_code = static_cast<uint16_t>(ws_.reason().code);
          return;
      }
    }
    while (ReadOne()) {
    }
  }

 private:
  // Reads and records one message (echoing binary ones when asked); false once the client has
  // closed or the connection failed.
  bool ReadOne() {
    beast::flat_buffer buf;
    error_code ec;
    ws_.read(buf, ec);
    if (ec) {
      // Only a completed close handshake gives a code here; a dropped connection leaves close_code
      // empty.
      if (ec == websocket::error::closed)
        out_.close_code = static_cast<uint16_t>(ws_.reason().code);
      return false;
    }
    ShellFrame f{.text = ws_.got_text(), .data = beast::buffers_to_string(buf.data())};
    if (!f.text) binary_bytes_ += f.data.size();
    // Recorded before the echo, so the message is kept even if the write back fails.
    out_.frames.push_back(f);
    if (!f.text && script_.echo) {
      ws_.binary(true);
      ws_.write(boost::asio::buffer(f.data), ec);
      if (ec) return false;
    }
    return true;
  }

  websocket::stream<tcp::socket&> ws_;
  const ShellScript& script_;
  ShellSession& out_;
  size_t binary_bytes_ = 0;
};

}  // namespace

ShellSession PlayShell(httpkit::Exchange& ex, const ShellScript& script) {
  ShellSession out;
  out.handshake = ex.recorded;
  Player(ex, script, out).Run(ex);
  return out;
}

}  // namespace vostrel::cloudserver
