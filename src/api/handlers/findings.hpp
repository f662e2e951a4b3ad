// The review of a finished job's findings under /api/transfers/{id}/findings/{findingId}: the preview and
// application of the guided correction of a refused foreign key, and the dismissal of a finding that asks
// for action. A correction changes the destination only after the user confirmed the previewed plan's hash;
// the aligner plans again and compares before it changes anything.
//
// The record is built once and shared by every request thread. Per job at most one apply or ignore runs at a
// time (a second one is refused at once); previews are never blocked. An apply and the store writes that
// record its outcome run under contexts of their own, which the client's departure does not end. Every log
// record stays on the machine (local_only).
#pragma once

#include <memory>
#include <string>

#include "api/handlers.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "domain/job.hpp"
#include "logging/log.hpp"
#include "store/findings.hpp"
#include "store/jobs.hpp"
#include "transfer/repair/fk_alignment.hpp"

namespace cvx::api {

// The finding reads and writes of the review endpoints. Errors: the store's ErrFindingNotFound and
// ErrFindingNotOpen (possibly wrapped), or any other failure.
class FindingStore {
 public:
  virtual ~FindingStore() = default;
  virtual Result<domain::JobFinding> Get(const Context& ctx, const std::string& jobID,
                                         const std::string& findingID) = 0;
  virtual Result<void> RecordAttempt(const Context& ctx, const std::string& jobID, const std::string& findingID,
                                     const domain::JsonMap& attempt) = 0;
  virtual Result<domain::JobFinding> Resolve(const Context& ctx, const std::string& jobID, const std::string& findingID,
                                             const domain::FindingStatus& status,
                                             const domain::JsonMap& resolution) = 0;
};

// The store's finding repository as a FindingStore.
std::shared_ptr<FindingStore> StoredFindings(std::shared_ptr<store::FindingRepository> repo);

// Opens a finished job's destination and plans or applies the alignment of one foreign-key finding. The
// handler has checked the job's status and the finding's status and kind. A refusal the user can act on
// carries a domain::UserMessageError. Safe to call from several requests at once.
class FindingAligner {
 public:
  virtual ~FindingAligner() = default;
  virtual Result<transfer::AlignmentPlan> Preview(const Context& ctx, const domain::TransferJob& job,
                                                  const domain::JobFinding& finding) = 0;
  // The outcome, the plan computed for the application and the error; ErrAlignmentPlanChanged and
  // ErrAlignmentNotApplicable come with that plan.
  virtual transfer::AlignmentApplication Apply(const Context& ctx, const domain::TransferJob& job,
                                               const domain::JobFinding& finding, const std::string& hash) = 0;
};

struct FindingHandlerOptions {
  Duration previewLimit = std::chrono::seconds(120);  // bound to the request
  Duration applyLimit = std::chrono::minutes(15);     // detached from the request
  Duration recordLimit = std::chrono::seconds(30);    // each store write after an apply, detached
};

// findings and jobs are required; without an aligner previews and applies answer 503.
std::shared_ptr<FindingHandler> NewFindingHandler(std::shared_ptr<FindingStore> findings,
                                                  std::shared_ptr<store::JobRepository> jobs,
                                                  std::shared_ptr<FindingAligner> aligner, logging::Logger logger,
                                                  FindingHandlerOptions options = {});

}  // namespace cvx::api
