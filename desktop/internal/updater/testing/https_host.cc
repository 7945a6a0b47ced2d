/*
 * Runs a small HTTPS server inside the test process and makes large, repeatable bodies for it. One
 * thread accepts connections and hands each to its own thread, which reads one request, records
 * it, copies the reply set for its path and sends it. The test's calls and these threads share the
 * maps guarded by mu. The destructor wakes threads blocked on sockets, then joins the acceptor
 * before the connection threads, so none outlives that state.
 */
#include "desktop/internal/updater/testing/https_host.h"

#include <openssl/evp.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/encoding.h"

namespace vostrel::updatertest {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// The generated body repeats a block of a prime length, made once: copying it is fast even in
// sanitizer builds, and its period matches no power of two.
constexpr size_t kPeriod = 1048573;

const std::string& Block() {
  // Connection threads may get here at the same time; a static local is initialized once while the
  // others wait.
  static const std::string block = [] {
    std::string b(kPeriod, '\0');
    // With a 64-bit size_t the product does not wrap, and the cast keeps the low byte after the
    // shift: i = 1 gives 324027, stored as 0xbb.
    for (size_t i = 0; i < kPeriod; ++i) b[i] = static_cast<char>((i * 2654435761u) >> 13);
    return b;
  }();
  return block;
}

}  // namespace

std::string GeneratedBytes(int64_t offset, size_t n) {
  const std::string& block = Block();
  std::string out;
  out.reserve(n);
  // The offset must not be negative, as its remainder would turn into a huge index. For offset
  // 1048570 and n = 10 the loop takes 3 bytes from the block's end, then 7 from its start.
  size_t at = static_cast<size_t>(offset % static_cast<int64_t>(kPeriod));
  while (out.size() < n) {
    size_t take = std::min(n - out.size(), kPeriod - at);
    out.append(block, at, take);
    at = 0;
  }
  return out;
}

std::string GeneratedSha256(int64_t size) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  constexpr size_t kStep = 1 << 20;
  // A byte depends only on its offset, so this hash also fits a body sent in steps of another
  // size. Size 0 gives the hash of empty input.
  for (int64_t at = 0; at < size; at += kStep) {
    size_t n = static_cast<size_t>(std::min<int64_t>(kStep, size - at));
    std::string chunk = GeneratedBytes(at, n);
    EVP_DigestUpdate(md, chunk.data(), chunk.size());
  }
  unsigned char d[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, d, &len);
  EVP_MD_CTX_free(md);
  return HexEncode(std::span<const uint8_t>(d, len));
}

struct HttpsHost::Impl {
  asio::io_context io;
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  std::thread accept_thread;

  mutable std::mutex mu;
  std::map<std::string, HostReply> replies;                           // guarded by mu
  std::map<std::string, int> hits;                                    // guarded by mu
  std::map<std::string, std::map<std::string, std::string>> headers;  // guarded by mu
  std::set<int> open_fds;                                             // guarded by mu
  std::vector<std::thread> conns;                                     // guarded by mu
  bool stopping = false;                                              // guarded by mu

  void Accept() {
    for (;;) {
      tcp::socket sock(io);
      boost::system::error_code ec;
      acceptor.accept(sock, ec);
      std::lock_guard l(mu);
      // The destructor sets stopping under this same lock, so a connection is either in open_fds
      // by then and gets shut down there, or is dropped here.
      if (ec || stopping) return;
      open_fds.insert(sock.native_handle());
      conns.emplace_back([this, s = std::move(sock)]() mutable { Serve(std::move(s)); });
    }
  }

  void Serve(tcp::socket sock) {
    int fd = sock.native_handle();
    asio::ssl::stream<tcp::socket> stream(std::move(sock), ssl);
    Handle(stream);
    boost::system::error_code ec;
    {
      // The number leaves open_fds before the close: the system may reuse a closed number, and the
      // destructor would then shut down some other socket.
      std::lock_guard l(mu);
      open_fds.erase(fd);
    }
    stream.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    stream.next_layer().close(ec);
  }

  void Handle(asio::ssl::stream<tcp::socket>& stream) {
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    beast::flat_buffer buf;
    beast::http::request<beast::http::string_body> req;
    beast::http::read(stream, buf, req, ec);
    if (ec) return;
    std::string path(req.target());
    if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
    HostReply reply{.status = 404, .body = "not here"};
    {
      std::lock_guard l(mu);
      ++hits[path];
      auto& h = headers[path];
      h.clear();
      for (const auto& f : req) {
        std::string name(f.name_string());
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        h[name] = std::string(f.value());
      }
      // Copied under the lock, so a slow send does not hold mu and a later Set or Remove leaves
      // this answer alone.
      if (auto it = replies.find(path); it != replies.end()) reply = it->second;
    }
    // A generated size of 0 still wins over body: the length is 0 and nothing follows the head.
    int64_t length =
        reply.generated >= 0 ? reply.generated : static_cast<int64_t>(reply.body.size());
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Test\r\n";
    head += "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n";
    if (!reply.location.empty()) head += "Location: " + reply.location + "\r\n";
    head += "\r\n";
    asio::write(stream, asio::buffer(head), ec);
    if (ec) return;
    if (reply.generated < 0) {
      asio::write(stream, asio::buffer(reply.body), ec);
    } else {
      constexpr size_t kStep = 256 * 1024;
      for (int64_t at = 0; at < reply.generated && !ec; at += kStep) {
        size_t n = static_cast<size_t>(std::min<int64_t>(kStep, reply.generated - at));
        std::string chunk = GeneratedBytes(at, n);
        asio::write(stream, asio::buffer(chunk), ec);
      }
    }
    if (!ec) stream.shutdown(ec);
  }
};

HttpsHost::HttpsHost(const TlsFiles& tls) : impl_(std::make_unique<Impl>()) {
  impl_->ssl.use_certificate_chain(asio::buffer(tls.cert_pem));
  impl_->ssl.use_private_key(asio::buffer(tls.key_pem), asio::ssl::context::pem);
  // Port 0 lets the system pick a free port, so hosts can run side by side; the real number is
  // known only after bind.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Started last, once the certificate, listening socket and port are in place; port never changes
  // afterwards, so URL reads it without the lock.
  impl_->accept_thread = std::thread([this] { impl_->Accept(); });
}

HttpsHost::~HttpsHost() {
  std::vector<std::thread> conns;
  {
    std::lock_guard l(impl_->mu);
    impl_->stopping = true;
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  // Once the acceptor has ended, conns can grow no more. Connection threads are joined outside the
  // lock because Serve needs mu to finish.
  impl_->accept_thread.join();
  {
    std::lock_guard l(impl_->mu);
    conns = std::move(impl_->conns);
  }
  for (auto& t : conns) t.join();
}

void HttpsHost::Set(const std::string& path, HostReply reply) {
  std::lock_guard l(impl_->mu);
  impl_->replies[path] = std::move(reply);
}

void HttpsHost::Remove(const std::string& path) {
  std::lock_guard l(impl_->mu);
  impl_->replies.erase(path);
}

std::string HttpsHost::URL(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(impl_->port) + path;
}

int HttpsHost::Hits(const std::string& path) const {
  std::lock_guard l(impl_->mu);
  auto it = impl_->hits.find(path);
  return it == impl_->hits.end() ? 0 : it->second;
}

std::map<std::string, std::string> HttpsHost::LastHeaders(const std::string& path) const {
  std::lock_guard l(impl_->mu);
  auto it = impl_->headers.find(path);
  return it == impl_->headers.end() ? std::map<std::string, std::string>{} : it->second;
}

}  // namespace vostrel::updatertest
