// Small helpers the repositories share over texts and bound values.
#pragma once

#include <string>
#include <string_view>

#include "base/unicode.hpp"
#include "sql/value.hpp"

namespace cvx::store {

// Empty or only white space (Unicode's, as trim_space reads it).
inline bool blank(std::string_view s) { return unicode::trim_space(s).empty(); }

// NULL for an empty text, the text otherwise.
inline sql::Value textOrNull(const std::string& s) { return s.empty() ? sql::Value(nullptr) : sql::Value(s); }

}  // namespace cvx::store
