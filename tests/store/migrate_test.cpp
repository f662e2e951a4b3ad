// The migration runner on store files of earlier versions, and the cascade-orphan repair.
#include "base/format.hpp"
#include "store/fixtures.hpp"
#include "store/migrations.hpp"
#include "store/schema.hpp"
#include "support/matchers.hpp"

namespace cvx::store {
namespace {

using ::testing::StartsWith;

using namespace testing;

// A connections table from before Firebird was admitted.
std::string withoutFirebird(std::string sql) {
  // The 19 characters are the length of the searched text: 8 for 'oracle' with its quotes, 1 for
  // the comma and 10 for 'firebird'. If the schema no longer contains it, find answers npos and
  // replace throws, so the fixture cannot silently stay unchanged.
  auto at = sql.find("'oracle','firebird'");
  sql.replace(at, 19, "'oracle'");
  return sql;
}

// The name is more than a label: a name beginning with "v12" tells the migration test to expect
// the child job as well.
struct Fixture {
  std::string name;
  std::string sql;
};

// Stores without a version record (or with an empty one).
std::vector<Fixture> unversionedFixtures() {
  // The second form has results whose foreign key names transfer_jobs_old, which the migration has
  // to repair. The last one has a version table without a row, which must be treated like having
  // no version at all.
  return {
      {"v1", kV1Tables + kV1Rows},
      {"v5 with results keyed to transfer_jobs_old", v5Tables(true) + kV1Rows},
      {"v5 with intact results", v5Tables(false) + kV1Rows},
      {"v12 under an empty schema_version",
       v12Tables() + kV12Rows + "CREATE TABLE schema_version (version INTEGER NOT NULL DEFAULT 0);"},
  };
}

// Without a recorded version the runner has to infer one from the tables and columns it finds.
TEST(MigrateTest, DetectsTheVersionOfAnUnversionedStore) {
  struct Case {
    std::string name;
    std::string sql;
    int want;
  };
  // One added column is enough to tell v2, v3 and v4 apart. From there the results table decides:
  // a damaged or absent one gives 5, an intact one 6. Later forms are not told apart, so v12 is
  // also read as 6 and its steps from 7 on are run again.
  std::vector<Case> cases = {
      {"empty file", "", 0},
      {"only an empty schema_version", "CREATE TABLE schema_version (version INTEGER NOT NULL DEFAULT 0);", 0},
      {"v1", kV1Tables, 1},
      {"v2", kV1Tables + "ALTER TABLE connections ADD COLUMN hfsql_base_path TEXT DEFAULT '';", 2},
      {"v3", kV1Tables + "ALTER TABLE transfer_models ADD COLUMN active_schema_id TEXT DEFAULT '';", 3},
      {"v4", kV1Tables + "ALTER TABLE transfer_jobs ADD COLUMN parent_job_id TEXT;", 4},
      {"v5 damaged", v5Tables(true), 5},
      {"v5 intact", v5Tables(false), 6},
      {"v12", v12Tables(), 6},
      {"v5 jobs without a results table", v5Tables(false) + "DROP TABLE job_table_results;", 5},
  };
  for (const auto& c : cases) {
    auto path = tempStorePath("detect.db");
    execFile(path, c.sql);
    // Store::New opens the file without migrating it, so the detection sees the tables just as the
    // case wrote them.
    auto s = *Store::New(path);
    auto lease = *s->lease(Context());
    EXPECT_EQ(detectExistingVersion(lease.conn()), c.want) << c.name;
  }
}

// What every migrated store must show, whatever version it came from.
void expectMigrated(const std::string& path, const std::string& name, bool withChildJob) {
  SCOPED_TRACE(name);
  // There must be exactly one marker row, holding both the version and the contract.
  EXPECT_EQ(queryFile(path, "SELECT version, contract FROM cvx_schema_version"),
            std::vector<std::string>{"17|runner-contract-14-strict-start"});
  // The old version table has given way to a view, so its name can still be queried.
  EXPECT_EQ(queryOne(path, "SELECT type FROM sqlite_master WHERE name='schema_version'"), "view");
  // Rows and their values.
  EXPECT_EQ(queryFile(path,
                      "SELECT id, name, sgbd_type, host, port, username, password, database_name, "
                      "hfsql_base_path, hfsql_mode, hfsql_analysis_path FROM connections ORDER BY id"),
            (std::vector<std::string>{"c1|source|hfsql|h1|4900|u1|p1|db1||client_server|",
                                      "c2|dest|postgresql|h2|5432|u2|p2|db2||client_server|"}));
  EXPECT_EQ(queryOne(path,
                     "SELECT id, source_connection_id, dest_connection_id, active_schema_id, foreign_keys_json "
                     "FROM transfer_models"),
            "m1|c1|c2||[]");
  // Models from before the column existed get the default destination, marked as coming from the
  // migration.
  EXPECT_EQ(queryOne(path, "SELECT destination_namespace_json FROM transfer_models"),
            R"({"mode":"default","origin":"legacy_migration"})");
  // Connections that had no revision start at 1.
  EXPECT_EQ(queryFile(path, "SELECT revision FROM connections"), (std::vector<std::string>{"1", "1"}));
  EXPECT_EQ(queryOne(path, "SELECT id, model_id, table_name FROM model_tables"), "t1|m1|CLIENT");
  EXPECT_EQ(queryOne(path, "SELECT id, model_id FROM schedules"), "s1|m1");
  EXPECT_EQ(queryOne(path, "SELECT id, transformations_json, index_hints_json FROM transfer_schemas"), "x1|[]|[]");
  EXPECT_EQ(queryOne(path, "SELECT id, job_id, table_name, status, rows_read FROM job_table_results"),
            "r1|j1|CLIENT|failed|7");
  auto jobs = queryFile(path,
                        "SELECT id, status, error_summary, parent_job_id, audit_snapshot_json, verification_json, "
                        "launcher_contract_version, runner_contract_version, execution_fence, effect_phase, "
                        "launch_request_id FROM transfer_jobs ORDER BY id");
  // The contract versions and the fence are 0, the effect phase is none and there is no launch
  // request, because these jobs were not created through the launch ledger.
  std::vector<std::string> want = {"j1|failed|boom|NULL|{}|[]|0|0|0|none|NULL"};
  // The second job is found in the v12 rows alone. Its parent and its audit snapshot show that
  // values already stored are not overwritten by defaults.
  if (withChildJob) want.push_back("j2|partial|NULL|j1|{\"a\":1}|[]|0|0|0|none|NULL");
  EXPECT_EQ(jobs, want);
  // Keys: results cascade from the jobs table by its real name, connections admit Firebird.
  EXPECT_EQ(queryOne(path, "SELECT \"table\", on_delete FROM pragma_foreign_key_list('job_table_results')"),
            "transfer_jobs|CASCADE");
  EXPECT_NE(queryOne(path, "SELECT sql FROM sqlite_master WHERE name='connections'").find("'firebird'"),
            std::string::npos);
  // The status check of the jobs table must admit the two later states too.
  EXPECT_NE(queryOne(path, "SELECT sql FROM sqlite_master WHERE name='transfer_jobs'").find("'partial','interrupted'"),
            std::string::npos);
  EXPECT_TRUE(queryFile(path, "PRAGMA foreign_key_check").empty());
  // Rebuilding a table goes through temporary names, and none may be left. The underscore is
  // itself a wildcard in LIKE, so the patterns are a little wider than they look.
  EXPECT_EQ(queryOne(path, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%_old' OR name LIKE '%_fixed'"), "0");
}

TEST(MigrateTest, MigratesEveryEarlierFormKeepingRowsAndKeys) {
  for (const auto& f : unversionedFixtures()) {
    auto path = tempStorePath("fixture.db");
    execFile(path, f.sql);
    auto r = openAndMigrate(path);
    ASSERT_TRUE(r) << f.name << ": " << r.error().text();
    expectMigrated(path, f.name, f.name.starts_with("v12"));
  }
  // A store recorded at version 6 goes on from step 7; its connections are rebuilt to admit Firebird.
  auto path = tempStorePath("v6.db");
  // The recorded 6 is used as the starting point, and the connections table has to lack Firebird
  // for the rebuild to have work to do.
  execFile(path, withoutFirebird(v5Tables(false)) + kV1Rows + legacyMarker(6));
  ASSERT_TRUE(openAndMigrate(path));
  expectMigrated(path, "recorded v6", false);
}

TEST(MigrateTest, ANewStoreRunsEveryStepAndASecondStartNone) {
  auto path = tempStorePath("new.db");
  ASSERT_TRUE(openAndMigrate(path));
  // Schema and rows after the first start; the second start must reproduce them exactly.
  auto first = dumpStore(path);
  for (auto t : {"connections", "transfer_models", "model_tables", "transfer_jobs", "job_table_results", "schedules",
                 "smtp_config", "transfer_schemas"})
    EXPECT_EQ(queryOne(path, cvx::sprintf("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='%s'", t)),
              "1")
        << t;
  EXPECT_EQ(queryOne(path, "SELECT COUNT(*) FROM pragma_table_info('connections')"), "19");
  EXPECT_EQ(queryOne(path, "SELECT COUNT(*) FROM pragma_table_info('transfer_jobs')"), "32");
  ASSERT_TRUE(openAndMigrate(path));
  EXPECT_EQ(dumpStore(path), first);
}

// An unversioned v12 store is detected as 6, so steps 7 to 12 meet columns that are already there.
// They must succeed and change nothing.
TEST(MigrateTest, StepsFindTheirWorkDoneOnAStoreThatHasTheirColumns) {
  auto path = tempStorePath("rerun.db");
  execFile(path, v12Tables() + kV12Rows + legacyMarker(12));
  auto before = dumpStore(path);
  {
    auto s = *Store::New(path);
    auto lease = *s->lease(Context());
    // The steps are applied directly, because the runner would skip them on a store recorded at
    // 12. Those above 12 are left out since they would make real changes.
    for (const auto& step : migrationSteps()) {
      if (step.version > 12) continue;
      auto r = step.apply(lease.conn());
      EXPECT_TRUE(r) << "step " << step.version << ": " << r.error().text();
    }
  }
  // The inner block has returned the lease and closed the store before the file is read again.
  EXPECT_EQ(dumpStore(path), before);
}

// Progress is recorded step by step, so after a failure the store stands at the last step that
// succeeded and a later start can go on from there.
TEST(MigrateTest, AFailingStepLeavesTheEarlierOnesRecorded) {
  struct Case {
    std::string name;
    std::string sql;
    std::string error;
    std::string version;
  };
  // In the first case steps 7 to 9 pass and step 10 fails, which leaves 9. In the second,
  // connections is a view and cannot be altered, so the store stays at 1. In the third the jobs
  // table is missing when step 11 needs it, which leaves 10.
  std::vector<Case> cases = {
      {"rebuild of connections meets a left-over connections_old",
       withoutFirebird(v5Tables(false)) + kV1Rows + legacyMarker(6) + "CREATE TABLE connections_old (x);",
       "store: migration v10 (allow Firebird connection configurations) failed: rebuild connections for Firebird: ",
       "9"},
      {"an ALTER that fails for another reason than a present column",
       "CREATE TABLE base (id TEXT PRIMARY KEY); CREATE VIEW connections AS SELECT id FROM base;" + legacyMarker(1),
       "store: migration v2 (add HFSQL fields to connections) failed: exec: ", "1"},
      {"results without jobs", kV1Tables + "DROP TABLE transfer_jobs;" + legacyMarker(10),
       "store: migration v11 (persist post-transfer verification results on jobs) failed: add verification_json "
       "column: transfer_jobs table missing",
       "10"},
  };
  for (const auto& c : cases) {
    auto path = tempStorePath("failing.db");
    execFile(path, c.sql);
    auto s = *Store::New(path);
    auto r = s->Migrate();
    // The prefix is compared because an error may end in the text of the database engine.
    ASSERT_THAT(r, HasErrorText(StartsWith(c.error))) << c.name;
    auto lease = *s->lease(Context());
    EXPECT_EQ(*queryInt(lease.conn(), "SELECT version FROM schema_version"), std::stoi(c.version)) << c.name;
    // The rebuild's connection settings were restored.
    EXPECT_EQ(*queryInt(lease.conn(), "PRAGMA foreign_keys"), 1) << c.name;
    // A rebuild that failed halfway must not leave the changed rename behaviour switched on for
    // later statements.
    EXPECT_EQ(*queryInt(lease.conn(), "PRAGMA legacy_alter_table"), 0) << c.name;
  }
}

TEST(MigrateTest, NewerOrUnknownMarkersAreRefusedWithoutAnyChange) {
  struct Case {
    std::string name;
    std::string sql;
    std::string error;
  };
  // Version 18 is one above the supported 17 and is refused under the old marker as well as the
  // new one. A lower number is not enough either: version and contract must form a known pair. A
  // marker with two rows or in the form of a view is refused before its content counts.
  std::vector<Case> cases = {
      {"legacy 18", v12Tables() + kV12Rows + legacyMarker(18),
       "store: future legacy schema version 18 exceeds supported version 17"},
      {"marker 18",
       v12Tables() + "CREATE TABLE cvx_schema_version (version INTEGER NOT NULL, contract TEXT NOT NULL);"
                     "INSERT INTO cvx_schema_version VALUES (18, 'anything');",
       "store: future CVX schema version 18 exceeds supported version 17"},
      {"marker pair unknown",
       v12Tables() + "CREATE TABLE cvx_schema_version (version INTEGER NOT NULL, contract TEXT NOT NULL);"
                     "INSERT INTO cvx_schema_version VALUES (15, 'runner-contract-14');",
       "store: unsupported CVX schema handoff version 15 contract \"runner-contract-14\""},
      {"two marker rows",
       v12Tables() + "CREATE TABLE cvx_schema_version (version INTEGER NOT NULL, contract TEXT NOT NULL);"
                     "INSERT INTO cvx_schema_version VALUES (17, 'runner-contract-14-strict-start'), (17, 'x');",
       "store: read CVX schema version before orphan repair: cvx_schema_version contains 2 rows, expected exactly one"},
      {"marker is a view", v12Tables() + "CREATE VIEW cvx_schema_version AS SELECT 17 AS version, 'x' AS contract;",
       "store: read CVX schema version before orphan repair: cvx_schema_version is a view, expected table"},
  };
  for (const auto& c : cases) {
    auto path = tempStorePath("future.db");
    // An orphan in the store shows the check comes before any deletion.
    execFile(
        path,
        c.sql + "INSERT INTO job_table_results (id, job_id, table_name, status) VALUES ('o', 'gone', 't', 'failed');");
    // The dump is taken with the orphan already inserted, so equality afterwards proves that the
    // row was not deleted and no step ran.
    auto before = dumpStore(path);
    auto r = openAndMigrate(path);
    ASSERT_THAT(r, ErrorText(c.error)) << c.name;
    EXPECT_EQ(dumpStore(path), before) << c.name;
  }
}

// ---- Orphans ----

TEST(OrphanRepairTest, DeletesCascadeOrphansWithOneWarning) {
  auto path = tempStorePath("orphans.db");
  execFile(path, v12Tables() + kV12Rows + legacyMarker(12) +
                     "INSERT INTO job_table_results (id, job_id, table_name, status) VALUES "
                     "('o1', 'gone', 'a', 'failed'), ('o2', 'gone', 'b', 'failed'), ('o3', 'gone', 'c', 'failed');");
  // The capture has to exist before the migration, which is when the repair logs.
  LogCapture logs;
  ASSERT_TRUE(openAndMigrate(path));
  // r1 survives because its job j1 exists; the other three name a job that does not.
  EXPECT_EQ(queryFile(path, "SELECT id FROM job_table_results ORDER BY id"), std::vector<std::string>{"r1"});
  // Three deleted rows give one warning that carries the table with its count and the total.
  ASSERT_EQ(logs.entries().size(), 1u);
  const auto& e = logs.entries()[0];
  EXPECT_EQ(e.level, logging::Level::Warn);
  EXPECT_EQ(e.message, "repaired child rows orphaned by an uncascaded parent delete");
  ASSERT_TRUE(e.attr("detail") && e.attr("rows_deleted"));
  EXPECT_EQ(e.attr("detail")->text(), "job_table_results (3 rows)");
  EXPECT_EQ(e.attr("rows_deleted")->int_value(), 3);

  // A clean store logs nothing.
  LogCapture quiet;
  ASSERT_TRUE(openAndMigrate(tempStorePath("clean.db")));
  // The store repaired above is opened again: its orphans are gone, so there is nothing left to
  // report.
  ASSERT_TRUE(openAndMigrate(path));
  EXPECT_TRUE(quiet.entries().empty());
}

// An orphan is deleted when its foreign key cascades, since deleting the parent would have removed
// it. Other orphans stop the migration, as dropping them could lose data that somebody has to
// reconcile.
TEST(OrphanRepairTest, RefusesOtherViolationsNamingTablesInByteOrder) {
  auto path = tempStorePath("refused.db");
  // Audit has a plain foreign key, and the parent_job_id of j3 and j4 does not cascade. keyed
  // declares the cascade but is WITHOUT ROWID, for which foreign_key_check reports a NULL rowid;
  // it is refused with the others. The results row o1 is the one orphan that can be repaired.
  execFile(path,
           v12Tables() + kV12Rows + legacyMarker(12) +
               "CREATE TABLE Audit (id INTEGER PRIMARY KEY, job_id TEXT REFERENCES transfer_jobs(id));"
               "INSERT INTO Audit (job_id) VALUES ('gone');"
               "CREATE TABLE keyed (k TEXT PRIMARY KEY, job_id TEXT REFERENCES transfer_jobs(id) ON DELETE CASCADE) "
               "WITHOUT ROWID; INSERT INTO keyed VALUES ('a', 'gone');"
               "INSERT INTO transfer_jobs (id, model_id, status, parent_job_id) VALUES "
               "('j3', 'm1', 'failed', 'gone'), ('j4', 'm1', 'failed', 'gone');"
               "INSERT INTO job_table_results (id, job_id, table_name, status) VALUES ('o1', 'gone', 'a', 'failed');");
  LogCapture logs;
  auto r = openAndMigrate(path);
  ASSERT_THAT(
      r,
      ErrorText(
          "store: refuse to migrate a database with Audit (1 rows), keyed (1 rows), transfer_jobs (2 rows); these rows "
          "reference a missing parent through a foreign key that does not declare ON DELETE CASCADE and must be "
          "reconciled explicitly"));
  // The cascade orphan found in the same report is gone for good.
  EXPECT_EQ(queryOne(path, "SELECT COUNT(*) FROM job_table_results WHERE id='o1'"), "0");
  // The warning about the deleted row is logged even though the migration is then refused.
  EXPECT_EQ(logs.entries().size(), 1u);
}

TEST(OrphanRepairTest, DescribesCountsAndChecksEnforcement) {
  EXPECT_EQ(describeViolationCounts({}), "");
  // Bytes decide the order, not the alphabet or the counts: B is 66, a is 97 and b is 98. The same
  // rule puts Audit before keyed in the refusal above.
  EXPECT_EQ(describeViolationCounts({{"b", 1}, {"a", 2}, {"B", 3}}), "B (3 rows), a (2 rows), b (1 rows)");

  auto s = *Store::New(":memory:");
  auto lease = *s->lease(Context());
  ASSERT_TRUE(lease.exec(Context(), "PRAGMA foreign_keys=OFF"));
  // The function does more than check: it finds enforcement off, switches it on and succeeds, as
  // the next line confirms.
  ASSERT_TRUE(assertForeignKeyEnforcement(lease.conn()));
  EXPECT_EQ(*queryInt(lease.conn(), "PRAGMA foreign_keys"), 1);
  // Inside a transaction the engine ignores the switch, so enforcement cannot be restored.
  ASSERT_TRUE(lease.exec(Context(), "PRAGMA foreign_keys=OFF"));
  ASSERT_TRUE(lease.exec(Context(), "BEGIN"));
  auto r = assertForeignKeyEnforcement(lease.conn());
  ASSERT_THAT(
      r, ErrorText(
             "store: foreign-key enforcement is inactive after migration; refusing to serve with cascades disabled"));
}

}  // namespace
}  // namespace cvx::store
