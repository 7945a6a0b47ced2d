/*
 * Tests the share from outside: Rig starts a Session on a fake clock with an Outbox that records
 * every message, and the tests compare that record with the messages they expect. Handle and Stop
 * send before they return, so their messages can be read straight after the call; periodic offers
 * come from the session's own task, so a test moves the clock and then waits with Outbox::WaitFor.
 * The first offer is message 0, which is why many comparisons start at index 1. Two tests add real
 * threads to contend for the turn, and the last one replaces the fake screen with a
 * desktop::Computer that talks to a fake server.
 */
#include "agent/screenshare/screenshare.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "agent/desktop/computer.h"
#include "agent/desktop/nimbrel.h"
#include "agent/screenshare/testing/fake_screen.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "client/payload/payload.h"
#include "tests/cloudserver/server.h"

namespace vostrel::payload {
// Readable failures for the recorded messages.
void PrintTo(const Control& c, std::ostream* os) {
  // A message without a screen record prints the fields of an empty one, so the suffix at the end
  // is what tells the two apart in a failure.
  const Screen& s = c.screen_or_empty();
  *os << "{" << Name(c.kind) << " req=\"" << c.request_id << "\" " << Name(s.action) << " url=\""
      << s.url << "\" control=" << s.control << " expires=" << s.expires_at_unix_ms << " reason=\""
      << s.reason << "\"" << (c.screen ? "" : " (no screen)") << "}";
}
}  // namespace vostrel::payload

namespace vostrel::agent::screenshare {
namespace {

using payload::Control;
using Action = payload::Screen::Action;
using testing::FakeScreen;

constexpr char kChannel[] = "chan-1";
constexpr char kAgent[] = "agent-1";
constexpr char kMember[] = "ana";

// Base of the builders below. An empty request id marks a message the share sends on its own;
// answers carry the id of their request.
Control Msg(std::string request_id, payload::Screen screen) {
  return Control{.kind = Control::Kind::KIND_SCREEN,
                 .request_id = std::move(request_id),
                 .screen = std::move(screen)};
}
Control Offer(bool control) {
  return Msg("", {.action = Action::ACTION_OFFER, .control = control});
}
Control End() { return Msg("", {.action = Action::ACTION_END}); }
// expires defaults to 0, which is what the share sends for a link whose ExpiresAt is unset.
Control Link(std::string req, std::string url, bool control, int64_t expires = 0) {
  return Msg(std::move(req), {.action = Action::ACTION_LINK,
                              .url = std::move(url),
                              .expires_at_unix_ms = expires,
                              .control = control});
}
Control Refused(std::string req, std::string_view reason) {
  return Msg(std::move(req), {.action = Action::ACTION_REFUSED, .reason = std::string(reason)});
}
Control Request(Action action, std::string req = "r1") {
  return Msg(std::move(req), {.action = action});
}

// The Send of a share: records every message (also the ones it fails) with its context.
class Outbox {
 public:
  vostrel::Result<> operator()(const Context& ctx, const Control& c) {
    // The outcome is fixed when the message is recorded, so a test that waits for a message and
    // then scripts a failure never fails that message.
    vostrel::Result<> outcome = Ok();
    {
      std::lock_guard l(mu_);
      sent_.push_back(c);
      // The context is read now and not kept for later: send cancels it as soon as this call
      // returns, so a later look would find it ended for every message.
      deadlines_.push_back(ctx.Deadline());
      done_.push_back(ctx.Done());
      const auto* trace = ctx.Value<std::string>("trace");
      traces_.push_back(trace ? *trace : "");
      if (fail_) outcome = *fail_;
    }
    cv_.notify_all();
    return outcome;
  }
  // Stays in force: from here on each message is recorded and then reported as failed, and nothing
  // clears it.
  void Fail(Error err) {
    std::lock_guard l(mu_);
    fail_ = std::move(err);
  }
  // Blocks (really) until n messages were sent, or about 10 s pass.
  bool WaitFor(size_t n) {
    std::unique_lock l(mu_);
    // n counts from the start of the share, first offer included, so WaitFor(2) waits for one
    // message beyond that offer.
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return sent_.size() >= n; });
  }
  std::vector<Control> Sent() const {
    std::lock_guard l(mu_);
    return sent_;
  }
  std::vector<Control> SentFrom(size_t first) const {
    auto all = Sent();
    // first is clamped to the size, so asking past the end gives an empty list, and the test fails
    // on a readable mismatch instead of an invalid iterator.
    return {all.begin() + std::min(first, all.size()), all.end()};
  }
  std::optional<TimePoint> DeadlineOf(size_t i) const {
    std::lock_guard l(mu_);
    return deadlines_.at(i);
  }
  // Whether the context had already ended when message i was sent, not whether it has ended since.
  bool DoneOf(size_t i) const {
    std::lock_guard l(mu_);
    return done_.at(i);
  }
  // The "trace" value of each message's context ("" without one).
  std::vector<std::string> Traces() const {
    std::lock_guard l(mu_);
    return traces_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Control> sent_;                        // guarded by mu_
  std::vector<std::optional<TimePoint>> deadlines_;  // guarded by mu_
  std::vector<bool> done_;                           // guarded by mu_
  std::vector<std::string> traces_;                  // guarded by mu_
  std::optional<Error> fail_;                        // guarded by mu_
};

// A share on a fake screen, started and past its first offer (or, built from nullptr, not yet
// started: Begin starts it on another screen or under another context).
struct Rig {
  Rig() { Begin(fake); }
  explicit Rig(std::nullptr_t) {}
  void Begin(std::shared_ptr<Screen> screen, const Context* start = nullptr) {
    auto out = outbox;
    session =
        Session::Start(start ? *start : ctx,
                       {.Screen = std::move(screen),
                        .Send = [out](const Context& c, const Control& m) { return (*out)(c, m); },
                        .ChannelID = kChannel,
                        .Self = kAgent,
                        .Member = kMember,
                        .Log = log::Logger(sink),
                        .Clock = &clock});
    // Returning earlier would let a test move the clock before the ticker exists, or mistake a
    // late first offer for a message it caused itself.
    EXPECT_TRUE(outbox->WaitFor(1)) << "no first offer";
    EXPECT_TRUE(clock.WaitForTimers(1)) << "the offer ticker is not armed";
  }
  void Handle(const Control& c, std::string_view sender = kMember,
              std::string_view channel = kChannel) {
    // Returns after the last answer has been sent, so a test can read the outbox without waiting.
    session->Handle(ctx, channel, sender, c);
  }

  FakeClock clock;
  Context ctx = Context::Background(&clock);
  std::shared_ptr<FakeScreen> fake = std::make_shared<FakeScreen>();
  std::shared_ptr<Outbox> outbox = std::make_shared<Outbox>();
  std::shared_ptr<log::RecordingSink> sink = std::make_shared<log::RecordingSink>();
  // Declared last so that it is destroyed first: ending the share still uses the clock and sends
  // END to the outbox.
  std::unique_ptr<Session> session;
};

// Each case gets a fresh rig, sets who holds the computer, may script the link, and delivers one
// control. It then checks everything sent after the first offer and who holds the computer. An
// empty want means that the control is ignored.
TEST(HandleTest, AnswersOnlyTheMembersRequests) {
  // The link allows watching only, although its case asks for control: the answer must repeat what
  // the link says, while the offer after it reports the actual holder. The expiry is 1'800'000'123
  // s and 456 ms, so rounding it to whole seconds would fail the comparison.
  const desktop::Viewer expiring{
      .URL = "https://v/e", .Control = false, .ExpiresAt = FromUnixMillis(1'800'000'123'456)};
  // Any error other than ErrNoViewer leads to the kNotNow sentence; ErrNoViewer, wrapped or not,
  // leads to kNoScreen.
  const Error offline = Error("desktop: ask for a viewer token: connection refused");
  struct Case {
    std::string name;
    Control in;
    std::string sender = kMember;
    std::string channel = kChannel;
    bool held = false;                                         // a person holds the computer before
    // Two layers: the optional says whether the fake is scripted at all, the Result inside it
    // whether the scripted link succeeds or fails.
    std::optional<vostrel::Result<desktop::Viewer>> viewer{};  // none: the fake's own links
    std::vector<Control> want{};
    bool held_after = false;
  };
  // Fields left out at the end of a case mean that nothing is sent and that nobody holds the
  // computer afterwards. In the failing cases, held decides the outcome of TAKE_CONTROL: from
  // false the take-over is this request's own and is undone, from true it was there before and
  // stays. A failed hand-back is not reversed. No offer follows a refusal, since answer returns
  // before it gets to that step.
  const std::vector<Case> cases = {
      // Not for this share, or not a request of its member: no answer, nothing touched.
      {"another kind", Control{.kind = Control::Kind::KIND_PROGRESS,
                               .request_id = "r1",
                               .screen = payload::Screen{.action = Action::ACTION_WATCH}}},
      {"no screen record", Control{.kind = Control::Kind::KIND_SCREEN, .request_id = "r1"}},
      {"another channel", Request(Action::ACTION_WATCH), kMember, "chan-2"},
      {"no sender", Request(Action::ACTION_TAKE_CONTROL), ""},
      {"the agent itself", Request(Action::ACTION_TAKE_CONTROL), kAgent},
      {"another member takes control", Request(Action::ACTION_TAKE_CONTROL), "bo"},
      {"another member watches", Request(Action::ACTION_WATCH), "bo"},
      {"another member hands back the member's takeover",
       Request(Action::ACTION_HAND_BACK),
       "bo",
       kChannel,
       true,
       {},
       {},
       true},
      {"an offer", Request(Action::ACTION_OFFER)},
      {"an end", Request(Action::ACTION_END)},
      {"a link", Request(Action::ACTION_LINK)},
      {"a refusal", Request(Action::ACTION_REFUSED)},
      {"unspecified", Request(Action::ACTION_UNSPECIFIED)},
      {"no request id", Request(Action::ACTION_TAKE_CONTROL, "")},
      // The member's requests.
      {"watch while the agent works",
       Request(Action::ACTION_WATCH),
       kMember,
       kChannel,
       false,
       {},
       {Link("r1", "https://view.test/watch", false)}},
      {"watch while the member holds it",
       Request(Action::ACTION_WATCH),
       kMember,
       kChannel,
       true,
       {},
       {Link("r1", "https://view.test/control", true)},
       true},
      {"take control",
       Request(Action::ACTION_TAKE_CONTROL, "r7"),
       kMember,
       kChannel,
       false,
       {},
       {Link("r7", "https://view.test/control", true), Offer(true)},
       true},
      {"hand back",
       Request(Action::ACTION_HAND_BACK, "r8"),
       kMember,
       kChannel,
       true,
       {},
       {Link("r8", "https://view.test/watch", false), Offer(false)}},
      {"the link says what it allows, and when it expires",
       Request(Action::ACTION_TAKE_CONTROL),
       kMember,
       kChannel,
       false,
       expiring,
       {Link("r1", "https://v/e", false, 1'800'000'123'456), Offer(true)},
       true},
      // Links that cannot be made.
      {"watch without links",
       Request(Action::ACTION_WATCH),
       kMember,
       kChannel,
       false,
       desktop::ErrNoViewer,
       {Refused("r1", kNoScreen)}},
      {"watch without links, the error wrapped",
       Request(Action::ACTION_WATCH),
       kMember,
       kChannel,
       false,
       Wrap(desktop::ErrNoViewer, "screen: %w"),
       {Refused("r1", kNoScreen)}},
      {"watch while the links fail",
       Request(Action::ACTION_WATCH),
       kMember,
       kChannel,
       false,
       offline,
       {Refused("r1", kNotNow)}},
      {"take control without links undoes the take-over",
       Request(Action::ACTION_TAKE_CONTROL),
       kMember,
       kChannel,
       false,
       desktop::ErrNoViewer,
       {Refused("r1", kNoScreen)}},
      {"take control again while the links fail keeps the first takeover",
       Request(Action::ACTION_TAKE_CONTROL),
       kMember,
       kChannel,
       true,
       offline,
       {Refused("r1", kNotNow)},
       true},
      {"hand back while the links fail stays handed back",
       Request(Action::ACTION_HAND_BACK),
       kMember,
       kChannel,
       true,
       offline,
       {Refused("r1", kNotNow)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.fake->SetTakenOver(c.held);
    if (c.viewer) rig.fake->SetViewer(*c.viewer);
    // Drops the calls recorded so far, so that Calls() below shows just what this control caused;
    // the clock stands still, so no periodic offer adds to them. The holder and the link set above
    // must survive this.
    rig.fake->Clear();
    rig.Handle(c.in, c.sender, c.channel);
    EXPECT_EQ(rig.outbox->SentFrom(1), c.want);
    if (c.want.empty()) {
      EXPECT_TRUE(rig.fake->Calls().empty()) << "an ignored control must not touch the computer";
    }
    EXPECT_EQ(rig.fake->TakenOver(), c.held_after);
  }
}

TEST(HandleTest, LogsLinksAndFailures) {
  Rig rig;
  rig.Handle(Request(Action::ACTION_TAKE_CONTROL));
  auto sent = rig.sink->Matching("sent a link to the screen");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].level, log::Level::kInfo);
  EXPECT_EQ(sent[0].Get("component"), "screenshare");
  EXPECT_EQ(sent[0].Get("control"), "true");

  rig.fake->SetViewer(Error("desktop: ask for a viewer token: timed out"));
  // The member still holds the computer from the first request, so this watch asks for a
  // controlling link and the failure is logged with control true.
  rig.Handle(Request(Action::ACTION_WATCH));
  auto failed = rig.sink->Matching("could not mint a link to the screen");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::kWarn);
  EXPECT_EQ(failed[0].Get("component"), "screenshare");
  EXPECT_EQ(failed[0].Get("control"), "true") << "the member holds the computer";
  EXPECT_EQ(failed[0].Get("error"), "desktop: ask for a viewer token: timed out");
}

TEST(OfferTest, AtOnceAndEveryMinuteWithTheCurrentState) {
  Rig rig;
  EXPECT_EQ(rig.outbox->Sent(), std::vector<Control>{Offer(false)});
  // 59 s is one second short of the period, so no offer is due; the next second completes the 60
  // and the ticker fires.
  rig.clock.Advance(Seconds(59));
  EXPECT_EQ(rig.outbox->Sent().size(), 1u);
  rig.clock.Advance(Seconds(1));
  ASSERT_TRUE(rig.outbox->WaitFor(2));

  // Changed between two ticks: each offer reads the holder when it is sent, so the third says true
  // while the two before it said false.
  rig.fake->SetTakenOver(true);
  ASSERT_TRUE(rig.clock.WaitForTimers(1));
  rig.clock.Advance(Seconds(60));
  ASSERT_TRUE(rig.outbox->WaitFor(3));
  EXPECT_EQ(rig.outbox->Sent(), (std::vector<Control>{Offer(false), Offer(false), Offer(true)}));
}

TEST(OfferTest, OutlivesTheCallersCancellation) {
  Rig rig(nullptr);
  auto [base, cancel] = WithCancel(rig.ctx);
  // The value sits on top of the cancellable context, so this one context checks both halves of
  // what Start does: the value must reach the offers, the cancellation must not.
  auto start = WithValue(base, "trace", std::string("t-1"));
  rig.Begin(rig.fake, &start);
  cancel();
  rig.clock.Advance(Seconds(60));
  ASSERT_TRUE(rig.outbox->WaitFor(2)) << "the caller's cancellation ended the offers";
  // Message 1 is the offer made after cancel(), and its context was still live when it was sent.
  EXPECT_FALSE(rig.outbox->DoneOf(1));
  rig.session->Stop(rig.ctx);
  // The third trace is empty because END goes out under the context given to Stop, and rig.ctx
  // carries no such value.
  EXPECT_EQ(rig.outbox->Traces(), (std::vector<std::string>{"t-1", "t-1", ""}))
      << "the offers keep the caller's values";
}

TEST(StopTest, EndsOnceLastAndHandsBack) {
  Rig rig;
  rig.Handle(Request(Action::ACTION_TAKE_CONTROL));
  ASSERT_TRUE(rig.fake->TakenOver());
  const size_t before = rig.outbox->Sent().size();

  rig.session->Stop(rig.ctx);
  // Finds closed_ set and returns early, so END is expected just once below.
  rig.session->Stop(rig.ctx);
  EXPECT_FALSE(rig.fake->TakenOver()) << "the agent gets its computer back";
  EXPECT_EQ(rig.outbox->SentFrom(before), std::vector<Control>{End()});
  // Needs no waiting: Stop has joined the offer task, and the ticker is local to that task's loop.
  EXPECT_EQ(rig.clock.PendingTimers(), 0u) << "the offer ticker is stopped";
  // Five whole periods, so a loop that was still running would have had offers due.
  rig.clock.Advance(Seconds(300));
  EXPECT_EQ(rig.outbox->SentFrom(before), std::vector<Control>{End()}) << "an offer after the end";

  // A request after the end is refused, and the computer is not taken again.
  rig.fake->Clear();
  // Handle refuses before it reaches answer, the step that uses the screen, so even TAKE_CONTROL
  // must leave the fake's call list empty.
  for (auto action : {Action::ACTION_WATCH, Action::ACTION_TAKE_CONTROL}) {
    SCOPED_TRACE(payload::Name(action));
    const size_t n = rig.outbox->Sent().size();
    rig.Handle(Request(action, "late"));
    EXPECT_EQ(rig.outbox->SentFrom(n), std::vector<Control>{Refused("late", kFinished)});
  }
  EXPECT_TRUE(rig.fake->Calls().empty());
  EXPECT_FALSE(rig.fake->TakenOver());

  // Destroying a stopped share sends nothing more.
  const size_t n = rig.outbox->Sent().size();
  rig.session.reset();
  EXPECT_EQ(rig.outbox->Sent().size(), n);
}

TEST(StopTest, DestroyingARunningShareEndsIt) {
  Rig rig;
  // A person holds the computer at this point, so the last check proves that the destructor hands
  // it back and does not merely send END.
  rig.fake->SetTakenOver(true);
  rig.session.reset();
  EXPECT_EQ(rig.outbox->SentFrom(1), std::vector<Control>{End()});
  EXPECT_FALSE(rig.fake->TakenOver());
}

TEST(SendTest, ThirtySecondDeadlineAndFailuresLoggedOnce) {
  Rig rig;
  // The fake clock has not moved since the first offer, so the deadline can be compared exactly:
  // now plus 30 s.
  EXPECT_EQ(rig.outbox->DeadlineOf(0), rig.clock.Now() + Seconds(30));

  rig.outbox->Fail(Error("hub: post: server unreachable"));
  rig.Handle(Request(Action::ACTION_WATCH));
  ASSERT_EQ(rig.outbox->Sent().size(), 2u) << "a failed send is not repeated";
  EXPECT_EQ(rig.outbox->DeadlineOf(1), rig.clock.Now() + Seconds(30));
  auto lines = rig.sink->Matching("could not send about the screen");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::kWarn);
  EXPECT_EQ(lines[0].Get("component"), "screenshare");
  EXPECT_EQ(lines[0].Get("action"), "ACTION_LINK");
  EXPECT_EQ(lines[0].Get("error"), "hub: post: server unreachable");

  ASSERT_TRUE(rig.clock.WaitForTimers(1));
  rig.clock.Advance(Seconds(60));
  ASSERT_TRUE(rig.outbox->WaitFor(3));
  // WaitFor returns once the offer is recorded, which is before the share logs its failure. Stop
  // joins the offer task, so that line is in the sink by the time it is read below.
  rig.session->Stop(rig.ctx);
  EXPECT_EQ(rig.outbox->SentFrom(2), (std::vector<Control>{Offer(false), End()}))
      << "the failed link and offer are not sent again";
  lines = rig.sink->Matching("could not send about the screen");
  // Sending began to fail after the first offer. Of the four messages, the link, the second offer
  // and END therefore fail, which gives three lines in that order.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].Get("action"), "ACTION_OFFER");
  EXPECT_EQ(lines[2].Get("action"), "ACTION_END");
}

// A screen whose links wait until the test lets them go.
class GatedScreen : public FakeScreen {
 public:
  // Waits under a fresh context instead of ctx, so cancelling the request does not free it: the
  // turn stays taken until the test sets open.
  vostrel::Result<desktop::Viewer> Viewer(const Context& ctx, bool control) override {
    entered.Set();
    (void)open.Wait(Context());
    return FakeScreen::Viewer(ctx, control);
  }
  Event entered, open;
};

TEST(HandleTest, AWaitingRequestGivesUpWithItsContext) {
  auto gated = std::make_shared<GatedScreen>();
  Rig rig(nullptr);
  rig.Begin(gated);
  std::thread first([&] { rig.Handle(Request(Action::ACTION_WATCH, "slow")); });
  // answer calls Viewer after acquire, so once entered is set the first request is sure to have
  // the turn and the second one cannot get it.
  ASSERT_TRUE(gated->entered.Wait(Context()).has_value());

  auto [ctx, cancel] = WithCancel(rig.ctx);
  std::thread second(
      [&, c = ctx] { rig.session->Handle(c, kChannel, kMember, Request(Action::ACTION_WATCH)); });
  // It does not matter whether the second request is already waiting: busy_ stays set until open
  // is set, so acquire sees an ended context and returns false, and Handle sends nothing.
  cancel();
  second.join();  // returns although the first request still has the turn
  // Must come before first.join(), which would otherwise hang on the Viewer call that waits for
  // open.
  gated->open.Set();
  first.join();
  EXPECT_EQ(rig.outbox->SentFrom(1),
            std::vector<Control>{Link("slow", "https://view.test/watch", false)});
}

// Requests from several tasks race Stop: each is answered once, the ones after the end with the
// finished sentence, and the computer is back with the agent at the end.
TEST(StopTest, RacesRequests) {
  // Where Stop gets its turn among the requests differs from run to run, so the race is repeated
  // with a new share each time.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Rig rig;
    constexpr int kThreads = 4, kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&rig, t] {
        constexpr Action kActions[] = {Action::ACTION_TAKE_CONTROL, Action::ACTION_WATCH,
                                       Action::ACTION_HAND_BACK};
        for (int i = 0; i < kEach; ++i) {
          // The thread number shifts the cycle: threads 0 and 3 begin with a take-over, thread 1
          // with a watch and thread 2 with a hand-back, so different actions compete. Ids such as
          // 2-7 are unique within a round.
          rig.Handle(Request(kActions[(t + i) % 3], std::to_string(t) + "-" + std::to_string(i)));
        }
      });
    }
    // Runs while the threads may still be sending. Requests that get the turn before it are
    // answered normally, and those after it are refused.
    rig.session->Stop(rig.ctx);
    for (auto& t : threads) t.join();

    EXPECT_FALSE(rig.fake->TakenOver());
    const auto sent = rig.outbox->Sent();
    int answers = 0, ends = 0;
    bool ended = false;
    for (const auto& m : sent) {
      const Action a = m.screen_or_empty().action;
      if (a == Action::ACTION_END) {
        ++ends;
        ended = true;
        continue;
      }
      // Offers and END have an empty id, so this counts answers alone.
      if (!m.request_id.empty()) ++answers;
      if (ended) {
        // The expected refusal is built from the message's own id, so anything else after END
        // fails here, a late offer included.
        EXPECT_EQ(m, Refused(m.request_id, kFinished)) << "only refusals after the end";
      }
    }
    EXPECT_EQ(ends, 1);
    // 4 threads with 25 requests each make 100 answers. rig.ctx is never cancelled, so no request
    // may give up waiting, and a request answered twice would push the count over 100.
    EXPECT_EQ(answers, kThreads * kEach);
  }
}

// The share over the real computer, whose machine is a Nimbrel on the fake platform server.
TEST(ComputerTest, TakeOverHoldsTheAgentAndHandBackShowsTheScreen) {
  const std::string svc = "/v1/workspaces/w/projects/p/envs/e/svcs/s";
  auto server = cloudserver::Server::Start().value();
  server->Handle("POST " + svc + "/desktop/tokens", [](const cloudserver::Call& c) {
    // The body is compared as an exact string, and anything else gets the view link. Only the
    // control reply has an expiry, so the view link is expected to reach the member with 0.
    const bool control = c.request.body == R"({"mode":"control"})";
    return cloudserver::Response{
        .body = control ? R"({"url":"https://nimbrel.test/c","mode":"control",)"
                          R"("expires_at":"2026-12-17T00:05:00Z"})"
                        : R"({"url":"https://nimbrel.test/v","mode":"view"})"};
  });
  server->Handle("GET " + svc + "/computer/screenshot", [](const cloudserver::Call&) {
    return cloudserver::Response{.content_type = "image/png", .body = "\x89PNG-screen"};
  });
  // Built before the computer, which borrows its clock, and therefore destroyed after it. That is
  // why the session has to be ended by hand at the bottom.
  Rig rig(nullptr);
  auto computer = desktop::Computer::New({.Machine = desktop::NewNimbrel({.BaseURL = server->URL(),
                                                                          .Token = "tok",
                                                                          .Workspace = "w",
                                                                          .Project = "p",
                                                                          .Env = "e",
                                                                          .Service = "s"}),
                                          .HoldWait = Seconds(90),
                                          .Clock = &rig.clock});
  rig.Begin(std::make_shared<ComputerScreen>(*computer));

  rig.Handle(Request(Action::ACTION_TAKE_CONTROL, "take"));
  const int64_t expires = UnixMillis(ParseRFC3339("2026-12-17T00:05:00Z").value());
  EXPECT_EQ(
      rig.outbox->SentFrom(1),
      (std::vector<Control>{Link("take", "https://nimbrel.test/c", true, expires), Offer(true)}));
  ASSERT_TRUE(computer->TakenOver());

  // acted is atomic because this thread reads it while the agent thread may write it. result needs
  // no such care: it is read after the join.
  std::atomic<bool> acted = false;
  desktop::Result result;
  std::thread agent([&] {
    // The test never advances the clock, so the 90 s hold wait cannot run out and it is the
    // hand-back that lets this call return.
    result = computer->Act(rig.ctx, "key", R"({"text":"Return"})");
    acted = true;
  });
  // The action waits, with its hold-wait timer beside the offer ticker.
  ASSERT_TRUE(rig.clock.WaitForTimers(2));
  EXPECT_FALSE(acted);

  rig.Handle(Request(Action::ACTION_HAND_BACK, "back"));
  agent.join();
  // Messages 0 to 2 are the first offer, the link for the take-over and the offer that followed
  // it, so the hand-back's own messages start at 3.
  EXPECT_EQ(rig.outbox->SentFrom(3),
            (std::vector<Control>{Link("back", "https://nimbrel.test/v", false), Offer(false)}));
  EXPECT_EQ(result.Text,
            "A person took over this computer while you were working and has now handed it back. "
            "Your last action was not done: the screen may have changed. This is the screen now. "
            "Look at it, then carry on from here.");
  EXPECT_EQ(std::string(result.Image.begin(), result.Image.end()), "\x89PNG-screen");
  EXPECT_FALSE(server->Last("POST " + svc + "/computer/key").has_value())
      << "the key must not be pressed";
  rig.session->Stop(rig.ctx);
  rig.session.reset();  // before the computer it shares
}

}  // namespace
}  // namespace vostrel::agent::screenshare
