// The table progress repository.
#include "store/table_progress.hpp"

#include "base/format.hpp"
#include "store/claim_fence.hpp"

namespace cvx::store {

// Keeps one row per job and table of what a load did to the destination, and turns such records
// into action names or a French sentence. Making the repository first creates its table under a
// short lease, so Record finds it in place. Record checks the job's claim and writes the row in
// one transaction. The two functions that describe progress work purely on the structs handed to
// them and need no database.
Result<std::unique_ptr<TableProgressRepository>> NewTableProgressRepository(std::shared_ptr<Store> store) {
  const Context ctx = Context::background();
  auto lease = store->lease(ctx);
  if (!lease) return fail(errorf("table progress: create table: %w", lease.error()));
  // IF NOT EXISTS lets this run at each start; a table that is already there is left as it is,
  // whatever its columns.
  auto r = lease->exec(ctx,
                       "CREATE TABLE IF NOT EXISTS job_table_progress (\n"
                       "  job_id TEXT NOT NULL REFERENCES transfer_jobs(id) ON DELETE CASCADE,\n"
                       "  table_name TEXT NOT NULL,\n"
                       "  dropped INTEGER NOT NULL DEFAULT 0,\n"
                       "  created INTEGER NOT NULL DEFAULT 0,\n"
                       "  emptied INTEGER NOT NULL DEFAULT 0,\n"
                       "  appended INTEGER NOT NULL DEFAULT 0,\n"
                       "  rows_read INTEGER NOT NULL DEFAULT 0,\n"
                       "  rows_committed INTEGER NOT NULL DEFAULT 0,\n"
                       "  status TEXT NOT NULL DEFAULT 'running',\n"
                       "  PRIMARY KEY (job_id, table_name)\n"
                       ")");
  if (!r) return fail(errorf("table progress: create table: %w", r.error()));
  lease->release();
  return std::make_unique<TableProgressRepository>(std::move(store));
}

Result<void> TableProgressRepository::Record(const Context& ctx, const std::string& jobID, const TableProgress& p,
                                             const domain::ExecutionClaim& claim) {
  auto lease = CVX_TRY(store_->lease(ctx));
  auto tx = CVX_TRY(lease.begin(ctx));
  // The claim is checked inside the transaction that writes the row, so both see the same job
  // state. A failure from here on returns before the commit, and the transaction is rolled back.
  CVX_TRY(detail::CheckClaimFence(ctx, tx, jobID, claim));
  // The new values replace the stored ones and are not added to them: 500 committed rows followed
  // by a call with 800 leave 800, so the caller passes running totals.
  CVX_TRY(tx.exec(
      ctx,
      "INSERT INTO job_table_progress (job_id, table_name, dropped, created, emptied, appended, rows_read, "
      "rows_committed, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(job_id, table_name) DO "
      "UPDATE SET dropped = excluded.dropped, created = excluded.created, emptied = excluded.emptied, "
      "appended = excluded.appended, "
      "rows_read = excluded.rows_read, rows_committed = excluded.rows_committed, status = excluded.status",
      {sql::Value(jobID), sql::Value(p.TableName), sql::Value(p.Dropped), sql::Value(p.Created), sql::Value(p.Emptied),
       sql::Value(p.Appended), sql::Value(p.RowsRead), sql::Value(p.RowsCommitted), sql::Value(p.Status)}));
  return tx.commit();
}

std::vector<std::string> DestinationActions(const TableProgress& p) {
  std::vector<std::string> out;
  if (p.Dropped) out.emplace_back("dropped");
  if (p.Created) out.emplace_back("created");
  if (p.Emptied) out.emplace_back("emptied");
  if (p.Appended) out.emplace_back("appended");
  return out;
}

std::string PartialCopySummary(const std::vector<TableProgress>& tables) {
  std::vector<std::string> parts;
  for (const TableProgress& t : tables) {
    std::vector<std::string> done;
    // A drop followed by a create reads as one action, so the sentence distinguishes a rebuilt
    // table from one that is gone.
    if (t.Dropped) done.emplace_back(t.Created ? "supprimée puis recréée" : "supprimée");
    else if (t.Created) done.emplace_back("créée");
    // Emptied wins over Appended: a table with both flags is described as "vidée" alone.
    if (t.Emptied) done.emplace_back("vidée");
    else if (t.Appended) done.emplace_back("lignes ajoutées à la table existante");
    // Rows that were read but not committed do not count as a change, so RowsRead = 500 with no
    // flag and no committed row leaves the table out.
    if (done.empty() && t.RowsCommitted == 0) continue;
    // Dropped, created, 1200 rows and "completed" give "T (supprimée puis recréée, 1200 ligne(s)
    // validée(s), terminée)" for a table T.
    done.push_back(cvx::sprintf("%d ligne(s) validée(s)", t.RowsCommitted));
    if (t.Status == "completed") done.emplace_back("terminée");
    parts.push_back(cvx::sprintf("%s (%s)", t.TableName, cvx::join(done, ", ")));
  }
  if (parts.empty()) return "";
  return "la destination contient une copie partielle : " + cvx::join(parts, " ; ");
}

}  // namespace cvx::store
