// What a job's table result produced in its destination: the destination reopened exactly as the job's
// sealed snapshot recorded it (refused when the stored result disagrees with the snapshot or the destination
// connection was edited since the launch), then its table structure or a bounded first page of its rows.
//
// Stateless; each request opens its own destination connection and closes it once its answer is built.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "domain/job.hpp"
#include "driver/driver.hpp"
#include "driver/open.hpp"
#include "http/message.hpp"
#include "sql/value.hpp"
#include "store/jobs.hpp"
#include "store/passwords.hpp"
#include "target/target.hpp"

namespace cvx::api {

inline constexpr int kTargetPreviewDefaultLimit = 5;
inline constexpr int kTargetPreviewMaxLimit = 100;

// The dialect of a destination engine type (exact, case-sensitive); "unsupported target dialect" otherwise.
Result<target::Dialect> targetDialectForDriver(std::string_view sgbdType);

// The bounded preview query of a rendered object name for the driver's engine type.
std::string targetPreviewQuery(std::string_view sgbdType, std::string_view renderedName, int limit);

// A scanned value as the preview writes it: byte strings as standard Base64, times as RFC 3339, decimals as
// their text; a float that is not finite stays a float (the writer gives it as text).
json::Json targetPreviewValue(const sql::Value& value);

// One preview row: column name -> value, keys in byte order, a repeated name keeping the later value.
json::Json targetPreviewRow(const std::vector<std::string>& columns, const std::vector<sql::Value>& values);

// A destination reopened for one table result.
struct openedTargetResult {
  std::unique_ptr<driver::Driver> driver;  // connected
  target::ObjectRef object;
  domain::JobTableResult result;
};

// Reopens the destination of the job "id"'s table result "resultID". False when it failed: `answer` then
// holds the error answer. A missing factory means driver::NewDriver.
bool openTargetResult(http::Response& answer, const http::Request& r, store::JobRepository& jobs,
                      store::ConnectionRepository& connections, const driver::Factory& factory, openedTargetResult& out);

}  // namespace cvx::api
