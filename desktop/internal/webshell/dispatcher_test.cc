/*
 * Tests the dispatcher in three groups. The fixture registers a handful of calls and runs them
 * with Call on the test's own thread, checking argument decoding, error texts and registration.
 * The DispatcherAsync tests go through CallAsync and use blocking handlers to pin down how many
 * calls run at once and what Close does to running, waiting and later calls. The DispatcherEvents
 * tests cover Subscribe, Emit and Unsubscribe. State that callbacks capture by reference is
 * declared so that it outlives the workers, or the dispatcher is closed before that state goes
 * away.
 */
#include "desktop/internal/webshell/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/sync.h"

namespace vostrel::webshell {
namespace {

// A dispatcher with a few calls of different shapes.
class DispatcherTest : public ::testing::Test {
 protected:
  // The handlers mostly hand their arguments back, so a test can see what was decoded. A failed
  // registration stops the test here.
  void SetUp() override {
    ASSERT_TRUE((d_->Bind<>("ChatService.State", [](const Context&) -> Result<Json> {
      return Json{{"stage", "ready"}};
    })));
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's argument in two.
    ASSERT_TRUE((d_->Bind<std::string, std::string>(
        "ChatService.StartSignIn",
        [](const Context&, std::string server, std::string email) -> Result<Json> {
          return Json{{"server", server}, {"email", email}};
        })));
    ASSERT_TRUE(d_->Bind<int>("ChatService.SetUnread",
                              [](const Context&, int n) -> Result<Json> { return Json(n); }));
    ASSERT_TRUE((d_->Bind<bool, int64_t, double, Json>(
        "Test.Mixed", [](const Context&, bool b, int64_t i, double f, Json j) -> Result<Json> {
          return Json::array({b, i, f, j});
        })));
    // Fails whatever it is given, with a sentence meant for the user, to show that a handler's own
    // error passes through unchanged.
    ASSERT_TRUE(d_->Bind<std::string>("ChatService.Unlock",
                                      [](const Context&, std::string) -> Result<Json> {
                                        return Error("Wrong passphrase. Try again.");
                                      }));
  }

  std::unique_ptr<Dispatcher> d_ = Dispatcher::New();
};

// Runs a table of good and bad argument lists through Call and compares the whole error text, so a
// change of wording in the dispatcher must be made here as well.
TEST_F(DispatcherTest, ChecksArgumentsBeforeTheHandlerRuns) {
  struct Case {
    std::string name;
    Json args;
    std::string want_error;  // empty: succeeds
  };
  // The integer rows cover type and range. 2.5 is refused because it is stored as a float, 1 << 40
  // because it does not fit an int, and 18446744073709551615 because it exceeds int64_t. The last
  // two read "must be a integer, got integer", since the text names only the kind of the value and
  // not its size.
  const Case cases[] = {
      {"ChatService.State", Json::array(), ""},
      {"ChatService.State", Json::array({1}),
       "webshell: ChatService.State takes 0 argument(s), got 1"},
      {"ChatService.StartSignIn", Json::array({"https://s", "a@b.c"}), ""},
      {"ChatService.StartSignIn", Json::array({"https://s"}),
       "webshell: ChatService.StartSignIn takes 2 argument(s), got 1"},
      {"ChatService.StartSignIn", Json::array({"https://s", 5}),
       "webshell: ChatService.StartSignIn: argument 2 must be a string, got integer"},
      {"ChatService.StartSignIn", Json::array({nullptr, "a"}),
       "webshell: ChatService.StartSignIn: argument 1 must be a string, got null"},
      {"ChatService.SetUnread", Json::array({3}), ""},
      {"ChatService.SetUnread", Json::array({2.5}),
       "webshell: ChatService.SetUnread: argument 1 must be a integer, got number"},
      {"ChatService.SetUnread", Json::array({"3"}),
       "webshell: ChatService.SetUnread: argument 1 must be a integer, got string"},
      {"ChatService.SetUnread", Json::array({int64_t{1} << 40}),
       "webshell: ChatService.SetUnread: argument 1 must be a integer, got integer"},
      {"ChatService.SetUnread", Json{{"n", 3}},
       "webshell: ChatService.SetUnread: arguments must be an array, got object"},
      {"ChatService.SetUnread", Json(),
       "webshell: ChatService.SetUnread: arguments must be an array, got null"},
      {"Test.Mixed", Json::array({true, -7, 1.5, Json{{"k", 1}}}), ""},
      {"Test.Mixed", Json::array({true, -7, 2, nullptr}), ""},  // an integer is a number
      {"Test.Mixed", Json::array({1, -7, 1.5, nullptr}),
       "webshell: Test.Mixed: argument 1 must be a boolean, got integer"},
      {"Test.Mixed", Json::array({true, 18446744073709551615u, 1.5, nullptr}),
       "webshell: Test.Mixed: argument 2 must be a integer, got integer"},
      {"Test.Mixed", Json::array({true, 1, "x", nullptr}),
       "webshell: Test.Mixed: argument 3 must be a number, got string"},
  };
  for (const Case& c : cases) {
    // Names the failing row in the output, as all rows share the same assertions.
    SCOPED_TRACE(c.name + " " + c.args.dump());
    auto r = d_->Call(Context::Background(), c.name, c.args);
    if (c.want_error.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      // The code is checked apart from the text: wrong count, wrong type and a non-array must all
      // match the one sentinel.
      EXPECT_TRUE(Is(r.error(), ErrBadArguments));
      EXPECT_EQ(r.error().Text(), c.want_error);
    }
  }
}

TEST_F(DispatcherTest, PassesArgumentsInOrderAndAnswersTheResult) {
  auto r = d_->Call(Context::Background(), "ChatService.StartSignIn",
                    Json::array({"https://chat.example", "ann@example.com"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Json{{"server", "https://chat.example"}, {"email", "ann@example.com"}}));

  // -9007199254740993 is -(2^53 + 1), which a double cannot hold exactly. It comes back unchanged
  // only if the integer is never converted to floating point on the way.
  auto mixed = d_->Call(Context::Background(), "Test.Mixed",
                        Json::array({false, -9007199254740993, 0.25, Json::array({1})}));
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*mixed, Json::array({false, -9007199254740993, 0.25, Json::array({1})}));
}

// Lookup is by exact name: a different case, an empty name or another service's prefix finds
// nothing. The text quotes the name, which is not an argument and so may be shown.
TEST_F(DispatcherTest, UnknownCallIsAnError) {
  for (std::string name : {"ChatService.Nope", "", "chatservice.state", "UpdateService.State"}) {
    SCOPED_TRACE(name);
    auto r = d_->Call(Context::Background(), name, Json::array());
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrUnknownCall));
    EXPECT_EQ(r.error().Text(), "webshell: unknown call \"" + name + "\"");
  }
}

TEST_F(DispatcherTest, HandlerErrorKeepsItsSentenceAndNeverQuotesArguments) {
  auto r = d_->Call(Context::Background(), "ChatService.Unlock", Json::array({"hunter2"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Wrong passphrase. Try again.");

  // The second argument is the wrong one, but the secret is in the first. The error may tell the
  // position and kind of the bad value and must not carry any of the others along.
  auto bad = d_->Call(Context::Background(), "ChatService.StartSignIn",
                      Json::array({"secret-passphrase", false}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().find("secret-passphrase"), std::string::npos);
}

TEST_F(DispatcherTest, HandlerExceptionBecomesAnError) {
  ASSERT_TRUE(
      d_->Bind<std::string>("Test.Throws", [](const Context&, std::string s) -> Result<Json> {
        // The exception's own text contains the argument, so the test fails if Call ever copies
        // what() into its answer.
        throw std::runtime_error("bad input " + s);
      }));
  auto r = d_->Call(Context::Background(), "Test.Throws", Json::array({"code-123456"}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCallFailed));
  EXPECT_EQ(r.error().Text().find("code-123456"), std::string::npos);
}

// The second Bind must leave the table as it was: Names still lists the five calls of SetUp, in
// the map's sorted order.
TEST_F(DispatcherTest, RegisteringANameTwiceFails) {
  auto r = d_->Bind<>("ChatService.State", [](const Context&) -> Result<Json> { return Json(); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDuplicateCall));
  EXPECT_EQ(d_->Names(),
            (std::vector<std::string>{"ChatService.SetUnread", "ChatService.StartSignIn",
                                      "ChatService.State", "ChatService.Unlock", "Test.Mixed"}));
}

// Calls that block until all of them have started can only finish when they run at once, each
// on a worker rather than the caller's thread.
TEST(DispatcherAsync, CallsRunAtOnceOffTheCallersThread) {
  constexpr int kCalls = 6;
  BoundedQueue<Json> answers(kCalls);  // outlives the dispatcher's workers
  // The limit equals the number of calls. With one worker fewer, the last call would stay queued
  // while the others wait for it, and the test would hang.
  auto d = Dispatcher::New({.max_workers = kCalls});
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  const auto caller = std::this_thread::get_id();
  ASSERT_TRUE(d->Bind<int>("Test.Wait", [&](const Context&, int i) -> Result<Json> {
    std::unique_lock l(mu);
    ++started;
    cv.notify_all();
    // Waiting releases mu, which lets the next handler in to raise the count. The sixth one makes
    // the condition true for all.
    cv.wait(l, [&] { return started == kCalls; });
    return Json{{"i", i}, {"off_caller", std::this_thread::get_id() != caller}};
  }));
  for (int i = 0; i < kCalls; ++i) {
    d->CallAsync("Test.Wait", Json::array({i}), [&](Result<Json> r) {
      ASSERT_TRUE(r);
      ASSERT_TRUE(answers.TryPush(*r));
    });
  }
  // A set, because the calls may finish in any order. Six distinct indices in six answers mean
  // that none was lost or answered twice.
  std::set<int> seen;
  for (int i = 0; i < kCalls; ++i) {
    auto a = answers.Pop(Context::Background());
    ASSERT_TRUE(a);
    EXPECT_TRUE((*a)["off_caller"].get<bool>());
    seen.insert((*a)["i"].get<int>());
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kCalls));
  d->Close();
}

// The first call starts the only worker. The other two find workers_.size() already at the limit
// of 1, so they stay in the queue until that worker is free.
TEST(DispatcherAsync, CallsBeyondTheWorkerLimitWaitTheirTurn) {
  BoundedQueue<bool> done(3);
  auto d = Dispatcher::New({.max_workers = 1});
  // Qualified because plain Event in this namespace is the struct that listeners receive.
  vostrel::Event release;
  std::atomic<int> running{0}, most{0};
  ASSERT_TRUE(d->Bind<>("Test.Slow", [&](const Context& ctx) -> Result<Json> {
    int now = ++running;
    // Keeps the highest number of handlers seen running together, which must end at 1.
    most = std::max(most.load(), now);
    (void)release.Wait(ctx);
    --running;
    return Json(true);
  }));
  for (int i = 0; i < 3; ++i) {
    d->CallAsync("Test.Slow", Json::array(),
                 [&](Result<Json> r) { (void)done.TryPush(r.has_value()); });
  }
  // Set only after all three calls are handed over, so the later ones have had the chance to
  // overlap with the first.
  release.Set();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(*done.Pop(Context::Background()));
  EXPECT_EQ(most.load(), 1);
  d->Close();  // joins the worker before `done` goes away
}

// CallAsync does not look the name up itself. The job is queued like any other and Call finds the
// name missing on the worker, so the error arrives through the callback.
TEST(DispatcherAsync, UnknownCallAnswersAsynchronouslyToo) {
  // Declared before the dispatcher, so it is destroyed after it and the callback never writes to a
  // dead slot.
  Slot<Result<Json>> out;
  auto d = Dispatcher::New();
  d->CallAsync("Nope.Nope", Json::array(),
               [&](Result<Json> r) { (void)out.TryPush(std::move(r)); });
  auto r = out.Pop(Context::Background());
  // Two layers: r tells whether Pop delivered something, *r is the answer of the call.
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_TRUE(Is(r->error(), ErrUnknownCall));
  d->Close();
}

// Close cancels the running call's context, fails the waiting ones and joins; afterwards calls
// fail at once with ErrClosed.
TEST(DispatcherAsync, CloseCancelsRunningFailsWaitingAndRefusesNewCalls) {
  auto d = Dispatcher::New({.max_workers = 1});
  vostrel::Event started;
  ASSERT_TRUE(d->Bind<>("Test.Block", [&](const Context& ctx) -> Result<Json> {
    started.Set();
    // Blocks until Close cancels the dispatcher's context, then answers with the context's error.
    // If Close joined before cancelling, this test would hang.
    ctx.Wait();
    return ctx.Err().error();
  }));
  std::mutex mu;
  std::vector<Error> errors;
  auto record = [&](Result<Json> r) {
    std::lock_guard l(mu);
    errors.push_back(r ? Error("unexpected success") : r.error());
  };
  d->CallAsync("Test.Block", Json::array(), record);
  // Makes sure the worker has taken the first job. Otherwise Close could find both jobs still
  // queued and fail both with ErrClosed, and no call would report a cancellation.
  ASSERT_TRUE(started.Wait(Context::Background()));
  d->CallAsync("Test.Block", Json::array(), record);  // waits for the one worker
  // Returns only after the worker is joined, so both callbacks have run by the time the errors are
  // counted.
  d->Close();
  {
    std::lock_guard l(mu);
    ASSERT_EQ(errors.size(), 2u);
    // The waiting one is failed by Close, the running one sees its context cancelled.
    int closed = 0, canceled = 0;
    for (const Error& e : errors) {
      closed += Is(e, ErrClosed);
      canceled += Is(e, ErrCanceled);
    }
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(canceled, 1);
  }
  // A plain bool is enough: after Close the callback runs on this thread, before CallAsync
  // returns.
  bool answered = false;
  d->CallAsync("Test.Block", Json::array(), [&](Result<Json> r) {
    answered = true;
    EXPECT_TRUE(Is(r.error(), ErrClosed));
  });
  EXPECT_TRUE(answered);
  d->Close();  // idempotent
}

TEST(DispatcherEvents, EveryListenerGetsEveryEventUntilItUnsubscribes) {
  auto d = Dispatcher::New();
  std::vector<std::string> a, b;
  // Records name and payload as one string, so a single comparison checks content and order. The
  // payload is dumped as JSON, which is why the string idle shows up with its quotes.
  uint64_t ia = d->Subscribe([&](const Event& e) { a.push_back(e.name + e.payload.dump()); });
  d->Subscribe([&](const Event& e) { b.push_back(e.name + e.payload.dump()); });
  d->Emit("chat:message", Json{{"id", "m1"}});
  d->Emit("update:state", Json("idle"));
  d->Unsubscribe(ia);
  // Sent after the first listener has left, so only the second one may record it.
  d->Emit("chat:presence", Json::array());
  EXPECT_EQ(a, (std::vector<std::string>{R"(chat:message{"id":"m1"})", R"(update:state"idle")"}));
  EXPECT_EQ(b, (std::vector<std::string>{R"(chat:message{"id":"m1"})", R"(update:state"idle")",
                                         "chat:presence[]"}));
}

TEST(DispatcherEvents, EmitFromManyThreadsReachesEveryListener) {
  auto d = Dispatcher::New();
  constexpr int kThreads = 4, kEach = 250;
  // Atomic because Emit calls listeners on the emitting thread, so four threads can be inside the
  // same listener at once.
  std::atomic<int> one{0}, two{0};
  d->Subscribe([&](const Event&) { ++one; });
  d->Subscribe([&](const Event&) { ++two; });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) d->Emit("chat:message", Json(i));
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads with 250 events each make 1000 calls per listener. The joins above must come first,
  // or events could still be under way.
  EXPECT_EQ(one.load(), kThreads * kEach);
  EXPECT_EQ(two.load(), kThreads * kEach);
}

// A listener may subscribe or unsubscribe from inside an event: no lock is held while it runs.
TEST(DispatcherEvents, ListenerMayChangeSubscriptionsWhileCalled) {
  auto d = Dispatcher::New();
  int calls = 0;
  uint64_t self = 0;
  // The listener captures self by reference and reads it only when called, by which time Subscribe
  // has returned and the id is stored.
  self = d->Subscribe([&](const Event&) {
    ++calls;
    // Removes the map's reference to the listener that is running. The copy held by Emit keeps it
    // alive until the loop ends.
    d->Unsubscribe(self);
  });
  d->Emit("x", Json());
  // Finds no listener left, so the count stays at 1.
  d->Emit("x", Json());
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace vostrel::webshell
