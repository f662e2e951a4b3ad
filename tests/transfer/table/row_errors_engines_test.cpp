// The refusals of the real engines, classified: each statement below makes the engine refuse one row, and
// the error the writer gets back (its engine's code first) must give the expected category and column.
#include <gtest/gtest.h>

#include "transfer/engine_scratch.hpp"
#include "transfer/table/detail/row_errors.hpp"

namespace cvx::transfer {
namespace {

// One statement the engine must refuse and what its error must be turned into. An empty column or
// constraint is an expectation too: the classification must then name none.
struct Refusal {
  std::string statement;
  std::string category;
  std::string column;
  std::string constraint = "";
};

// The setup statements run first and must succeed; the refusals then share the tables they leave,
// with row 1 already stored.
struct EngineCase {
  std::string engine;
  std::vector<std::string> setup;
  std::vector<Refusal> refusals;
};

// Row 1 of each setup is what the duplicate cases collide with; the cases about other columns
// reuse id 2, which stays free because its insert is refused. 99999999999 is over the 32-bit limit
// of 2147483647. How much the error names differs: for a bad number MariaDB gives qty, while
// PostgreSQL and Firebird give no column. SQLite needs foreign_keys switched on, otherwise the row
// with parent 9 would be accepted.
const std::vector<EngineCase>& cases() {
  static const std::vector<EngineCase> all = {
      {"postgresql",
       {"CREATE TABLE r (id integer NOT NULL PRIMARY KEY, name varchar(5), qty integer, d date, n numeric(4,2), "
        "c integer CONSTRAINT r_c_pos CHECK (c >= 0))",
        "INSERT INTO r (id) VALUES (1)"},
       {
           {"INSERT INTO r (id) VALUES (1)", "duplicate_key", ""},
           {"INSERT INTO r (id) VALUES (NULL)", "null_not_allowed", "id"},
           {"INSERT INTO r (id, qty) VALUES (2, '12a')", "invalid_number", ""},
           {"INSERT INTO r (id, name) VALUES (2, 'trop long')", "value_too_long", ""},
           {"INSERT INTO r (id, d) VALUES (2, '2024-02-30')", "invalid_date", ""},
           {"INSERT INTO r (id, n) VALUES (2, 12345)", "out_of_range", ""},
           {"INSERT INTO r (id, qty) VALUES (2, 99999999999)", "out_of_range", ""},
           {"INSERT INTO r (id, c) VALUES (2, -1)", "check_violation", "", "r_c_pos"},
       }},
      {"mariadb",
       {"CREATE TABLE r (id integer NOT NULL PRIMARY KEY, name varchar(5), qty integer, d date, "
        "c integer, CONSTRAINT r_c_pos CHECK (c >= 0))",
        "INSERT INTO r (id) VALUES (1)"},
       {
           {"INSERT INTO r (id) VALUES (1)", "duplicate_key", ""},
           {"INSERT INTO r (id) VALUES (NULL)", "null_not_allowed", "id"},
           {"INSERT INTO r (id, qty) VALUES (2, 'abc')", "invalid_number", "qty"},
           {"INSERT INTO r (id, name) VALUES (2, 'trop long')", "value_too_long", "name"},
           {"INSERT INTO r (id, d) VALUES (2, '2024-02-30')", "invalid_date", "d"},
           {"INSERT INTO r (id, qty) VALUES (2, 99999999999)", "out_of_range", "qty"},
           {"INSERT INTO r (id, c) VALUES (2, -1)", "check_violation", "", "r_c_pos"},
       }},
      {"firebird",
       {"CREATE TABLE P (ID integer NOT NULL PRIMARY KEY)",
        "CREATE TABLE R (ID integer NOT NULL PRIMARY KEY, NAME varchar(5), QTY integer, N numeric(4,2), "
        "D date, PID integer REFERENCES P (ID), C integer CONSTRAINT R_C_POS CHECK (C >= 0))",
        "INSERT INTO R (ID) VALUES (1)"},
       {
           {"INSERT INTO R (ID) VALUES (1)", "duplicate_key", "ID"},
           {"INSERT INTO R (ID) VALUES (NULL)", "null_not_allowed", "ID"},
           {"INSERT INTO R (ID, QTY) VALUES (2, '12a')", "invalid_number", ""},
           {"INSERT INTO R (ID, NAME) VALUES (2, 'trop long')", "value_too_long", ""},
           {"INSERT INTO R (ID, N) VALUES (2, 12345)", "out_of_range", ""},
           // One conversion code for both: the quoted text tells the date.
           {"INSERT INTO R (ID, D) VALUES (2, '2024-02-30')", "invalid_date", ""},
           {"INSERT INTO R (ID, PID) VALUES (2, 9)", "missing_parent", "PID"},
           {"INSERT INTO R (ID, QTY) VALUES (2, 99999999999)", "out_of_range", ""},
           {"INSERT INTO R (ID, C) VALUES (2, -1)", "check_violation", "", "R_C_POS"},
       }},
      {"sqlite",
       {"PRAGMA foreign_keys = ON", "CREATE TABLE p (id integer PRIMARY KEY)",
        "CREATE TABLE r (id integer PRIMARY KEY, name text NOT NULL, c integer CONSTRAINT r_c_pos CHECK (c > 0), "
        "pid integer REFERENCES p (id))",
        "INSERT INTO r (id, name) VALUES (1, 'a')"},
       {
           {"INSERT INTO r (id, name) VALUES (1, 'b')", "duplicate_key", "id"},
           {"INSERT INTO r (id, name) VALUES (2, NULL)", "null_not_allowed", "name"},
           {"INSERT INTO r (id, name, c) VALUES (2, 'b', -1)", "check_violation", "", "r_c_pos"},
           {"INSERT INTO r (id, name) VALUES ('x', 'b')", "invalid_number", ""},
           {"INSERT INTO r (id, name, pid) VALUES (2, 'b', 9)", "missing_parent", ""},
       }},
  };
  return all;
}

TEST(RowErrorsOnEngines, RefusalsAreClassified) {
  for (const EngineCase& ec : cases()) {
    SCOPED_TRACE(ec.engine);
    EngineScratch engine(ec.engine, "cvx_row_errors_");
    // An engine that gives no driver is passed over, so the remaining ones still run.
    if (!engine.drv) continue;
    driver::Driver& drv = *engine.drv;
    for (const std::string& s : ec.setup) {
      auto r = drv.ExecSQL(Context(), s);
      // ASSERT leaves the whole test, not just this engine: without its tables, the statements
      // below would fail for another reason and be mistaken for refusals.
      ASSERT_TRUE(r) << s << ": " << r.error().text();
    }
    for (const Refusal& rf : ec.refusals) {
      auto r = drv.ExecSQL(Context(), rf.statement);
      // An accepted statement ends the test too, because the row it stores could turn the next
      // insert of id 2 into a duplicate.
      ASSERT_FALSE(r) << rf.statement;
      auto got = classifyRowError(r.error());
      // With no classification there is nothing to compare, so the failure is noted and the next
      // refusal is tried.
      if (!got) {
        ADD_FAILURE() << "not classified: " << r.error().text();
        continue;
      }
      // EXPECT lets one run show a wrong category, column and constraint together, and the
      // engine's text beside them shows what was classified.
      EXPECT_EQ(got->Category, rf.category) << r.error().text();
      EXPECT_EQ(got->Column, rf.column) << r.error().text();
      EXPECT_EQ(got->Constraint, rf.constraint) << r.error().text();
    }
  }
}

}  // namespace
}  // namespace cvx::transfer
