// Job records: status changes that never leave a final state, cancellations, totals, verifications,
// table results, the reading of one job and of the history, and the clearing of finished jobs.
#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include "base/format.hpp"
#include "base/json.hpp"
#include "store/detail/values.hpp"
#include "store/jobs.hpp"

#include "store/table_progress.hpp"

namespace cvx::store {

namespace {

// Starts with " AND", so it can only follow a statement that already ends in a WHERE clause. The
// five names must stay the same as those in isFinalStatus: a status missing here would let an
// ended job be changed again.
constexpr std::string_view kFinalGuard =
    " AND status NOT IN ('completed', 'failed', 'cancelled', 'partial', 'interrupted')";

// The counterpart of kFinalGuard in code. UpdateStatus uses it to decide whether a new status also
// writes the completion time and ends the lease, so a new final status has to be added in both
// places.
bool isFinalStatus(std::string_view s) {
  return s == domain::JobStatus::Completed || s == domain::JobStatus::Failed || s == domain::JobStatus::Partial ||
         s == domain::JobStatus::Cancelled || s == domain::JobStatus::Interrupted;
}

// The status operations write their times in the plain form.
std::string statusTime() { return formatSQLiteSeconds(cvx::now()); }

// A lease end that has passed for SQLite's julianday('now') at once: that clock counts whole milliseconds,
// and a stored fraction is rounded to the nearest one.
std::string endedLeaseTime(Instant at) { return formatSQLiteTime(std::chrono::floor<std::chrono::milliseconds>(at)); }

// The fenced writes ask this before they take a connection, so a claim without owner or with a
// fence of 0 or less is answered as a lost lease and is not compared with the row.
bool claimUsable(const domain::ExecutionClaim& claim) { return !claim.Owner.empty() && claim.Fence > 0; }

// After a fenced write changed no row: true when the job still carries the claim, false when another claim
// replaced it, "jobs: not found: %s" without row; a read failure goes through `failure`.
template <class Failure>
Result<bool> carriesClaim(Lease& lease, const Context& ctx, const std::string& jobID,
                          const domain::ExecutionClaim& claim, Failure failure) {
  // The owner column can be NULL. An optional without value is unequal to any string, even an
  // empty one, so a job without an owner does not count as carrying the claim.
  std::optional<std::string> owner;
  std::int64_t fence = 0;
  auto r = lease
               .query_row(ctx, "SELECT execution_owner, execution_fence FROM transfer_jobs WHERE id = ?",
                          {sql::Value(jobID)})
               .scan(&owner, &fence);
  // A missing row is told apart before `failure` is applied, so the caller gets the plain "not
  // found" text and not one with its own prefix.
  if (!r && is(r.error(), sql::ErrNoRows())) return fail(cvx::sprintf("jobs: not found: %s", jobID));
  if (!r) return fail(failure(r.error()));
  // The owner alone is not enough: when the row has the same owner at fence 3, a claim with fence
  // 2 has been replaced and the answer is false.
  return owner == claim.Owner && fence == claim.Fence;
}

// "SELECT 1 FROM transfer_jobs WHERE id = ?": whether the job exists.
template <class Failure>
Result<bool> jobExists(Lease& lease, const Context& ctx, const std::string& jobID, Failure failure) {
  // Here a missing row is the answer false and not an error, unlike in carriesClaim; the caller
  // words its own "not found".
  std::int64_t one = 0;
  auto r = lease.query_row(ctx, "SELECT 1 FROM transfer_jobs WHERE id = ?", {sql::Value(jobID)}).scan(&one);
  if (!r && is(r.error(), sql::ErrNoRows())) return false;
  if (!r) return fail(failure(r.error()));
  return true;
}

// ---- Decoding stored JSON ----

// An empty text, {} or null is no snapshot.
Result<std::optional<domain::TransferAuditSnapshot>> unmarshalAuditSnapshot(std::string_view text) {
  // Tested before parsing, because an empty text is not valid JSON and would turn a job without a
  // snapshot into a decode error.
  if (text.empty()) return std::nullopt;
  auto j = json::parse(text);
  if (!j) return fail(j.error());
  if (j->is_null() || (j->is_object() && j->empty())) return std::nullopt;
  auto s = domain::TransferAuditSnapshot::from_json(*j);
  if (!s) return fail(s.error());
  return std::optional<domain::TransferAuditSnapshot>(std::move(*s));
}

// An empty text, [] or null is no list.
Result<std::vector<domain::JobTableVerification>> unmarshalVerifications(std::string_view text) {
  std::vector<domain::JobTableVerification> out;
  if (text.empty()) return out;
  auto j = json::parse(text);
  if (!j) return fail(j.error());
  CVX_TRY(json::from_value(*j, out));
  return out;
}

// A NULL column gives a default RawJson. An empty text is not treated like NULL here, as it is in
// the two decoders above, but goes to the parser.
Result<domain::RawJson> rawJson(const std::optional<std::string>& text) {
  if (!text) return domain::RawJson{};
  auto j = json::parse(*text);
  if (!j) return fail(j.error());
  return domain::RawJson(std::move(*j));
}

// ---- Reading rows ----

// The columns that every job read has, in this order.
constexpr std::string_view kHeadColumns =
    "id, model_id, status, started_at, completed_at, total_rows_read, total_rows_written, duration_ms, "
    "error_summary, triggered_by, parent_job_id, audit_snapshot_json, COALESCE(tables_succeeded, 0), "
    "COALESCE(tables_failed, 0)";

// Holds the head columns that need converting before they fit the job. The optional members are
// the ones that may be NULL; fillHead turns them into empty strings or leaves the job's times
// unset.
struct HeadRow {
  std::string status, triggeredBy, audit;
  std::optional<std::string> startedAt, completedAt, errorSummary, parentJobID;
};

// The order must match kHeadColumns column by column, 14 in both, because the scan goes by
// position. The list points into `j` and `h`, so both must stay where they are until the scan is
// done.
std::vector<sql::Dest> headDests(domain::TransferJob& j, HeadRow& h) {
  return {&j.ID,
          &j.ModelID,
          &h.status,
          &h.startedAt,
          &h.completedAt,
          &j.TotalRowsRead,
          &j.TotalRowsWritten,
          &j.DurationMs,
          &h.errorSummary,
          &h.triggeredBy,
          &h.parentJobID,
          &h.audit,
          &j.TablesSucceeded,
          &j.TablesFailed};
}

// Fills the head fields; `which` names the read in the time errors ("", "history ", "recent ").
Result<void> fillHead(domain::TransferJob& j, const HeadRow& h, std::string_view which) {
  // Expects a HeadRow that headDests has already had filled. The numbers and ids went straight
  // into the job during the scan, so what remains are the converted fields.
  j.Status = domain::JobStatus(h.status);
  j.TriggeredBy = domain::TriggeredBy(h.triggeredBy);
  j.ErrorSummary = h.errorSummary.value_or("");
  j.ParentJobID = h.parentJobID.value_or("");
  auto audit = unmarshalAuditSnapshot(h.audit);
  if (!audit) return fail(errorf("jobs: decode audit snapshot: %w", audit.error()));
  j.AuditSnapshot = std::move(*audit);
  // A job that has not started keeps StartedAt unset. With `which` as "history " a bad time reads
  // "jobs: decode history started_at: ...", which tells the failing read apart.
  if (h.startedAt) {
    auto t = parseSQLiteTime(*h.startedAt);
    if (!t) return fail(errorf("jobs: decode %sstarted_at: %w", which, t.error()));
    j.StartedAt = *t;
  }
  if (h.completedAt) {
    auto t = parseSQLiteTime(*h.completedAt);
    if (!t) return fail(errorf("jobs: decode %scompleted_at: %w", which, t.error()));
    j.CompletedAt = *t;
  }
  return {};
}

// Starts first by time whatever the stored form; never-started jobs last.
constexpr std::string_view kNewestFirst = " ORDER BY julianday(started_at) DESC NULLS LAST";

}  // namespace

// ---- Status changes ----

Result<void> JobRepository::UpdateStatus(const Context& ctx, const std::string& jobID, const std::string& status,
                                         const domain::ExecutionClaim& claim) {
  if (!claimUsable(claim)) return fail(ErrJobExecutionLeaseLost());
  std::string statement;
  // The arguments must follow the placeholders: the new status, then the times of the chosen
  // branch, then id, owner and fence. That makes five values for running, six for a final status
  // and four for another one.
  std::vector<sql::Arg> args{sql::Value(status)};
  // Each accepted change to running writes the start time anew, so setting running twice moves the
  // start to the second call.
  if (status == domain::JobStatus::Running) {
    statement = "UPDATE transfer_jobs SET status = ?, started_at = ? WHERE id = ?";
    args.emplace_back(sql::Value(statusTime()));
  } else if (isFinalStatus(status)) {
    // The execution that ends its job ends its lease with it: the job is clearable as soon as it is final.
    Instant at = cvx::now();
    // Both times come from the same instant, so the completion time and the lease end cannot drift
    // apart. Both are set in the statement that sets the status, so no reader sees a final job
    // whose lease is still open through this path.
    statement = "UPDATE transfer_jobs SET status = ?, completed_at = ?, execution_lease_until = ? WHERE id = ?";
    args.emplace_back(sql::Value(formatSQLiteSeconds(at)));
    // At 12:00:00.7896 the floor stores .789, which the julianday('now') test in
    // DeleteClearableHistory accepts at once. Unfloored, the value would round to .790 and still
    // lie ahead of the clock.
    args.emplace_back(sql::Value(endedLeaseTime(at)));
  } else {
    statement = "UPDATE transfer_jobs SET status = ? WHERE id = ?";
  }
  // The guard and the fence are part of the UPDATE itself, so the check and the change are one
  // step. Reading the status first would leave a gap in which a cancellation or a new claim could
  // slip in.
  statement += kFinalGuard;
  statement += " AND execution_owner = ? AND execution_fence = ?";
  args.emplace_back(sql::Value(jobID));
  args.emplace_back(sql::Value(claim.Owner));
  args.emplace_back(sql::Value(claim.Fence));

  auto lease = CVX_TRY(store_->lease(ctx));
  auto r = lease.exec(ctx, statement, args);
  if (!r) return fail(errorf("jobs: update status: %w", r.error()));
  if (r->rows_affected == 1) return {};
  // No row changed: a job that still carries the claim is final and stays as it is.
  auto holds = CVX_TRY(
      carriesClaim(lease, ctx, jobID, claim, [](const Error& e) { return errorf("jobs: update status: %w", e); }));
  // After CancelRunning, for example, the worker's "completed" changes no row, but owner and fence
  // still match, so the call succeeds and the job stays cancelled. Callers cannot tell from
  // success that their status was stored.
  if (!holds) return fail(ErrJobExecutionLeaseLost());
  return {};
}

// Gives true when the job was pending and is now cancelled, false when it exists in another
// status, and an error when there is no such job.
Result<bool> JobRepository::CancelPending(const Context& ctx, const std::string& jobID) {
  // BEGIN, both writes and COMMIT must run on this one lease, because a SQLite transaction belongs
  // to its connection. BEGIN IMMEDIATE takes the write lock at the start, so the later writes need
  // not upgrade a read lock.
  auto lease = CVX_TRY(store_->lease(ctx));
  // The job and its dispatch row change together: a cancelled job never leaves a queued dispatch behind.
  if (auto r = lease.exec(ctx, "BEGIN IMMEDIATE"); !r) return fail(errorf("jobs: cancel pending: %w", r.error()));
  // The test for pending is in the WHERE clause, so a job that was started in the meantime matches
  // no row and is left alone.
  auto r = lease.exec(ctx, "UPDATE transfer_jobs SET status = ?, completed_at = ? WHERE id = ? AND status = ?",
                      {sql::Value(domain::JobStatus::Cancelled), sql::Value(statusTime()), sql::Value(jobID),
                       sql::Value(domain::JobStatus::Pending)});
  if (!r) return fail(errorf("jobs: cancel pending: %w", r.error()));  // the lease rolls back
  // Nothing was written, so this path leaves without a COMMIT. The lookup runs on the same lease,
  // inside the transaction, and so no other writer can add or remove the job between the two
  // statements.
  if (r->rows_affected == 0) {
    auto exists = CVX_TRY(jobExists(
        lease, ctx, jobID, [](const Error& e) { return errorf("jobs: check pending cancellation target: %w", e); }));
    if (!exists) return fail(cvx::sprintf("jobs: not found: %s", jobID));
    return false;
  }
  // The number of deleted rows is not checked: a pending job without a dispatch row is cancelled
  // all the same.
  if (auto d = lease.exec(ctx, "DELETE FROM job_dispatch_outbox WHERE job_id = ?", {sql::Value(jobID)}); !d)
    return fail(errorf("jobs: cancel pending outbox: %w", d.error()));
  if (auto c = lease.exec(ctx, "COMMIT"); !c) return fail(errorf("jobs: cancel pending: %w", c.error()));
  return true;
}

// Takes the same steps as CancelPending, but ends the job as failed and stores the given summary
// with it. The status, the summary and the removal of the dispatch row take effect together at
// COMMIT.
Result<bool> JobRepository::AbortUnlaunchablePending(const Context& ctx, const std::string& jobID,
                                                     const std::string& summary) {
  auto lease = CVX_TRY(store_->lease(ctx));
  if (auto r = lease.exec(ctx, "BEGIN IMMEDIATE"); !r)
    return fail(errorf("jobs: abort unlaunchable pending: %w", r.error()));
  auto r = lease.exec(ctx,
                      "UPDATE transfer_jobs SET status = ?, completed_at = ?, error_summary = ? WHERE id = ? AND "
                      "status = ?",
                      {sql::Value(domain::JobStatus::Failed), sql::Value(statusTime()), textOrNull(summary),
                       sql::Value(jobID), sql::Value(domain::JobStatus::Pending)});
  if (!r) return fail(errorf("jobs: abort unlaunchable pending: %w", r.error()));
  // No existence check follows, unlike in CancelPending: false covers both a missing job and one
  // that is no longer pending.
  if (r->rows_affected == 0) return false;
  if (auto d = lease.exec(ctx, "DELETE FROM job_dispatch_outbox WHERE job_id = ?", {sql::Value(jobID)}); !d)
    return fail(errorf("jobs: abort unlaunchable pending outbox: %w", d.error()));
  if (auto c = lease.exec(ctx, "COMMIT"); !c) return fail(errorf("jobs: abort unlaunchable pending: %w", c.error()));
  return true;
}

// A single statement, so no transaction is opened. Owner, fence and lease end stay as they are,
// which means that the worker's later UpdateStatus has no effect, and that the job becomes
// clearable only once its lease has run out.
Result<bool> JobRepository::CancelRunning(const Context& ctx, const std::string& jobID) {
  auto lease = CVX_TRY(store_->lease(ctx));
  auto r = lease.exec(ctx, "UPDATE transfer_jobs SET status = ?, completed_at = ? WHERE id = ? AND status = ?",
                      {sql::Value(domain::JobStatus::Cancelled), sql::Value(statusTime()), sql::Value(jobID),
                       sql::Value(domain::JobStatus::Running)});
  if (!r) return fail(errorf("jobs: cancel running: %w", r.error()));
  if (r->rows_affected == 1) return true;
  // No row changed, so the lookup decides between the two reasons: an unknown job is an error, a
  // job in another status gives false.
  auto exists = CVX_TRY(
      jobExists(lease, ctx, jobID, [](const Error& e) { return errorf("jobs: check cancellation target: %w", e); }));
  if (!exists) return fail(cvx::sprintf("jobs: not found: %s", jobID));
  return false;
}

Result<std::int64_t> JobRepository::InterruptExpiredExecutions(const Context& ctx, Instant now,
                                                               std::vector<std::string>* ended) {
  // A sweep at a time past every lease (the one at start) still records when the job was ended.
  const Instant endedAt = std::min(now, cvx::now());
  auto lease = CVX_TRY(store_->lease(ctx));
  // A running job with a NULL or blank lease end counts as expired. julianday compares the two
  // times as numbers, so a stored end in whole seconds and one with a fraction compare correctly,
  // which a text comparison would not ensure. RETURNING names exactly the jobs that this statement
  // changed.
  auto rows = lease.query(ctx,
                          "UPDATE transfer_jobs SET status = ?, completed_at = ?, error_summary = ? WHERE status = ? "
                          "AND (execution_lease_until IS NULL OR trim(execution_lease_until) = '' "
                          "OR julianday(execution_lease_until) <= julianday(?)) RETURNING id",
                          {sql::Value(domain::JobStatus::Interrupted), sql::Value(formatSQLiteSeconds(endedAt)),
                           sql::Value(kExpiredExecutionSummary), sql::Value(domain::JobStatus::Running),
                           sql::Value(formatSQLiteTime(now))});
  if (!rows) return fail(errorf("jobs: interrupt expired executions: %w", rows.error()));
  std::int64_t count = 0;
  std::vector<std::string> ids;
  // The ids are gathered first and settled afterwards, because settling runs further statements on
  // the same lease while this row set would still be open.
  while (rows->next()) {
    std::string id;
    if (auto r = rows->scan(&id); !r) return fail(errorf("jobs: interrupt expired executions: %w", r.error()));
    ids.push_back(id);
    // The id is copied into `ids` before it is moved from here, so these two steps cannot change
    // places. The caller's list is appended to, not cleared, and may be null when only the count
    // matters.
    if (ended) ended->push_back(std::move(id));
    ++count;
  }
  // next() also ends the loop when a step fails, so without this check a partly read result would
  // pass for a complete one.
  if (auto e = rows->err(); !e) return fail(errorf("jobs: interrupt expired executions: %w", e.error()));
  (void)rows->close();  // fully read
  // Has to come after the status change, because settling updates a job only while its status is
  // interrupted.
  for (const std::string& id : ids) {
    if (auto r = settleInterruptedProgress(ctx, lease, id); !r)
      return fail(errorf("jobs: interrupt expired executions: %w", r.error()));
  }
  return count;
}

// ---- Results ----

Result<void> JobRepository::UpdateResults(const Context& ctx, const std::string& jobID, std::int64_t rowsRead,
                                          std::int64_t rowsWritten, std::int64_t durationMs, const std::string& summary,
                                          const domain::ExecutionClaim& claim) {
  if (!claimUsable(claim)) return fail(ErrJobExecutionLeaseLost());
  auto lease = CVX_TRY(store_->lease(ctx));
  // There is no status condition here: the totals can be stored before or after the job becomes
  // final, as long as the row still carries the claim. UpdateStatus leaves owner and fence in
  // place, so both orders work.
  auto r = lease.exec(ctx,
                      "UPDATE transfer_jobs SET total_rows_read = ?, total_rows_written = ?, duration_ms = ?, "
                      "error_summary = ? WHERE id = ? AND execution_owner = ? AND execution_fence = ?",
                      {sql::Value(rowsRead), sql::Value(rowsWritten), sql::Value(durationMs), textOrNull(summary),
                       sql::Value(jobID), sql::Value(claim.Owner), sql::Value(claim.Fence)});
  if (!r) return fail(errorf("jobs: update results: %w", r.error()));
  if (r->rows_affected == 1) return {};
  // Not found, or the claim is gone (a row that still carries it was changed by nobody else).
  CVX_TRY(carriesClaim(lease, ctx, jobID, claim, [](const Error& e) { return errorf("jobs: update results: %w", e); }));
  // Reached whether or not carriesClaim found the claim; that call matters for its errors, which
  // tell a missing job from a lost lease.
  return fail(ErrJobExecutionLeaseLost());
}

// The light variant of UpdateResults for a job under way: it leaves duration and summary alone and
// reports only unusable claims and database errors.
Result<void> JobRepository::UpdateRunningTotals(const Context& ctx, const std::string& jobID, std::int64_t rowsRead,
                                                std::int64_t rowsWritten, const domain::ExecutionClaim& claim) {
  if (!claimUsable(claim)) return fail(ErrJobExecutionLeaseLost());
  auto lease = CVX_TRY(store_->lease(ctx));
  // The condition on the running status keeps a late progress report from overwriting the totals
  // of a job that has already ended.
  auto r = lease.exec(ctx,
                      "UPDATE transfer_jobs SET total_rows_read = ?, total_rows_written = ? WHERE id = ? AND "
                      "status = ? AND execution_owner = ? AND execution_fence = ?",
                      {sql::Value(rowsRead), sql::Value(rowsWritten), sql::Value(jobID),
                       sql::Value(domain::JobStatus::Running), sql::Value(claim.Owner), sql::Value(claim.Fence)});
  if (!r) return fail(errorf("jobs: update running totals: %w", r.error()));
  // The row count is deliberately not part of the result: a lost claim or an ended job gives
  // success here, so callers cannot learn from this call that they lost the lease.
  return {};
}

// Writes absolute counts, not increments, so repeating the call with the same numbers changes
// nothing. Like UpdateResults it accepts a final job that still carries the claim.
Result<void> JobRepository::UpdateTableCounts(const Context& ctx, const std::string& jobID, std::int64_t succeeded,
                                              std::int64_t failed, const domain::ExecutionClaim& claim) {
  if (!claimUsable(claim)) return fail(ErrJobExecutionLeaseLost());
  auto lease = CVX_TRY(store_->lease(ctx));
  auto r = lease.exec(
      ctx,
      "UPDATE transfer_jobs SET tables_succeeded = ?, tables_failed = ? WHERE id = ? AND "
      "execution_owner = ? AND execution_fence = ?",
      {sql::Value(succeeded), sql::Value(failed), sql::Value(jobID), sql::Value(claim.Owner), sql::Value(claim.Fence)});
  if (!r) return fail(errorf("jobs: update table counts: %w", r.error()));
  if (r->rows_affected == 1) return {};
  CVX_TRY(carriesClaim(lease, ctx, jobID, claim,
                       [](const Error& e) { return errorf("jobs: update table counts: %w", e); }));
  return fail(ErrJobExecutionLeaseLost());
}

Result<void> JobRepository::UpdateVerification(const Context& ctx, const std::string& jobID,
                                               const std::vector<domain::JobTableVerification>& verifications,
                                               const domain::ExecutionClaim& claim) {
  if (!claimUsable(claim)) return fail(ErrJobExecutionLeaseLost());
  // The list is turned into text before the lease is taken, so no connection is held meanwhile.
  // The text replaces the stored list as a whole; earlier entries are not merged.
  std::string text = json::dump(json::to_value(verifications));
  auto lease = CVX_TRY(store_->lease(ctx));
  auto r = lease.exec(ctx,
                      "UPDATE transfer_jobs SET verification_json = ? WHERE id = ? AND execution_owner = ? AND "
                      "execution_fence = ?",
                      {sql::Value(text), sql::Value(jobID), sql::Value(claim.Owner), sql::Value(claim.Fence)});
  if (!r) return fail(errorf("jobs: update verification: %w", r.error()));
  if (r->rows_affected == 1) return {};
  CVX_TRY(carriesClaim(lease, ctx, jobID, claim,
                       [](const Error& e) { return errorf("jobs: update verification: %w", e); }));
  return fail(ErrJobExecutionLeaseLost());
}

Result<void> JobRepository::AddTableResult(const Context& ctx, domain::JobTableResult result,
                                           const domain::ExecutionClaim& claim) {
  if (!claimUsable(claim)) return fail(ErrJobExecutionLeaseLost());
  // Made once, outside the loop, so each attempt inserts the result under the same id.
  const std::string id = generateID();
  // Three pauses allow four attempts: at once, then after 50, 100 and 200 ms, so a call sleeps for
  // 350 ms at most before it gives up.
  constexpr std::array<std::chrono::milliseconds, 3> kPauses{
      std::chrono::milliseconds(50), std::chrono::milliseconds(100), std::chrono::milliseconds(200)};
  // An INSERT with VALUES cannot take a condition, so the values come from a SELECT with this
  // clause. When the claim is gone the SELECT gives no row, nothing is inserted, and check and
  // insert remain one statement.
  constexpr std::string_view kFence =
      " WHERE EXISTS (SELECT 1 FROM transfer_jobs WHERE id = ? AND execution_owner = ? AND execution_fence = ?)";
  // In the order of the INSERT's column list. The four target values and the three fence values
  // are appended behind these nine, giving 16 values with target columns and 12 without.
  std::vector<sql::Arg> args{sql::Value(id),
                             sql::Value(result.JobID),
                             sql::Value(result.TableName),
                             sql::Value(result.Status.str()),
                             sql::Value(result.RowsRead),
                             sql::Value(result.RowsWritten),
                             sql::Value(result.DurationMs),
                             textOrNull(result.ErrorMessage),
                             textOrNull(result.ErrorSQL)};
  std::vector<sql::Arg> targetArgs{textOrNull(result.TargetCatalog), textOrNull(result.TargetNamespace),
                                   textOrNull(result.TargetObject), textOrNull(result.TargetDisplayName)};
  std::vector<sql::Arg> fenceArgs{sql::Value(result.JobID), sql::Value(claim.Owner), sql::Value(claim.Fence)};

  for (std::size_t attempt = 0;; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kPauses[attempt - 1]);
    // Taken anew in each pass and released at its end, which is before the next pass sleeps.
    auto lease = CVX_TRY(store_->lease(ctx));
    // The target columns are optional in the table. The check decides both the statement and the
    // number of bound values, so the two must change together.
    bool targets = columnExists(lease.conn(), "job_table_results", "target_catalog");
    std::string statement;
    // A fresh copy for each attempt, because the target and fence values are appended to it;
    // appending to `args` itself would add them again at every retry.
    std::vector<sql::Arg> bound = args;
    if (targets) {
      statement =
          "INSERT INTO job_table_results (id, job_id, table_name, status, rows_read, rows_written, duration_ms, "
          "error_message, error_sql, target_catalog, target_namespace, target_object, target_display_name) "
          "SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?";
      bound.insert(bound.end(), targetArgs.begin(), targetArgs.end());
    } else {
      statement =
          "INSERT INTO job_table_results (id, job_id, table_name, status, rows_read, rows_written, duration_ms, "
          "error_message, error_sql) SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?";
    }
    statement += kFence;
    bound.insert(bound.end(), fenceArgs.begin(), fenceArgs.end());
    auto r = lease.exec(ctx, statement, bound);
    if (r && r->rows_affected == 1) return {};
    // The statement ran but inserted nothing, so the fence did not match. Waiting would not bring
    // the claim back, and this case leaves without a retry.
    if (r) {
      CVX_TRY(carriesClaim(lease, ctx, result.JobID, claim,
                           [](const Error& e) { return errorf("jobs: insert table result: %w", e); }));
      return fail(ErrJobExecutionLeaseLost());
    }
    // Busy and locked answers are retried; the connection is given back while waiting.
    if (!isSQLiteBusy(r.error()) || attempt == kPauses.size())
      return fail(errorf("jobs: insert table result: %w", r.error()));
  }
}

// ---- Reads ----

Result<domain::TransferJob> JobRepository::GetByID(const Context& ctx, const std::string& jobID) {
  domain::TransferJob j;
  HeadRow h;
  std::string verifications, phase;
  std::optional<std::string> resolved, planHash, fingerprint, owner, leaseUntil, heartbeat, marker, checkpoint;
  std::optional<std::int64_t> source, target;
  std::int64_t launcher = 0;
  auto lease = CVX_TRY(store_->lease(ctx));
  {
    // The 14 head columns come first and the 15 others follow in the order of the SELECT below.
    // The scan goes by position, so a new column needs its place in both lists.
    std::vector<sql::Dest> dests = headDests(j, h);
    for (sql::Dest d :
         {sql::Dest(&verifications), sql::Dest(&resolved), sql::Dest(&planHash), sql::Dest(&fingerprint),
          sql::Dest(&source), sql::Dest(&target), sql::Dest(&launcher), sql::Dest(&j.RunnerContractVersion),
          sql::Dest(&owner), sql::Dest(&j.ExecutionFence), sql::Dest(&leaseUntil), sql::Dest(&heartbeat),
          sql::Dest(&phase), sql::Dest(&marker), sql::Dest(&checkpoint)})
      dests.push_back(d);
    auto r = lease
                 .query_row(ctx,
                            std::string("SELECT ") + std::string(kHeadColumns) +
                                ", verification_json, resolved_destination_json, destination_plan_hash, "
                                "resume_fingerprint, source_connection_revision, target_connection_revision, "
                                "launcher_contract_version, runner_contract_version, execution_owner, "
                                "execution_fence, execution_lease_until, heartbeat_at, effect_phase, effect_marker, "
                                "execution_checkpoint_json FROM transfer_jobs WHERE id = ?",
                            {sql::Value(jobID)})
                 .scan(std::span<const sql::Dest>(dests));
    if (!r && is(r.error(), sql::ErrNoRows())) return fail(cvx::sprintf("jobs: not found: %s", jobID));
    if (!r) return fail(errorf("jobs: get by id: %w", r.error()));
  }
  j.ExecutionOwner = owner.value_or("");
  j.EffectPhase = domain::EffectPhase(phase);
  j.EffectMarker = marker.value_or("");
  auto cp = rawJson(checkpoint);
  if (!cp) return fail(errorf("jobs: get by id: %w", cp.error()));
  j.ExecutionCheckpoint = std::move(*cp);
  // The job gets a snapshot as soon as one of the six columns holds something, and otherwise has
  // none. With a launcher version of 2 and the rest NULL, for example, the snapshot has empty
  // hashes and revisions of 0.
  if (resolved || planHash || fingerprint || source || target || launcher != 0) {
    domain::JobExecutionSnapshot s;
    auto raw = rawJson(resolved);
    if (!raw) return fail(errorf("jobs: get by id: %w", raw.error()));
    s.ResolvedDestination = std::move(*raw);
    s.DestinationPlanHash = planHash.value_or("");
    s.ResumeFingerprint = fingerprint.value_or("");
    s.SourceConnectionRevision = source.value_or(0);
    s.TargetConnectionRevision = target.value_or(0);
    s.LauncherContractVersion = launcher;
    j.ExecutionSnapshot = std::move(s);
  }
  // Sets the status that mergeTableProgress looks at further down, so it has to run before that
  // call.
  CVX_TRY(fillHead(j, h, ""));
  auto list = unmarshalVerifications(verifications);
  if (!list) return fail(errorf("jobs: decode verifications: %w", list.error()));
  j.Verifications = std::move(*list);
  if (leaseUntil) {
    auto t = parseSQLiteTime(*leaseUntil);
    if (!t) return fail(errorf("jobs: decode execution lease: %w", t.error()));
    j.ExecutionLeaseUntil = *t;
  }
  if (heartbeat) {
    auto t = parseSQLiteTime(*heartbeat);
    if (!t) return fail(errorf("jobs: decode execution heartbeat: %w", t.error()));
    j.HeartbeatAt = *t;
  }
  // The stored results must be in place before the progress is merged, because the merge looks
  // tables up in this list and adds those it does not find.
  j.TableResults = CVX_TRY(getTableResults(ctx, lease, jobID));
  CVX_TRY(mergeTableProgress(ctx, lease, j));
  return j;
}

namespace {

Result<std::vector<TableProgress>> readTableProgress(const Context& ctx, Lease& lease, const std::string& jobID) {
  std::vector<TableProgress> out;
  // A database without the progress table is no error: the job simply has no progress, so the
  // merge and the settling leave it as it is.
  if (!tableExists(lease.conn(), "job_table_progress")) return out;
  // Sorted by name, so results that mergeTableProgress builds from progress are appended in a
  // fixed order.
  auto rows =
      CVX_TRY(lease.query(ctx,
                          "SELECT table_name, dropped, created, emptied, appended, rows_read, rows_committed, status "
                          "FROM job_table_progress WHERE job_id = ? ORDER BY table_name",
                          {sql::Value(jobID)}));
  while (rows.next()) {
    TableProgress p;
    CVX_TRY(rows.scan(&p.TableName, &p.Dropped, &p.Created, &p.Emptied, &p.Appended, &p.RowsRead, &p.RowsCommitted,
                      &p.Status));
    out.push_back(std::move(p));
  }
  CVX_TRY(rows.err());
  return out;
}

}  // namespace

// The tables' progress joins the results: its actions go to the table's result, and a table without a stored
// result (the job runs, or its process died) gets one from its progress.
Result<void> JobRepository::mergeTableProgress(const Context& ctx, Lease& lease, domain::TransferJob& job) {
  auto progress = readTableProgress(ctx, lease, job.ID);
  if (!progress) return fail(errorf("jobs: read table progress: %w", progress.error()));
  // A job that is neither running nor pending counts as ended, which includes the final statuses.
  const bool ended = job.Status != domain::JobStatus::Running && job.Status != domain::JobStatus::Pending;
  for (const TableProgress& p : *progress) {
    auto stored = std::find_if(job.TableResults.begin(), job.TableResults.end(),
                               [&](const domain::JobTableResult& r) { return r.TableName == p.TableName; });
    // The stored result keeps its own status and row counts; the progress adds nothing but the
    // destination actions.
    if (stored != job.TableResults.end()) {
      stored->DestinationActions = DestinationActions(p);
      continue;
    }
    // A result built here exists in memory and is not written to the table. It carries no id,
    // duration or error text, since the progress has none of them.
    domain::JobTableResult r;
    r.JobID = job.ID;
    r.TableName = p.TableName;
    // In a failed job a table still marked running becomes interrupted, because nobody works on it
    // any more. A table marked completed keeps that status, and in a running job the mark stays
    // running.
    r.Status =
        domain::JobStatus(ended && p.Status == domain::JobStatus::Running ? domain::JobStatus::Interrupted : p.Status);
    r.RowsRead = p.RowsRead;
    r.RowsWritten = p.RowsCommitted;
    r.DestinationActions = DestinationActions(p);
    // Appending may move the list's elements, which is fine because `stored` is looked up again
    // for each progress row and not kept.
    job.TableResults.push_back(std::move(r));
  }
  return {};
}

// A job ended without its results: its totals are the rows its tables committed, and its summary says what
// the destination was left holding.
Result<void> JobRepository::settleInterruptedProgress(const Context& ctx, Lease& lease, const std::string& jobID) {
  // Errors go up without a prefix of their own; InterruptExpiredExecutions adds it.
  auto progress = CVX_TRY(readTableProgress(ctx, lease, jobID));
  // Without progress the job keeps the totals it had and the general summary that the sweep has
  // just written.
  if (progress.empty()) return {};
  std::int64_t read = 0, committed = 0;
  for (const TableProgress& p : progress) {
    // Two tables with 100 read and 90 committed, and 50 read and 50 committed, give the job 150
    // rows read and 140 written.
    read += p.RowsRead;
    committed += p.RowsCommitted;
  }
  // Built from the constant and not from the stored summary, so settling the same job twice does
  // not append the partial-copy text twice.
  std::string summary(kExpiredExecutionSummary);
  if (std::string partial = PartialCopySummary(progress); !partial.empty()) summary += " ; " + partial;
  // The status condition keeps these figures away from a job that is no longer interrupted. The
  // row count is not checked, so such a job is passed over without an error.
  CVX_TRY(lease.exec(ctx,
                     "UPDATE transfer_jobs SET total_rows_read = ?, total_rows_written = ?, error_summary = ? "
                     "WHERE id = ? AND status = ?",
                     {sql::Value(read), sql::Value(committed), sql::Value(summary), sql::Value(jobID),
                      sql::Value(domain::JobStatus::Interrupted)}));
  return {};
}

Result<std::vector<domain::JobTableResult>> JobRepository::getTableResults(const Context& ctx, Lease& lease,
                                                                           const std::string& jobID) {
  // One flag selects the statement and the scan below, so that 13 columns meet 13 destinations and
  // 9 meet 9. Without the target columns the target fields end up as empty strings.
  bool targets = columnExists(lease.conn(), "job_table_results", "target_catalog");
  // There is no ORDER BY, so callers must not rely on the order of the results.
  auto rows = lease.query(ctx,
                          targets ? "SELECT id, job_id, table_name, status, rows_read, rows_written, duration_ms, "
                                    "error_message, error_sql, target_catalog, target_namespace, target_object, "
                                    "target_display_name FROM job_table_results WHERE job_id = ?"
                                  : "SELECT id, job_id, table_name, status, rows_read, rows_written, duration_ms, "
                                    "error_message, error_sql FROM job_table_results WHERE job_id = ?",
                          {sql::Value(jobID)});
  if (!rows) return fail(errorf("jobs: query table results: %w", rows.error()));
  std::vector<domain::JobTableResult> out;
  while (rows->next()) {
    domain::JobTableResult t;
    std::string status;
    std::optional<std::string> message, statement, catalog, ns, object, display;
    auto r = targets ? rows->scan(&t.ID, &t.JobID, &t.TableName, &status, &t.RowsRead, &t.RowsWritten, &t.DurationMs,
                                  &message, &statement, &catalog, &ns, &object, &display)
                     : rows->scan(&t.ID, &t.JobID, &t.TableName, &status, &t.RowsRead, &t.RowsWritten, &t.DurationMs,
                                  &message, &statement);
    if (!r) return fail(errorf("jobs: scan table result: %w", r.error()));  // the row set closes with rows
    t.Status = domain::JobStatus(status);
    t.ErrorMessage = message.value_or("");
    t.ErrorSQL = statement.value_or("");
    t.TargetCatalog = catalog.value_or("");
    t.TargetNamespace = ns.value_or("");
    t.TargetObject = object.value_or("");
    t.TargetDisplayName = display.value_or("");
    out.push_back(std::move(t));
  }
  if (auto r = rows->err(); !r) return fail(errorf("jobs: iterate table results: %w", r.error()));
  return out;
}

// The shared read behind GetHistory and ListRecent; it fills the head fields alone, without
// verifications, execution data or table results. `where` and `suffix` become part of the SQL
// text, so values belong in `args`, those for `where` before those for `suffix`.
Result<std::vector<domain::TransferJob>> JobRepository::listJobs(const Context& ctx, std::string_view where,
                                                                 std::string_view suffix, sql::Args args,
                                                                 std::string_view queryFailure,
                                                                 std::string_view which) {
  auto lease = CVX_TRY(store_->lease(ctx));
  // The sort clause stands between the two parts, so a LIMIT in `suffix` cuts the list after
  // sorting and keeps the newest jobs.
  std::string statement = std::string("SELECT ") + std::string(kHeadColumns) + " FROM transfer_jobs" +
                          std::string(where) + std::string(kNewestFirst) + std::string(suffix);
  auto rows = lease.query(ctx, statement, args);
  if (!rows) return fail(errorf("jobs: %s: %w", queryFailure, rows.error()));
  std::vector<domain::TransferJob> out;
  while (rows->next()) {
    // A new job and HeadRow for each row, so nothing of the previous row remains where this one
    // has no value.
    domain::TransferJob j;
    HeadRow h;
    std::vector<sql::Dest> dests = headDests(j, h);
    if (auto r = rows->scan(std::span<const sql::Dest>(dests)); !r)
      return fail(errorf("jobs: scan row: %w", r.error()));
    // One row that cannot be decoded fails the whole list; it is not skipped.
    CVX_TRY(fillHead(j, h, which));
    out.push_back(std::move(j));
  }
  if (auto r = rows->err(); !r) return fail(errorf("jobs: iterate rows: %w", r.error()));
  return out;
}

Result<std::vector<domain::TransferJob>> JobRepository::GetHistory(const Context& ctx, const std::string& modelID,
                                                                   int page, int pageSize) {
  // Pages count from 1, and values out of range are corrected instead of refused: page 0 or below
  // reads the first page, and a size of 0 or below becomes 20.
  if (page < 1) page = 1;
  if (pageSize <= 0) pageSize = 20;
  // Widened before multiplying, since page 200000001 with 20 rows per page starts at row
  // 4000000000, which no longer fits a 32-bit int. Page 3 with 25 rows per page starts at offset
  // 50.
  std::int64_t offset = static_cast<std::int64_t>(page - 1) * pageSize;
  return listJobs(ctx, " WHERE model_id = ?", " LIMIT ? OFFSET ?",
                  {sql::Value(modelID), sql::Value(pageSize), sql::Value(offset)}, "get history", "history ");
}

// Counts with the same model condition as GetHistory, so the number fits its pages.
Result<std::int64_t> JobRepository::CountHistory(const Context& ctx, const std::string& modelID) {
  std::int64_t n = 0;
  auto lease = CVX_TRY(store_->lease(ctx));
  auto r =
      lease.query_row(ctx, "SELECT COUNT(*) FROM transfer_jobs WHERE model_id = ?", {sql::Value(modelID)}).scan(&n);
  if (!r) return fail(errorf("jobs: count history: %w", r.error()));
  return n;
}

Result<std::vector<domain::TransferJob>> JobRepository::ListRecent(const Context& ctx, int limit) {
  if (limit <= 0) limit = 20;
  return listJobs(ctx, "", " LIMIT ?", {sql::Value(limit)}, "list recent", "recent ");
}

Result<void> JobRepository::DeleteClearableHistory(const Context& ctx) {
  // Each pass removes jobs that no other job names as its parent. If C names B and B names A, C
  // goes first, then B, then A, and a fourth pass finds nothing and stops. After eight passes the
  // rest of a longer chain waits for the next call.
  for (int run = 0; run < 8; ++run) {
    auto lease = CVX_TRY(store_->lease(ctx));
    // Partial jobs are not in the list, so they stay, and so do the jobs they name as parent. The
    // subquery leaves out NULL parents because a single NULL in its result would keep NOT IN from
    // being true for any job, and nothing would be deleted.
    auto r = lease.exec(ctx,
                        "DELETE FROM transfer_jobs WHERE status IN (?, ?, ?, ?) "
                        "AND (execution_lease_until IS NULL OR trim(execution_lease_until) = '' "
                        "OR julianday(execution_lease_until) <= julianday('now')) "
                        "AND id NOT IN (SELECT parent_job_id FROM transfer_jobs WHERE parent_job_id IS NOT NULL)",
                        {sql::Value(domain::JobStatus::Completed), sql::Value(domain::JobStatus::Failed),
                         sql::Value(domain::JobStatus::Interrupted), sql::Value(domain::JobStatus::Cancelled)});
    if (!r) return fail(errorf("jobs: delete clearable history: %w", r.error()));
    if (r->rows_affected == 0) break;
  }
  return {};
}

}  // namespace cvx::store
