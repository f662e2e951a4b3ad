// The kind of a failure is read from each engine's own codes, through any wrapping; words alone never name one.
#include <gtest/gtest.h>

#include "sql/errors.hpp"

namespace cvx::sql {
namespace {

// Builds the failure an engine would report, setting fields by name so a table row gives only what
// matters for its engine: {"sqlite", "", 275} has no SQLSTATE and {"postgres", "23514"} has no
// number. The message comes last because few rows depend on its words. Fields that are not set
// here, such as position and bad_connection, keep their defaults.
EngineError record(std::string engine, std::string sqlstate, std::int64_t number = 0,
                   std::vector<std::int64_t> codes = {}, std::string message = "refused") {
  EngineError e;
  e.engine = std::move(engine);
  e.message = std::move(message);
  e.sqlstate = std::move(sqlstate);
  e.number = number;
  e.codes = std::move(codes);
  return e;
}

// Sends each record through engine_error, a wrap and error_kind, and compares the kind that comes
// out. The engine name decides which field counts, so one SQLSTATE can give several kinds: 23000
// is Duplicate for mysql with 1062, NullValue with 1048, and only ConstraintFailed for odbc with
// 2627.
TEST(ErrorKind, ReadFromEachEnginesCode) {
  // One record and the kind it must still have after wrapping. A new engine code needs a row here
  // with the same fields filled that the engine itself would fill.
  struct Case {
    EngineError e;
    ErrorKind want;
  };
  // Neighbouring rows fix the order of the checks. For mysql the number outranks the SQLSTATE:
  // 22007 with 1292 is BadValue, though postgres 22007 is BadDate. For firebird the first code may
  // be the same and a later one decides: 335544321 followed by 335544916 is OutOfRange, followed
  // by 335544914 it is TooLong. Where firebird has one code for two cases, the quoted value
  // decides: "*** null ***" gives NullValue and "-1" gives CheckFailed. For sqlite number 1 and
  // odbc HY000 the result stays Uncoded, whatever the message or native number says.
  const Case cases[] = {
      // PostgreSQL: classes 22 and 23, the precise codes first.
      {record("postgres", "23514"), ErrorKind::CheckFailed},
      {record("postgres", "22003"), ErrorKind::OutOfRange},
      {record("postgres", "23505"), ErrorKind::Duplicate},
      {record("postgres", "23502"), ErrorKind::NullValue},
      {record("postgres", "23503"), ErrorKind::MissingParent},
      {record("postgres", "22001"), ErrorKind::TooLong},
      {record("postgres", "22007"), ErrorKind::BadDate},
      {record("postgres", "22021"), ErrorKind::BadText},
      {record("postgres", "22P02"), ErrorKind::BadValue},
      {record("postgres", "23P01"), ErrorKind::ConstraintFailed},
      {record("postgres", "42P01"), ErrorKind::MissingTable},
      {record("postgres", "42703", 0, {}, "column \"x\" of relation \"t\" does not exist"), ErrorKind::Other},
      {record("postgres", ""), ErrorKind::Uncoded},
      // MariaDB: the error number, then the SQLSTATE's class.
      {record("mysql", "23000", 1062), ErrorKind::Duplicate},
      {record("mysql", "23000", 1048), ErrorKind::NullValue},
      {record("mysql", "22003", 1264), ErrorKind::OutOfRange},
      {record("mysql", "22007", 1292), ErrorKind::BadValue},
      {record("mysql", "", 1366), ErrorKind::BadValue},
      {record("mysql", "22001", 1406), ErrorKind::TooLong},
      {record("mysql", "23000", 1452), ErrorKind::MissingParent},
      {record("mysql", "", 3819), ErrorKind::CheckFailed},
      {record("mysql", "23000", 4025), ErrorKind::CheckFailed},
      {record("mysql", "42S02", 1146), ErrorKind::MissingTable},
      {record("mysql", "23000", 1169), ErrorKind::ConstraintFailed},
      {record("mysql", "40001", 1213), ErrorKind::Transient},
      {record("mysql", "HY000", 1205), ErrorKind::Transient},
      {record("mysql", "70100", 1927), ErrorKind::LostSession},
      {record("mysql", "HY000", 2013), ErrorKind::LostSession},
      {record("mysql", "", 1064), ErrorKind::Other},
      // PostgreSQL: lock time-out, deadlock, serialization, cancellation; a terminated backend.
      {record("postgres", "55P03"), ErrorKind::Transient},
      {record("postgres", "40P01"), ErrorKind::Transient},
      {record("postgres", "40001"), ErrorKind::Transient},
      {record("postgres", "57014"), ErrorKind::Transient},
      {record("postgres", "57P01"), ErrorKind::LostSession},
      {record("postgres", "08006"), ErrorKind::LostSession},
      // Firebird: a lock conflict behind the update conflict, a deadlock; a lost connection.
      {record("firebird", "40001", 335544345, {335544345, 335544451}), ErrorKind::Transient},
      {record("firebird", "40001", 335544336, {335544336}), ErrorKind::Transient},
      {record("firebird", "08006", 335544726, {335544726}), ErrorKind::LostSession},
      // Firebird: the precise code wherever it stands in the status.
      {record("firebird", "23000", 335544558, {335544558}), ErrorKind::CheckFailed},
      {record("firebird", "22003", 335544321, {335544321, 335544916}), ErrorKind::OutOfRange},
      {record("firebird", "22001", 335544321, {335544321, 335544914, 335544872}), ErrorKind::TooLong},
      {record("firebird", "23000", 335544665, {335544665, 335545072}), ErrorKind::Duplicate},
      {record("firebird", "23000", 335544466, {335544466, 335544838}), ErrorKind::MissingParent},
      {record("firebird", "22018", 335544334, {335544334}), ErrorKind::BadValue},
      // Its one conversion code: the quoted text tells a date or a time from a number.
      {record("firebird", "22018", 335544334, {335544334}, "conversion error from string \"12a\""),
       ErrorKind::BadValue},
      {record("firebird", "22018", 335544334, {335544334}, "conversion error from string \"1.5e\""),
       ErrorKind::BadValue},
      {record("firebird", "22018", 335544334, {335544334}, "conversion error from string \"2024-02-30\""),
       ErrorKind::BadDate},
      {record("firebird", "22018", 335544334, {335544334}, "conversion error from string \"2024-02-30 10:00:00\""),
       ErrorKind::BadDate},
      {record("firebird", "22018", 335544334, {335544334}, "conversion error from string \"30.02.2024\""),
       ErrorKind::BadDate},
      {record("firebird", "22018", 335544334, {335544334}, "conversion error from string \"25:00:00\""),
       ErrorKind::BadDate},
      {record("firebird", "42S02", 335544569, {335544569, 335544436, 335544580}), ErrorKind::MissingTable},
      {record("firebird", "23000", 335544347, {335544347},
              "validation error for column \"R\".\"ID\", value \"*** null ***\""),
       ErrorKind::NullValue},
      {record("firebird", "23000", 335544347, {335544347}, "validation error for column \"R\".\"N\", value \"-1\""),
       ErrorKind::CheckFailed},
      // SQLite: the extended result code; its generic SQLITE_ERROR says nothing.
      {record("sqlite", "", 275), ErrorKind::CheckFailed},
      {record("sqlite", "", 1555), ErrorKind::Duplicate},
      {record("sqlite", "", 2067), ErrorKind::Duplicate},
      {record("sqlite", "", 1299), ErrorKind::NullValue},
      {record("sqlite", "", 787), ErrorKind::MissingParent},
      {record("sqlite", "", 20), ErrorKind::BadNumber},
      {record("sqlite", "", 1811), ErrorKind::ConstraintFailed},
      {record("sqlite", "", 1, {}, "no such table: t"), ErrorKind::Uncoded},
      {record("sqlite", "", 5), ErrorKind::Transient},
      {record("sqlite", "", 14), ErrorKind::Other},
      // ODBC: the SQLSTATE; HY000 says nothing.
      {record("odbc", "22003", 0), ErrorKind::OutOfRange},
      {record("odbc", "22018", 0), ErrorKind::BadValue},
      {record("odbc", "23000", 2627), ErrorKind::ConstraintFailed},
      {record("odbc", "42S02", 208), ErrorKind::MissingTable},
      {record("odbc", "HY000", 1438), ErrorKind::Uncoded},
      {record("odbc", "08S01", 0), ErrorKind::LostSession},
      {record("odbc", "40001", 0), ErrorKind::Transient},
      {record("odbc", "42000", 0), ErrorKind::Other},
  };
  for (const Case& c : cases) {
    // All rows share one EXPECT line, so the trace is what ties a failure to its engine and codes.
    SCOPED_TRACE(c.e.engine + " " + c.e.sqlstate + " " + std::to_string(c.e.number));
    // The wrap puts other words in front and another layer around the record, so the kind has to
    // come from the record inside and not from the outermost text. EXPECT rather than ASSERT lets
    // the remaining rows run after a mismatch.
    EXPECT_EQ(error_kind(engine_error(c.e).wrap("batch INSERT failed")), c.want);
  }
}

// Covers an error that holds no engine record at all, and then which kinds count as the refusal of
// a row.
TEST(ErrorKind, WordsWithoutACodeNameNoKind) {
  // The text names both a duplicate key and SQLSTATE 23505, which in a postgres record gives
  // Duplicate. As plain words it must stay Uncoded, because a message can quote anything.
  EXPECT_EQ(error_kind(Error("ERROR: duplicate key value violates unique constraint (SQLSTATE 23505)")),
            ErrorKind::Uncoded);
  // These four kinds say nothing against the values of a row: the cause is unknown, the table is
  // absent, or the trouble lies in a lock or the session. Another row would meet the same failure,
  // or the same row might pass later.
  EXPECT_FALSE(refuses_row(ErrorKind::Uncoded));
  EXPECT_FALSE(refuses_row(ErrorKind::MissingTable));
  EXPECT_FALSE(refuses_row(ErrorKind::Transient));
  EXPECT_FALSE(refuses_row(ErrorKind::LostSession));
  // Here the engine judged the values themselves, so the row is what was refused.
  EXPECT_TRUE(refuses_row(ErrorKind::BadValue));
  EXPECT_TRUE(refuses_row(ErrorKind::CheckFailed));
}

}  // namespace
}  // namespace cvx::sql
