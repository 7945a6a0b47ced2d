/*
 * Serves the two speech fakes on loopback and lets a test decide when the next message, close or
 * body piece goes out. For the recogniser, a handler thread blocks in Serve while reads and writes
 * run on the socket's I/O thread; test calls reach the open connection through current and wait on
 * Impl's condition variable. For the synthesiser, the handler itself waits between pieces for a
 * count that Release raises. Each listener callback holds its Impl by shared pointer, so the state
 * lives as long as a callback can use it.
 */
#include "agent/voice/testing/fakes.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "tests/httpkit/exchange.h"

namespace vostrel::agent::voice::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

// Bounds the waits of the tests and of the synthesiser, so a missing event ends in a failed check
// and not in a hang.
constexpr auto kWait = std::chrono::seconds(10);

// One upgraded connection. The stream lives as long as Serve runs; everything but the fields
// under mu runs on the socket's I/O thread.
struct WsConn {
  // ws refers to the exchange's socket and does not own it. Handlers may hold the WsConn longer,
  // but the stream must not be used once Serve has returned.
  explicit WsConn(tcp::socket& s) : ws(s), ex(s.get_executor()) {}

  websocket::stream<tcp::socket&> ws;
  net::any_io_executor ex;

  // I/O thread only. An item of outq is a text message, or a close code when close is set.
  struct Out {
    std::string text;
    std::optional<uint16_t> close;
  };
  beast::flat_buffer rbuf;
  std::deque<Out> outq;
  // The text being written. async_write keeps only a view of it, so it must not change until the
  // write completes.
  std::string sending;
  // True while a write or close is in flight; a WebSocket stream allows one at a time.
  bool writing = false;
  bool dead = false;

  std::mutex mu;
  std::condition_variable cv;
  bool read_over = false;  // guarded by mu
  bool finished = false;   // guarded by mu: dead and no write in flight
};

}  // namespace

struct FakeRecognizer::Impl {
  std::mutex mu;
  std::condition_variable cv;
  // Kept after use, so every new connection is sent the same messages.
  std::vector<std::string> script;                    // guarded by mu
  std::optional<httpkit::RecordedRequest> handshake;  // guarded by mu
  // Never cleared between connections, so counts run over the fake's whole life.
  std::vector<std::string> messages;                  // guarded by mu
  // Null before the first handshake and again once reading has ended; Enqueue then reports that
  // nothing is open.
  std::shared_ptr<WsConn> current;                    // guarded by mu
  bool ended = false;                                 // guarded by mu
  uint16_t client_close = 0;                          // guarded by mu

  // Starts the next queued item unless one is in flight, and its completion calls Pump again.
  // Items therefore leave one by one in queue order, and a close waits behind the texts queued
  // before it.
  void Pump(const std::shared_ptr<WsConn>& c) {
    if (c->writing || c->dead || c->outq.empty()) return;
    WsConn::Out out = std::move(c->outq.front());
    c->outq.pop_front();
    c->writing = true;
    // The error is ignored because a broken connection also ends the read loop, which is what
    // Serve waits for. The defaulted size lets one handler serve both async_write and async_close.
    auto done = [this, c](error_code, size_t = 0) {
      c->writing = false;
      // Serve gave up on the connection during this write and left it to this handler to report
      // the end.
      if (c->dead) {
        Finish(c);
        return;
      }
      Pump(c);
    };
    if (out.close) {
      c->ws.async_close(websocket::close_reason(*out.close), [done](error_code ec) { done(ec); });
      return;
    }
    c->sending = std::move(out.text);
    c->ws.text(true);
    c->ws.async_write(net::buffer(c->sending), done);
  }

  // Keeps one read outstanding by starting the next from the handler of the last. The first error
  // ends the chain.
  void StartRead(const std::shared_ptr<WsConn>& c) {
    c->ws.async_read(c->rbuf, [this, c](error_code ec, size_t) {
      if (ec) {
        {
          std::lock_guard l(mu);
          // Stored before read_over is set, so the code is in place by the time WaitEnded can
          // return. A connection dropped without a close frame leaves it 0.
          if (ec == websocket::error::closed) client_close = c->ws.reason().code;
        }
        {
          std::lock_guard l(c->mu);
          c->read_over = true;
        }
        c->cv.notify_all();
        return;
      }
      {
        std::lock_guard l(mu);
        messages.push_back(beast::buffers_to_string(c->rbuf.data()));
      }
      cv.notify_all();
      // async_read appends to the buffer; without this the next message would begin with the text
      // of this one.
      c->rbuf.consume(c->rbuf.size());
      StartRead(c);
    });
  }

  // Tells Serve that no write is left on the stream. It is called once dead is set, either at once
  // or from the last write's completion.
  static void Finish(const std::shared_ptr<WsConn>& c) {
    {
      std::lock_guard l(c->mu);
      c->finished = true;
    }
    c->cv.notify_all();
  }

  // Runs one connection from handshake to teardown and blocks throughout, so it must not run on
  // the I/O thread that it waits for.
  void Serve(httpkit::Exchange& ex) {
    ex.Close();
    auto c = std::make_shared<WsConn>(ex.socket);
    error_code ec;
    c->ws.accept(ex.request, ec);
    if (ec) return;
    std::vector<std::string> scripted;
    {
      std::lock_guard l(mu);
      // The results of an earlier connection are reset under the same lock that publishes this
      // one. script is copied, so a later Script call affects only later handshakes.
      handshake = ex.recorded;
      current = c;
      ended = false;
      client_close = 0;
      scripted = script;
    }
    cv.notify_all();
    // Posted because outq and the stream belong to the I/O thread.
    net::post(c->ex, [this, c, scripted] {
      for (const auto& m : scripted) c->outq.push_back({.text = m, .close = std::nullopt});
      Pump(c);
      StartRead(c);
    });
    {
      std::unique_lock l(c->mu);
      c->cv.wait(l, [&] { return c->read_over; });
    }
    {
      std::lock_guard l(mu);
      // A newer connection may have taken the place of this one, and then it must stay.
      if (current == c) current.reset();
    }
    // Unsent items are dropped, but a write in flight still uses the socket. Serve has to wait for
    // it before returning.
    net::post(c->ex, [c] {
      c->dead = true;
      c->outq.clear();
      if (!c->writing) Finish(c);
    });
    {
      std::unique_lock l(c->mu);
      c->cv.wait(l, [&] { return c->finished; });
    }
    {
      std::lock_guard l(mu);
      ended = true;
    }
    cv.notify_all();
  }

  // True means that the item was handed to the I/O thread, not that it was sent: if the connection
  // dies first, it is dropped.
  bool Enqueue(WsConn::Out out) {
    std::shared_ptr<WsConn> c;
    {
      std::lock_guard l(mu);
      c = current;
    }
    if (!c) return false;
    net::post(c->ex, [this, c, out = std::move(out)]() mutable {
      if (c->dead) return;
      c->outq.push_back(std::move(out));
      Pump(c);
    });
    return true;
  }
};

FakeRecognizer::FakeRecognizer() : impl_(std::make_shared<Impl>()) {
  auto impl = impl_;
  listener_ = httpkit::Listener::Start([impl](httpkit::Exchange& ex) {
                if (!ex.IsUpgrade()) {
                  ex.Reply({.status = 404, .content_type = "text/plain", .body = "not here"});
                  return;
                }
                impl->Serve(ex);
              }).value();
}

FakeRecognizer::~FakeRecognizer() { listener_->Stop(); }

std::string FakeRecognizer::URL() const { return listener_->URL(); }

void FakeRecognizer::Script(std::vector<std::string> messages) {
  std::lock_guard l(impl_->mu);
  impl_->script = std::move(messages);
}

// Returns at once if a handshake was recorded earlier, and nullopt after a timeout.
std::optional<httpkit::RecordedRequest> FakeRecognizer::WaitHandshake() {
  std::unique_lock l(impl_->mu);
  impl_->cv.wait_for(l, kWait, [&] { return impl_->handshake.has_value(); });
  return impl_->handshake;
}

// After a timeout the result may hold fewer than n messages, so callers should check its size.
std::vector<std::string> FakeRecognizer::WaitMessages(size_t n) {
  std::unique_lock l(impl_->mu);
  impl_->cv.wait_for(l, kWait, [&] { return impl_->messages.size() >= n; });
  return impl_->messages;
}

std::vector<std::string> FakeRecognizer::Messages() {
  std::lock_guard l(impl_->mu);
  return impl_->messages;
}

bool FakeRecognizer::Send(std::string text) {
  return impl_->Enqueue({.text = std::move(text), .close = std::nullopt});
}

bool FakeRecognizer::CloseWith(uint16_t code) {
  return impl_->Enqueue({.text = {}, .close = code});
}

// nullopt means that nothing ended in time, whereas 0 means an end without a close code.
std::optional<uint16_t> FakeRecognizer::WaitEnded() {
  std::unique_lock l(impl_->mu);
  if (!impl_->cv.wait_for(l, kWait, [&] { return impl_->handshake && impl_->ended; })) {
    return std::nullopt;
  }
  return impl_->client_close;
}

struct FakeSynthesizer::Impl {
  explicit Impl(Reply r) : reply(std::move(r)) {}
  // Constant, so handlers read it without taking mu.
  const Reply reply;
  std::mutex mu;
  std::condition_variable cv;
  // Release calls so far, never reset: piece 1 needs a count of 1 and piece 2 a count of 2. Calls
  // made before a request, or during an earlier one, count too.
  size_t released = 0;                             // guarded by mu
  bool stopping = false;                           // guarded by mu
  std::vector<httpkit::RecordedRequest> requests;  // guarded by mu

  void Serve(httpkit::Exchange& ex) {
    {
      std::lock_guard l(mu);
      requests.push_back(ex.recorded);
    }
    // An error reply is sent whole, with its pieces joined and no wait for Release.
    if (reply.status != 200) {
      std::string body;
      for (const auto& p : reply.pieces) body += p;
      ex.Reply({.status = reply.status, .content_type = "text/plain", .body = body});
      return;
    }
    if (!ex.StartChunked(200, "application/octet-stream")) return;
    for (size_t i = 0; i < reply.pieces.size(); ++i) {
      if (i > 0) {
        std::unique_lock l(mu);
        // On a timeout or shutdown the handler leaves without EndChunked, so the client sees a
        // body that was cut off.
        if (!cv.wait_for(l, kWait, [&] { return released >= i || stopping; }) || stopping) {
          return;
        }
      }
      if (!ex.WriteChunk(reply.pieces[i])) return;
    }
    ex.EndChunked();
  }
};

FakeSynthesizer::FakeSynthesizer(Reply reply) : impl_(std::make_shared<Impl>(std::move(reply))) {
  auto impl = impl_;
  listener_ = httpkit::Listener::Start([impl](httpkit::Exchange& ex) { impl->Serve(ex); }).value();
}

// stopping is set before the listener is stopped, since a handler waiting for Release could
// otherwise hold on until kWait runs out.
FakeSynthesizer::~FakeSynthesizer() {
  {
    std::lock_guard l(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  listener_->Stop();
}

std::string FakeSynthesizer::URL() const { return listener_->URL(); }

void FakeSynthesizer::Release() {
  {
    std::lock_guard l(impl_->mu);
    ++impl_->released;
  }
  impl_->cv.notify_all();
}

std::vector<httpkit::RecordedRequest> FakeSynthesizer::Requests() {
  std::lock_guard l(impl_->mu);
  return impl_->requests;
}

}  // namespace vostrel::agent::voice::testing
