/*
 * Saves what can be saved of a batch the destination refused, by halving it until the rows at
 * fault stand alone. Row numbers and primary key values are noted as rows are read, taken along
 * with the batch, and matched by position with its rows once the write has failed. Good halves are
 * written on the way, refused rows are recorded with their cause, and the first error not due to a
 * row, a cancellation or too many refusals ends the search. What remains is then one unbroken
 * tail, reported as a range of unwritten rows. The counters in the table result and the isolator's
 * streak are updated along the way, so each batch must be settled once.
 */
#include "transfer/table/detail/isolation.hpp"

#include "base/format.hpp"
#include "transfer/table/detail/replay_keys.hpp"
#include "transfer/table/detail/row_errors.hpp"

namespace cvx::transfer {
namespace {

// Cut from the head of an error's text before it is shown; a text that starts otherwise passes
// unchanged.
constexpr std::string_view kBatchPrefix = "batch INSERT failed: ";
constexpr std::size_t kMaxErrorCodePoints = 500;

// A half that is not written: the first one given up sets the reason, and everything after it follows.
void giveUp(isolationOutcome& out, std::int64_t from, std::int64_t to, const Error& why) {
  // Halves are visited from left to right and nothing is written once stopErr is set, so
  // firstUnwritten up to the end of the batch is exactly the unwritten part, and written, rejected
  // and unwritten add up to the batch.
  if (!out.stopErr) {
    out.stopErr = why;
    out.firstUnwritten = from;
  }
  out.unwritten += to - from;
}

void handleHalf(isolationOutcome& out, const Context& ctx, std::span<const SharedRow> rows, std::int64_t from,
                std::int64_t to, const rowWriteFunc& write, const Error& enclosingErr) {
  // Tested before each write, so a cancelled run sends no further halves. The fallback text serves
  // when the context gives no error.
  if (ctx.done()) {
    giveUp(out, from, to, ctx.err().value_or(Error("context canceled")));
    return;
  }
  // The limit keeps a batch that is bad throughout from costing a write or more per row. When the
  // limit is the reason, the error of the enclosing range is kept as the cause.
  if (out.stopErr || out.rejected.size() >= kMaxRejectedPerBatch) {
    giveUp(out, from, to, out.stopErr.value_or(enclosingErr));
    return;
  }
  auto [res, size] = write(ctx, rows.subspan(from, to - from));
  (void)size;  // the caller's write function accounts for the bytes
  if (res.Success) {
    out.written += to - from;
    return;
  }
  Error err = res.Error.value_or(Error("write failed"));
  // An error that is not about a row's content would hit the other halves too, so the search ends
  // instead of blaming rows.
  if (!classifyRowError(err)) {
    giveUp(out, from, to, *strippedBatchError(err));
  } else if (to - from == 1) {
    // One row left and still refused: this is the culprit, kept with its own error and not the
    // batch's.
    out.rejected.push_back(isolatedRow{from, std::move(err)});
  } else {
    split(out, ctx, rows, from, to, write, err);
  }
}

}  // namespace

// Must be called once per row, in batch order: the position in these lists is the only link
// between a row and its number and key. Key values lie flat, one group of key-width values after
// another.
void rowIsolator::noteRow(std::int64_t rowNumber, std::span<const driver::ColumnInfo> sourceColumns,
                          std::span<const sql::Value> values) {
  if (!enabled) return;
  pending.rowNumbers.push_back(rowNumber);
  if (keyColumns.empty()) noteKeys(sourceColumns);
  // takePending empties the names along with the rows, so they are filled again at the first row
  // of the next batch.
  if (pending.keyNames.size() != keyColumns.size()) {
    pending.keyNames.clear();
    for (const driver::ColumnInfo& c : keyColumns) pending.keyNames.push_back(c.Name);
  }
  // A row too short for a key column gives that column no value.
  for (std::size_t i : keyIndexes) pending.keyValues.push_back(i < values.size() ? values[i] : sql::Value());
}

void rowIsolator::noteKeys(std::span<const driver::ColumnInfo> sourceColumns) {
  // Key columns are found once and kept for all later batches. A source without a primary key
  // leaves both lists empty, and its rows are noted by number only.
  if (!keyColumns.empty()) return;
  for (std::size_t i = 0; i < sourceColumns.size(); ++i) {
    if (!sourceColumns[i].IsPrimaryKey) continue;
    keyColumns.push_back(sourceColumns[i]);
    keyIndexes.push_back(i);
  }
}

std::optional<KeyValues> pendingRows::key(std::size_t i) const {
  const std::size_t w = keyNames.size();
  // No key when the table has none or the values end before this row. With two key columns, row 3
  // needs values 6 and 7, so at least 8 must be present.
  if (w == 0 || (i + 1) * w > keyValues.size()) return std::nullopt;
  KeyValues k;
  for (std::size_t j = 0; j < w; ++j) k.emplace(keyNames[j], keyValues[i * w + j]);
  return k;
}

// Takes the number and the key values out together, so the rows behind it move down one place in
// both lists and stay aligned.
void pendingRows::drop(std::size_t i) {
  if (i >= rowNumbers.size()) return;
  rowNumbers.erase(rowNumbers.begin() + static_cast<std::ptrdiff_t>(i));
  const std::size_t w = keyNames.size();
  if (w > 0 && (i + 1) * w <= keyValues.size()) {
    auto from = keyValues.begin() + static_cast<std::ptrdiff_t>(i * w);
    keyValues.erase(from, from + static_cast<std::ptrdiff_t>(w));
  }
}

// Hands over the noted rows and leaves an empty set for the next batch; the key columns and their
// positions stay with the isolator.
pendingRows rowIsolator::takePending() { return std::exchange(pending, pendingRows{}); }

std::pair<BatchResult, std::int64_t> writeRows(const Context& ctx, DestWriter& writer, Batcher& batcher) {
  WriteMeasure m;
  BatchResult written = writer.WriteRows(ctx, batcher, m);
  return {std::move(written), m.bytes};
}

// The returned function holds references, so the writer and the batcher must outlive it. Each call
// builds a batcher of its own for the part and leaves the original's rows alone.
rowWriteFunc batchRowWriter(DestWriter& writer, const Batcher& batcher) {
  return [&writer, &batcher](const Context& ctx, std::span<const SharedRow> rows) {
    Batcher part = batcher.withRows(std::vector<SharedRow>(rows.begin(), rows.end()));
    return writeRows(ctx, writer, part);
  };
}

// Nothing comes back only when nothing went in, which is why callers holding an error read the
// result without a test.
std::optional<Error> strippedBatchError(const std::optional<Error>& err) {
  if (!err) return std::nullopt;
  std::string text = err->text();
  // The engine's record stays in the chain: the refusal is classified by its code.
  if (text.size() > 20 && text.starts_with(kBatchPrefix)) return wrap_with_text(text.substr(kBatchPrefix.size()), *err);
  return err;
}

isolationOutcome isolateRejectedRows(const Context& ctx, std::span<const SharedRow> rows, const Error& batchErr,
                                     const rowWriteFunc& write) {
  isolationOutcome out;
  if (rows.empty()) return out;
  // The batch was already refused as a whole, so a lone row is the culprit and is not sent again.
  if (rows.size() == 1) {
    out.rejected.push_back(isolatedRow{0, batchErr});
    return out;
  }
  split(out, ctx, rows, 0, static_cast<std::int64_t>(rows.size()), write, batchErr);
  return out;
}

// Needs at least two rows, or a half would be empty. With 8 rows and only index 5 bad: 0-3 is
// written, 4-7 fails, 4-5 fails, 4 is written, 5 is rejected, 6-7 is written, so six writes save
// seven rows.
void split(isolationOutcome& out, const Context& ctx, std::span<const SharedRow> rows, std::int64_t from,
           std::int64_t to, const rowWriteFunc& write, const Error& enclosingErr) {
  const std::int64_t mid = from + (to - from) / 2;
  handleHalf(out, ctx, rows, from, mid, write, enclosingErr);
  handleHalf(out, ctx, rows, mid, to, write, enclosingErr);
}

void recordRejection(TableResult& result, const rowIsolator& isolator, std::int64_t rowNumber,
                     const std::optional<KeyValues>& key, const Row& values, const Error& err) {
  // Counts every refusal, while the detailed list below is capped: the count can exceed the rows
  // kept.
  ++result.RejectedCount;
  // Rows kept as not written do not take the refused rows' places.
  const auto kept = static_cast<std::int64_t>(result.RejectedRows.size()) - isolator.unwrittenKept;
  if (kept >= static_cast<std::int64_t>(kMaxRejectedRowsKept)) return;
  const Error stripped = *strippedBatchError(err);
  const std::optional<RowErrorClass> cls = classifyRowError(stripped, isolator.appending);

  RejectedRow r;
  r.RowNumber = rowNumber;
  if (key) {
    for (const auto& [name, value] : *key) r.Key.emplace(name, sanitizeRejectedValue(value));
    r.Replayable = isReplayableKey(isolator.keyColumns, *key);
  }
  // Stops at the shorter of the two lists, so a short row gives fewer values and no error.
  for (std::size_t i = 0; i < isolator.columns.size() && i < values.size(); ++i)
    r.Values.emplace(isolator.columns[i], sanitizeRejectedValue(values[i]));
  if (cls) {
    r.Category = cls->Category;
    r.Column = cls->Column;
    r.Recommendation = cls->Recommendation;
  } else {
    r.Recommendation = recommendationFor("", "");
  }
  r.Error = cutCodePoints(stripped.text(), kMaxErrorCodePoints);
  result.RejectedRows.push_back(std::move(r));
}

// Returns false when the quota is used up and nothing was stored. Rows with a key have their own
// larger-purpose limit, since the key is enough to find them again; rows without one stop at the
// limit for rows kept with values.
bool recordUnwritten(TableResult& result, rowIsolator& isolator, std::int64_t rowNumber,
                     const std::optional<KeyValues>& key, const Row& values, const Error& why) {
  const auto withValues = static_cast<std::int64_t>(kMaxRejectedRowsKept);
  const bool keyed = key.has_value() && !isolator.keyColumns.empty();
  if (isolator.unwrittenKept >= (keyed ? kMaxUnwrittenRowsKept : withValues)) return false;

  RejectedRow r;
  r.RowNumber = rowNumber;
  if (keyed) {
    for (const auto& [name, value] : *key) r.Key.emplace(name, sanitizeRejectedValue(value));
    r.Replayable = isReplayableKey(isolator.keyColumns, *key);
  }
  // Only the first rows carry their values; later ones are kept by number and key alone.
  if (isolator.unwrittenKept < withValues) {
    for (std::size_t i = 0; i < isolator.columns.size() && i < values.size(); ++i)
      r.Values.emplace(isolator.columns[i], sanitizeRejectedValue(values[i]));
  }
  r.Category = std::string(RowErrorCategory::BatchNotWritten);
  r.Recommendation = recommendationFor(r.Category, "");
  r.Error = cutCodePoints("not written: " + strippedBatchError(why)->text(), kMaxErrorCodePoints);
  result.RejectedRows.push_back(std::move(r));
  ++isolator.unwrittenKept;
  return true;
}

isolatedBatch isolateFailedBatch(const Context& ctx, rowIsolator& isolator, TableResult& result,
                                 std::span<const SharedRow> rows, const pendingRows& pending, std::int64_t firstRow,
                                 const batchFailure& failure, const rowWriteFunc& write) {
  const auto n = static_cast<std::int64_t>(rows.size());
  // An error that is not about a row leaves the whole batch unwritten, with no second attempt.
  if (!classifyRowError(failure.err)) return {failure, firstRow, n};

  // Bytes are added only for parts that went through; the refused tries along the way count for
  // nothing.
  rowWriteFunc counted = [&](const Context& c, std::span<const SharedRow> part) {
    auto written = write(c, part);
    if (written.first.Success) result.BytesWritten += written.second;
    return written;
  };
  isolationOutcome out = isolateRejectedRows(ctx, rows, failure.err, counted);
  result.RowsWritten += out.written;

  // Noted numbers come first, because rows in a batch need not be numbered without gaps; counting
  // on from firstRow is the fallback.
  auto rowNumberAt = [&](std::int64_t i) {
    return i < static_cast<std::int64_t>(pending.rowNumbers.size()) ? pending.rowNumbers[i] : firstRow + i;
  };
  for (const isolatedRow& iso : out.rejected) {
    const auto i = static_cast<std::size_t>(iso.index);
    recordRejection(result, isolator, rowNumberAt(iso.index), pending.key(i), *rows[i], iso.err);
  }

  // The streak grows only when every row of the batch was refused one by one; a written or an
  // abandoned row resets it.
  if (out.written > 0 || out.unwritten > 0) {
    isolator.allRejectedStreak = 0;
  } else {
    ++isolator.allRejectedStreak;
  }
  if (out.unwritten == 0) return {std::nullopt, firstRow + n, 0};
  return {batchFailure{out.stopErr.value_or(failure.err), failure.sql}, rowNumberAt(out.firstUnwritten), out.unwritten};
}

// Decides what a finished write means for the result. A success only resets the streak; a failure
// is isolated when permitted, and what is still unwritten afterwards is counted and given a range.
batchSettlement settleWrittenBatch(const Context& ctx, rowIsolator& isolator, TableResult& result,
                                   std::span<const SharedRow> rows, const pendingRows& pending, std::int64_t firstRow,
                                   std::int64_t lastRow, std::optional<batchFailure> failure,
                                   const rowWriteFunc& write) {
  batchSettlement s{std::move(failure), firstRow, pending.rowNumbers.empty() ? firstRow : pending.rowNumbers.front()};
  if (!s.failure) {
    isolator.allRejectedStreak = 0;
    return s;
  }
  std::int64_t unwritten = 0;
  // Isolation relies on positions, so it is tried only if each row has its noted number.
  if (isolator.allowed() && !rows.empty() && pending.rowNumbers.size() == rows.size()) {
    isolatedBatch iso = isolateFailedBatch(ctx, isolator, result, rows, pending, firstRow, *s.failure, write);
    s.failure = std::move(iso.failure);
    s.firstUnwritten = iso.firstUnwritten;
    // The failure now concerns the tail alone, so the range starts there. If rows 1001 to 1010
    // stop at index 6, the range reads 1007-1010 and 4 rows are counted.
    if (s.failure) s.firstRow = iso.firstUnwritten;
    unwritten = iso.unwritten;
  } else if (isolator.enabled) {
    unwritten = static_cast<std::int64_t>(rows.size());
  }
  if (s.failure && isolator.enabled && unwritten > 0) {
    result.UnwrittenCount += unwritten;
    // The list of ranges is capped, the count above is not.
    if (result.UnwrittenRanges.size() < kMaxUnwrittenRanges)
      result.UnwrittenRanges.push_back(sprintf("%d-%d", s.firstRow, lastRow));
  }
  return s;
}

void finalizeRejections(const logging::Logger& logger, TableResult& result, bool streamFailed) {
  if (result.RejectedCount == 0) return;
  // After a failed stream the first note tells the failure, so this one goes behind it.
  addTableNote(result, NoteKind::RejectedRows, summarizeRejections(result),
               streamFailed ? NotePlace::AfterFirst : NotePlace::Head);
  logger.Warn("rows rejected by the destination", "rejected", result.RejectedCount, "rows_written", result.RowsWritten,
              logging::LocalOnly());
}

}  // namespace cvx::transfer
