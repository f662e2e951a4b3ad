// Records built by the domain tests.
#pragma once

#include <string>
#include <utility>

#include "domain/job.hpp"

namespace cvx::testing {

// A finding on `table` with that severity, status and message.
inline domain::JobFinding finding(std::string table, std::string severity, std::string status,
                                  std::string message = "m") {
  domain::JobFinding f;
  f.TableName = std::move(table);
  f.Severity = std::move(severity);
  f.Status = std::move(status);
  f.Message = std::move(message);
  return f;
}

}  // namespace cvx::testing
