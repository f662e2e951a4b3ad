// Jobs: one run of a model, its per-table results, verifications, findings, rejected rows,
// verdict and performance insights, and the snapshots it carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "domain/model.hpp"
#include "domain/types.hpp"

namespace cvx::domain {

// Milliseconds spent reading the source, converting values and building statements, and writing.
struct TablePhases {
  std::int64_t ReadMs = 0;
  std::int64_t ConvertMs = 0;
  std::int64_t WriteMs = 0;

  Json to_json() const;
  static Result<TablePhases> from_json(const Json& j);
};

// One table of a job.
struct JobTableResult {
  std::string ID;
  std::string JobID;
  std::string TableName;  // source table name
  JobStatus Status;
  std::int64_t RowsRead = 0;
  std::int64_t RowsWritten = 0;
  std::int64_t DurationMs = 0;
  std::string ErrorMessage;  // may hold several lines
  std::string ErrorSQL;
  std::string TargetCatalog;
  std::string TargetNamespace;
  std::string TargetObject;
  std::string TargetDisplayName;
  std::optional<TablePhases> Phases;
  // What the load did to the destination table, in order: "dropped", "created", "appended".
  std::vector<std::string> DestinationActions;

  Json to_json() const;
  static Result<JobTableResult> from_json(const Json& j);
};

// The check of one table after its transfer.
struct JobTableVerification {
  std::string TableName;
  std::string Status;  // "passed" or "failed"
  std::int64_t SourceCount = 0;
  std::int64_t TargetCount = 0;
  std::int64_t Difference = 0;
  std::optional<Instant> CheckedAt;
  std::optional<bool> KeyRangeMatch;
  std::string KeyColumn;
  std::optional<std::int64_t> SourceKeyMin;
  std::optional<std::int64_t> SourceKeyMax;
  std::optional<std::int64_t> TargetKeyMin;
  std::optional<std::int64_t> TargetKeyMax;

  Json to_json() const;
  static Result<JobTableVerification> from_json(const Json& j);
};

// An anomaly or adaptation recorded for a job table.
struct JobFinding {
  std::string ID;  // random UUID in canonical text form
  std::string JobID;
  std::string TableName;
  FindingKind Kind;
  FindingSeverity Severity;
  FindingStatus Status;
  std::string Message;  // French text shown to the user
  JsonMap Details;
  Instant CreatedAt{};
  Instant UpdatedAt{};

  Json to_json() const;
  static Result<JobFinding> from_json(const Json& j);
};

// A job's verdict and the counters that justify it.
struct JobOutcome {
  OutcomeCode Code;
  std::int64_t RejectedRowsToHandle = 0;
  std::int64_t OpenFindings = 0;
  std::int64_t Adaptations = 0;
  std::int64_t FailedVerifications = 0;
  std::int64_t VerifiedTables = 0;
  std::int64_t ExcludedRows = 0;
  std::int64_t IgnoredFindings = 0;
  std::int64_t ResolvedFindings = 0;

  friend bool operator==(const JobOutcome&, const JobOutcome&) = default;

  Json to_json() const;
  static Result<JobOutcome> from_json(const Json& j);
};

// A table that took disproportionately long, with its dominant phase.
struct PerformanceInsight {
  std::string TableName;
  std::int64_t DurationMs = 0;
  std::int64_t Rows = 0;
  std::int64_t MsPerRow = 0;
  std::int64_t SharePercent = 0;
  std::int64_t ReadPercent = 0;
  std::int64_t ConvertPct = 0;
  std::int64_t WritePercent = 0;
  std::int64_t OtherPercent = 0;
  Phase Dominant;
  std::string Message;  // French

  Json to_json() const;
  static Result<PerformanceInsight> from_json(const Json& j);
};

struct TransferAuditTable {
  std::string TableName;
  bool CreateTable = false;
  bool PreserveIndexes = false;

  Json to_json() const;
  static Result<TransferAuditTable> from_json(const Json& j);
};

// The model as it was launched, kept on the job.
struct TransferAuditSnapshot {
  std::string ModelName;
  std::int64_t ModelVersion = 0;
  std::int64_t MaxConcurrency = 0;
  std::int64_t BatchSize = 0;
  std::string ActiveSchemaID;
  std::optional<Instant> ActiveSchemaUpdatedAt;
  std::optional<std::vector<TransferAuditTable>> Tables;
  std::vector<ModelForeignKey> ForeignKeys;

  Json to_json() const;
  static Result<TransferAuditSnapshot> from_json(const Json& j);
};

// The immutable execution plan that a job carries.
struct JobExecutionSnapshot {
  RawJson ResolvedDestination;  // the destination's sealed execution snapshot
  std::string DestinationPlanHash;
  std::string ResumeFingerprint;
  std::int64_t SourceConnectionRevision = 0;
  std::int64_t TargetConnectionRevision = 0;
  std::int64_t LauncherContractVersion = 0;

  Json to_json() const;
  static Result<JobExecutionSnapshot> from_json(const Json& j);
};

// The durable lease of a job's execution.
struct ExecutionClaim {
  std::string Owner;
  std::int64_t Fence = 0;
  Instant LeaseUntil{};

  Json to_json() const;
  static Result<ExecutionClaim> from_json(const Json& j);
};

// A row that the destination refused, kept for review and replay.
struct RejectedRow {
  std::string ID;
  std::string JobID;
  std::string TableName;
  std::int64_t RowNumber = 0;
  JsonMap Key;     // primary-key values
  JsonMap Values;  // the row's values
  std::string Category;
  std::string Column;          // the column at fault
  std::string Error;           // the destination's error text
  std::string Recommendation;  // French advice
  bool Replayable = false;
  RejectedRowStatus Status;
  JsonMap Override;  // values that the user corrected
  std::string ReplayError;
  Instant CreatedAt{};
  Instant UpdatedAt{};

  Json to_json() const;
  static Result<RejectedRow> from_json(const Json& j);
};

// Per-table rejected-row counters.
struct RejectedRowSummary {
  std::string TableName;
  std::int64_t Total = 0;
  std::int64_t Pending = 0;
  std::int64_t Replayed = 0;
  std::int64_t Excluded = 0;
  std::int64_t Failed = 0;
  std::int64_t Replayable = 0;
  std::int64_t ToReplay = 0;

  Json to_json() const;
  static Result<RejectedRowSummary> from_json(const Json& j);
};

// One run of a model.
struct TransferJob {
  std::string ID;
  std::string ModelID;
  JobStatus Status;
  std::optional<Instant> StartedAt;
  std::optional<Instant> CompletedAt;
  std::int64_t TotalRowsRead = 0;
  std::int64_t TotalRowsWritten = 0;
  std::int64_t DurationMs = 0;
  std::string ErrorSummary;
  domain::TriggeredBy TriggeredBy;
  std::vector<JobTableResult> TableResults;
  std::string ParentJobID;  // the job that a retry repeats
  std::optional<TransferAuditSnapshot> AuditSnapshot;
  std::vector<JobTableVerification> Verifications;
  std::int64_t TablesSucceeded = 0;
  std::int64_t TablesFailed = 0;
  std::optional<JobExecutionSnapshot> ExecutionSnapshot;
  std::int64_t RunnerContractVersion = 0;
  std::string ExecutionOwner;
  std::int64_t ExecutionFence = 0;
  std::optional<Instant> ExecutionLeaseUntil;
  std::optional<Instant> HeartbeatAt;
  domain::EffectPhase EffectPhase;
  std::string EffectMarker;
  RawJson ExecutionCheckpoint;
  std::vector<RejectedRowSummary> RejectedRowSummaries;
  std::vector<JobFinding> Findings;
  std::optional<JobOutcome> Outcome;            // filled by the job detail endpoint
  std::vector<PerformanceInsight> Performance;  // filled by the job detail endpoint

  Json to_json() const;
  static Result<TransferJob> from_json(const Json& j);
};

}  // namespace cvx::domain
