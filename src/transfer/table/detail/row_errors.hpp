// What a destination's refusal of a row means for the user: the data-quality category and column read
// from the engine's error code (its text where it gives none), the French recommendation and table summary, and the
// display form of refused values. Pure text processing; the patterns are compiled once at program start and shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "sql/value.hpp"
#include "transfer/table/records.hpp"

namespace cvx::transfer {

// The categories, in the order they are tested.
namespace RowErrorCategory {
inline constexpr std::string_view InvalidDate = "invalid_date";
inline constexpr std::string_view InvalidNumber = "invalid_number";
inline constexpr std::string_view InvalidText = "invalid_text";
inline constexpr std::string_view ValueTooLong = "value_too_long";
inline constexpr std::string_view NullNotAllowed = "null_not_allowed";
inline constexpr std::string_view DuplicateKey = "duplicate_key";
inline constexpr std::string_view MissingParent = "missing_parent";
inline constexpr std::string_view OutOfRange = "out_of_range";
inline constexpr std::string_view CheckViolation = "check_violation";
// Not a refusal: a row of a batch that failed for a passing reason through all its tries (a lock, a deadlock,
// a lost session), kept to be replayed. Never given by classifyRowError.
inline constexpr std::string_view BatchNotWritten = "batch_not_written";
inline constexpr std::string_view RowTooLarge = "row_too_large";
}  // namespace RowErrorCategory

struct RowErrorClass {
  std::string Category;    // empty: a refusal whose kind neither the code nor the text names
  std::string Column;      // empty when the error names none
  std::string Constraint;  // a check refusal's constraint, when the error names it
  std::string Recommendation;
};

// Whether the destination refused the row's values, and how: the engine's code gives the category; the
// engine's words give it only where the code is missing or names no kind (then the first category whose
// pattern occurs in the lower-cased text). The column and constraint come from the engine's own fields, else
// from the text. Nothing for an error that is not a refusal of the row. `appending`: the rows go into a table
// that already held rows, so a duplicate key is not the source's fault.
std::optional<RowErrorClass> classifyRowError(const Error& err, bool appending = false);

// The column an engine's error text names (MySQL/MariaDB, PostgreSQL, SQL Server, Oracle, Firebird and SQLite
// forms), or "".
std::string extractColumn(std::string_view text);

// The French label of a category; "autre" for any other name.
std::string_view categoryLabel(std::string_view category);

// The French recommendation for a category, placed at the column when one is known; a check refusal names
// its constraint when known, a duplicate key when appending points at the destination's row.
std::string recommendationFor(std::string_view category, std::string_view column, std::string_view constraint = "",
                              bool appending = false);

// The French paragraph that sums up a table's refused and unwritten rows.
std::string summarizeRejections(const TableResult& result);

// A value as it may be shown and stored with a refused row: texts cut to 200 code points and "…", times
// in RFC 3339 to the second ("date vide" for year 0 and before), undisplayable bytes by their size.
json::Json sanitizeRejectedValue(const sql::Value& value);

// The first `max` code points of s, and "…" when s has more.
std::string cutCodePoints(std::string_view s, std::size_t max);

// Valid UTF-8 with no control character other than tab, line feed and carriage return, and no DEL.
bool isDisplayableText(std::string_view bytes);

}  // namespace cvx::transfer
