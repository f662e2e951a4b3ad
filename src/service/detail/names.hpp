// Helpers the analysis and the alternatives share.
#pragma once

#include <initializer_list>
#include <string_view>

namespace cvx::service {

// v is one of names.
inline bool oneOf(std::string_view v, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (v == n) return true;
  }
  return false;
}

}  // namespace cvx::service
