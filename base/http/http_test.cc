// The HTTP routine against loopback servers: body limits, the streaming sink, refusals,
// redirects and the Authorization header, cancellation and header checks.
#include "base/http/http.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "tests/httpkit/exchange.h"
#include "tests/httpkit/httpkit.h"

namespace vostrel::http {
namespace {

using httpkit::Exchange;
using httpkit::Listener;

// A listener that answers every request with `reply` and keeps what it received.
class Recorder {
 public:
  explicit Recorder(std::function<void(Exchange&)> reply) : reply_(std::move(reply)) {
    // The handler captures this, so a Recorder has to stay at its address while the listener runs;
    // its mutex member already rules out copying and moving.
    listener_ = Listener::Start([this](Exchange& ex) {
                  {
                    // The request is stored before the reply is sent, so a test whose Perform has
                    // returned with the reply finds that request in Seen(). The inner block drops
                    // the lock before reply_ runs, because a reply may block for long, as the one
                    // in the cancellation test does.
                    std::lock_guard l(mu_);
                    seen_.push_back(ex.recorded);
                  }
                  reply_(ex);
                }).value();
  }
  std::string URL() const { return listener_->URL(); }
  // Hands out a copy made under the lock, so a test can walk it while the listener's handler goes
  // on appending.
  std::vector<httpkit::RecordedRequest> Seen() {
    std::lock_guard l(mu_);
    return seen_;
  }
  void Stop() { listener_->Stop(); }

 private:
  std::function<void(Exchange&)> reply_;
  std::mutex mu_;
  std::vector<httpkit::RecordedRequest> seen_;  // guarded by mu_
  // Declared last so that it is destroyed first: the handler uses reply_, mu_ and seen_, which
  // have to outlive the listener.
  std::unique_ptr<Listener> listener_;
};

// Shared by the tests that need no cancellation; the cancellation test derives its own context
// from it.
Context ctx = Context::Background();

TEST(HttpPerformTest, BodyLimits) {
  struct Case {
    const char* name;
    int status;
    size_t size;
    int64_t success_limit, error_limit;
    size_t kept;
    bool over;
  };
  // Each pair sits on both sides of a limit: 10 bytes with a limit of 10 are complete, while 11
  // bytes keep 10 and set over_limit. The refusal rows give the two limits different values, so
  // that using the wrong one shows: the 404 with 39 bytes would keep nothing under its success
  // limit of 0.
  const Case cases[] = {
      {"success under its limit", 200, 10, 10, 0, 10, false},
      {"success past its limit", 200, 11, 10, 0, 10, true},
      {"success without a limit", 200, 1 << 20, -1, 0, 1 << 20, false},
      {"large success past its limit", 200, 3 << 20, 1 << 20, 0, 1 << 20, true},
      {"refusal uses the error limit", 500, 100, -1, 40, 40, true},
      {"refusal under the error limit", 404, 39, 0, 40, 39, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder server([&](Exchange& ex) {
      ex.Reply(
          {.status = c.status, .content_type = "text/plain", .body = std::string(c.size, 'x')});
    });
    Request req{.method = "GET", .url = server.URL() + "/b"};
    req.success_limit = c.success_limit;
    req.error_limit = c.error_limit;
    auto resp = Perform(ctx, req);
    ASSERT_TRUE(resp.has_value()) << resp.error();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->body.size(), c.kept);
    EXPECT_EQ(resp->over_limit, c.over);
    // Passing the limit is reported through over_limit alone and does not count as a failure to
    // read the body.
    EXPECT_FALSE(resp->body_error.has_value());
  }
}

TEST(HttpPerformTest, SinkGetsASuccessfulBodyInOrderAndMayStopIt) {
  Recorder server([](Exchange& ex) {
    ex.StartChunked(200, "text/plain");
    // The reply is written in 100 small pieces. The transport may join or split them, so the test
    // compares the concatenated text and not the number or size of the sink's calls.
    for (int i = 0; i < 100; ++i) ex.WriteChunk(Sprintf("%d,", i));
    ex.EndChunked();
  });
  std::string got;
  Request req{.method = "GET", .url = server.URL() + "/s"};
  req.sink = [&](std::string_view chunk) -> Result<> {
    got.append(chunk);
    return Ok();
  };
  auto resp = Perform(ctx, req);
  ASSERT_TRUE(resp.has_value()) << resp.error();
  EXPECT_EQ(resp->status, 200);
  // What went to the sink is not kept a second time in the response.
  EXPECT_TRUE(resp->body.empty());
  std::string want;
  for (int i = 0; i < 100; ++i) want += Sprintf("%d,", i);
  EXPECT_EQ(got, want);

  // A sink error ends the transfer and is the body's error, still testable.
  const Error kFull = Error::Sentinel("full");
  size_t calls = 0;
  // The same request is sent again with only the sink replaced.
  req.sink = [&](std::string_view) -> Result<> {
    ++calls;
    // The sentinel is wrapped, so the check below with Is also shows that Perform hands on the
    // sink's error with its chain intact and not just its text.
    return Wrap(kFull, "sink: %w");
  };
  resp = Perform(ctx, req);
  ASSERT_TRUE(resp.has_value()) << resp.error();
  ASSERT_TRUE(resp->body_error.has_value());
  EXPECT_TRUE(Is(*resp->body_error, kFull));
  // One call, although the server writes 100 pieces: nothing more is delivered once the sink has
  // failed.
  EXPECT_EQ(calls, 1u);
}

TEST(HttpPerformTest, ReplyHeadersReachTheResponseAndComeBeforeTheSink) {
  Recorder server([](Exchange& ex) {
    httpkit::Response r{.status = 200, .content_type = "text/event-stream", .body = "data: x\n\n"};
    // The padding and the capitals are deliberate: the response is expected to give "abc" under
    // the name "mcp-session-id", with outer spaces trimmed and the name in lower case.
    r.headers["Mcp-Session-Id"] = "  abc  ";
    ex.Reply(r);
  });
  std::vector<std::string> order;
  Request req{.method = "GET", .url = server.URL()};
  req.on_headers = [&](const HeaderList& headers) {
    for (const auto& [k, v] : headers) {
      if (k == "content-type") order.push_back("head " + v);
    }
  };
  req.sink = [&](std::string_view chunk) -> Result<> {
    order.push_back("body " + std::string(chunk));
    return Ok();
  };
  auto resp = Perform(ctx, req);
  ASSERT_TRUE(resp.has_value()) << resp.error();
  // Comparing the whole list checks order and count together: a second on_headers call, or one
  // made after the sink's, would change it.
  EXPECT_EQ(order, (std::vector<std::string>{"head text/event-stream", "body data: x\n\n"}));
  EXPECT_EQ(resp->Header("mcp-session-id"), "abc");
  EXPECT_EQ(resp->Header("content-type"), "text/event-stream");
  EXPECT_EQ(resp->Header("x-missing"), "");
}

TEST(HttpPerformTest, RefusalBodyIsKeptNotStreamed) {
  Recorder server([](Exchange& ex) {
    ex.Reply({.status = 503, .content_type = "text/plain", .body = "down"});
  });
  bool sunk = false;
  // The success range is widened to 0 through 399, and 503 still lies outside it. The reply is
  // therefore a refusal, and its body is kept under error_limit even though a sink is set.
  Request req{.method = "GET", .url = server.URL() + "/s", .success_min = 0, .success_max = 399};
  req.sink = [&](std::string_view) -> Result<> {
    sunk = true;
    return Ok();
  };
  auto resp = Perform(ctx, req);
  ASSERT_TRUE(resp.has_value()) << resp.error();
  EXPECT_EQ(resp->status, 503);
  EXPECT_EQ(resp->body, "down");
  EXPECT_FALSE(sunk);
}

TEST(HttpPerformTest, AuthorizationStaysWithItsOrigin) {
  Recorder target([](Exchange& ex) { ex.Reply({.body = "{}"}); });
  for (bool same : {true, false}) {
    SCOPED_TRACE(same ? "same origin" : "another port");
    std::unique_ptr<Recorder> self;
    // An empty prefix makes the Location "/end", which resolves against the server that sent it.
    // Otherwise the Location is the absolute URL of target, which differs from the first server
    // only by its port.
    std::string to = same ? "" : target.URL();
    self = std::make_unique<Recorder>([&](Exchange& ex) {
      if (ex.recorded.Path() == "/start") {
        ex.Reply({.status = 302, .headers = {{"Location", to + "/end"}}});
      } else {
        ex.Reply({.body = "{}"});
      }
    });
    Request req{.method = "GET",
                .url = self->URL() + "/start",
                .headers = {{"Authorization", "Bearer tok"}, {"X-Other", "kept"}}};
    auto resp = Perform(ctx, req);
    ASSERT_TRUE(resp.has_value()) << resp.error();
    EXPECT_EQ(resp->status, 200);
    // The final request arrives at self or at target depending on the case. Self has seen both
    // /start and /end by then, which is why the last entry is the one examined.
    auto seen = same ? self->Seen() : target.Seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().Path(), "/end");
    // Only Authorization depends on the origin; the other custom header is expected to follow the
    // redirect in both cases.
    EXPECT_EQ(seen.back().Header("authorization"), same ? "Bearer tok" : "");
    EXPECT_EQ(seen.back().Header("x-other"), "kept");
  }
}

TEST(HttpPerformTest, RedirectsOnlyToHttpOrHttps) {
  Recorder server([](Exchange& ex) {
    ex.Reply({.status = 302, .headers = {{"Location", "file:///etc/passwd"}}});
  });
  auto resp = Perform(ctx, Request{.method = "GET", .url = server.URL() + "/x"});
  // The redirect is not followed: its reply comes back with the reason.
  ASSERT_TRUE(resp.has_value()) << resp.error();
  // A reply did arrive here, so Perform succeeds with the 302 and puts the refusal to go on in
  // body_error. The direct file URL below never gets a reply and so fails as a whole.
  EXPECT_EQ(resp->status, 302);
  EXPECT_TRUE(resp->body_error.has_value());
  auto direct = Perform(ctx, Request{.method = "GET", .url = "file:///etc/passwd"});
  ASSERT_FALSE(direct.has_value());
}

TEST(HttpPerformTest, CancellationEndsAStalledReply) {
  // The handler waits on these locals from the listener's side, so they are declared before the
  // server and are destroyed after it.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> started{false};
  Recorder server([&](Exchange& ex) {
    ex.StartChunked(200, "text/plain");
    ex.WriteChunk("first");
    started = true;
    std::unique_lock l(mu);
    // The reply is left open after its first chunk, so the transfer cannot finish by itself and
    // only the cancellation can end it.
    cv.wait(l, [&] { return release; });
  });
  auto [cctx, cancel] = WithCancel(ctx);
  std::atomic<bool> got_first{false};
  Request req{.method = "GET", .url = server.URL() + "/stall"};
  req.sink = [&](std::string_view) -> Result<> {
    got_first = true;
    // Cancelling from inside the sink guarantees that the reply has begun. The sink still returns
    // Ok, so the transfer's end comes from the context and not from a sink error.
    cancel();
    return Ok();
  };
  auto resp = Perform(cctx, req);
  // The context's end fails the whole call, even though a status and a first chunk had arrived; it
  // is not turned into a body_error.
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(Is(resp.error(), ErrCanceled));
  EXPECT_TRUE(got_first);
  {
    // The handler has to be let go before Stop. Setting the flag under the mutex keeps the change
    // from falling between the handler's check of it and its wait, where the notification would be
    // missed.
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  server.Stop();
}

TEST(HttpPerformTest, MethodsAndBodies) {
  Recorder server([](Exchange& ex) { ex.Reply({.status = 204}); });
  const std::string payload = R"({"a":1})";
  struct Case {
    const char* method;
    bool body;
    std::string content_length;
  };
  // Without a body, POST, PUT and PATCH are expected to declare a length of 0, while GET and
  // DELETE send no Content-Length at all. The last row sends the 7 bytes of the payload.
  const Case cases[] = {
      {"GET", false, ""},    {"POST", false, "0"},  {"PUT", false, "0"},
      {"PATCH", false, "0"}, {"DELETE", false, ""}, {"POST", true, "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Sprintf("%s body=%v", c.method, c.body));
    Request req{.method = c.method, .url = server.URL() + "/m"};
    // The span only points into payload, which has to stay alive until Perform returns.
    if (c.body) req.body = std::span(reinterpret_cast<const uint8_t*>(payload.data()), 7);
    auto resp = Perform(ctx, req);
    ASSERT_TRUE(resp.has_value()) << resp.error();
    // One server serves all rows, so the newest entry is the one that belongs to this row.
    auto seen = server.Seen().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.body ? payload : "");
    EXPECT_EQ(seen.Header("content-length"), c.content_length);
    EXPECT_EQ(seen.Header("content-type"), "") << "no form type is made up";
    EXPECT_EQ(seen.Header("expect"), "");
  }
}

// A temporary file of `size` patterned bytes, removed with the fixture.
class StreamedBodyTest : public ::testing::Test {
 protected:
  void Write(size_t size) {
    // A writable array and not a pointer to a literal, because mkstemp replaces the X's in place.
    char path[] = "/tmp/vostrel-http-body-XXXXXX";
    fd_ = ::mkstemp(path);
    ASSERT_GE(fd_, 0);
    ::unlink(path);
    content_.resize(size);
    // The letters step by 7 modulo 26 (a, h, o, v, c, ...) and repeat only after 26 bytes, so a
    // range read from a wrong offset shows up unless it is off by a multiple of 26. Offset 12345,
    // for example, starts with 'r' and not with 'a'.
    for (size_t i = 0; i < size; ++i) content_[i] = static_cast<char>('a' + (i * 7) % 26);
    ASSERT_EQ(::write(fd_, content_.data(), size), static_cast<ssize_t>(size));
  }
  void TearDown() override {
    // Runs after a failed assertion too, when fd_ may still be -1.
    if (fd_ >= 0) ::close(fd_);
  }
  int fd_ = -1;
  std::string content_;
};

TEST_F(StreamedBodyTest, SendsExactlyTheDeclaredRangeWithRisingProgress) {
  Write(300000);
  struct Case {
    const char* name;
    int64_t offset, length;
  };
  const Case cases[] = {
      {"whole file", 0, 300000},
      {"a range in the middle", 12345, 100000},
      {"less than the file holds: the rest is not read", 0, 10},
      {"empty range", 500, 0},
  };
  // Every row uses the same descriptor, whose own position was left at the end of the file by
  // Write. The rows can only pass if the body is read by position from the given offset.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder server([](Exchange& ex) { ex.Reply({.status = 200, .body = ""}); });
    std::vector<std::pair<int64_t, int64_t>> calls;
    Request req{.method = "PUT", .url = server.URL() + "/part"};
    req.file_body =
        FileBody{.fd = fd_,
                 .offset = c.offset,
                 .length = c.length,
                 .progress = [&](int64_t sent, int64_t total) { calls.emplace_back(sent, total); }};
    auto resp = Perform(ctx, req);
    ASSERT_TRUE(resp.has_value()) << resp.error();
    EXPECT_EQ(resp->status, 200);
    auto seen = server.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Header("content-length"), std::to_string(c.length));
    EXPECT_EQ(seen[0].body,
              content_.substr(static_cast<size_t>(c.offset), static_cast<size_t>(c.length)));
    EXPECT_EQ(seen[0].Header("expect"), "");
    // The length is known up front, so the body has to go out with a Content-Length and not in
    // chunked encoding.
    EXPECT_EQ(seen[0].Header("transfer-encoding"), "");
    // Starting at 0 covers the empty range as well: with no bytes read there is no progress call,
    // and last still equals the declared length of 0.
    int64_t last = 0;
    for (const auto& [sent, total] : calls) {
      EXPECT_GT(sent, last);
      EXPECT_EQ(total, c.length);
      last = sent;
    }
    EXPECT_EQ(last, c.length);
  }
}

TEST_F(StreamedBodyTest, FileEndingBeforeTheDeclaredLengthFailsTheRequest) {
  Write(1000);
  Recorder server([](Exchange& ex) { ex.Reply({.status = 200, .body = ""}); });
  Request req{.method = "PUT", .url = server.URL() + "/part"};
  // Only 500 bytes remain after offset 500, half of the declared 1000.
  req.file_body = FileBody{.fd = fd_, .offset = 500, .length = 1000};
  auto resp = Perform(ctx, req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(Is(resp.error(), ErrShortBody)) << resp.error();
}

TEST_F(StreamedBodyTest, RedirectIsTheReplyAndBareHeadersCarryNoAccept) {
  Write(100);
  Recorder server([](Exchange& ex) {
    // A 307 asks the client to repeat the same method and body at the new place. The Location
    // leads back to this same server, so a redirect that was followed would appear as a second
    // recorded request.
    ex.Reply({.status = 307,
              .content_type = "text/plain",
              .body = "moved",
              .headers = {{"Location", "/elsewhere"}}});
  });
  Request req{.method = "PUT", .url = server.URL() + "/part"};
  req.file_body = FileBody{.fd = fd_, .offset = 0, .length = 100};
  req.headers = {{"Content-Type", "application/zip"}};
  req.bare_headers = true;
  auto resp = Perform(ctx, req);
  ASSERT_TRUE(resp.has_value()) << resp.error();
  EXPECT_EQ(resp->status, 307);
  auto seen = server.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].headers.contains("accept"));
  EXPECT_FALSE(seen[0].headers.contains("user-agent"));
  EXPECT_EQ(seen[0].Header("content-type"), "application/zip");
}

TEST(HttpCheckHeadersTest, RefusesFramingBytes) {
  struct Case {
    std::string name, value, error;
  };
  // An empty error marks a header that has to be accepted. The raw strings hold a backslash
  // followed by a letter: the message is expected to show CR and LF in escaped form, and for a bad
  // value to name the header without repeating the value. The NUL row passes an explicit length,
  // since a string built from the literal alone would stop at the NUL.
  const Case cases[] = {
      {"X-Ok", "fine value", ""},
      {"", "v", R"(invalid header field name "")"},
      {"X:Colon", "v", R"(invalid header field name "X:Colon")"},
      {"X-Bad\r\n", "v", R"(invalid header field name "X-Bad\r\n")"},
      {"X-Value", "a\r\nInjected: 1", R"(invalid header field value for "X-Value")"},
      {"X-Nul", std::string("a\0b", 3), R"(invalid header field value for "X-Nul")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = CheckHeaders({{c.name, c.value}});
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace vostrel::http
