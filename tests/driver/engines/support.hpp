// Lookups in a read table schema shared by the adapter tests.
#pragma once

#include <string_view>

#include "driver/engines/servers.hpp"

namespace cvx::testing {

// The column or index named `name`; the column must exist, a missing index is null.
inline const driver::ColumnInfo& col(const driver::TableSchema& s, std::string_view name) {
  return column_named(s, name);
}
inline const driver::IndexInfo* idx(const driver::TableSchema& s, std::string_view name) {
  return index_named(s, name);
}

}  // namespace cvx::testing
