/*
 * Test double whose answers come from stored state: every method takes the same mutex, and the
 * Screen overrides append their call to the log before they answer from the flag or the stored
 * result. The setters leave no entry in that log.
 */
#include "agent/screenshare/testing/fake_screen.h"

#include <utility>

namespace vostrel::agent::screenshare::testing {

void FakeScreen::SetViewer(vostrel::Result<desktop::Viewer> r) {
  std::lock_guard l(mu_);
  viewer_ = std::move(r);
}

void FakeScreen::SetTakenOver(bool held) {
  std::lock_guard l(mu_);
  held_ = held;
}

std::vector<std::string> FakeScreen::Calls() const {
  std::lock_guard l(mu_);
  return calls_;
}

void FakeScreen::Clear() {
  std::lock_guard l(mu_);
  calls_.clear();
}

bool FakeScreen::HandBack() {
  std::lock_guard l(mu_);
  calls_.push_back("hand_back");
  const bool was = held_;
  held_ = false;
  // Returns the flag as it stood before the reset, so a second hand-back in a row gives false.
  return was;
}

bool FakeScreen::TakeOver() {
  std::lock_guard l(mu_);
  calls_.push_back("take_over");
  // A refused takeover is already in the log by now.
  if (held_) return false;
  held_ = true;
  return true;
}

bool FakeScreen::TakenOver() {
  std::lock_guard l(mu_);
  calls_.push_back("taken_over");
  return held_;
}

vostrel::Result<desktop::Viewer> FakeScreen::Viewer(const Context&, bool control) {
  std::lock_guard l(mu_);
  calls_.push_back(control ? "viewer control" : "viewer watch");
  if (viewer_) return *viewer_;
  return desktop::Viewer{.URL = control ? "https://view.test/control" : "https://view.test/watch",
                         .Control = control};
}

}  // namespace vostrel::agent::screenshare::testing
