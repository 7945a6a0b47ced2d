#pragma once
// The connection over one kind of stream: the class here, its members in four parts
// (conn_stream_connect.inc: set-up, the TCP connection and tear-down; conn_stream_upgrade.inc:
// the WebSocket handshake; conn_stream_read.inc: reading; conn_stream_write.inc: writing, pings
// and the close handshake). Each kind of connection instantiates one part per unit, so that no
// unit compiles the whole stream: the plain connection in conn_plain.cc, conn_plain_upgrade.cc,
// conn_plain_read.cc and conn_plain_write.cc (its policy in conn_plain.h); the TLS connection in
// conn_tls.cc, conn_tls_upgrade.cc, conn_tls_read.cc and conn_tls_write.cc (its policy in
// conn_tls.h, its TLS handshake in conn_tls_handshake.cc).
//
// The streams are Asio's own socket and TLS stream, not Beast's tcp_stream/ssl_stream wrappers:
// the connection keeps its own deadlines, and the wrappers roughly double what each unit costs
// to compile. A Security policy supplies what differs between the kinds:
//   using Stream = ...;                                  // the websocket::stream type
//   static void Make(std::optional<Stream>&, asio::io_context&, void* tls_context);
//   static void Secure(Stream&, const std::string& host, std::function<void(error_code)> done);
// Secure runs after the TCP connection is up and before the WebSocket upgrade.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/sync.h"
#include "client/wsclient/conn_internal.h"

namespace vostrel::wsclient::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// How long Close waits for the peer's answer to a close frame before it drops the socket. A
// safety net against a peer that never answers; it never delays a healthy close.
inline constexpr auto kCloseGrace = std::chrono::seconds(5);

// TCP keep-alive: the first probe after this much silence, then one per interval; the kernel
// drops the connection after kKeepAliveProbes unanswered probes. Catches a peer whose host or
// route is gone even while we have nothing to send.
inline constexpr int kKeepAliveIdleSeconds = 30;
inline constexpr int kKeepAliveIntervalSeconds = 10;
inline constexpr int kKeepAliveProbes = 3;

// One operation's outcome, handed from the I/O thread to the caller that waits for it.
struct Op {
  Event done;
  error_code ec;
  bool binary = false;
  beast::flat_buffer buffer;
  std::string data;
  std::span<const std::string> messages;  // WriteAll's, in their order (the caller's)
  websocket::response_type response;
  bool answered = false;     // the handshake got an HTTP answer that was not an upgrade
  bool aborted = false;      // the caller's context ended first and tore the connection down
  bool peer_closed = false;  // a read ended with the peer's close frame (code, reason in data)
  uint16_t close_code = 0;
};

inline void Finish(const std::shared_ptr<Op>& op, error_code ec) {
  op->ec = ec;
  op->done.Set();
}

inline void EnableKeepAlive(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  int fd = socket.native_handle();
  int idle = kKeepAliveIdleSeconds, interval = kKeepAliveIntervalSeconds, probes = kKeepAliveProbes;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

// Holds back partial segments while on (Linux's TCP_CORK) and sends what it held when let go, so
// that a batch of frames written one after the other leaves in full segments, not one each.
inline void Cork(tcp::socket& socket, bool on) {
#ifdef TCP_CORK
  int v = on ? 1 : 0;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
#else
  (void)socket;
  (void)on;
#endif
}

template <class Security>
class ConnImpl final : public Conn, public std::enable_shared_from_this<ConnImpl<Security>> {
  using Ws = typename Security::Stream;

 public:
  // tls_context (may be null) must live as long as the connection; keep holds it.
  ConnImpl(std::shared_ptr<void> keep, void* tls_context);
  ~ConnImpl() override;

  Result<> Connect(const Context& ctx, const ParsedURL& u, const Headers& headers,
                   std::string* status);

  void SetReadLimit(uint64_t bytes) override;
  Result<Message> Read(const Context& ctx) override;
  std::optional<Message> TryRead() override;
  Result<> Write(const Context& ctx, std::string_view data) override;
  Result<> WriteAll(const Context& ctx, std::span<const std::string> messages) override;
  Result<> WriteText(const Context& ctx, std::string_view data) override;
  void Ping() override;
  uint64_t Received() override { return received_.load(); }
  void Drop() override;
  bool Open() override;
  void Close(uint16_t code, std::string_view reason) override;

 private:
  Result<> Send(const Context& ctx, std::string_view data, bool binary);
  // Starts an operation on the I/O thread and waits for it; if ctx ends first the socket is
  // closed, which completes the operation with an error.
  Result<> Await(const Context& ctx, const std::shared_ptr<Op>& op, std::function<void()> start);
  // Tears the connection down unless op has finished meanwhile.
  void Abort(const std::shared_ptr<Op>& op);
  // I/O thread only.
  void Teardown();
  void CloseDone();
  // Writes op->messages from index i on, one after the other, then finishes op.
  void WriteFrom(const std::shared_ptr<Op>& op, size_t i);
  // Starts the next read ahead; it queues the message, and reads on while fewer than
  // kReadAhead wait. I/O thread only.
  void ReadNext();
  // Ends reading with ec unless it has ended already, waking the reader. I/O thread only.
  void EndReads(error_code ec);
  // Wakes the reader once the messages that can be read without waiting are in: a read that
  // completed from bytes already received is followed by the next, and the wake-up waits for the
  // read that has to wait for the socket. A burst of receipts wakes the reader once, not once
  // per message. I/O thread only.
  void WakeReaderSoon();
  void WakeReaderAfter(uint64_t seen);
  // Takes the oldest message read ahead, resuming a read ahead that stopped at its bound.
  // in_mu_ held (l).
  Message TakeLocked(std::unique_lock<std::mutex>& l);
  void Upgrade(const std::shared_ptr<Op>& op, const ParsedURL& u, const Headers& headers);

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<void> keep_;  // what the stream refers to (the TLS context), if anything
  std::optional<Ws> ws_;
  tcp::resolver resolver_;
  asio::steady_timer close_timer_;
  std::atomic<uint64_t> received_{0};  // written on the I/O thread, read anywhere
  // I/O thread only.
  bool aborted_ = false;
  bool closing_ = false;
  bool close_done_ = false;
  bool pinging_ = false;
  bool reading_ = false;       // a read ahead is under way
  uint64_t reads_done_ = 0;    // messages read ahead so far
  bool wake_pending_ = false;  // a wake-up of the reader is posted
  std::vector<std::shared_ptr<Op>> close_waiters_;
  beast::flat_buffer read_buffer_;  // the message being read ahead
  // The read-ahead's queue, handed from the I/O thread to the reader.
  std::mutex in_mu_;
  std::condition_variable in_cv_;
  std::deque<Message> in_;                // whole messages read ahead, oldest first  (in_mu_)
  bool in_started_ = false;               // the first Read started reading ahead  (in_mu_)
  bool in_paused_ = false;                // reading stopped at kReadAhead waiting  (in_mu_)
  std::optional<error_code> in_end_;      // why reading ended, once it has  (in_mu_)
  std::optional<CloseStatus> in_closed_;  // the peer's close frame that ended it  (in_mu_)
  TaskGroup io_;
};

// Opens a connection of this kind (defined in conn_stream_connect.inc).
template <class Security>
Result<std::shared_ptr<Conn>> DialWith(const Context& ctx, const ParsedURL& u,
                                       std::shared_ptr<void> keep, void* tls_context,
                                       const Headers& headers, std::string* status);

}  // namespace vostrel::wsclient::internal
