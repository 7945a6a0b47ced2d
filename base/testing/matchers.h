#pragma once
// gmock matchers for errors, so a test states which failure it expects:
//
//   EXPECT_THAT(db->Open(...), IsError(ErrWrongPassphrase));
//   EXPECT_THAT(r, HasErrorText("store: empty passphrase"));
//   EXPECT_THAT(r, HasErrorText(::testing::StartsWith("chatapi: ")));
//   ASSERT_THAT(r, IsOk());
//
// Each takes a Result<T> (of any T) or an Error.

#include <gmock/gmock.h>

#include <ostream>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/result.h"

namespace vostrel::testkit {

namespace internal {

inline const Error* ErrorOf(const Error& e) { return &e; }
template <typename T>
const Error* ErrorOf(const Result<T>& r) {
  return r.has_value() ? nullptr : &r.error();
}

class IsErrorMatcher {
 public:
  explicit IsErrorMatcher(Error target) : target_(std::move(target)) {}

  template <typename V>
  bool MatchAndExplain(const V& v, ::testing::MatchResultListener* listener) const {
    const Error* e = ErrorOf(v);
    if (e == nullptr) {
      *listener << "which holds a value";
      return false;
    }
    *listener << "whose error is \"" << e->Text() << "\"";
    return Is(*e, target_);
  }
  void DescribeTo(std::ostream* os) const {
    *os << "is an error that is or wraps \"" << target_.Text() << "\"";
  }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "is not an error that is or wraps \"" << target_.Text() << "\"";
  }

 private:
  Error target_;
};

class HasErrorTextMatcher {
 public:
  explicit HasErrorTextMatcher(::testing::Matcher<const std::string&> text)
      : text_(std::move(text)) {}

  template <typename V>
  bool MatchAndExplain(const V& v, ::testing::MatchResultListener* listener) const {
    const Error* e = ErrorOf(v);
    if (e == nullptr) {
      *listener << "which holds a value";
      return false;
    }
    *listener << "whose error is \"" << e->Text() << "\"";
    return text_.Matches(e->Text());
  }
  void DescribeTo(std::ostream* os) const {
    *os << "is an error whose text ";
    text_.DescribeTo(os);
  }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "is a value or an error whose text ";
    text_.DescribeNegationTo(os);
  }

 private:
  ::testing::Matcher<const std::string&> text_;
};

class IsOkMatcher {
 public:
  template <typename T>
  bool MatchAndExplain(const Result<T>& r, ::testing::MatchResultListener* listener) const {
    if (r.has_value()) return true;
    *listener << "whose error is \"" << r.error().Text() << "\"";
    return false;
  }
  void DescribeTo(std::ostream* os) const { *os << "holds a value"; }
  void DescribeNegationTo(std::ostream* os) const { *os << "holds an error"; }
};

}  // namespace internal

// The error (or the Result's error) is the sentinel `target` or wraps it (Is()).
inline ::testing::PolymorphicMatcher<internal::IsErrorMatcher> IsError(const Error& target) {
  return ::testing::MakePolymorphicMatcher(internal::IsErrorMatcher(target));
}

// The error's full text matches: a string for equality, or any string matcher.
inline ::testing::PolymorphicMatcher<internal::HasErrorTextMatcher> HasErrorText(
    ::testing::Matcher<const std::string&> text) {
  return ::testing::MakePolymorphicMatcher(internal::HasErrorTextMatcher(std::move(text)));
}

// The Result holds a value; on failure the message shows the error.
inline ::testing::PolymorphicMatcher<internal::IsOkMatcher> IsOk() {
  return ::testing::MakePolymorphicMatcher(internal::IsOkMatcher());
}

}  // namespace vostrel::testkit
