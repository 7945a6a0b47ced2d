#pragma once
// A fake screen for the share's tests: a takeover flag that behaves like the computer's, links
// answered from what the test set up, and a record of every call in order. Safe to use from
// several threads.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/screenshare/screenshare.h"

namespace vostrel::agent::screenshare::testing {

class FakeScreen : public Screen {
 public:
  // What the next Viewer calls get (kept until changed). The default is a link that allows what
  // was asked, "https://view.test/control" or "https://view.test/watch", without an expiry.
  void SetViewer(vostrel::Result<desktop::Viewer> r);
  // Puts the takeover flag as it would be after a person took over (true) or handed back.
  void SetTakenOver(bool held);

  // "take_over", "hand_back", "taken_over", "viewer control" or "viewer watch".
  std::vector<std::string> Calls() const;
  void Clear();

  bool HandBack() override;
  bool TakeOver() override;
  bool TakenOver() override;
  vostrel::Result<desktop::Viewer> Viewer(const Context& ctx, bool control) override;

 private:
  mutable std::mutex mu_;
  bool held_ = false;                                       // guarded by mu_
  std::optional<vostrel::Result<desktop::Viewer>> viewer_;  // guarded by mu_; none: the default
  std::vector<std::string> calls_;                          // guarded by mu_
};

}  // namespace vostrel::agent::screenshare::testing
