// The shared literal writer that each dialect's writer builds on, and the column tests it uses.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "convert/type_converter.hpp"

namespace cvx::convert {

using driver::ColumnInfo;

bool isColumnTextual(const ColumnInfo& col);
bool isColumnBinary(const ColumnInfo& col);
bool isColumnNumeric(const ColumnInfo& col);
bool isColumnTemporal(const ColumnInfo& col);
bool isTimeOfDayType(std::string_view lower_type);
// The destination type stores bytes: bytea, the BLOB family (not Firebird's text BLOB), BINARY, VARBINARY,
// IMAGE, RAW.
bool isBinaryDestination(const ColumnInfo& col);
// BIT(n) with n above 1: an integer of n bits, not a boolean.
bool isWideBitColumn(const ColumnInfo& col);
// A boolean column of the adapters' rule, wide BIT columns excepted.
bool isBooleanColumn(const ColumnInfo& col);
// A numeric destination for an exact decimal: the numeric column types and the engines' other number types.
bool isNumericDestination(const ColumnInfo& col);
// Bytes that must be written as a binary literal rather than as text.
bool shouldTreatBytesAsBinary(std::string_view bytes, const ColumnInfo& col);
std::optional<bool> coerceToBoolean(const sql::Value& v);
// "12,50" as 12.50: one comma between digits and no point is a decimal comma.
std::optional<std::string> decimalCommaLiteral(std::string_view text);

// How a date-time literal is written: fraction digits, and whether the value's offset is written.
struct TimeFormat {
  int digits = 3;
  bool offset = false;
};

class baseConverter : public TypeConverter {
 public:
  std::string BoolToSQL(bool v) const override;
  std::string DateTimeToSQL(const sql::Value& v) const override;
  std::string DateToSQL(const sql::Value& v) const override;
  std::string NullToSQL() const override;
  std::string NumericToSQL(Numeric v) const override;
  std::string StringToSQL(std::string_view text) const override;
  std::string TimeToSQL(const sql::Value& v) const override;
  std::string ValueToSQL(const sql::Value& v, const ColumnInfo& col) const override { return valueToSQL(v, col); }
  // Binds nothing: only dialects that refuse some literals override it.
  std::string ValueToSQLOrBind(const sql::Value& v, const ColumnInfo& col, std::vector<sql::Arg>&) const override {
    return ValueToSQL(v, col);
  }

 protected:
  // Bytes in the engine's hexadecimal notation, every byte kept.
  virtual std::string binaryLiteral(std::string_view bytes) const;
  // NaN and the infinities, which no dialect takes as a bare word: a quoted text a typed column refuses.
  virtual std::string nonFiniteLiteral(double v) const;
  // Float digits: the plain form by default.
  virtual std::string floatLiteral(Numeric v) const { return NumericToSQL(v); }
  // Fraction digits of a date-time type written without a precision (the base name, lower case).
  virtual int defaultFractionDigits(std::string_view base_type) const;
  // Whether the engine reads an offset with seconds (+00:09:21); otherwise such values are written in UTC.
  virtual bool offsetSecondsAllowed() const { return true; }
  TimeFormat timeFormat(const ColumnInfo& col) const;
  virtual std::string dateLiteral(const WallTime& t) const;
  virtual std::string dateTimeLiteral(const WallTime& t, TimeFormat f) const;
  virtual std::string timeLiteral(const WallTime& t, TimeFormat f) const;

  // The rules shared by every dialect.
  std::string valueToSQL(const sql::Value& v, const ColumnInfo& col) const;
  std::string timeValueToSQL(const WallTime& t, const ColumnInfo& col) const;
  // BoolToSQL of the coerced value when the column holds booleans and the value coerces.
  std::optional<std::string> booleanColumnLiteral(const sql::Value& v, const ColumnInfo& col) const;
  // A number's text: bare when it is a plain number (a decimal comma becomes a point), NULL when empty,
  // otherwise a quoted text literal the destination's typing rejects.
  std::string numericTextLiteral(std::string_view text) const;
};

// Texts of the shared forms.
std::string dateText(const WallTime& t);
std::string clockText(const WallTime& t, int digits);
// "+hh:mm", or "+hh:mm:ss" when the offset has seconds.
std::string offsetText(int offset_seconds);
// The same instant at offset 0 when the offset has seconds the engine cannot read; otherwise t.
WallTime offsetReadable(const WallTime& t, bool seconds_allowed);
// Shortest round-trip digits in exponent form: 1.7976931348623157E308, 1E-100.
std::string exponentFloatText(Numeric v);

}  // namespace cvx::convert
