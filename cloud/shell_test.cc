// The service shell against the fake platform's scripted WebSocket: the session URL, whether the
// input is a terminal, how input, output and sizes travel, and every way a session ends. Time
// runs on a fake clock; the wait for readiness at the end of input never sleeps.
#include "cloud/shell.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/sync.h"
#include "base/testing/temp_dir.h"
#include "client/wsclient/conn.h"
#include "cloud/service.h"
#include "cloud/testing/table.h"
#include "tests/cloudserver/server.h"

namespace vostrel::cloud {
namespace {

using cloudserver::ShellFrame;
using cloudserver::ShellScript;
using cloudserver::ShellStep;
using Kind = ShellStep::Kind;

// The ids here match the "w", "p", "e" given to each ServicesClient and the service "box". The
// handshake test appends the query to it and compares the result with the whole request target.
const std::string kShellPath = "/v1/workspaces/w/projects/p/envs/e/svcs/box/shell";
// Both fields matter: OutputPump sets the ready event only for type "shell_ready" with stdin_eof
// as the boolean true.
const std::string kReady = R"({"type":"shell_ready","stdin_eof":true})";
// Has to equal InputPump's literal byte for byte, because recorded frames are compared as whole
// strings.
const std::string kStdinEOF = R"({"type":"stdin_eof"})";

// Sentinels of the tests' own, so that Is can show a session's error came from the test's input or
// output and not from the connection.
inline const Error ErrBrokenInput = Error::Sentinel("input broke");
inline const Error ErrSinkFull = Error::Sentinel("sink full");

ShellStep SendText(std::string s) { return {.kind = Kind::kSendText, .data = std::move(s)}; }
ShellStep SendBinary(std::string s) { return {.kind = Kind::kSendBinary, .data = std::move(s)}; }
ShellStep AwaitText(std::string s) { return {.kind = Kind::kAwaitText, .data = std::move(s)}; }
ShellStep AwaitBytes(size_t n) { return {.kind = Kind::kAwaitBytes, .bytes = n}; }
// The close reason travels in the step's data field, next to the code.
ShellStep CloseWith(uint16_t code, std::string reason = "") {
  return {.kind = Kind::kClose, .data = std::move(reason), .code = code};
}

// Input from memory in reads of at most the buffer's size; at the end `ending` (with the last
// bytes when `ending_with_bytes`). With `block` set the input never ends: reads wait for the
// context.
class MemoryInput : public ShellInput {
 public:
  // By default the last bytes come with success and the ending follows in a read of its own that
  // yields no bytes.
  explicit MemoryInput(std::string data, Error ending = ErrEndOfInput,
                       bool ending_with_bytes = false)
      : data_(std::move(data)), ending_(std::move(ending)), with_bytes_(ending_with_bytes) {}
  // Has no data, so the first Read already blocks. InputPump then never reports first, which
  // leaves the end of the session to whatever else the test sets up.
  static MemoryInput Blocking() {
    MemoryInput in("");
    in.block_ = true;
    return in;
  }

  // Follows the ShellInput contract: *n is set on each path, and bytes delivered together with an
  // error still count.
  Result<> Read(const Context& ctx, std::span<char> buf, size_t* n) override {
    *n = std::min(buf.size(), data_.size() - pos_);
    data_.copy(buf.data(), *n, pos_);
    pos_ += *n;
    // With 10,000 bytes and a 4,096-byte buffer the reads give 4,096, 4,096 and 1,808. The third
    // read returns success here unless with_bytes_ is set, when it falls through and returns the
    // ending with its 1,808 bytes. Without with_bytes_ a fourth read gives 0 bytes and the ending.
    if (pos_ < data_.size() || (*n > 0 && !with_bytes_)) return Ok();
    if (block_) {
      // Blocks like a terminal with nothing typed, until the session's pumps are told to stop.
      ctx.Wait();
      // InputPump reports this error too, but the session context is cancelled only after the
      // first ending has been taken, so it does not change the session's result.
      return ctx.Err();
    }
    return ending_;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  Error ending_;
  bool with_bytes_;
  bool block_ = false;
};

// Collects the output; can be told to fail, and signals when `marker` has been written.
class Collector : public ShellOutput {
 public:
  explicit Collector(std::string marker = "", bool fail = false)
      : marker_(std::move(marker)), fail_(fail) {}
  Result<> Write(std::string_view data) override {
    // fail_ is fixed at construction, so it is read without the lock. A failing collector stores
    // nothing and never sets seen.
    if (fail_) return ErrSinkFull;
    std::lock_guard l(mu_);
    got_ += data;
    // Searches all the output so far, not just this piece, so a marker split over two messages is
    // still found. An empty marker switches the signal off.
    if (!marker_.empty() && got_.find(marker_) != std::string::npos) seen.Set();
    return Ok();
  }
  std::string Got() {
    std::lock_guard l(mu_);
    return got_;
  }
  Event seen;

 private:
  std::mutex mu_;
  std::string got_;  // guarded by mu_
  std::string marker_;
  bool fail_;
};

// Adds a fake clock to the fixture's server and client. Sessions run on fctx_ see time move only
// when a test advances it, so neither the handshake limit nor the readiness wait can run out by
// itself.
class ShellTest : public testing::ServicesFixture {
 protected:
  // Runs a session with ConnectShellWithOptions (no terminal) on another thread.
  std::future<Result<>> Start(const Context& run_ctx, ShellInput& in, ShellOutput& out,
                              TerminalSizes* sizes = nullptr) {
    // The input and output are captured by reference and sizes as a bare pointer, so all three
    // must outlive the returned future. The context is copied into the task.
    return std::async(std::launch::async, [this, run_ctx, &in, &out, sizes] {
      return services.ConnectShellWithOptions(run_ctx, "box", in, out, sizes, {});
    });
  }
  // The one session the server saw.
  cloudserver::ShellSession Session() {
    EXPECT_TRUE(server->WaitShellSessions(1));
    auto all = server->ShellSessions();
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. The
    // next line therefore has to cope with an empty list itself.
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? cloudserver::ShellSession{} : all.front();
  }

  // Declared before fctx_, which keeps a pointer to it: members are initialized in this order and
  // destroyed in reverse.
  FakeClock clock_;
  Context fctx_ = Context::Background(&clock_);
};

TEST_F(ShellTest, URL) {
  struct Case {
    std::string name, base, token;
    bool tty;
    std::string want;
  };
  const std::string path = "/v1/workspaces/w/projects/p/envs/e/svcs/box/shell";
  // The expected queries have jwt before tty because SetQuery sorts by key. In the last case the
  // token's "&" and "=" must be escaped, or they would split it into further query pairs.
  const Case cases[] = {
      {"http becomes ws", "http://127.0.0.1:8080/api", "tok", false,
       "ws://127.0.0.1:8080/api" + path + "?jwt=tok&tty=false"},
      {"https becomes wss", "https://api.example.com", "tok", true,
       "wss://api.example.com" + path + "?jwt=tok&tty=true"},
      {"no scheme gets wss", "api.example.com:9000", "tok", false,
       "wss://api.example.com:9000" + path + "?jwt=tok&tty=false"},
      {"empty token still sent", "https://api.example.com", "", false,
       "wss://api.example.com" + path + "?jwt=&tty=false"},
      {"token escaped as a query value", "https://h.example", "a b/c&d=e", false,
       "wss://h.example" + path + "?jwt=a+b%2Fc%26d%3De&tty=false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServicesClient svc(NewClient({WithBaseURL(c.base), WithToken(c.token)}), "w", "p", "e");
    auto url = svc.shellWSURL("box", c.tty);
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(*url, c.want);
  }
  // An empty service name fails in servicePath, before any URL is put together.
  auto bad = services.shellWSURL("", false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(Is(bad.error(), ErrInvalidSegment)) << bad.error();
}

TEST_F(ShellTest, RefusedBeforeAnythingIsOpened) {
  struct Case {
    std::string name, base;
    std::optional<Error> sentinel;
    std::string prefix;
  };
  const Case cases[] = {
      {"plain ws to another machine", "http://192.0.2.1:1", ErrInsecureBaseURL,
       "connecting to shell: "},
      {"no host", "https://:8443", std::nullopt, "building shell URL: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServicesClient svc(NewClient({WithBaseURL(c.base), WithToken("sekrit")}), "w", "p", "e");
    auto in = MemoryInput::Blocking();
    Collector out;
    auto r = svc.ConnectShellWithOptions(fctx_, "box", in, out, nullptr, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Text().starts_with(c.prefix)) << r.error();
    if (c.sentinel) {
      EXPECT_TRUE(Is(r.error(), *c.sentinel)) << r.error();
    }
    // The token is part of the URL's query, so an error text that quoted the URL would reveal it.
    EXPECT_EQ(r.error().Text().find("sekrit"), std::string::npos) << r.error();
  }
}

TEST_F(ShellTest, FailedHandshakeKeepsTheTokenOutOfTheError) {
  std::string url = server->URL();
  server->Stop();
  ServicesClient svc(NewClient({WithBaseURL(url), WithToken("sekrit")}), "w", "p", "e");
  auto in = MemoryInput::Blocking();
  Collector out;
  auto r = svc.ConnectShellWithOptions(fctx_, "box", in, out, nullptr, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("connecting to shell: ")) << r.error();
  EXPECT_EQ(r.error().Text().find("sekrit"), std::string::npos) << r.error();
}

// ConnectShell tells the platform whether the input is a terminal; the handshake carries the
// token only in the query. Input that ends after readiness sends one "stdin_eof" and the
// session goes on until the platform closes.
TEST_F(ShellTest, TerminalFromTheInputAndStdinEOFAfterReadiness) {
  testkit::TempDir dir("shell");
  std::string file = dir.Path("input.txt");
  {
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("ls\n", f);
    std::fclose(f);
  }
  struct Case {
    std::string name;
    std::function<int()> open;  // the input's descriptor, or -1 for an in-memory input
    std::string tty;
    std::string input;
  };
  // readerIsTerminal asks only whether the descriptor is a character device. The null device
  // therefore counts as a terminal, while the file, the pipe and the in-memory input, whose
  // descriptor is -1, do not.
  const Case cases[] = {
      {"regular file", [&] { return ::open(file.c_str(), O_RDONLY | O_CLOEXEC); }, "false", "ls\n"},
      {"pipe",
       [] {
         // The 8 bytes fit in the pipe's buffer, so the write does not wait for a reader. With the
         // write end closed, the reader gets the end of input after them.
         int p[2];
         if (::pipe2(p, O_CLOEXEC) != 0) return -1;
         (void)!::write(p[1], "echo hi\n", 8);
         ::close(p[1]);
         return p[0];
       },
       "false", "echo hi\n"},
      {"null device", [] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }, "true", ""},
      {"in-memory input", nullptr, "false", "pwd\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = cloudserver::Server::Start().value();
    // The clock is never advanced here, so the readiness wait cannot time out however late the
    // status message arrives, and "stdin_eof" is sure to be sent before the close.
    srv->Shell({.steps = {SendText(kReady), AwaitText(kStdinEOF), CloseWith(1000)}});
    ServicesClient svc(
        NewClient({WithBaseURL(srv->URL()), WithToken("tok"), WithUserAgent("shell-test/1")}), "w",
        "p", "e");
    int fd = c.open ? c.open() : -1;
    if (c.open) {
      ASSERT_GE(fd, 0);
    }
    // Built even for the in-memory case, where it holds -1 and is never read.
    FileInput file_in(fd);
    MemoryInput mem_in(c.input);
    ShellInput& in = c.open ? static_cast<ShellInput&>(file_in) : mem_in;
    EXPECT_EQ(readerIsTerminal(in), c.tty == "true");
    Collector out;
    auto r = svc.ConnectShell(fctx_, "box", in, out, nullptr);
    // FileInput does not close its descriptor, so the test does, and only after ConnectShell has
    // returned and its pumps have stopped.
    if (fd >= 0) ::close(fd);
    EXPECT_TRUE(r.has_value()) << r.error();

    ASSERT_TRUE(srv->WaitShellSessions(1));
    auto s = srv->ShellSessions().front();
    EXPECT_EQ(s.handshake.target, kShellPath + "?jwt=tok&tty=" + c.tty);
    EXPECT_EQ(s.handshake.Header("user-agent"), "shell-test/1");
    EXPECT_EQ(s.handshake.Header("authorization"), "");
    std::vector<ShellFrame> want;
    // The null device ends at once without bytes, and InputPump sends no empty frame for that, so
    // "stdin_eof" is then the sole frame.
    if (!c.input.empty()) want.push_back({.text = false, .data = c.input});
    want.push_back({.text = true, .data = kStdinEOF});
    EXPECT_EQ(s.frames, want);
  }
}

TEST_F(ShellTest, FileInputWaitEndsWithTheContext) {
  // The write end stays open and nothing is written, so without the wake-up from the context poll
  // would wait forever.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  FileInput in(p[0]);
  auto [read_ctx, cancel] = WithCancel(Context::Background());
  auto read = std::async(std::launch::async, [&, c = read_ctx] {
    char buf[16];
    // Starts at a value other than 0 to show that Read clears it even when it fails.
    size_t n = 99;
    auto r = in.Read(c, buf, &n);
    return std::make_pair(std::move(r), n);
  });
  // May come before or during the poll. Read checks the context at the top of its loop, and the
  // eventfd wakes it from the wait, so both orders end the same way.
  cancel();
  auto [r, n] = read.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error();
  EXPECT_EQ(n, 0u);
  ::close(p[0]);
  ::close(p[1]);
}

// Without the platform's readiness the end of input ends the session, without error, 500 ms
// later on the session's clock, with a close frame 1000. A "shell_ready" whose stdin_eof is
// false, or another type, is no readiness.
TEST_F(ShellTest, EndOfInputWithoutReadinessEndsAfterTheWait) {
  struct Case {
    std::string name;
    std::vector<ShellStep> before;
  };
  const Case cases[] = {
      {"no status message", {}},
      {"ready without stdin_eof", {SendText(R"({"type":"shell_ready","stdin_eof":false})")}},
      {"another type", {SendText(R"({"type":"banner","stdin_eof":true})")}},
      {"not JSON", {SendText("shell_ready")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = cloudserver::Server::Start().value();
    ShellScript script{.steps = c.before};
    script.steps.push_back(SendBinary("<mark>"));
    srv->Shell(script);
    ServicesClient svc(NewClient({WithBaseURL(srv->URL()), WithToken("tok")}), "w", "p", "e");
    // A new clock for each case, so that timers of an earlier session are not counted by
    // WaitForTimers.
    FakeClock clock;
    Context clock_ctx = Context::Background(&clock);
    MemoryInput in("");
    Collector out("<mark>");
    auto done = std::async(std::launch::async, [&] {
      return svc.ConnectShellWithOptions(clock_ctx, "box", in, out, nullptr, {});
    });
    // The status message came before the mark, so it has been read by now.
    ASSERT_TRUE(out.seen.Wait(Context::Background()).has_value());
    // InputPump works out its deadline from the clock's current time. Advancing before that timer
    // exists would move the deadline along with it, and the session would not end at the expected
    // step.
    ASSERT_TRUE(clock.WaitForTimers(1));
    // Stops at 499 ms, where the session must still be running; the last millisecond then reaches
    // the deadline.
    clock.Advance(kShellReadyWait - std::chrono::milliseconds(1));
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    clock.Advance(std::chrono::milliseconds(1));
    auto r = done.get();
    EXPECT_TRUE(r.has_value()) << r.error();
    ASSERT_TRUE(srv->WaitShellSessions(1));
    auto s = srv->ShellSessions().front();
    EXPECT_EQ(s.close_code, std::optional<uint16_t>(1000));
    // When the wait runs out InputPump reports a normal end without sending "stdin_eof", so no
    // message at all reaches the platform.
    EXPECT_TRUE(s.frames.empty());
  }
}

TEST_F(ShellTest, PlatformClose) {
  struct Case {
    uint16_t code;
    bool fails;
  };
  // Normal closure (1000) and going away (1001) count as a clean end of the session. Any other
  // code, such as 1011, comes back to the caller as a CloseStatus error.
  const Case cases[] = {{1000, false}, {1001, false}, {1011, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    server->Shell({.steps = {CloseWith(c.code, "shell gone")}});
    auto in = MemoryInput::Blocking();
    Collector out;
    auto r = services.ConnectShellWithOptions(fctx_, "box", in, out, nullptr, {});
    if (!c.fails) {
      EXPECT_TRUE(r.has_value()) << r.error();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    const auto* status = As<wsclient::internal::CloseStatus>(r.error());
    ASSERT_NE(status, nullptr) << r.error();
    EXPECT_EQ(status->code, c.code);
    EXPECT_EQ(status->reason, "shell gone");
  }
  // The three cases share the fixture's server, so it has one session for each.
  ASSERT_TRUE(server->WaitShellSessions(3));
  for (const auto& s : server->ShellSessions()) {
    // The client's answer echoes the platform's code.
    ASSERT_TRUE(s.close_code.has_value());
  }
}

TEST_F(ShellTest, CancelEndsWithoutErrorAndCloses1000) {
  server->Shell({.steps = {SendBinary("$ ")}});
  auto in = MemoryInput::Blocking();
  Collector out("$ ");
  auto [cancel_ctx, cancel] = WithCancel(fctx_);
  auto done = Start(cancel_ctx, in, out);
  // Waiting for the prompt makes sure the pumps are running. The handshake's context derives from
  // the caller's, so an earlier cancel could hit the dial instead.
  ASSERT_TRUE(out.seen.Wait(Context::Background()).has_value());
  cancel();
  auto r = done.get();
  EXPECT_TRUE(r.has_value()) << r.error();
  // The pumps run under a context of their own, so the connection is still up for the close frame
  // after the caller has cancelled.
  EXPECT_EQ(Session().close_code, std::optional<uint16_t>(1000));
}

TEST_F(ShellTest, SizesAreSentInOrderAndAClosedStreamEndsTheSession) {
  server->Shell({});
  auto in = MemoryInput::Blocking();
  Collector out;
  TerminalSizes sizes(4);
  ASSERT_TRUE(sizes.TryPush({.Cols = 80, .Rows = 24}));
  // 65535 is the largest uint16_t; it must appear in the message as a positive number.
  ASSERT_TRUE(sizes.TryPush({.Cols = 65535, .Rows = 1}));
  // Closed before the session starts: ResizePump still sends both queued sizes, and then its
  // failed Pop reports a normal end.
  sizes.Close();
  auto r = services.ConnectShellWithOptions(fctx_, "box", in, out, &sizes, {});
  EXPECT_TRUE(r.has_value()) << r.error();
  auto s = Session();
  // The pump queues its end once the stream is drained; the frames already sent are all there.
  std::vector<ShellFrame> want = {
      {.text = true, .data = R"({"type":"resize","cols":80,"rows":24})"},
      {.text = true, .data = R"({"type":"resize","cols":65535,"rows":1})"},
  };
  EXPECT_EQ(s.frames, want);
  EXPECT_EQ(s.close_code, std::optional<uint16_t>(1000));
}

TEST_F(ShellTest, OnlyBinaryOutputIsWritten) {
  // The first text is not JSON and the second is a valid status message; neither may show up
  // between "out" and "put". OutputPump writes each message before reading the next, so both
  // pieces are stored before it sees the close.
  server->Shell({.steps = {SendText("text is not output"), SendBinary("out"),
                           SendText(R"({"type":"shell_ready","stdin_eof":true})"),
                           SendBinary("put"), CloseWith(1000)}});
  auto in = MemoryInput::Blocking();
  Collector out;
  auto r = services.ConnectShellWithOptions(fctx_, "box", in, out, nullptr, {});
  EXPECT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(out.Got(), "output");
}

// Input goes out as it is read, in frames of at most 4,096 bytes; bytes that come with an
// error are sent before the error ends the session.
TEST_F(ShellTest, InputFrames) {
  std::string big(10'000, '\0');
  // The pattern repeats every 251 bytes, which does not divide 4,096: the second frame starts 80
  // bytes into it. Lost or swapped frames would therefore change the joined result.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  struct Case {
    std::string name;
    std::string input;
    Error ending;
    bool with_bytes;
    std::optional<Error> want;
  };
  const Case cases[] = {
      {"10,000 bytes", big, ErrEndOfInput, false, std::nullopt},
      {"last bytes with the end", big, ErrEndOfInput, true, std::nullopt},
      {"bytes with a read error", "abc", ErrBrokenInput, true, ErrBrokenInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = cloudserver::Server::Start().value();
    ShellScript script{.echo = true};
    // The two cases that end normally need the platform's close, since no readiness is sent and
    // the clock stands still. The broken input gets no such step, so its own error has to end the
    // session.
    if (!c.want) script.steps = {AwaitBytes(c.input.size()), CloseWith(1000)};
    srv->Shell(script);
    ServicesClient svc(NewClient({WithBaseURL(srv->URL()), WithToken("tok")}), "w", "p", "e");
    MemoryInput in(c.input, c.ending, c.with_bytes);
    Collector out;
    auto r = svc.ConnectShellWithOptions(fctx_, "box", in, out, nullptr, {});
    if (c.want) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(Is(r.error(), *c.want)) << r.error();
    } else {
      EXPECT_TRUE(r.has_value()) << r.error();
    }
    ASSERT_TRUE(srv->WaitShellSessions(1));
    auto s = srv->ShellSessions().front();
    std::string sent;
    for (const auto& f : s.frames) {
      // Without readiness no "stdin_eof" goes out, so text frames would be a mistake here.
      EXPECT_FALSE(f.text);
      EXPECT_LE(f.data.size(), kShellInputChunk);
      EXPECT_FALSE(f.data.empty());
      sent += f.data;
    }
    // For the broken input this shows that InputPump sends "abc" before it looks at the error that
    // came with it.
    EXPECT_EQ(sent, c.input);
    EXPECT_EQ(s.close_code, std::optional<uint16_t>(1000));
  }
}

TEST_F(ShellTest, OutputWriteFailureEndsTheSession) {
  server->Shell({.steps = {SendBinary("x")}});
  auto in = MemoryInput::Blocking();
  Collector out("", /*fail=*/true);
  auto r = services.ConnectShellWithOptions(fctx_, "box", in, out, nullptr, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrSinkFull)) << r.error();
  // The close frame goes out whichever pump ended first and whatever it reported, so a local write
  // failure still closes with 1000.
  EXPECT_EQ(Session().close_code, std::optional<uint16_t>(1000));
}

}  // namespace
}  // namespace vostrel::cloud
