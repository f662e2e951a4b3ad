// Instants written as RFC 3339 text, for tests that set clocks and deadlines.
#pragma once

#include "base/time.hpp"

namespace cvx::testing {

// The instant `rfc3339` names; the text must be valid.
inline Instant at(const char* rfc3339) { return parse_rfc3339(rfc3339).value(); }

}  // namespace cvx::testing
