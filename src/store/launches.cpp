// The dispatch outbox and the schedule occurrences of the launch ledger.
#include "store/launches.hpp"

#include "base/format.hpp"

namespace cvx::store {

std::string DispatcherOwnerPrefix() { return cvx::sprintf("desktop-contract-%d-", kJobContractVersion); }

Result<std::string> JobLaunchRepository::ClaimDispatch(const Context& ctx, const std::string& owner, Instant now,
                                                       Duration lease) {
  if (owner.empty() || lease <= Duration::zero()) return fail("dispatch outbox: invalid claim");
  Instant leaseEnd = now + lease;
  std::string prefix = DispatcherOwnerPrefix();
  if (owner.starts_with(prefix)) return claimCompatibleDispatch(ctx, owner, prefix, now, leaseEnd);

  std::string nowText = formatSQLiteTime(now);
  auto held = store_->lease(ctx);
  if (!held) return fail(errorf("dispatch outbox: select: %w", held.error()));
  std::string jobID;
  // Oldest first as times: RFC 3339 texts with trimmed fractions do not sort as times within one second.
  auto r = held->query_row(ctx,
                           "SELECT job_id FROM job_dispatch_outbox\n"
                           "WHERE state='pending' OR (state='leased' AND julianday(lease_until)<=julianday(?))\n"
                           "ORDER BY julianday(updated_at), job_id LIMIT 1",
                           {sql::Value(nowText)})
               .scan(&jobID);
  if (!r && is(r.error(), sql::ErrNoRows())) return std::string();
  if (!r) return fail(errorf("dispatch outbox: select: %w", r.error()));
  auto changed = held->exec(
      ctx,
      "UPDATE job_dispatch_outbox SET state='leased', lease_owner=?, lease_until=?, attempts=attempts+1, updated_at=?\n"
      "WHERE job_id=? AND (state='pending' OR (state='leased' AND julianday(lease_until)<=julianday(?)))",
      {sql::Value(owner), sql::Value(formatSQLiteTime(leaseEnd)), sql::Value(nowText), sql::Value(jobID),
       sql::Value(nowText)});
  if (!changed) return fail(errorf("dispatch outbox: claim: %w", changed.error()));
  if (changed->rows_affected != 1) return std::string();
  return jobID;
}

Result<std::string> JobLaunchRepository::claimCompatibleDispatch(const Context& ctx, const std::string& owner,
                                                                 const std::string& prefix, Instant now,
                                                                 Instant leaseEnd) {
  std::string nowText = formatSQLiteTime(now);
  std::string pattern = prefix + "%";
  auto held = store_->lease(ctx);
  if (!held) return fail(errorf("dispatch outbox: select compatible: %w", held.error()));
  std::string jobID;
  auto r =
      held->query_row(ctx,
                      "SELECT outbox.job_id FROM job_dispatch_outbox outbox\n"
                      "JOIN transfer_jobs j ON j.id=outbox.job_id AND j.launcher_contract_version=?\n"
                      "WHERE outbox.state='pending'\n"
                      "  OR (outbox.state='leased' AND julianday(outbox.lease_until)<=julianday(?))\n"
                      "  OR (outbox.state='leased' AND (outbox.lease_owner IS NULL OR outbox.lease_owner NOT LIKE ?))\n"
                      "ORDER BY julianday(outbox.updated_at), outbox.job_id LIMIT 1",
                      {sql::Value(kJobContractVersion), sql::Value(nowText), sql::Value(pattern)})
          .scan(&jobID);
  if (!r && is(r.error(), sql::ErrNoRows())) return std::string();
  if (!r) return fail(errorf("dispatch outbox: select compatible: %w", r.error()));
  auto changed = held->exec(
      ctx,
      "UPDATE job_dispatch_outbox SET state='leased', lease_owner=?, lease_until=?, attempts=attempts+1, updated_at=?\n"
      "WHERE job_id=?\n"
      "  AND EXISTS (SELECT 1 FROM transfer_jobs WHERE id=? AND launcher_contract_version=?)\n"
      "  AND (state='pending' OR (state='leased' AND julianday(lease_until)<=julianday(?))\n"
      "       OR (state='leased' AND (lease_owner IS NULL OR lease_owner NOT LIKE ?)))",
      {sql::Value(owner), sql::Value(formatSQLiteTime(leaseEnd)), sql::Value(nowText), sql::Value(jobID),
       sql::Value(jobID), sql::Value(kJobContractVersion), sql::Value(nowText), sql::Value(pattern)});
  if (!changed) return fail(errorf("dispatch outbox: claim compatible: %w", changed.error()));
  if (changed->rows_affected != 1) return std::string();
  return jobID;
}

Result<void> JobLaunchRepository::CompleteDispatch(const Context& ctx, const std::string& jobID,
                                                   const std::string& owner, Instant now) {
  auto held = store_->lease(ctx);
  if (!held) return fail(errorf("dispatch outbox: complete: %w", held.error()));
  auto changed = held->exec(ctx,
                            "UPDATE job_dispatch_outbox SET state='dispatched', lease_owner=NULL, lease_until=NULL, "
                            "updated_at=? WHERE job_id=? AND state='leased' AND lease_owner=?",
                            {sql::Value(formatSQLiteTime(now)), sql::Value(jobID), sql::Value(owner)});
  if (!changed) return fail(errorf("dispatch outbox: complete: %w", changed.error()));
  if (changed->rows_affected != 1) return fail("dispatch outbox: lease lost");
  return {};
}

Result<ScheduledOccurrence> JobLaunchRepository::FindScheduledOccurrence(const Context& ctx,
                                                                         const std::string& scheduleID,
                                                                         Instant occurrence) {
  if (!store_ || scheduleID.empty()) return fail("scheduled occurrence: repository unavailable");
  std::optional<std::string> jobID;
  std::int64_t jobExists = 0;
  {
    auto held = store_->lease(ctx);
    if (!held) return fail(errorf("scheduled occurrence: lookup: %w", held.error()));
    auto r = held->query_row(ctx,
                             "SELECT o.job_id, j.id IS NOT NULL FROM schedule_occurrences o\n"
                             "LEFT JOIN transfer_jobs j ON j.id=o.job_id\n"
                             "WHERE o.schedule_id=? AND o.occurrence_utc=? AND o.state='committed'",
                             {sql::Value(scheduleID), sql::Value(formatSQLiteTime(occurrence))})
                 .scan(&jobID, &jobExists);
    if (!r && is(r.error(), sql::ErrNoRows())) return ScheduledOccurrence{};
    if (!r) return fail(errorf("scheduled occurrence: lookup: %w", r.error()));
  }
  // A committed occurrence whose job was deleted since still counts as launched.
  if (!jobID || jobExists == 0) return ScheduledOccurrence{.Found = true, .Job = std::nullopt};
  auto job = JobRepository(store_).GetByID(ctx, *jobID);
  if (!job) return fail(errorf("scheduled occurrence: committed job: %w", job.error()));
  return ScheduledOccurrence{.Found = true, .Job = std::move(*job)};
}

}  // namespace cvx::store
