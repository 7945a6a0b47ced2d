#pragma once
// Context carries cancellation, a deadline and a few values across API boundaries, like Go's
// context.Context. Every blocking or long call takes one. Contexts are cheap to copy.

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"

namespace vostrel {

inline const Error ErrCanceled = Error::Sentinel("context canceled");
inline const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

// Unregisters an on-cancel callback when destroyed or Reset, after a run in progress has ended.
class CancelHook {
 public:
  CancelHook() = default;
  CancelHook(CancelHook&& o) noexcept;
  CancelHook& operator=(CancelHook&& o) noexcept;
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;
  ~CancelHook();
  void Reset();

 private:
  friend class Context;
  struct State;
  CancelHook(std::weak_ptr<void> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  std::weak_ptr<void> state_;
  uint64_t id_ = 0;
};

using CancelFunc = std::function<void()>;

class Context {
 public:
  // Same as Background().
  Context();
  // A context that is never cancelled and has no deadline. Its timeouts use `clock`.
  static Context Background(Clock* clock = nullptr);

  bool Done() const;
  // Ok while not done; ErrCanceled or ErrDeadlineExceeded (or the parent's) after.
  Result<> Err() const;
  std::optional<TimePoint> Deadline() const;
  Clock& clock() const;

  // Runs fn once when the context ends (at once, here, if it has), with no context lock held. fn
  // must not block nor take a lock held where its hook is reset: Reset waits for a running fn.
  [[nodiscard]] CancelHook OnCancel(std::function<void()> fn) const;

  // Blocks until the context ends.
  void Wait() const;

  // The value stored under key by WithValue on this context or an ancestor, if of type T.
  template <typename T>
  const T* Value(const std::string& key) const {
    const std::any* v = FindValue(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  struct State;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, TimePoint);
  friend Context WithValue(const Context&, std::string, std::any);
  friend Context WithoutCancel(const Context&);
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  const std::any* FindValue(const std::string& key) const;
  std::shared_ptr<State> s_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
Context WithValue(const Context& parent, std::string key, std::any value);
// A context with the parent's values and clock that never ends and has no deadline: for work
// that must finish (a cleanup, a record) after the caller's request has gone.
Context WithoutCancel(const Context& parent);

// Waits d on ctx's clock; fails with the context's error if it ends first.
Result<> SleepFor(const Context& ctx, Duration d);

}  // namespace vostrel
