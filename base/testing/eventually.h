#pragma once
// Polling for what other threads and processes do when nothing signals it:
//
//   ASSERT_TRUE(testkit::Eventually([&] { return r.Status().Connected; }));
//
// The bound is a guard against a hang, never a measure of speed, and never a stand-in for an
// injectable clock.

#include <chrono>
#include <thread>

namespace vostrel::testkit {

// Checks pred every few milliseconds until it holds (true) or about 20 s have passed (false).
template <typename Pred>
bool Eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vostrel::testkit
