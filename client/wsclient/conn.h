#pragma once
// The WebSocket layer under the frame client: one client connection over TCP or TLS, driven by
// an I/O thread that the connection owns. Every blocking call takes a Context; when it ends the
// connection's socket is closed, which fails every operation in flight. Boost.Beast stays in
// conn_plain*.cc and conn_tls*.cc.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace vostrel::wsclient {

struct HTTPClient;

namespace internal {

enum class MessageKind { kText, kBinary };

struct Message {
  MessageKind kind = MessageKind::kBinary;
  std::string data;
};

// The peer's close frame: the typed detail of the error Read returns once the peer has closed
// the connection (As<CloseStatus>). The connection has already answered with the same code.
struct CloseStatus {
  uint16_t code = 0;  // 1005 when the peer's close frame carried no status
  std::string reason;
};

// Status codes of close frames.
inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kCloseGoingAway = 1001;

// Whole messages a connection reads ahead of its reader at most.
inline constexpr size_t kReadAhead = 64;

class Conn {
 public:
  virtual ~Conn() = default;
  // Largest message Read accepts; a longer one fails the read and ends the connection.
  virtual void SetReadLimit(uint64_t bytes) = 0;
  // The next whole message. Fails when the connection fails or closes, a message exceeds the
  // read limit, or ctx ends (the connection is then unusable). When the peer closed, the error
  // carries its CloseStatus.
  //
  // From the first Read on, the I/O thread reads ahead: it keeps one read going and queues the
  // whole messages that arrive, up to kReadAhead of them, and goes on once the caller has taken
  // one. Read takes the oldest waiting message (waiting only when there is none), and the
  // messages read before a failure are all handed out before it is reported.
  virtual Result<Message> Read(const Context& ctx) = 0;
  // A message that has already arrived, without waiting; none when nothing waits (or reading
  // has ended: Read reports how). Only after a first Read.
  virtual std::optional<Message> TryRead() = 0;
  // Sends one binary message. When ctx ends first the connection is torn down. One message is
  // sent at a time: callers on several threads take a lock of their own around their writes.
  virtual Result<> Write(const Context& ctx, std::string_view data) = 0;
  // Sends these binary messages in their order, all handed to the I/O thread at once: one
  // wake-up for the lot instead of one per message. Stops at the first that fails, which fails
  // the call; the messages after it are not sent. Otherwise like Write. The messages are not
  // copied: the caller's buffers are read until the call returns, so a writer can reuse them.
  virtual Result<> WriteAll(const Context& ctx, std::span<const std::string> messages) = 0;
  // Sends one text message (data must be UTF-8), otherwise like Write.
  virtual Result<> WriteText(const Context& ctx, std::string_view data) = 0;
  // Sends a WebSocket ping (no payload) without waiting; a ping already on its way makes this
  // do nothing. The peer's pong, like any frame, shows up in Received.
  virtual void Ping() = 0;
  // How many frames have arrived so far: whole messages and control frames (ping, pong, close).
  // Liveness checks compare it over time.
  virtual uint64_t Received() = 0;
  // Whether the connection is still open: not failed, closing or torn down.
  virtual bool Open() = 0;
  // Drops the connection at once, without a close frame: for a peer that no longer answers.
  // Every operation in flight fails. Safe to call from any thread, any number of times.
  virtual void Drop() = 0;
  // Sends a close frame with this status and reason, waits briefly for the peer's answer and
  // closes the socket. Safe to call from any thread, any number of times.
  virtual void Close(uint16_t code, std::string_view reason) = 0;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// Opens a WebSocket to a ws:// or wss:// URL with these extra request headers, no subprotocol
// and no compression, with TCP keep-alive probes on the socket. wss verifies the server's
// certificate chain and host name and sends SNI. When the server answered the handshake with
// something other than an upgrade, *response_status is set to its status line, e.g. "401
// Unauthorized".
Result<std::shared_ptr<Conn>> Dial(const Context& ctx, std::string_view url, const HTTPClient* http,
                                   const Headers& headers, std::string* response_status);

}  // namespace internal
}  // namespace vostrel::wsclient
