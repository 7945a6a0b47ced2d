#include "client/wsclient/conn.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

#include "base/format.h"
#include "base/sync.h"
#include "client/wsclient/wsclient.h"

namespace vostrel::wsclient::internal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// How long Close waits for the peer's answer to a close frame before it drops the socket. A
// safety net against a peer that never answers; it never delays a healthy close.
constexpr auto kCloseGrace = std::chrono::seconds(5);

struct ParsedURL {
  bool tls = false;
  std::string host;  // for resolving, SNI and the certificate check (no brackets)
  std::string port;
  std::string authority;  // the Host header: host[:port] as written
  std::string target;     // path and query
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Result<ParsedURL> ParseURL(std::string_view url) {
  ParsedURL u;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return Errorf("malformed URL %q", url);
  std::string scheme = Lower(url.substr(0, sep));
  if (scheme == "ws") {
    u.port = "80";
  } else if (scheme == "wss") {
    u.tls = true;
    u.port = "443";
  } else {
    return Errorf("unsupported URL scheme %q", scheme);
  }
  std::string_view rest = url.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? "" : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) {
    return Error("URL with user information is not supported");
  }
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Errorf("malformed host in URL %q", url);
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Errorf("malformed host in URL %q", url);
      port = after.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return Errorf("missing host in URL %q", url);
  if (!port.empty()) {
    uint32_t n = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || n > 65535) return Errorf("invalid port %q in URL", port);
      n = n * 10 + static_cast<uint32_t>(c - '0');
    }
    if (n == 0 || n > 65535) return Errorf("invalid port %q in URL", port);
    u.port = std::string(port);
  }
  u.host = std::string(host);
  u.authority = std::string(authority);
  if (size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  u.target = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
  return u;
}

// One operation's outcome, handed from the I/O thread to the caller that waits for it.
struct Op {
  Event done;
  error_code ec;
  bool binary = false;
  beast::flat_buffer buffer;
  std::string data;
  websocket::response_type response;
  bool answered = false;  // the handshake got an HTTP answer that was not an upgrade
  bool aborted = false;   // the caller's context ended first and tore the connection down
};

void Finish(const std::shared_ptr<Op>& op, error_code ec) {
  op->ec = ec;
  op->done.Set();
}

template <bool kTls>
class ConnImpl final : public Conn, public std::enable_shared_from_this<ConnImpl<kTls>> {
  using Ws = std::conditional_t<kTls, websocket::stream<beast::ssl_stream<beast::tcp_stream>>,
                                websocket::stream<beast::tcp_stream>>;

 public:
  explicit ConnImpl(std::unique_ptr<asio::ssl::context> ssl)
      : work_(asio::make_work_guard(ioc_)),
        ssl_(std::move(ssl)),
        resolver_(ioc_),
        close_timer_(ioc_) {
    if constexpr (kTls) {
      ws_.emplace(ioc_, *ssl_);
    } else {
      ws_.emplace(ioc_);
    }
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
            beast::get_lowest_layer(*ws_).async_connect(
                results, [this, op, u, headers](error_code ec2, const tcp::endpoint&) {
                  if (!ec2 && aborted_) ec2 = asio::error::operation_aborted;
                  if (ec2) return Finish(op, ec2);
                  error_code ignored;
                  beast::get_lowest_layer(*ws_).socket().set_option(tcp::no_delay(true), ignored);
                  if constexpr (kTls) {
                    if (error_code ec3 = PrepareTls(u.host)) return Finish(op, ec3);
                    ws_->next_layer().async_handshake(asio::ssl::stream_base::client,
                                                      [this, op, u, headers](error_code ec3) {
                                                        if (!ec3 && aborted_)
                                                          ec3 = asio::error::operation_aborted;
                                                        if (ec3) return Finish(op, ec3);
                                                        Upgrade(op, u, headers);
                                                      });
                  } else {
                    Upgrade(op, u, headers);
                  }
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
    VOSTREL_RETURN_IF_ERROR(Await(ctx, op, [this, op] {
      ws_->async_read(op->buffer, [this, op](error_code ec, size_t) {
        op->binary = ws_->got_binary();
        Finish(op, ec);
      });
    }));
    Message m;
    m.kind = op->binary ? MessageKind::kBinary : MessageKind::kText;
    m.data = beast::buffers_to_string(op->buffer.data());
    return m;
  }

  Result<> Write(const Context& ctx, std::string_view data) override {
    auto op = std::make_shared<Op>();
    op->data = std::string(data);
    return Await(ctx, op, [this, op] {
      ws_->binary(true);
      ws_->async_write(asio::buffer(op->data), [op](error_code ec, size_t) { Finish(op, ec); });
    });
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
    beast::get_lowest_layer(*ws_).socket().close(ignored);
  }

  void CloseDone() {
    close_done_ = true;
    for (auto& w : close_waiters_) Finish(w, {});
    close_waiters_.clear();
  }

  error_code PrepareTls(const std::string& host) {
    SSL* ssl = ws_->next_layer().native_handle();
    error_code ec;
    asio::ip::make_address(host, ec);
    bool ok;
    if (!ec) {
      // An IP address: checked against the certificate's IP entries; SNI carries names only.
      ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    } else {
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ok =
          SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
    }
    if (!ok) return error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
    return {};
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
  std::unique_ptr<asio::ssl::context> ssl_;
  std::optional<Ws> ws_;
  tcp::resolver resolver_;
  asio::steady_timer close_timer_;
  // I/O thread only.
  bool aborted_ = false;
  bool closing_ = false;
  bool close_done_ = false;
  std::vector<std::shared_ptr<Op>> close_waiters_;
  TaskGroup io_;
};

Result<std::unique_ptr<asio::ssl::context>> NewTlsContext(const HTTPClient* http) {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ec;
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1,
                   ec);
  if (!ec) ctx->set_verify_mode(asio::ssl::verify_peer, ec);
  if (ec) return Errorf("tls: %s", ec.message());
  if (http && !http->RootCAs.empty()) {
    ctx->add_certificate_authority(asio::buffer(http->RootCAs), ec);
    if (ec) return Errorf("tls: root certificates: %s", ec.message());
  } else {
    ctx->set_default_verify_paths(ec);
    if (ec) return Errorf("tls: system root certificates: %s", ec.message());
  }
  return ctx;
}

template <bool kTls>
Result<std::shared_ptr<Conn>> DialWith(const Context& ctx, const ParsedURL& u,
                                       std::unique_ptr<asio::ssl::context> ssl,
                                       const Headers& headers, std::string* status) {
  auto conn = std::make_shared<ConnImpl<kTls>>(std::move(ssl));
  VOSTREL_RETURN_IF_ERROR(conn->Connect(ctx, u, headers, status));
  return std::shared_ptr<Conn>(std::move(conn));
}

}  // namespace

Result<std::shared_ptr<Conn>> Dial(const Context& ctx, std::string_view url, const HTTPClient* http,
                                   const Headers& headers, std::string* response_status) {
  try {
    auto u = ParseURL(url);
    if (!u) return u.error();
    if (!u->tls) return DialWith<false>(ctx, *u, nullptr, headers, response_status);
    auto ssl = NewTlsContext(http);
    if (!ssl) return ssl.error();
    return DialWith<true>(ctx, *u, std::move(*ssl), headers, response_status);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace vostrel::wsclient::internal
