// In-process requests of the launch ledger and of rejected-row review (never written as JSON).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "domain/types.hpp"

namespace cvx::domain {

// A rejected-row query; empty fields do not filter.
struct RejectedRowFilter {
  std::string TableName;
  std::string Category;
  RejectedRowStatus Status;
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;
};

// The outcome of one replayed row.
struct RejectedRowReplayResult {
  std::string ID;
  bool Replayed = false;
  std::string Category;
  std::string Column;
  std::string Error;
  std::string Recommendation;
};

// A consumed preflight authorization.
struct JobLaunchAuthorization {
  std::string TokenDigest;
  std::string PlanHash;
  std::string ModelID;
  std::int64_t ModelVersion = 0;
  std::int64_t SourceConnectionRevision = 0;
  std::int64_t TargetConnectionRevision = 0;
  Instant IssuedAt{};
  Instant ExpiresAt{};
  RawJson PlanJSON;
};

// A request to launch a job: by preflight token and plan hash, or, for launches that the backend
// makes itself, with an internal authorization. ScheduleID and OccurrenceUTC name a schedule's occurrence.
struct JobLaunchRequest {
  std::string ModelID;
  std::int64_t ModelVersion = 0;
  std::string PreflightToken;
  std::string PlanHash;
  std::string LaunchRequestID;
  std::string ParentJobID;
  std::string ScheduleID;
  std::optional<Instant> OccurrenceUTC;
  domain::TriggeredBy TriggeredBy;
  std::optional<JobLaunchAuthorization> InternalAuthorization;
};

// A retry of some tables of a finished job.
struct RetryLaunchRequest {
  std::string ParentJobID;
  std::string RetryRequestID;
  std::vector<std::string> TableNames;
  // Tables whose committed rows the user chose to have emptied before they are loaded again.
  std::vector<std::string> EmptyTables;
};

}  // namespace cvx::domain
