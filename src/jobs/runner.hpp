// The runner of durably claimed jobs: the launch dispatcher hands it a job right after the store's execution
// claim; the runner starts the job execution function on a task of its own, keeps the claim's lease alive with
// a heartbeat task and cancels the job when the lease is lost. The job endpoints cancel a running job here.
//
// Concurrency: StartClaimedJob and CancelJob may be called from any task. The runner's lock guards its map
// of cancel functions only and is held for one map operation, never around a store call, a cancel function or
// the execution function. Each started job has one execution task and one heartbeat task; both hold shared
// references to the store and the logger, so they may outlive the call that started them. Running jobs are
// not cancelled when the runner goes away.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "domain/job.hpp"
#include "logging/log.hpp"
#include "store/jobs.hpp"

namespace cvx::jobs {

// The store operations on a claimed job that the runner makes.
class RunnerJobStore {
 public:
  virtual ~RunnerJobStore() = default;
  // Renews the claim's lease to now + lease; ErrJobExecutionLeaseLost when the claim is no longer the job's.
  virtual Result<domain::ExecutionClaim> HeartbeatExecution(const Context& ctx, const std::string& jobID, Instant now,
                                                            Duration lease, const domain::ExecutionClaim& claim) = 0;
  // running -> cancelled; false when the job was not running.
  virtual Result<bool> CancelRunning(const Context& ctx, const std::string& jobID) = 0;
  // Ends the lease of a final job whose execution under this claim has stopped; anything else is left as is.
  virtual Result<void> ReleaseExecution(const Context& ctx, const std::string& jobID,
                                        const domain::ExecutionClaim& claim, Instant now) = 0;
};

// The store's job repository as the runner's store.
std::shared_ptr<RunnerJobStore> RunnerJobs(std::shared_ptr<store::JobRepository> jobs);

// What the job endpoints ask of a runner.
class JobRunner {
 public:
  virtual ~JobRunner() = default;
  virtual Result<void> CancelJob(const std::string& jobID) = 0;
};

// "job is no longer running": the job to cancel was not running any more. Recognised by identity.
const Error& ErrJobNoLongerRunning();

// The job execution function: runs the claimed job under its context, which ends when the job is cancelled or
// its lease is lost. The job carries its claim (ExecutionOwner, ExecutionFence, ExecutionLeaseUntil).
using JobStartFunc = std::function<void(const Context& ctx, const domain::TransferJob& job)>;

struct RunnerTiming {
  Duration heartbeatPeriod = std::chrono::seconds(10);
  Duration lease = std::chrono::seconds(30);  // asked at each heartbeat
};

class TransferJobRunner final : public JobRunner {
 public:
  TransferJobRunner(std::shared_ptr<RunnerJobStore> jobs, logging::Logger logger, JobStartFunc startFunc,
                    RunnerTiming timing = {});

  // Starts the job's execution and heartbeat tasks and returns at once. The job must be "running" under
  // a claim (non-empty owner, fence above 0), else "runner: job must be durably claimed before dispatch" and
  // nothing starts.
  Result<void> StartClaimedJob(const std::string& owner, std::int64_t fence, Instant leaseUntil,
                               domain::TransferJob job);
  // Cancels the job's context when this process runs it, then marks it cancelled in the store (5 s limit).
  // ErrJobNoLongerRunning when the store held it in another state.
  Result<void> CancelJob(const std::string& jobID) override;

  // Whether a cancel function is recorded for the job (from its start until its execution task ends, by
  // which time the lease of a job left final is ended).
  bool Tracks(const std::string& jobID) const;

 private:
  // The cancel functions of the running jobs, shared with their execution tasks.
  struct runningJobs {
    mutable std::mutex mu;
    std::map<std::string, CancelFunc> cancelFns;
  };

  std::shared_ptr<RunnerJobStore> jobs_;
  std::shared_ptr<runningJobs> running_ = std::make_shared<runningJobs>();
  logging::Logger logger_;
  JobStartFunc startFunc_;
  RunnerTiming timing_;
};

std::shared_ptr<TransferJobRunner> NewTransferJobRunner(std::shared_ptr<RunnerJobStore> jobs, logging::Logger logger,
                                                        JobStartFunc startFunc, RunnerTiming timing = {});

}  // namespace cvx::jobs
