// Exact decimal destination columns: a value with more digits than the column keeps, before or after the
// point, is refused before its batch is written instead of being rounded by the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "ddl/ddl.hpp"
#include "driver/driver.hpp"
#include "sql/value.hpp"
#include "transfer/table/records.hpp"

namespace cvx::transfer {

// One exact decimal column of the destination row and the digits it keeps.
struct decimalBound {
  std::size_t column = 0;  // position in the destination row
  int precision = 0;
  int scale = 0;
  // A SQLite NUMERIC column: it keeps a decimal text exactly only as a 64-bit integer or within the 15
  // significant digits of a double; the declared digits bound nothing.
  bool sqliteNumeric = false;
};

// Precision and scale of a DECIMAL(p,s) / NUMERIC(p,s) / NUMBER(p,s) type text (NUMERIC(p) has scale 0);
// nothing for any other type, an unbounded NUMERIC or a malformed one.
std::optional<decimalBound> parseDecimalType(std::string_view type);

// The bounded exact decimal columns among `columns` as `gen` types them in the CREATE TABLE.
// On SQLite, every NUMERIC column, bounded by what SQLite keeps exactly.
std::vector<decimalBound> decimalBounds(const ddl::DDLGenerator& gen, std::string_view sgbd,
                                        std::span<const driver::ColumnInfo> columns);

// The exact decimal columns among `row` (the destination row's columns) as an existing destination table
// declares them in `existing` (read from its catalogue), matched by name.
std::vector<decimalBound> existingDecimalBounds(std::string_view sgbd, std::span<const driver::ColumnInfo> row,
                                                std::span<const driver::ColumnInfo> existing);

// Digits of a value's decimal form: before the point (leading zeros aside) and after it (trailing zeros
// aside). Nothing for a value that is not a number (NULL, texts that do not read as one, bytes...).
struct decimalDigits {
  int integer = 0;
  int fraction = 0;
};
std::optional<decimalDigits> countDecimalDigits(const sql::Value& value);

// The first value of the row that its column cannot keep without rounding or overflow, as the row's
// refusal: "valeur hors limites pour la colonne '<name>' : ..."; nothing when every value fits. No
// allocation when the row fits.
std::optional<Error> decimalMisfit(std::span<const decimalBound> bounds, std::span<const std::string> names,
                                   std::span<const sql::Value> row);

}  // namespace cvx::transfer
