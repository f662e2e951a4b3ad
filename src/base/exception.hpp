// The exception being handled, told in words, for the places that catch what still escapes.
#pragma once

#include <optional>
#include <string>

namespace cvx {

// Inside a catch block: the exception's message, or its type's name when it has none; nothing when no
// exception is being handled.
std::optional<std::string> current_exception_text();

}  // namespace cvx
