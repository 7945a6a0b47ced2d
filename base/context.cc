#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace vostrel {

struct Context::State {
  std::shared_ptr<State> parent;  // for values and the clock
  Clock* clock = nullptr;
  std::mutex mu;
  std::condition_variable cv;       // signals done
  std::condition_variable hook_cv;  // signals that the running hook has returned
  bool done = false;                // guarded by mu
  std::optional<Error> err;         // guarded by mu
  std::optional<TimePoint> deadline;
  uint64_t next_id = 1;                             // guarded by mu
  std::map<uint64_t, std::function<void()>> hooks;  // guarded by mu
  // The hook Cancel is running now (0: none) and the thread running it. A hook being
  // unregistered from another thread is waited for, so that once its CancelHook is reset the
  // hook has returned and its captures are gone.
  uint64_t running = 0;          // guarded by mu
  std::thread::id canceller;     // guarded by mu
  CancelHook parent_hook;        // guarded by mu
  std::shared_ptr<Timer> timer;  // guarded by mu
  std::string key;
  std::any value;
  bool cancellable = false;
  bool detached = false;  // made by WithoutCancel: the ancestors' end and deadline stop here

  void Cancel(const Error& e) {
    std::shared_ptr<Timer> t;
    CancelHook link;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = e;
      canceller = std::this_thread::get_id();
      t = std::move(timer);
      link = std::move(parent_hook);
    }
    cv.notify_all();
    if (t) t->Stop();
    link.Reset();
    // Hooks run one at a time, in registration order. No hook is added once done is set, so
    // the loop ends when the map is empty.
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu);
        if (hooks.empty()) break;
        auto it = hooks.begin();
        running = it->first;
        fn = std::move(it->second);
        hooks.erase(it);
      }
      fn();
      fn = nullptr;  // the captures go before the hook counts as finished
      {
        std::lock_guard lock(mu);
        running = 0;
      }
      hook_cv.notify_all();
    }
  }
};

namespace {
void Unregister(const std::shared_ptr<void>& p, uint64_t id) {
  auto s = std::static_pointer_cast<Context::State>(p);
  std::function<void()> drop;  // destroyed after the lock is released
  std::unique_lock lock(s->mu);
  auto it = s->hooks.find(id);
  if (it != s->hooks.end()) {
    drop = std::move(it->second);
    s->hooks.erase(it);
    return;
  }
  // Running on another thread: wait until it returns. From inside the hook itself (or from
  // something it calls on the cancelling thread) there is nothing to wait for.
  if (s->running == id && s->canceller != std::this_thread::get_id()) {
    s->hook_cv.wait(lock, [&] { return s->running != id; });
  }
}

// The nearest ancestor (or self) that can end; null when none can.
std::shared_ptr<Context::State> Cancellable(std::shared_ptr<Context::State> s) {
  while (s && !s->cancellable) {
    if (s->detached) return nullptr;
    s = s->parent;
  }
  return s;
}
}  // namespace

CancelHook::CancelHook(CancelHook&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}
CancelHook& CancelHook::operator=(CancelHook&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}
CancelHook::~CancelHook() { Reset(); }
void CancelHook::Reset() {
  if (id_ != 0) {
    if (auto p = state_.lock()) Unregister(p, id_);
  }
  state_.reset();
  id_ = 0;
}

Context::Context() : s_(std::make_shared<State>()) {}

Context Context::Background(Clock* clock) {
  auto s = std::make_shared<State>();
  s->clock = clock;
  return Context(std::move(s));
}

bool Context::Done() const {
  auto c = Cancellable(s_);
  if (!c) return false;
  std::lock_guard lock(c->mu);
  return c->done;
}

Result<> Context::Err() const {
  auto c = Cancellable(s_);
  if (!c) return Ok();
  std::lock_guard lock(c->mu);
  if (!c->done) return Ok();
  return *c->err;
}

std::optional<TimePoint> Context::Deadline() const {
  std::optional<TimePoint> best;
  for (auto s = s_; s; s = s->parent) {
    if (s->deadline && (!best || *s->deadline < *best)) best = s->deadline;
    if (s->detached) break;
  }
  return best;
}

Clock& Context::clock() const {
  for (auto s = s_; s; s = s->parent) {
    if (s->clock) return *s->clock;
  }
  return RealClock();
}

CancelHook Context::OnCancel(std::function<void()> fn) const {
  auto c = Cancellable(s_);
  if (!c) return CancelHook();
  uint64_t id;
  {
    std::lock_guard lock(c->mu);
    if (!c->done) {
      id = c->next_id++;
      c->hooks.emplace(id, std::move(fn));
      return CancelHook(std::weak_ptr<void>(std::static_pointer_cast<void>(c)), id);
    }
  }
  fn();
  return CancelHook();
}

void Context::Wait() const {
  auto c = Cancellable(s_);
  if (!c) {
    // Never ends: block forever, as a receive from a nil channel would.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock l(m);
    cv.wait(l, [] { return false; });
    return;
  }
  std::unique_lock lock(c->mu);
  c->cv.wait(lock, [&] { return c->done; });
}

const std::any* Context::FindValue(const std::string& key) const {
  for (auto s = s_; s; s = s->parent) {
    if (s->value.has_value() && s->key == key) return &s->value;
  }
  return nullptr;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent.s_;
  s->cancellable = true;
  std::weak_ptr<Context::State> weak = s;
  // Link to the parent's end. If the parent has already ended, this cancels s at once.
  CancelHook link = parent.OnCancel([weak, parent] {
    if (auto me = weak.lock()) me->Cancel(parent.Err().error());
  });
  {
    std::lock_guard lock(s->mu);
    if (!s->done) s->parent_hook = std::move(link);
  }
  // If s ended meanwhile, link is still here and unregisters now, outside s->mu: the parent's
  // hook may be running s->Cancel on another thread, and unregistering waits for it.
  link.Reset();
  CancelFunc cancel = [weak] {
    if (auto me = weak.lock()) me->Cancel(ErrCanceled);
  };
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto s = ctx.s_;
  {
    std::lock_guard lock(s->mu);
    s->deadline = deadline;
  }
  Clock& clock = parent.clock();
  std::weak_ptr<Context::State> weak = s;
  auto fire = [weak] {
    if (auto me = weak.lock()) me->Cancel(ErrDeadlineExceeded);
  };
  Duration left = deadline - clock.Now();
  if (left <= Duration::zero()) {
    fire();
  } else {
    auto timer = clock.AfterFunc(left, fire);
    std::lock_guard lock(s->mu);
    if (s->done) {
      timer->Stop();
    } else {
      s->timer = std::move(timer);
    }
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, parent.clock().Now() + timeout);
}

Context WithValue(const Context& parent, std::string key, std::any value) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent.s_;
  s->key = std::move(key);
  s->value = std::move(value);
  return Context(std::move(s));
}

Context WithoutCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent.s_;
  s->detached = true;
  return Context(std::move(s));
}

Result<> SleepFor(const Context& ctx, Duration d) {
  if (auto err = ctx.Err(); !err) return err;
  if (d <= Duration::zero()) return Ok();
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;      // guarded by mu
    bool cancelled = false;  // guarded by mu
  };
  auto sh = std::make_shared<Shared>();
  auto timer = ctx.clock().AfterFunc(d, [sh] {
    {
      std::lock_guard l(sh->mu);
      sh->fired = true;
    }
    sh->cv.notify_all();
  });
  auto hook = ctx.OnCancel([sh] {
    {
      std::lock_guard l(sh->mu);
      sh->cancelled = true;
    }
    sh->cv.notify_all();
  });
  {
    std::unique_lock l(sh->mu);
    sh->cv.wait(l, [&] { return sh->fired || sh->cancelled; });
    if (sh->fired) return Ok();
  }
  timer->Stop();
  return ctx.Err();
}

}  // namespace vostrel
