// Finding the rows the destination refused in a failed batch: halves of the batch are written again,
// depth first, until each refused row stands alone; refused rows are kept with their key, values, category
// and advice, rows that could not be settled are counted as unwritten with their row numbers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "driver/driver.hpp"
#include "logging/log.hpp"
#include "sql/value.hpp"
#include "transfer/table/detail/batcher.hpp"
#include "transfer/table/records.hpp"
#include "transfer/table/writer.hpp"

namespace cvx::transfer {

inline constexpr std::size_t kMaxRejectedRowsKept = 1000;
// Rows of batches that could not be written, kept to be replayed: with their values for the first 1000, by
// their key alone after that, up to this many per table.
inline constexpr std::int64_t kMaxUnwrittenRowsKept = 20000;
inline constexpr std::size_t kMaxUnwrittenRanges = 50;
inline constexpr std::size_t kMaxRejectedPerBatch = 50;
inline constexpr std::int64_t kMaxAllRejectedStreak = 3;

// A row's primary-key values by source column name, as read from the source.
using KeyValues = std::map<std::string, sql::Value>;

// What the isolator noted for the rows of the current batch, entry i for buffered row i.
// Key values are kept flat, keyNames.size() per row, and made into a map only for a refused row.
struct pendingRows {
  std::vector<std::string> keyNames;  // the source's primary-key columns; empty when the table has none
  std::vector<sql::Value> keyValues;  // raw key values, row after row
  std::vector<std::int64_t> rowNumbers;

  // Row i's key values by column name; none when the table has no key.
  std::optional<KeyValues> key(std::size_t i) const;
  // Forgets row i (its number and key values), as when it is refused before the write.
  void drop(std::size_t i);
};

// One per table transfer. Rows are noted cheaply (row number and raw key values); the display form of the
// key and whether it can be replayed are worked out only for refused rows.
struct rowIsolator {
  bool enabled = false;
  bool appending = false;                      // the destination table held rows before this run (append mode, replay)
  std::vector<std::string> columns;            // destination column names in write order
  std::vector<driver::ColumnInfo> keyColumns;  // the source's primary-key columns, from the first noted row
  std::vector<std::size_t> keyIndexes;         // their positions in the source row
  pendingRows pending;
  std::int64_t allRejectedStreak = 0;
  std::int64_t unwrittenKept = 0;  // rows kept by recordUnwritten

  // Finds the source's primary-key columns once; noteRow does it at its first row. Done ahead, it leaves
  // keyColumns unchanged while rows are noted.
  void noteKeys(std::span<const driver::ColumnInfo> sourceColumns);
  // After the row is appended to the Batcher; nothing when isolation is off.
  void noteRow(std::int64_t rowNumber, std::span<const driver::ColumnInfo> sourceColumns,
               std::span<const sql::Value> values);
  pendingRows takePending();
  bool allowed() const { return enabled && allRejectedStreak < kMaxAllRejectedStreak; }
};

// A batch's failure: the error and the failing statement, cut as the writer cuts it.
struct batchFailure {
  Error err;
  std::string sql;
};

struct isolatedRow {
  std::int64_t index = 0;  // position in the failed batch
  Error err;               // why the destination refused this row alone
};

struct isolationOutcome {
  std::int64_t written = 0;
  std::vector<isolatedRow> rejected;  // in batch order
  std::int64_t unwritten = 0;
  std::optional<Error> stopErr;     // none when the search ran to the end
  std::int64_t firstUnwritten = 0;  // the unwritten rows run from here to the end of the batch
};

// Writes some of a batch's rows once, as one transaction: the outcome and the size written.
using rowWriteFunc = std::function<std::pair<BatchResult, std::int64_t>(const Context&, std::span<const SharedRow>)>;

// Writes the Batcher's rows once, without widening, by the writer's path, the one the table's batches take
// (size: what the write measures: the INSERT's length in bytes, on Firebird the statements' number).
std::pair<BatchResult, std::int64_t> writeRows(const Context& ctx, DestWriter& writer, Batcher& batcher);

// A write function writing rows through the batch's own path: a Batcher of the same table on `writer`.
rowWriteFunc batchRowWriter(DestWriter& writer, const Batcher& batcher);

// The error without the writer's "batch INSERT failed: " prefix.
std::optional<Error> strippedBatchError(const std::optional<Error>& err);

// The halving search over a failed batch's rows.
isolationOutcome isolateRejectedRows(const Context& ctx, std::span<const SharedRow> rows, const Error& batchErr,
                                     const rowWriteFunc& write);
void split(isolationOutcome& out, const Context& ctx, std::span<const SharedRow> rows, std::int64_t from,
           std::int64_t to, const rowWriteFunc& write, const Error& enclosingErr);

// Counts a refused row and keeps it while fewer than 1000 are kept.
void recordRejection(TableResult& result, const rowIsolator& isolator, std::int64_t rowNumber,
                     const std::optional<KeyValues>& key, const Row& values, const Error& err);

// Keeps a row of a batch that failed for a reason that is not its rows (its count is the caller's, as
// unwritten) as a row to replay: category batch_not_written, error "not written: <why>". A row with a key is
// kept while fewer than kMaxUnwrittenRowsKept are, its values only while fewer than 1000 are; a row without
// one, which cannot be replayed, only while fewer than 1000 are. Whether it was kept.
bool recordUnwritten(TableResult& result, rowIsolator& isolator, std::int64_t rowNumber,
                     const std::optional<KeyValues>& key, const Row& values, const Error& why);

struct isolatedBatch {
  std::optional<batchFailure> failure;  // none when every row was written or refused
  std::int64_t firstUnwritten = 0;      // row number of the first unwritten row
  std::int64_t unwritten = 0;
};

// Isolates a failed batch whose error is a refusal of data; other failures come back whole. Successful
// writes add to RowsWritten and BytesWritten.
isolatedBatch isolateFailedBatch(const Context& ctx, rowIsolator& isolator, TableResult& result,
                                 std::span<const SharedRow> rows, const pendingRows& pending, std::int64_t firstRow,
                                 const batchFailure& failure, const rowWriteFunc& write);

// What is left of a written batch once its refused rows are set apart.
struct batchSettlement {
  std::optional<batchFailure> failure;  // the remaining failure
  std::int64_t firstRow = 0;            // the batch's range now starts here
  std::int64_t firstUnwritten = 0;      // noted rows below this one are written or refused
};

// After a batch's write: resets the all-refused streak on success; on failure isolates when allowed (the
// rows all noted), and counts what stays unwritten with its range ("first-last", 50 ranges kept).
batchSettlement settleWrittenBatch(const Context& ctx, rowIsolator& isolator, TableResult& result,
                                   std::span<const SharedRow> rows, const pendingRows& pending, std::int64_t firstRow,
                                   std::int64_t lastRow, std::optional<batchFailure> failure,
                                   const rowWriteFunc& write);

// Once the batch loop is over: the summary of refused rows as the table's "rejected rows" note (after the
// first entry when the stream failed), and a local-only warning with the counts.
void finalizeRejections(const logging::Logger& logger, TableResult& result, bool streamFailed);

}  // namespace cvx::transfer
