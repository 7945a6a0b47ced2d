#pragma once
// Errors are values. An Error is an immutable, cheaply copied chain: a text, the causes it wraps,
// an optional sentinel identity and an optional typed detail. Is() and As<T>() walk the chain
// the way Go's errors.Is and errors.As walk wrapped errors.

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace vostrel {

class Error {
 public:
  // A plain error with this text and no causes.
  explicit Error(std::string text);

  // A sentinel: an error whose identity (not its text) is what callers test with Is().
  // Define each sentinel once, as a namespace-scope `inline const Error`.
  static Error Sentinel(std::string text);

  // An error that carries a typed detail; As<T>() finds it.
  template <typename T>
  static Error WithDetail(T detail, std::string text) {
    Error e(std::move(text));
    auto rep = std::make_shared<Rep>(*e.rep_);
    rep->detail = std::make_shared<T>(std::move(detail));
    rep->detail_type = std::type_index(typeid(T));
    e.rep_ = std::move(rep);
    return e;
  }

  // The same with causes: the detail is found by As<T>() and the causes by Is() and As<>().
  template <typename T>
  static Error WithDetail(T detail, std::string text, std::vector<Error> causes) {
    Error e = WithDetail(std::move(detail), std::move(text));
    auto rep = std::make_shared<Rep>(*e.rep_);
    rep->causes = std::move(causes);
    e.rep_ = std::move(rep);
    return e;
  }

  // An error with this text that wraps the given causes (used by Errorf/Wrap/Join).
  static Error Wrapping(std::string text, std::vector<Error> causes);

  const std::string& Text() const { return rep_->text; }
  const std::vector<Error>& Causes() const { return rep_->causes; }

  // True when this very error (not its causes) is the sentinel `target`.
  bool SameAs(const Error& target) const;

  // The detail of this error itself (not its causes), when it is of type T.
  template <typename T>
  const T* Detail() const {
    if (!rep_->detail || rep_->detail_type != std::type_index(typeid(T))) return nullptr;
    return static_cast<const T*>(rep_->detail.get());
  }

  friend std::ostream& operator<<(std::ostream& os, const Error& e);

 private:
  struct Rep {
    std::string text;
    std::vector<Error> causes;
    const void* identity = nullptr;  // non-null for sentinels
    std::shared_ptr<const void> detail;
    std::type_index detail_type = std::type_index(typeid(void));
  };
  Error() = default;
  std::shared_ptr<const Rep> rep_;
};

// Reports whether `target` (a sentinel) is `err` or anywhere in its chain of causes.
bool Is(const Error& err, const Error& target);

// The first detail of type T found in `err`'s chain (depth first, like Go's errors.As), or null.
template <typename T>
const T* As(const Error& err) {
  if (const T* d = err.Detail<T>()) return d;
  for (const auto& c : err.Causes()) {
    if (const T* d = As<T>(c)) return d;
  }
  return nullptr;
}

// Go's errors.Join: the texts joined by newlines; every error stays testable.
Error Join(std::vector<Error> errs);

}  // namespace vostrel
