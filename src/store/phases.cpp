// The table phase repository.
#include "store/phases.hpp"

#include "base/format.hpp"
#include "store/claim_fence.hpp"

namespace cvx::store {

// Both a failed lease and a failed statement come back under the same "create table" message. IF
// NOT EXISTS lets this run at each start and keeps the rows already stored; the foreign key
// removes a job's phases together with the job when foreign keys are enforced.
Result<std::unique_ptr<PhaseRepository>> NewPhaseRepository(std::shared_ptr<Store> store) {
  const Context ctx = Context::background();
  auto lease = store->lease(ctx);
  if (!lease) return fail(errorf("table phases: create table: %w", lease.error()));
  auto r = lease->exec(ctx,
                       "CREATE TABLE IF NOT EXISTS job_table_phases (\n"
                       "  job_id TEXT NOT NULL REFERENCES transfer_jobs(id) ON DELETE CASCADE,\n"
                       "  table_name TEXT NOT NULL,\n"
                       "  read_ms INTEGER NOT NULL DEFAULT 0,\n"
                       "  convert_ms INTEGER NOT NULL DEFAULT 0,\n"
                       "  write_ms INTEGER NOT NULL DEFAULT 0,\n"
                       "  PRIMARY KEY (job_id, table_name)\n"
                       ")");
  if (!r) return fail(errorf("table phases: create table: %w", r.error()));
  lease->release();
  return std::make_unique<PhaseRepository>(std::move(store));
}

Result<void> PhaseRepository::ReplaceForTable(const Context& ctx, const std::string& jobID,
                                              const std::string& tableName, const domain::TablePhases& phases,
                                              const domain::ExecutionClaim& claim) {
  auto lease = CVX_TRY(store_->lease(ctx));
  auto tx = CVX_TRY(lease.begin(ctx));
  // The fence is checked inside the transaction that writes, ahead of the insert, so a caller that
  // has lost the job returns here before anything is written or committed.
  CVX_TRY(detail::CheckClaimFence(ctx, tx, jobID, claim));
  // The primary key (job_id, table_name) drives the upsert: a second call for the same table
  // overwrites the three durations and does not add to them, so a read_ms of 40 followed by 25 is
  // stored as 25.
  CVX_TRY(tx.exec(ctx,
                  "INSERT INTO job_table_phases (job_id, table_name, read_ms, convert_ms, write_ms) "
                  "VALUES (?, ?, ?, ?, ?) ON CONFLICT(job_id, table_name) DO UPDATE SET "
                  "read_ms = excluded.read_ms, convert_ms = excluded.convert_ms, write_ms = excluded.write_ms",
                  {sql::Value(jobID), sql::Value(tableName), sql::Value(phases.ReadMs), sql::Value(phases.ConvertMs),
                   sql::Value(phases.WriteMs)}));
  return tx.commit();
}

Result<std::map<std::string, domain::TablePhases>> PhaseRepository::ListByJob(const Context& ctx,
                                                                              const std::string& jobID) {
  auto lease = CVX_TRY(store_->lease(ctx));
  auto rows = CVX_TRY(
      lease.query(ctx, "SELECT table_name, read_ms, convert_ms, write_ms FROM job_table_phases WHERE job_id = ?",
                  {sql::Value(jobID)}));
  std::map<std::string, domain::TablePhases> out;
  while (rows.next()) {
    std::string table;
    domain::TablePhases p;
    CVX_TRY(rows.scan(&table, &p.ReadMs, &p.ConvertMs, &p.WriteMs));
    // The primary key allows one row per table within a job, so this assignment cannot overwrite
    // an earlier row.
    out[table] = p;
  }
  // The loop also ends when reading fails, so the error is checked before the map is returned as
  // complete.
  CVX_TRY(rows.err());
  return out;
}

}  // namespace cvx::store
