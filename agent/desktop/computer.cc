// The computer's life (readiness, idle power, shutdown) and the takeover gate.

#include "agent/desktop/computer.h"

#include <condition_variable>
#include <mutex>

#include "agent/desktop/internal.h"
#include "base/format.h"

namespace vostrel::agent::desktop {
namespace {

// Used when Options gives a ReadyTimeout of zero or less. With the two values below, a machine
// that keeps answering 503 at once is probed at 0, 5, 10 s and so on, and asked to start at 0, 30,
// 60 and up to 210 s.
constexpr Duration kDefaultReadyTimeout = Seconds(240);
constexpr Duration kReadyPoll = Seconds(5);
constexpr Duration kStartSpacing = Seconds(30);
constexpr Duration kStopTimeout = Seconds(60);

constexpr std::string_view kHeldText =
    "A person has taken over this computer and is using it now, so nothing was done. Wait for "
    "them: your next action waits until they hand it back.";
constexpr std::string_view kBackText =
    "A person took over this computer while you were working and has now handed it back. Your "
    "last action was not done: the screen may have changed. This is the screen now. Look at it, "
    "then carry on from here.";

// A sink that drops every line, behind a computer built without a logger.
class DropSink : public log::Sink {
 public:
  void Write(const log::Record&) override {}
};

// Only a 503 means the machine may still come up; Ready returns on any other error instead of
// polling on.
bool Unavailable(const Error& err) {
  const auto* api = As<cloud::APIError>(err);
  return api && api->StatusCode == 503;
}

}  // namespace

// One takeover: `back` is set when the person hands the computer back; never reused.
struct Computer::takeover {
  Event back;
};

// Blocks until the event is set, the context ends or the delay runs out. Without `d` no timer is
// armed, and without `event` only the other two sources count.
WaitEnd WaitFor(const Context& ctx, Clock& clock, std::optional<Duration> d, Event* event) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;  // guarded by mu
  };
  // Shared with the callbacks, so that one still running after this function has returned does not
  // touch a dead mutex.
  auto state = std::make_shared<State>();
  auto wake = [state](bool timer) {
    {
      // Taken even when there is nothing to write: the event and the context change outside `mu`,
      // and without the lock a notification could fall between the checks below and the wait, and
      // be lost.
      std::lock_guard l(state->mu);
      if (timer) state->fired = true;
    }
    state->cv.notify_all();
  };
  std::shared_ptr<Timer> timer;
  if (d) timer = clock.AfterFunc(*d, [wake] { wake(true); });
  uint64_t listener = event ? event->Listen([wake] { wake(false); }) : 0;
  auto hook = ctx.OnCancel([wake] { wake(false); });
  WaitEnd end;
  {
    std::unique_lock l(state->mu);
    while (true) {
      // The sources are checked before the first wait, so one that is already set ends the call at
      // once. Their order settles ties: a hand-back beats a cancelled context, and both beat a
      // timer that has fired too.
      if (event && event->IsSet()) {
        end = WaitEnd::kEvent;
        break;
      }
      if (ctx.Done()) {
        end = WaitEnd::kContext;
        break;
      }
      if (state->fired) {
        end = WaitEnd::kTimer;
        break;
      }
      state->cv.wait(l);
    }
  }
  if (timer) timer->Stop();
  if (event) event->Unlisten(listener);
  return end;
}

Computer::Computer(Options o)
    : machine_(std::move(o.Machine)),
      power_(std::move(o.Power)),
      idleStop_(o.IdleStop),
      readyTimeout_(o.ReadyTimeout > Duration::zero() ? o.ReadyTimeout : kDefaultReadyTimeout),
      readyPoll_(kReadyPoll),
      holdWait_(o.HoldWait),
      log_(o.Log ? *o.Log : log::Logger(std::make_shared<DropSink>())),
      clock_(o.Clock ? o.Clock : &RealClock()) {}

std::unique_ptr<Computer> Computer::New(Options options) {
  return std::unique_ptr<Computer>(new Computer(std::move(options)));
}

Computer::~Computer() {
  std::shared_ptr<Timer> timer;
  {
    std::lock_guard l(mu_);
    timer = std::move(stopTimer_);
    ++stopGen_;
  }
  // Stopped outside `mu_`, which the timer's callback takes as well. The join that follows is
  // needed because stopNow uses `power_`, `mu_` and `stopped_`.
  if (timer) timer->Stop();
  tasks_.Wait();
}

desktop::Result Computer::Act(const Context& ctx, std::string_view name, std::string_view input) {
  if (auto own = turn(ctx)) return std::move(*own);
  return act(ctx, name, input);
}

std::optional<desktop::Result> Computer::turn(const Context& ctx) {
  std::shared_ptr<takeover> held;
  Duration hold_wait;
  {
    std::lock_guard l(mu_);
    // The copy keeps this takeover alive for the waiting action after HandBack has dropped
    // `held_`.
    held = held_;
    hold_wait = holdWait_;
  }
  if (held) {
    std::optional<Duration> limit;
    if (hold_wait > Duration::zero()) limit = hold_wait;
    switch (WaitFor(ctx, *clock_, limit, &held->back)) {
      case WaitEnd::kTimer:
        return desktop::Result{.Text = std::string(kHeldText), .Held = true};
      case WaitEnd::kContext:
        return desktop::Result{.Text = "Stopped while a person had the computer.", .IsError = true};
      case WaitEnd::kEvent:
        break;
    }
  }
  bool resumed;
  {
    std::lock_guard l(mu_);
    // Read and cleared in one locked step, so of several actions woken by one hand-back a single
    // one pays for it with a screenshot and the others go ahead.
    resumed = resumed_;
    resumed_ = false;
  }
  if (!resumed) return std::nullopt;
  // Calls act rather than Act, so the gate is not entered a second time. A failed screenshot is
  // only added to the text: IsError stays false, and the hand-back counts as reported.
  auto shot = act(ctx, "screenshot", "{}");
  if (shot.IsError) {
    return desktop::Result{.Text = std::string(kBackText) +
                                   " (The screenshot failed: " + shot.Text + ")"};
  }
  return desktop::Result{.Text = std::string(kBackText), .Image = std::move(shot.Image)};
}

bool Computer::TakeOver() {
  std::lock_guard l(mu_);
  if (held_) return false;
  held_ = std::make_shared<takeover>();
  // Drops a hand-back that no action has seen yet; the end of this new takeover will set the flag
  // again.
  resumed_ = false;
  return true;
}

bool Computer::HandBack() {
  std::shared_ptr<takeover> held;
  {
    std::lock_guard l(mu_);
    if (!held_) return false;
    held = std::move(held_);
    held_.reset();
    // Set before the event below, so an action woken by it finds the flag when it takes `mu_`.
    resumed_ = true;
  }
  // Wakes every action waiting on this takeover; listeners run outside our lock.
  held->back.Set();
  return true;
}

bool Computer::TakenOver() const {
  std::lock_guard l(mu_);
  return held_ != nullptr;
}

vostrel::Result<desktop::Viewer> Computer::Viewer(const Context& ctx, bool control) {
  // The link ability is found at run time: a machine that does not also implement `viewers` gives
  // a null pointer here.
  auto* links = dynamic_cast<viewers*>(machine_.get());
  if (!links) return ErrNoViewer;
  return links->ViewerToken(ctx, control);
}

vostrel::Result<> Computer::Ready(const Context& ctx) {
  std::shared_ptr<Timer> timer;
  {
    std::lock_guard l(mu_);
    timer = std::move(stopTimer_);
    stopTimer_.reset();
    ++stopGen_;
  }
  if (timer) timer->Stop();

  auto [rctx, cancel] = WithCancel(ctx);
  const Context& ready_ctx = rctx;  // a name lambdas may capture
  // The time limit is a timer that cancels `rctx`, leaving the caller's `ctx` untouched. Comparing
  // the two later tells a timeout from a caller who gave up.
  auto deadline = clock_->AfterFunc(readyTimeout_, cancel);
  struct Disarm {
    std::shared_ptr<Timer> t;
    CancelFunc c;
    ~Disarm() {
      t->Stop();
      c();
    }
  } disarm{deadline, cancel};

  // An idle stop already under way must end before the probe, or it would power the machine
  // off under the task that is starting.
  {
    // Wakes the wait below when the context ends. Passing through `mu_` first keeps the
    // notification from falling between the predicate's check and the sleep.
    auto hook = rctx.OnCancel([this] {
      { std::lock_guard l(mu_); }
      stopped_.notify_all();
    });
    std::unique_lock l(mu_);
    if (stopping_ != 0) {
      // Logging happens without the lock. The stop may end meanwhile, which the predicate below
      // notices before it sleeps.
      l.unlock();
      log_.Info("waiting for the idle stop to end");
      l.lock();
    }
    stopped_.wait(l, [&] { return stopping_ == 0 || ready_ctx.Done(); });
    if (stopping_ != 0) return ErrNotUp;
  }

  std::optional<TimePoint> last_start;
  while (true) {
    auto display = machine_->Display(rctx);
    if (display) {
      std::lock_guard l(mu_);
      display_ = *display;
      return Ok();
    }
    if (!Unavailable(display.error())) {
      // A probe cut short by our own time limit is reported as ErrNotUp; otherwise the probe's own
      // error goes back.
      if (rctx.Done() && !ctx.Done()) return ErrNotUp;
      return display.error();
    }
    if (power_ && (!last_start || clock_->Now() - *last_start >= kStartSpacing)) {
      // Noted before the request, so a refused start also waits out the 30 s. The refusal is only
      // logged, and probing goes on.
      last_start = clock_->Now();
      log_.Info("starting the computer");
      if (auto started = power_->Start(rctx); !started) {
        log_.Info("the computer did not take a start request", {{"error", started.error()}});
      }
    }
    if (WaitFor(rctx, *clock_, readyPoll_, nullptr) == WaitEnd::kContext) return ErrNotUp;
  }
}

void Computer::Idle() {
  if (!power_ || idleStop_ <= Duration::zero()) return;
  std::shared_ptr<Timer> old;
  {
    std::lock_guard l(mu_);
    old = std::move(stopTimer_);
    // Example: this call makes the number 5 and the timer remembers 5. A later Ready makes it 6,
    // so a firing that comes late sees 5 against 6 and returns. `mu_` stays held until
    // `stopTimer_` is assigned, so the callback cannot look at it too early.
    const uint64_t gen = ++stopGen_;
    // The firing only hands the stop to a task of ours: the clock's own thread never waits on
    // the network. A timer that lost its place to Ready, Idle or Shutdown does nothing.
    stopTimer_ = clock_->AfterFunc(idleStop_, [this, gen] {
      {
        std::lock_guard l2(mu_);
        if (gen != stopGen_ || !stopTimer_) return;
        stopTimer_.reset();
        ++stopGen_;
        // Raised in the same locked step that clears the timer, so Ready finds either a timer to
        // disarm or a stop to wait for, with no gap between them.
        ++stopping_;
      }
      tasks_.Go([this](const Context&) { stopNow(); });
    });
  }
  if (old) old->Stop();
}

void Computer::stopNow() {
  auto [ctx, cancel] = WithTimeout(WithoutCancel(Context::Background(clock_)), kStopTimeout);
  auto stopped = power_->Stop(ctx);
  cancel();
  if (!stopped) {
    log_.Warn("could not stop the idle computer", {{"error", stopped.error()}});
  } else {
    log_.Info("stopped the idle computer", {{"after", idleStop_}});
  }
  {
    std::lock_guard l(mu_);
    // Lowered after a failed stop too; otherwise each later Ready would wait here until its time
    // limit.
    --stopping_;
  }
  stopped_.notify_all();
}

vostrel::Result<> Computer::Shutdown(const Context& ctx) {
  std::shared_ptr<Timer> timer;
  {
    std::lock_guard l(mu_);
    // Whoever takes the timer under `mu_` owns the stop, so the firing and Shutdown never both
    // stop the machine for one Idle. Without a timer nothing is stopped.
    timer = std::move(stopTimer_);
    stopTimer_.reset();
    ++stopGen_;
  }
  // Still pending: the firing, even one already under way, now does nothing.
  if (!timer) return Ok();
  timer->Stop();
  // `power_` needs no null check: only Idle arms the timer, and it returns early without a power.
  return power_->Stop(ctx);
}

std::pair<int64_t, int64_t> Computer::size() const {
  std::lock_guard l(mu_);
  // Ready stores whatever the machine reports, even 0 by 0, so both sides must be positive before
  // they replace the default.
  if (display_ && display_->Width > 0 && display_->Height > 0) {
    return {display_->Width, display_->Height};
  }
  return {1280, 800};
}

}  // namespace vostrel::agent::desktop
