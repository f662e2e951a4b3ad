// What a finished migration run leaves in the store: one result row per table with its rejected rows, phase
// times and findings, then the job's totals, duration, failure summary and verifications; and the attributes
// the end-of-job log lines carry. Every write is fenced by the job's execution claim: after a take-over the
// store refuses it, and the refusal is ignored like any store error while recording.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "domain/job.hpp"
#include "logging/log.hpp"
#include "store/findings.hpp"
#include "store/jobs.hpp"
#include "store/phases.hpp"
#include "store/rejected_rows.hpp"
#include "transfer/migration/config.hpp"
#include "transfer/migration/migration.hpp"

namespace cvx::jobs {

// The repositories the results go to. Jobs is required; an absent rejected-row, phase or finding
// repository is skipped.
struct JobResultStores {
  store::JobRepository* Jobs = nullptr;
  store::RejectedRowRepository* RejectedRows = nullptr;
  store::PhaseRepository* Phases = nullptr;
  store::FindingRepository* Findings = nullptr;
};

// One table's records, as the persister stores them.
struct tableResultWrite {
  domain::JobTableResult result;
  std::vector<domain::RejectedRow> rejected;
  std::vector<domain::JobFinding> findings;
  std::optional<domain::TablePhases> phases;
};

struct RowTotals {
  std::int64_t RowsRead = 0;
  std::int64_t RowsWritten = 0;
};

// Stores every table result of the report on one persister task and waits for one outcome per table; a
// table that cannot be named or stored is logged ("failed to persist table result") and still counts in the
// totals. Writes use a context that is never cancelled.
RowTotals PersistTableResults(const transfer::MigrationReport& report, const transfer::MigrationConfig& config,
                              const std::string& jobID, const domain::ExecutionClaim& claim,
                              const logging::Logger& logger, const JobResultStores& stores);

// The records of one table result, as the job stores them; an error when its destination object cannot be
// named.
Result<tableResultWrite> TableResultWriteOf(const transfer::TableResult& table, const transfer::MigrationConfig& config,
                                            const std::string& jobID);

// The run error's text; else empty without a report or without failed tables; else "%d table(s) failed, %d
// completed", then ": " and the report's first five errors joined by "; ", then "; +%d more".
std::string transferJobFailureSummary(const transfer::MigrationReport* report, const std::optional<Error>& err);

// The job writes the final results go through (JobRepository serves, through StoreResultSnapshotWriter).
class jobResultSnapshotWriter {
 public:
  virtual ~jobResultSnapshotWriter() = default;
  virtual Result<void> UpdateResults(const Context& ctx, const std::string& jobID, std::int64_t rowsRead,
                                     std::int64_t rowsWritten, std::int64_t durationMs, const std::string& summary,
                                     const domain::ExecutionClaim& claim) = 0;
  virtual Result<void> UpdateVerification(const Context& ctx, const std::string& jobID,
                                          const std::vector<domain::JobTableVerification>& verifications,
                                          const domain::ExecutionClaim& claim) = 0;
};

class StoreResultSnapshotWriter final : public jobResultSnapshotWriter {
 public:
  explicit StoreResultSnapshotWriter(store::JobRepository& jobs) : jobs_(jobs) {}
  Result<void> UpdateResults(const Context& ctx, const std::string& jobID, std::int64_t rowsRead,
                             std::int64_t rowsWritten, std::int64_t durationMs, const std::string& summary,
                             const domain::ExecutionClaim& claim) override;
  Result<void> UpdateVerification(const Context& ctx, const std::string& jobID,
                                  const std::vector<domain::JobTableVerification>& verifications,
                                  const domain::ExecutionClaim& claim) override;

 private:
  store::JobRepository& jobs_;
};

// Totals, duration and summary, then (with a report) the verifications; errors of both writes are ignored.
void persistJobResultSnapshot(jobResultSnapshotWriter& writer, const std::string& jobID, std::int64_t rowsRead,
                              std::int64_t rowsWritten, std::int64_t durationMs, const std::string& summary,
                              const transfer::MigrationReport* report, const domain::ExecutionClaim& claim);

// The report's verifications as the job stores them, all checked at one instant; checksum_match is dropped.
std::vector<domain::JobTableVerification> jobVerificationsFromReport(const transfer::MigrationReport* report);

// The stream's completion message of a job in its final status, from the stored job.
json::Json JobCompletionEvent(const domain::TransferJob& job);

// job_id, model_id, source, target, tables, duration: the attributes of the end-of-job log lines.
std::vector<logging::Attr> transferJobTelemetryArgs(const std::string& jobID, const std::string& modelID,
                                                    const std::string& source, const std::string& target,
                                                    std::int64_t tables, std::int64_t durationMs);

}  // namespace cvx::jobs
