// The launch dispatcher: the one background task that turns queued launches into running executions. Twice
// a second it leases one dispatch row, claims the job's execution, hands the claimed job to the job runner
// and acknowledges the row. Every step is a lease or a guarded update in the store, so a round that stops
// half-way is simply done again once the row's lease has lapsed. It also ends, every 30 s, the running jobs
// whose execution lease nobody renews any more. It logs nothing.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "domain/job.hpp"
#include "store/jobs.hpp"
#include "store/launches.hpp"

namespace cvx::jobs {

inline constexpr Duration kDispatchTick = std::chrono::milliseconds(500);
inline constexpr Duration kDispatchLease = std::chrono::seconds(15);
inline constexpr Duration kExecutionLease = std::chrono::seconds(30);
inline constexpr Duration kExpiredExecutionSweep = std::chrono::seconds(30);

// The summary of a pending job that cannot be started from its sealed snapshot.
inline constexpr std::string_view kIncompleteSnapshotSummary =
    "Instantané d'exécution incomplet : la reprise directe est indisponible — relancez depuis le modèle.";

// Hands a job claimed under `claim` to the job runner, which runs it in a task of its own; an error when the
// runner refuses it.
using ClaimedJobStarter = std::function<Result<void>(const domain::ExecutionClaim& claim, const domain::TransferJob&)>;

// This process's owner identity: DispatcherOwnerPrefix() followed by the process id.
std::string DispatcherOwner();

// True when a leased row must be acknowledged without starting anything: a running job whose lease ends
// after now (a live execution holds it), or a job in a final status.
bool shouldAcknowledgeDispatchWithoutLaunch(Instant now, const domain::TransferJob& job);

struct DispatcherOptions {
  std::string owner = DispatcherOwner();
  std::function<Instant()> now;  // the current time when unset
  Duration tick = kDispatchTick;
  Duration sweepPeriod = kExpiredExecutionSweep;
  std::function<void(const std::string& jobID)> interrupted;  // told of each job a sweep ends
};

class LaunchDispatcher {
 public:
  LaunchDispatcher(std::shared_ptr<store::JobLaunchRepository> launches, std::shared_ptr<store::JobRepository> jobs,
                   ClaimedJobStarter start, DispatcherOptions options = {});

  // One round at `now`: at most one dispatch row. A failure leaves the row leased until its lease lapses.
  void Round(const Context& ctx, Instant now);
  // Ends the running jobs whose execution lease is absent or ended at or before `now`, and tells
  // options.interrupted of each.
  Result<std::int64_t> Sweep(const Context& ctx, Instant now);
  // A round every tick, the next tick awaited only once the round has ended (ticks missed meanwhile are
  // dropped), and a sweep every sweep period (the first one a period after the start); returns once ctx is
  // cancelled. A Wake while it waits starts the round at once.
  void Run(const Context& ctx);
  // A launch was just queued: the running Run starts its next round now rather than at the tick. Any thread.
  void Wake();

  const std::string& Owner() const { return options_.owner; }

 private:
  std::shared_ptr<store::JobLaunchRepository> launches_;
  std::shared_ptr<store::JobRepository> jobs_;
  ClaimedJobStarter start_;
  DispatcherOptions options_;
  std::mutex wakeMu_;
  std::condition_variable wakeCv_;
  bool woken_ = false;

  // Waits until `until`, a Wake or the end of ctx; true when ctx has ended.
  bool waitUntil(const Context& ctx, std::chrono::steady_clock::time_point until);
};

// The dispatcher task of the program, with the 500 ms tick and the 30 s sweep; returns once ctx is cancelled.
// The entry sweeps once before it starts the task.
void launchDispatcher(const Context& ctx, std::shared_ptr<store::JobLaunchRepository> launches,
                      std::shared_ptr<store::JobRepository> jobs, ClaimedJobStarter start);

}  // namespace cvx::jobs
