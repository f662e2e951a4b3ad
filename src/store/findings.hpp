// Job findings: anomalies and adaptations noted per table of a job, kept in job_findings (created here).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "domain/job.hpp"
#include "store/store.hpp"

namespace cvx::store {

// "finding not found"
const Error& ErrFindingNotFound();
// "finding is not open"
const Error& ErrFindingNotOpen();

class FindingRepository {
 public:
  explicit FindingRepository(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  // Replaces the table's findings (an empty list deletes them) in one transaction, written only while the
  // job carries the claim's owner and fence, else ErrJobExecutionLeaseLost and nothing changes.
  Result<void> ReplaceForTable(const Context& ctx, const std::string& jobID, const std::string& tableName,
                               const std::vector<domain::JobFinding>& findings, const domain::ExecutionClaim& claim);
  // Adds findings to the table in one transaction; an empty list touches nothing.
  Result<void> AddForTable(const Context& ctx, const std::string& jobID, const std::string& tableName,
                           const std::vector<domain::JobFinding>& findings);
  // The job's findings in insertion order.
  Result<std::vector<domain::JobFinding>> ListByJob(const Context& ctx, const std::string& jobID);
  // The finding under its own job only, else ErrFindingNotFound.
  Result<domain::JobFinding> Get(const Context& ctx, const std::string& jobID, const std::string& findingID);
  // Stores {"at": now, ...attempt} under the details' "last_attempt"; any status.
  Result<void> RecordAttempt(const Context& ctx, const std::string& jobID, const std::string& findingID,
                             const domain::JsonMap& attempt);
  // open -> resolved or ignored, with {"at": now, ...resolution} under "resolution"; the finding afterwards.
  Result<domain::JobFinding> Resolve(const Context& ctx, const std::string& jobID, const std::string& findingID,
                                     const domain::FindingStatus& status, const domain::JsonMap& resolution);

 private:
  std::shared_ptr<Store> store_;
};

// Creates job_findings and its index: "findings: create table: %w" on failure.
Result<std::unique_ptr<FindingRepository>> NewFindingRepository(std::shared_ptr<Store> store);

}  // namespace cvx::store
