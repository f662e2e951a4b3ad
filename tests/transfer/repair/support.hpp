// Helpers shared by the repair tests.
#pragma once

#include <cstdint>

#include "sql/errors.hpp"

namespace cvx::transfer::testing {

// The error a MySQL server reports with `number` and `message`.
inline Error ServerError(std::int64_t number, const char* message) {
  return sql::engine_error({.engine = "mysql", .message = message, .number = number});
}

}  // namespace cvx::transfer::testing
