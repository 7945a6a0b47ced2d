#pragma once
// A thread-safe list that tests append to from callbacks and wait on. The wait's bound is a
// failure guard for an event that should come, never a delay that a test relies on.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace vostrel::messaging::msgtest {

// How long a test waits for events before it gives up: only a guard against a hang, never a
// measure of speed, so it is generous enough for a sanitizer build on a busy two-core machine.
inline constexpr auto kEventGuard = std::chrono::seconds(120);

template <typename T>
class Log {
 public:
  void Add(T v) {
    {
      std::lock_guard l(mu_);
      items_.push_back(std::move(v));
    }
    cv_.notify_all();
  }
  // Waits until at least n items are in the list.
  bool WaitSize(size_t n) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kEventGuard, [&] { return items_.size() >= n; });
  }
  // Waits until pred holds for the list.
  bool WaitFor(const std::function<bool(const std::vector<T>&)>& pred) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kEventGuard, [&] { return pred(items_); });
  }
  std::vector<T> Items() const {
    std::lock_guard l(mu_);
    return items_;
  }
  size_t Size() const {
    std::lock_guard l(mu_);
    return items_.size();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<T> items_;  // guarded by mu_
};

}  // namespace vostrel::messaging::msgtest
