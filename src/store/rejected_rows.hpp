// Rows that a destination refused during a transfer, kept per job and table in job_rejected_rows (created
// here) for review, correction and replay.
//
// A row is recorded "pending"; the review moves it to "excluded" and back; a replay moves a "pending" or
// "failed" row to "replayed" (final) or "failed". Every read and write names the job as well as the row: a
// row asked for under another job is not found and never changed. The JSON maps of a row (key, values,
// corrections) keep every number that is not a 64-bit integer as its JSON text (json::parse_exact), so that
// values are replayed exactly as they were read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "domain/job.hpp"
#include "domain/launch.hpp"
#include "store/store.hpp"

namespace cvx::store {

// "rejected row not found"
const Error& ErrRejectedRowNotFound();
// "rejected row already replayed"
const Error& ErrRejectedRowAlreadyReplayed();
// "rejected row has no such column"
const Error& ErrRejectedRowNoSuchColumn();
// "rejected row key columns cannot be corrected"
const Error& ErrRejectedRowKeyColumns();
// "corrected value must be a text, a number, a boolean or null"
const Error& ErrCorrectedValueNotScalar();

// One page of a listing and the number of rows matching the filter.
struct RejectedRowPage {
  std::vector<domain::RejectedRow> Rows;
  std::int64_t Total = 0;
};

// Holds no state of its own: calls from request tasks and from the job execution are serialised by the
// store's connection.
class RejectedRowRepository {
 public:
  explicit RejectedRowRepository(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  // Makes the given rows the table's rows (an empty list deletes them), all "pending" with one creation time,
  // in one transaction written only while the job carries the claim's owner and fence (else
  // ErrJobExecutionLeaseLost and nothing changes). The records' own ids, job, status, corrections and times
  // are not used.
  Result<void> ReplaceForTable(const Context& ctx, const std::string& jobID, const std::string& tableName,
                               const std::vector<domain::RejectedRow>& rows, const domain::ExecutionClaim& claim);
  // One page of the job's rows matching the filter's non-empty fields, ordered by table, row number and id:
  // at most Limit rows (200 when below 1, at most 1000) from Offset (0 when negative).
  Result<RejectedRowPage> List(const Context& ctx, const std::string& jobID, const domain::RejectedRowFilter& filter);
  // The row under its own job only, else ErrRejectedRowNotFound.
  Result<domain::RejectedRow> Get(const Context& ctx, const std::string& jobID, const std::string& rowID);
  // The job's counters per table, ordered by table name; empty when the job has no rows.
  Result<std::vector<domain::RejectedRowSummary>> Summaries(const Context& ctx, const std::string& jobID);
  // Replaces the row's corrections (when given; an empty map clears them) and excludes it or brings it back
  // to "pending" (when given); the row afterwards. Refused before any write: ErrRejectedRowNotFound,
  // ErrRejectedRowAlreadyReplayed, and for a correction ErrRejectedRowNoSuchColumn (not in the values),
  // ErrRejectedRowKeyColumns (a key column) or ErrCorrectedValueNotScalar (an object, a list, a text of
  // more than 10000 characters), each naming the column.
  Result<domain::RejectedRow> Update(const Context& ctx, const std::string& jobID, const std::string& rowID,
                                     const std::optional<domain::JsonMap>& corrections, std::optional<bool> excluded);
  // The table's replayable rows in "pending" or "failed", limited to rowIDs when not empty, ordered by row
  // number and id.
  Result<std::vector<domain::RejectedRow>> ListForReplay(const Context& ctx, const std::string& jobID,
                                                         const std::string& tableName,
                                                         const std::vector<std::string>& rowIDs);
  // Records the replay's outcomes in one transaction; only rows of the job still "pending" or "failed" change.
  Result<void> ApplyReplay(const Context& ctx, const std::string& jobID,
                           const std::vector<domain::RejectedRowReplayResult>& results);
  // True when a later job of the same model has a result for the table, or another job of the model is
  // pending or running; false for an unknown job.
  Result<bool> NewerTransferTouchedTable(const Context& ctx, const std::string& jobID, const std::string& tableName);

 private:
  std::shared_ptr<Store> store_;
};

// Creates job_rejected_rows and its index: "rejected rows: create table: %w" on failure.
Result<std::unique_ptr<RejectedRowRepository>> NewRejectedRowRepository(std::shared_ptr<Store> store);

}  // namespace cvx::store
