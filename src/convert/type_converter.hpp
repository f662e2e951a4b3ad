// SQL literals per destination dialect: every value the table pipeline does not bind becomes a literal
// the destination accepts with the value's meaning.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "convert/literal_plan.hpp"
#include "driver/driver.hpp"
#include "sql/value.hpp"

namespace cvx::convert {

// The values NumericToSQL writes: signed and unsigned integers, 32- and 64-bit floats.
using Numeric = std::variant<std::int64_t, std::uint64_t, float, double>;

// Writes values as SQL literals for one dialect. No operation fails; every one returns a literal.
// Writers hold no state and may serve any number of tasks at once.
class TypeConverter {
 public:
  virtual ~TypeConverter() = default;
  virtual std::string BoolToSQL(bool v) const = 0;
  // A date-time value as date and time with milliseconds; any other value gives NULL.
  virtual std::string DateTimeToSQL(const sql::Value& v) const = 0;
  // A date-time value as its date; any other value gives NULL.
  virtual std::string DateToSQL(const sql::Value& v) const = 0;
  virtual std::string NullToSQL() const = 0;
  virtual std::string NumericToSQL(Numeric v) const = 0;
  virtual std::string StringToSQL(std::string_view text) const = 0;
  // A date-time value as its time of day with milliseconds; any other value gives NULL.
  virtual std::string TimeToSQL(const sql::Value& v) const = 0;
  // The literal of a value for the destination column it belongs to.
  virtual std::string ValueToSQL(const sql::Value& v, const driver::ColumnInfo& col) const = 0;
  // ValueToSQL for a statement that carries parameters. Where the dialect cannot take the value as a
  // literal (Firebird: a text over 16383 characters or 65535 bytes, bytes over 65535, a double into a
  // number column), the value to bind (the cleaned text, the bytes, the double) is appended to `bound`
  // and the placeholder "?" is returned. Other dialects return ValueToSQL and bind nothing.
  virtual std::string ValueToSQLOrBind(const sql::Value& v, const driver::ColumnInfo& col,
                                       std::vector<sql::Arg>& bound) const = 0;
  // The literal writer compiled for a table's columns, in write order; ValueToSQL is its one-column case.
  virtual std::shared_ptr<const LiteralPlan> Plan(std::span<const driver::ColumnInfo> columns) const = 0;
};

// The writer for an engine type: postgresql, neon, supabase, sqlserver, oracle, hfsql, firebird, sqlite;
// the MySQL writer for mysql, mariadb and any other text.
std::unique_ptr<TypeConverter> NewTypeConverter(std::string_view engine_type);

// An optional sign, ASCII digits with at most one point, at least one digit; no exponent, no blanks.
bool isValidNumericLiteral(std::string_view text);

// Reads a date, time or date-time text (RFC 3339, "YYYY-MM-DD hh:mm:ss[.f]", "YYYY-MM-DD",
// "hh:mm:ss[.f]"); an offset is kept only when the text gives one. Time-only texts fall on 0000-01-01.
Result<WallTime> parseDateString(std::string_view text);

}  // namespace cvx::convert
