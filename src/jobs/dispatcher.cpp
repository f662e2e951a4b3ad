/*
 * Takes at most one queued launch per round from lease to started job, and ends expired executions
 * from the same loop. Run alternates waiting with Round, and Wake only shortens the wait through a
 * flag guarded by a mutex. Within a round an early return skips the acknowledgement, which
 * therefore comes last, after the starter has accepted the claimed job.
 */
#include "jobs/dispatcher.hpp"

#include <unistd.h>

#include <utility>

namespace cvx::jobs {

std::string DispatcherOwner() { return store::DispatcherOwnerPrefix() + std::to_string(::getpid()); }

// At 12:00:00 a running job leased until 12:00:10 is acknowledged; one leased until exactly
// 12:00:00, or without a lease, is claimed anew.
bool shouldAcknowledgeDispatchWithoutLaunch(Instant now, const domain::TransferJob& job) {
  if (job.Status == domain::JobStatus::Pending) return false;
  if (job.Status == domain::JobStatus::Running) return job.ExecutionLeaseUntil && *job.ExecutionLeaseUntil > now;
  return true;
}

LaunchDispatcher::LaunchDispatcher(std::shared_ptr<store::JobLaunchRepository> launches,
                                   std::shared_ptr<store::JobRepository> jobs, ClaimedJobStarter start,
                                   DispatcherOptions options)
    : launches_(std::move(launches)), jobs_(std::move(jobs)), start_(std::move(start)), options_(std::move(options)) {
  if (!options_.now) options_.now = cvx::now;
}

void LaunchDispatcher::Round(const Context& ctx, Instant now) {
  auto jobID = launches_->ClaimDispatch(ctx, options_.owner, now, kDispatchLease);
  if (!jobID || jobID->empty()) return;
  auto job = jobs_->GetByID(ctx, *jobID);
  if (!job) return;
  if (!shouldAcknowledgeDispatchWithoutLaunch(now, *job)) {
    auto claim = jobs_->ClaimExecution(ctx, *jobID, options_.owner, kExecutionLease, now);
    if (!claim) {
      if (is(claim.error(), store::ErrIncompleteJobExecutionSnapshot()))
        // Changes only a job still pending, and then deletes its row.
        (void)jobs_->AbortUnlaunchablePending(ctx, *jobID, std::string(kIncompleteSnapshotSummary));
      return;
    }
    // Read again because the first copy predates the claim, and the runner takes its owner and
    // fence from the job record.
    auto claimed = jobs_->GetByID(ctx, *jobID);
    if (!claimed) return;
    if (!start_ || !start_(*claim, *claimed)) return;
  }
  // A lost lease leaves the row to whoever holds it now.
  (void)launches_->CompleteDispatch(ctx, *jobID, options_.owner, now);
}

Result<std::int64_t> LaunchDispatcher::Sweep(const Context& ctx, Instant now) {
  std::vector<std::string> ended;
  auto count = jobs_->InterruptExpiredExecutions(ctx, now, &ended);
  if (count && options_.interrupted) {
    for (const std::string& id : ended) options_.interrupted(id);
  }
  return count;
}

void LaunchDispatcher::Wake() {
  {
    std::lock_guard lock(wakeMu_);
    // Set under the lock, so a waiter cannot miss it between testing the flag and going to sleep.
    woken_ = true;
  }
  wakeCv_.notify_all();
}

bool LaunchDispatcher::waitUntil(const Context& ctx, std::chrono::steady_clock::time_point until) {
  // Registered outside the lock: it runs at once when ctx has already ended.
  ContextRegistration ended = ctx.on_done([this] {
    std::lock_guard lock(wakeMu_);
    wakeCv_.notify_all();
  });
  std::unique_lock lock(wakeMu_);
  wakeCv_.wait_until(lock, until, [&] { return woken_ || ctx.done(); });
  // One wait consumes all wakes so far: three during a round lead to a single early round.
  woken_ = false;
  return ctx.done();
}

void LaunchDispatcher::Run(const Context& ctx) {
  const auto clock = std::chrono::steady_clock::now;
  auto nextTick = clock() + options_.tick;
  auto nextSweep = clock() + options_.sweepPeriod;
  while (true) {
    // A wake leaves nextTick alone: with a 500 ms tick, a wake at 200 ms adds a short round and
    // the one at 500 ms still follows.
    if (waitUntil(ctx, nextTick)) return;
    Round(ctx, options_.now());
    if (clock() >= nextSweep) {
      (void)Sweep(ctx, options_.now());  // the next period tries again
      nextSweep = clock() + options_.sweepPeriod;
    }
    // Ticks that passed during the round are dropped.
    const auto current = clock();
    while (nextTick <= current) nextTick += options_.tick;
  }
}

void launchDispatcher(const Context& ctx, std::shared_ptr<store::JobLaunchRepository> launches,
                      std::shared_ptr<store::JobRepository> jobs, ClaimedJobStarter start) {
  LaunchDispatcher(std::move(launches), std::move(jobs), std::move(start)).Run(ctx);
}

}  // namespace cvx::jobs
