// The execution of one launched transfer job, from its sealed snapshot to its stored results: the job runner
// calls the function this file builds on the job's own task, with a context it cancels when the user cancels
// the job or the lease is lost, and the job as read back after the claim.
//
// The job's outcome: "failed" for a failure before anything may have changed on the destination,
// "interrupted" from the first destination action on (a failed run included), otherwise "completed",
// "partial" or "failed" from the tables' counts. A cancelled job gets no status here, and the completion
// message goes out only for a run that was not cancelled.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "domain/job.hpp"
#include "domain/transfer_schema.hpp"
#include "driver/driver.hpp"
#include "jobs/runner.hpp"
#include "logging/events.hpp"
#include "store/findings.hpp"
#include "store/jobs.hpp"
#include "store/passwords.hpp"
#include "store/phases.hpp"
#include "store/rejected_rows.hpp"
#include "store/table_progress.hpp"
#include "transfer/migration/migration.hpp"

namespace cvx::jobs {

// The shared objects an execution uses; fixed when the function is built. RejectedRows, Phases and Findings
// may be absent, and so may Hub.
struct JobExecutionCollaborators {
  std::shared_ptr<store::JobRepository> Jobs;
  std::shared_ptr<store::ConnectionRepository> Connections;
  std::shared_ptr<domain::TransferSchemaRepository> TransferSchemas;
  std::shared_ptr<store::ExecutionEffectRepository> Effects;
  std::shared_ptr<logging::Broadcaster> Hub;
  std::shared_ptr<store::RejectedRowRepository> RejectedRows;
  std::shared_ptr<store::PhaseRepository> Phases;
  // Each table's destination effects and committed rows while the job runs; may be absent.
  std::shared_ptr<store::TableProgressRepository> TableProgress;
  std::shared_ptr<store::FindingRepository> Findings;

  // The adapters' factory: driver::NewDriver when empty.
  std::function<Result<std::unique_ptr<driver::Driver>>(std::string_view sgbd)> NewDriver;
  // The migration run: FullMigration::Run when empty.
  std::function<transfer::FullMigration::Outcome(const Context&, transfer::FullMigration&)> RunMigration;
};

// The runner's start function (JobStartFunc): it returns once the job's outcome is in the store, the log and
// the event stream. Nothing escapes it, an exception included.
JobStartFunc jobExecFn(JobExecutionCollaborators collaborators);

}  // namespace cvx::jobs
