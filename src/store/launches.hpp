// The launch ledger's dispatch outbox and schedule occurrences: the dispatcher leases one queued job at a
// time and acknowledges it once handed to the runner; the scheduled trigger asks whether an occurrence
// was already committed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "domain/job.hpp"
#include "domain/launch.hpp"
#include "store/jobs.hpp"
#include "store/store.hpp"

namespace cvx::store {

// "desktop-contract-14-" (kJobContractVersion): owners that begin with it take the compatible claim path.
std::string DispatcherOwnerPrefix();

// The refusal of a launch: Code and Message are shown to the client.
struct JobLaunchError {
  std::string Code;
  std::string Message;
  std::optional<Error> Cause;

  // Message, or Message + ": " + the cause's text.
  std::string text() const;
  std::string code() const { return Code; }
  const Error* unwrap() const { return Cause ? &*Cause : nullptr; }
};

Error jobLaunchError(std::string code, std::string message, std::optional<Error> cause = std::nullopt);

// The few columns of a job a launch answers with, read on a connection the caller holds.
Result<domain::TransferJob> readMinimalJob(const Context& ctx, Lease& held, const std::string& jobID);

struct ScheduledOccurrence {
  bool Found = false;
  // Absent when the occurrence was committed but its job was deleted since.
  std::optional<domain::TransferJob> Job;
};

class JobLaunchRepository {
 public:
  explicit JobLaunchRepository(std::shared_ptr<Store> store, std::function<Instant()> clock = nullptr)
      : store_(std::move(store)), now_(clock ? std::move(clock) : std::function<Instant()>(cvx::now)) {}

  // Turns one checked preflight authorization into one pending job with its outbox row (and its schedule
  // occurrence), in one write transaction on one held lease. A repeated request answers the committed job.
  Result<domain::TransferJob> AuthorizeAndCreate(const Context& ctx, domain::JobLaunchRequest request);

  // Leases the oldest eligible outbox row (oldest updated_at as a time, then job id) to owner until
  // now + lease and answers its job id; empty when nothing could be leased. An owner that begins with
  // DispatcherOwnerPrefix() takes only rows of jobs of the current launcher contract, and may take over a
  // running lease of an owner without that prefix.
  Result<std::string> ClaimDispatch(const Context& ctx, const std::string& owner, Instant now, Duration lease);
  // Marks the row dispatched when owner still holds it, whether or not its lease ran out;
  // "dispatch outbox: lease lost" otherwise.
  Result<void> CompleteDispatch(const Context& ctx, const std::string& jobID, const std::string& owner, Instant now);
  // Whether the schedule's occurrence was committed, with its job when the job still exists.
  Result<ScheduledOccurrence> FindScheduledOccurrence(const Context& ctx, const std::string& scheduleID,
                                                      Instant occurrence);

 private:
  Result<std::string> claimCompatibleDispatch(const Context& ctx, const std::string& owner, const std::string& prefix,
                                              Instant now, Instant leaseEnd);
  // The job answered, and whether the transaction was committed (a replay read after the commit may still fail).
  struct launched {
    Result<domain::TransferJob> job;
    bool committed = false;
  };
  Result<launched> authorizeAndCreate(const Context& ctx, Lease& held, const domain::JobLaunchRequest& request);
  std::shared_ptr<Store> store_;
  std::function<Instant()> now_;
};

}  // namespace cvx::store
