// The table preview's query: one bounded SELECT in the engine's dialect, optionally restricted to the rows
// where one column equals a value.
#pragma once

#include <string>
#include <string_view>

#include "domain/types.hpp"
#include "driver/driver.hpp"

namespace cvx::api {

inline constexpr int kPreviewDefaultLimit = 5;
inline constexpr int kPreviewMaxLimit = 50;
inline constexpr std::size_t kPreviewFilterMaxBytes = 256;

// The type text ("<GoType> <DataType>", lower-cased) names a numeric type.
bool isNumericPreviewType(std::string_view type);

// The filter value as an SQL literal for the engine: bare when the column is numeric and the value is
// numeric text, else a quoted text literal.
std::string previewFilterLiteral(const domain::SGBDType& engine, std::string_view value,
                                 const driver::ColumnInfo& column);

// The preview SELECT of `table` (quoted by the adapter) in the adapter's dialect; with a filter when
// `filterColumn` is given (its name as the table's structure gives it).
std::string buildPreviewQueryWithFilter(const driver::Driver& d, std::string_view table, int limit,
                                        const driver::ColumnInfo* filterColumn, std::string_view filterValue);
// The same in Firebird's dialect (ROWS n).
std::string buildFirebirdPreviewQuery(const driver::Driver& d, std::string_view table, int limit,
                                      const driver::ColumnInfo* filterColumn, std::string_view filterValue);

}  // namespace cvx::api
