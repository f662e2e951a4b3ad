// The store's "not found" answers, read the one way every service reads them: by their text.
#pragma once

#include <string>

#include "base/error.hpp"

namespace cvx::services::detail {

inline bool IsNotFound(const Error& err) { return err.text().find("not found") != std::string::npos; }

}  // namespace cvx::services::detail
