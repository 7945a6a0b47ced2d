#pragma once
// A set of event listeners, keyed by a subscription number from a counter that only grows.
//
// Call copies the current listeners under the lock and calls them after releasing it, one after
// another on the caller's thread, so a listener may subscribe, cancel itself or cancel another
// from inside its call. A listener cancelled while a Call is under way is not called by it any
// more (unless its call had already begun); one added meanwhile may or may not be.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vostrel::app {

template <typename T>
class Listeners {
 public:
  using Fn = std::function<void(const T&)>;

  // The returned function removes the listener; calling it again is harmless. It must not be
  // called once this set is destroyed.
  std::function<void()> Add(Fn fn) {
    auto entry = std::make_shared<Entry>();
    entry->fn = std::move(fn);
    int64_t n;
    {
      std::lock_guard lock(mu_);
      n = next_++;
      entries_[n] = entry;
    }
    return [this, n, weak = std::weak_ptr<Entry>(entry)] {
      if (auto e = weak.lock()) e->live = false;
      std::lock_guard lock(mu_);
      entries_.erase(n);
    };
  }

  // Calls every listener with its own copy of the value; returns how many were called.
  size_t Call(const T& value) {
    size_t called = 0;
    for (const auto& e : Snapshot()) {
      if (!e->live) continue;
      T copy = value;
      e->fn(copy);
      ++called;
    }
    return called;
  }

  size_t Size() {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    Fn fn;
    std::atomic<bool> live{true};
  };

  std::vector<std::shared_ptr<Entry>> Snapshot() {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<Entry>> out;
    out.reserve(entries_.size());
    for (const auto& [n, e] : entries_) out.push_back(e);
    return out;
  }

  std::mutex mu_;  // guards next_ and entries_
  int64_t next_ = 0;
  std::map<int64_t, std::shared_ptr<Entry>> entries_;
};

}  // namespace vostrel::app
