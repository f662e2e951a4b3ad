/*
 * Runs claimed jobs on detached threads and keeps their leases alive. Starting a job records its
 * cancel function and launches an execution thread, which starts a heartbeat thread beside the
 * execution function. The job's context links them: CancelJob or a lost lease cancels it, and the
 * execution function is expected to notice. When that function returns or throws, the exit steps
 * stop the heartbeat, release the lease and remove the entry, in that order.
 */
#include "jobs/runner.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <optional>
#include <utility>

#include "base/format.hpp"

namespace cvx::jobs {
namespace {

// How long a store write of the runner may take.
constexpr std::chrono::seconds kStoreWriteLimit{5};

// Forwards each call unchanged to the job repository and shares its ownership, so the repository
// lives as long as any job thread that uses it.
class storedRunnerJobs final : public RunnerJobStore {
 public:
  explicit storedRunnerJobs(std::shared_ptr<store::JobRepository> jobs) : jobs_(std::move(jobs)) {}
  Result<domain::ExecutionClaim> HeartbeatExecution(const Context& ctx, const std::string& jobID, Instant now,
                                                    Duration lease, const domain::ExecutionClaim& claim) override {
    return jobs_->HeartbeatExecution(ctx, jobID, now, lease, claim);
  }
  Result<bool> CancelRunning(const Context& ctx, const std::string& jobID) override {
    return jobs_->CancelRunning(ctx, jobID);
  }
  Result<void> ReleaseExecution(const Context& ctx, const std::string& jobID, const domain::ExecutionClaim& claim,
                                Instant now) override {
    return jobs_->ReleaseExecution(ctx, jobID, claim, now);
  }

 private:
  std::shared_ptr<store::JobRepository> jobs_;
};

// Renews the claim every period until `done`. The lost lease (or an ended job) cancels the job at once; any
// other failure is tried again, and cancels the job once the last granted lease end has passed.
void heartbeat(std::shared_ptr<RunnerJobStore> jobs, std::string jobID, Context jobCtx, CancelFunc cancel, Context done,
               domain::ExecutionClaim claim, RunnerTiming timing) {
  // The first renewal comes a full period after the start, so the lease granted with the claim
  // must last longer than that.
  Duration wait = timing.heartbeatPeriod;
  for (;;) {
    if (done.wait_for(wait)) return;
    Instant t = now();
    auto renewed = jobs->HeartbeatExecution(jobCtx, jobID, t, timing.lease, claim);
    if (renewed) {
      // The renewed claim replaces the old one, so the next renewal and the expiry test below use
      // the latest lease end.
      claim = *renewed;
      wait = timing.heartbeatPeriod;
      continue;
    }
    if (is(renewed.error(), store::ErrJobExecutionLeaseLost()) || jobCtx.done()) {
      cancel();
      return;
    }
    // The clock is read again because the failed call may itself have taken long.
    Instant after = now();
    if (after >= claim.LeaseUntil) {
      cancel();
      return;
    }
    // Try again at the next period, or when the granted lease runs out if that comes first.
    wait = std::min<Duration>(timing.heartbeatPeriod, claim.LeaseUntil - after);
  }
}

}  // namespace

std::shared_ptr<RunnerJobStore> RunnerJobs(std::shared_ptr<store::JobRepository> jobs) {
  return std::make_shared<storedRunnerJobs>(std::move(jobs));
}

// One object for the whole process, so that callers can compare by identity.
const Error& ErrJobNoLongerRunning() {
  static const Error e("job is no longer running");
  return e;
}

TransferJobRunner::TransferJobRunner(std::shared_ptr<RunnerJobStore> jobs, logging::Logger logger,
                                     JobStartFunc startFunc, RunnerTiming timing)
    : jobs_(std::move(jobs)), logger_(std::move(logger)), startFunc_(std::move(startFunc)), timing_(timing) {}

Result<void> TransferJobRunner::StartClaimedJob(const std::string& owner, std::int64_t fence, Instant leaseUntil,
                                                domain::TransferJob job) {
  // Checked before anything is recorded or started, so a refused job leaves no trace in the
  // runner.
  if (job.ID.empty() || job.Status != domain::JobStatus::Running || owner.empty() || fence <= 0) {
    return fail("runner: job must be durably claimed before dispatch");
  }
  const domain::ExecutionClaim claim{owner, fence, leaseUntil};
  job.ExecutionOwner = owner;
  job.ExecutionFence = fence;
  job.ExecutionLeaseUntil = leaseUntil;

  // The context hangs off the background one, not the caller's, so the job outlives the request
  // that launched it.
  auto [jobCtx, cancel] = with_cancel(Context::background());
  {
    std::lock_guard lock(running_->mu);
    // Recorded before the thread starts: a very short job could otherwise erase its entry before
    // it was added, leaving it behind for good.
    running_->cancelFns.insert_or_assign(job.ID, cancel);
  }

  // The task owns copies or shared references and never captures the runner itself, which may be
  // gone before the job ends.
  auto task = [jobs = jobs_, running = running_, logger = logger_, startFunc = startFunc_, timing = timing_,
               jobCtx = jobCtx, cancel = cancel, claim, job = std::move(job)]() {
    auto [done, raiseDone] = with_cancel(Context::background());
    std::thread beat(heartbeat, jobs, job.ID, jobCtx, cancel, done, claim, timing);
    // Every way out: the heartbeat stops, a job left final lets its lease go (a cancelled job included, so
    // that it can be cleared at once), the entry goes and the job's context ends.
    struct exitSteps {
      std::thread& beat;
      const CancelFunc& raiseDone;
      const std::shared_ptr<RunnerJobStore>& jobs;
      const domain::ExecutionClaim& claim;
      const std::shared_ptr<runningJobs>& running;
      const std::string& jobID;
      const CancelFunc& cancel;
      ~exitSteps() {
        // Wakes the heartbeat from its wait. The join must come before the release, so that no
        // renewal can follow it, and the entry goes last, so that Tracks stays true until the
        // release has been tried.
        raiseDone();
        beat.join();
        {
          auto [ctx, release] = with_timeout(Context::background(), kStoreWriteLimit);
          (void)jobs->ReleaseExecution(ctx, jobID, claim, now());  // else the lease lapses on its own
          release();
        }
        {
          std::lock_guard lock(running->mu);
          running->cancelFns.erase(jobID);
        }
        cancel();
      }
    } steps{beat, raiseDone, jobs, claim, running, job.ID, cancel};
    // Exceptions stop here, since one leaving a detached thread would terminate the process. The
    // exit steps run after the catch blocks.
    try {
      if (startFunc) startFunc(jobCtx, job);
    } catch (const std::exception& e) {
      logger.Error("job execution failed", "job_id", job.ID, "error", std::string(e.what()));
    } catch (...) {
      logger.Error("job execution failed", "job_id", job.ID, "error", "unknown exception");
    }
  };
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(running_->mu);
      running_->cancelFns.erase(job.ID);
    }
    cancel();
    return fail(sprintf("runner: start job task: %s", e.what()));
  }
  return {};
}

Result<void> TransferJobRunner::CancelJob(const std::string& jobID) {
  // The function is copied out under the lock and called after it, so cancelling cannot block
  // other users of the map.
  std::optional<CancelFunc> cancel;
  {
    std::lock_guard lock(running_->mu);
    if (auto it = running_->cancelFns.find(jobID); it != running_->cancelFns.end()) cancel = it->second;
  }
  // The signal goes out before the store is asked, so the job is told to stop even when this call
  // then returns an error. A job without an entry here skips this step and is still changed in the
  // store.
  if (cancel) (*cancel)();

  auto [ctx, release] = with_timeout(Context::background(), kStoreWriteLimit);
  auto changed = jobs_->CancelRunning(ctx, jobID);
  release();
  if (!changed) {
    logger_.Error("failed to update cancelled job status", "job_id", jobID, "error", changed.error().text());
    return fail(changed.error());
  }
  if (!*changed) return fail(ErrJobNoLongerRunning());
  return {};
}

bool TransferJobRunner::Tracks(const std::string& jobID) const {
  std::lock_guard lock(running_->mu);
  return running_->cancelFns.contains(jobID);
}

std::shared_ptr<TransferJobRunner> NewTransferJobRunner(std::shared_ptr<RunnerJobStore> jobs, logging::Logger logger,
                                                        JobStartFunc startFunc, RunnerTiming timing) {
  return std::make_shared<TransferJobRunner>(std::move(jobs), std::move(logger), std::move(startFunc), timing);
}

}  // namespace cvx::jobs
