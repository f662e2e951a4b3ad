// The column tests and the texts the literal writers share.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "convert/type_converter.hpp"

namespace cvx::convert {

using driver::ColumnInfo;

// s is one of the texts of list.
inline bool any_of(std::string_view s, std::initializer_list<std::string_view> list) {
  for (auto x : list)
    if (s == x) return true;
  return false;
}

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

// A date-time type's name without its arguments, the time zone spelt out as PostgreSQL's short names:
// "timestamp(6) with time zone" gives timestamptz, "time without time zone" time.
std::string temporalBaseName(std::string_view lower_type);
// The precision written in the type text ("(6)"), when there is one.
std::optional<int> typePrecision(std::string_view lower_type);
// The rule of shouldTreatBytesAsBinary on the column facts it reads.
bool bytesAsBinary(std::string_view bytes, bool binary_type, bool memo_name);

// Texts of the shared forms.
std::string dateText(const WallTime& t);
std::string clockText(const WallTime& t, int digits);
// "+hh:mm", or "+hh:mm:ss" when the offset has seconds.
std::string offsetText(int offset_seconds);
// The same instant at offset 0 when the offset has seconds the engine cannot read; otherwise t.
WallTime offsetReadable(const WallTime& t, bool seconds_allowed);
// Shortest round-trip digits in exponent form: 1.7976931348623157E308, 1E-100.
std::string exponentFloatText(Numeric v);
// Shortest digits that read back as the same value at its own width, without exponent; NaN, +Inf, -Inf.
std::string plainNumericText(Numeric v);

}  // namespace cvx::convert
