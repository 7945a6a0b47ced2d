#pragma once
// The connection over one kind of stream, shared by conn_plain.cc and conn_tls.cc. Included by
// those two files only: each instantiates it once, for its own stream.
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
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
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

template <class Security>
class ConnImpl final : public Conn, public std::enable_shared_from_this<ConnImpl<Security>> {
  using Ws = typename Security::Stream;

 public:
  // tls_context (may be null) must live as long as the connection; keep holds it.
  ConnImpl(std::shared_ptr<void> keep, void* tls_context)
      : work_(asio::make_work_guard(ioc_)),
        keep_(std::move(keep)),
        resolver_(ioc_),
        close_timer_(ioc_) {
    Security::Make(ws_, ioc_, tls_context);
    ws_->control_callback([this](websocket::frame_type, beast::string_view) { ++received_; });
    io_.Go([this](const Context&) {
      for (;;) {
        try {
          ioc_.run();
          return;
        } catch (...) {
          // A handler failed to allocate; keep serving the others.
        }
      }
    });
  }

  ~ConnImpl() override {
    asio::post(ioc_, [this] { Teardown(); });
    work_.reset();
    io_.Wait();
  }

  Result<> Connect(const Context& ctx, const ParsedURL& u, const Headers& headers,
                   std::string* status) {
    auto op = std::make_shared<Op>();
    auto r = Await(ctx, op, [this, op, u, headers] {
      resolver_.async_resolve(
          u.host, u.port,
          [this, op, u, headers](error_code ec, const tcp::resolver::results_type& results) {
            if (!ec && aborted_) ec = asio::error::operation_aborted;
            if (ec) return Finish(op, ec);
            asio::async_connect(beast::get_lowest_layer(*ws_), results,
                                [this, op, u, headers](error_code ec2, const tcp::endpoint&) {
                                  if (!ec2 && aborted_) ec2 = asio::error::operation_aborted;
                                  if (ec2) return Finish(op, ec2);
                                  EnableKeepAlive(beast::get_lowest_layer(*ws_));
                                  Security::Secure(*ws_, u.host,
                                                   [this, op, u, headers](error_code ec3) {
                                                     if (!ec3 && aborted_)
                                                       ec3 = asio::error::operation_aborted;
                                                     if (ec3) return Finish(op, ec3);
                                                     Upgrade(op, u, headers);
                                                   });
                                });
          });
    });
    if (!r && status && op->answered) {
      *status = Sprintf("%d %s", op->response.result_int(), std::string(op->response.reason()));
    }
    return r;
  }

  void SetReadLimit(uint64_t bytes) override {
    asio::post(ioc_, [this, bytes] { ws_->read_message_max(bytes); });
  }

  Result<Message> Read(const Context& ctx) override {
    auto op = std::make_shared<Op>();
    auto r = Await(ctx, op, [this, op] {
      ws_->async_read(op->buffer, [this, op](error_code ec, size_t) {
        op->binary = ws_->got_binary();
        if (!ec) ++received_;
        if (ec == websocket::error::closed) {
          const websocket::close_reason& cr = ws_->reason();
          op->peer_closed = true;
          op->close_code = static_cast<uint16_t>(cr.code);
          op->data = std::string(cr.reason.data(), cr.reason.size());
        }
        Finish(op, ec);
      });
    });
    if (!r) {
      if (!op->peer_closed || ctx.Done()) return r.error();
      return Error::WithDetail(
          CloseStatus{op->close_code, op->data},
          Sprintf("websocket: closed by the peer: %d %s", op->close_code, op->data));
    }
    Message m;
    m.kind = op->binary ? MessageKind::kBinary : MessageKind::kText;
    m.data = beast::buffers_to_string(op->buffer.data());
    return m;
  }

  Result<> Write(const Context& ctx, std::string_view data) override {
    return Send(ctx, data, true);
  }

  Result<> WriteText(const Context& ctx, std::string_view data) override {
    return Send(ctx, data, false);
  }

  void Ping() override {
    asio::post(ioc_, [this] {
      if (pinging_ || aborted_ || closing_ || !ws_->is_open()) return;
      pinging_ = true;
      // A failed ping means a failed connection, which the reader reports.
      ws_->async_ping({}, [this](error_code) { pinging_ = false; });
    });
  }

  uint64_t Received() override { return received_.load(); }

  void Drop() override {
    asio::post(ioc_, [this] { Teardown(); });
  }

  bool Open() override {
    auto op = std::make_shared<Op>();
    asio::post(ioc_, [this, op] {
      op->binary = !aborted_ && !closing_ && ws_->is_open();
      Finish(op, {});
    });
    op->done.Wait(Context::Background()).value();
    return op->binary;
  }

  void Close(uint16_t code, std::string_view reason) override {
    auto op = std::make_shared<Op>();
    asio::post(ioc_, [this, op, code, reason = std::string(reason)] {
      if (close_done_) return Finish(op, {});
      close_waiters_.push_back(op);
      if (closing_) return;
      closing_ = true;
      if (aborted_ || !ws_->is_open()) {
        Teardown();
        return CloseDone();
      }
      close_timer_.expires_after(kCloseGrace);
      close_timer_.async_wait([this](error_code ec) {
        if (!ec) Teardown();
      });
      websocket::close_reason cr(static_cast<websocket::close_code>(code),
                                 websocket::reason_string(reason.substr(0, 123)));
      ws_->async_close(cr, [this](error_code) {
        close_timer_.cancel();
        Teardown();
        CloseDone();
      });
    });
    op->done.Wait(Context::Background()).value();
  }

 private:
  Result<> Send(const Context& ctx, std::string_view data, bool binary) {
    auto op = std::make_shared<Op>();
    op->data = std::string(data);
    return Await(ctx, op, [this, op, binary] {
      ws_->binary(binary);
      ws_->async_write(asio::buffer(op->data), [op](error_code ec, size_t) { Finish(op, ec); });
    });
  }

  // Starts an operation on the I/O thread and waits for it; if ctx ends first the socket is
  // closed, which completes the operation with an error.
  Result<> Await(const Context& ctx, const std::shared_ptr<Op>& op, std::function<void()> start) {
    if (auto e = ctx.Err(); !e) return e;
    asio::post(ioc_, std::move(start));
    std::weak_ptr<ConnImpl> weak = this->weak_from_this();
    auto hook = ctx.OnCancel([weak, op] {
      if (auto self = weak.lock()) self->Abort(op);
    });
    op->done.Wait(Context::Background()).value();
    hook.Reset();
    // An operation whose completion was already on its way when the connection was torn down
    // still counts as cut off: the connection is gone either way.
    if (!op->ec && !op->aborted) return Ok();
    if (ctx.Done()) return ctx.Err().error();
    return Error(op->ec.message());
  }

  // Tears the connection down unless op has finished meanwhile.
  void Abort(const std::shared_ptr<Op>& op) {
    asio::post(ioc_, [this, op] {
      if (op->done.IsSet()) return;
      op->aborted = true;
      Teardown();
    });
  }

  // I/O thread only.
  void Teardown() {
    aborted_ = true;
    resolver_.cancel();
    error_code ignored;
    beast::get_lowest_layer(*ws_).close(ignored);
  }

  void CloseDone() {
    close_done_ = true;
    for (auto& w : close_waiters_) Finish(w, {});
    close_waiters_.clear();
  }

  void Upgrade(const std::shared_ptr<Op>& op, const ParsedURL& u, const Headers& headers) {
    ws_->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    ws_->async_handshake(op->response, u.authority, u.target, [op](error_code ec) {
      // Errors of the WebSocket category come after the server's answer was read and found
      // wanting; transport and parse errors leave no answer to report.
      op->answered =
          ec && ec.category() == websocket::make_error_code(websocket::error::closed).category();
      Finish(op, ec);
    });
  }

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
  std::vector<std::shared_ptr<Op>> close_waiters_;
  TaskGroup io_;
};

template <class Security>
Result<std::shared_ptr<Conn>> DialWith(const Context& ctx, const ParsedURL& u,
                                       std::shared_ptr<void> keep, void* tls_context,
                                       const Headers& headers, std::string* status) {
  auto conn = std::make_shared<ConnImpl<Security>>(std::move(keep), tls_context);
  VOSTREL_RETURN_IF_ERROR(conn->Connect(ctx, u, headers, status));
  return std::shared_ptr<Conn>(std::move(conn));
}

}  // namespace vostrel::wsclient::internal
