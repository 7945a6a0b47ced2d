#pragma once
// ScopeGuard runs a function when the scope it lives in ends, however it ends:
//
//   auto [ctx, cancel] = WithCancel(parent);
//   ScopeGuard release(cancel);

#include <utility>

namespace vostrel {

template <typename F>
class [[nodiscard]] ScopeGuard {
 public:
  explicit ScopeGuard(F fn) : fn_(std::move(fn)) {}
  ~ScopeGuard() {
    if (armed_) fn_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

  // The function will not run.
  void Dismiss() { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

}  // namespace vostrel
