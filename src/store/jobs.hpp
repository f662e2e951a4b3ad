// Jobs in the store: the execution claim under which a job runs (owner, fence, lease, heartbeats), the
// journal of its destination effects, and the job records (status, results, table results, history).
//
// Every conditional write is one statement whose WHERE clause carries the whole guard; a write that
// changes no row is answered with a named error, never retried under a lock. No store lease is held
// between a read and the compare-and-set that follows it, so a lost race is an answer, not a partial write.
// Times are written with formatSQLiteTime (or the plain form for started_at and completed_at of a status
// change) and compared in SQL only through julianday, so both stored forms compare as times.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "domain/job.hpp"
#include "store/store.hpp"

namespace cvx::store {

// Launcher and runner contract version of the jobs this build launches and claims.
inline constexpr std::int64_t kJobContractVersion = 14;

// The summary of a running job ended because its execution lease ran out with nobody left to renew it.
inline constexpr std::string_view kExpiredExecutionSummary =
    "execution lease expired: the backend stopped before the job ended";

// "incomplete job execution snapshot": the job's sealed snapshot is missing, damaged or inconsistent.
const Error& ErrIncompleteJobExecutionSnapshot();
// "job execution lease is held": another claim is live (or the job is no longer claimable).
const Error& ErrJobExecutionLeaseHeld();
// "job execution lease is lost": the caller's claim is no longer the job's, or its lease ran out.
const Error& ErrJobExecutionLeaseLost();
// "job execution requires reconciliation": the lease ran out over an uncertain effect; the job is interrupted.
const Error& ErrJobExecutionRequiresReconciliation();

// The resume fingerprint of a launch: hex SHA-256 of the plan hash, one zero byte, the model id and the
// model version in decimal. The launch, the retry launch and the claim compute it with this function only.
std::string resumeFingerprint(std::string_view planHash, std::string_view modelID, std::int64_t modelVersion);

// The job records and their execution claims. Safe to use from several tasks and several processes.
class JobRepository {
 public:
  explicit JobRepository(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  // ---- Execution claims ----

  // Claims a pending job whose sealed snapshot checks out, or takes over a running job whose lease ended at
  // or before now (no open effect, or an open "action" marker, which the new claim inherits). A running job
  // whose lease ran out over another open effect is ended "interrupted" and answers
  // ErrJobExecutionRequiresReconciliation. Other answers: ErrIncompleteJobExecutionSnapshot (possibly wrapped),
  // ErrJobExecutionLeaseHeld, ErrJobExecutionLeaseLost (a lost race), "jobs: not found: %s".
  Result<domain::ExecutionClaim> ClaimExecution(const Context& ctx, const std::string& jobID, const std::string& owner,
                                                Duration lease, Instant now);
  // Renews a live lease of this owner and fence: the heartbeat becomes the later of now and the stored one,
  // the lease end the later of now + lease and the stored one. Anything else: ErrJobExecutionLeaseLost.
  Result<domain::ExecutionClaim> HeartbeatExecution(const Context& ctx, const std::string& jobID, Instant now,
                                                    Duration lease, const domain::ExecutionClaim& claim);
  // Ends the lease of a job in a final state whose execution under this claim has stopped, so that the job
  // can be cleared at once. A job that is not final, carries another claim or whose lease has already ended
  // is left as it is, without error.
  Result<void> ReleaseExecution(const Context& ctx, const std::string& jobID, const domain::ExecutionClaim& claim,
                                Instant now);
  // The claim as the row holds it.
  Result<domain::ExecutionClaim> readExecutionClaim(const Context& ctx, const std::string& jobID);

  // ---- Status changes ----
  // The writes of a claimed job's execution are fenced: they change the job only while it carries the
  // claim's owner and fence (whatever its lease and status), else ErrJobExecutionLeaseLost and nothing
  // is written. "jobs: not found: %s" for an unknown job.

  // Sets the status ("running" also sets started_at, a final status completed_at, both in the plain form).
  // A final status also ends the lease: the execution that writes it has nothing left to do on the job.
  // A job already in a final state is left as it is, without error.
  Result<void> UpdateStatus(const Context& ctx, const std::string& jobID, const std::string& status,
                            const domain::ExecutionClaim& claim);
  // pending -> cancelled and its dispatch row deleted, in one transaction. False (no error) when the job is
  // not pending.
  Result<bool> CancelPending(const Context& ctx, const std::string& jobID);
  // pending -> failed with the summary and its dispatch row deleted, in one transaction. False (no error)
  // when the job is not pending or does not exist.
  Result<bool> AbortUnlaunchablePending(const Context& ctx, const std::string& jobID, const std::string& summary);
  // running -> cancelled; the claim stays on the row, so the runner's next heartbeat fails.
  Result<bool> CancelRunning(const Context& ctx, const std::string& jobID);
  // Every running job whose lease is absent or ended at or before now becomes "interrupted" (completed_at
  // now, kExpiredExecutionSummary), in one statement: a lease renewed meanwhile no longer matches. The claim
  // stays on the row, so the fenced writes of an execution still winding down land. Answers how many ended;
  // their ids go to `ended` when given.
  Result<std::int64_t> InterruptExpiredExecutions(const Context& ctx, Instant now,
                                                  std::vector<std::string>* ended = nullptr);

  // ---- Results ----

  // Totals and summary (an empty summary is stored as NULL). Fenced; no status guard.
  Result<void> UpdateResults(const Context& ctx, const std::string& jobID, std::int64_t rowsRead,
                             std::int64_t rowsWritten, std::int64_t durationMs, const std::string& summary,
                             const domain::ExecutionClaim& claim);
  // The row totals so far of a job still running (nothing written once it is final). Fenced.
  Result<void> UpdateRunningTotals(const Context& ctx, const std::string& jobID, std::int64_t rowsRead,
                                   std::int64_t rowsWritten, const domain::ExecutionClaim& claim);
  // How many tables succeeded and failed. Fenced; no status guard.
  Result<void> UpdateTableCounts(const Context& ctx, const std::string& jobID, std::int64_t succeeded,
                                 std::int64_t failed, const domain::ExecutionClaim& claim);
  // The verification list as JSON ("[]" when empty). Fenced; no status guard.
  Result<void> UpdateVerification(const Context& ctx, const std::string& jobID,
                                  const std::vector<domain::JobTableVerification>& verifications,
                                  const domain::ExecutionClaim& claim);
  // Inserts one table result under a new id (result.ID is ignored), retried while the database is busy:
  // 4 attempts, 50, 100 and 200 ms apart, sleeping without the store's connection. Fenced on result.JobID.
  Result<void> AddTableResult(const Context& ctx, domain::JobTableResult result, const domain::ExecutionClaim& claim);

  // ---- Reads ----

  // The job with its execution fields, verifications and table results (in insertion order).
  Result<domain::TransferJob> GetByID(const Context& ctx, const std::string& jobID);
  // A model's jobs, newest start first (never-started last); page from 1, size 20 when not positive.
  Result<std::vector<domain::TransferJob>> GetHistory(const Context& ctx, const std::string& modelID, int page,
                                                      int pageSize);
  Result<std::int64_t> CountHistory(const Context& ctx, const std::string& modelID);
  // The newest jobs of every model, ordered like GetHistory; 20 when limit is not positive.
  Result<std::vector<domain::TransferJob>> ListRecent(const Context& ctx, int limit);
  // Deletes finished jobs (completed, failed, interrupted, cancelled) without live lease and without
  // children, again while a run deleted something, at most 8 runs: a chain of finished retries goes from
  // its last child up.
  Result<void> DeleteClearableHistory(const Context& ctx);

 private:
  Result<std::vector<domain::JobTableResult>> getTableResults(const Context& ctx, Lease& lease,
                                                              const std::string& jobID);
  Result<void> mergeTableProgress(const Context& ctx, Lease& lease, domain::TransferJob& job);
  Result<void> settleInterruptedProgress(const Context& ctx, Lease& lease, const std::string& jobID);
  Result<std::vector<domain::TransferJob>> listJobs(const Context& ctx, std::string_view where, std::string_view suffix,
                                                    sql::Args args, std::string_view queryFailure,
                                                    std::string_view which);

  std::shared_ptr<Store> store_;
};

// The journal of a claimed job's destination effects: at most one open marker per job, kept on its row with
// a JSON checkpoint, written only under the job's current claim (owner, fence, a lease ending after now).
class ExecutionEffectRepository {
 public:
  // Without a store the repository refuses every call.
  explicit ExecutionEffectRepository(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  // Opens a marker (phase "action" or "ddl") when none is open, or re-enters the same open "action" marker.
  // Refusals: "execution effect: invalid marker transition", "execution effect: invalid checkpoint",
  // ErrJobExecutionLeaseLost when the claim, the lease or the open marker does not allow it.
  Result<void> Begin(const Context& ctx, const std::string& jobID, const std::string& owner, std::int64_t fence,
                     const domain::EffectPhase& phase, const std::string& marker, std::string_view checkpoint,
                     Instant now);
  // Closes the open marker with its final checkpoint. Refusals: "execution effect: invalid completion",
  // ErrJobExecutionLeaseLost.
  Result<void> Complete(const Context& ctx, const std::string& jobID, const std::string& owner, std::int64_t fence,
                        const std::string& marker, std::string_view checkpoint, Instant now);
  // Closes the open marker of a job that has reached its final status, with that status in the checkpoint:
  // fenced on owner, fence and marker only, since the status is final and the lease may have ended.
  // Refusals: "execution effect: invalid completion", ErrJobExecutionLeaseLost.
  Result<void> CloseFinal(const Context& ctx, const std::string& jobID, const std::string& owner, std::int64_t fence,
                          const std::string& marker, std::string_view checkpoint, Instant now);
  // True when the running job, under this owner and fence, holds this marker in phase "action" (the lease
  // is not consulted).
  Result<bool> IsResumedAction(const Context& ctx, const std::string& jobID, const std::string& owner,
                               std::int64_t fence, const std::string& marker);

 private:
  std::shared_ptr<Store> store_;
};

}  // namespace cvx::store
