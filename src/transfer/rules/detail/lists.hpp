// Helpers the index hints and the column transformations share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.hpp"

namespace cvx::transfer {

// The list, or an empty one when it is absent.
template <class T>
const std::vector<T>& ListOf(const std::optional<std::vector<T>>& l) {
  static const std::vector<T> empty;
  return l ? *l : empty;
}

// s without leading and trailing white space.
inline std::string Trimmed(std::string_view s) { return std::string(unicode::trim_space(s)); }

}  // namespace cvx::transfer
