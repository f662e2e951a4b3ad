// Helpers shared by the namespace resolver tests.
#pragma once

#include <string>

#include "namespace/resolver.hpp"

namespace cvx::testing {

// A resolution in one line: the error's text, or the destination's name and what holds for it.
inline std::string outcome(const Result<ns::ResolveResult>& r) {
  if (!r) return r.error().text();
  auto v = r->Destination.View().value();
  return v.DisplayName + (r->Exists ? " exists" : " missing") + (r->CanUse ? " usable" : "");
}

}  // namespace cvx::testing
