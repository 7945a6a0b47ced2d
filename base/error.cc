/*
 * Builds each error as a shared representation that is read-only once stored. The factories copy a
 * fresh one, change the copy and swap it in, so errors already handed out never change.
 */
#include "base/error.h"

#include <ostream>

namespace vostrel {

Error::Error(std::string text) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep_ = std::move(rep);
}

Error Error::Sentinel(std::string text) {
  Error e(std::move(text));
  auto rep = std::make_shared<Rep>(*e.rep_);
  // The representation's own address serves as identity, so two sentinels with equal text stay
  // distinct.
  rep->identity = rep.get();
  e.rep_ = std::move(rep);
  return e;
}

Error Error::Wrapping(std::string text, std::vector<Error> causes) {
  Error e(std::move(text));
  auto rep = std::make_shared<Rep>(*e.rep_);
  rep->causes = std::move(causes);
  e.rep_ = std::move(rep);
  return e;
}

bool Error::SameAs(const Error& target) const {
  // Copies share one representation, so even an error without an identity matches its own copies.
  if (rep_ == target.rep_) return true;
  return rep_->identity != nullptr && rep_->identity == target.rep_->identity;
}

std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.Text(); }

bool Is(const Error& err, const Error& target) {
  if (err.SameAs(target)) return true;
  for (const auto& c : err.Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

Error Join(std::vector<Error> errs) {
  std::string text;
  // The text is assembled before `errs` is moved into the causes.
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) text += '\n';
    text += errs[i].Text();
  }
  return Error::Wrapping(std::move(text), std::move(errs));
}

}  // namespace vostrel
