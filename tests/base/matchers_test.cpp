// The test helpers of tests/support/matchers.hpp accept what they claim and explain what they reject.
#include "support/matchers.hpp"

#include <gtest/gtest-spi.h>

#include "base/format.hpp"

namespace cvx {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// ErrorIs looks for this very error, not for its text, so the tests must share this one object.
const Error ErrGone("gone");

Result<int> value(int v) { return v; }
// The %w verb wraps ErrGone: the text becomes "lookup: gone" while ErrorIs can still find the
// inner error.
Result<int> failed() { return fail(errorf("lookup: %w", ErrGone)); }
Result<void> nothing() { return {}; }

// Returns only what the matcher says about the value; whether it matched is dropped.
template <class M, class T>
std::string explain(const M& m, const T& v) {
  ::testing::StringMatchResultListener l;
  ::testing::ExplainMatchResult(m, v, &l);
  return l.str();
}

TEST(Matchers, AcceptAndExplain) {
  EXPECT_THAT(value(1), IsOkAndHolds(1));
  EXPECT_THAT(value(7), IsOkAndHolds(::testing::Gt(5)));
  EXPECT_THAT(value(1), Not(IsOkAndHolds(2)));
  EXPECT_THAT(failed(), Not(IsOkAndHolds(1)));
  EXPECT_EQ(explain(IsOkAndHolds(1), failed()), "which failed with \"lookup: gone\"");

  EXPECT_THAT(failed(), ErrorText("lookup: gone"));
  EXPECT_THAT(failed(), ErrorText(HasSubstr("gone")));
  EXPECT_THAT(failed().error(), ErrorText(HasSubstr("lookup")));
  // Every text contains the empty string, so this can only fail to match because a success has no
  // error to look at.
  EXPECT_THAT(nothing(), Not(ErrorText(HasSubstr(""))));
  EXPECT_EQ(explain(ErrorText("x"), value(1)), "which is ok");

  EXPECT_THAT(failed(), HasErrorText("gone"));  // a text is a part
  EXPECT_THAT(failed(), Not(HasErrorText("lookup: gone!")));
  EXPECT_THAT(failed(), HasErrorText(std::string("kup")));
  EXPECT_THAT(failed(), HasErrorText(::testing::StartsWith("lookup:")));
  // A matcher is applied to the whole text, so Eq("gone") rejects "lookup: gone" although the
  // plain text "gone" is accepted above.
  EXPECT_THAT(failed(), Not(HasErrorText(::testing::Eq("gone"))));
  EXPECT_THAT(failed().error(), HasErrorText("lookup"));
  EXPECT_THAT(nothing(), Not(HasErrorText("")));
  EXPECT_EQ(explain(HasErrorText("x"), failed()), "whose text is \"lookup: gone\"");

  EXPECT_THAT(failed(), ErrorIs(ErrGone));
  EXPECT_THAT(Error("gone"), Not(ErrorIs(ErrGone)));  // same text, another error
  EXPECT_THAT(value(1), Not(ErrorIs(ErrGone)));
}

// A fatal assertion returns from the function it stands in, so each one expected to fail gets its
// own void function to leave.
void assertOkOnFailure() { CVX_ASSERT_OK(failed()); }
void assertOkWithContext() { CVX_ASSERT_OK(failed()) << " for key " << 7; }

TEST(Matchers, OkAssertionsReportTheError) {
  CVX_ASSERT_OK(nothing());
  CVX_EXPECT_OK(value(3));
  // The expected string is a part of the failure message, which quotes the checked expression
  // before the error's text.
  EXPECT_FATAL_FAILURE(assertOkOnFailure(), "failed() failed: lookup: gone");
  EXPECT_NONFATAL_FAILURE(CVX_EXPECT_OK(failed()), "lookup: gone");
  EXPECT_FATAL_FAILURE(assertOkWithContext(), "failed() failed: lookup: gone for key 7");
  EXPECT_NONFATAL_FAILURE(CVX_EXPECT_OK(failed()) << "; again", "lookup: gone; again");
}

TEST(Matchers, OkAssertionsStandAsOneStatement) {
  int reached = 0;
  // No braces on purpose: a macro that expanded to a bare if would capture the else below.
  if (reached == 0) CVX_EXPECT_OK(value(1));
  else ADD_FAILURE() << "the else belongs to the outer if";
  for (int i = 0; i < 2; ++i) CVX_ASSERT_OK(nothing()) << i;
  ++reached;
  EXPECT_EQ(reached, 1);
}

}  // namespace
}  // namespace cvx
