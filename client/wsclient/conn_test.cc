// The WebSocket layer on its own: URL checks, and wss:// against a TLS WebSocket server on
// loopback with a certificate made for the test, to show that the chain, the host name and SNI
// are checked and sent.
#include "client/wsclient/conn.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <memory>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/testing/tls_cert.h"
#include "client/wsclient/conn_internal.h"
#include "client/wsclient/testing/quiet_server.h"
#include "client/wsclient/wsclient.h"

namespace vostrel::wsclient::internal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

TEST(WsClientURL, RefusesURLsItCannotDial) {
  struct Case {
    const char* url;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"ftp://example.com/v1/ws", "unsupported URL scheme \"ftp\""},
           {"example.com/v1/ws", "malformed URL \"example.com/v1/ws\""},
           {"ws:///v1/ws", "missing host in URL \"ws:///v1/ws\""},
           {"ws://example.com:0/v1/ws", "invalid port \"0\" in URL"},
           {"ws://example.com:99999/v1/ws", "invalid port \"99999\" in URL"},
           {"ws://example.com:8a/v1/ws", "invalid port \"8a\" in URL"},
           {"ws://[::1/v1/ws", "malformed host in URL \"ws://[::1/v1/ws\""},
           {"ws://user:pw@example.com/v1/ws", "URL with user information is not supported"},
       }) {
    SCOPED_TRACE(c.url);
    auto conn = Dial(Context::Background(), c.url, nullptr, {}, nullptr);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Text(), c.want);
  }
}

TEST(WsClientConn, PongsAndMessagesCountAsFramesReceived) {
  using testing::QuietServer;
  for (auto mode : {QuietServer::Mode::kAnswering, QuietServer::Mode::kSilent}) {
    const bool answering = mode == QuietServer::Mode::kAnswering;
    SCOPED_TRACE(answering ? "answering" : "silent");
    QuietServer server(mode);
    auto conn = Dial(Context::Background(), Sprintf("ws://127.0.0.1:%d/x", server.Port()), nullptr,
                     {}, nullptr);
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(server.WaitConnections(1));
    EXPECT_EQ((*conn)->Received(), 0u);
    // Frames are taken in only while a read is waiting, as in a session.
    auto [rctx, rcancel] = WithCancel(Context::Background());
    std::thread reader([&, c = rctx] { (void)(*conn)->Read(c); });
    (*conn)->Ping();
    if (answering) {
      ASSERT_TRUE(server.WaitPings(1));
      // The pong comes back over loopback; wait (bounded) for the connection to count it.
      auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while ((*conn)->Received() == 0 && std::chrono::steady_clock::now() < guard) {
        std::this_thread::yield();
      }
      EXPECT_EQ((*conn)->Received(), 1u);
    } else {
      ASSERT_TRUE(server.WaitBytes(0, 6));  // the ping arrived and went unanswered
      EXPECT_EQ((*conn)->Received(), 0u);
    }
    (*conn)->Ping();
    if (answering) {
      EXPECT_TRUE(server.WaitPings(2));
    }
    rcancel();
    reader.join();
    (*conn)->Drop();
    EXPECT_FALSE((*conn)->Open());
  }
}

TEST(WsClientURL, ParsesWhatItDials) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* authority;
    const char* target;
  };
  for (const auto& c : std::vector<Case>{
           {"ws://example.com/v1/ws", false, "example.com", "80", "example.com", "/v1/ws"},
           {"WSS://example.com", true, "example.com", "443", "example.com", "/"},
           {"ws://[::1]:8080/a?b=c#frag", false, "::1", "8080", "[::1]:8080", "/a?b=c"},
           {"wss://h:65535?q", true, "h", "65535", "h:65535", "/?q"},
       }) {
    SCOPED_TRACE(c.url);
    auto u = ParseURL(c.url);
    ASSERT_TRUE(u) << u.error();
    EXPECT_EQ(u->tls, c.tls);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->authority, c.authority);
    EXPECT_EQ(u->target, c.target);
  }
}

using testkit::TestCert;

TestCert MakeCert(const std::string& san) { return testkit::SelfSignedCert(san); }

// A TLS WebSocket server on 127.0.0.1 that echoes each message and notes the SNI it was sent.
class TlsEchoServer {
 public:
  explicit TlsEchoServer(const TestCert& cert) : ssl_(asio::ssl::context::tls_server) {
    ssl_.use_certificate_chain(asio::buffer(cert.cert_pem));
    ssl_.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
    SSL_CTX_set_tlsext_servername_callback(ssl_.native_handle(), &TlsEchoServer::OnServerName);
    SSL_CTX_set_tlsext_servername_arg(ssl_.native_handle(), this);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { Serve(); });
  }
  ~TlsEchoServer() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }

  uint16_t Port() const { return port_; }
  std::string SNI() const {
    std::lock_guard l(mu_);
    return sni_;
  }

 private:
  static int OnServerName(SSL* ssl, int*, void* arg) {
    auto* self = static_cast<TlsEchoServer*>(arg);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::lock_guard l(self->mu_);
    self->sni_ = name ? name : "";
    return SSL_TLSEXT_ERR_OK;
  }

  void Serve() {
    while (!stopping_) {
      boost::system::error_code ec;
      tcp::socket socket(ioc_);
      acceptor_.accept(socket, ec);
      if (ec) continue;
      beast::ssl_stream<tcp::socket> tls(std::move(socket), ssl_);
      tls.handshake(asio::ssl::stream_base::server, ec);
      if (ec) continue;  // the client refused our certificate
      websocket::stream<beast::ssl_stream<tcp::socket>&> ws(tls);
      ws.accept(ec);
      while (!ec) {
        beast::flat_buffer buf;
        ws.read(buf, ec);
        ws.binary(ws.got_binary());
        if (!ec) ws.write(buf.data(), ec);
      }
    }
  }

  asio::io_context ioc_;
  asio::ssl::context ssl_;
  tcp::acceptor acceptor_{ioc_};
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::string sni_;
  std::thread thread_;
};

TEST(WsClientTls, ChecksTheCertificateAndTheHostName) {
  TestCert localhost = MakeCert("DNS:localhost");
  TestCert loopback_ip = MakeCert("IP:127.0.0.1");
  TestCert elsewhere = MakeCert("DNS:chat.example.com");
  struct Case {
    const char* name;
    const TestCert* served;
    const char* host;
    bool trust;  // the served certificate is among the client's roots
    bool ok;
    const char* sni;
  };
  for (const auto& c : std::vector<Case>{
           {"trusted, name matches", &localhost, "localhost", true, true, "localhost"},
           {"trusted, IP matches", &loopback_ip, "127.0.0.1", true, true, ""},
           {"system roots only", &localhost, "localhost", false, false, "localhost"},
           {"name does not match", &elsewhere, "localhost", true, false, "localhost"},
           {"IP not in the certificate", &localhost, "127.0.0.1", true, false, ""},
       }) {
    SCOPED_TRACE(c.name);
    TlsEchoServer server(*c.served);
    HTTPClient http;
    if (c.trust) http.RootCAs = c.served->cert_pem;
    std::string url = Sprintf("wss://%s:%d/v1/ws", c.host, server.Port());
    std::string status;
    auto conn = Dial(Context::Background(), url, &http, {{"Authorization", "Bearer t"}}, &status);
    EXPECT_EQ(server.SNI(), c.sni);
    EXPECT_TRUE(status.empty());
    if (!c.ok) {
      ASSERT_FALSE(conn);
      EXPECT_NE(conn.error().Text().find("certificate verify failed"), std::string::npos)
          << conn.error();
      continue;
    }
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE((*conn)->Write(Context::Background(), "over tls"));
    auto echoed = (*conn)->Read(Context::Background());
    ASSERT_TRUE(echoed) << echoed.error();
    EXPECT_EQ(echoed->kind, MessageKind::kBinary);
    EXPECT_EQ(echoed->data, "over tls");
    (*conn)->Close(1000, "bye");
  }
}

TEST(WsClientTls, RefusesUnreadableRootCertificates) {
  HTTPClient http{.RootCAs = "not a certificate"};
  auto conn = Dial(Context::Background(), "wss://localhost:1/v1/ws", &http, {}, nullptr);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text().rfind("tls: root certificates: ", 0), 0u) << conn.error();
}

}  // namespace
}  // namespace vostrel::wsclient::internal
