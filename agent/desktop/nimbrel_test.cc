/*
 * Runs the cloud machine, its screen links and the managed-computer check against a local HTTP
 * server whose answers each test sets. Time for the computer comes from a fake clock that moves
 * when a test advances it, while waiting for other threads uses real time with a limit of about 10
 * s. Tests that must get through a pause run Ready on a second thread and step the clock from the
 * first. Results are judged by the requests the server saw, the returned errors and the recorded
 * log lines.
 */
#include "agent/desktop/nimbrel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/desktop/computer.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "cloud/client.h"
#include "tests/cloudserver/server.h"

namespace vostrel::agent::desktop {
namespace {

using cloudserver::Call;
using cloudserver::Response;

// The service path for the ids given to Rig below. Handlers are registered under the method, a
// space and the full path.
const std::string kSvc = "/v1/workspaces/w/projects/p/envs/e/svcs/s";

// Spins (without sleeping for a set time) until pred holds or about 10 s pass.
bool WaitUntil(const std::function<bool()>& pred) {
  // This is the real clock, so a condition that never comes true fails the test even while the
  // fake clock stands still.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    // The condition is tried before the deadline is looked at, so one that already holds succeeds
    // at once.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// Advances the clock in steps of 5 s whenever the task that runs until `done` waits on it (its
// deadline and its pause: two timers).
void Drive(FakeClock& clock, const std::atomic<bool>& done) {
  // Two pending timers mean the task is parked. Advancing earlier could move time past a wait it
  // has not begun. The second look at done avoids a step after the task has finished, which would
  // spoil checks on the end time, and a WaitUntil that times out ends the loop.
  while (WaitUntil([&] { return done || clock.PendingTimers() >= 2; }) && !done) {
    clock.Advance(Seconds(5));
  }
}

// The shared setup: server, machine under test, fake clock and log. A test makes its computer
// after the Rig, so the computer is destroyed first, while the clock it points to still exists.
struct Rig {
  // The extra "/" and the empty user agent are deliberate inputs: the first must be trimmed, the
  // second replaced by the default.
  Rig() {
    server = cloudserver::Server::Start().value();
    nimbrel = NewNimbrel({.BaseURL = server->URL() + "/",
                          .Token = "tok-123",
                          .Workspace = "w",
                          .Project = "p",
                          .Env = "e",
                          .Service = "s",
                          .UserAgent = ""});
  }
  // With with_power false the computer has no way to start or stop the machine. An idle_stop of
  // 1800 s is what the idle tests advance the clock by.
  std::unique_ptr<Computer> Make(bool with_power, Duration idle_stop = Seconds(1800)) {
    return Computer::New({.Machine = nimbrel,
                          .Power = with_power ? nimbrel : nullptr,
                          .IdleStop = idle_stop,
                          .HoldWait = Seconds(90),
                          .Log = log::Logger(sink),
                          .Clock = &clock});
  }
  // Display answers 503 while the machine is down; start and stop bring it up and down.
  void Machine() {
    // Answers from the flag at the time of the request, so a test can change the machine's state
    // between two polls.
    server->Handle("GET " + kSvc + "/computer/display", [this](const Call&) {
      if (!up) return Response{.status = 503, .body = R"({"message":"machine is stopped"})"};
      return Response{.body = R"({"width":1024,"height":768})"};
    });
    server->Handle("POST " + kSvc + "/vm/start", [this](const Call&) {
      {
        // Handlers run on the server's side while the test thread may be reading, so the list
        // needs the lock; up is atomic for the same reason.
        std::lock_guard l(mu);
        starts.push_back(clock.Now());
      }
      up = true;
      return Response{.body = "{}"};
    });
  }
  // Returns a copy, so the caller can look at it without holding the lock.
  std::vector<TimePoint> Starts() {
    std::lock_guard l(mu);
    return starts;
  }
  // Gives method and path of the requests the server recorded, for tests that check which calls
  // were made and in what order.
  std::vector<std::string> Routes() {
    std::vector<std::string> out;
    for (const auto& r : server->Requests()) out.push_back(r.route);
    return out;
  }

  // Must stay ahead of ctx, whose initialiser takes its address.
  FakeClock clock;
  Context ctx = Context::Background(&clock);
  std::unique_ptr<cloudserver::Server> server;
  std::shared_ptr<Nimbrel> nimbrel;
  // Tests also use the log as a signal, waiting for a line to learn how far a background step has
  // come.
  std::shared_ptr<log::RecordingSink> sink = std::make_shared<log::RecordingSink>();
  std::atomic<bool> up = false;
  std::mutex mu;
  std::vector<TimePoint> starts;  // guarded by mu
};

// Ready polls the display and asks for a start at 0 s and again at 30 s, then succeeds once the
// display answers at 40 s.
TEST(NimbrelReadyTest, StartsAtZeroAndThirtySecondsThenLearnsTheSize) {
  Rig rig;
  const TimePoint t0 = rig.clock.Now();
  rig.Machine();
  // The machine boots for 40 s whatever the start requests say.
  rig.server->Handle("GET " + kSvc + "/computer/display", [&](const Call&) {
    if (rig.clock.Now() - t0 < Seconds(40)) return Response{.status = 503, .body = "{}"};
    return Response{.body = R"({"width":1024,"height":768})"};
  });
  auto computer = rig.Make(true);
  // Starts as an error, so the test cannot pass on a value that the thread never wrote.
  vostrel::Result<> got = Error("not done");
  std::atomic<bool> done = false;
  std::thread ready([&] {
    got = computer->Ready(rig.ctx);
    // Set after got, because Drive stops on it. The result itself is read after the join.
    done = true;
  });
  Drive(rig.clock, done);
  ready.join();
  ASSERT_TRUE(got.has_value()) << got.error();
  // Eight steps of 5 s. A larger total would mean that Ready missed the first good answer.
  EXPECT_EQ(rig.clock.Now() - t0, Seconds(40));
  auto starts = rig.Starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0] - t0, Seconds(0));
  EXPECT_EQ(starts[1] - t0, Seconds(30));
  // The size comes from the display answer that ended the wait.
  EXPECT_EQ(computer->size(), std::make_pair(int64_t{1024}, int64_t{768}));
  EXPECT_EQ(rig.sink->Matching("starting the computer").size(), 2u);
}

// A 401 will not go away by waiting, so Ready has to give up on the first answer.
TEST(NimbrelReadyTest, RefusedTokenAtOnceWithoutStart) {
  Rig rig;
  rig.Machine();
  rig.server->Script("GET " + kSvc + "/computer/display",
                     {.status = 401, .body = R"({"message":"bad token","code":"E_AUTH"})"});
  auto computer = rig.Make(true);
  // Called on the test's own thread with nobody advancing the clock, so a Ready that paused to
  // retry would hang here.
  auto got = computer->Ready(rig.ctx);
  ASSERT_FALSE(got.has_value());
  // The typed error must still be reachable from what Ready returns, with the server's own message
  // as its text.
  const auto* api = As<cloud::APIError>(got.error());
  ASSERT_NE(api, nullptr) << got.error();
  EXPECT_EQ(api->StatusCode, 401);
  EXPECT_EQ(got.error().Text(), "bad token");
  EXPECT_TRUE(rig.Starts().empty());
}

// The display stays at 503, so Ready runs out its time and returns ErrNotUp. The start handler is
// registered all the same, so an unwanted start would be seen.
TEST(NimbrelReadyTest, WithoutPowerNoStartRequest) {
  Rig rig;
  rig.Machine();
  auto computer = rig.Make(false);
  // Starts as success, the opposite of what is expected, so an unwritten result fails the test.
  vostrel::Result<> got = Ok();
  std::atomic<bool> done = false;
  std::thread ready([&] {
    got = computer->Ready(rig.ctx);
    done = true;
  });
  Drive(rig.clock, done);
  ready.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrNotUp)) << got.error();
  EXPECT_TRUE(rig.Starts().empty());
}

TEST(NimbrelReadyTest, IdleTimerStopsAndShutdown) {
  {
    SCOPED_TRACE("the idle stop sends one stop");
    Rig rig;
    rig.Machine();
    // The machine is already up, so Ready returns without needing the clock to move.
    rig.up = true;
    rig.server->Handle("POST " + kSvc + "/vm/stop", [](const Call&) { return Response{}; });
    auto computer = rig.Make(true);
    ASSERT_TRUE(computer->Ready(rig.ctx).has_value());
    computer->Idle();
    // A second Idle must not lead to a second stop request.
    computer->Idle();
    rig.clock.Advance(Seconds(1800));
    // The stop runs in the background after the clock has moved, so the test waits for its log
    // line in real time.
    ASSERT_TRUE(
        WaitUntil([&] { return !rig.sink->Matching("stopped the idle computer").empty(); }));
    // The idle time of 1800 s is logged in minutes and seconds.
    EXPECT_EQ(rig.sink->Matching("stopped the idle computer")[0].Get("after"), "30m0s");
    EXPECT_TRUE(computer->Shutdown(rig.ctx).has_value());
    // Shut down and destroyed before counting, so a further stop sent by either would show up in
    // the total.
    computer.reset();
    int stops = 0;
    // The comparison yields 0 or 1, which adds up to the number of stop requests.
    for (const auto& r : rig.Routes()) stops += r == "POST " + kSvc + "/vm/stop";
    EXPECT_EQ(stops, 1);
  }
  {
    SCOPED_TRACE("a failed idle stop is logged");
    Rig rig;
    rig.Machine();
    rig.up = true;
    rig.server->Handle("POST " + kSvc + "/vm/stop",
                       [](const Call&) { return Response{.status = 500, .body = "boom"}; });
    auto computer = rig.Make(true);
    // No Ready came before this, so Idle alone is enough to set the timer.
    computer->Idle();
    rig.clock.Advance(Seconds(1800));
    ASSERT_TRUE(
        WaitUntil([&] { return !rig.sink->Matching("could not stop the idle computer").empty(); }));
    // The plain-text body is not JSON, yet the log keeps both the status and the text.
    EXPECT_EQ(rig.sink->Matching("could not stop the idle computer")[0].Get("error"),
              "HTTP 500: boom");
  }
}

// The idle stop is under way (the platform holds /vm/stop) when a new task calls Ready: Ready
// waits for the stop to end, sees the machine down, and starts it.
TEST(NimbrelReadyTest, ReadyDuringAnIdleStopEndsWithTheMachineStarted) {
  Rig rig;
  rig.Machine();
  rig.up = true;
  // Guards entered and released below; it is separate from the mutex inside the rig.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  // Holds the stop request open until the test lets it go. The machine goes down just before the
  // answer, so a display poll after the stop sees 503.
  rig.server->Handle("POST " + kSvc + "/vm/stop", [&](const Call&) {
    std::unique_lock l(mu);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return released; });
    rig.up = false;
    return Response{};
  });
  auto computer = rig.Make(true);
  computer->Idle();
  rig.clock.Advance(Seconds(1800));
  {
    std::unique_lock l(mu);
    // The stop request must have reached the server before Ready begins, otherwise the two would
    // not overlap.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return entered; }));
  }
  vostrel::Result<> got = Error("not done");
  std::atomic<bool> done = false;
  std::thread ready([&] {
    got = computer->Ready(rig.ctx);
    done = true;
  });
  // Released after Ready has logged that it is waiting, which proves that it met the stop in
  // progress.
  ASSERT_TRUE(WaitUntil([&] { return !rig.sink->Matching("waiting for the idle stop").empty(); }));
  {
    std::lock_guard l(mu);
    released = true;
  }
  cv.notify_all();
  // The stop ends before the clock moves on: moved first, the clock would run out the stop
  // request's own deadline while the platform is still answering it.
  ASSERT_TRUE(WaitUntil([&] { return !rig.sink->Matching("stopped the idle computer").empty(); }));
  // Ready now finds the display down and has to get through its pauses, which needs the clock to
  // move.
  Drive(rig.clock, done);
  ready.join();
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_TRUE(rig.up);
  std::vector<std::string> power;
  // Keeps the power requests and drops the display polls, whose number does not matter here.
  for (const auto& r : rig.Routes()) {
    if (r.find("/vm/") != std::string::npos) power.push_back(r);
  }
  // Exactly one stop and then one start. A start sent while the stop was still held would leave
  // the machine down.
  EXPECT_EQ(power,
            (std::vector<std::string>{"POST " + kSvc + "/vm/stop", "POST " + kSvc + "/vm/start"}));
}

// The rig passed an empty user agent, so the name seen here is the default, sent by the cloud
// client along with the token.
TEST(NimbrelTest, RequestsCarryTokenAndDefaultUserAgent) {
  Rig rig;
  rig.server->Script("POST " + kSvc + "/computer/bash", {.body = R"({"output":"ok"})"});
  auto out = rig.nimbrel->Bash(rig.ctx, "true", Seconds(30));
  ASSERT_TRUE(out.has_value()) << out.error();
  auto req = rig.server->Last("POST " + kSvc + "/computer/bash");
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->Header("user-agent"), "vostrel-agent");
  EXPECT_EQ(req->Header("authorization"), "Bearer tok-123");
}

// Sends no requests; it checks the base and path worked out during construction. Two trailing
// slashes are both removed, and a space, "?", "#" and "/" inside an id are escaped so that each id
// remains one path segment.
TEST(NimbrelTest, BaseURLsAndPaths) {
  struct Case {
    std::string name;
    std::shared_ptr<Nimbrel> n;
    std::string base, path;
  };
  const std::vector<Case> cases = {
      {"trailing slashes",
       NewNimbrel({.BaseURL = "https://api.example//",
                   .Workspace = "w",
                   .Project = "p",
                   .Env = "e",
                   .Service = "s"}),
       "https://api.example", kSvc},
      {"default base", NewNimbrel({.Workspace = "w", .Project = "p", .Env = "e", .Service = "s"}),
       std::string(cloud::kDefaultBaseURL), kSvc},
      {"managed", NewManaged("https://zav.example/", "cred", "vostrel-coworker"),
       "https://zav.example/api/agents/me/computer",
       "/v1/workspaces/me/projects/me/envs/me/svcs/me"},
      {"ids needing escapes",
       NewNimbrel({.BaseURL = "https://a",
                   .Workspace = "a b",
                   .Project = "p?x",
                   .Env = "e#",
                   .Service = "s/t"}),
       "https://a", "/v1/workspaces/a%20b/projects/p%3Fx/envs/e%23/svcs/s%2Ft"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.n->baseURL(), c.base);
    EXPECT_EQ(c.n->svcPath(), c.path);
  }
}

// Display builds its URL in the cloud client, while ViewerToken joins its own base and path. Both
// must address the same service, even for ids that need escaping.
TEST(NimbrelTest, EscapedIdsGiveOneURLForMachineAndLinks) {
  auto server = cloudserver::Server::Start().value();
  auto n = NewNimbrel({.BaseURL = server->URL(),
                       .Token = "t",
                       .Workspace = "a b",
                       .Project = "p",
                       .Env = "e",
                       .Service = "s/t"});
  // The route is given with placeholders for the ids; the exact escaped paths are compared below.
  const std::string route = "/v1/workspaces/{w}/projects/{p}/envs/{e}/svcs/{s}";
  server->Script("GET " + route + "/computer/display", {.body = R"({"width":1,"height":1})"});
  server->Script("POST " + route + "/desktop/tokens", {.body = R"({"url":"https://v"})"});
  Context ctx;
  ASSERT_TRUE(n->Display(ctx).has_value());
  ASSERT_TRUE(n->ViewerToken(ctx, false).has_value());
  auto reqs = server->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const std::string svc = "/v1/workspaces/a%20b/projects/p/envs/e/svcs/s%2Ft";
  EXPECT_EQ(reqs[0].Path(), svc + "/computer/display");
  EXPECT_EQ(reqs[1].Path(), svc + "/desktop/tokens");
}

// Each case scripts one answer to the token request and states either the link or the error
// expected from it.
TEST(ViewerTokenTest, Answers) {
  struct Case {
    std::string name;
    bool control;
    Response reply;
    std::string url{};  // empty: an error is expected
    // What the link should report, which differs from control when the server grants less than was
    // asked.
    bool link_control = false;
    // A text ending in ": " is compared as a prefix, because what follows comes from the parser.
    // Any other text must match in full.
    std::string err{};
    // When not 0, the error must be a cloud::APIError with this status.
    int status = 0;
  };
  const std::vector<Case> cases = {
      {"control link",
       true,
       {.body = R"({"url":"https://v/c","mode":"control","expires_at":"2026-12-16T20:00:00Z"})"},
       "https://v/c",
       true},
      {"\"Control\" is a view link",
       true,
       {.body = R"({"url":"https://v/x","mode":"Control"})"},
       "https://v/x",
       false},
      {"403 with an empty body", false, {.status = 403, .body = ""}, "", false, "Forbidden", 403},
      {"404 with a message",
       false,
       {.status = 404, .body = R"({"message":"no desktop","code":"E_NONE"})"},
       "",
       false,
       "no desktop",
       404},
      {"no url",
       false,
       {.body = R"({"mode":"view"})"},
       "",
       false,
       "desktop: the viewer token came without a URL"},
      {"not JSON", false, {.body = "<html>"}, "", false, "desktop: read the viewer token: "},
      {"bad time",
       false,
       {.body = R"({"url":"https://v","expires_at":"soon"})"},
       "",
       false,
       "desktop: read the viewer token: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case, so Last() cannot return a request left over from the one before.
    Rig rig;
    rig.server->Script("POST " + kSvc + "/desktop/tokens", c.reply);
    auto v = rig.nimbrel->ViewerToken(rig.ctx, c.control);
    auto req = rig.server->Last("POST " + kSvc + "/desktop/tokens");
    ASSERT_TRUE(req.has_value());
    // The request is checked ahead of the result, so the cases that end in an error also prove
    // what was sent.
    EXPECT_EQ(req->body, c.control ? R"({"mode":"control"})" : R"({"mode":"view"})");
    EXPECT_EQ(req->Header("authorization"), "Bearer tok-123");
    EXPECT_EQ(req->Header("user-agent"), "vostrel-agent");
    if (!c.url.empty()) {
      ASSERT_TRUE(v.has_value()) << v.error();
      EXPECT_EQ(v->URL, c.url);
      EXPECT_EQ(v->Control, c.link_control);
      continue;
    }
    ASSERT_FALSE(v.has_value());
    if (c.status) {
      const auto* api = As<cloud::APIError>(v.error());
      ASSERT_NE(api, nullptr);
      EXPECT_EQ(api->StatusCode, c.status);
      EXPECT_EQ(v.error().Text(), c.err);
    } else if (c.err.ends_with(": ")) {
      EXPECT_TRUE(v.error().Text().starts_with(c.err)) << v.error();
    } else {
      EXPECT_EQ(v.error().Text(), c.err);
    }
  }
  Rig rig;
  rig.server->Script(
      "POST " + kSvc + "/desktop/tokens",
      {.body = R"({"url":"https://v","mode":"view","expires_at":"2026-12-16T20:00:00Z"})"});
  // Asks through the computer this time, to show that the expiry comes through that layer
  // unchanged.
  auto computer = rig.Make(false);
  auto v = computer->Viewer(rig.ctx, false);
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->ExpiresAt, ParseRFC3339("2026-12-16T20:00:00Z").value());
}

// No server is needed, because the refusal comes before any connection is made. Both functions
// that send a credential directly are covered.
TEST(ViewerTokenTest, CredentialStaysOffPlainHTTP) {
  auto n = NewNimbrel({.BaseURL = "http://example.com",
                       .Token = "t",
                       .Workspace = "w",
                       .Project = "p",
                       .Env = "e",
                       .Service = "s"});
  auto v = n->ViewerToken(Context(), true);
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(Is(v.error(), ErrInsecureURL));
  auto a = CheckManaged(Context(), "http://example.com", "cred");
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(Is(a.error(), ErrInsecureURL));
}

TEST(ViewerTokenTest, TransportFailureAndCancel) {
  auto server = cloudserver::Server::Start().value();
  const std::string url = server->URL();
  // Stopped after its URL was read, so the address is well formed but nothing answers there.
  server->Stop();
  auto n = NewNimbrel(
      {.BaseURL = url, .Token = "t", .Workspace = "w", .Project = "p", .Env = "e", .Service = "s"});
  auto v = n->ViewerToken(Context(), true);
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(v.error().Text().starts_with("desktop: ask for a viewer token: ")) << v.error();
  auto [ctx, cancel] = WithCancel(Context());
  // Cancelled before the call. The error must still be recognisable as ErrCanceled beneath the
  // added prefix.
  cancel();
  auto c = CheckManaged(ctx, url, "cred");
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(Is(c.error(), ErrCanceled)) << c.error();
  EXPECT_TRUE(c.error().Text().starts_with("desktop: ask Zav about the computer: "));
}

// A 404 is an answer with a reason, while a 500 or an unreadable body is an error.
TEST(CheckManagedTest, Answers) {
  struct Case {
    std::string name;
    Response reply;
    bool available = false;
    std::string reason{};
    std::string err{};
  };
  const std::vector<Case> cases = {
      {"404: no computers here",
       {.status = 404, .body = "nope"},
       false,
       "server_without_computers"},
      {"500",
       {.status = 500, .body = "{}"},
       false,
       "",
       "desktop: Zav answered 500 about the computer"},
      {"available", {.body = R"({"available":true})"}, true, ""},
      {"not available", {.body = R"({"available":false,"reason":"no_plan"})"}, false, "no_plan"},
      {"not JSON",
       {.body = "<html>"},
       false,
       "",
       "desktop: read Zav's answer about the computer: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = cloudserver::Server::Start().value();
    server->Script("GET /api/agents/me/computer", c.reply);
    // The trailing slash must be trimmed, or the request would miss the scripted route.
    auto a = CheckManaged(Context(), server->URL() + "/", "cred-1");
    auto req = server->Last("GET /api/agents/me/computer");
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->Header("authorization"), "Bearer cred-1");
    EXPECT_EQ(req->Header("accept"), "application/json");
    if (!c.err.empty()) {
      ASSERT_FALSE(a.has_value());
      // Compared as a prefix, since the JSON case ends with the parser's own words.
      EXPECT_TRUE(a.error().Text().starts_with(c.err)) << a.error();
      continue;
    }
    ASSERT_TRUE(a.has_value()) << a.error();
    EXPECT_EQ(a->available, c.available);
    EXPECT_EQ(a->reason, c.reason);
  }
}

}  // namespace
}  // namespace vostrel::agent::desktop
