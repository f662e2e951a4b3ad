// The halving search and its bookkeeping, against a scripted write function: which halves are written,
// what is kept of refused rows, what stays unwritten, and the caps.
#include "transfer/table/detail/isolation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "base/json.hpp"
#include "support/log_lines.hpp"
#include "transfer/table/detail/row_errors.hpp"

namespace cvx::transfer {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A batch's failure is handed to the settlement together with a scripted write function, so the
// tests can see exactly which halves are tried and what is recorded, without a database. Most
// tests build rows and their notes with makeBatch, pass them through settle, and read the outcome
// from the returned settlement, the TableResult and the isolator. The isolator carries its streak
// of fully refused batches from one settlement to the next, so batches sharing one must be settled
// in order. Other tests call the recording, prefix stripping, search and closing functions
// directly.
const std::string kDate = "Error 1292 (22007): Incorrect datetime value: '0000-00-00' for column 'born' at row 1";
const std::string kDuplicate = "Error 1062 (23000): Duplicate entry '7' for key 'PRIMARY'";
// This text gets no category, so it stands for a failure that is not the fault of a row: the
// search does not go on after it and the remaining rows count as unwritten.
const std::string kConnection = "dial tcp 127.0.0.1:3306: connect: connection refused";

// Refuses any write holding a bad row (by the row's first value) with that row's text, behind the writer's
// prefix; a write whose first row is in `broken` fails with the connection error instead.
struct ScriptedWriter {
  std::map<std::int64_t, std::string> bad;
  std::set<std::int64_t> broken;
  std::vector<std::vector<std::int64_t>> writes;  // ids of each write, in order
  std::vector<const Row*> seen;                   // the rows handed to the writes

  // The returned function holds a pointer to this writer, so the writer must outlive it. Entries
  // added to bad or broken afterwards still take effect.
  rowWriteFunc func() {
    return [this](const Context&, std::span<const SharedRow> rows) {
      std::vector<std::int64_t> ids;
      for (const SharedRow& r : rows) {
        // The first value of each row must hold a 64-bit integer, as makeBatch ensures; another
        // type would make std::get throw.
        ids.push_back(std::get<std::int64_t>((*r)[0]));
        seen.push_back(r.get());
      }
      writes.push_back(ids);
      BatchResult res;
      // Broken is tested before bad, so a write of 5-8 with 5 broken and 6 bad reports the lost
      // connection. The span must not be empty, since front() is read.
      if (broken.contains(ids.front())) {
        res.Error = Error("batch INSERT failed: " + kConnection);
        return std::pair{res, std::int64_t{0}};
      }
      // One bad row refuses the whole write, with zero bytes, and the first bad row in order gives
      // the text. This all-or-nothing rule is what lets the search write a half again without
      // storing rows twice.
      for (std::int64_t id : ids) {
        if (auto it = bad.find(id); it != bad.end()) {
          res.Error = Error("batch INSERT failed: " + it->second);
          res.SQL = "INSERT ...";
          return std::pair{res, std::int64_t{0}};
        }
      }
      res.Success = true;
      // Ten bytes a row make the byte total easy to check against the rows written.
      return std::pair{res, static_cast<std::int64_t>(10 * ids.size())};
    };
  }
};

// The source names are upper case while the isolator's columns are lower case, so the tests can
// tell that keys are labelled from the source and values from the destination columns.
const std::vector<driver::ColumnInfo> kSource = {{.Name = "ID", .IsPrimaryKey = true}, {.Name = "BORN"}};

// A table of rows (id, born) with ids first..first+n-1, noted with row numbers from `firstRow`.
struct Batch {
  std::vector<SharedRow> rows;
  // Entry i of the notes belongs to rows[i]; key(i) relies on that.
  pendingRows pending;
  std::int64_t firstRow = 0, lastRow = 0;
};

// Ids and row numbers start separately, so a test can tell a row's id from its place in the table.
// With firstId 1, firstRow 101 and n 8, id 6 is row 106.
Batch makeBatch(rowIsolator& iso, std::int64_t firstId, std::int64_t n, std::int64_t firstRow,
                const std::vector<driver::ColumnInfo>& source = kSource) {
  Batch b;
  for (std::int64_t i = 0; i < n; ++i) {
    Row row{sql::Value(firstId + i), sql::Value("0000-00-00")};
    // The row is noted while it still holds its values; the move two lines below empties it.
    iso.noteRow(firstRow + i, source, row);
    b.rows.push_back(std::make_shared<const Row>(std::move(row)));
  }
  // Taking the notes here keeps this batch's entries apart from those of the next batch made with
  // the same isolator.
  b.pending = iso.takePending();
  b.firstRow = firstRow;
  // The last row is inclusive: 101 + 8 - 1 = 108.
  b.lastRow = firstRow + n - 1;
  return b;
}

rowIsolator enabledIsolator() {
  rowIsolator iso;
  iso.enabled = true;
  iso.columns = {"id", "born"};
  return iso;
}

// The text gets the writer's prefix, as a real batch error has, so that tests can check where it
// is stripped and where it stays.
batchFailure failureOf(const std::string& text) { return {Error("batch INSERT failed: " + text), "INSERT ..."}; }

// The failure describes a write already made, so that write is not in w.writes; only the writes of
// the search are.
batchSettlement settle(rowIsolator& iso, TableResult& result, const Batch& b, std::optional<batchFailure> failure,
                       ScriptedWriter& w, const Context& ctx = Context()) {
  return settleWrittenBatch(ctx, iso, result, b.rows, b.pending, b.firstRow, b.lastRow, std::move(failure), w.func());
}

TEST(Isolation, OneBadRowOfEightIsFoundWriteByWrite) {
  rowIsolator iso = enabledIsolator();
  TableResult result;
  Batch b = makeBatch(iso, 1, 8, 101);
  ScriptedWriter w;
  w.bad[6] = kDate;

  batchSettlement s = settle(iso, result, b, failureOf(kDate), w);

  using V = std::vector<std::int64_t>;
  // The left half goes first: 1-4 is stored, 5-8 fails, 5-6 fails, 5 is stored, 6 is refused, and
  // 7-8 is stored. A failed single row ends its branch.
  EXPECT_THAT(w.writes, ElementsAre(V{1, 2, 3, 4}, V{5, 6, 7, 8}, V{5, 6}, V{5}, V{6}, V{7, 8}));
  EXPECT_FALSE(s.failure);
  EXPECT_EQ(result.RowsWritten, 7);
  EXPECT_EQ(result.BytesWritten, 70);  // the successful writes only
  EXPECT_EQ(result.UnwrittenCount, 0);
  EXPECT_TRUE(result.UnwrittenRanges.empty());
  // The streak counts only batches with every row refused, and seven rows were stored here.
  EXPECT_EQ(iso.allRejectedStreak, 0);
  ASSERT_EQ(result.RejectedCount, 1);
  ASSERT_EQ(result.RejectedRows.size(), 1u);
  const RejectedRow& r = result.RejectedRows[0];
  // Id 6 is the sixth row of a batch starting at 101, so 101 + 5 = 106.
  EXPECT_EQ(r.RowNumber, 106);
  EXPECT_EQ(r.Category, "invalid_date");
  EXPECT_EQ(r.Column, "born");
  EXPECT_EQ(r.Error, kDate);  // without the writer's prefix
  EXPECT_EQ(r.Recommendation, recommendationFor("invalid_date", "born"));
  EXPECT_EQ(json::dump(r.Key), R"({"ID":6})");
  EXPECT_EQ(json::dump(r.Values), R"({"born":"0000-00-00","id":6})");
  EXPECT_TRUE(r.Replayable);

  // The writes got the batch's own rows, not copies.
  std::set<const Row*> batchRows;
  // Addresses are compared rather than values, since a copy of a row would have equal values.
  for (const SharedRow& row : b.rows) batchRows.insert(row.get());
  for (const Row* seen : w.seen) EXPECT_TRUE(batchRows.contains(seen));
}

TEST(Isolation, AOneRowBatchIsRefusedWithoutASecondWrite) {
  rowIsolator iso = enabledIsolator();
  TableResult result;
  Batch b = makeBatch(iso, 7, 1, 40);
  ScriptedWriter w;
  batchSettlement s = settle(iso, result, b, failureOf(kDuplicate), w);
  // A single row cannot be halved, and the batch's own error already says why it was refused, so
  // nothing is written again.
  EXPECT_TRUE(w.writes.empty());
  EXPECT_FALSE(s.failure);
  ASSERT_EQ(result.RejectedRows.size(), 1u);
  EXPECT_EQ(result.RejectedRows[0].RowNumber, 40);
  EXPECT_EQ(result.RejectedRows[0].Category, "duplicate_key");
  EXPECT_EQ(result.RejectedRows[0].Error, kDuplicate);
  EXPECT_EQ(iso.allRejectedStreak, 1);  // every row refused
}

TEST(Isolation, FailuresWithoutACategoryLeaveTheTailUnwritten) {
  {
    SCOPED_TRACE("the batch's own error");
    rowIsolator iso = enabledIsolator();
    TableResult result;
    Batch b = makeBatch(iso, 1, 8, 11);
    ScriptedWriter w;
    batchSettlement s = settle(iso, result, b, failureOf(kConnection), w);
    EXPECT_TRUE(w.writes.empty());
    ASSERT_TRUE(s.failure);
    // The batch's own failure comes back unchanged, prefix included, unlike an error met during
    // the search, which is stripped.
    EXPECT_EQ(s.failure->err.text(), "batch INSERT failed: " + kConnection);
    EXPECT_EQ(s.firstRow, 11);
    EXPECT_EQ(result.UnwrittenCount, 8);
    EXPECT_THAT(result.UnwrittenRanges, ElementsAre("11-18"));
    EXPECT_EQ(result.RejectedCount, 0);
  }
  {
    SCOPED_TRACE("a half's error during the search");
    rowIsolator iso = enabledIsolator();
    TableResult result;
    Batch b = makeBatch(iso, 1, 8, 11);
    ScriptedWriter w;
    w.bad[6] = kDate;
    // The first half is stored before the drop, which leaves ids 5-8, rows 15-18, to report as
    // unwritten.
    w.broken = {5};  // the connection drops at the write of rows 5-8
    batchSettlement s = settle(iso, result, b, failureOf(kDate), w);
    using V = std::vector<std::int64_t>;
    EXPECT_THAT(w.writes, ElementsAre(V{1, 2, 3, 4}, V{5, 6, 7, 8}));
    ASSERT_TRUE(s.failure);
    EXPECT_EQ(s.failure->err.text(), kConnection);  // stripped of the writer's prefix
    // The scripted connection failure sets no SQL, so this statement can only come from the
    // batch's original failure.
    EXPECT_EQ(s.failure->sql, "INSERT ...");
    // Four rows were stored from row 11 on, so the unwritten tail starts at 11 + 4 = 15.
    EXPECT_EQ(s.firstRow, 15);
    EXPECT_EQ(result.RowsWritten, 4);
    EXPECT_EQ(result.UnwrittenCount, 4);
    EXPECT_THAT(result.UnwrittenRanges, ElementsAre("15-18"));
    EXPECT_EQ(iso.allRejectedStreak, 0);
  }
}

TEST(Isolation, FiftyRefusedRowsStopTheBatchAndTheRestIsUnwritten) {
  rowIsolator iso = enabledIsolator();
  TableResult result;
  Batch b = makeBatch(iso, 1, 200, 1);
  ScriptedWriter w;
  // With every row bad, the search goes down to single rows on the left: 1-200 is split to 1-100,
  // then 1-50, and the fiftieth refusal falls on the last row of that half.
  for (std::int64_t id = 1; id <= 200; ++id) w.bad[id] = kDuplicate;

  batchSettlement s = settle(iso, result, b, failureOf(kDuplicate), w);

  EXPECT_EQ(result.RejectedCount, 50);
  // The size must hold before the loop below indexes fifty records.
  ASSERT_EQ(result.RejectedRows.size(), 50u);
  for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(result.RejectedRows[i].RowNumber, static_cast<std::int64_t>(i + 1));
  EXPECT_EQ(result.RowsWritten, 0);
  // The rows after the fiftieth refusal are counted as unwritten, not refused: 200 - 50 = 150, in
  // one range.
  EXPECT_EQ(result.UnwrittenCount, 150);
  EXPECT_THAT(result.UnwrittenRanges, ElementsAre("51-200"));
  ASSERT_TRUE(s.failure);
  EXPECT_EQ(s.failure->err.text(), "batch INSERT failed: " + kDuplicate);  // the enclosing write's error
  EXPECT_EQ(s.firstRow, 51);
  // No write holds a row past the 50th once 50 are refused.
  for (const auto& ids : w.writes) EXPECT_LE(ids.front(), 50);
}

TEST(Isolation, ThreeAllRefusedBatchesSuspendIsolationUntilASuccess) {
  rowIsolator iso = enabledIsolator();
  TableResult result;
  ScriptedWriter w;
  for (std::int64_t id = 1; id <= 100; ++id) w.bad[id] = kDuplicate;

  for (int batch = 0; batch < 3; ++batch) {
    // Ids and row numbers run together: 1-2, 3-4, 5-6. Each batch is refused whole, so each adds
    // one to the streak.
    Batch b = makeBatch(iso, 1 + 2 * batch, 2, 1 + 2 * batch);
    EXPECT_FALSE(settle(iso, result, b, failureOf(kDuplicate), w).failure);
  }
  EXPECT_EQ(iso.allRejectedStreak, 3);
  EXPECT_FALSE(iso.allowed());
  const std::size_t writesBefore = w.writes.size();

  Batch fourth = makeBatch(iso, 7, 2, 7);
  batchSettlement s = settle(iso, result, fourth, failureOf(kDuplicate), w);
  // The error has a category and would normally start a search, but the streak of three blocks it,
  // so both rows go unwritten and the refused count stays at 3 * 2 = 6.
  EXPECT_EQ(w.writes.size(), writesBefore);  // not isolated
  ASSERT_TRUE(s.failure);
  EXPECT_EQ(result.UnwrittenCount, 2);
  EXPECT_THAT(result.UnwrittenRanges, ElementsAre("7-8"));
  EXPECT_EQ(result.RejectedCount, 6);

  Batch good = makeBatch(iso, 1000, 2, 9);
  // No failure means the batch was written, and that alone resets the streak.
  EXPECT_FALSE(settle(iso, result, good, std::nullopt, w).failure);
  EXPECT_TRUE(iso.allowed());

  // Isolation works again: this single row is refused and recorded as the seventh, where the
  // fourth batch was left unwritten.
  Batch again = makeBatch(iso, 11, 1, 11);
  EXPECT_FALSE(settle(iso, result, again, failureOf(kDuplicate), w).failure);
  EXPECT_EQ(result.RejectedCount, 7);
}

TEST(Isolation, KeptRowsAndRangesAreCappedButAllCounted) {
  rowIsolator iso = enabledIsolator();
  TableResult result;
  result.RejectedCount = 1000;
  // Both lists start exactly at their caps, 1000 records and 50 ranges, so the next entry of
  // either kind must be counted but not kept.
  result.RejectedRows.resize(1000);
  result.UnwrittenCount = 50;
  for (int i = 0; i < 50; ++i) result.UnwrittenRanges.push_back(std::to_string(i + 1) + "-" + std::to_string(i + 1));
  ScriptedWriter w;

  Batch refused = makeBatch(iso, 7, 1, 1001);
  EXPECT_FALSE(settle(iso, result, refused, failureOf(kDuplicate), w).failure);
  EXPECT_EQ(result.RejectedCount, 1001);
  EXPECT_EQ(result.RejectedRows.size(), 1000u);

  Batch lost = makeBatch(iso, 8, 3, 1002);
  EXPECT_TRUE(settle(iso, result, lost, failureOf(kConnection), w).failure);
  // Three lost rows bring the count from 50 to 53, while their range, 1002-1004, is not added and
  // 50-50 stays last.
  EXPECT_EQ(result.UnwrittenCount, 53);
  EXPECT_EQ(result.UnwrittenRanges.size(), 50u);
  EXPECT_EQ(result.UnwrittenRanges.back(), "50-50");
}

TEST(Isolation, RefusedRowRecords) {
  const std::string long600(600, 'e');
  // Each accented letter takes two bytes in UTF-8, so 600 of them are 1200 bytes and a cut at 500
  // letters falls at byte 1000. A cut at 500 bytes would keep only 250.
  std::string accented600;
  for (int i = 0; i < 600; ++i) accented600 += "é";

  rowIsolator iso = enabledIsolator();
  TableResult result;
  Batch b = makeBatch(iso, 1, 1, 1);
  recordRejection(result, iso, 1, b.pending.key(0), *b.rows[0], Error("batch INSERT failed: " + long600));
  recordRejection(result, iso, 2, std::nullopt, *b.rows[0], Error(accented600));
  ASSERT_EQ(result.RejectedRows.size(), 2u);
  // The prefix is removed before the text is cut; otherwise it would take up part of the 500
  // characters.
  EXPECT_EQ(result.RejectedRows[0].Error, long600.substr(0, 500) + "…");
  EXPECT_EQ(result.RejectedRows[1].Error, accented600.substr(0, 1000) + "…");  // code points, not bytes
  // An unclassified refusal keeps the generic advice.
  EXPECT_EQ(result.RejectedRows[0].Category, "");
  EXPECT_EQ(result.RejectedRows[0].Recommendation, recommendationFor("", ""));

  // No primary key in the source: no key and not replayable.
  rowIsolator noKey = enabledIsolator();
  TableResult plain;
  // Neither column is marked as primary key, so noteRow has nothing to build a key from.
  Batch nk = makeBatch(noKey, 6, 1, 1, {{.Name = "ID"}, {.Name = "BORN"}});
  EXPECT_FALSE(nk.pending.key(0).has_value());
  ScriptedWriter w;
  EXPECT_FALSE(settle(noKey, plain, nk, failureOf(kDate), w).failure);
  ASSERT_EQ(plain.RejectedRows.size(), 1u);
  EXPECT_TRUE(plain.RejectedRows[0].Key.empty());
  EXPECT_FALSE(plain.RejectedRows[0].Replayable);
  // The JSON leaves out the key field altogether instead of writing an empty one.
  EXPECT_FALSE(plain.RejectedRows[0].to_json().contains("key"));

  // A key value that cannot be matched again (a float) is shown but not replayable.
  rowIsolator floatKey = enabledIsolator();
  std::vector<driver::ColumnInfo> src = {{.Name = "K", .IsPrimaryKey = true}};
  // The key 1.5 is a float, which cannot be relied on to compare equal once it has been through
  // text or another type.
  Row row{sql::Value(1.5)};
  floatKey.noteRow(1, src, row);
  pendingRows p = floatKey.takePending();
  TableResult fr;
  recordRejection(fr, floatKey, 1, p.key(0), row, Error(kDuplicate));
  EXPECT_EQ(json::dump(fr.RejectedRows[0].Key), R"({"K":1.5})");
  EXPECT_FALSE(fr.RejectedRows[0].Replayable);
}

// Rows of batches that could not be written are kept to replay, with their values for the first thousand and
// by key after that up to their own bound; they never count as refused nor take refused rows' places. Rows
// without a key, which cannot be replayed, stop at the first thousand.
TEST(Isolation, RowsNotWrittenAreKeptToReplayWithinTheirBounds) {
  rowIsolator iso = enabledIsolator();
  TableResult result;
  const Error why("batch INSERT failed: ERROR: canceling statement due to lock timeout (SQLSTATE 55P03)");
  Batch b = makeBatch(iso, 1, 1, 1);
  std::int64_t kept = 0;
  // The same row is recorded under new numbers until five past the bound. The call returns true
  // only when the record was kept, so kept must stop at the bound.
  for (std::int64_t n = 1; n <= kMaxUnwrittenRowsKept + 5; ++n)
    if (recordUnwritten(result, iso, n, b.pending.key(0), *b.rows[0], why)) ++kept;
  EXPECT_EQ(kept, kMaxUnwrittenRowsKept);
  EXPECT_EQ(result.RejectedCount, 0);
  const RejectedRow& first = result.RejectedRows.front();
  EXPECT_EQ(first.Category, "batch_not_written");
  // The writer's prefix is replaced by "not written: ", so the record does not read as a refusal
  // of this particular row.
  EXPECT_EQ(first.Error, "not written: ERROR: canceling statement due to lock timeout (SQLSTATE 55P03)");
  EXPECT_EQ(first.Recommendation, recommendationFor("batch_not_written", ""));
  EXPECT_TRUE(first.Replayable);
  EXPECT_EQ(json::dump(first.Key), R"({"ID":1})");
  EXPECT_EQ(first.Values.size(), 2u);
  EXPECT_EQ(result.RejectedRows[kMaxRejectedRowsKept - 1].Values.size(), 2u);
  // Index kMaxRejectedRowsKept is the first record past the limit for values. It keeps its key
  // alone, which is enough to replay it.
  EXPECT_TRUE(result.RejectedRows[kMaxRejectedRowsKept].Values.empty());
  EXPECT_TRUE(result.RejectedRows[kMaxRejectedRowsKept].Replayable);

  // A refused row still finds its place among the kept rows.
  recordRejection(result, iso, 99, b.pending.key(0), *b.rows[0], Error(kDuplicate));
  EXPECT_EQ(result.RejectedCount, 1);
  EXPECT_EQ(result.RejectedRows.back().Category, "duplicate_key");

  rowIsolator noKey = enabledIsolator();
  TableResult plain;
  Batch nk = makeBatch(noKey, 1, 1, 1, {{.Name = "ID"}, {.Name = "BORN"}});
  kept = 0;
  for (std::int64_t n = 1; n <= 1005; ++n)
    if (recordUnwritten(plain, noKey, n, nk.pending.key(0), *nk.rows[0], why)) ++kept;
  // Without a key a record is of use only for its values, so these stop at the smaller bound, and
  // the last one kept still has both values.
  EXPECT_EQ(kept, static_cast<std::int64_t>(kMaxRejectedRowsKept));
  EXPECT_FALSE(plain.RejectedRows.back().Replayable);
  EXPECT_EQ(plain.RejectedRows.back().Values.size(), 2u);
}

TEST(Isolation, StrippedBatchError) {
  EXPECT_FALSE(strippedBatchError(std::nullopt));
  struct Case {
    std::string in, out;
  };
  // The prefix counts only at the very start and with its trailing space. The parameterized text
  // has it further in, and the third has no space after the colon, so both come back unchanged.
  for (const Case& tc : std::vector<Case>{
           {"batch INSERT failed: x", "x"},
           {"parameterized batch INSERT failed: x", "parameterized batch INSERT failed: x"},
           {"batch INSERT failed:", "batch INSERT failed:"},
           {kConnection, kConnection},
       }) {
    EXPECT_EQ(strippedBatchError(Error(tc.in))->text(), tc.out) << tc.in;
  }
}

TEST(Isolation, DisabledIsolationNotesNothingAndCountsNothingUnwritten) {
  // The enabled flag is left at its default, which is off, so noteRow records nothing and the
  // notes stay empty.
  rowIsolator iso;
  iso.columns = {"id", "born"};
  TableResult result;
  Batch b = makeBatch(iso, 1, 4, 1);
  EXPECT_TRUE(b.pending.rowNumbers.empty());
  ScriptedWriter w;
  w.bad[2] = kDate;
  batchSettlement s = settle(iso, result, b, failureOf(kDate), w);
  ASSERT_TRUE(s.failure);
  // The caller still gets the failure and the first row, but no unwritten rows are counted
  // although the error has a category.
  EXPECT_EQ(s.firstRow, 1);
  EXPECT_TRUE(w.writes.empty());
  EXPECT_EQ(result.UnwrittenCount, 0);
  EXPECT_TRUE(result.UnwrittenRanges.empty());
  EXPECT_EQ(result.RejectedCount, 0);
}

TEST(Isolation, CancellingStopsTheSearchWithTheContextError) {
  rowIsolator iso = enabledIsolator();
  Batch b = makeBatch(iso, 1, 8, 1);
  auto [ctx, cancel] = with_cancel(Context());
  ScriptedWriter w;
  w.bad[6] = kDate;
  // The wrapper calls inner by reference, and inner points to w, so both must live until the
  // search returns.
  rowWriteFunc inner = w.func();
  // The first write succeeds, then the job is cancelled.
  rowWriteFunc write = [&](const Context& c, std::span<const SharedRow> rows) {
    auto r = inner(c, rows);
    // Cancelling after the write returns lets rows 1-4 count as stored; the search has to notice
    // the cancelled context before it tries 5-8.
    cancel();
    return r;
  };
  isolationOutcome out = isolateRejectedRows(ctx, b.rows, failureOf(kDate).err, write);
  EXPECT_EQ(w.writes.size(), 1u);
  EXPECT_EQ(out.written, 4);
  EXPECT_TRUE(out.rejected.empty());
  EXPECT_EQ(out.unwritten, 4);
  // This is a zero-based offset into the batch, not a row number: offset 4 is the fifth row.
  EXPECT_EQ(out.firstUnwritten, 4);
  ASSERT_TRUE(out.stopErr);
  // The reported cause is the cancellation, not the date error that started the search.
  EXPECT_EQ(out.stopErr->text(), ctx.err()->text());
}

TEST(Isolation, ClosingAddsTheSummaryNoteAndALocalWarning) {
  auto capture = std::make_shared<::cvx::testing::LogLines>();
  logging::Logger logger(capture);

  TableResult clean;
  // A result with no refused rows gets neither a note nor a log line.
  finalizeRejections(logger, clean, false);
  EXPECT_TRUE(clean.Errors.empty());
  EXPECT_TRUE(capture->Lines().empty());

  rowIsolator iso = enabledIsolator();
  TableResult result;
  result.RowsRead = 8;
  // An earlier error is put in first to show that closing appends its note and leaves existing
  // entries in place.
  result.Errors.push_back(BatchError{3, "17-24", "stream failed", ""});
  Batch b = makeBatch(iso, 1, 8, 1);
  ScriptedWriter w;
  w.bad[6] = kDate;
  ASSERT_FALSE(settle(iso, result, b, failureOf(kDate), w).failure);
  finalizeRejections(logger, result, true);

  ASSERT_EQ(result.Errors.size(), 2u);
  EXPECT_EQ(result.Errors[0].Error, "stream failed");
  // The summary is stored among the batch errors, with a note kind where the others have a row
  // range, so readers of the list can tell it apart.
  EXPECT_EQ(result.Errors[1].RowRange, NoteKind::RejectedRows);
  EXPECT_EQ(result.Errors[1].Error, summarizeRejections(result));
  // The record carries counts only, and never leaves the machine.
  EXPECT_THAT(capture->Lines(),
              ElementsAre("WARN rows rejected by the destination rejected=1 rows_written=7 local_only=true"));
}

}  // namespace
}  // namespace cvx::transfer
