#include "base/clock.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vostrel {

int64_t UnixMillis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

TimePoint FromUnixMillis(int64_t ms) {
  // Milliseconds often come from peers and stored records; those beyond what a TimePoint's
  // nanoseconds hold (years 1677 to 2262) are held at its ends instead of overflowing.
  int64_t ns = 0;
  if (__builtin_mul_overflow(ms, int64_t{1'000'000}, &ns)) {
    return ms > 0 ? TimePoint::max() : TimePoint::min();
  }
  return TimePoint(Duration(ns));
}

namespace {

// Shared timer state: a timer is cancelled by flipping `state` from 0 (pending) to 2 (stopped);
// the firing side flips it from 0 to 1 (fired). Whoever wins decides.
struct TimerState {
  std::mutex mu;
  int state = 0;             // guarded by mu
  std::function<void()> fn;  // guarded by mu
};

class StateTimer : public Timer {
 public:
  explicit StateTimer(std::shared_ptr<TimerState> s) : s_(std::move(s)) {}
  bool Stop() override {
    std::lock_guard lock(s_->mu);
    if (s_->state != 0) return false;
    s_->state = 2;
    s_->fn = nullptr;
    return true;
  }

 private:
  std::shared_ptr<TimerState> s_;
};

void Fire(const std::shared_ptr<TimerState>& s) {
  std::function<void()> fn;
  {
    std::lock_guard lock(s->mu);
    if (s->state != 0) return;
    s->state = 1;
    fn = std::move(s->fn);
  }
  if (fn) fn();
}

class RealClockImpl : public Clock {
 public:
  RealClockImpl() : thread_([this] { Run(); }) {}
  ~RealClockImpl() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  TimePoint Now() const override {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  }

  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    auto s = std::make_shared<TimerState>();
    s->fn = std::move(fn);
    auto when = std::chrono::steady_clock::now() + d;
    bool earliest = false;
    {
      std::lock_guard lock(mu_);
      auto it = timers_.emplace(when, s);
      earliest = it == timers_.begin();
    }
    // The timer thread sleeps until the earliest timer is due: only a new earliest one needs to
    // wake it (senders start a timer per frame, nearly all of them behind the ones before).
    if (earliest) cv_.notify_all();
    return std::make_shared<StateTimer>(s);
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = timers_.begin();
      if (it->first > std::chrono::steady_clock::now()) {
        cv_.wait_until(lock, it->first);
        continue;
      }
      auto s = it->second;
      timers_.erase(it);
      lock.unlock();
      Fire(s);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  // guarded by mu_
  std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<TimerState>> timers_;
  std::thread thread_;
};

}  // namespace

Clock& RealClock() {
  static RealClockImpl clock;
  return clock;
}

struct FakeClock::Impl {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  TimePoint now;                                                 // guarded by mu
  std::multimap<TimePoint, std::shared_ptr<TimerState>> timers;  // guarded by mu

  size_t Pending() const {
    size_t n = 0;
    for (const auto& [t, s] : timers) {
      std::lock_guard l(s->mu);
      if (s->state == 0) ++n;
    }
    return n;
  }
};

FakeClock::FakeClock(TimePoint start) : impl_(std::make_shared<Impl>()) { impl_->now = start; }
FakeClock::~FakeClock() = default;

TimePoint FakeClock::Now() const {
  std::lock_guard lock(impl_->mu);
  return impl_->now;
}

std::shared_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  auto s = std::make_shared<TimerState>();
  s->fn = std::move(fn);
  bool fire_now = false;
  {
    std::lock_guard lock(impl_->mu);
    if (d <= Duration::zero()) {
      fire_now = true;
    } else {
      impl_->timers.emplace(impl_->now + d, s);
    }
  }
  impl_->cv.notify_all();
  if (fire_now) Fire(s);
  return std::make_shared<StateTimer>(s);
}

void FakeClock::Advance(Duration d) { Set(Now() + d); }

void FakeClock::Set(TimePoint t) {
  for (;;) {
    std::shared_ptr<TimerState> due;
    {
      std::lock_guard lock(impl_->mu);
      auto it = impl_->timers.begin();
      if (it != impl_->timers.end() && it->first <= t) {
        if (it->first > impl_->now) impl_->now = it->first;
        due = it->second;
        impl_->timers.erase(it);
      } else {
        if (t > impl_->now) impl_->now = t;
        break;
      }
    }
    Fire(due);
  }
}

size_t FakeClock::PendingTimers() const {
  std::lock_guard lock(impl_->mu);
  return impl_->Pending();
}

bool FakeClock::WaitForTimers(size_t n) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return impl_->Pending() >= n; });
}

}  // namespace vostrel
