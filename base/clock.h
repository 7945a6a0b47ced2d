#pragma once
// Injectable time. Code that waits or reads the time takes a Clock so that tests drive time with a
// FakeClock instead of sleeping.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace vostrel {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::time_point<std::chrono::system_clock, Duration>;

inline constexpr Duration Milliseconds(int64_t ms) { return std::chrono::milliseconds(ms); }
inline constexpr Duration Seconds(int64_t s) { return std::chrono::seconds(s); }

// Unix milliseconds of a time point, and back.
int64_t UnixMillis(TimePoint t);
TimePoint FromUnixMillis(int64_t ms);

// A pending call; Stop() prevents it if it has not started and reports whether it did.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Calls fn once, on a clock-owned thread (real clock) or inside Advance (fake clock), after d.
  // fn must not block for long. Destroying the returned Timer does not stop it; call Stop.
  virtual std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;
};

// The process's real clock. Its timers run on one thread that the clock owns for the life of the
// process.
Clock& RealClock();

// A clock that moves only when told to. Timers whose time has come fire inside Advance/Set, in
// time order, on the caller's thread, without the clock's lock held.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = FromUnixMillis(1'700'000'000'000));
  ~FakeClock() override;
  TimePoint Now() const override;
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;

  void Advance(Duration d);
  void Set(TimePoint t);
  // Number of timers still waiting; tests use it to know a waiter has armed its timer.
  size_t PendingTimers() const;
  // Blocks (really) until at least n timers are pending, or about 10 s pass; returns whether
  // they are. Lets a test wait for another thread to reach its timed wait before advancing.
  bool WaitForTimers(size_t n) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vostrel
