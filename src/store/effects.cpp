// The execution effect journal: one open marker per job, opened and closed only under the job's claim.
#include "base/format.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"
#include "store/detail/values.hpp"
#include "store/jobs.hpp"

namespace cvx::store {

namespace {

// Accepts any JSON value, not just an object. Empty text is not JSON, which is why Begin tests for
// it first, while Complete and CloseFinal refuse it.
bool wellFormed(std::string_view text) { return json::parse(text).has_value(); }

}  // namespace

// Checks and change are a single UPDATE, so the claim cannot pass to another owner between looking
// and writing. The job must be running under this owner and fence with an unexpired lease.
Result<void> ExecutionEffectRepository::Begin(const Context& ctx, const std::string& jobID, const std::string& owner,
                                              std::int64_t fence, const domain::EffectPhase& phase,
                                              const std::string& marker, std::string_view checkpoint, Instant now) {
  if (!store_ || jobID.empty() || owner.empty() || fence <= 0 || phase == domain::EffectPhase::None || blank(marker))
    return fail("execution effect: invalid marker transition");
  if (!checkpoint.empty() && !wellFormed(checkpoint)) return fail("execution effect: invalid checkpoint");
  // An empty checkpoint is stored as NULL and so replaces whatever checkpoint the job had, also
  // when an action marker is entered again.
  sql::Value stored = checkpoint.empty() ? sql::Value(nullptr) : sql::Value(checkpoint);
  // The same text serves as heartbeat and as the time the lease is measured against. julianday
  // turns both sides into numbers, and the comparison is strict: a lease that ends exactly at now
  // has expired.
  std::string nowText = formatSQLiteTime(now);
  auto lease = CVX_TRY(store_->lease(ctx));
  // A marker opens when none is open; an open action marker may be entered again (by the owner that took
  // the job over); any other open marker blocks.
  auto r = lease.exec(
      ctx,
      "UPDATE transfer_jobs SET effect_phase=?, effect_marker=?, execution_checkpoint_json=?, "
      "heartbeat_at=? WHERE id=? AND status='running' AND execution_owner=? AND execution_fence=? "
      "AND julianday(execution_lease_until)>julianday(?) AND (COALESCE(effect_marker,'')='' OR "
      "(effect_phase='action' AND effect_marker=? AND ?='action'))",
      {sql::Value(phase.str()), sql::Value(marker), stored, sql::Value(nowText), sql::Value(jobID), sql::Value(owner),
       sql::Value(fence), sql::Value(nowText), sql::Value(marker), sql::Value(phase.str())});
  if (!r) return fail(errorf("execution effect: begin marker: %w", r.error()));
  // No row can mean an unknown job, a status other than running, a different owner or fence, an
  // expired lease or another open marker. The caller gets the same error for all of them.
  if (r->rows_affected != 1) return fail(ErrJobExecutionLeaseLost());
  return {};
}

// Closes the marker that Begin opened, under the same claim and lease conditions. The marker text
// must match, but the phase is not compared, so a marker of any phase can be closed. Unlike Begin,
// it requires a checkpoint.
Result<void> ExecutionEffectRepository::Complete(const Context& ctx, const std::string& jobID, const std::string& owner,
                                                 std::int64_t fence, const std::string& marker,
                                                 std::string_view checkpoint, Instant now) {
  if (!store_ || jobID.empty() || owner.empty() || fence <= 0 || blank(marker) || !wellFormed(checkpoint))
    return fail("execution effect: invalid completion");
  std::string nowText = formatSQLiteTime(now);
  auto lease = CVX_TRY(store_->lease(ctx));
  auto r = lease.exec(ctx,
                      "UPDATE transfer_jobs SET effect_phase='none', effect_marker=NULL, execution_checkpoint_json=?, "
                      "heartbeat_at=? WHERE id=? AND status='running' AND execution_owner=? AND execution_fence=? "
                      "AND julianday(execution_lease_until)>julianday(?) AND effect_marker=?",
                      {sql::Value(checkpoint), sql::Value(nowText), sql::Value(jobID), sql::Value(owner),
                       sql::Value(fence), sql::Value(nowText), sql::Value(marker)});
  if (!r) return fail(errorf("execution effect: complete marker: %w", r.error()));
  // Success sets effect_marker to NULL, so a repeated call with the same marker matches no row and
  // returns this error too.
  if (r->rows_affected != 1) return fail(ErrJobExecutionLeaseLost());
  return {};
}

// Counterpart of Complete for a job that has already reached one of the five final statuses.
// Owner, fence and marker must still match, but the lease time is not tested, so a marker can be
// closed after the lease has run out.
Result<void> ExecutionEffectRepository::CloseFinal(const Context& ctx, const std::string& jobID,
                                                   const std::string& owner, std::int64_t fence,
                                                   const std::string& marker, std::string_view checkpoint,
                                                   Instant now) {
  if (!store_ || jobID.empty() || owner.empty() || fence <= 0 || blank(marker) || !wellFormed(checkpoint))
    return fail("execution effect: invalid completion");
  auto lease = CVX_TRY(store_->lease(ctx));
  auto r = lease.exec(ctx,
                      "UPDATE transfer_jobs SET effect_phase='none', effect_marker=NULL, execution_checkpoint_json=?, "
                      "heartbeat_at=? WHERE id=? AND status IN ('completed','partial','failed','cancelled',"
                      "'interrupted') AND execution_owner=? AND execution_fence=? AND effect_marker=?",
                      {sql::Value(checkpoint), sql::Value(formatSQLiteTime(now)), sql::Value(jobID), sql::Value(owner),
                       sql::Value(fence), sql::Value(marker)});
  if (!r) return fail(errorf("execution effect: close final marker: %w", r.error()));
  if (r->rows_affected != 1) return fail(ErrJobExecutionLeaseLost());
  return {};
}

// Has to be asked before Begin: once Begin has entered an action marker, the answer is true for a
// fresh action as well as a resumed one. It reads without changing anything and does not look at
// the lease time, which Begin checks.
Result<bool> ExecutionEffectRepository::IsResumedAction(const Context& ctx, const std::string& jobID,
                                                        const std::string& owner, std::int64_t fence,
                                                        const std::string& marker) {
  if (!store_) return fail("execution effect: repository unavailable");
  std::int64_t count = 0;
  auto lease = CVX_TRY(store_->lease(ctx));
  auto r = lease
               .query_row(ctx,
                          "SELECT COUNT(*) FROM transfer_jobs WHERE id=? AND status='running' AND execution_owner=? "
                          "AND execution_fence=? AND effect_phase='action' AND effect_marker=?",
                          {sql::Value(jobID), sql::Value(owner), sql::Value(fence), sql::Value(marker)})
               .scan(&count);
  if (!r) return fail(errorf("execution effect: inspect resumed action: %w", r.error()));
  // False also covers an unknown job or a claim that does not match; neither is reported as an
  // error.
  return count == 1;
}

}  // namespace cvx::store
