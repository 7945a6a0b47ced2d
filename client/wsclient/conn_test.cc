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
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/testing/eventually.h"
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

// A connection to a test server on loopback.
Result<std::shared_ptr<Conn>> DialLocal(uint16_t port) {
  return Dial(Context::Background(), Sprintf("ws://127.0.0.1:%d/x", port), nullptr, {}, nullptr);
}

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
    auto conn = DialLocal(server.Port());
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
      EXPECT_TRUE(testkit::Eventually([&] { return (*conn)->Received() != 0; }));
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

// A plain WebSocket server on 127.0.0.1 that echoes each message with its kind, and closes with
// the code and reason of a text message "close CODE REASON". It notes whether the client
// answered its close frame. With ping_every set it also pings the client before every that many
// messages it echoes, and counts the pongs.
class EchoServer {
 public:
  explicit EchoServer(size_t ping_every = 0) : ping_every_(ping_every) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { Serve(); });
  }
  ~EchoServer() { thread_.join(); }

  uint16_t Port() const { return port_; }
  // Waits (at most 10 s) until n messages have been echoed.
  bool WaitEchoed(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return echoed_ >= n; });
  }
  // Waits (at most 10 s) until every ping sent has been answered; false if none was sent.
  bool WaitPongsForPings() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return pongs_ == pings_; }) &&
           pings_ > 0;
  }
  // Whether the client answered the server's close frame (valid after the client saw the close).
  bool WaitCloseAnswered() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return closed_; });
    return close_answered_;
  }

 private:
  void Serve() {
    boost::system::error_code ec;
    tcp::socket socket(ioc_);
    acceptor_.accept(socket, ec);
    if (ec) return;
    // As the application's servers do: each frame leaves as soon as it is written.
    socket.set_option(tcp::no_delay(true), ec);
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      std::lock_guard l(mu_);
      ++pongs_;
      cv_.notify_all();
    });
    ws.accept(ec);
    for (size_t read = 0; !ec; ++read) {
      beast::flat_buffer buf;
      ws.read(buf, ec);
      if (ec) break;
      std::string text = beast::buffers_to_string(buf.data());
      if (!ws.got_binary() && text.rfind("close ", 0) == 0) {
        auto code = static_cast<uint16_t>(std::stoi(text.substr(6, 4)));
        std::string reason = text.size() > 11 ? text.substr(11) : "";
        ws.close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), ec);
        // Beast's close waits for the client's answering close frame and reads past anything
        // else; it succeeds only when the answer came.
        std::lock_guard l(mu_);
        close_answered_ = !ec;
        closed_ = true;
        cv_.notify_all();
        return;
      }
      if (ping_every_ != 0 && read % ping_every_ == 0) {
        {
          std::lock_guard l(mu_);
          ++pings_;
        }
        ws.ping("p", ec);
        if (ec) break;
      }
      ws.binary(ws.got_binary());
      ws.write(buf.data(), ec);
      if (ec) break;
      std::lock_guard l(mu_);
      ++echoed_;
      cv_.notify_all();
    }
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;          // guarded by mu_
  bool close_answered_ = false;  // guarded by mu_
  size_t echoed_ = 0;            // guarded by mu_
  const size_t ping_every_;
  size_t pings_ = 0;  // guarded by mu_
  size_t pongs_ = 0;  // guarded by mu_
  std::thread thread_;
};

// Starts the read-ahead with a first read, has `count` messages (returned in `batch`) echoed
// back, and waits until the read-ahead has stopped at its bound.
void FillReadAhead(Conn& conn, size_t count, std::vector<std::string>& batch) {
  ASSERT_TRUE(conn.Write(Context::Background(), "start"));
  ASSERT_TRUE(conn.Read(Context::Background()));
  for (size_t i = 0; i < count; ++i) batch.push_back(Sprintf("message %d", i));
  ASSERT_TRUE(conn.WriteAll(Context::Background(), batch));
  ASSERT_TRUE(testkit::Eventually([&] { return conn.Received() >= 1 + kReadAhead; }));
}

TEST(WsClientConn, SendsTextAndBinaryMessagesAsTheirKind) {
  EchoServer server;
  auto conn = DialLocal(server.Port());
  ASSERT_TRUE(conn) << conn.error();
  ASSERT_TRUE((*conn)->WriteText(Context::Background(), R"({"type":"resize"})"));
  auto text = (*conn)->Read(Context::Background());
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->kind, MessageKind::kText);
  EXPECT_EQ(text->data, R"({"type":"resize"})");
  // A binary message after a text one goes out as binary again.
  ASSERT_TRUE((*conn)->Write(Context::Background(), std::string("\x00\xff", 2)));
  auto bin = (*conn)->Read(Context::Background());
  ASSERT_TRUE(bin) << bin.error();
  EXPECT_EQ(bin->kind, MessageKind::kBinary);
  EXPECT_EQ(bin->data, std::string("\x00\xff", 2));
  (*conn)->Close(kCloseNormal, "");
}

// WriteAll hands several messages over at once; each must still arrive as a message of its
// own, binary, whole and in its place, also after a text message and when one is larger than
// the socket's buffers take at once.
TEST(WsClientConn, WriteAllSendsEachMessageWholeAndInOrder) {
  EchoServer server;
  auto conn = DialLocal(server.Port());
  ASSERT_TRUE(conn) << conn.error();
  std::string large(3 << 20, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 251);
  const std::vector<std::vector<std::string>> batches = {
      {"one"},
      {},
      {std::string("\x00\xff", 2), "", large, "last"},
  };
  ASSERT_TRUE((*conn)->WriteText(Context::Background(), "text first"));
  auto text = (*conn)->Read(Context::Background());
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->kind, MessageKind::kText);
  for (size_t b = 0; b < batches.size(); ++b) {
    SCOPED_TRACE(b);
    ASSERT_TRUE((*conn)->WriteAll(Context::Background(), batches[b]));
    // An empty batch sends nothing: the marker after it is the next message.
    ASSERT_TRUE((*conn)->Write(Context::Background(), "marker"));
    std::vector<std::string> want = batches[b];
    want.push_back("marker");
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(i);
      auto got = (*conn)->Read(Context::Background());
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->kind, MessageKind::kBinary);
      ASSERT_EQ(got->data.size(), want[i].size());
      EXPECT_TRUE(got->data == want[i]);
    }
  }
  (*conn)->Close(kCloseNormal, "");
}

// The connection writes a batch of messages while the WebSocket library answers the peer's pings
// on the same stream: every message still arrives whole, of its kind and in its place, and every
// ping is answered. The echo server stops reading while it writes, so each send waits for the
// echoes of the one before (a client that answers pings in order could otherwise fill both
// directions and wait on that server for ever).
TEST(WsClientConn, PingsAnsweredAmidBatchesLeaveEveryFrameWhole) {
  constexpr size_t kPingEvery = 5, kSends = 24, kPerBatch = 23;
  const size_t lengths[] = {0, 1, 9, 125, 126, 127, 1000, 65535, 65536, 65537};
  EchoServer server(kPingEvery);
  auto conn = DialLocal(server.Port());
  ASSERT_TRUE(conn) << conn.error();
  // Every third send is a text message of its own; the others are batches.
  struct Want {
    MessageKind kind;
    std::string data;
  };
  std::vector<std::vector<std::string>> sends;
  std::vector<Want> want;
  for (size_t s = 0; s < kSends; ++s) {
    const bool text = s % 3 == 2;
    std::vector<std::string>& send = sends.emplace_back();
    for (size_t i = 0; i < (text ? 1 : kPerBatch); ++i) {
      const size_t n = lengths[want.size() % std::size(lengths)];
      std::string m(n, '\0');
      for (size_t j = 0; j < n; ++j) {
        m[j] = text ? static_cast<char>('a' + (j + s) % 26) : static_cast<char>(j * 7 + s);
      }
      want.push_back({text ? MessageKind::kText : MessageKind::kBinary, m});
      send.push_back(std::move(m));
    }
  }
  std::atomic<size_t> received{0};
  std::thread reader([&] {
    for (size_t k = 0; k < want.size(); ++k) {
      auto got = (*conn)->Read(Context::Background());
      ASSERT_TRUE(got) << "message " << k << ": " << got.error();
      EXPECT_EQ(got->kind, want[k].kind) << "message " << k;
      ASSERT_TRUE(got->data == want[k].data) << "message " << k;
      received = k + 1;
    }
  });
  size_t sent = 0;
  for (size_t s = 0; s < kSends; ++s) {
    SCOPED_TRACE(s);
    if (!testkit::Eventually([&] { return received >= sent; })) {
      ADD_FAILURE() << "the echoes of the previous send never came";
      (*conn)->Close(kCloseNormal, "");  // ends the reader's wait
      break;
    }
    if (s % 3 == 2) {
      EXPECT_TRUE((*conn)->WriteText(Context::Background(), sends[s][0]));
    } else {
      EXPECT_TRUE((*conn)->WriteAll(Context::Background(), sends[s]));
    }
    sent += sends[s].size();
  }
  reader.join();
  EXPECT_TRUE(server.WaitPongsForPings());
  (*conn)->Close(kCloseNormal, "");
}

// Once reading has started the connection reads ahead, but never more than kReadAhead whole
// messages before the reader takes one; taking them resumes it, and every message comes out
// once, in order.
TEST(WsClientConn, ReadAheadStopsAtItsBoundAndResumesInOrder) {
  EchoServer server;
  auto conn = DialLocal(server.Port());
  ASSERT_TRUE(conn) << conn.error();
  constexpr size_t kSent = 3 * kReadAhead + 5;
  std::vector<std::string> batch;
  ASSERT_NO_FATAL_FAILURE(FillReadAhead(**conn, kSent, batch));
  ASSERT_TRUE((*conn)->Write(Context::Background(), "last"));
  ASSERT_TRUE(server.WaitEchoed(kSent + 2));
  // Everything is on its way back (a few KiB, within the socket buffers); the reads stay
  // stopped at the bound.
  (void)(*conn)->Open();  // a round on the I/O thread
  EXPECT_EQ((*conn)->Received(), 1 + kReadAhead);
  auto [ctx, cancel] = WithTimeout(Context::Background(), Seconds(10));
  for (size_t i = 0; i <= kSent; ++i) {
    SCOPED_TRACE(i);
    // TryRead takes what has arrived; Read waits for the rest.
    std::optional<Message> m = (*conn)->TryRead();
    if (!m) {
      auto r = (*conn)->Read(ctx);
      ASSERT_TRUE(r) << r.error();
      m = std::move(*r);
    }
    EXPECT_EQ(m->data, i < kSent ? batch[i] : "last");
  }
  EXPECT_FALSE((*conn)->TryRead());
  EXPECT_EQ((*conn)->Received(), kSent + 2);
  cancel();
  (*conn)->Close(kCloseNormal, "");
}

// Close while the read-ahead is stopped at its bound with more messages on the wire: the close
// handshake completes, the messages read ahead are still handed out, and then reads fail.
TEST(WsClientConn, CloseWhileReadAheadWaitsAtItsBound) {
  EchoServer server;
  auto conn = DialLocal(server.Port());
  ASSERT_TRUE(conn) << conn.error();
  constexpr size_t kSent = kReadAhead + 20;
  std::vector<std::string> batch;
  ASSERT_NO_FATAL_FAILURE(FillReadAhead(**conn, kSent, batch));
  ASSERT_EQ((*conn)->Received(), 1 + kReadAhead);
  (*conn)->Close(kCloseNormal, "bye");
  EXPECT_FALSE((*conn)->Open());
  auto [ctx, cancel] = WithTimeout(Context::Background(), Seconds(10));
  for (size_t i = 0; i < kReadAhead; ++i) {
    auto r = (*conn)->Read(ctx);
    ASSERT_TRUE(r) << i << ": " << r.error();
    EXPECT_EQ(r->data, batch[i]);
  }
  auto end = (*conn)->Read(ctx);
  ASSERT_FALSE(end);
  EXPECT_FALSE(Is(end.error(), ErrDeadlineExceeded)) << end.error();
  cancel();
}

// On a dropped connection a batch fails as a single write does.
TEST(WsClientConn, WriteAllOnADroppedConnectionFailsAsWriteDoes) {
  auto first_write_after_drop = [](bool batch) -> Result<> {
    EchoServer server;
    auto conn = DialLocal(server.Port());
    if (!conn) return conn.error();
    (*conn)->Drop();
    auto r = batch ? (*conn)->WriteAll(Context::Background(), std::vector<std::string>{"x", "y"})
                   : (*conn)->Write(Context::Background(), "x");
    (*conn)->Close(kCloseNormal, "");
    return r;
  };
  auto single = first_write_after_drop(false);
  auto batch = first_write_after_drop(true);
  ASSERT_FALSE(single);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().Text(), single.error().Text());
}

TEST(WsClientConn, ReportsThePeersCloseCodeAndAnswersIt) {
  struct Case {
    const char* ask;
    uint16_t code;
    const char* reason;
  };
  for (const auto& c : std::vector<Case>{
           {"close 1000 ", 1000, ""},
           {"close 1001 going", 1001, "going"},
           {"close 1011 internal trouble", 1011, "internal trouble"},
       }) {
    SCOPED_TRACE(c.ask);
    EchoServer server;
    auto conn = DialLocal(server.Port());
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE((*conn)->WriteText(Context::Background(), c.ask));
    auto r = (*conn)->Read(Context::Background());
    ASSERT_FALSE(r);
    const CloseStatus* status = As<CloseStatus>(r.error());
    ASSERT_NE(status, nullptr) << r.error();
    EXPECT_EQ(status->code, c.code);
    EXPECT_EQ(status->reason, c.reason);
    EXPECT_NE(r.error().Text().find(std::to_string(c.code)), std::string::npos) << r.error();
    EXPECT_TRUE(server.WaitCloseAnswered());
    EXPECT_FALSE((*conn)->Open());
    // Our own close after the peer's is refused quietly and does not hang.
    (*conn)->Close(kCloseNormal, "");
  }
}

// Our close while a read waits, right after a message the peer echoes: the echo and the peer's
// answer to our close can arrive together, so that a read started after the echo finds the
// answer already there. The close must still finish, and the reads end with it.
TEST(WsClientConn, CloseRightAfterAnEchoWhileAReadWaits) {
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    EchoServer server;
    auto conn = DialLocal(server.Port());
    ASSERT_TRUE(conn) << conn.error();
    auto [ctx, cancel] = WithTimeout(Context::Background(), Seconds(30));
    std::thread reader([&] {
      while ((*conn)->Read(ctx)) {
      }
    });
    ASSERT_TRUE((*conn)->Write(Context::Background(), "abc"));
    (*conn)->Close(kCloseNormal, "");
    reader.join();
    EXPECT_FALSE(ctx.Done()) << "the reads ended only with the deadline";
    EXPECT_FALSE((*conn)->Open());
    cancel();
  }
}

TEST(WsClientConn, ADroppedConnectionCarriesNoCloseStatus) {
  EchoServer server;
  auto conn = DialLocal(server.Port());
  ASSERT_TRUE(conn) << conn.error();
  std::thread dropper([&] { (*conn)->Drop(); });
  auto r = (*conn)->Read(Context::Background());
  dropper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(As<CloseStatus>(r.error()), nullptr) << r.error();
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
