/*
 * Accepts TCP connections on one thread and serves each on a thread of its own, which loops
 * reading a request under the size caps, running the handler and then either reading again or
 * ending the connection. Start wraps the caller's handler so that it sees a plain Request and a
 * Writer, while StartRaw hands over the socket itself. Each request's context descends from one
 * root that Close cancels. The connection list is shared between the accept thread, the connection
 * threads and Close under conns_mu. Close takes things down in a fixed order: accepting,
 * connections, contexts, connection threads, then the io thread.
 */
#include "base/httpserver/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <list>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/httpserver/raw.h"
#include "base/sync.h"

namespace vostrel::httpserver {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

// Lowers the name first because ToRequest stores its keys in lower case, so "X-Name" finds
// "x-name".
std::string Request::Header(std::string_view name) const {
  std::string key(name);
  for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = headers.find(key);
  return it == headers.end() ? std::string() : it->second;
}

// Without a '?' find gives npos and substr keeps the whole target; "/a/b?q=1" gives "/a/b".
std::string Request::Path() const { return target.substr(0, target.find('?')); }

Response TextError(int status, std::string_view text) {
  return Response{.status = status,
                  .content_type = "text/plain; charset=utf-8",
                  .headers = {{"X-Content-Type-Options", "nosniff"}},
                  .body = std::string(text) + "\n"};
}

namespace {

constexpr Duration kDefaultKeepAlive = Seconds(15);

// net::write repeats partial sends until all the data is out or an error occurs. The error_code
// form matters: an exception leaving a connection thread would end the process.
bool WriteAll(tcp::socket& socket, std::string_view data) {
  boost::system::error_code ec;
  net::write(socket, net::buffer(data.data(), data.size()), ec);
  return !ec;
}

// Builds the status line and headers but not the blank line that ends a head, so the caller must
// append "\r\n" before any body.
std::string Head(int status, std::string_view server_name,
                 const std::map<std::string, std::string>& headers) {
  std::string head =
      Sprintf("HTTP/1.1 %d %s\r\nServer: %s\r\n", status,
              std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status))), server_name);
  for (const auto& [k, v] : headers) head += Sprintf("%s: %s\r\n", k, v);
  return head;
}

// Watches a connection while its handler runs and ends the request's context when the client
// hangs up. poll() only looks: bytes the client sends meanwhile stay in the socket.
class DepartureWatch {
 public:
  // The thread gets its own copy of cancel but only borrows fd, so the socket must stay open until
  // the destructor has joined the thread.
  DepartureWatch(int fd, CancelFunc cancel) : efd_(::eventfd(0, EFD_CLOEXEC)) {
    if (efd_ < 0) return;  // no watch: the context still ends with the server
    thread_ = std::thread([this, fd, cancel = std::move(cancel)] {
      // POLLRDHUP reports the peer closing its sending side and ignores ordinary incoming data, so
      // a pipelined request does not wake the poll. A client that shuts down only its sending half
      // counts as departed too.
      pollfd fds[2] = {{.fd = fd, .events = POLLRDHUP, .revents = 0},
                       {.fd = efd_, .events = POLLIN, .revents = 0}};
      while (true) {
        int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        // The eventfd is looked at before the socket, so once the destructor has signalled, the
        // thread leaves without calling cancel.
        if (n < 0 || fds[1].revents) return;
        if (fds[0].revents) {
          cancel();
          return;
        }
      }
    });
  }
  ~DepartureWatch() {
    if (efd_ < 0) return;
    // Adding one to the eventfd counter makes it readable, which wakes a poll that has no timeout.
    // The descriptor is closed only after the join, since the thread polls it until then.
    uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(efd_, &one, sizeof one);
    thread_.join();
    ::close(efd_);
  }
  DepartureWatch(const DepartureWatch&) = delete;
  DepartureWatch& operator=(const DepartureWatch&) = delete;

 private:
  int efd_;
  std::thread thread_;
};

// Answers one request, either whole through Beast or as hand-framed chunks. started_ admits a
// single Reply or StartEvents, events_ marks the stream form, and ok_ turns false for good at the
// first failed stream write.
class Writer : public ResponseWriter {
 public:
  Writer(RawExchange& ex, const Config& config) : ex_(ex), config_(config) {}

  bool Reply(const Response& r) override {
    if (started_) return false;
    // Set before the write, so a reply that fails halfway still counts as the answer and Finish
    // does not send a second one.
    started_ = true;
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(r.status),
                                            ex_.request.version()};
    res.set(bhttp::field::server, config_.server_name);
    // An empty 204 or 304 carries no Content-Type; an empty 200 still does.
    if (!r.body.empty() || (r.status != 204 && r.status != 304)) {
      res.set(bhttp::field::content_type, r.content_type);
    }
    // These come after the server and content type fields, and set replaces, so a handler's header
    // of the same name wins.
    for (const auto& [k, v] : r.headers) res.set(k, v);
    res.body() = r.body;
    res.keep_alive(ex_.request.keep_alive());
    // Derives Content-Length from the body, so it has to follow the body assignment.
    res.prepare_payload();
    boost::system::error_code ec;
    bhttp::write(ex_.socket, res, ec);
    // Tells Serve to leave its loop instead of reading another request from a broken connection.
    if (ec) ex_.close = true;
    return !ec;
  }

  bool StartEvents(int status, const std::map<std::string, std::string>& headers) override {
    if (started_) return false;
    started_ = true;
    events_ = true;
    ex_.close = true;
    // The stream's own headers are written over the copy, so a caller's entry with the same
    // spelling is replaced: the framing below depends on them.
    std::map<std::string, std::string> all = headers;
    all["Content-Type"] = "text/event-stream";
    all["Cache-Control"] = "no-cache";
    all["Transfer-Encoding"] = "chunked";
    all["Connection"] = "close";
    return Write(Head(status, config_.server_name, all) + "\r\n");
  }

  bool WriteEvent(std::string_view data, std::string_view event) override {
    if (!events_) return false;
    std::string text;
    if (!event.empty()) text += Sprintf("event: %s\n", event);
    size_t start = 0;
    while (true) {
      // Splits at each line feed: "a\nb" gives "data: a" and "data: b", and "a\n" gives "data: a"
      // and an empty data line. Empty data still yields one data line.
      size_t nl = data.find('\n', start);
      text += "data: ";
      text.append(data.substr(start, nl == std::string_view::npos ? nl : nl - start));
      text += "\n";
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    text += "\n";
    return Chunk(text);
  }

  Result<> WaitKeepingAlive(const Context& ctx, Event& done) override {
    Clock& clock = config_.clock ? *config_.clock : ctx.clock();
    Duration every = config_.keep_alive_interval > Duration::zero() ? config_.keep_alive_interval
                                                                    : kDefaultKeepAlive;
    Ticker ticker(clock, every);
    while (true) {
      // The result is an index into this list: 0 is done, 1 is the ticker.
      auto which = WaitAny(ctx, {static_cast<Waitable*>(&done), &ticker.C()});
      if (!which) return std::move(which).error();
      if (*which == 0) return Ok();
      // TryPop consumes the tick, or the next wait would return at once. Before StartEvents the
      // ticks are consumed without writing, since a comment would land ahead of the head.
      if (ticker.C().TryPop() && events_ && !Chunk(": keep-alive\n\n")) return ErrClientGone;
    }
  }

  // Ends the reply as the handler left it.
  void Finish() {
    if (events_) {
      // The zero-length chunk marks the body as complete. After a failed write it is left out.
      if (ok_) Write("0\r\n\r\n");
    } else if (!started_) {
      Reply(Response{.status = 200, .content_type = "text/plain; charset=utf-8"});
    }
  }

 private:
  bool Chunk(std::string_view data) {
    if (data.empty()) return true;  // an empty chunk would end the body
    // The size goes in hexadecimal and counts the data without the trailing line break: the 14
    // bytes of a keep-alive comment are sent as "e", the data, then "\r\n".
    return Write(Sprintf("%x\r\n", data.size()) + std::string(data) + "\r\n");
  }
  bool Write(std::string_view data) {
    if (!ok_) return false;
    ok_ = WriteAll(ex_.socket, data);
    return ok_;
  }

  RawExchange& ex_;
  const Config& config_;
  bool started_ = false;
  bool events_ = false;
  bool ok_ = true;
};

Request ToRequest(const bhttp::request<bhttp::string_body>& req) {
  Request r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  for (const auto& f : req) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Creates an empty slot on first sight. Repeats "a" and "b" become "a, b", but a first value
    // that is empty adds no separator, so "" and "b" give "b".
    auto& slot = r.headers[name];
    if (!slot.empty()) slot += ", ";
    slot += std::string(f.value());
  }
  r.body = req.body();
  return r;
}

}  // namespace

// The state that the server's threads reach by reference. It sits behind a pointer so its address
// holds while the Server's owner moves, and Close joins those threads before it is destroyed.
struct Server::Impl {
  Config config;
  RawHandler handler;
  // Set for servers made by Server::Start and clear for StartRaw, whose handlers use the socket
  // themselves.
  bool watch_departure = false;
  // Runs the handlers' asynchronous operations on their sockets (the test servers' WebSockets).
  net::io_context io;
  // Keeps io.run from returning while no operation is pending; Close resets it.
  net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
  std::thread io_thread;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;
  uint16_t port = 0;
  Context root;
  CancelFunc cancel_root;

  struct Conn {
    std::thread thread;
    int fd = -1;  // guarded by conns_mu; -1 once the connection has ended
    // Set as the thread's last step, after its final use of conns_mu, so Reap can join it while
    // holding that mutex.
    std::atomic<bool> done{false};
  };
  std::mutex conns_mu;
  std::list<Conn> conns;  // guarded by conns_mu (Close joins them after accepting has ended)
  std::atomic<bool> closing{false};
  std::mutex close_mu;
  bool closed = false;  // guarded by close_mu

  void AcceptLoop() {
    while (!closing) {
      boost::system::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (ec) {
        if (closing) return;
        continue;
      }
      // Answers and frames go out as soon as they are written: with Nagle's algorithm the last
      // small write of a burst waits for the peer's delayed acknowledgement (up to 40 ms).
      socket.set_option(tcp::no_delay(true), ec);
      // Held until the new thread is stored in its Conn. That thread needs the same mutex before
      // it can set done, so Reap never meets a finished Conn without its thread.
      std::lock_guard l(conns_mu);
      Reap();
      if (closing) return;  // the socket closes with its destructor
      conns.emplace_back();
      // A std::list keeps this reference valid while other entries are added or erased.
      Conn& conn = conns.back();
      conn.fd = socket.native_handle();
      conn.thread = std::thread([this, &conn, s = std::move(socket)]() mutable {
        Serve(s);
        {
          std::lock_guard l2(conns_mu);
          // Cleared before the socket closes, because the system may give the freed number to
          // another descriptor and Close would then shut down the wrong one.
          conn.fd = -1;
        }
        boost::system::error_code ignored;
        s.shutdown(tcp::socket::shutdown_both, ignored);
        s.close(ignored);
        conn.done = true;
      });
    }
  }

  // Joins finished connection threads. conns_mu held.
  void Reap() {
    for (auto it = conns.begin(); it != conns.end();) {
      if (it->done) {
        it->thread.join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Answers without a parsed request and always announces the close: the rest of the refused
  // request may still be unread, so the connection cannot carry another.
  void Refuse(tcp::socket& socket, int status, std::string_view text) {
    Response r = TextError(status, text);
    r.headers["Content-Type"] = r.content_type;
    r.headers["Content-Length"] = std::to_string(r.body.size());
    r.headers["Connection"] = "close";
    WriteAll(socket, Head(status, config.server_name, r.headers) + "\r\n" + r.body);
  }

  void Serve(tcp::socket& socket) {
    // Lives across requests because a read may take in bytes of the next one; dropping it would
    // lose them.
    boost::beast::flat_buffer buffer;
    while (!closing) {
      // A Beast parser handles one message, so each request gets a new one, with its limits set
      // before the read.
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<uint32_t>(config.max_header_bytes));
      parser.body_limit(config.max_body_bytes);
      boost::system::error_code ec;
      bhttp::read(socket, buffer, parser, ec);
      if (ec == bhttp::error::body_limit) return Refuse(socket, 413, "request body too large");
      if (ec == bhttp::error::header_limit) return Refuse(socket, 431, "request head too large");
      if (ec) return;
      bhttp::request<bhttp::string_body> req = parser.release();
      RawExchange ex{.socket = socket, .buffer = buffer, .request = req};
      auto [ctx, cancel] = WithCancel(root);
      {
        // The inner scope ends the watch before the socket is read again or closed.
        std::unique_ptr<DepartureWatch> watch;
        if (watch_departure)
          watch = std::make_unique<DepartureWatch>(socket.native_handle(), cancel);
        handler(ctx, ex);
      }
      // Ends the context even when the handler returned normally, so anything still waiting on it
      // is released.
      cancel();
      if (ex.close || !req.keep_alive()) return;
    }
  }
};

namespace {

// Takes impl separately because s is moved into the result. On an early error s is destroyed, and
// Close copes with threads that were never started.
Result<std::unique_ptr<Server>> StartImpl(std::unique_ptr<Server> s, Server::Impl& impl) {
  boost::system::error_code ec;
  auto address = net::ip::make_address(impl.config.host, ec);
  if (ec) return Errorf("httpserver: listen on %q: %s", impl.config.host, ec.message());
  tcp::endpoint ep(address, impl.config.port);
  impl.acceptor.open(ep.protocol(), ec);
  if (!ec) impl.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl.acceptor.bind(ep, ec);
  if (!ec) impl.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Errorf("httpserver: listen: %s", ec.message());
  // Read back from the socket, since port 0 lets the system choose.
  impl.port = impl.acceptor.local_endpoint().port();
  auto [root, cancel] = WithCancel(Context::Background(impl.config.clock));
  // The root must be in place before the accept thread starts, as Serve derives every request's
  // context from it.
  impl.root = root;
  impl.cancel_root = cancel;
  impl.io_thread = std::thread([&impl] { impl.io.run(); });
  impl.accept_thread = std::thread([&impl] { impl.AcceptLoop(); });
  return s;
}

}  // namespace

struct RawAccess {
  static std::unique_ptr<Server> Make(Config config, RawHandler handler, bool watch) {
    std::unique_ptr<Server> s(new Server());
    s->impl_ = std::make_unique<Server::Impl>();
    // Zero means the default here, so Serve can pass the caps to the parser unchecked.
    if (config.max_header_bytes == 0) config.max_header_bytes = Config{}.max_header_bytes;
    if (config.max_body_bytes == 0) config.max_body_bytes = Config{}.max_body_bytes;
    s->impl_->config = std::move(config);
    s->impl_->handler = std::move(handler);
    s->impl_->watch_departure = watch;
    return s;
  }
  static Server::Impl& Get(Server& s) { return *s.impl_; }
};

Result<std::unique_ptr<Server>> StartRaw(Config config, RawHandler handler) {
  auto s = RawAccess::Make(std::move(config), std::move(handler), false);
  auto& impl = RawAccess::Get(*s);
  return StartImpl(std::move(s), impl);
}

Result<std::unique_ptr<Server>> Server::Start(Config config, Handler handler) {
  auto s = RawAccess::Make(std::move(config), nullptr, true);
  auto& impl = *s->impl_;
  // Assigned after Make because the lambda needs impl's address. The request and the writer live
  // on the connection thread's stack, so a handler must not keep references to them.
  impl.handler = [&impl, handler = std::move(handler)](const Context& ctx, RawExchange& ex) {
    Request req = ToRequest(ex.request);
    Writer w(ex, impl.config);
    handler(ctx, req, w);
    w.Finish();
  };
  return StartImpl(std::move(s), impl);
}

Server::~Server() { Close(); }

// Must not be called from a handler, because it joins the thread that handler runs on.
void Server::Close() {
  if (!impl_) return;
  Impl& impl = *impl_;
  {
    std::lock_guard l(impl.close_mu);
    if (impl.closed) return;
    impl.closed = true;
  }
  // Set before the listening socket is shut down, so that the accept woken by it finds the flag
  // and leaves its loop.
  impl.closing = true;
  ::shutdown(impl.acceptor.native_handle(), SHUT_RDWR);
  if (impl.accept_thread.joinable()) impl.accept_thread.join();
  boost::system::error_code ignored;
  impl.acceptor.close(ignored);
  {
    // With the accept thread joined, no connection can be added. Shutting a socket down wakes a
    // Serve blocked in a read or write, while the owning thread still does the close.
    std::lock_guard l(impl.conns_mu);
    for (auto& c : impl.conns) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  // The connections are down first, so that no handler answers after its context ended.
  if (impl.cancel_root) impl.cancel_root();
  // Join without holding conns_mu: finishing threads take it to clear their fd.
  for (auto& c : impl.conns) c.thread.join();
  impl.conns.clear();
  impl.work.reset();
  // Makes run return even if handlers left operations pending, so the join below cannot hang on
  // them.
  impl.io.stop();
  if (impl.io_thread.joinable()) impl.io_thread.join();
}

bool Server::Closing() const { return impl_ && impl_->closing; }

uint16_t Server::Port() const { return impl_->port; }

std::string Server::URL() const {
  const std::string& host = impl_->config.host;
  if (host.find(':') != std::string::npos) return Sprintf("http://[%s]:%d", host, impl_->port);
  return Sprintf("http://%s:%d", host, impl_->port);
}

}  // namespace vostrel::httpserver
