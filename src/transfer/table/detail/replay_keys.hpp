// Whether a refused row's primary key can be read back from the source to replay the row: only exact
// values (integers, decimal numbers, short displayable one-line texts) can be matched again.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "driver/driver.hpp"
#include "sql/value.hpp"

namespace cvx::transfer {

// At least one primary-key column, and for every one an exact value in the raw key map.
bool isReplayableKey(std::span<const driver::ColumnInfo> columns, const std::map<std::string, sql::Value>& key);

// Integers of any width, decimal numbers, texts that pass isExactKeyText and bytes that are displayable
// text passing it; never null, floats, booleans or times.
bool isExactKeyValue(const sql::Value& value);

// At most 200 code points, displayable, and no tab, line feed or carriage return.
bool isExactKeyText(std::string_view text);

}  // namespace cvx::transfer
