#pragma once
// Small concurrency kit: a one-shot Event, a capacity-1 Slot, a BoundedQueue with context-aware
// Push/Pop, WaitAny over several of them (Go's select), a Ticker on a Clock, and TaskGroup, which
// owns threads.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace vostrel {

inline const Error ErrClosed = Error::Sentinel("closed");

// Something a waiter can poll and be woken by. Listeners run without the source's lock held.
class Waitable {
 public:
  virtual ~Waitable() = default;
  virtual bool Ready() const = 0;
  uint64_t Listen(std::function<void()> fn);
  void Unlisten(uint64_t id);

 protected:
  void NotifyListeners();

 private:
  mutable std::mutex lmu_;
  uint64_t next_ = 1;                                    // guarded by lmu_
  std::map<uint64_t, std::function<void()>> listeners_;  // guarded by lmu_
};

// Waits until one of `sources` is Ready, and returns the index of the first ready one, or the
// context's error if it ends first. Another thread may take the item before the caller does, so
// callers follow with a Try* call and loop when it finds nothing.
Result<size_t> WaitAny(const Context& ctx, std::initializer_list<Waitable*> sources);

// A one-shot event: once Set, it stays set.
class Event : public Waitable {
 public:
  void Set();
  bool IsSet() const;
  bool Ready() const override { return IsSet(); }
  // Ok once set; the context's error if it ends first.
  Result<> Wait(const Context& ctx) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;  // guarded by mu_
};

// A bounded FIFO queue. Close() wakes every waiter; Pop drains what is left, then fails with
// ErrClosed; Push after Close fails with ErrClosed.
template <typename T>
class BoundedQueue : public Waitable {
 public:
  explicit BoundedQueue(size_t capacity) : cap_(capacity ? capacity : 1) {}

  bool Ready() const override {
    std::lock_guard l(mu_);
    return !q_.empty() || closed_;
  }

  bool TryPush(T v) {
    {
      std::lock_guard l(mu_);
      if (closed_ || q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
    }
    cv_.notify_all();
    NotifyListeners();
    return true;
  }

  Result<> Push(const Context& ctx, T v) {
    auto hook = ctx.OnCancel([this] { Poke(); });
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return closed_ || q_.size() < cap_ || ctx.Done(); });
      if (closed_) return ErrClosed;
      if (q_.size() >= cap_) return ctx.Err().error();
      q_.push_back(std::move(v));
    }
    cv_.notify_all();
    NotifyListeners();
    return Ok();
  }

  // Pushes items in their order, moving them in, as many at a time as there is room for: one
  // wake-up of the poppers per lot instead of one per item. *pushed is how many went in; fewer
  // than all only with an error: ErrClosed, or ctx's error once it has ended while the queue was
  // full.
  Result<> PushMany(const Context& ctx, std::span<T> items, size_t* pushed) {
    *pushed = 0;
    if (items.empty()) return Ok();
    auto hook = ctx.OnCancel([this] { Poke(); });
    while (*pushed < items.size()) {
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return closed_ || q_.size() < cap_ || ctx.Done(); });
        if (closed_) return ErrClosed;
        if (q_.size() >= cap_) return ctx.Err().error();
        while (*pushed < items.size() && q_.size() < cap_) {
          q_.push_back(std::move(items[(*pushed)++]));
        }
      }
      cv_.notify_all();
      NotifyListeners();
    }
    return Ok();
  }

  // Takes up to `max` items at once, oldest first, onto the end of `out`, without waiting: one
  // wake-up of waiting pushers for the lot. Returns how many it took.
  template <typename Seq>
  size_t TryPopMany(size_t max, Seq& out) {
    size_t n = 0;
    {
      std::lock_guard l(mu_);
      for (; n < max && !q_.empty(); ++n) {
        out.push_back(std::move(q_.front()));
        q_.pop_front();
      }
    }
    if (n > 0) cv_.notify_all();
    return n;
  }

  std::optional<T> TryPop() {
    std::optional<T> out;
    {
      std::lock_guard l(mu_);
      if (q_.empty()) return std::nullopt;
      out.emplace(std::move(q_.front()));
      q_.pop_front();
    }
    cv_.notify_all();
    return out;
  }

  Result<T> Pop(const Context& ctx) {
    auto hook = ctx.OnCancel([this] { Poke(); });
    std::optional<T> out;
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return closed_ || !q_.empty() || ctx.Done(); });
      if (q_.empty()) {
        if (closed_) return ErrClosed;
        return ctx.Err().error();
      }
      out.emplace(std::move(q_.front()));
      q_.pop_front();
    }
    cv_.notify_all();
    return std::move(*out);
  }

  void Close() {
    {
      std::lock_guard l(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    NotifyListeners();
  }

  size_t Size() const {
    std::lock_guard l(mu_);
    return q_.size();
  }

 private:
  void Poke() {
    { std::lock_guard l(mu_); }
    cv_.notify_all();
  }
  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;      // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

// A slot holding at most one value (a Go channel of capacity 1).
template <typename T>
class Slot : public BoundedQueue<T> {
 public:
  Slot() : BoundedQueue<T>(1) {}
};

// A periodic signal on a Clock (Go's time.Ticker): C() becomes Ready once per period. It holds
// one tick; a tick that finds the previous one not yet taken is dropped. The period must be
// positive (a ticker without one never ticks). Stop() or the destructor ends the ticks.
class Ticker {
 public:
  Ticker(Clock& clock, Duration period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  Slot<bool>& C();
  // Ends the ticks; a tick already firing may still land in C(). Idempotent.
  void Stop();

 private:
  struct State;
  static void Arm(const std::shared_ptr<State>& s);
  std::shared_ptr<State> s_;
};

// Owns the threads it starts. Wait() joins them all; the destructor cancels and joins. Each task
// gets the group's context, which Cancel() (or the parent's end) cancels.
class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent = Context::Background());
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Go(std::function<void(const Context&)> fn);
  void Cancel();
  void Wait();
  const Context& context() const { return ctx_; }

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::vector<std::thread> threads_;  // guarded by mu_
};

}  // namespace vostrel
