// The migration run end to end with real pipelines: a SQLite source of a parent, two generations of children
// and an independent table moved into SQLite and the PostgreSQL and MariaDB test servers, on one and four
// workers with verification; and a run refused before anything is dropped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.hpp"
#include "convert/type_converter.hpp"
#include "ddl/indexes.hpp"
#include "support/matchers.hpp"
#include "transfer/engine_sides.hpp"
#include "transfer/migration/migration.hpp"
#include "transfer/migration/fixture.hpp"

namespace cvx::transfer {
namespace {

using namespace testing;
using ::testing::HasSubstr;

// A side with a scratch database hands out its own connection settings; without one the
// destination is the file data.sqlite in the side's directory.
driver::ConnectionConfig destConfig(const Side& side) {
  if (side.scratch) return side.scratch->config(side.engine);
  return sqliteFile(side.dir / "data.sqlite");
}

// Builds a complete run with table creation and verification switched on. The caller can still
// change the returned object before calling Run, as the tests do with the hub and the index
// switch.
FullMigration migrationInto(const SourceFiles& files, const Side& side, int workers) {
  FullMigration m;
  m.Config = configInto(files.dir / "source.sqlite", side.engine, destConfig(side));
  m.Config.WorkerCount = workers;
  // Two rows a batch make the small tables span several batches: three rows go as 2 + 1 and four
  // as 2 + 2. The size comes back as effective_batch_size in the expected lines of resultLine.
  m.Config.BatchSize = 2;
  m.Config.CreateTable = true;
  m.Config.VerifyAfterTransfer = true;
  m.Tables.SourceDriver = files.source;
  m.Tables.DestDriver = side.drv;
  // The DDL generator and the converter are both made for the destination's engine and have to
  // agree with DestDriver.
  m.Tables.DDLGen = ddl::NewDDLGenerator(domain::SGBDType(side.engine));
  m.Tables.Converter = std::shared_ptr<const convert::TypeConverter>(convert::NewTypeConverter(side.engine));
  m.Tables.JobID = "job-e2e";
  return m;
}

// The report with its times, durations, statement sizes and phase timings set to 0.
std::string normalised(MigrationReport r) {
  // The report came by value, so clearing these fields leaves the caller's copy intact for its own
  // checks on the duration and the bytes.
  r.StartTime = r.EndTime = Instant{};
  r.Duration = Duration{0};
  r.BytesTransferred = 0;
  for (auto& t : r.TableResults) {
    t.DurationMs = 0;
    t.BytesWritten = 0;
    t.Phases.reset();
  }
  return json::dump(r.to_json());
}

// Gives the JSON of one completed table as normalised leaves it. A full copy writes as many rows
// as it reads, so one count serves for both fields.
std::string resultLine(std::string_view table, int rows, int level) {
  std::string s = cvx::sprintf(R"({"table_name":%q,"status":"completed","rows_read":%d,"rows_written":%d,)"
                               R"("bytes_written":0,"duration_ms":0)",
                               table, rows, rows);
  // Level 0 is left out of the report's JSON, so the field appears only for tables that wait for a
  // parent.
  if (level > 0) s += cvx::sprintf(R"(,"dependency_level":%d)", level);
  return s + R"(,"effective_batch_size":2})";
}

class MigrationEndToEnd : public ::testing::TestWithParam<std::tuple<std::string, int>> {};

// One report is looked at from several sides: the order of the results, the counts, the
// verifications, the rows found at the destination and the messages sent to the hub. Twelve rows
// move in all: 2 notes, 3 customers, 3 orders and 4 lines.
TEST_P(MigrationEndToEnd, MovesEveryTableInDependencyOrderAndVerifiesThem) {
  const auto& [engine, workers] = GetParam();
  CVX_NEED_SIDE(engine, side);
  SourceFiles files(shopTables);
  FullMigration m = migrationInto(files, *side, workers);
  // The hub has to be in place before Run, because the run makes its progress tracker on it.
  auto hub = std::make_shared<RecordingHub>();
  m.Tables.Hub = hub;

  auto out = m.Run(Context());
  ASSERT_FALSE(out.Err) << out.Err->text();
  ASSERT_TRUE(out.Report);
  const MigrationReport& r = *out.Report;
  EXPECT_GT(r.Duration.count(), 0);
  EXPECT_EQ(r.Duration, r.EndTime - r.StartTime);
  EXPECT_GT(r.BytesTransferred, 0);

  // One worker runs parents first (SQLite in plan order); four run the levels, blocked tables first and
  // then the run ones, each in level order.
  std::string results;
  // The worker count plays no part here, because a run into a file database is capped at one
  // worker. The order goes by level, with m_notes before z_customers inside level 0.
  if (engine == "sqlite") {
    results = resultLine("m_notes", 2, 0) + "," + resultLine("z_customers", 3, 0) + "," + resultLine("a_orders", 3, 1) +
              "," + resultLine("b_lines", 4, 2);
  } else if (workers == 1) {
    // One worker follows the source order and pulls parents forward: a_orders comes first in the
    // source but needs z_customers, then come b_lines and m_notes. So m_notes ends last although
    // it is at level 0.
    results = resultLine("z_customers", 3, 0) + "," + resultLine("a_orders", 3, 1) + "," + resultLine("b_lines", 4, 2) +
              "," + resultLine("m_notes", 2, 0);
  } else {
    results = resultLine("m_notes", 2, 0) + "," + resultLine("z_customers", 3, 0) + "," + resultLine("a_orders", 3, 1) +
              "," + resultLine("b_lines", 4, 2);
  }
  const std::string golden =
      R"({"start_time":"1970-01-01T00:00:00Z","end_time":"1970-01-01T00:00:00Z","duration":0,)"
      R"("tables_attempted":4,"tables_succeeded":4,"tables_failed":0,"total_rows_transferred":12,)"
      R"("bytes_transferred":0,"table_results":[)" +
      results;
  // Verifications are checked apart below: their key ranges differ per table.
  const std::string got = normalised(r);
  // The cut falls on the bracket that closes table_results, which is why the expected text stops
  // without one. Should the marker be absent, find gives npos, the whole text is compared and the
  // check fails.
  EXPECT_EQ(got.substr(0, got.find(R"(],"verifications":[)")), golden);
  ASSERT_EQ(r.Verifications.size(), 4u);
  for (const TableVerification& v : r.Verifications) {
    EXPECT_EQ(v.Status, "passed") << v.TableName;
    EXPECT_EQ(v.SourceCount, v.TargetCount) << v.TableName;
    // The field is optional, so comparing it with a present true also fails when no key-range
    // result was recorded.
    EXPECT_EQ(v.KeyRangeMatch, std::optional<bool>(true)) << v.TableName;
  }
  // In schema (source) order.
  EXPECT_EQ(r.Verifications[0].TableName, "a_orders");
  // The verifications do not follow the order of the transfers: z_customers moves before a_orders,
  // yet it is listed last here.
  EXPECT_EQ(r.Verifications[3].TableName, "z_customers");
  // The rows are counted at the destination itself, so a report that merely claims them is not
  // enough.
  EXPECT_EQ(cvx::testing::count_through(*side->drv, "b_lines"), 4);

  // Phases, and one table-start message per table before its own progress.
  std::vector<std::string> phases;
  int starts = 0;
  for (const auto& msg : hub->messages) {
    if (msg["type"] != "progress") continue;
    // A message about the run as a whole has an empty table name; one about a table carries the
    // table's name.
    if (msg["table_name"] == "") phases.push_back(msg["phase"]);
    // A table's start is recognised by both counts being 0, before a row has been read or a total
    // given. With four tables there must be four of these.
    if (msg["phase"] == "transfer" && msg["rows_read"] == 0 && msg["total_rows"] == 0) ++starts;
  }
  // The transfer phase is missing from this list because it is announced with a table name, and
  // the filter above keeps unnamed messages only.
  EXPECT_THAT(phases, ::testing::ElementsAre("introspect", "prepare_target", "finalize"));
  EXPECT_EQ(starts, 4);
}

INSTANTIATE_TEST_SUITE_P(Engines, MigrationEndToEnd,
                         ::testing::Combine(::testing::Values("sqlite", "postgresql", "mariadb"),
                                            ::testing::Values(1, 4)),
                         [](const auto& info) {
                           // Gives names such as "postgresql_4". GoogleTest accepts only letters,
                           // digits and underscores in them, so the two parts are joined by an
                           // underscore.
                           return std::get<0>(info.param) + "_" + std::to_string(std::get<1>(info.param));
                         });

// A key the source numbers by itself (a PostgreSQL identity, a SQLite INTEGER PRIMARY KEY) keeps being numbered
// on the destination: after the load a row inserted without its key takes the number after the loaded ones.
class AutoNumbering : public ::testing::TestWithParam<std::tuple<std::string, std::string>> {};

// Used for both ends of the run, because in these tests the source is chosen by engine too.
driver::ConnectionConfig sideConfig(const Side& side) {
  if (side.scratch) return side.scratch->config(side.engine);
  return sqliteFile(side.dir / "data.sqlite");
}

// The keys 5, 7 and 9 leave gaps on purpose. The number wanted next is 10, which neither a counter
// starting at 1 nor the row count plus one, 4, would give.
TEST_P(AutoNumbering, ARowInsertedWithoutItsKeyTakesTheNextNumber) {
  const auto& [sourceEngine, destEngine] = GetParam();
  CVX_NEED_SIDE(sourceEngine, source);
  CVX_NEED_SIDE(destEngine, dest);
  if (sourceEngine == "postgresql") {
    // A GENERATED ALWAYS column takes explicit keys only with OVERRIDING SYSTEM VALUE. Such rows
    // do not advance the identity's sequence, so taking over the source's counter would not lead
    // to 10; the loaded keys have to decide.
    source->exec({"CREATE TABLE tickets (id integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY, label text)",
                  "INSERT INTO tickets OVERRIDING SYSTEM VALUE VALUES (5, 'a'), (7, 'b'), (9, 'c')"});
  } else {
    source->exec({"CREATE TABLE tickets (id INTEGER PRIMARY KEY, label TEXT)",
                  "INSERT INTO tickets VALUES (5, 'a'), (7, 'b'), (9, 'c')"});
  }

  FullMigration m;
  // The source path can stay empty because the next line replaces the whole source configuration.
  m.Config = configInto(fs::path(), destEngine, sideConfig(*dest));
  m.Config.Source = sideConfig(*source);
  // The run has to create the table itself, since the numbering belongs to the definition of the
  // column.
  m.Config.CreateTable = true;
  m.Tables.SourceDriver = source->drv;
  m.Tables.DestDriver = dest->drv;
  m.Tables.DDLGen = ddl::NewDDLGenerator(domain::SGBDType(destEngine));
  m.Tables.Converter = std::shared_ptr<const convert::TypeConverter>(convert::NewTypeConverter(destEngine));
  m.Tables.JobID = "job-numbering";
  auto out = m.Run(Context());
  ASSERT_FALSE(out.Err) << out.Err->text();
  ASSERT_TRUE(out.Report);
  ASSERT_EQ(out.Report->TableResults.size(), 1u);
  EXPECT_EQ(out.Report->TableResults[0].Status, "completed");
  EXPECT_EQ(out.Report->TableResults[0].RowsWritten, 3);

  driver::Driver& d = *dest->drv;
  // Names are quoted by the destination's own driver so that they keep their lower case; Firebird,
  // for one, folds unquoted names to upper case.
  const std::string table = d.QuoteIdentifier("tickets");
  // The key is left out of the column list, so the destination has to supply it.
  dest->exec({"INSERT INTO " + table + " (" + d.QuoteIdentifier("label") + ") VALUES ('d')"});
  auto rows = d.StreamRows(Context(), "SELECT " + d.QuoteIdentifier("id") + " FROM " + table + " WHERE " +
                                          d.QuoteIdentifier("label") + " = 'd'");
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_TRUE((*rows)->Next());
  std::int64_t id = 0;
  ASSERT_TRUE((*rows)->Scan(&id));
  (void)(*rows)->Close();  // read
  EXPECT_EQ(id, 10);
}

// Each source engine meets each destination, its own kind included: 2 x 4 = 8 runs.
INSTANTIATE_TEST_SUITE_P(Engines, AutoNumbering,
                         ::testing::Combine(::testing::Values("postgresql", "sqlite"),
                                            ::testing::Values("postgresql", "mariadb", "firebird", "sqlite")),
                         [](const auto& info) { return std::get<0>(info.param) + "_into_" + std::get<1>(info.param); });

// A rental schema's shape: film -> language, and store <-> staff, each row of one naming a row of the other.
const std::vector<std::string> rentalTables = {
    "PRAGMA foreign_keys=OFF",
    "CREATE TABLE language (language_id INTEGER PRIMARY KEY, name TEXT NOT NULL)",
    "CREATE TABLE film (film_id INTEGER PRIMARY KEY, title TEXT NOT NULL, "
    "language_id INTEGER NOT NULL REFERENCES language(language_id))",
    "CREATE TABLE store (store_id INTEGER PRIMARY KEY, manager_staff_id INTEGER NOT NULL REFERENCES staff(staff_id))",
    "CREATE TABLE staff (staff_id INTEGER PRIMARY KEY, name TEXT, store_id INTEGER NOT NULL REFERENCES "
    "store(store_id))",
    "CREATE TABLE payment (payment_id INTEGER PRIMARY KEY, staff_id INTEGER NOT NULL REFERENCES staff(staff_id))",
    "INSERT INTO language VALUES (1, 'English'), (2, 'Français')",
    "INSERT INTO film VALUES (1, 'Academy Dinosaur', 1), (2, 'Ace Goldfinger', 2)",
    "INSERT INTO store VALUES (1, 1), (2, 2)",
    "INSERT INTO staff VALUES (1, 'Mike', 1), (2, 'Jon', 2)",
    "INSERT INTO payment VALUES (1, 1), (2, 2), (3, 1)",
};

class MigrationCycle : public ::testing::TestWithParam<std::tuple<std::string, int>> {};

// With store and staff each naming a row of the other, neither can go first. They share level 0,
// and the tables that refer to other tables from outside the cycle, film and payment, follow at
// level 1.
TEST_P(MigrationCycle, TablesInAForeignKeyCycleMoveAsOneLevelWithTheirKeys) {
  const auto& [engine, workers] = GetParam();
  CVX_NEED_SIDE(engine, side);
  SourceFiles files(rentalTables);
  FullMigration m = migrationInto(files, *side, workers);
  auto out = m.Run(Context());
  ASSERT_FALSE(out.Err) << out.Err->text();
  ASSERT_TRUE(out.Report);
  const MigrationReport& r = *out.Report;
  EXPECT_EQ(r.TablesSucceeded, 5) << json::dump(r.to_json());
  // Two rows each for language, film, store and staff, and three for payment.
  EXPECT_EQ(r.TotalRows, 11);
  // The cycle is not an error of the run: its note sits in the results of the two tables, which
  // still count as succeeded.
  EXPECT_THAT(r.Errors, ::testing::IsEmpty());
  std::map<std::string, int> levels;
  for (const TableResult& t : r.TableResults) {
    levels[t.TableName] = t.DependencyLevel;
    const bool cyclic = t.TableName == "store" || t.TableName == "staff";
    // Both members of the cycle get the same text, naming them as "staff, store". The other tables
    // must be without it, payment included, although it refers to staff.
    const bool noted = std::ranges::any_of(t.Errors, [](const BatchError& e) {
      return e.Error.find("Relations en boucle entre les tables staff, store") != std::string::npos;
    });
    EXPECT_EQ(noted, cyclic) << t.TableName;
  }
  // payment points into the cycle without being part of it, so it waits one level for staff
  // instead of joining level 0.
  EXPECT_EQ(levels,
            (std::map<std::string, int>{{"language", 0}, {"film", 1}, {"store", 0}, {"staff", 0}, {"payment", 1}}));
  ASSERT_EQ(r.Verifications.size(), 5u);
  for (const TableVerification& v : r.Verifications) EXPECT_EQ(v.Status, "passed") << v.TableName;
}

INSTANTIATE_TEST_SUITE_P(Engines, MigrationCycle,
                         ::testing::Combine(::testing::Values("sqlite", "postgresql", "mariadb", "firebird"),
                                            ::testing::Values(1, 4)),
                         [](const auto& info) {
                           return std::get<0>(info.param) + "_" + std::to_string(std::get<1>(info.param));
                         });

// Declared types a music store's SQLite file holds: a type the rows do not name, a 64-bit integer among
// small ones, text primary keys a foreign key refers to, and a unique text column.
const std::vector<std::string> storeTables = {
    "CREATE TABLE country (code TEXT PRIMARY KEY, name BLOB SUB_TYPE TEXT NOT NULL)",
    "CREATE TABLE customer (id INTEGER PRIMARY KEY, email TEXT NOT NULL UNIQUE, "
    "country TEXT NOT NULL REFERENCES country(code), credit INTEGER, note BLOB SUB_TYPE TEXT)",
    "INSERT INTO country VALUES ('FR', 'France'), ('DE', 'Deutschland'), ('CA', 'Canada')",
    "INSERT INTO customer VALUES (1, 'ana@example.org', 'FR', 12, 'première'), "
    "(2, 'bo@example.org', 'DE', 5000000000, NULL), (3, 'cy@example.org', 'CA', -9000000000000000000, 'x')",
};

class MigrationDeclaredTypes : public ::testing::TestWithParam<std::string> {};

// The credit column is a plain INTEGER in the source, but 5000000000 exceeds the 32-bit limit of
// 2147483647 and -9000000000000000000 is close to the 64-bit one. A destination column of 32 bits
// could not hold the rows.
TEST_P(MigrationDeclaredTypes, EveryTableArrivesWithItsWideIntegersTextKeysAndIndexes) {
  const std::string engine = GetParam();
  CVX_NEED_SIDE(engine, side);
  SourceFiles files(storeTables);
  FullMigration m = migrationInto(files, *side, 4);
  // Brings the index behind the unique email column into the run, so that one the destination does
  // not get can show up among the findings.
  m.Config.PreserveIndexes = true;
  auto out = m.Run(Context());
  ASSERT_FALSE(out.Err) << out.Err->text();
  ASSERT_TRUE(out.Report);
  const MigrationReport& r = *out.Report;
  EXPECT_EQ(r.TablesSucceeded, 2) << json::dump(r.to_json());
  // Three countries and three customers.
  EXPECT_EQ(r.TotalRows, 6);
  EXPECT_THAT(r.Errors, ::testing::IsEmpty());
  for (const TableResult& t : r.TableResults) {
    // No index is left out and no key refused.
    EXPECT_THAT(t.Findings, ::testing::IsEmpty()) << t.TableName << " " << json::dump(t.to_json());
  }
  driver::Driver& d = *side->drv;
  auto rows = d.StreamRows(Context(), "SELECT " + d.QuoteIdentifier("credit") + " FROM " +
                                          d.QuoteIdentifier("customer") + " ORDER BY " + d.QuoteIdentifier("id"));
  ASSERT_TRUE(rows) << rows.error().text();
  std::vector<std::optional<std::int64_t>> credits;
  while ((*rows)->Next()) {
    // An optional gives a NULL its own place in the list, where it would fail the comparison as a
    // value that got lost.
    std::optional<std::int64_t> v;
    ASSERT_TRUE((*rows)->Scan(&v));
    credits.push_back(v);
  }
  (void)(*rows)->Close();  // read to the end
  EXPECT_THAT(credits, ::testing::ElementsAre(12, 5000000000, -9000000000000000000));
}

INSTANTIATE_TEST_SUITE_P(Engines, MigrationDeclaredTypes,
                         ::testing::Values("postgresql", "mariadb", "firebird", "sqlite"));

// The index name is 32 bytes long, one more than the 31 Firebird 3 allows. The run must create the
// index under a shorter name without reporting a finding.
TEST(MigrationIndexNames, AThirtyTwoByteIndexNameIsShortenedForFirebirdThreeAndCreated) {
  CVX_NEED_SIDE("firebird", side);
  SourceFiles files({"CREATE TABLE film (film_id INTEGER PRIMARY KEY, original_language_id INTEGER)",
                     "CREATE INDEX film_idx_fk_original_language_id ON film (original_language_id)",
                     "INSERT INTO film VALUES (1, NULL), (2, 7)"});
  FullMigration m = migrationInto(files, *side, 1);
  m.Config.PreserveIndexes = true;
  auto out = m.Run(Context());
  ASSERT_FALSE(out.Err) << out.Err->text();
  ASSERT_TRUE(out.Report);
  ASSERT_EQ(out.Report->TableResults.size(), 1u);
  const TableResult& t = out.Report->TableResults[0];
  EXPECT_EQ(t.Status, "completed");
  EXPECT_THAT(t.Findings, ::testing::IsEmpty()) << json::dump(t.to_json());
  // The expected name is asked for instead of written out, so the test does not fix the short
  // form. It checks that the name fits and that the run created the index under it.
  const std::string name =
      ddl::IndexNameForTable(domain::SGBDType("firebird"), "film", "film_idx_fk_original_language_id");
  EXPECT_LE(name.size(), 31u);
  std::int64_t found = 0;
  // Firebird pads the names in its system tables with blanks, hence the TRIM before comparing.
  auto rows =
      side->drv->StreamRows(Context(), "SELECT COUNT(*) FROM RDB$INDICES WHERE TRIM(RDB$INDEX_NAME) = '" + name + "'");
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_TRUE((*rows)->Next());
  ASSERT_TRUE((*rows)->Scan(&found));
  (void)(*rows)->Close();  // one row read
  EXPECT_EQ(found, 1);
}

// Three spellings of one table, with blanks and different case, lead to a single schema read under
// the first spelling, trimmed: "clients". Only the introspection step is called; no table is
// moved.
TEST(MigrationIntrospection, ClientServerHFSQLReadsTheSelectedTableOnceWithoutListing) {
  // The stand-in serves an existing SQLite file as a Client/Server HFSQL database.
  SourceFiles files({"CREATE TABLE Clients (id INTEGER PRIMARY KEY, name TEXT)"});
  FullMigration m;
  // The settings start from the SQLite file so that its path stays in place. The engine, host and
  // user are then changed before connectDriver, which has to see the final values.
  m.Config.Source = sqliteFile(files.dir / "source.sqlite");
  m.Config.Source.SGBDType = domain::SGBDType("hfsql");
  m.Config.Source.Host = "127.0.0.1";
  m.Config.Source.Username = "admin";
  m.Config.Source.TimeoutSec = 5;
  std::shared_ptr<driver::Driver> hfsql = connectDriver(m.Config.Source);
  // The wrapper counts listings and notes schema reads, which is how the test sees what was asked
  // of the source.
  auto source = std::make_shared<CountingSource>(hfsql);
  m.Tables.SourceDriver = source;
  m.SelectedTables = {{.TableName = " clients "}, {.TableName = "CLIENTS"}, {.TableName = "Clients"}};
  auto got = m.introspectSource(Context());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(source->listings, 0);
  EXPECT_THAT(source->schemaReads, ::testing::ElementsAre("clients"));
  ASSERT_EQ(got->schemas.size(), 1u);
  ASSERT_TRUE(got->schemas[0].Columns);
  // Two columns show that the read under the name "clients" did reach the table declared as
  // Clients.
  EXPECT_EQ(got->schemas[0].Columns->size(), 2u);

  // Without a selection the catalogue is listed, through the probe child.
  m.SelectedTables.clear();
  got = m.introspectSource(Context());
  ASSERT_TRUE(got) << got.error().text();
  // The first call left the counter at 0, so this one listing belongs to the second call.
  EXPECT_EQ(source->listings, 1);
  ASSERT_EQ(got->schemas.size(), 1u);
  // A listed table has the catalogue's spelling, whereas the selection above was read with its
  // own.
  EXPECT_EQ(got->schemas[0].Name, "Clients");
  (void)hfsql->Close();  // the folder goes with the test
}

}  // namespace
}  // namespace cvx::transfer
