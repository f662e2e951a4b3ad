// Versions 13 to 17, the schema contract validation and the behaviour of a current store.
#include "base/format.hpp"
#include "store/contracts.hpp"
#include "store/fixtures.hpp"
#include "store/migrations.hpp"
#include "store/schema.hpp"
#include "support/matchers.hpp"

namespace cvx::store {
namespace {

using namespace testing;

// Wrapper text of step 13. The expected errors below add the inner cause to it, so a change of
// this wording is made in one place.
const std::string kStep13Failure =
    "store: migration v13 (persist destination namespace routing and hand off schema ownership) failed: ";

// Changes only the first occurrence. A missing needle is recorded as a failure and the text comes
// back unchanged, so a test cannot pass unnoticed on an edit that never happened.
std::string replaced(std::string s, std::string_view from, std::string_view to) {
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// A current store with the fixture rows.
std::string currentStore() {
  // The store is built by migrating a version-12 fixture up to the current version, not by
  // creating current tables directly, so it has the shape an upgraded store has. If the migration
  // fails, the failure is recorded and the path is still returned.
  auto path = tempStorePath("current.db");
  execFile(path, v12Tables() + kV12Rows + legacyMarker(12));
  auto r = openAndMigrate(path);
  CVX_EXPECT_OK(r);
  return path;
}

// Doubles each single quote so that the text can stand inside an SQL string literal: 'neon'
// becomes ''neon''.
std::string escapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

// Rewrites a schema object's stored text in place (the data stays as it is).
std::string editSchema(std::string_view name, std::string_view from, std::string_view to) {
  // SQLite allows updates of sqlite_master only while writable_schema is on. Its replace() changes
  // every occurrence and does nothing, without an error, when the text is not found, so the search
  // text must match the stored definition exactly. Existing rows are not checked against the
  // edited definition.
  return cvx::sprintf(
      "PRAGMA writable_schema=ON; UPDATE sqlite_master SET sql=replace(sql, '%s', '%s') WHERE name='%s'; "
      "PRAGMA writable_schema=OFF;",
      escapeQuotes(from), escapeQuotes(to), name);
}

// Puts a current store back to an earlier marker with that generation's triggers.
std::string toMarker(int version, std::string_view contract) {
  // The version-17 triggers go first, because they would otherwise enforce the current rules on a
  // store that claims to be older. Tables keep their current shape; a test that needs older ones
  // edits them itself.
  std::string sql = "DROP TRIGGER cvx_v17_qualified_job_insert; DROP TRIGGER cvx_v17_qualified_job_start;";
  if (version == 16) {
    sql += std::string(schema::kTriggerV16Insert) + ";" + std::string(schema::kTriggerV16Start) + ";";
  } else {
    // Used for markers 13, 14 and 15 alike; only 16 has triggers of its own here.
    sql += std::string(schema::kTriggerV13Insert) + ";" + std::string(schema::kTriggerV13Start) + ";";
  }
  // There is no WHERE because the marker table holds a single row. Version and contract are
  // written together, since a store is accepted only when the two belong to each other.
  sql += cvx::sprintf("UPDATE cvx_schema_version SET version=%d, contract='%s';", version, escapeQuotes(contract));
  return sql;
}

// A version-12 store either reaches version 17 in one opening or is refused with nothing changed.
// The refusals come from checks made before the rebuild, so an operator can repair the store and
// try again.
TEST(ContractMigrationTest, AVersion12StoreIsHandedOffOrRefusedUnchanged) {
  struct Case {
    std::string name;
    std::string extra;  // applied to the clean version-12 fixture
    std::string error;  // empty: migrates
  };
  // A launcher_contract_version column that is already there is judged by its content: 0 in every
  // row is harmless and passes, while a single row with 14 means that version-13 state exists and
  // stops the step. The case of destination_preflights has to stay last, because the block after
  // the loop takes its SQL through cases.back().
  std::vector<Case> cases = {
      {"clean", "", ""},
      {"an extra column in transfer_models", "ALTER TABLE transfer_models ADD COLUMN extra TEXT;",
       kStep13Failure + "validate V12 core schema before V13 handoff: validate V13 table transfer_models: unexpected "
                        "column extra"},
      {"launcher_contract_version holding 14 in one row",
       "ALTER TABLE transfer_jobs ADD COLUMN launcher_contract_version INTEGER NOT NULL DEFAULT 0;"
       "UPDATE transfer_jobs SET launcher_contract_version=14 WHERE id='j2';",
       kStep13Failure + "refuse V13 rebuild: transfer_jobs.launcher_contract_version contains pre-existing V13 state; "
                        "clear or reconcile it explicitly before retry"},
      {"launcher_contract_version holding 0 in every row",
       "ALTER TABLE transfer_jobs ADD COLUMN launcher_contract_version INTEGER NOT NULL DEFAULT 0;", ""},
      {"a status CHECK without 'partial'",
       editSchema("transfer_jobs", ",'partial'", "") + "DELETE FROM transfer_jobs WHERE id='j2';",
       kStep13Failure + "validate V12 core schema before V13 handoff: validate V13 table transfer_jobs: incompatible "
                        "status CHECK contract"},
      {"a connections column of another type", editSchema("connections", "port INTEGER", "port TEXT"),
       kStep13Failure + "validate V12 core schema before V13 handoff: validate V13 table connections: incompatible "
                        "definition for column connections.port (type=\"TEXT\" not_null=false default=\"\" "
                        "primary_key=0)"},
      {"destination_preflights without plan_json",
       "CREATE TABLE destination_preflights (token_digest TEXT PRIMARY KEY, plan_hash TEXT NOT NULL, model_id TEXT NOT "
       "NULL, model_version INTEGER NOT NULL, source_connection_revision INTEGER NOT NULL, target_connection_revision "
       "INTEGER NOT NULL, issued_at TEXT NOT NULL, expires_at TEXT NOT NULL, consumed_request_id TEXT, consumed_job_id "
       "TEXT); INSERT INTO destination_preflights VALUES ('d1', 'h', 'm1', 1, 1, 1, 'i', 'e', NULL, NULL);",
       ""},
  };
  for (const auto& c : cases) {
    auto path = tempStorePath("v12.db");
    execFile(path, v12Tables() + kV12Rows + legacyMarker(12) + c.extra);
    // Dumped after the extra SQL, so a refused store is compared with its altered state and not
    // with the clean fixture.
    auto before = dumpStore(path);
    auto r = openAndMigrate(path);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(queryOne(path, "SELECT version FROM cvx_schema_version"), "17") << c.name;
      // Both jobs end with launcher contract 0 and phase none, whichever way the launcher column
      // came to be: added by the migration or already present with zeros.
      EXPECT_EQ(queryFile(path, "SELECT id, launcher_contract_version, effect_phase FROM transfer_jobs ORDER BY id"),
                (std::vector<std::string>{"j1|0|none", "j2|0|none"}))
          << c.name;
    } else {
      ASSERT_THAT(r, ErrorText(c.error)) << c.name;
      EXPECT_EQ(dumpStore(path), before) << c.name;  // still exactly the version-12 store
    }
  }
  // Runs the last case again without the fixture rows, to look at what became of the old preflight
  // row.
  auto path = tempStorePath("preflights.db");
  execFile(path, v12Tables() + legacyMarker(12) + cases.back().extra);
  ASSERT_TRUE(openAndMigrate(path));
  // A row from before the column existed receives an empty JSON object as its plan.
  EXPECT_EQ(queryOne(path, "SELECT token_digest, plan_json FROM destination_preflights"), "d1|{}");
  // The '{}' is given to old rows only. The column itself must have no default, so that a later
  // insert cannot leave out the plan and silently get an empty one.
  EXPECT_EQ(queryOne(path,
                     "SELECT dflt_value IS NULL FROM pragma_table_info('destination_preflights') "
                     "WHERE name='plan_json'"),
            "1");
}

TEST(ContractMigrationTest, MarkedStoresContinueFromTheirMarker) {
  struct Case {
    std::string name;
    std::string tamper;
    std::string error;
  };
  // A store marked 13 whose connections predate the managed PostgreSQL and SQLite types.
  std::string narrowConnections =
      editSchema("connections", ",'neon','supabase'", "") + editSchema("connections", ",'sqlite'", "");
  // A known version with the contract of another one is refused: sqlite-target-v1 belongs to 15,
  // so it does not fit 14. In the last case the final UPDATE overrides the marker that toMarker
  // wrote, leaving version-16 triggers under a 13, and the validation then misses the version-13
  // ones. A changed version-16 trigger is reported by step 17, which checks its incoming schema
  // before replacing anything.
  std::vector<Case> cases = {
      {"13", narrowConnections + toMarker(13, schema::kContractV13), ""},
      {"13 admitting neon but not supabase",
       editSchema("connections", ",'supabase'", "") + toMarker(13, schema::kContractV13), ""},
      {"14", editSchema("connections", ",'sqlite'", "") + toMarker(14, schema::kContractV14), ""},
      {"15", toMarker(15, schema::kContractV15), ""},
      {"16", toMarker(16, schema::kContractV16), ""},
      {"14 with another contract", toMarker(14, "sqlite-target-v1"),
       "store: unsupported CVX schema handoff version 14 contract \"sqlite-target-v1\""},
      {"16 whose start trigger changed",
       toMarker(16, schema::kContractV16) +
           editSchema("cvx_v16_qualified_job_start", "NEW.execution_fence<1", "NEW.execution_fence<0"),
       "store: migration v17 strict runner contract failed: validate incoming V16 schema before V17 handoff: validate "
       "V16 "
       "job trigger cvx_v16_qualified_job_start: incompatible definition"},
      {"13 carrying the version-16 triggers",
       toMarker(16, schema::kContractV16) +
           "UPDATE cvx_schema_version SET version=13, contract='destination-snapshot-v1';",
       "store: validate marked CVX schema: validate V13 job trigger cvx_v13_qualified_job_insert: required trigger is "
       "missing"},
  };
  for (const auto& c : cases) {
    auto path = currentStore();
    execFile(path, c.tamper);
    auto before = dumpStore(path);
    auto r = openAndMigrate(path);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(queryFile(path, "SELECT version, contract FROM cvx_schema_version"),
                std::vector<std::string>{"17|runner-contract-14-strict-start"})
          << c.name;
      // The list is compared whole, so it also shows that the triggers of the earlier version were
      // dropped and not just joined by the new ones.
      EXPECT_EQ(queryFile(path, "SELECT name FROM sqlite_master WHERE type='trigger' ORDER BY name"),
                (std::vector<std::string>{"cvx_v17_qualified_job_insert", "cvx_v17_qualified_job_start"}))
          << c.name;
      // The types must appear in the stored CHECK in this order and without gaps, also for the
      // stores whose list had been narrowed before.
      EXPECT_NE(queryOne(path, "SELECT sql FROM sqlite_master WHERE name='connections'")
                    .find("'neon','supabase','sqlserver','oracle','firebird','sqlite'"),
                std::string::npos)
          << c.name;
      // Connections keep their rows and the models still point at them.
      EXPECT_EQ(queryFile(path, "SELECT id, name, revision FROM connections ORDER BY id"),
                (std::vector<std::string>{"c1|source|1", "c2|dest|1"}))
          << c.name;
      EXPECT_TRUE(queryFile(path, "PRAGMA foreign_key_check").empty()) << c.name;
      // When SQLite rebuilds a table by way of a rename, references in other tables can end up
      // pointing at the temporary name. The models must name connections itself.
      EXPECT_EQ(queryOne(path, "SELECT \"table\" FROM pragma_foreign_key_list('transfer_models') LIMIT 1"),
                "connections")
          << c.name;
    } else {
      ASSERT_THAT(r, ErrorText(c.error)) << c.name;
      EXPECT_EQ(dumpStore(path), before) << c.name;
    }
  }
}

// Runs steps 16 and 17 by hand on one connection, so that the state between them can be seen; a
// normal opening passes through both at once.
TEST(ContractMigrationTest, Step16InterruptsObsoleteLaunchesAndStep17FencesEveryStart) {
  auto path = currentStore();
  // The marker goes back first, since the current insert trigger would refuse a job launched with
  // contract 13. L13 is such an obsolete launch, with a leased outbox row; plain has no launch
  // request at all.
  execFile(path, toMarker(15, schema::kContractV15) +
                     "INSERT INTO transfer_jobs (id, model_id, status, error_summary, launch_request_id, "
                     "launcher_contract_version) VALUES ('L13', 'm1', 'pending', 'kept', 'req-1', 13);"
                     "INSERT INTO transfer_jobs (id, model_id, status) VALUES ('plain', 'm1', 'pending');"
                     "INSERT INTO job_dispatch_outbox (job_id, state, lease_owner, lease_until, attempts, updated_at) "
                     "VALUES ('L13', 'leased', 'owner', '2024-01-01T00:00:00Z', 1, '2024-01-01T00:00:00Z');");
  // Creating the store does not migrate it, which leaves the marker at 15 for the calls below.
  auto s = *Store::New(path);
  auto lease = *s->lease(Context());
  Handle& h = lease.conn();

  // Step 17 accepts only a version-16 marker. Called too early it refuses, and step 16 can still
  // run afterwards.
  auto early = migrateV17StrictRunnerContract(h);
  ASSERT_THAT(
      early,
      ErrorText(
          "validate incoming V16 marker before V17 handoff: expected V16 contract \"runner-contract-14\", found V15 "
          "contract \"sqlite-target-v1\""));

  ASSERT_TRUE(migrateV16RunnerContract(h));
  // The interrupted job gets a completion time but keeps the error text it already had.
  EXPECT_EQ(*queryText(h,
                       "SELECT status || '|' || error_summary || '|' || (completed_at IS NOT NULL) FROM "
                       "transfer_jobs WHERE id='L13'"),
            "interrupted|kept|1");
  // The outbox entry is closed together with its job and its lease is cleared, so that no
  // dispatcher picks up a launch that can no longer run.
  EXPECT_EQ(*queryText(h,
                       "SELECT state || '|' || COALESCE(lease_owner, 'NULL') || '|' || COALESCE(lease_until, 'NULL') "
                       "FROM job_dispatch_outbox"),
            "dispatched|NULL|NULL");
  EXPECT_EQ(*queryText(h, "SELECT status FROM transfer_jobs WHERE id='plain'"), "pending");

  // After 16 a job launched without the ledger may still start; after 17 it may not.
  ASSERT_TRUE(execSQL(h, "SAVEPOINT probe"));
  // Tried inside a savepoint and rolled back, so that plain is pending again for the same attempt
  // after step 17.
  EXPECT_TRUE(execSQL(h, "UPDATE transfer_jobs SET status='running' WHERE id='plain'"));
  ASSERT_TRUE(execSQL(h, "ROLLBACK TO probe"));
  // ROLLBACK TO undoes the changes but leaves the savepoint open; without the RELEASE step 17
  // would run inside that open transaction.
  ASSERT_TRUE(execSQL(h, "RELEASE probe"));
  ASSERT_TRUE(migrateV17StrictRunnerContract(h));
  auto refused = execSQL(h, "UPDATE transfer_jobs SET status='running' WHERE id='plain'");
  // The trigger of version 17 raises a message that still carries V16 in its name, so the text
  // does not tell which step installed it.
  ASSERT_THAT(refused, HasErrorText("CVX_V16_RUNNER_CONTRACT_REQUIRED"));
  EXPECT_EQ(*queryText(h, "SELECT version || '|' || contract FROM cvx_schema_version"),
            "17|runner-contract-14-strict-start");
}

TEST(SchemaValidationTest, ATamperedCurrentStoreIsRefusedAtStart) {
  const std::string start = std::string(schema::kTriggerV17Start);
  // Only the first AND is respaced, which is enough: one line break, tab or changed letter would
  // already break a comparison of the raw text.
  std::string spaced = replaced(start, " AND ", "\n\t  and   ");
  spaced = replaced(spaced, "BEGIN SELECT", "begin\n  select");
  struct Case {
    std::string name;
    std::string tamper;
    std::string error;  // empty: the store starts
  };
  // Triggers are compared after normalising, so blanks and letter case do not matter, but a
  // changed number in a condition does. An extra old trigger is tolerated, since the check asks
  // for the current triggers and does not forbid others. For the two indexes the WHERE clause is
  // part of the contract, so the same name and columns are not enough. The orphan is caught before
  // the schema validation, which is why its text lacks the prefix of the others.
  std::vector<Case> cases = {
      {"a trigger differing only in blanks and letter case", "DROP TRIGGER cvx_v17_qualified_job_start;" + spaced + ";",
       ""},
      {"a left-over version-13 trigger", std::string(schema::kTriggerV13Insert) + ";", ""},
      {"a trigger with a changed condition",
       editSchema("cvx_v17_qualified_job_start", "NEW.execution_fence<1", "NEW.execution_fence<2"),
       "store: validate marked CVX schema: validate V17 job trigger cvx_v17_qualified_job_start: incompatible "
       "definition"},
      {"a missing trigger", "DROP TRIGGER cvx_v17_qualified_job_insert;",
       "store: validate marked CVX schema: validate V17 job trigger cvx_v17_qualified_job_insert: required trigger is "
       "missing"},
      {"the startup guard present", "CREATE TABLE cvx_v13_startup_guard (version INTEGER);",
       "store: validate marked CVX schema: validate poisoned legacy schema_version view: startup guard unexpectedly "
       "exists"},
      {"a view with another text", "DROP VIEW schema_version; CREATE VIEW schema_version AS SELECT 17 AS version;",
       "store: validate marked CVX schema: validate poisoned legacy schema_version view: incompatible definition"},
      {"results whose CHECK allows 'interrupted'",
       editSchema("job_table_results", "'cancelled')", "'cancelled','interrupted')"),
       "store: validate marked CVX schema: validate V13 table job_table_results: incompatible status CHECK contract"},
      {"a launch index that is not partial",
       "DROP INDEX uq_transfer_jobs_launch_request; CREATE UNIQUE INDEX uq_transfer_jobs_launch_request ON "
       "transfer_jobs(launch_request_id);",
       "store: validate marked CVX schema: validate V13 table transfer_jobs: missing required "
       "UNIQUE(launch_request_id)"},
      {"a retry index with another predicate",
       editSchema("uq_transfer_jobs_parent_retry_request", "AND retry_request_id IS NOT NULL", ""),
       "store: validate marked CVX schema: validate V13 table transfer_jobs: missing required "
       "UNIQUE(parent_job_id,retry_request_id)"},
      {"results that no longer cascade", editSchema("job_table_results", " ON DELETE CASCADE", ""),
       "store: validate marked CVX schema: validate V13 table job_table_results foreign key: missing job_id -> "
       "transfer_jobs(id) ON UPDATE NO ACTION ON DELETE CASCADE"},
      {"an outbox without its default state", editSchema("job_dispatch_outbox", " DEFAULT 'pending'", ""),
       "store: validate marked CVX schema: validate V13 table job_dispatch_outbox: incompatible definition for column "
       "job_dispatch_outbox.state (type=\"TEXT\" not_null=true default=\"\" primary_key=0)"},
      {"a marker table with an extra column", "ALTER TABLE cvx_schema_version ADD COLUMN note TEXT;",
       "store: validate marked CVX schema: validate V13 table cvx_schema_version: unexpected column note"},
      {"a connections CHECK without firebird",
       editSchema("connections", "CHECK (sgbd_type IN ('hfsql',", "CHECK (sgbd_type NOT IN ('hfsql',") +
           editSchema("connections", "'firebird','sqlite')", "'sqlite')"),
       "store: validate marked CVX schema: validate V13 table connections: definition is missing required contract "
       "\"'firebird'\""},
      {"an orphan the repair cannot delete", "UPDATE transfer_jobs SET parent_job_id='gone' WHERE id='j2';",
       "store: refuse to migrate a database with transfer_jobs (1 rows); these rows reference a missing parent through "
       "a "
       "foreign key that does not declare ON DELETE CASCADE and must be reconciled explicitly"},
  };
  for (const auto& c : cases) {
    auto path = currentStore();
    execFile(path, c.tamper);
    auto before = dumpStore(path);
    auto r = openAndMigrate(path);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    } else {
      ASSERT_THAT(r, ErrorText(c.error)) << c.name;
    }
    // Holds for accepted stores too: opening a current store neither rewrites the respaced trigger
    // nor removes the left-over one.
    EXPECT_EQ(dumpStore(path), before) << c.name;
  }
}

TEST(SchemaValidationTest, ACheckThatAcceptsAnInvalidValueIsFoundByItsBehaviour) {
  // The CHECK text is still there, in a comment, but nothing enforces it.
  auto path = currentStore();
  // The commented-out CHECK keeps its words in the stored text, so a search for them would still
  // succeed. The refusal can come only from trying an invalid value and seeing it accepted.
  execFile(path, editSchema("transfer_jobs", "CHECK (triggered_by IN ('manual','scheduler'))",
                            "/* CHECK (triggered_by IN ('manual','scheduler')) */"));
  auto r = openAndMigrate(path);
  ASSERT_THAT(
      r,
      ErrorText(
          "store: validate marked CVX schema: validate V13 table transfer_jobs: triggered_by CHECK accepts an invalid "
          "value"));
}

// The validation tries values on the store itself, so it has to undo what it writes. The test
// compares the whole store before and after.
TEST(SchemaValidationTest, ValidationLeavesNoTrace) {
  auto path = currentStore();
  auto before = dumpStore(path);
  auto s = *Store::New(path);
  {
    auto lease = *s->lease(Context());
    ASSERT_TRUE(validateMarkedV13Schema(lease.conn()));
    // The second run on the same connection shows that the first left nothing behind that would
    // disturb it, such as probe rows or an open transaction.
    ASSERT_TRUE(validateMarkedV13Schema(lease.conn()));
  }
  // The lease has ended with the block above, so its connection is back before the store is closed
  // and the file is read from outside.
  ASSERT_TRUE(s->Close());
  EXPECT_EQ(dumpStore(path), before);
  // Looks for the ids of the probe rows by their prefix. An underscore in LIKE matches any single
  // character, so the pattern is a little wider than the prefix itself.
  EXPECT_EQ(queryOne(path, "SELECT COUNT(*) FROM connections WHERE id LIKE '__cvx_v13_check_%'"), "0");
}

// Two definitions count as equal when their normalised texts are, so this function decides how
// strict the schema checks are. Letters inside string literals are lowered as well, 'A' to 'a',
// which means that a difference in the case of a literal goes unseen.
TEST(SchemaValidationTest, NormalisesBlanksCaseAndTightensParenthesesAndCommas) {
  // In the second pair " (" becomes "(" and the scan goes on after it, so the blank in front of
  // status is no longer seen as part of "( " and stays. In the first pair " ," is tightened in the
  // same way, and the blank after the comma remains. Both sides of a comparison pass through the
  // same steps, so such leftovers matter only where their blanks differ.
  struct Case {
    std::string in, want;
  };
  // One pass from left to right: after a replacement the scan resumes behind it.
  for (const Case& c : std::vector<Case>{{"CREATE  TABLE\tx (a ,  b )", "create table x(a, b)"},
                                         {"CHECK ( status IN ('A', 'b') )", "check( status in('a','b'))"},
                                         {"(a,b) , (c)", "(a,b),(c)"},
                                         {"  lead and trail  ", "lead and trail"},
                                         {"f( ( x ) )", "f((x))"},
                                         {"", ""}})
    EXPECT_EQ(normalizeSQLiteSQL(c.in), c.want) << c.in;
  EXPECT_TRUE(containsNormalizedSQL("CREATE TABLE t (s TEXT CHECK (s IN ('a', 'b')))", "CHECK (s IN ('a','b'))"));
  // The closing parenthesis in the wanted text ends the list, so a CHECK that allows one more
  // value is not taken for the expected one.
  EXPECT_FALSE(containsNormalizedSQL("CHECK (s IN ('a','b','c'))", "CHECK (s IN ('a','b'))"));
}

// The rules a current store enforces by itself.
TEST(CurrentSchemaTest, TriggersChecksCascadesAndUniqueIndexes) {
  auto path = currentStore();
  auto s = *Store::New(path);
  // The store is already current, so this must succeed without any step to run.
  ASSERT_TRUE(s->Migrate());
  // All cases go through the store's own connection. SQLite enforces foreign keys per connection,
  // so the refusals below also show that the store switches them on.
  auto lease = *s->lease(Context());
  Handle& h = lease.conn();
  // Takes the job id, the launch request and the launcher version. Every snapshot column is
  // filled, so the launcher version and the uniqueness of the request are what decide.
  static constexpr std::string_view full =
      "INSERT INTO transfer_jobs (id, model_id, status, launch_request_id, launcher_contract_version, "
      "resolved_destination_json, destination_plan_hash, resume_fingerprint, source_connection_revision, "
      "target_connection_revision) VALUES ('%s', 'm1', 'pending', '%s', %d, '{}', 'hash', 'fp', 1, 1)";
  struct Case {
    std::string name;
    std::string sql;
    std::string error;  // a part of the refusal; empty: accepted
  };
  // The cases share one store and build on each other, so their order matters: p and k14 are
  // inserted before they are started, and the jobs go before the model, which cannot be deleted
  // while it has any. Several jobs without a launch request may coexist, but a request can be used
  // once. Clearing the owner of the running k14 is accepted, because the trigger guards the start
  // and not later updates. The refused pair of retry children leaves no row behind, since SQLite
  // undoes the whole failed statement.
  std::vector<Case> cases = {
      {"a ledger job of launcher 13", cvx::sprintf(full, "k13", "req-13", 13), "CVX_V16_LAUNCH_CONTRACT_REQUIRED"},
      {"a ledger job of launcher 14", cvx::sprintf(full, "k14", "req-14", 14), ""},
      {"the same launch request again", cvx::sprintf(full, "k14b", "req-14", 14), "UNIQUE constraint failed"},
      {"a pending job without launch request",
       "INSERT INTO transfer_jobs (id, model_id, status) VALUES ('p', 'm1', 'pending')", ""},
      {"another pending job without launch request",
       "INSERT INTO transfer_jobs (id, model_id, status) VALUES ('p2', 'm1', 'pending')", ""},
      {"starting it", "UPDATE transfer_jobs SET status='running' WHERE id='p'", "CVX_V16_RUNNER_CONTRACT_REQUIRED"},
      {"starting the ledger job without an owner",
       "UPDATE transfer_jobs SET status='running', runner_contract_version=14, "
       "execution_fence=1, execution_lease_until='x', heartbeat_at='x' WHERE id='k14'",
       "CVX_V16_RUNNER_CONTRACT_REQUIRED"},
      {"starting it with fence 0",
       "UPDATE transfer_jobs SET status='running', runner_contract_version=14, "
       "execution_owner='o', execution_fence=0, execution_lease_until='x', heartbeat_at='x' WHERE id='k14'",
       "CVX_V16_RUNNER_CONTRACT_REQUIRED"},
      {"starting it with the runner contract",
       "UPDATE transfer_jobs SET status='running', runner_contract_version=14, "
       "execution_owner='o', execution_fence=1, execution_lease_until='x', heartbeat_at='x' WHERE id='k14'",
       ""},
      {"updating a running job", "UPDATE transfer_jobs SET execution_owner='' WHERE id='k14'", ""},
      {"a job marked interrupted", "UPDATE transfer_jobs SET status='interrupted' WHERE id='p2'", ""},
      {"a job marked partial", "UPDATE transfer_jobs SET status='partial' WHERE id='p2'", ""},
      {"a result marked interrupted", "UPDATE job_table_results SET status='interrupted' WHERE id='r1'",
       "CHECK constraint failed"},
      {"a result marked partial", "UPDATE job_table_results SET status='partial' WHERE id='r1'",
       "CHECK constraint failed"},
      {"two retry children with one request",
       "INSERT INTO transfer_jobs (id, model_id, status, parent_job_id, retry_request_id) VALUES "
       "('c1', 'm1', 'failed', 'j1', 'rr'), ('c2', 'm1', 'failed', 'j1', 'rr')",
       "UNIQUE constraint failed"},
      {"a second SMTP row", "INSERT INTO smtp_config (id) VALUES (2)", "CHECK constraint failed"},
      {"two schemas of one model with one name",
       "INSERT INTO transfer_schemas (id, model_id, name, column_mappings) VALUES ('x2', 'm1', 'default', '[]')",
       "UNIQUE constraint failed"},
      {"deleting a job with a retry child", "DELETE FROM transfer_jobs WHERE id='j1'", "FOREIGN KEY constraint failed"},
      {"deleting a connection in use", "DELETE FROM connections WHERE id='c1'", "FOREIGN KEY constraint failed"},
      {"deleting a model with jobs", "DELETE FROM transfer_models WHERE id='m1'", "FOREIGN KEY constraint failed"},
      {"reading the legacy marker", "SELECT version FROM schema_version", "no such table"},
      {"deleting the jobs", "DELETE FROM transfer_jobs WHERE parent_job_id IS NOT NULL; DELETE FROM transfer_jobs", ""},
      {"deleting the model", "DELETE FROM transfer_models WHERE id='m1'", ""},
  };
  for (const auto& c : cases) {
    auto r = execSQL(h, c.sql);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    } else {
      // Stops at the first wrong outcome, because a statement that was accepted by mistake would
      // change the data the later cases rely on.
      ASSERT_THAT(r, HasErrorText(c.error)) << c.name;
    }
  }
  // The cascades took the job results and the model's tables, schedules and schemas.
  for (auto t : {"job_table_results", "model_tables", "schedules", "transfer_schemas"})
    EXPECT_EQ(*queryInt(h, cvx::sprintf("SELECT COUNT(*) FROM %s", t)), 0) << t;
}

}  // namespace
}  // namespace cvx::store
