// GoogleTest helpers for Result and Error: one assertion or matcher instead of a check of has_value()
// followed by checks of the value or of the error's text.
//
//   CVX_ASSERT_OK(db->ping(ctx));                       // stops the test, printing the error, when it failed
//   EXPECT_THAT(parse("1"), IsOkAndHolds(1));
//   EXPECT_THAT(open(""), ErrorText("empty path"));     // a Result that failed, or an Error: the whole text
//   EXPECT_THAT(open(""), HasErrorText("empty"));       // a part of the text, or a string matcher
//   EXPECT_THAT(find(ctx, "x"), ErrorIs(ErrNotFound));   // cvx::is through any wrapping
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.hpp"

namespace cvx {

inline void PrintTo(const Error& e, std::ostream* os) { *os << "error " << ::testing::PrintToString(e.text()); }

template <class T>
void PrintTo(const Result<T>& r, std::ostream* os) {
  if (!r) {
    PrintTo(r.error(), os);
  } else if constexpr (std::is_void_v<T>) {
    *os << "ok";
  } else {
    *os << "ok holding " << ::testing::PrintToString(*r);
  }
}

namespace testing_detail {
template <class T>
const Error* error_of(const Result<T>& r) {
  return r ? nullptr : &r.error();
}
inline const Error* error_of(const Error& e) { return &e; }

// A text stands for the matcher of texts that contain it; a matcher stands for itself.
template <class M>
::testing::Matcher<const std::string&> part_or_matcher(const M& m) {
  if constexpr (std::is_convertible_v<const M&, std::string_view>) {
    return ::testing::HasSubstr(std::string(std::string_view(m)));
  } else {
    return ::testing::MatcherCast<const std::string&>(m);
  }
}
}  // namespace testing_detail

// A Result that holds a value matching `inner` (a value or a matcher).
MATCHER_P(IsOkAndHolds, inner,
          negation ? "failed or holds a value that does not match" : "is ok and holds a matching value") {
  if (!arg) {
    *result_listener << "which failed with " << ::testing::PrintToString(arg.error().text());
    return false;
  }
  return ::testing::ExplainMatchResult(inner, *arg, result_listener);
}

// A failed Result, or an Error, whose text matches `inner` (a text or a string matcher).
MATCHER_P(ErrorText, inner,
          negation ? "is ok or has an error text that does not match" : "failed with a matching text") {
  const Error* e = testing_detail::error_of(arg);
  if (!e) {
    *result_listener << "which is ok";
    return false;
  }
  return ::testing::ExplainMatchResult(::testing::MatcherCast<const std::string&>(inner), e->text(), result_listener);
}

// A failed Result, or an Error, whose text contains `inner` (a text) or matches it (a string matcher).
MATCHER_P(HasErrorText, inner,
          negation ? "is ok or has an error text that does not match" : "failed with a matching text") {
  const Error* e = testing_detail::error_of(arg);
  if (!e) {
    *result_listener << "which is ok";
    return false;
  }
  *result_listener << "whose text is " << ::testing::PrintToString(e->text());
  return testing_detail::part_or_matcher(inner).Matches(e->text());
}

// A failed Result, or an Error, that is `target` or wraps it (cvx::is).
MATCHER_P(ErrorIs, target,
          negation ? "is ok or does not wrap the error" : "failed with an error that is or wraps the error") {
  const Error* e = testing_detail::error_of(arg);
  if (!e) {
    *result_listener << "which is ok";
    return false;
  }
  *result_listener << "whose text is " << ::testing::PrintToString(e->text());
  return is(*e, target);
}

}  // namespace cvx

// Stops the test when the Result-returning expression failed, printing the expression and its error; more
// text may follow with <<.
#define CVX_ASSERT_OK(expr) CVX_CHECK_OK_(expr, FAIL())

// Like CVX_ASSERT_OK, but the test goes on.
#define CVX_EXPECT_OK(expr) CVX_CHECK_OK_(expr, ADD_FAILURE())

// The check under both: `report` streams the failure; the switch keeps an else written after the macro with
// the caller's own if.
#define CVX_CHECK_OK_(expr, report)                                    \
  switch (0)                                                           \
  case 0:                                                              \
  default:                                                             \
    if (const auto& cvx_check_ok_ = (expr); cvx_check_ok_.has_value()) \
      ;                                                                \
    else report << #expr << " failed: " << cvx_check_ok_.error().text()
