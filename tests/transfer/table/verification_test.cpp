// The verification's record, statement forms and refusals, without any engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/matchers.hpp"
#include "transfer/table/verification.hpp"

namespace cvx::transfer {
namespace {

TEST(TableVerification, JsonKeepsItsKeyOrderAndLeavesAbsentChecksOut) {
  TableVerification v;
  v.TableName = "clients";
  v.SourceCount = 10;
  v.TargetCount = 8;
  v.Difference = 2;
  v.Status = "failed";
  // The checksum and key range fields are still unset here, and unset fields produce no key in the
  // JSON.
  EXPECT_EQ(json::dump(v.to_json()),
            R"({"table_name":"clients","status":"failed","source_count":10,"target_count":8,"difference":2})");
  // False is a value and must be written, unlike an unset field. The same holds for the zero
  // minimums set below, which must not be dropped as if they were empty.
  v.ChecksumMatch = false;
  v.KeyRangeMatch = true;
  v.KeyColumn = "id";
  v.SourceKeyMin = 0;
  v.SourceKeyMax = 9;
  v.TargetKeyMin = 0;
  v.TargetKeyMax = 9;
  EXPECT_EQ(json::dump(v.to_json()),
            R"({"table_name":"clients","status":"failed","source_count":10,"target_count":8,"difference":2,)"
            R"("checksum_match":false,"key_range_match":true,"key_column":"id","source_key_min":0,)"
            R"("source_key_max":9,"target_key_min":0,"target_key_max":9})");
  // Reading the JSON back must give an equal record, so a field added to one direction has to be
  // added to the other.
  EXPECT_THAT(TableVerification::from_json(v.to_json()), IsOkAndHolds(v));
}

TEST(ChecksumStatements, OneFormPerEngineFamily) {
  struct Case {
    std::string sgbd, statement;
  } cases[] = {
      {"mysql", "SELECT COUNT(*) AS cnt, COALESCE(SUM(CRC32(CONCAT_WS(',', `a`, `b`))), 0) AS chk FROM T"},
      {"mariadb", "SELECT COUNT(*) AS cnt, COALESCE(SUM(CRC32(CONCAT_WS(',', `a`, `b`))), 0) AS chk FROM T"},
      {"supabase", "SELECT COUNT(*) AS cnt, COALESCE(SUM(hashtext(ROW(`a`, `b`)::text)::bigint), 0) AS chk FROM T"},
      {"sqlserver", "SELECT COUNT(*) AS cnt, COALESCE(CHECKSUM_AGG(CHECKSUM(`a`, `b`)), 0) AS chk FROM T"},
      {"sqlite", "SELECT COUNT(*) AS cnt, 0 AS chk FROM T"},
  };
  // Columns and table are passed already rendered and go into the statement unchanged: the
  // backticks stay even in the supabase and sqlserver forms. Quoting is therefore the caller's
  // job.
  for (const auto& c : cases) EXPECT_EQ(buildChecksumQueryWithRenderedTable(c.sgbd, "`a`, `b`", "T"), c.statement);
  EXPECT_EQ(keyRangeQuery("\"t\"", "\"id\""), "SELECT MIN(\"id\"), MAX(\"id\") FROM \"t\"");
  EXPECT_EQ(keyRangeQueryFor("postgresql", "\"t\"", "\"id\""), "SELECT MIN(\"id\"), MAX(\"id\") FROM \"t\"");
  // SQLite can answer a lone MIN or MAX from an index but not both in one SELECT, so each gets its
  // own subquery. The result is still one row with two columns, read like the other form.
  EXPECT_EQ(keyRangeQueryFor("sqlite", "\"t\"", "\"id\""),
            "SELECT (SELECT MIN(\"id\") FROM \"t\"), (SELECT MAX(\"id\") FROM \"t\")");
}

driver::ColumnInfo keyCol(std::string name, std::string kind, bool pk = true) {
  driver::ColumnInfo c;
  c.Name = std::move(name);
  c.GoType = std::move(kind);
  c.IsPrimaryKey = pk;
  return c;
}

TEST(SingleIntegerPrimaryKey, OnlyOneIntegerKeyColumn) {
  driver::TableSchema s;
  // The key comes second, behind an ordinary column, so it has to be found by its flag and not by
  // its position.
  s.Columns = std::vector{keyCol("v", "string", false), keyCol("id", "int32")};
  auto k = singleIntegerPrimaryKey(s);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->Name, "id");
  s.Columns = std::vector{keyCol("id", "uint64")};
  EXPECT_TRUE(singleIntegerPrimaryKey(s));
  // Four refusals: two integer key columns, a text key, a decimal key, and an integer column that
  // is not a key.
  for (auto cols : {std::vector{keyCol("a", "int64"), keyCol("b", "int64")}, std::vector{keyCol("code", "string")},
                    std::vector{keyCol("x", "decimal")}, std::vector{keyCol("id", "int64", false)}}) {
    s.Columns = cols;
    EXPECT_FALSE(singleIntegerPrimaryKey(s));
  }
  // An absent column list must give no key, just as a list without a suitable column does.
  s.Columns.reset();
  EXPECT_FALSE(singleIntegerPrimaryKey(s));
}

// Builds a driver by engine name without connecting it, which is enough for checks that end before
// any query is sent.
std::shared_ptr<driver::Driver> unconnected(std::string_view sgbd) {
  auto d = driver::NewDriver(sgbd);
  EXPECT_TRUE(d) << d.error().text();
  return std::shared_ptr<driver::Driver>(std::move(*d));
}

// The order of the refusals matters. For firebird to hfsql the message names HFSQL although
// Firebird is the source, and mysql to firebird is reported as unsupported, not as a pair that
// cannot be compared.
TEST(CompareChecksums, RefusesEnginesWithoutAComparableChecksum) {
  target::ObjectRef ref;  // never reached: the refusals come first
  struct Case {
    std::string source, target, error;
  } cases[] = {
      {"hfsql", "postgresql", "checksum not supported for HFSQL"},
      {"firebird", "hfsql", "checksum not supported for HFSQL"},
      {"mysql", "firebird", "checksum not supported for Firebird"},
      {"oracle", "sqlite", "checksum not supported for Oracle"},
      {"mariadb", "postgresql", "checksum not comparable between mariadb and postgresql"},
      {"sqlite", "mysql", "checksum not comparable between sqlite and mysql"},
      {"sqlserver", "neon", "checksum not comparable between sqlserver and neon"},
  };
  for (const auto& c : cases) {
    // Neither driver is connected, so a refusal that came after a query would show a different
    // error text.
    VerificationEngine e(unconnected(c.source), unconnected(c.target), logging::Logger());
    EXPECT_THAT(e.compareChecksums(Context::background(), "t", ref), ErrorText(c.error)) << c.source << c.target;
  }
}

TEST(VerifyTable, FailsOnAnInvalidDestinationObjectOrAnUnconnectedSource) {
  VerificationEngine e(unconnected("sqlite"), unconnected("sqlite"), logging::Logger());
  auto r = e.VerifyTable(Context::background(), "t", target::ObjectRef(), false);
  ASSERT_FALSE(r);
  // The source is unconnected as well, yet the error is about the target object: that object is
  // checked before any row is counted.
  EXPECT_THAT(r.error().text(), ::testing::StartsWith("verification: target object: "));
}

}  // namespace
}  // namespace cvx::transfer
