// Verification of a copied table on real engines: MariaDB, PostgreSQL and SQLite pairs with checksums, a
// MariaDB to PostgreSQL pair whose checksums cannot be compared, renumbered keys, empty tables, composite
// keys and a destination whose columns were renamed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/matchers.hpp"
#include "transfer/engine_sides.hpp"
#include "transfer/table/verification.hpp"

namespace cvx::transfer {
namespace {

using testing::RecordingHandler;
using testing::Side;

// Ties an engine to the store its log records end up in, so a test can call the engine first and
// look up warnings afterwards. The store is held by shared pointer and stays readable as long as
// the Run lives.
struct Run {
  std::shared_ptr<RecordingHandler::Store> log;
  VerificationEngine engine;
};

Run engineFor(const Side& source, const Side& target) {
  // Each call builds a new handler, so a record found in the log comes from this run's engine and
  // not from an earlier one.
  auto h = std::make_shared<RecordingHandler>();
  return Run{h->store(), VerificationEngine(source.drv, target.drv, logging::Logger(h))};
}

// id 1..n with a text and a decimal, created the same way on any engine.
void fillClients(const Side& s, const std::string& table, int n, int firstId = 1, std::string_view suffix = "") {
  s.exec({"CREATE TABLE " + table + " (id INTEGER NOT NULL PRIMARY KEY, nom VARCHAR(40), solde DECIMAL(10,2))"});
  // With n = 0 the loop does nothing and the table exists but is empty, which the empty-table test
  // relies on.
  for (int i = 0; i < n; ++i) {
    // Only the key depends on firstId; the text and the amount come from i. With firstId = 5 the
    // first row is (5, 'client 0', 0.25), so two fills with different first ids differ in their
    // keys alone.
    int id = firstId + i;
    s.exec({"INSERT INTO " + table + " (id, nom, solde) VALUES (" + std::to_string(id) + ", 'client " +
            std::to_string(i) + std::string(suffix) + "', " + std::to_string(i) + ".25)"});
  }
}

driver::TableSchema schemaOf(const Side& s, const std::string& table) {
  auto r = s.drv->GetTableSchema(Context::background(), table);
  // ASSERT macros need a void function, so a failed read is recorded with EXPECT and an empty
  // schema is returned for the test to go on with.
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : driver::TableSchema{};
}

// The same rows on both sides of one engine: counts, checksums and key ranges agree; one changed value on the
// destination breaks the checksum, and two missing rows the counts.
class SameEngine : public ::testing::TestWithParam<std::string> {};

// The steps build on each other: the value changed for the second verification is still changed in
// the third, so their order matters.
TEST_P(SameEngine, CopiesAgreeAndADifferenceIsFound) {
  CVX_NEED_SIDE(GetParam(), source);
  CVX_NEED_SIDE(GetParam(), target);
  // Both sides create a table of the same name, so even with one engine they must be separate
  // places.
  fillClients(*source, "clients", 10);
  fillClients(*target, "clients", 10);
  auto run = engineFor(*source, *target);
  Context ctx = Context::background();

  auto v = run.engine.VerifyTable(ctx, "clients", target->ref("clients"), true);
  ASSERT_TRUE(v) << v.error().text();
  auto schema = schemaOf(*source, "clients");
  // The key range is a second step that writes into the result of VerifyTable, so it has to run
  // after it. The source's schema decides which column is compared; the destination's schema is
  // not passed.
  run.engine.applyKeyRangeCheck(ctx, &schema, target->ref("clients"), &*v);
  // Comparing the whole JSON text also fixes the key order and shows that no further field is
  // present.
  EXPECT_EQ(json::dump(v->to_json()),
            R"({"table_name":"clients","status":"passed","source_count":10,"target_count":10,"difference":0,)"
            R"("checksum_match":true,"key_range_match":true,"key_column":"id","source_key_min":1,)"
            R"("source_key_max":10,"target_key_min":1,"target_key_max":10})");

  const bool realChecksum = GetParam() != "sqlite";  // SQLite counts only: its checksum is a constant
  // The update leaves ten rows on each side, so the counts still agree and only a checksum over
  // the values can notice it.
  target->exec({"UPDATE clients SET nom = 'changé' WHERE id = 4"});
  v = run.engine.VerifyTable(ctx, "clients", target->ref("clients"), true);
  ASSERT_TRUE(v) << v.error().text();
  // The field is optional and an empty one equals neither true nor false, so this also proves that
  // a checksum was compared.
  EXPECT_EQ(v->ChecksumMatch, !realChecksum);
  EXPECT_EQ(v->Status, realChecksum ? "failed" : "passed");

  // Removes ids 9 and 10: 10 source rows against 8 give the difference of 2 expected below.
  target->exec({"DELETE FROM clients WHERE id > 8"});
  v = run.engine.VerifyTable(ctx, "clients", target->ref("clients"), false);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->Difference, 2);
  EXPECT_EQ(v->Status, "failed");
  // No checksum was asked for in this call, so the optional is empty. Tested as a bool that is
  // false too, but it does not mean a mismatch; the failed status comes from the counts.
  EXPECT_FALSE(v->ChecksumMatch);
}

// The parameter names the engine for both sides, so each instance compares an engine with itself.
INSTANTIATE_TEST_SUITE_P(Engines, SameEngine, ::testing::Values("mariadb", "postgresql", "sqlite"));

TEST(Verification, MariaDBToPostgreSQLChecksumsAreNotComparable) {
  CVX_NEED_SIDE("mariadb", source);
  CVX_NEED_SIDE("postgresql", target);
  // Identical rows on both sides make sure that the missing checksum result comes from the pair of
  // engines and not from the data.
  fillClients(*source, "clients", 3);
  fillClients(*target, "clients", 3);
  auto run = engineFor(*source, *target);
  auto v = run.engine.VerifyTable(Context::background(), "clients", target->ref("clients"), true);
  ASSERT_TRUE(v) << v.error().text();
  // A checksum that cannot be compared is logged as a warning and does not turn matching counts
  // into a failure.
  EXPECT_EQ(v->Status, "passed");
  EXPECT_FALSE(v->ChecksumMatch);
  const logging::Record* warn = testing::findRecord(*run.log, "checksum comparison failed");
  ASSERT_NE(warn, nullptr);
  EXPECT_EQ(warn->level, logging::Level::Warn);
  EXPECT_EQ(testing::attrOf(*warn, "table"), "clients");
  EXPECT_EQ(testing::attrOf(*warn, "error"), "checksum not comparable between mariadb and postgresql");
  const logging::Record* done = testing::findRecord(*run.log, "verification complete");
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(testing::attrOf(*done, "status"), "passed");
  EXPECT_EQ(testing::attrOf(*done, "source_count"), 3);
}

TEST(Verification, RenumberedKeysFailTheKeyRange) {
  CVX_NEED_SIDE("postgresql", source);
  CVX_NEED_SIDE("postgresql", target);
  // Source keys run from 5 to 104 and destination keys from 1 to 100: 100 rows each, so the counts
  // alone cannot tell the tables apart.
  fillClients(*source, "clients", 100, 5);
  fillClients(*target, "clients", 100, 1);
  auto run = engineFor(*source, *target);
  Context ctx = Context::background();
  auto v = run.engine.VerifyTable(ctx, "clients", target->ref("clients"), false);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->Status, "passed");  // same count
  auto schema = schemaOf(*source, "clients");
  run.engine.applyKeyRangeCheck(ctx, &schema, target->ref("clients"), &*v);
  // The key range check overwrites a status that VerifyTable had already set to passed.
  EXPECT_EQ(v->Status, "failed");
  EXPECT_EQ(v->KeyRangeMatch, false);
  EXPECT_EQ(v->SourceKeyMin, 5);
  EXPECT_EQ(v->SourceKeyMax, 104);
  EXPECT_EQ(v->TargetKeyMin, 1);
  EXPECT_EQ(v->TargetKeyMax, 100);
  const logging::Record* warn = testing::findRecord(
      *run.log, "primary key range differs between source and target: keys were renumbered or rows are missing");
  ASSERT_NE(warn, nullptr);
  EXPECT_EQ(testing::attrOf(*warn, "column"), "id");
  EXPECT_EQ(testing::attrOf(*warn, "local_only"), true);
}

TEST(Verification, EmptyTablesAndCompositeKeys) {
  CVX_NEED_SIDE("sqlite", source);
  CVX_NEED_SIDE("mariadb", target);
  fillClients(*source, "vide", 0);
  fillClients(*target, "vide", 0);
  // Raw pointers let the loop visit both sides while source and target keep ownership.
  for (const Side* s : {source.get(), target.get()}) {
    // Two key columns, so there is no single integer key whose minimum and maximum could be
    // compared.
    s->exec({"CREATE TABLE lignes (cmd INTEGER NOT NULL, num INTEGER NOT NULL, qte INTEGER, PRIMARY KEY (cmd, num))",
             "INSERT INTO lignes VALUES (1, 1, 5)", "INSERT INTO lignes VALUES (1, 2, 7)"});
  }
  auto run = engineFor(*source, *target);
  Context ctx = Context::background();

  auto v = run.engine.VerifyTable(ctx, "vide", target->ref("vide"), false);
  ASSERT_TRUE(v) << v.error().text();
  auto schema = schemaOf(*source, "vide");
  run.engine.applyKeyRangeCheck(ctx, &schema, target->ref("vide"), &*v);
  // MIN and MAX of an empty table are NULL on both sides. That counts as a match, the column is
  // still named, and the four bounds are left out.
  EXPECT_EQ(json::dump(v->to_json()),
            R"({"table_name":"vide","status":"passed","source_count":0,"target_count":0,"difference":0,)"
            R"("key_range_match":true,"key_column":"id"})");

  v = run.engine.VerifyTable(ctx, "lignes", target->ref("lignes"), false);
  ASSERT_TRUE(v) << v.error().text();
  // The schema must be read again for each table, since the key column is taken from it.
  schema = schemaOf(*source, "lignes");
  run.engine.applyKeyRangeCheck(ctx, &schema, target->ref("lignes"), &*v);
  // With a composite key the check adds no field at all and leaves the status as it was.
  EXPECT_EQ(json::dump(v->to_json()),
            R"({"table_name":"lignes","status":"passed","source_count":2,"target_count":2,"difference":0})");
}

TEST(Verification, RenamedDestinationColumnsLeaveTheirChecksAbsent) {
  CVX_NEED_SIDE("postgresql", source);
  CVX_NEED_SIDE("postgresql", target);
  fillClients(*source, "clients", 4);
  // The key is called ident here, so statements built with the source's column name id fail on the
  // destination. Four generated rows keep the counts equal.
  target->exec({"CREATE TABLE clients (ident INTEGER NOT NULL PRIMARY KEY, nom VARCHAR(40), solde DECIMAL(10,2))",
                "INSERT INTO clients SELECT g, 'x', 0 FROM generate_series(1, 4) g"});
  auto run = engineFor(*source, *target);
  Context ctx = Context::background();
  auto v = run.engine.VerifyTable(ctx, "clients", target->ref("clients"), true);
  ASSERT_TRUE(v) << v.error().text();
  auto schema = schemaOf(*source, "clients");
  run.engine.applyKeyRangeCheck(ctx, &schema, target->ref("clients"), &*v);
  // Both failed comparisons leave their fields out instead of reporting false, and the status
  // still rests on the counts.
  EXPECT_EQ(json::dump(v->to_json()),
            R"({"table_name":"clients","status":"passed","source_count":4,"target_count":4,"difference":0})");
  const logging::Record* checksum = testing::findRecord(*run.log, "checksum comparison failed");
  ASSERT_NE(checksum, nullptr);
  // Only the prefix is checked because the rest is the engine's own message. It also shows that
  // the source query had gone through and the target's was the one to fail.
  EXPECT_THAT(testing::attrOf(*checksum, "error").get<std::string>(), ::testing::StartsWith("target checksum query: "));
  const logging::Record* range = testing::findRecord(*run.log, "key range comparison failed");
  ASSERT_NE(range, nullptr);
  EXPECT_THAT(testing::attrOf(*range, "error").get<std::string>(), ::testing::StartsWith("target key range: "));
  EXPECT_EQ(testing::attrOf(*range, "local_only"), true);

  // A missing destination table is an unreadable count: the call fails.
  auto missing = run.engine.VerifyTable(ctx, "clients", target->ref("absente"), false);
  ASSERT_FALSE(missing);
  // The message names the source table, clients, although the table that cannot be read is
  // absente.
  EXPECT_THAT(missing.error().text(), ::testing::StartsWith("verification: target row count for \"clients\": "));
}

}  // namespace
}  // namespace cvx::transfer
