// The rejected-row repository.
#include "store/rejected_rows.hpp"

#include <algorithm>
#include <cmath>

#include "base/format.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"
#include "store/claim_fence.hpp"
#include "store/jobs.hpp"

namespace cvx::store {

// Each of these functions builds its error on the first call and then returns the same object, so
// a caller can compare against it even after it has been wrapped with %w.
const Error& ErrRejectedRowNotFound() {
  static const Error e("rejected row not found");
  return e;
}
const Error& ErrRejectedRowAlreadyReplayed() {
  static const Error e("rejected row already replayed");
  return e;
}
const Error& ErrRejectedRowNoSuchColumn() {
  static const Error e("rejected row has no such column");
  return e;
}
const Error& ErrRejectedRowKeyColumns() {
  static const Error e("rejected row key columns cannot be corrected");
  return e;
}
const Error& ErrCorrectedValueNotScalar() {
  static const Error e("corrected value must be a text, a number, a boolean or null");
  return e;
}

namespace {

using domain::JsonMap;
using domain::RejectedRow;
using domain::RejectedRowStatus;

// One list serves the SELECTs and the INSERT. Its order must stay in step with the scan targets in
// scanRow and with the placeholders and literals in insertRows; a column added here has to be
// added in both.
constexpr std::string_view kColumns =
    "id, job_id, table_name, row_number, key_json, values_json, category, column_name, error, recommendation, "
    "replayable, status, override_json, replay_error, created_at, updated_at";

constexpr std::int64_t kDefaultLimit = 200;
constexpr std::int64_t kMaxLimit = 1000;
// Counted in code points by textLength, not in bytes.
constexpr size_t kMaxCorrectedTextLength = 10000;

// JSON has no form for NaN or infinity, so these must be caught before encoding. The check
// descends into arrays and objects; an empty one passes, as does anything that is not a
// floating-point number.
bool finiteNumbers(const json::Json& j) {
  if (j.is_number_float()) return std::isfinite(j.get<double>());
  if (j.is_structured()) return std::all_of(j.begin(), j.end(), [](const json::Json& e) { return finiteNumbers(e); });
  return true;
}

// '' for an empty map, else one JSON object with its keys in ascending order (the map's order).
Result<std::string> encodeJSONMap(const JsonMap& m) {
  // An empty map is stored as '', the same value as the column default, and decodeJSONMap turns it
  // back into an empty map.
  if (m.empty()) return std::string();
  json::Json o = json::Json::object();
  for (const auto& [k, v] : m) {
    // The message names the top-level key, even when the offending number lies deeper inside its
    // value.
    if (!finiteNumbers(v)) return fail(cvx::sprintf("json: unsupported value: a number that is not finite in %q", k));
    o[k] = v;
  }
  return json::dump(o);
}

// '' and any text that is not a JSON object read as no map; numbers keep their text.
JsonMap decodeJSONMap(std::string_view text) {
  JsonMap out;
  if (text.empty()) return out;
  auto j = json::parse_exact(text);
  if (!j || !j->is_object()) return out;
  for (auto& [k, v] : j->items()) out[k] = std::move(v);
  return out;
}

// Converts the current row, so the caller must have had a successful next() first. Status, times
// and the three JSON maps are read as text and converted afterwards.
Result<RejectedRow> scanRow(sql::Rows& rows) {
  RejectedRow r;
  std::string key, values, status, override, created, updated;
  std::int64_t replayable = 0;
  // The targets follow kColumns position by position; swapping two text targets would compile and
  // silently mix up the fields.
  CVX_TRY(rows.scan(&r.ID, &r.JobID, &r.TableName, &r.RowNumber, &key, &values, &r.Category, &r.Column, &r.Error,
                    &r.Recommendation, &replayable, &status, &override, &r.ReplayError, &created, &updated));
  r.Key = decodeJSONMap(key);
  r.Values = decodeJSONMap(values);
  r.Replayable = replayable != 0;
  r.Status = RejectedRowStatus(status);
  r.Override = decodeJSONMap(override);
  r.CreatedAt = readSQLiteTime(created);
  r.UpdatedAt = readSQLiteTime(updated);
  return r;
}

// The rows of a query over the 16 columns; a query failure is "rejected rows: query: %w".
Result<std::vector<RejectedRow>> readRows(const Context& ctx, Lease& lease, const std::string& query,
                                          const std::vector<sql::Arg>& args) {
  auto rows = lease.query(ctx, query, args);
  if (!rows) return fail(errorf("rejected rows: query: %w", rows.error()));
  std::vector<RejectedRow> out;
  while (rows->next()) out.push_back(CVX_TRY(scanRow(*rows)));
  // next() also returns false when reading fails, so without this check a broken read would pass
  // for a shorter list.
  CVX_TRY(rows->err());
  return out;
}

// Code points, an invalid byte counting as one.
size_t textLength(std::string_view s) {
  size_t n = 0;
  // Each turn moves i by the width of the decoded character and n by one: "né" takes three bytes
  // in UTF-8 and counts as two.
  for (size_t i = 0; i < s.size(); ++n) i += unicode::decode_rune(s, i).second;
  return n;
}

bool isScalar(const json::Json& v) {
  // Numbers held as their JSON text are accepted here, before the length limit below, which is
  // meant for ordinary text. A text of exactly 10000 code points still passes.
  if (v.is_null() || v.is_boolean() || v.is_number() || json::is_number_text(v)) return true;
  return v.is_string() && textLength(v.get_ref<const std::string&>()) <= kMaxCorrectedTextLength;
}

// Stops at the first column that breaks a rule, in the map's order. A column missing from the
// values is reported as missing even if the key has it, because that test comes first. An empty
// map passes, which is how corrections are cleared.
Result<void> checkCorrections(const RejectedRow& row, const JsonMap& corrections) {
  for (const auto& [column, value] : corrections) {
    if (!row.Values.contains(column)) return fail(errorf("%w: %q", ErrRejectedRowNoSuchColumn(), column));
    if (row.Key.contains(column)) return fail(errorf("%w: %q", ErrRejectedRowKeyColumns(), column));
    if (!isScalar(value)) return fail(errorf("%w: column %q", ErrCorrectedValueNotScalar(), column));
  }
  return {};
}

// Without a choice the status stays. Excluding works from "pending" and "failed" alike, but
// bringing a row back always gives "pending": a row that went from "failed" to "excluded" does not
// return to "failed". Passing false for a row that is not excluded changes nothing. Update refuses
// replayed rows before calling this.
RejectedRowStatus statusAfter(const RejectedRowStatus& current, std::optional<bool> excluded) {
  if (!excluded) return current;
  if (*excluded) return RejectedRowStatus(RejectedRowStatus::Excluded);
  if (current == RejectedRowStatus::Excluded) return RejectedRowStatus(RejectedRowStatus::Pending);
  return current;
}

// Runs in the caller's transaction and leaves the commit to it. The job and table come from the
// arguments and not from the records, and each row gets a fresh id.
Result<void> insertRows(const Context& ctx, sql::Tx& tx, const std::string& jobID, const std::string& tableName,
                        const std::vector<RejectedRow>& rows) {
  // Taken once before the loop, so the rows of one call share the same creation and update time.
  const std::string at = nowText();
  for (const auto& row : rows) {
    auto key = encodeJSONMap(row.Key);
    // When the key fails to encode, its error is carried into values, so the single check below
    // covers both and *key is read only after both succeeded.
    auto values = key ? encodeJSONMap(row.Values) : key;
    if (!values) return fail(errorf("rejected rows: encode: %w", values.error()));
    // Eleven placeholders cover id to replayable, three literals set the status, corrections and
    // replay error, and two placeholders set the times: 16 values for the 16 columns.
    auto r = tx.exec(
        ctx,
        "INSERT INTO job_rejected_rows (" + std::string(kColumns) +
            ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'pending', '', '', ?, ?)",
        {sql::Value(generateID()), sql::Value(jobID), sql::Value(tableName), sql::Value(row.RowNumber),
         sql::Value(*key), sql::Value(*values), sql::Value(row.Category), sql::Value(row.Column), sql::Value(row.Error),
         sql::Value(row.Recommendation), sql::Value(row.Replayable ? 1 : 0), sql::Value(at), sql::Value(at)});
    if (!r) return fail(errorf("rejected rows: insert: %w", r.error()));
  }
  return {};
}

// The status condition in both statements protects rows that were excluded or already replayed.
// Such a row, or an id that belongs to another job, matches nothing, and that is not treated as an
// error.
Result<void> applyResult(const Context& ctx, sql::Tx& tx, const std::string& jobID, const std::string& at,
                         const domain::RejectedRowReplayResult& result) {
  Result<sql::ExecResult> r;
  // Success clears the error of an earlier attempt. Failure stores the new one and leaves the row
  // in "failed", where a later replay can pick it up again.
  if (result.Replayed) {
    r = tx.exec(ctx,
                "UPDATE job_rejected_rows SET status='replayed', replay_error='', updated_at=? "
                "WHERE job_id=? AND id=? AND status IN ('pending','failed')",
                {sql::Value(at), sql::Value(jobID), sql::Value(result.ID)});
  } else {
    // An empty category, column or recommendation keeps the stored one.
    r = tx.exec(ctx,
                "UPDATE job_rejected_rows SET status='failed', replay_error=?, updated_at=?, "
                "category=COALESCE(NULLIF(?, ''), category), column_name=COALESCE(NULLIF(?, ''), column_name), "
                "recommendation=COALESCE(NULLIF(?, ''), recommendation) "
                "WHERE job_id=? AND id=? AND status IN ('pending','failed')",
                {sql::Value(result.Error), sql::Value(at), sql::Value(result.Category), sql::Value(result.Column),
                 sql::Value(result.Recommendation), sql::Value(jobID), sql::Value(result.ID)});
  }
  if (!r) return fail(errorf("rejected rows: apply replay: %w", r.error()));
  return {};
}

Result<std::int64_t> countOf(const Context& ctx, Lease& lease, std::string_view query, sql::Args args) {
  std::int64_t n = 0;
  CVX_TRY(lease.query_row(ctx, query, args).scan(&n));
  return n;
}

}  // namespace

Result<std::unique_ptr<RejectedRowRepository>> NewRejectedRowRepository(std::shared_ptr<Store> store) {
  const Context ctx = Context::background();
  auto lease = store->lease(ctx);
  if (!lease) return fail(errorf("rejected rows: create table: %w", lease.error()));
  auto r = lease->exec(ctx,
                       "CREATE TABLE IF NOT EXISTS job_rejected_rows (\n"
                       "  id TEXT PRIMARY KEY,\n"
                       "  job_id TEXT NOT NULL REFERENCES transfer_jobs(id) ON DELETE CASCADE,\n"
                       "  table_name TEXT NOT NULL,\n"
                       "  row_number INTEGER NOT NULL,\n"
                       "  key_json TEXT NOT NULL DEFAULT '',\n"
                       "  values_json TEXT NOT NULL DEFAULT '',\n"
                       "  category TEXT NOT NULL DEFAULT '',\n"
                       "  column_name TEXT NOT NULL DEFAULT '',\n"
                       "  error TEXT NOT NULL DEFAULT '',\n"
                       "  recommendation TEXT NOT NULL DEFAULT '',\n"
                       "  replayable INTEGER NOT NULL DEFAULT 0,\n"
                       "  status TEXT NOT NULL DEFAULT 'pending' "
                       "CHECK (status IN ('pending','replayed','excluded','failed')),\n"
                       "  override_json TEXT NOT NULL DEFAULT '',\n"
                       "  replay_error TEXT NOT NULL DEFAULT '',\n"
                       "  created_at TEXT NOT NULL,\n"
                       "  updated_at TEXT NOT NULL\n"
                       ");");
  // The index is attempted only after the table exists, and its result reuses r, so one check
  // reports either failure. Its columns serve the lookups by job and table and the ordering by row
  // number.
  if (r) {
    r = lease->exec(ctx,
                    "CREATE INDEX IF NOT EXISTS idx_job_rejected_rows_job_table "
                    "ON job_rejected_rows(job_id, table_name, row_number);");
  }
  if (!r) return fail(errorf("rejected rows: create table: %w", r.error()));
  lease->release();
  return std::make_unique<RejectedRowRepository>(std::move(store));
}

// Replaces rather than merges: statuses, corrections and ids of the table's earlier rows are gone
// after the commit, and an id read before the call no longer finds a row through Get.
Result<void> RejectedRowRepository::ReplaceForTable(const Context& ctx, const std::string& jobID,
                                                    const std::string& tableName, const std::vector<RejectedRow>& rows,
                                                    const domain::ExecutionClaim& claim) {
  auto lease = CVX_TRY(store_->lease(ctx));
  auto tx = lease.begin(ctx);
  if (!tx) return fail(errorf("rejected rows: begin: %w", tx.error()));
  // Checked within the transaction and before the delete, so a caller that no longer holds the job
  // cannot clear rows recorded under the current claim.
  CVX_TRY(detail::CheckClaimFence(ctx, *tx, jobID, claim));
  auto cleared = tx->exec(ctx, "DELETE FROM job_rejected_rows WHERE job_id=? AND table_name=?",
                          {sql::Value(jobID), sql::Value(tableName)});
  if (!cleared) return fail(errorf("rejected rows: clear table: %w", cleared.error()));
  // An encoding or insert error returns before the commit, so the delete above does not take
  // effect on its own and the table keeps its earlier rows.
  CVX_TRY(insertRows(ctx, *tx, jobID, tableName, rows));
  return tx->commit();
}

Result<RejectedRowPage> RejectedRowRepository::List(const Context& ctx, const std::string& jobID,
                                                    const domain::RejectedRowFilter& filter) {
  std::string where = "job_id=?";
  std::vector<sql::Arg> args{sql::Value(jobID)};
  // Adds the condition and its argument together, which keeps placeholders and values aligned.
  // Column names come from the literals below and filter values are bound, not written into the
  // SQL. An empty value adds no condition.
  auto narrow = [&](std::string_view column, const std::string& value) {
    if (value.empty()) return;
    where += cvx::sprintf(" AND %s=?", column);
    args.emplace_back(sql::Value(value));
  };
  narrow("table_name", filter.TableName);
  narrow("category", filter.Category);
  narrow("status", filter.Status.str());
  // A limit of 0 becomes 200, 50 stays 50 and 5000 becomes 1000.
  const std::int64_t limit = filter.Limit < 1 ? kDefaultLimit : std::min(filter.Limit, kMaxLimit);
  const std::int64_t offset = std::max<std::int64_t>(filter.Offset, 0);

  auto lease = CVX_TRY(store_->lease(ctx));
  RejectedRowPage page;
  // The count uses the same conditions as the page but runs before limit and offset join the
  // arguments, so Total covers the whole filter: with 450 matching rows, offset 400 and limit 200,
  // the page holds 50 rows and Total is 450.
  auto total = countOf(ctx, lease, "SELECT COUNT(*) FROM job_rejected_rows WHERE " + where, args);
  if (!total) return fail(errorf("rejected rows: count: %w", total.error()));
  page.Total = *total;
  // The order matters: the query ends in LIMIT ? OFFSET ?, so the limit goes in first.
  args.insert(args.end(), {sql::Value(limit), sql::Value(offset)});
  // The id comes last in the ordering to separate rows with the same table and row number; without
  // it, pages could repeat or skip such rows.
  page.Rows = CVX_TRY(readRows(ctx, lease,
                               "SELECT " + std::string(kColumns) + " FROM job_rejected_rows WHERE " + where +
                                   " ORDER BY table_name, row_number, id LIMIT ? OFFSET ?",
                               args));
  return page;
}

Result<RejectedRow> RejectedRowRepository::Get(const Context& ctx, const std::string& jobID, const std::string& rowID) {
  auto lease = CVX_TRY(store_->lease(ctx));
  auto rows = lease.query(ctx, "SELECT " + std::string(kColumns) + " FROM job_rejected_rows WHERE job_id=? AND id=?",
                          {sql::Value(jobID), sql::Value(rowID)});
  if (!rows) return fail(rows.error());
  if (!rows->next()) {
    // No row can mean the end of the result or a failed read. The error is checked first, so that
    // a failure is not reported as "not found".
    CVX_TRY(rows->err());
    return fail(ErrRejectedRowNotFound());
  }
  return scanRow(*rows);
}

Result<std::vector<domain::RejectedRowSummary>> RejectedRowRepository::Summaries(const Context& ctx,
                                                                                 const std::string& jobID) {
  auto lease = CVX_TRY(store_->lease(ctx));
  // In SQLite a comparison yields 0 or 1, so each SUM counts the rows that meet it. Three
  // replayable rows in "pending", "failed" and "excluded" give a Replayable of 3 and a ToReplay of
  // 2. Grouping leaves out tables without rows, so the sums are not NULL.
  auto rows = lease.query(ctx,
                          "SELECT table_name, COUNT(*), SUM(status='pending'), SUM(status='replayed'), "
                          "SUM(status='excluded'), SUM(status='failed'), SUM(replayable=1), "
                          "SUM(replayable=1 AND status IN ('pending','failed')) "
                          "FROM job_rejected_rows WHERE job_id=? GROUP BY table_name ORDER BY table_name",
                          {sql::Value(jobID)});
  if (!rows) return fail(errorf("rejected rows: summaries: %w", rows.error()));
  std::vector<domain::RejectedRowSummary> out;
  while (rows->next()) {
    domain::RejectedRowSummary s;
    CVX_TRY(rows->scan(&s.TableName, &s.Total, &s.Pending, &s.Replayed, &s.Excluded, &s.Failed, &s.Replayable,
                       &s.ToReplay));
    out.push_back(std::move(s));
  }
  CVX_TRY(rows->err());
  return out;
}

// Reads the row, checks the request against it, writes, and reads again. The checks all precede
// the write, so a refused request leaves the row as it was.
Result<RejectedRow> RejectedRowRepository::Update(const Context& ctx, const std::string& jobID,
                                                  const std::string& rowID, const std::optional<JsonMap>& corrections,
                                                  std::optional<bool> excluded) {
  RejectedRow row = CVX_TRY(Get(ctx, jobID, rowID));
  if (row.Status == RejectedRowStatus::Replayed) return fail(ErrRejectedRowAlreadyReplayed());
  if (corrections) CVX_TRY(checkCorrections(row, *corrections));
  const RejectedRowStatus status = statusAfter(row.Status, excluded);
  // Given corrections replace the stored ones as a whole: {a, b} followed by {b} leaves just b.
  // When none are given, the stored ones are encoded again, so the statement below can always set
  // the column.
  auto override = encodeJSONMap(corrections ? *corrections : row.Override);
  if (!override) return fail(errorf("rejected rows: encode: %w", override.error()));
  {
    // The inner block gives the lease back before the final Get takes its own. Store calls are
    // serialised on its connection, so the two leases should not overlap.
    auto lease = CVX_TRY(store_->lease(ctx));
    // A row replayed since the read keeps its state.
    auto r = lease.exec(
        ctx,
        "UPDATE job_rejected_rows SET override_json=?, status=?, updated_at=? "
        "WHERE job_id=? AND id=? AND status<>'replayed'",
        {sql::Value(*override), sql::Value(status.str()), sql::Value(nowText()), sql::Value(jobID), sql::Value(rowID)});
    if (!r) return fail(errorf("rejected rows: update: %w", r.error()));
  }
  // Read back instead of built from the values above: if a replay got in between, the caller sees
  // the replayed row, and if the row was deleted meanwhile, ErrRejectedRowNotFound.
  return Get(ctx, jobID, rowID);
}

Result<std::vector<RejectedRow>> RejectedRowRepository::ListForReplay(const Context& ctx, const std::string& jobID,
                                                                      const std::string& tableName,
                                                                      const std::vector<std::string>& rowIDs) {
  std::string query = "SELECT " + std::string(kColumns) +
                      " FROM job_rejected_rows WHERE job_id=? AND table_name=? AND replayable=1 "
                      "AND status IN ('pending','failed')";
  std::vector<sql::Arg> args{sql::Value(jobID), sql::Value(tableName)};
  // An empty list means every eligible row, not none. Given ids are added to the conditions above,
  // so an id that is excluded, replayed, not replayable or from another table is left out without
  // an error. Three ids give "(?, ?, ?)".
  if (!rowIDs.empty()) {
    query += " AND id IN (";
    for (size_t i = 0; i < rowIDs.size(); ++i) {
      query += i == 0 ? "?" : ", ?";
      args.emplace_back(sql::Value(rowIDs[i]));
    }
    query += ")";
  }
  query += " ORDER BY row_number, id";
  auto lease = CVX_TRY(store_->lease(ctx));
  return readRows(ctx, lease, query, args);
}

Result<void> RejectedRowRepository::ApplyReplay(const Context& ctx, const std::string& jobID,
                                                const std::vector<domain::RejectedRowReplayResult>& results) {
  auto lease = CVX_TRY(store_->lease(ctx));
  auto tx = lease.begin(ctx);
  if (!tx) return fail(errorf("rejected rows: begin: %w", tx.error()));
  const std::string at = nowText();
  // The first failing statement returns before the commit, so the outcomes are recorded together
  // or not at all.
  for (const auto& result : results) CVX_TRY(applyResult(ctx, *tx, jobID, at, result));
  return tx->commit();
}

// Asks two questions in turn, and the second runs only when the first finds nothing. Both join the
// job by its id, so an unknown id yields no rows, two zero counts and false.
Result<bool> RejectedRowRepository::NewerTransferTouchedTable(const Context& ctx, const std::string& jobID,
                                                              const std::string& tableName) {
  auto lease = CVX_TRY(store_->lease(ctx));
  // rowid serves as the creation order here, since SQLite normally gives a new row a higher one. A
  // job counts as newer when its rowid is higher, whatever its status, provided it has a result
  // for this table.
  auto newer = countOf(ctx, lease,
                       "SELECT COUNT(*) FROM job_table_results r "
                       "JOIN transfer_jobs other ON other.id = r.job_id "
                       "JOIN transfer_jobs job ON job.id = ? "
                       "WHERE r.table_name = ? AND other.model_id = job.model_id AND other.id <> job.id "
                       "AND other.rowid > job.rowid",
                       {sql::Value(jobID), sql::Value(tableName)});
  if (!newer) return fail(errorf("rejected rows: newer transfers: %w", newer.error()));
  if (*newer > 0) return true;
  // This query looks at neither the table nor the order of creation: an unfinished job of the
  // model may still write to the table without having a result for it yet, so an older pending job
  // counts too.
  auto running = countOf(ctx, lease,
                         "SELECT COUNT(*) FROM transfer_jobs other JOIN transfer_jobs job ON job.id = ? "
                         "WHERE other.model_id = job.model_id AND other.id <> job.id "
                         "AND other.status IN ('pending','running')",
                         {sql::Value(jobID)});
  if (!running) return fail(errorf("rejected rows: running transfers: %w", running.error()));
  return *running > 0;
}

}  // namespace cvx::store
