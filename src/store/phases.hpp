// Per job and table, the milliseconds a transfer spent reading, converting and writing (job_table_phases,
// created here).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "domain/job.hpp"
#include "store/store.hpp"

namespace cvx::store {

class PhaseRepository {
 public:
  explicit PhaseRepository(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  // Inserts or overwrites the table's phases, only while the job carries the claim's owner and fence
  // (else ErrJobExecutionLeaseLost and nothing changes).
  Result<void> ReplaceForTable(const Context& ctx, const std::string& jobID, const std::string& tableName,
                               const domain::TablePhases& phases, const domain::ExecutionClaim& claim);
  // The job's phases keyed by table name (empty when none).
  Result<std::map<std::string, domain::TablePhases>> ListByJob(const Context& ctx, const std::string& jobID);

 private:
  std::shared_ptr<Store> store_;
};

// Creates job_table_phases: "table phases: create table: %w" on failure.
Result<std::unique_ptr<PhaseRepository>> NewPhaseRepository(std::shared_ptr<Store> store);

}  // namespace cvx::store
