#pragma once
// A plain WebSocket server on 127.0.0.1 for liveness tests. It completes each handshake and then
// never sends a thing. Silent: it reads the raw bytes that arrive (so a client's writes and
// pings do not block) but never answers, not even a ping. Answering: it reads frames, so its
// WebSocket layer answers pings with pongs, and sends nothing else.

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vostrel::wsclient::testing {

class QuietServer {
 public:
  enum class Mode { kSilent, kAnswering };

  explicit QuietServer(Mode mode) : mode_(mode) {
    namespace asio = boost::asio;
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { Accept(); });
  }

  ~QuietServer() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    accept_thread_.join();
    {
      std::lock_guard l(mu_);
      for (auto& s : accepted_) ::shutdown(s->native_handle(), SHUT_RDWR);
    }
    for (auto& t : conn_threads_) t.join();
  }

  uint16_t Port() const { return port_; }

  // Waits (at most 10 s) until n connections have completed the handshake.
  bool WaitConnections(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return bytes_.size() >= n; });
  }
  // Waits (at most 10 s) until connection i (0-based) has sent at least n bytes after its
  // handshake (silent mode).
  bool WaitBytes(size_t i, size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10),
                        [&] { return i < bytes_.size() && bytes_[i] >= n; });
  }
  size_t Bytes(size_t i) {
    std::lock_guard l(mu_);
    return i < bytes_.size() ? bytes_[i] : 0;
  }
  // Pings received (answering mode).
  size_t Pings() {
    std::lock_guard l(mu_);
    return pings_;
  }
  bool WaitPings(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return pings_ >= n; });
  }

 private:
  using Socket = boost::asio::ip::tcp::socket;

  void Accept() {
    while (!stopping_) {
      boost::system::error_code ec;
      auto socket = std::make_shared<Socket>(ioc_);
      acceptor_.accept(*socket, ec);
      if (ec) continue;
      {
        std::lock_guard l(mu_);
        accepted_.push_back(socket);
      }
      conn_threads_.emplace_back([this, socket] { Serve(*socket); });
    }
  }

  void Serve(Socket& socket) {
    namespace websocket = boost::beast::websocket;
    boost::system::error_code ec;
    websocket::stream<Socket&> ws(socket);
    ws.control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
      if (kind != websocket::frame_type::ping) return;
      {
        std::lock_guard l(mu_);
        ++pings_;
      }
      cv_.notify_all();
    });
    ws.accept(ec);
    if (ec) return;
    size_t index;
    {
      std::lock_guard l(mu_);
      index = bytes_.size();
      bytes_.push_back(0);
    }
    cv_.notify_all();
    if (mode_ == Mode::kSilent) {
      char buf[4096];
      while (!ec) {
        size_t n = socket.read_some(boost::asio::buffer(buf), ec);
        {
          std::lock_guard l(mu_);
          bytes_[index] += n;
        }
        cv_.notify_all();
      }
      return;
    }
    while (!ec) {
      boost::beast::flat_buffer buf;
      ws.read(buf, ec);
    }
  }

  const Mode mode_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::vector<std::thread> conn_threads_;  // accept thread only until it is joined
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Socket>> accepted_;  // guarded by mu_
  std::vector<size_t> bytes_;  // per completed handshake, in order; guarded by mu_
  size_t pings_ = 0;           // guarded by mu_
};

}  // namespace vostrel::wsclient::testing
