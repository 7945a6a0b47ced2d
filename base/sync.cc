#include "base/sync.h"

namespace vostrel {

uint64_t Waitable::Listen(std::function<void()> fn) {
  std::lock_guard l(lmu_);
  uint64_t id = next_++;
  listeners_.emplace(id, std::move(fn));
  return id;
}

void Waitable::Unlisten(uint64_t id) {
  std::function<void()> drop;
  std::lock_guard l(lmu_);
  auto it = listeners_.find(id);
  if (it != listeners_.end()) {
    drop = std::move(it->second);
    listeners_.erase(it);
  }
}

void Waitable::NotifyListeners() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard l(lmu_);
    for (auto& [id, fn] : listeners_) fns.push_back(fn);
  }
  for (auto& fn : fns) fn();
}

Result<size_t> WaitAny(const Context& ctx, std::initializer_list<Waitable*> sources) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t gen = 0;  // guarded by mu
  };
  auto sh = std::make_shared<Shared>();
  auto wake = [sh] {
    {
      std::lock_guard l(sh->mu);
      ++sh->gen;
    }
    sh->cv.notify_all();
  };
  std::vector<std::pair<Waitable*, uint64_t>> ids;
  for (Waitable* w : sources) ids.emplace_back(w, w->Listen(wake));
  auto hook = ctx.OnCancel(wake);
  Result<size_t> out = Error("wait: no source");
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard l(sh->mu);
      seen = sh->gen;
    }
    size_t i = 0;
    bool found = false;
    for (Waitable* w : sources) {
      if (w->Ready()) {
        out = i;
        found = true;
        break;
      }
      ++i;
    }
    if (found) break;
    if (ctx.Done()) {
      out = ctx.Err().error();
      break;
    }
    std::unique_lock l(sh->mu);
    sh->cv.wait(l, [&] { return sh->gen != seen; });
  }
  for (auto& [w, id] : ids) w->Unlisten(id);
  return out;
}

void Event::Set() {
  {
    std::lock_guard l(mu_);
    if (set_) return;
    set_ = true;
  }
  cv_.notify_all();
  NotifyListeners();
}

bool Event::IsSet() const {
  std::lock_guard l(mu_);
  return set_;
}

Result<> Event::Wait(const Context& ctx) const {
  // The hook touches this Event; it is safe because the hook's end waits for a running call.
  // It notifies under the lock so the waiter cannot miss the wake between its check and wait.
  auto hook = ctx.OnCancel([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return set_ || ctx.Done(); });
  if (set_) return Ok();
  return ctx.Err().error();
}

struct Ticker::State {
  Clock* clock = nullptr;
  Duration period{};
  Slot<bool> ticks;
  std::mutex mu;
  bool stopped = false;          // guarded by mu
  std::shared_ptr<Timer> timer;  // guarded by mu
};

Ticker::Ticker(Clock& clock, Duration period) : s_(std::make_shared<State>()) {
  s_->clock = &clock;
  s_->period = period;
  if (period > Duration::zero()) Arm(s_);
}

Ticker::~Ticker() { Stop(); }

Slot<bool>& Ticker::C() { return s_->ticks; }

void Ticker::Stop() {
  std::shared_ptr<Timer> timer;
  {
    std::lock_guard l(s_->mu);
    s_->stopped = true;
    timer = std::move(s_->timer);
  }
  if (timer) timer->Stop();
}

// Arms the next tick. The clock is called without the state's lock held: a fake clock may run
// timers on the calling thread.
void Ticker::Arm(const std::shared_ptr<State>& s) {
  std::weak_ptr<State> weak = s;
  auto timer = s->clock->AfterFunc(s->period, [weak] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard l(self->mu);
      if (self->stopped) return;
    }
    self->ticks.TryPush(true);
    Arm(self);
  });
  bool stopped;
  {
    std::lock_guard l(s->mu);
    stopped = s->stopped;
    if (!stopped) s->timer = timer;
  }
  if (stopped) timer->Stop();
}

TaskGroup::TaskGroup(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
}

TaskGroup::~TaskGroup() {
  Cancel();
  Wait();
}

void TaskGroup::Go(std::function<void(const Context&)> fn) {
  std::lock_guard l(mu_);
  threads_.emplace_back([fn = std::move(fn), ctx = ctx_] { fn(ctx); });
}

void TaskGroup::Cancel() { cancel_(); }

void TaskGroup::Wait() {
  for (;;) {
    std::vector<std::thread> batch;
    {
      std::lock_guard l(mu_);
      batch.swap(threads_);
    }
    if (batch.empty()) return;
    for (auto& t : batch) {
      if (t.get_id() == std::this_thread::get_id()) {
        // A task cannot join itself; it ends on its own right after this returns.
        t.detach();
        continue;
      }
      t.join();
    }
  }
}

}  // namespace vostrel
