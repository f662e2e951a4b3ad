// What a job's table result produced in its destination: the destination reopened exactly as the job's sealed
// snapshot recorded it (refused when the stored result disagrees with the snapshot or the destination
// connection was edited since the launch), then its table structure or a bounded first page of its rows.
//
// Stateless: each call opens its own destination connection and closes it before returning, on every path;
// safe from any number of tasks at once.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "driver/driver.hpp"
#include "driver/open.hpp"
#include "sql/value.hpp"
#include "store/jobs.hpp"
#include "store/passwords.hpp"
#include "target/target.hpp"

namespace cvx::services {

inline constexpr int kTargetPreviewDefaultLimit = 5;
inline constexpr int kTargetPreviewMaxLimit = 100;

// Why an inspection stopped, in the order the checks run.
enum class TargetResultFault {
  JobNotFound,
  ResultNotFound,     // no such result of that job, or it names no object, or the job has no snapshot
  SnapshotInvalid,    // the sealed snapshot does not decode or names no valid destination
  ResultMismatch,     // the stored result is not an object of the snapshot's destination
  ConnectionStale,    // the destination connection is gone or was edited since the launch
  DriverUnsupported,  // no adapter for its engine
  ConnectFailed,
  SchemaUnsupported,  // the adapter cannot read a table outside its default namespace
  SchemaFailed,
  PreviewUnsupported,  // no dialect for the adapter's engine
  ResultInvalid,       // the object cannot be named in its dialect
  InvalidLimit,
  QueryFailed,
  ColumnsFailed,
  ScanFailed,
  IterationFailed,
};

// The first rows of a destination table: every value fresh per row, as the adapter scanned it.
struct TargetPreview {
  std::vector<std::string> columns;
  std::vector<std::vector<sql::Value>> rows;
};

// The dialect of a destination engine type (exact, case-sensitive); "unsupported target dialect" otherwise.
Result<target::Dialect> targetDialectForDriver(std::string_view sgbdType);

// The bounded preview query of a rendered object name for the driver's engine type.
std::string targetPreviewQuery(std::string_view sgbdType, std::string_view renderedName, int limit);

class TargetResultInspector {
 public:
  // A missing factory means driver::NewDriver.
  TargetResultInspector(std::shared_ptr<store::JobRepository> jobs,
                        std::shared_ptr<store::ConnectionRepository> connections, driver::Factory drivers);

  std::expected<driver::TableSchema, TargetResultFault> Schema(const Context& ctx, const std::string& jobID,
                                                               const std::string& resultID) const;
  // `limit`: absent when the caller's was not valid, which is reported once the destination is reopened and
  // the object named.
  std::expected<TargetPreview, TargetResultFault> Preview(const Context& ctx, const std::string& jobID,
                                                          const std::string& resultID, std::optional<int> limit) const;

 private:
  struct opened;
  std::expected<opened, TargetResultFault> open(const Context& ctx, const std::string& jobID,
                                                const std::string& resultID) const;

  std::shared_ptr<store::JobRepository> jobs_;
  std::shared_ptr<store::ConnectionRepository> connections_;
  driver::Factory drivers_;
};

}  // namespace cvx::services
