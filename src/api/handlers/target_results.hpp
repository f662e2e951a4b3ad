// The answers of the target-result inspection (services/target_results.hpp does the reading): a preview's
// values and rows as JSON, and the inspection's bounds and query under the names the handlers know.
#pragma once

#include <string>
#include <vector>

#include "base/json.hpp"
#include "services/target_results.hpp"
#include "sql/value.hpp"

namespace cvx::api {

using services::kTargetPreviewDefaultLimit;
using services::kTargetPreviewMaxLimit;
using services::targetDialectForDriver;
using services::targetPreviewQuery;

// A scanned value as the preview writes it: byte strings as standard Base64, times as RFC 3339, decimals as
// their text; a float that is not finite stays a float (the writer gives it as text).
json::Json targetPreviewValue(const sql::Value& value);

// One preview row: column name -> value, keys in byte order, a repeated name keeping the later value.
json::Json targetPreviewRow(const std::vector<std::string>& columns, const std::vector<sql::Value>& values);

}  // namespace cvx::api
