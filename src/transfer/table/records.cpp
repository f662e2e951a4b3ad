/*
 * Converts a table's outcome records to and from JSON, edits the entry list of a TableResult, and
 * builds the errors and events that report a failure. Notes and failures share the one Errors
 * vector and are told apart by RowRange alone, so both functions that edit the list rest on
 * isTableNote. Order in that vector carries meaning, which is why notes are placed at a chosen
 * index instead of being appended. Nothing here keeps state between calls.
 */
#include "transfer/table/records.hpp"

#include <algorithm>

#include "base/format.hpp"
#include "logging/events.hpp"

namespace cvx::transfer {

using json::get;
using json::put;
using json::put_omitempty;

Json BatchError::to_json() const {
  Json j = Json::object();
  put(j, "batch_number", BatchNumber);
  put(j, "row_range", RowRange);
  put(j, "error", Error);
  put(j, "sql", SQL);
  return j;
}

// The keys are the ones to_json writes; a key renamed in one must be renamed in the other, or
// records already stored no longer match.
Result<BatchError> BatchError::from_json(const Json& j) {
  BatchError e;
  CVX_TRY(get(j, "batch_number", e.BatchNumber));
  CVX_TRY(get(j, "row_range", e.RowRange));
  CVX_TRY(get(j, "error", e.Error));
  CVX_TRY(get(j, "sql", e.SQL));
  return e;
}

Json TableFinding::to_json() const {
  Json j = Json::object();
  put(j, "kind", Kind);
  put(j, "severity", Severity);
  put(j, "status", Status);
  put(j, "message", Message);
  put_omitempty(j, "details", Details);
  return j;
}

Result<TableFinding> TableFinding::from_json(const Json& j) {
  TableFinding f;
  CVX_TRY(get(j, "kind", f.Kind));
  CVX_TRY(get(j, "severity", f.Severity));
  CVX_TRY(get(j, "status", f.Status));
  CVX_TRY(get(j, "message", f.Message));
  CVX_TRY(get(j, "details", f.Details));
  return f;
}

Json RejectedRow::to_json() const {
  Json j = Json::object();
  put(j, "row_number", RowNumber);
  put_omitempty(j, "key", Key);
  put_omitempty(j, "values", Values);
  put(j, "category", Category);
  put_omitempty(j, "column", Column);
  put(j, "error", Error);
  put(j, "recommendation", Recommendation);
  // Written even when false, unlike the key, values and column, so a reader can tell a row that
  // can't be replayed from a missing answer.
  put(j, "replayable", Replayable);
  return j;
}

Result<RejectedRow> RejectedRow::from_json(const Json& j) {
  RejectedRow r;
  CVX_TRY(get(j, "row_number", r.RowNumber));
  CVX_TRY(get(j, "key", r.Key));
  CVX_TRY(get(j, "values", r.Values));
  CVX_TRY(get(j, "category", r.Category));
  CVX_TRY(get(j, "column", r.Column));
  CVX_TRY(get(j, "error", r.Error));
  CVX_TRY(get(j, "recommendation", r.Recommendation));
  CVX_TRY(get(j, "replayable", r.Replayable));
  return r;
}

Json TableResult::to_json() const {
  Json j = Json::object();
  put(j, "table_name", TableName);
  put(j, "status", Status);
  put(j, "rows_read", RowsRead);
  put(j, "rows_written", RowsWritten);
  put(j, "bytes_written", BytesWritten);
  // Written without conversion: a table that took 2 s gives 2000000000 here, and from_json takes
  // the number back in the same unit.
  put(j, "duration_ms", DurationMs);
  put_omitempty(j, "errors", Errors);
  put_omitempty(j, "dependency_level", DependencyLevel);
  put_omitempty(j, "effective_batch_size", EffectiveBatchSize);
  put_omitempty(j, "rejected_count", RejectedCount);
  put_omitempty(j, "rejected_rows", RejectedRows);
  put_omitempty(j, "unwritten_count", UnwrittenCount);
  put_omitempty(j, "unwritten_ranges", UnwrittenRanges);
  put_omitempty(j, "findings", Findings);
  put_omitempty(j, "phases", Phases);
  return j;
}

Result<TableResult> TableResult::from_json(const Json& j) {
  TableResult r;
  CVX_TRY(get(j, "table_name", r.TableName));
  CVX_TRY(get(j, "status", r.Status));
  CVX_TRY(get(j, "rows_read", r.RowsRead));
  CVX_TRY(get(j, "rows_written", r.RowsWritten));
  CVX_TRY(get(j, "bytes_written", r.BytesWritten));
  CVX_TRY(get(j, "duration_ms", r.DurationMs));
  CVX_TRY(get(j, "errors", r.Errors));
  CVX_TRY(get(j, "dependency_level", r.DependencyLevel));
  CVX_TRY(get(j, "effective_batch_size", r.EffectiveBatchSize));
  CVX_TRY(get(j, "rejected_count", r.RejectedCount));
  CVX_TRY(get(j, "rejected_rows", r.RejectedRows));
  CVX_TRY(get(j, "unwritten_count", r.UnwrittenCount));
  CVX_TRY(get(j, "unwritten_ranges", r.UnwrittenRanges));
  CVX_TRY(get(j, "findings", r.Findings));
  CVX_TRY(get(j, "phases", r.Phases));
  return r;
}

// The match is on the exact text: "identity reseed" is a note, while "identity-reseed", with a
// hyphen, is the failure from the RowRange names and isn't matched. A new note kind must be added
// here too, or leadWithFirstFailure would take it for a failure.
bool isTableNote(std::string_view r) {
  return r == NoteKind::RejectedRows || r == NoteKind::WidenedColumns || r == NoteKind::ForeignKeys ||
         r == NoteKind::IdentityReseed || r == NoteKind::RelaxedIndex || r == NoteKind::DestinationTable ||
         r == NoteKind::UnwrittenRows || r == NoteKind::ReopenedSession;
}

void addTableNote(TableResult& result, std::string_view kind, std::string_view note, NotePlace place) {
  auto& errors = result.Errors;
  // With one "stopped" entry, AfterFirst gives 1, which is past the end, so the first note is
  // inserted there; a second note then finds it at index 1 and joins it.
  size_t at = place == NotePlace::AfterFirst && !errors.empty() ? 1 : 0;
  // A joined note keeps the RowRange of the entry already there, so kind is used only when a new
  // entry is made. The size test comes first because the index may equal the size, as in an empty
  // list.
  if (at < errors.size() && isTableNote(errors[at].RowRange)) {
    errors[at].Error += '\n';
    errors[at].Error += note;
    return;
  }
  BatchError e;
  e.RowRange = std::string(kind);
  e.Error = std::string(note);
  errors.insert(errors.begin() + static_cast<std::ptrdiff_t>(at), std::move(e));
}

void leadWithFirstFailure(TableResult& result) {
  auto& errors = result.Errors;
  auto first = std::find_if(errors.begin(), errors.end(), [](const BatchError& e) { return !isTableNote(e.RowRange); });
  // Rotating, unlike a swap, keeps the notes in order: note A, note B, failure, X becomes failure,
  // note A, note B, X. A list with notes only, or an empty one, has no failure to move and stays
  // as it is.
  if (first != errors.end()) std::rotate(errors.begin(), first, first + 1);
}

std::string TransferTableError::text() const {
  return sprintf("[transfer:%s] table transfer failed (sgbd=%s, job=%s): %v", TableName, SGBD, JobID, OriginalError);
}

Error NewTransferTableError(std::string jobID, std::string tableName, std::string sgbd, Error cause) {
  return Error::typed(TransferTableError{std::move(jobID), std::move(tableName), std::move(sgbd), std::move(cause)});
}

Error newDDLError(std::string sql, Error cause) { return Error::typed(ddlError{std::move(sql), std::move(cause)}); }

// An empty string can also come from a ddlError built with an empty statement, so it doesn't prove
// that the chain holds none.
std::string ddlErrorSQL(const Error& err) {
  const auto* d = as<ddlError>(err);
  return d ? d->sql : std::string();
}

Json errorEvent(std::string_view jobID, std::string_view message) {
  Json j = Json::object();
  j["type"] = "error";
  j["job_id"] = std::string(jobID);
  j["message"] = std::string(message);
  return j;
}

// The hub is only borrowed for the call. Unlike progress messages, error events pass through no
// throttle, so each call with a hub broadcasts one.
void emitErrorEvent(logging::Broadcaster* hub, std::string_view jobID, std::string_view message) {
  if (hub) hub->Broadcast(errorEvent(jobID, message));
}

Result<std::string> targetDialect(std::string_view sgbd) {
  // The family test comes first and folds its members into one dialect name. The names below must
  // match exactly, case included, and come back unchanged, so mariadb stays distinct from mysql
  // and "MySQL" ends in the error.
  if (domain::SGBDType(sgbd).IsPostgresFamily()) return std::string(domain::SGBDType::PostgreSQL);
  for (std::string_view d : {"mysql", "mariadb", "oracle", "sqlite", "firebird", "sqlserver"})
    if (sgbd == d) return std::string(d);
  return fail(errorf("target SGBD %q has no supported destination dialect", sgbd));
}

}  // namespace cvx::transfer
