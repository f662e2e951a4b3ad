// Refused rows set apart on the real engines: a batch holding good and bad rows is written once, fails, and
// the halving through the batch's own write path stores every good row and keeps each bad one.
#include <gtest/gtest.h>

#include "convert/type_converter.hpp"
#include "support/matchers.hpp"
#include "transfer/table/detail/batcher.hpp"
#include "transfer/engine_scratch.hpp"
#include "transfer/table/detail/isolation.hpp"
#include "transfer/support.hpp"
#include "transfer/table/writer.hpp"

namespace cvx::transfer {
namespace {

using sql::Value;

// Each engine's case is loaded into a fresh table as one batch that must fail, and the settlement
// then has to store the good rows and record the bad ones. Rows are added to the batcher and noted
// in the isolator in the same order, so that a refused position leads back to its row number and
// key. The failed first write supplies the error that starts the halving, which rewrites parts of
// the batch through the same writer and batcher. The counters and records in the result are then
// compared with the case's list and with a count read from the table itself.
struct Bad {
  std::size_t position;  // in the batch
  std::string category;
  std::string column;
};

struct EngineCase {
  std::string engine;
  std::string ddl;
  std::vector<Row> rows;
  std::vector<Bad> bad;  // in batch order
};

// Eight rows; the fourth repeats the first row's key.
std::vector<Row> dirtyRows(std::vector<std::pair<std::size_t, Row>> extra) {
  // Bad rows are placed by zero-based position: index 3 reuses key 1, index 5 has a null name, and
  // extra replaces whole rows after that. An index above 7 would write past the end of the vector.
  std::vector<Row> rows;
  for (std::int64_t id = 1; id <= 8; ++id) rows.push_back(Row{Value(id), Value("ok"), Value(id)});
  rows[3] = Row{Value(std::int64_t{1}), Value("dup"), Value(std::int64_t{4})};
  rows[5] = Row{Value(std::int64_t{6}), Value(nullptr), Value(std::int64_t{6})};
  for (auto& [at, row] : extra) rows[at] = std::move(row);
  return rows;
}

const std::vector<EngineCase>& cases() {
  // The name has 14 characters against varchar(5). SQLite does not enforce that length, so its
  // case leaves the row out and expects two refusals only.
  const Row tooLong{Value(std::int64_t{7}), Value("bien trop long"), Value(std::int64_t{7})};
  static const std::vector<EngineCase> all = {
      {"postgresql",
       "CREATE TABLE rj (id integer NOT NULL PRIMARY KEY, name varchar(5) NOT NULL, qty integer)",
       dirtyRows({{6, tooLong}, {7, Row{Value(std::int64_t{8}), Value("ok"), Value("12a")}}}),
       {{3, "duplicate_key", ""},
        {5, "null_not_allowed", "name"},
        {6, "value_too_long", ""},
        {7, "invalid_number", ""}}},
      {"mariadb",
       "CREATE TABLE rj (id integer NOT NULL PRIMARY KEY, name varchar(5) NOT NULL, qty integer)",
       dirtyRows({{6, tooLong}}),
       {{3, "duplicate_key", ""}, {5, "null_not_allowed", "name"}, {6, "value_too_long", "name"}}},
      {"firebird",
       "CREATE TABLE RJ (ID integer NOT NULL PRIMARY KEY, NAME varchar(5) NOT NULL, QTY integer)",
       dirtyRows({{6, tooLong}}),
       {{3, "duplicate_key", "ID"}, {5, "null_not_allowed", "NAME"}, {6, "value_too_long", ""}}},
      {"sqlite",
       "CREATE TABLE rj (id integer NOT NULL PRIMARY KEY, name varchar(5) NOT NULL, qty integer)",
       dirtyRows({}),
       {{3, "duplicate_key", "id"}, {5, "null_not_allowed", "name"}}},
  };
  return all;
}

TEST(IsolationOnEngines, GoodRowsAreWrittenAndEachBadRowIsKept) {
  for (const EngineCase& ec : cases()) {
    SCOPED_TRACE(ec.engine);
    EngineScratch engine(ec.engine, "cvx_isolation_");
    // An engine without a driver is passed over, and the remaining cases still run.
    if (!engine.drv) continue;
    driver::Driver& drv = *engine.drv;
    ASSERT_TRUE(drv.ExecSQL(Context(), ec.ddl));
    // Firebird folds unquoted names to upper case, so the catalogue lookup has to ask for RJ.
    const std::string table = ec.engine == "firebird" ? "RJ" : "rj";
    auto schema = drv.GetTableSchema(Context(), table);
    CVX_ASSERT_OK(schema);
    const std::vector<driver::ColumnInfo> cols = *schema->Columns;
    std::vector<std::string> names;
    for (const auto& c : cols) names.push_back(c.Name);
    const std::string ns = ec.engine == "mariadb" ? engine.scratch->name : "";
    auto batcher = NewBatcher(testing::refFor(*targetDialect(ec.engine), table, ns), names, cols, 100, ec.engine,
                              std::shared_ptr<const convert::TypeConverter>(convert::NewTypeConverter(ec.engine)));
    CVX_ASSERT_OK(batcher);

    {
      // One pinned connection serves the first write, the halves and the final count. The inner
      // block ends its lifetime before the engine's scratch database goes.
      auto pin = PinnedConn::Acquire(Context(), drv);
      CVX_ASSERT_OK(pin);
      DestWriter writer(pin->get());
      rowIsolator iso;
      iso.enabled = true;
      iso.columns = names;
      TableResult result;
      for (std::size_t i = 0; i < ec.rows.size(); ++i) {
        batcher->AddRow(ec.rows[i]);
        // Numbers start at 1, so index 3 is noted as row 4.
        iso.noteRow(static_cast<std::int64_t>(i + 1), cols, ec.rows[i]);
      }
      // Rows and notes are taken before the write because the settlement needs both, index for
      // index, to split the batch again.
      std::vector<SharedRow> rows = batcher->Rows();
      pendingRows pending = iso.takePending();
      auto [first, size] = writeRows(Context(), writer, *batcher);
      ASSERT_FALSE(first.Success);
      std::optional<batchFailure> failure = batchFailure{*first.Error, first.SQL};
      batchSettlement s =
          settleWrittenBatch(Context(), iso, result, rows, pending, 1, 8, failure, batchRowWriter(writer, *batcher));

      EXPECT_FALSE(s.failure) << s.failure->err.text();
      EXPECT_EQ(result.UnwrittenCount, 0);
      // With four bad rows PostgreSQL keeps 8 - 4 = 4; MariaDB and Firebird keep 5, SQLite 6.
      EXPECT_EQ(result.RowsWritten, static_cast<std::int64_t>(8 - ec.bad.size()));
      EXPECT_GT(result.BytesWritten, 0);
      ASSERT_EQ(result.RejectedRows.size(), ec.bad.size());
      for (std::size_t i = 0; i < ec.bad.size(); ++i) {
        const RejectedRow& r = result.RejectedRows[i];
        SCOPED_TRACE(r.Error);
        EXPECT_EQ(r.RowNumber, static_cast<std::int64_t>(ec.bad[i].position + 1));
        EXPECT_EQ(r.Category, ec.bad[i].category);
        EXPECT_EQ(r.Column, ec.bad[i].column);
        EXPECT_TRUE(r.Replayable);
        EXPECT_EQ(r.Key.size(), 1u);
      }
      std::int64_t stored = -1;
      ASSERT_TRUE((*pin)->QueryRow(Context(), "SELECT COUNT(*) FROM " + table).scan(&stored));
      // The count comes from the table, so a refused write that left rows behind, or a good row
      // counted but not stored, would show here.
      EXPECT_EQ(stored, result.RowsWritten);
      ASSERT_TRUE((*pin)->Release(Context()));
    }
  }
}

}  // namespace
}  // namespace cvx::transfer
