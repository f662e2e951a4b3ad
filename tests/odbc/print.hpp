// How a failed check prints a value read through ODBC: its kind and its text.
#pragma once

#include <ostream>

#include "sql/value.hpp"

namespace cvx::sql {
inline void PrintTo(const Value& v, std::ostream* os) { *os << kind_name(v) << "(" << to_string(v) << ")"; }
}  // namespace cvx::sql
