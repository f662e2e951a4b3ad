/*
 * Checks that a plan compiled once for a list of columns gives the same SQL text as converting
 * each value on its own. The first test runs one set of cells through seven engines, comparing
 * appended text with ValueToSQL and the token's predicted size with the bytes written. The second
 * stops at the token and checks its kind and text before any dialect quoting is applied. Cells are
 * addressed by column position, so columns and values must stay in the same order.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "convert/literal_plan.hpp"
#include "convert/type_converter.hpp"
#include "support/values.hpp"

namespace cvx::convert {
namespace {

using driver::ColumnInfo;
using sql::Value;
using TK = LiteralToken::Kind;

using ::cvx::testing::bytes;

// Pairs a column with its value, so the index that selects the column in the plan also selects the
// value to convert.
struct Cell {
  ColumnInfo column;
  Value value;
};

// One table of many column kinds: the plan compiled for all of them writes what ValueToSQL writes one
// column at a time, and renderedSize measures what render writes.
TEST(LiteralPlan, TableAgreesWithSingleValues) {
  // The last cell starts with 3000 quotes, so escaping that doubles them makes the literal far
  // longer than its input, and a size taken from the raw text would not match.
  const std::vector<Cell> cells = {
      {{.Name = "flag", .DataType = "boolean"}, Value("Yes")},
      {{.Name = "n", .DataType = "decimal(10,2)"}, Value(" 12,50 ")},
      {{.Name = "bad", .DataType = "int"}, Value("abc'\\")},
      {{.Name = "f", .DataType = "double"}, Value(std::numeric_limits<float>::max())},
      {{.Name = "big", .DataType = "double"}, Value(1e23)},
      {{.Name = "nan", .DataType = "double"}, Value(std::numeric_limits<double>::quiet_NaN())},
      {{.Name = "d", .DataType = "date"}, Value("2024-03-01")},
      {{.Name = "z", .DataType = "datetime"}, Value("00:00:00")},
      {{.Name = "ts", .DataType = "timestamp(6) with time zone"}, Value(WallTime{2024, 3, 1, 14, 5, 9, 120, 3600})},
      {{.Name = "t", .DataType = "time(7)"}, Value(WallTime{2024, 3, 1, 14, 5, 9, 120'000'000})},
      {{.Name = "photo", .DataType = "longblob", .GoType = "[]byte"}, bytes("")},
      {{.Name = "img", .DataType = "varbinary(10)"}, bytes("\xFF\xD8\xFF\x00")},
      {{.Name = "txt", .DataType = "varchar(50)"}, bytes("caf\xE9 \x01 it's \\ {")},
      {{.Name = "rtf", .DataType = "text"}, Value("{\\rtf1 Bonjour \\'e9t\\'e9}")},
      {{.Name = "any", .DataType = "nvarchar(20)"}, Value(sql::Decimal{"0.10"})},
      {{.Name = "u", .DataType = ""}, Value(std::uint64_t{18446744073709551615ull})},
      {{.Name = "nul", .DataType = "int"}, Value()},
      {{.Name = "long", .DataType = "clob"}, Value(std::string(3000, '\'') + std::string(3000, 'x'))},
  };
  // Built in cell order, because the plan identifies a column only by its position here.
  std::vector<ColumnInfo> columns;
  for (const auto& c : cells) columns.push_back(c.column);
  for (std::string engine : {"postgresql", "mysql", "sqlserver", "oracle", "firebird", "sqlite", "hfsql"}) {
    auto w = NewTypeConverter(engine);
    auto plan = w->Plan(columns);
    for (size_t i = 0; i < cells.size(); ++i) {
      // Declared anew for each cell, since the size check below needs the length of this one
      // literal and not a running total.
      std::string got;
      plan->append(i, cells[i].value, got);
      EXPECT_EQ(got, w->ValueToSQL(cells[i].value, cells[i].column)) << engine << " column " << i;
      LiteralToken t;
      plan->token(i, cells[i].value, t);
      EXPECT_EQ(plan->renderedSize(t), got.size()) << engine << " column " << i;
    }
  }
}

// The token is what a COPY field is made from: its kind and text, not the dialect's literal.
TEST(LiteralPlan, PostgresTokens) {
  struct Case {
    ColumnInfo column;
    Value value;
    TK kind;
    std::string text;
  };
  // Token text is already cleaned but not yet escaped: the 0x01 is gone while the single backslash
  // remains. A decimal comma becomes a point and gives Bare, whereas 1e3 in a numeric column stays
  // Text.
  const Case cases[] = {
      {{.DataType = "int"}, Value(), TK::Null, ""},
      {{.DataType = "boolean"}, Value("no"), TK::Bare, "FALSE"},
      {{.DataType = "numeric"}, Value("12,5"), TK::Bare, "12.5"},
      {{.DataType = "numeric"}, Value("1e3"), TK::Text, "1e3"},
      {{.DataType = "double precision"}, Value(-std::numeric_limits<double>::infinity()), TK::Quoted, "-Infinity"},
      {{.DataType = "date"}, Value(WallTime{2024, 3, 1, 0, 0, 0, 0}), TK::Quoted, "2024-03-01"},
      {{.DataType = "text"}, Value("a\tb\\c\x01"), TK::Text, "a\tb\\c"},
      {{.DataType = "text"}, bytes("\xE9t\xE9"), TK::Text, "\xC3\xA9t\xC3\xA9"},
      {{.DataType = "bytea"}, bytes(std::string("\0\x01", 2)), TK::Hex, std::string("\0\x01", 2)},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Each plan covers a single column, which is why the token below is requested at position 0
    // whatever the case number.
    LiteralPlan plan(Dialect::PostgreSQL, std::span(&cases[i].column, 1));
    LiteralToken t;
    plan.token(0, cases[i].value, t);
    EXPECT_EQ(t.kind, cases[i].kind) << "case " << i;
    EXPECT_EQ(std::string(t.text), cases[i].text) << "case " << i;
  }
}

}  // namespace
}  // namespace cvx::convert
