// The job findings repository.
#include "store/findings.hpp"

#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "store/claim_fence.hpp"
#include "store/jobs.hpp"

namespace cvx::store {

// A single shared object, created on first use, that callers can test for with is(). The same goes
// for the error below.
const Error& ErrFindingNotFound() {
  static const Error e("finding not found");
  return e;
}
const Error& ErrFindingNotOpen() {
  static const Error e("finding is not open");
  return e;
}

namespace detail {

// Called in the transaction that does the writing, so the claim check and the change belong
// together. It compares owner and fence alone: neither the job's status nor the lease time is
// looked at, and a job that has ended still passes while its claim columns match.
Result<void> CheckClaimFence(const Context& ctx, sql::Tx& tx, const std::string& jobID,
                             const domain::ExecutionClaim& claim) {
  // An unset claim is refused without a query, so it cannot match a row whose columns happen to be
  // empty or zero.
  if (claim.Owner.empty() || claim.Fence <= 0) return fail(ErrJobExecutionLeaseLost());
  std::int64_t one = 0;
  auto r = tx.query_row(ctx, "SELECT 1 FROM transfer_jobs WHERE id = ? AND execution_owner = ? AND execution_fence = ?",
                        {sql::Value(jobID), sql::Value(claim.Owner), sql::Value(claim.Fence)})
               .scan(&one);
  // A missing row means an unknown job or a claim held by someone else. Other errors are passed on
  // as they are, so a database failure is not mistaken for a lost lease.
  if (!r && is(r.error(), sql::ErrNoRows())) return fail(ErrJobExecutionLeaseLost());
  if (!r) return fail(r.error());
  return {};
}

}  // namespace detail

namespace {

// The column order must match the scan in readFindings. The trailing space lets a condition be
// appended directly.
constexpr std::string_view kSelectFindings =
    "SELECT id, job_id, table_name, kind, severity, status, message, details_json, created_at, updated_at "
    "FROM job_findings ";

// '' for no details, else one JSON object with its keys in ascending order (the map's order).
Result<std::string> encodeDetails(const domain::JsonMap& details) {
  // Stored as '' and not as '{}', the same as the column's default and the form decodeDetails
  // reads back as an empty map.
  if (details.empty()) return std::string();
  json::Json o = json::Json::object();
  for (const auto& [k, v] : details) o[k] = v;
  // An exception from dump becomes an error result, so callers have one way of failing to handle.
  try {
    return json::dump(o);
  } catch (const std::exception& e) {
    return fail(errorf("findings: encode details: %w", Error(e.what())));
  }
}

// '' gives no details; anything but a JSON object fails. Numbers come back as they were written: integers
// exact, every other number as its text.
Result<domain::JsonMap> decodeDetails(std::string_view text) {
  domain::JsonMap out;
  if (text.empty()) return out;
  auto j = json::parse_exact(text);
  if (!j) return fail(errorf("findings: decode details: %w", j.error()));
  // Valid JSON such as [1] or null gets past the parser but has no keys to copy, so it is refused
  // here.
  if (!j->is_object()) return fail(errorf("findings: decode details: %w", Error("not a JSON object")));
  for (const auto& [k, v] : j->items()) out[k] = v;
  return out;
}

// {"at": now, then the caller's entries} (a caller's "at" wins).
json::Json stamped(const std::string& at, const domain::JsonMap& entries) {
  // The time goes in first and the loop assigns over it, which is what lets a caller's "at" win.
  // Going through the map also gives the object the same key order as encodeDetails.
  domain::JsonMap m{{"at", json::Json(at)}};
  for (const auto& [k, v] : entries) m[k] = v;
  json::Json o = json::Json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

// Runs in the caller's transaction and leaves the commit to it. The ID, JobID and TableName inside
// each finding are ignored: the row gets a new UUID and the job and table passed as arguments.
Result<void> insertFindings(const Context& ctx, sql::Tx& tx, const std::string& jobID, const std::string& tableName,
                            const std::vector<domain::JobFinding>& findings) {
  // Taken once, so all rows of a batch share one time, and created_at equals updated_at until a
  // finding is changed.
  const std::string at = nowText();
  for (const auto& f : findings) {
    auto details = CVX_TRY(encodeDetails(f.Details));
    auto r = tx.exec(ctx,
                     "INSERT INTO job_findings (id, job_id, table_name, kind, severity, status, message, "
                     "details_json, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     {sql::Value(new_uuid()), sql::Value(jobID), sql::Value(tableName), sql::Value(f.Kind.str()),
                      sql::Value(f.Severity.str()), sql::Value(f.Status.str()), sql::Value(f.Message),
                      sql::Value(details), sql::Value(at), sql::Value(at)});
    if (!r) return fail(r.error());
  }
  return {};
}

// The condition becomes part of the SQL text, so it must be fixed text with placeholders, the
// values going through args. Ordering by rowid gives the order of insertion, which the random UUID
// keys could not.
Result<std::vector<domain::JobFinding>> readFindings(const Context& ctx, Lease& lease, std::string_view condition,
                                                     sql::Args args) {
  auto rows = lease.query(ctx, std::string(kSelectFindings) + std::string(condition) + " ORDER BY rowid", args);
  if (!rows) return fail(rows.error());
  std::vector<domain::JobFinding> out;
  while (rows->next()) {
    domain::JobFinding f;
    std::string kind, severity, status, details, created, updated;
    // A row that cannot be scanned or decoded fails the whole read; no partial list is returned.
    CVX_TRY(
        rows->scan(&f.ID, &f.JobID, &f.TableName, &kind, &severity, &status, &f.Message, &details, &created, &updated));
    f.Kind = domain::FindingKind(kind);
    f.Severity = domain::FindingSeverity(severity);
    f.Status = domain::FindingStatus(status);
    f.Details = CVX_TRY(decodeDetails(details));
    f.CreatedAt = readSQLiteTime(created);
    f.UpdatedAt = readSQLiteTime(updated);
    out.push_back(std::move(f));
  }
  CVX_TRY(rows->err());
  return out;
}

// Reads the stored details (and status) of a finding inside tx; ErrFindingNotFound without row.
Result<void> readForChange(const Context& ctx, sql::Tx& tx, const std::string& jobID, const std::string& findingID,
                           std::string* status, domain::JsonMap* details) {
  std::string text;
  // A null status pointer selects the shorter query. RecordAttempt passes null because it accepts
  // a finding in any status.
  auto r = status ? tx.query_row(ctx, "SELECT status, details_json FROM job_findings WHERE job_id = ? AND id = ?",
                                 {sql::Value(jobID), sql::Value(findingID)})
                        .scan(status, &text)
                  : tx.query_row(ctx, "SELECT details_json FROM job_findings WHERE job_id = ? AND id = ?",
                                 {sql::Value(jobID), sql::Value(findingID)})
                        .scan(&text);
  if (!r && is(r.error(), sql::ErrNoRows())) return fail(ErrFindingNotFound());
  if (!r) return fail(r.error());
  *details = CVX_TRY(decodeDetails(text));
  return {};
}

}  // namespace

// Can run on each start, since both statements do nothing when their object exists. The store must
// not be null, as it is used at once. Deleting a job removes its findings while foreign keys are
// enforced. Severities and statuses outside the CHECK lists are not caught by insertFindings
// beforehand, so they fail at the INSERT.
Result<std::unique_ptr<FindingRepository>> NewFindingRepository(std::shared_ptr<Store> store) {
  const Context ctx = Context::background();
  auto lease = store->lease(ctx);
  if (!lease) return fail(errorf("findings: create table: %w", lease.error()));
  auto r = lease->exec(ctx,
                       "CREATE TABLE IF NOT EXISTS job_findings (\n"
                       "  id TEXT PRIMARY KEY,\n"
                       "  job_id TEXT NOT NULL REFERENCES transfer_jobs(id) ON DELETE CASCADE,\n"
                       "  table_name TEXT NOT NULL,\n"
                       "  kind TEXT NOT NULL,\n"
                       "  severity TEXT NOT NULL CHECK (severity IN ('adapted','action_required')),\n"
                       "  status TEXT NOT NULL CHECK (status IN ('applied','open','resolved','ignored')),\n"
                       "  message TEXT NOT NULL DEFAULT '',\n"
                       "  details_json TEXT NOT NULL DEFAULT '',\n"
                       "  created_at TEXT NOT NULL,\n"
                       "  updated_at TEXT NOT NULL\n"
                       ");");
  // The index is tried only once the table is there; either failure ends in the same error below.
  if (r) {
    r = lease->exec(ctx, "CREATE INDEX IF NOT EXISTS idx_job_findings_job_table ON job_findings(job_id, table_name);");
  }
  if (!r) return fail(errorf("findings: create table: %w", r.error()));
  // The connection is given back before the store pointer is moved into the repository.
  lease->release();
  return std::make_unique<FindingRepository>(std::move(store));
}

// Delete and insert share one transaction, so a repeated run replaces the findings of that table
// and does not add to them. An empty list just clears them. Findings already resolved or ignored
// are deleted as well, along with their recorded resolution. The claim is checked before anything
// is deleted.
Result<void> FindingRepository::ReplaceForTable(const Context& ctx, const std::string& jobID,
                                                const std::string& tableName,
                                                const std::vector<domain::JobFinding>& findings,
                                                const domain::ExecutionClaim& claim) {
  auto lease = CVX_TRY(store_->lease(ctx));
  auto tx = CVX_TRY(lease.begin(ctx));
  CVX_TRY(detail::CheckClaimFence(ctx, tx, jobID, claim));
  CVX_TRY(tx.exec(ctx, "DELETE FROM job_findings WHERE job_id = ? AND table_name = ?",
                  {sql::Value(jobID), sql::Value(tableName)}));
  CVX_TRY(insertFindings(ctx, tx, jobID, tableName, findings));
  return tx.commit();
}

// Adds without a claim check and without removing anything, so calling it twice stores the
// findings twice under new ids. An empty list returns before a connection is taken.
Result<void> FindingRepository::AddForTable(const Context& ctx, const std::string& jobID, const std::string& tableName,
                                            const std::vector<domain::JobFinding>& findings) {
  if (findings.empty()) return {};
  auto lease = CVX_TRY(store_->lease(ctx));
  auto tx = CVX_TRY(lease.begin(ctx));
  CVX_TRY(insertFindings(ctx, tx, jobID, tableName, findings));
  return tx.commit();
}

// An unknown job gives an empty list, not an error.
Result<std::vector<domain::JobFinding>> FindingRepository::ListByJob(const Context& ctx, const std::string& jobID) {
  auto lease = CVX_TRY(store_->lease(ctx));
  return readFindings(ctx, lease, "WHERE job_id = ?", {sql::Value(jobID)});
}

// The id is the primary key, so at most one row comes back. The job must match too: a finding
// asked for under another job's id is reported as not found.
Result<domain::JobFinding> FindingRepository::Get(const Context& ctx, const std::string& jobID,
                                                  const std::string& findingID) {
  auto lease = CVX_TRY(store_->lease(ctx));
  auto found =
      CVX_TRY(readFindings(ctx, lease, "WHERE job_id = ? AND id = ?", {sql::Value(jobID), sql::Value(findingID)}));
  if (found.empty()) return fail(ErrFindingNotFound());
  return std::move(found.front());
}

// Reads, changes and writes the details in one transaction. last_attempt is overwritten, so just
// the latest attempt is kept; the other keys and the status stay as they were.
Result<void> FindingRepository::RecordAttempt(const Context& ctx, const std::string& jobID,
                                              const std::string& findingID, const domain::JsonMap& attempt) {
  auto lease = CVX_TRY(store_->lease(ctx));
  auto tx = CVX_TRY(lease.begin(ctx));
  domain::JsonMap details;
  CVX_TRY(readForChange(ctx, tx, jobID, findingID, nullptr, &details));
  details["last_attempt"] = stamped(nowText(), attempt);
  auto text = CVX_TRY(encodeDetails(details));
  CVX_TRY(tx.exec(ctx, "UPDATE job_findings SET details_json = ?, updated_at = ? WHERE job_id = ? AND id = ?",
                  {sql::Value(text), sql::Value(nowText()), sql::Value(jobID), sql::Value(findingID)}));
  return tx.commit();
}

Result<domain::JobFinding> FindingRepository::Resolve(const Context& ctx, const std::string& jobID,
                                                      const std::string& findingID, const domain::FindingStatus& status,
                                                      const domain::JsonMap& resolution) {
  // Rejected before any database work: a finding cannot be set back to open or applied through
  // this method.
  if (status != domain::FindingStatus::Resolved && status != domain::FindingStatus::Ignored) {
    return fail(errorf("findings: a finding can only become resolved or ignored, not %q", status.str()));
  }
  {
    // The block ends the transaction and returns the lease before Get asks for its own. Otherwise
    // the method would hold one connection while waiting for a second.
    auto lease = CVX_TRY(store_->lease(ctx));
    auto tx = CVX_TRY(lease.begin(ctx));
    std::string stored;
    domain::JsonMap details;
    CVX_TRY(readForChange(ctx, tx, jobID, findingID, &stored, &details));
    // Tested in the same transaction as the update. A second Resolve finds the stored status
    // changed and gets this error, so the first resolution is not overwritten.
    if (stored != domain::FindingStatus::Open) return fail(ErrFindingNotOpen());
    details["resolution"] = stamped(nowText(), resolution);
    auto text = CVX_TRY(encodeDetails(details));
    CVX_TRY(tx.exec(
        ctx, "UPDATE job_findings SET status = ?, details_json = ?, updated_at = ? WHERE job_id = ? AND id = ?",
        {sql::Value(status.str()), sql::Value(text), sql::Value(nowText()), sql::Value(jobID), sql::Value(findingID)}));
    CVX_TRY(tx.commit());
  }
  // Returns the finding as stored. The change is already committed by now, so an error from this
  // read does not mean that resolving failed.
  return Get(ctx, jobID, findingID);
}

}  // namespace cvx::store
