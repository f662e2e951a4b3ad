// The per-start API token and the port file through which the desktop program learns the backend's port
// and that token.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace cvx::app {

// A new API token: 32 random bytes as 64 lower-case hexadecimal digits.
std::string NewAPIToken();

// Writes two lines, the port then the token, under a temporary name beside `path` (mode 0600), then renames
// it over `path`: a reader sees the earlier file, none, or the whole new one, never a part.
Result<void> WritePortFile(const std::string& path, int port, std::string_view token);

// Removes the file; one already missing is not an error.
Result<void> RemovePortFile(const std::string& path);

}  // namespace cvx::app
