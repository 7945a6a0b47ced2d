/*
 * Drives real servers on loopback ports through the project's HTTP client, checking whole replies
 * and size caps, event streams with keep-alive comments, and the end of request contexts. Handlers
 * run on server threads while the client often has a thread of its own, so the tests use events,
 * an atomic counter and a fake clock to fix the order of steps instead of sleeping.
 */
#include "base/httpserver/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/http/http.h"
#include "base/sync.h"

namespace vostrel::httpserver {
namespace {

// Raising success_max to 599 lets the 413 and 431 answers come back as responses to compare
// instead of errors. The span only views body, which lives until Perform returns.
http::Response Post(const std::string& url, std::string body, http::HeaderList headers = {}) {
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  auto r = http::Perform(Context::Background(), {.method = "POST",
                                                 .url = url,
                                                 .headers = std::move(headers),
                                                 .body = bytes,
                                                 .success_max = 599});
  EXPECT_TRUE(r.has_value());
  return r.value_or(http::Response{});
}

// Each body case sits on one side of the limit: 1024 bytes pass a cap of 1024 and 1025 do not. The
// 5000-byte header alone exceeds the 4096-byte head cap.
TEST(Server, WholeRepliesAndCaps) {
  auto server =
      Server::Start({.max_header_bytes = 4096, .max_body_bytes = 1024}, [](const Context&,
                                                                           const Request& req,
                                                                           ResponseWriter& w) {
        // Echoes method, path and body, so a matching reply also shows that the handler received
        // them intact.
        w.Reply({.status = 201,
                 .content_type = "application/json",
                 .headers = {{"X-Seen", req.Header("X-Name")}},
                 .body = req.method + " " + req.Path() + " " + req.body});
      }).value();
  struct Case {
    std::string name;
    std::string body;
    http::HeaderList headers;
    int status;
    std::string reply;
  };
  std::vector<Case> cases = {
      {"within the caps", "hello", {{"X-Name", "ann"}}, 201, "POST /a/b hello"},
      {"body at the cap", std::string(1024, 'x'), {}, 201, "POST /a/b " + std::string(1024, 'x')},
      {"body past the cap", std::string(1025, 'x'), {}, 413, "request body too large\n"},
      {"head past the cap",
       "",
       {{"X-Big", std::string(5000, 'h')}},
       431,
       "request head too large\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The query is there to be dropped: the expected replies contain "/a/b" only.
    auto r = Post(server->URL() + "/a/b?q=1", c.body, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
}

TEST(Server, EventStreamWritesKeepAliveWhileWaiting) {
  // Declared before the server, which keeps a pointer to the clock and whose handler refers to
  // done, so both outlive it.
  FakeClock clock;
  Event done;
  auto server =
      Server::Start({.keep_alive_interval = Seconds(5), .clock = &clock}, [&](const Context& ctx,
                                                                              const Request&,
                                                                              ResponseWriter& w) {
        w.StartEvents(200, {{"X-Stream", "1"}});
        w.WriteEvent("line one\nline two", "message");
        auto waited = w.WaitKeepingAlive(ctx, done);
        EXPECT_TRUE(waited.has_value());
        w.WriteEvent("end");
      }).value();
  std::string got;
  Event saw_keep_alive;
  std::thread client([&] {
    auto r = http::Perform(Context::Background(),
                           {.method = "GET", .url = server->URL(), .sink = [&](std::string_view c) {
                              got += c;
                              // Searches all the text so far, because the comment may arrive split
                              // over several calls.
                              if (got.find(": keep-alive") != std::string::npos)
                                saw_keep_alive.Set();
                              return Ok();
                            }});
    EXPECT_TRUE(r.has_value());
  });
  // Waits until the handler's ticker is registered. Advancing the clock earlier would pass before
  // the ticker exists, and no keep-alive would be due.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(Seconds(5));
  // The comment must have reached the client before done is set; otherwise the handler could
  // finish its wait without writing one.
  ASSERT_TRUE(saw_keep_alive.Wait(Context::Background()).has_value());
  done.Set();
  client.join();
  // Read after the join, so the client thread no longer writes to got. The two-line data shows as
  // two data lines, and the one five-second step yields exactly one comment.
  EXPECT_EQ(got, "event: message\ndata: line one\ndata: line two\n\n: keep-alive\n\ndata: end\n\n");
}

// Covers both ways a waiting handler is released. Each handler blocks until its context ends and
// then counts itself in ended.
TEST(Server, RequestContextEndsWhenClientLeavesOrServerCloses) {
  Event entered;
  std::atomic<int> ended{0};
  Result<> last = Ok();
  std::mutex mu;
  auto server = Server::Start({}, [&](const Context& ctx, const Request&, ResponseWriter&) {
                  entered.Set();
                  ctx.Wait();
                  std::lock_guard l(mu);
                  last = ctx.Err();
                  // Incremented after last is stored, so once the test sees the count, the error
                  // is there to read.
                  ++ended;
                }).value();

  // The client gives up.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread client([&, c = ctx] {
    auto r = http::Perform(c, {.method = "GET", .url = server->URL()});
    EXPECT_FALSE(r.has_value());
  });
  // Cancelling only after the handler has entered makes sure a running request is abandoned, not a
  // connection attempt.
  ASSERT_TRUE(entered.Wait(Context::Background()).has_value());
  cancel();
  client.join();
  while (ended.load() < 1) std::this_thread::yield();
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(Is(last.error(), ErrCanceled));
  }

  // The server closes under a waiting handler: Close ends its context and joins it.
  Event entered2;
  auto server2 = Server::Start({}, [&](const Context& c, const Request&, ResponseWriter&) {
                   entered2.Set();
                   c.Wait();
                   ++ended;
                 }).value();
  std::thread client2([&] {
    auto r = http::Perform(Context::Background(), {.method = "GET", .url = server2->URL()});
    // Close shuts the connection down before it ends the context, so the empty 200 for a silent
    // handler cannot reach the client.
    EXPECT_FALSE(r.has_value());
  });
  ASSERT_TRUE(entered2.Wait(Context::Background()).has_value());
  server2->Close();
  // Needs no waiting loop: Close has joined the handler's thread, so its increment has happened.
  EXPECT_EQ(ended.load(), 2);
  // A repeated Close must return without joining anything again.
  server2->Close();
  client2.join();
}

}  // namespace
}  // namespace vostrel::httpserver
