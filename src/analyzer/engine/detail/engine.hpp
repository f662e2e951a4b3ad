// Helpers shared by the engine's source files.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "analyzer/schema/schema.hpp"

namespace cvx::analyzer::engine {

// Equal for two texts exactly when they are equal under simple case folding.
std::string fold_key(std::string_view s);

// The score of a table whose incompatibilities (n) and implicit links (k) are already counted.
schema::TableScore score_counted(const schema::HfsqlTable& table, std::size_t n, std::size_t k);

}  // namespace cvx::analyzer::engine
