/*
 * Checks the arithmetic that decides whether a number fits its destination column. A column type's
 * text becomes a bound of precision and scale, a value becomes a count of digits before and after
 * the point, and decimalMisfit compares the two for one row and words the refusal. The parsing and
 * counting tests use nullopt for "no bound" or "no count", which is a normal answer and not a
 * failure. The refusals are compared as whole French sentences, so a change of wording has to be
 * made here as well.
 */
#include "transfer/table/detail/decimal_fit.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace cvx::transfer {
namespace {

TEST(DecimalType, PrecisionAndScaleOfExactTypesOnly) {
  struct Case {
    std::string type;
    std::optional<std::pair<int, int>> bound;
  };
  // Spaces inside the parentheses, lower case and a trailing UNSIGNED are accepted, and a missing
  // scale reads as 0. A type without parentheses, a scale above the precision, a negative scale, a
  // cut-off text and a longer word such as DECIMALX give no bound.
  for (const Case& c : std::vector<Case>{{"DECIMAL(18,4)", {{18, 4}}},
                                         {"numeric( 12 , 2 )", {{12, 2}}},
                                         {"NUMERIC(9)", {{9, 0}}},
                                         {"NUMBER(10,2)", {{10, 2}}},
                                         {"DECIMAL(65,30) UNSIGNED", {{65, 30}}},
                                         {"NUMERIC", std::nullopt},
                                         {"DOUBLE PRECISION", std::nullopt},
                                         {"DECIMAL(4,6)", std::nullopt},
                                         {"NUMBER(5,-2)", std::nullopt},
                                         {"DECIMAL(18,", std::nullopt},
                                         {"DECIMALX(5,2)", std::nullopt}}) {
    auto b = parseDecimalType(c.type);
    // ASSERT rather than EXPECT: the comparison below dereferences c.bound, which would be empty
    // if only the parser had found a bound.
    ASSERT_EQ(b.has_value(), c.bound.has_value()) << c.type;
    if (b) {
      EXPECT_EQ(std::make_pair(b->precision, b->scale), *c.bound) << c.type;
    }
  }
}

TEST(DecimalDigits, BeforeAndAfterThePointOfEveryNumberForm) {
  struct Case {
    sql::Value value;
    std::optional<std::pair<int, int>> digits;  // before, after
  };
  // Zeros that carry no value are not counted, and exponents are applied first: -12.3400 gives {2,
  // 2}, 1.5e3 is 1500 and gives {4, 0}, 12E-4 is 0.0012 and gives {0, 4}. The double 0.1 + 0.2
  // counts as 0.30000000000000004, hence 17 digits. The smallest int64 has no positive counterpart
  // in its type, so its sign cannot simply be flipped before counting.
  const std::vector<Case> cases = {
      {sql::Value(sql::Decimal{"-12.3400"}), {{2, 2}}},
      {sql::Value(sql::Decimal{"000.000"}), {{0, 0}}},
      {sql::Value(std::string(" 0.00125 ")), {{0, 5}}},
      {sql::Value(std::string("1.5e3")), {{4, 0}}},
      {sql::Value(std::string("12E-4")), {{0, 4}}},
      {sql::Value(std::string("+.5")), {{0, 1}}},
      {sql::Value(std::string("abc")), std::nullopt},
      {sql::Value(std::string("1.2.3")), std::nullopt},
      {sql::Value(std::string("")), std::nullopt},
      {sql::Value(0.1 + 0.2), {{0, 17}}},
      {sql::Value(1e-31), {{0, 31}}},
      {sql::Value(1e20), {{21, 0}}},
      {sql::Value(-88502.12), {{5, 2}}},
      {sql::Value(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
      {sql::Value(std::int64_t{-1234567890123}), {{13, 0}}},
      {sql::Value(std::numeric_limits<std::int64_t>::min()), {{19, 0}}},
      {sql::Value(std::uint64_t{0}), {{0, 0}}},
      {sql::Value(), std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto d = countDecimalDigits(cases[i].value);
    ASSERT_EQ(d.has_value(), cases[i].digits.has_value()) << "case " << i;
    if (d) {
      EXPECT_EQ(std::make_pair(d->integer, d->fraction), *cases[i].digits) << "case " << i;
    }
  }
}

TEST(DecimalMisfit, NamesTheFirstColumnThatCannotKeepItsValue) {
  // Each bound is column, precision, scale, where the column is a zero-based index into both names
  // and the row: {1, 12, 2} is "amount" as DECIMAL(12,2).
  const std::vector<decimalBound> bounds = {{1, 12, 2}, {2, 18, 4}};
  const std::vector<std::string> names = {"id", "amount", "price"};
  auto row = [](std::string amount, std::string price) {
    return std::vector<sql::Value>{sql::Value(std::int64_t{1}), sql::Value(sql::Decimal{std::move(amount)}),
                                   sql::Value(sql::Decimal{std::move(price)})};
  };
  // Both values sit exactly on the limit: 12 - 2 leaves 10 digits before the point, and 0.12340000
  // needs only 4 after it once its trailing zeros are dropped.
  EXPECT_FALSE(decimalMisfit(bounds, names, row("9999999999.99", "0.12340000")));
  auto fraction = decimalMisfit(bounds, names, row("1", "0.12345"));
  ASSERT_TRUE(fraction);
  EXPECT_EQ(fraction->text(),
            "valeur hors limites pour la colonne 'price' : 5 chiffres après la virgule, la colonne DECIMAL(18,4) en "
            "garde 4 (la valeur serait arrondie)");
  auto integer = decimalMisfit(bounds, names, row("10000000000", "1"));
  ASSERT_TRUE(integer);
  EXPECT_EQ(integer->text(),
            "valeur hors limites pour la colonne 'amount' : 11 chiffres avant la virgule, la colonne DECIMAL(12,2) en "
            "garde 10");
  // With no bounds nothing is checked, even though 1.999 would not fit DECIMAL(12,2).
  EXPECT_FALSE(decimalMisfit({}, names, row("1.999", "1")));
}

// SQLite's NUMERIC keeps a 64-bit integer or 15 significant digits; the exponent's digits are not the value's.
TEST(DecimalMisfit, SQLiteNumericRefusesOnlyWhatItWouldRound) {
  const std::vector<decimalBound> bounds{{.column = 0, .sqliteNumeric = true}};
  const std::vector<std::string> names{"total"};
  struct Case {
    std::string text;
    int refusedDigits;  // 0: kept
  };
  // A 16-digit integer passes because it fits in 64 bits, while 9223372036854775808 is one past
  // the largest int64 and is refused with its 19 digits. An exponent adds no significant digits:
  // 123456789012345e10 still has 15 and is kept, 1234567890123456e10 has 16 and is not. Text that
  // is no number is not refused here.
  for (const Case& c : std::vector<Case>{{"12345678901234567890.5", 21},
                                         {"999999999999999", 0},
                                         {"99999999999999.9", 0},
                                         {"9999999999999999.9", 17},
                                         {"1234567890123456", 0},
                                         {"-9223372036854775808", 0},
                                         {"+9223372036854775807", 0},
                                         {"9223372036854775808", 19},
                                         {"123456789012345e10", 0},
                                         {"1234567890123456e10", 16},
                                         {"1.5e+300", 0},
                                         {"0.0000000000000000001", 0},
                                         {"not a number", 0}}) {
    auto refusal = decimalMisfit(bounds, names, std::vector<sql::Value>{sql::Value(sql::Decimal{c.text})});
    if (c.refusedDigits == 0) {
      EXPECT_FALSE(refusal) << c.text;
      continue;
    }
    ASSERT_TRUE(refusal) << c.text;
    EXPECT_EQ(refusal->text(), "valeur hors limites pour la colonne 'total' : " + std::to_string(c.refusedDigits) +
                                   " chiffres significatifs, une colonne NUMERIC de SQLite n'en garde exactement que "
                                   "15 (la valeur serait arrondie)")
        << c.text;
  }
}

}  // namespace
}  // namespace cvx::transfer
