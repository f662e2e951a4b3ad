// The job endpoints: the recent jobs, a launch from a destination preflight (recorded with its dispatch row,
// never started here), the job detail with what the review pages need, cancellation, a model's job history and
// the clearing of finished history.
//
// The record is built by NewTransferHandler and completed by its With… setters before it serves; then it keeps
// no request state and every operation may run concurrently. Store calls take the request's context.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/handlers.hpp"
#include "api/handlers/routing.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "domain/job.hpp"
#include "domain/launch.hpp"
#include "domain/transfer_schema.hpp"
#include "driver/open.hpp"
#include "jobs/runner.hpp"
#include "logging/events.hpp"
#include "logging/log.hpp"
#include "store/findings.hpp"
#include "store/jobs.hpp"
#include "store/launches.hpp"
#include "store/models.hpp"
#include "store/passwords.hpp"
#include "store/phases.hpp"
#include "store/rejected_rows.hpp"
#include "services/routing.hpp"
#include "store/retries.hpp"

namespace cvx::api {

class RejectedRowSummarizer {
 public:
  virtual ~RejectedRowSummarizer() = default;
  virtual Result<std::vector<domain::RejectedRowSummary>> Summaries(const Context& ctx, const std::string& jobID) = 0;
};

class FindingLister {
 public:
  virtual ~FindingLister() = default;
  virtual Result<std::vector<domain::JobFinding>> ListByJob(const Context& ctx, const std::string& jobID) = 0;
};

class PhaseLister {
 public:
  virtual ~PhaseLister() = default;
  // Table name -> its phases.
  virtual Result<std::map<std::string, domain::TablePhases>> ListByJob(const Context& ctx,
                                                                       const std::string& jobID) = 0;
};

class JobLaunchAuthorizer {
 public:
  virtual ~JobLaunchAuthorizer() = default;
  virtual Result<domain::TransferJob> AuthorizeAndCreate(const Context& ctx, domain::JobLaunchRequest request) = 0;
};

class RetryLaunchAuthorizer {
 public:
  virtual ~RetryLaunchAuthorizer() = default;
  virtual Result<domain::TransferJob> AuthorizeRetry(const Context& ctx, const domain::RetryLaunchRequest& request) = 0;
};

// The store's repositories behind those interfaces.
std::shared_ptr<RejectedRowSummarizer> StoredRejectedRowSummaries(std::shared_ptr<store::RejectedRowRepository> repo);
std::shared_ptr<FindingLister> StoredFindingLister(std::shared_ptr<store::FindingRepository> repo);
std::shared_ptr<PhaseLister> StoredPhases(std::shared_ptr<store::PhaseRepository> repo);
std::shared_ptr<JobLaunchAuthorizer> StoredJobLaunches(std::shared_ptr<store::JobLaunchRepository> repo);
std::shared_ptr<RetryLaunchAuthorizer> StoredRetryLaunches(std::shared_ptr<store::RetryLaunchRepository> repo);

class TransferHandlerRecord final : public TransferHandler {
 public:
  TransferHandlerRecord(std::shared_ptr<store::JobRepository> jobs, std::shared_ptr<store::ModelRepository> models,
                        std::shared_ptr<store::ConnectionRepository> connections,
                        std::shared_ptr<jobs::JobRunner> runner, std::shared_ptr<logging::Broadcaster> hub,
                        logging::Logger logger);

  // The optional collaborators; each may stay absent.
  TransferHandlerRecord& WithDestinationRoutingService(std::shared_ptr<DestinationRoutingService> service);
  TransferHandlerRecord& WithFindings(std::shared_ptr<FindingLister> findings);
  TransferHandlerRecord& WithJobLaunchAuthorizer(std::shared_ptr<JobLaunchAuthorizer> authorizer);
  TransferHandlerRecord& WithPhases(std::shared_ptr<PhaseLister> phases);
  TransferHandlerRecord& WithRejectedRowSummaries(std::shared_ptr<RejectedRowSummarizer> summaries);
  TransferHandlerRecord& WithRetryLaunchAuthorizer(std::shared_ptr<RetryLaunchAuthorizer> authorizer);
  // The driver maker of the target-result inspection (driver::NewDriver when absent).
  TransferHandlerRecord& WithTargetDriverFactory(driver::Factory factory);
  TransferHandlerRecord& WithTransferSchemaRepository(std::shared_ptr<domain::TransferSchemaRepository> repo);

  Response ListJobs(Request& r) override;
  Response StartJob(Request& r) override;
  Response GetJob(Request& r) override;
  Response CancelJob(Request& r) override;
  Response ModelHistory(Request& r) override;
  Response ClearHistory(Request& r) override;

  // The destination table of one of the job's table results, reopened as the job's snapshot recorded it:
  // its structure, or its first rows ("limit" 1 to 100, 5 by default).
  Response TargetResultSchema(Request& r) override;
  Response TargetResultPreview(Request& r) override;
  // A child job for the unfinished tables (both retry routes), a new launch of the job's model from a fresh
  // preflight, and that preflight alone.
  Response RetryJob(Request& r) override;
  Response RetryFailed(Request& r) override;
  Response ReplayJob(Request& r) override;
  Response DryRunTransfer(Request& r) override;

 private:
  std::shared_ptr<store::JobRepository> jobs_;
  std::shared_ptr<RejectedRowSummarizer> rejectedSummaries_;
  std::shared_ptr<FindingLister> findings_;
  std::shared_ptr<PhaseLister> phases_;
  std::shared_ptr<store::ModelRepository> models_;
  std::shared_ptr<store::ConnectionRepository> connections_;
  std::shared_ptr<domain::TransferSchemaRepository> transferSchemaRepo_;
  std::shared_ptr<jobs::JobRunner> runner_;
  std::shared_ptr<logging::Broadcaster> hub_;
  logging::Logger logger_;
  std::shared_ptr<JobLaunchAuthorizer> launchAuthorizer_;
  driver::Factory targetDriverFactory_;
  std::shared_ptr<RetryLaunchAuthorizer> retryAuthorizer_;
  std::shared_ptr<DestinationRoutingService> routingService_;
};

std::shared_ptr<TransferHandlerRecord> NewTransferHandler(std::shared_ptr<store::JobRepository> jobs,
                                                          std::shared_ptr<store::ModelRepository> models,
                                                          std::shared_ptr<store::ConnectionRepository> connections,
                                                          std::shared_ptr<jobs::JobRunner> runner,
                                                          std::shared_ptr<logging::Broadcaster> hub,
                                                          logging::Logger logger);

}  // namespace cvx::api
