// GoogleTest helpers for Result and Error: one assertion or matcher instead of a check of has_value()
// followed by checks of the value or of the error's text.
//
//   CVX_ASSERT_OK(db->ping(ctx));                       // stops the test, printing the error, when it failed
//   EXPECT_THAT(parse("1"), IsOkAndHolds(1));
//   EXPECT_THAT(open(""), ErrorText(HasSubstr("empty")));  // a Result that failed, or an Error
//   EXPECT_THAT(find(ctx, "x"), ErrorIs(ErrNotFound));   // cvx::is through any wrapping
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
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

// Stops the test when the Result-returning expression failed, printing the expression and its error.
#define CVX_ASSERT_OK(expr)                                                                           \
  do {                                                                                                \
    const auto& cvx_assert_ok_ = (expr);                                                              \
    ASSERT_TRUE(cvx_assert_ok_.has_value()) << #expr << " failed: " << cvx_assert_ok_.error().text(); \
  } while (0)

// Like CVX_ASSERT_OK, but the test goes on.
#define CVX_EXPECT_OK(expr)                                                                           \
  do {                                                                                                \
    const auto& cvx_expect_ok_ = (expr);                                                              \
    EXPECT_TRUE(cvx_expect_ok_.has_value()) << #expr << " failed: " << cvx_expect_ok_.error().text(); \
  } while (0)
