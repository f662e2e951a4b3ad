// Values written in short form for tests that convert, bind or compare them.
#pragma once

#include <optional>
#include <string_view>

#include "base/time.hpp"
#include "sql/value.hpp"

namespace cvx::testing {

// A binary value holding the bytes of `s`.
inline sql::Value bytes(std::string_view s) { return sql::Value(Bytes(s.begin(), s.end())); }

// A wall-clock time, with an offset in seconds when it has one.
inline WallTime wall(int y, int mo, int d, int h, int mi, int s, int ns = 0, std::optional<int> off = std::nullopt) {
  return WallTime{y, mo, d, h, mi, s, ns, off};
}

}  // namespace cvx::testing
