// The Oracle repair destination over the scripted stand-in driver: its :1 … :4 markers arrive as ?.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "transfer/repair/odbc_fixture.hpp"
#include "transfer/repair/oracle/catalogue.hpp"

namespace cvx::transfer::oracle_test {

using repair_odbc_test::lines;
using repair_odbc_test::none;
using repair_odbc_test::one;
using repair_odbc_test::rows;
using repair_odbc_test::sent;
using sqlscript::Response;

// Gives the dictionary statements as the driver sees them, and a fixture that answers table
// lookups. Responses are chosen by comparing whole statement texts, so each constant must equal
// the destination's query down to its line breaks and tabs. A test registers its known tables
// first, then answers for the other queries, and calls the destination last. The script, pool and
// destination belong together and are replaced together.
inline const std::string kCurrentSchema = "SELECT SYS_CONTEXT('USERENV', 'CURRENT_SCHEMA') FROM DUAL";
inline const std::string kNumRows = "SELECT NUM_ROWS FROM ALL_TABLES WHERE OWNER = ? AND TABLE_NAME = ?";
inline const std::string kColumns = lines({
    "SELECT COLUMN_NAME, DATA_TYPE, DATA_PRECISION, DATA_SCALE, NULLABLE, DATA_DEFAULT, VIRTUAL_COLUMN, "
    "IDENTITY_COLUMN",
    "FROM ALL_TAB_COLS WHERE OWNER = ? AND TABLE_NAME = ? AND HIDDEN_COLUMN = 'NO' ORDER BY COLUMN_ID",
});
inline const std::string kConstraints = lines({
    "SELECT c.CONSTRAINT_NAME, c.CONSTRAINT_TYPE, c.INDEX_NAME, cc.COLUMN_NAME",
    "FROM ALL_CONSTRAINTS c JOIN ALL_CONS_COLUMNS cc ON cc.OWNER = c.OWNER AND cc.CONSTRAINT_NAME = c.CONSTRAINT_NAME",
    "WHERE c.OWNER = ? AND c.TABLE_NAME = ? AND c.CONSTRAINT_TYPE IN ('P', 'U') ORDER BY c.CONSTRAINT_NAME, "
    "cc.POSITION",
});
// The outer join keeps ordinary columns, which have no expression row and so arrive with a null
// expression.
inline const std::string kIndexes = lines({
    "SELECT i.INDEX_NAME, i.UNIQUENESS, c.COLUMN_NAME, e.COLUMN_EXPRESSION",
    "FROM ALL_INDEXES i JOIN ALL_IND_COLUMNS c ON c.INDEX_OWNER = i.OWNER AND c.INDEX_NAME = i.INDEX_NAME",
    "LEFT JOIN ALL_IND_EXPRESSIONS e ON e.INDEX_OWNER = c.INDEX_OWNER AND e.INDEX_NAME = c.INDEX_NAME AND "
    "e.COLUMN_POSITION = c.COLUMN_POSITION",
    "WHERE i.TABLE_OWNER = ? AND i.TABLE_NAME = ? AND i.INDEX_TYPE <> 'LOB' AND i.DROPPED = 'NO'",
    "ORDER BY i.INDEX_NAME, c.COLUMN_POSITION",
});
// The first half finds columns of this table that point elsewhere, the second those that other
// tables point at. A type change is refused on either side of a relation.
inline const std::string kForeignKeyColumns = lines({
    "SELECT cc.COLUMN_NAME FROM ALL_CONSTRAINTS c JOIN ALL_CONS_COLUMNS cc ON cc.OWNER = c.OWNER AND "
    "cc.CONSTRAINT_NAME = c.CONSTRAINT_NAME",
    "WHERE c.OWNER = ? AND c.TABLE_NAME = ? AND c.CONSTRAINT_TYPE = 'R'",
    "UNION",
    "SELECT cc.COLUMN_NAME FROM ALL_CONSTRAINTS r JOIN ALL_CONSTRAINTS p ON p.OWNER = r.R_OWNER AND "
    "p.CONSTRAINT_NAME = r.R_CONSTRAINT_NAME",
    "JOIN ALL_CONS_COLUMNS cc ON cc.OWNER = p.OWNER AND cc.CONSTRAINT_NAME = p.CONSTRAINT_NAME",
    "WHERE r.CONSTRAINT_TYPE = 'R' AND p.OWNER = ? AND p.TABLE_NAME = ?",
});
inline const std::string kDependents = lines({
    "SELECT NAME FROM ALL_DEPENDENCIES WHERE REFERENCED_OWNER = ? AND REFERENCED_NAME = ? AND REFERENCED_TYPE = "
    "'TABLE' AND TYPE IN ('VIEW', 'MATERIALIZED VIEW')",
    "UNION SELECT TRIGGER_NAME FROM ALL_TRIGGERS WHERE TABLE_OWNER = ? AND TABLE_NAME = ?",
});
// The third marker takes the column's own NOT NULL text, the fourth the whole-word pattern.
inline const std::string kCheck = lines({
    "SELECT COUNT(*) FROM ALL_CONSTRAINTS WHERE OWNER = ? AND TABLE_NAME = ? AND CONSTRAINT_TYPE = 'C'",
    "AND SEARCH_CONDITION_VC IS NOT NULL AND SEARCH_CONDITION_VC <> ? AND REGEXP_LIKE(UPPER(SEARCH_CONDITION_VC), ?)",
});

class OracleDestinationTest
    : public repair_odbc_test::ScriptedDestinationTest<oracleRepairDestination, driver::markerStyle::ColonNumber> {
 protected:
  // A new script, pool and destination (for a table of cases).
  void fresh() {
    // The old destination and pool must be closed before their members are overwritten. SetUp then
    // installs the new script under a new key.
    TearDown();
    script = std::make_shared<sqlscript::Script>();
    SetUp();
  }

  // ALL_TABLES answers for these owner/table pairs (NUM_ROWS, nullptr for no statistics), nothing else.
  void tables(std::vector<std::tuple<std::string, std::string, sql::Value>> known) {
    // Spellings are compared exactly, as Oracle compares dictionary names. Other statements are
    // declined so that their own answers apply.
    script->handle([known = std::move(known)](const sqlscript::Call& c) -> std::optional<Response> {
      if (c.text != kNumRows || c.args.size() != 2) return std::nullopt;
      for (const auto& [owner, table, numRows] : known)
        if (sql::to_string(c.args[0].value) == owner && sql::to_string(c.args[1].value) == table)
          return rows({"NUM_ROWS"}, {{numRows}});
      // No row means no such table, unlike a row holding NULL, which is a table without
      // statistics.
      return none();
    });
  }
};

}  // namespace cvx::transfer::oracle_test
