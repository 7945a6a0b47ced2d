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

// Stops a pending timer; false when it has fired or was stopped already.
bool StopState(TimerState& s) {
  std::lock_guard lock(s.mu);
  if (s.state != 0) return false;
  s.state = 2;
  s.fn = nullptr;
  return true;
}

class StateTimer : public Timer {
 public:
  explicit StateTimer(std::shared_ptr<TimerState> s) : s_(std::move(s)) {}
  bool Stop() override { return StopState(*s_); }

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

// The real clock's timers wait in one queue, ordered by when they are due, for the clock's thread,
// which sleeps until the earliest is due. A stopped timer leaves the queue at once, so that the
// thread is never woken for it: a writer that arms a time-out for every batch and stops it
// when the batch is written would otherwise wake the thread once for each, long after.
class RealClockImpl : public Clock {
  using Steady = std::chrono::steady_clock;
  struct Queued;
  using Queue = std::multimap<Steady::time_point, std::shared_ptr<Queued>>;
  // A timer in the queue.
  struct Queued {
    std::shared_ptr<TimerState> state;
    Queue::iterator at;   // its entry, while `queued`  (the clock's mu)
    bool queued = false;  // (the clock's mu)
  };
  // What the clock's thread and its timers share: a timer may be stopped from anywhere.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;  // guarded by mu
    Queue timers;       // guarded by mu
  };

  class RealTimer : public Timer {
   public:
    RealTimer(std::shared_ptr<Shared> shared, std::shared_ptr<Queued> q)
        : shared_(std::move(shared)), q_(std::move(q)) {}
    bool Stop() override {
      if (!StopState(*q_->state)) return false;
      // Out of the queue. When it was the earliest, the thread wakes once at its time and finds
      // the next one not yet due; nobody is woken now.
      std::lock_guard lock(shared_->mu);
      if (q_->queued) {
        shared_->timers.erase(q_->at);
        q_->queued = false;
      }
      return true;
    }

   private:
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Queued> q_;
  };

 public:
  RealClockImpl() : shared_(std::make_shared<Shared>()), thread_([this] { Run(); }) {}
  ~RealClockImpl() override {
    {
      std::lock_guard lock(shared_->mu);
      shared_->stop = true;
    }
    shared_->cv.notify_all();
    thread_.join();
  }

  TimePoint Now() const override {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  }

  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    auto q = std::make_shared<Queued>();
    q->state = std::make_shared<TimerState>();
    q->state->fn = std::move(fn);
    auto when = Steady::now() + d;
    bool earliest = false;
    {
      std::lock_guard lock(shared_->mu);
      q->at = shared_->timers.emplace(when, q);
      q->queued = true;
      earliest = q->at == shared_->timers.begin();
    }
    // The timer thread sleeps until the earliest timer is due: only a new earliest one needs to
    // wake it (senders start a timer per frame, nearly all of them behind the ones before).
    if (earliest) shared_->cv.notify_all();
    return std::make_shared<RealTimer>(shared_, std::move(q));
  }

 private:
  void Run() {
    Shared& s = *shared_;
    std::unique_lock lock(s.mu);
    while (!s.stop) {
      if (s.timers.empty()) {
        s.cv.wait(lock);
        continue;
      }
      auto it = s.timers.begin();
      if (it->first > Steady::now()) {
        // A copy: the entry may be stopped, and so erased, while the lock is let go to wait.
        const Steady::time_point due = it->first;
        s.cv.wait_until(lock, due);
        continue;
      }
      std::shared_ptr<TimerState> state = it->second->state;
      it->second->queued = false;
      s.timers.erase(it);
      lock.unlock();
      Fire(state);
      lock.lock();
    }
  }

  const std::shared_ptr<Shared> shared_;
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
