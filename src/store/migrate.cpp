// The schema migration runner and the legacy steps 1 to 12.
#include <algorithm>

#include "base/format.hpp"
#include "store/contracts.hpp"
#include "store/migrations.hpp"
#include "store/schema.hpp"
#include "store/store.hpp"

namespace cvx::store {

namespace {

bool containsText(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Only the error text is lower-cased, so the column must be passed in lower case to match.
bool isDuplicateColumn(const Error& err, std::string_view column) {
  return containsText(ascii_lower(err.text()), "duplicate column name: " + std::string(column));
}

// The stored CREATE text of a table; empty when it cannot be read.
std::string tableSQL(Handle& h, std::string_view table) {
  auto text =
      queryText(h, "SELECT COALESCE(sql, '') FROM sqlite_master WHERE type='table' AND name=?", {sql::Value(table)});
  return text ? *text : std::string();
}

// Adds one column; an error naming the column as a duplicate means the work is done.
using Failure = std::function<Error(const Error&)>;

// Accepting the duplicate makes a step repeatable when an earlier run altered the table but
// stopped before its version was recorded. Any other error goes through failure, which supplies
// the step's own wording.
Result<void> addColumnUnlessPresent(Handle& h, std::string_view column, std::string_view alter,
                                    const Failure& failure) {
  auto r = execSQL(h, alter);
  if (!r && !isDuplicateColumn(r.error(), column)) return fail(failure(r.error()));
  return {};
}

// Runs the statements of a legacy ALTER step outside a transaction. A store that already has the column
// answers "duplicate column name", one without the table "no such table": both mean nothing to do. Any
// other error (a full disk, an I/O failure) fails the step, so its version is not recorded.
Result<void> alterUnlessDone(Handle& h, std::initializer_list<std::string_view> statements) {
  // Each statement stands on its own: if the first column already exists, the loop still goes on
  // to add the second, so a step that was cut short is completed by running it again.
  for (auto s : statements) {
    auto r = execSQL(h, s);
    if (r) continue;
    std::string text = ascii_lower(r.error().text());
    if (containsText(text, "duplicate column name") || containsText(text, "no such table")) continue;
    return fail(errorf("exec: %w", r.error()));
  }
  return {};
}

// Foreign keys off and legacy renaming on for a rebuild; restored on every way out.
class RebuildGuard {
 public:
  // Does nothing when enter never got as far as turning foreign keys off, so an unused guard
  // leaves the connection's settings alone.
  ~RebuildGuard() {
    if (!fk_off_) return;
    (void)execSQL(*h_, "PRAGMA legacy_alter_table=OFF");  // restoring is best effort
    (void)execSQL(*h_, "PRAGMA foreign_keys=ON");
  }
  Result<void> enter(Handle& h, const Failure& legacy_failure) {
    h_ = &h;
    if (auto r = execSQL(h, "PRAGMA foreign_keys=OFF"); !r) return fail(errorf("disable foreign keys: %w", r.error()));
    fk_off_ = true;
    if (auto r = execSQL(h, "PRAGMA legacy_alter_table=ON"); !r) return fail(legacy_failure(r.error()));
    return {};
  }

 private:
  Handle* h_ = nullptr;
  bool fk_off_ = false;
};

// Runs statements in one transaction; `failure` formats the error of a statement.
Result<void> runRebuild(Handle& h, std::initializer_list<std::string> statements,
                        const std::function<Error(const std::string&, const Error&)>& failure) {
  // A failed BEGIN returns its own error unformatted; later errors pass through failure together
  // with the statement's text, or "COMMIT" for the last step.
  auto tx = CVX_TRY(ConnTx::begin(h));
  for (const auto& s : statements)
    if (auto r = execSQL(h, s); !r) return fail(failure(s, r.error()));
  if (auto r = tx.commit(); !r) return fail(failure("COMMIT", r.error()));
  return {};
}

}  // namespace

// ---- Handle helpers ----

Result<ConnTx> ConnTx::begin(Handle& h) {
  CVX_TRY(execSQL(h, "BEGIN"));
  return ConnTx(&h);
}

// A null h_ marks a finished transaction, so a second commit answers ErrTxDone. When COMMIT fails,
// SQLite can leave the transaction open; the rollback ends it so that a later BEGIN on this
// connection is not refused as nested.
Result<void> ConnTx::commit() {
  if (!h_) return fail(sql::ErrTxDone());
  auto r = execSQL(*h_, "COMMIT");
  if (!r) {
    rollback();
    return fail(r.error());
  }
  h_ = nullptr;
  return {};
}

// Does nothing after a successful commit or an earlier rollback, since both clear h_.
void ConnTx::rollback() {
  if (!h_) return;
  (void)execSQL(*h_, "ROLLBACK");  // fails only when the engine already ended the transaction
  h_ = nullptr;
}

Result<sql::ExecResult> execSQL(Handle& h, std::string_view query, sql::Args args) {
  return h.exec(Context(), query, args);
}

Result<std::int64_t> queryInt(Handle& h, std::string_view query, sql::Args args) {
  std::int64_t v = 0;
  CVX_TRY(h.query_row(Context(), query, args).scan(&v));
  return v;
}

Result<std::string> queryText(Handle& h, std::string_view query, sql::Args args) {
  std::string v;
  CVX_TRY(h.query_row(Context(), query, args).scan(&v));
  return v;
}

// ---- Steps 1 to 12 ----

Result<void> migrateV1CreateTables(Handle& h) {
  // The tables are created in one transaction, and an error in any CREATE text returns before the
  // commit is reached.
  auto tx = ConnTx::begin(h);
  if (!tx) return fail(errorf("exec: %w", tx.error()));
  for (auto text : {schema::kCreateConnectionsV1, schema::kCreateTransferModelsV1, schema::kCreateModelTables,
                    schema::kCreateTransferJobsV1, schema::kCreateJobTableResultsV1, schema::kCreateSchedules,
                    schema::kCreateSMTPConfig, schema::kCreateTransferSchemasV1})
    if (auto r = execSQL(h, text); !r) return fail(errorf("exec: %w", r.error()));
  if (auto r = tx->commit(); !r) return fail(errorf("exec: %w", r.error()));
  return {};
}

// SQLite cannot alter a CHECK constraint in place, so the table is renamed, created again with the
// wider constraint, filled from the old rows and the old table dropped. The quoted 'partial' in
// the stored CREATE text shows that this was already done.
Result<void> migrateV5PartialStatus(Handle& h) {
  std::string text = tableSQL(h, "transfer_jobs");
  if (text.empty() || containsText(text, "'partial'")) return {};
  RebuildGuard guard;
  if (auto r = guard.enter(h, [](const Error& e) { return errorf("enable legacy_alter_table: %w", e); }); !r) return r;
  auto exec_failure = [](const std::string&, const Error& e) { return errorf("exec: %w", e); };
  return runRebuild(
      h,
      {"ALTER TABLE transfer_jobs RENAME TO transfer_jobs_old", std::string(schema::kCreateTransferJobsV5),
       cvx::sprintf("INSERT INTO transfer_jobs (%s) SELECT %s FROM transfer_jobs_old", schema::kTransferJobsV5Columns,
                    schema::kTransferJobsV5Columns),
       "DROP TABLE transfer_jobs_old"},
      exec_failure);
}

// Looks for a stored CREATE text that still names transfer_jobs_old, the temporary name that step
// 5 drops. The rows are copied into job_table_results_fixed, which then takes the original name; a
// table without that stale reference is left as it is.
Result<void> migrateV6RepairJobResultsKey(Handle& h) {
  if (!containsText(tableSQL(h, "job_table_results"), "transfer_jobs_old")) return {};
  RebuildGuard guard;
  if (auto r = guard.enter(h, [](const Error& e) { return errorf("enable legacy_alter_table: %w", e); }); !r) return r;
  auto exec_failure = [](const std::string& statement, const Error& e) {
    // Only the first 50 bytes of the statement go into the error, enough to tell which part of the
    // rebuild failed without printing a whole CREATE text.
    return errorf("exec %q: %w", statement.substr(0, 50), e);
  };
  return runRebuild(h,
                    {std::string(schema::kCreateJobTableResultsV6),
                     cvx::sprintf("INSERT INTO job_table_results_fixed (%s) SELECT %s FROM job_table_results",
                                  schema::kJobTableResultsV6Columns, schema::kJobTableResultsV6Columns),
                     "DROP TABLE job_table_results", "ALTER TABLE job_table_results_fixed RENAME TO job_table_results"},
                    exec_failure);
}

// Rebuilds the table as step 5 does, to change what its definition allows. The schema is read with
// queryText and not tableSQL, so a failed read stops the step instead of looking like an empty
// definition.
Result<void> migrateV10FirebirdConnections(Handle& h) {
  auto text = queryText(h, "SELECT sql FROM sqlite_master WHERE type='table' AND name='connections'");
  if (!text) return fail(errorf("read connections schema: %w", text.error()));
  if (containsText(*text, "'firebird'")) return {};
  RebuildGuard guard;
  if (auto r = guard.enter(h, [](const Error& e) { return errorf("enable legacy alter table: %w", e); }); !r) return r;
  auto failure = [](const std::string&, const Error& e) { return errorf("rebuild connections for Firebird: %w", e); };
  return runRebuild(h,
                    {"ALTER TABLE connections RENAME TO connections_old", std::string(schema::kCreateConnectionsV10),
                     cvx::sprintf("INSERT INTO connections (%s) SELECT %s FROM connections_old",
                                  schema::kConnectionsV10Columns, schema::kConnectionsV10Columns),
                     "DROP TABLE connections_old"},
                    failure);
}

Result<void> migrateV11Verification(Handle& h) {
  // A missing transfer_jobs is acceptable only when transfer_models and job_table_results are
  // missing too. If either exists, the store is incomplete, and the step fails so that version 11
  // is not recorded for it.
  if (!tableExists(h, "transfer_jobs")) {
    if (tableExists(h, "transfer_models") || tableExists(h, "job_table_results"))
      return fail("add verification_json column: transfer_jobs table missing");
    return {};
  }
  return addColumnUnlessPresent(h, "verification_json",
                                "ALTER TABLE transfer_jobs ADD COLUMN verification_json TEXT NOT NULL DEFAULT '[]'",
                                [](const Error& e) { return errorf("add verification_json column: %w", e); });
}

// The two columns are tried separately, so a store holding only hfsql_mode still gains
// hfsql_analysis_path. Unlike alterUnlessDone, a missing connections table is an error here.
Result<void> migrateV12HFSQLClassic(Handle& h) {
  for (auto s : {"ALTER TABLE connections ADD COLUMN hfsql_mode TEXT NOT NULL DEFAULT 'client_server'",
                 "ALTER TABLE connections ADD COLUMN hfsql_analysis_path TEXT NOT NULL DEFAULT ''"}) {
    auto r = execSQL(h, s);
    if (!r && !containsText(ascii_lower(r.error().text()), "duplicate column name"))
      return fail(errorf("add HFSQL Classic connection field: %w", r.error()));
  }
  return {};
}

// Entries must stay in ascending order with the newest last: runLegacyPhase applies them in list
// order and currentSchemaVersion reads the last one. The closing flag is false for steps whose
// number is recorded in schema_version, and true from 13 on, where progress is kept in
// cvx_schema_version.
const std::vector<migrationStep>& migrationSteps() {
  static const std::vector<migrationStep> steps = {
      {1, "create connections, models, model tables, jobs, job results, schedules, SMTP settings and transfer schemas",
       migrateV1CreateTables, false},
      {2, "add HFSQL fields to connections",
       [](Handle& h) {
         return alterUnlessDone(h, {"ALTER TABLE connections ADD COLUMN hfsql_base_path TEXT DEFAULT ''",
                                    "ALTER TABLE connections ADD COLUMN hfsql_password TEXT DEFAULT ''"});
       },
       false},
      {3, "add active_schema_id to transfer_models",
       [](Handle& h) {
         return alterUnlessDone(h, {"ALTER TABLE transfer_models ADD COLUMN active_schema_id TEXT DEFAULT ''"});
       },
       false},
      {4, "add parent_job_id and table counters to transfer_jobs",
       [](Handle& h) {
         return alterUnlessDone(h,
                                {"ALTER TABLE transfer_jobs ADD COLUMN parent_job_id TEXT REFERENCES transfer_jobs(id)",
                                 "ALTER TABLE transfer_jobs ADD COLUMN tables_succeeded INTEGER DEFAULT 0",
                                 "ALTER TABLE transfer_jobs ADD COLUMN tables_failed INTEGER DEFAULT 0"});
       },
       false},
      {5, "add 'partial' status to transfer_jobs CHECK constraint", migrateV5PartialStatus, false},
      {6, "repair job_table_results FK corrupted by v5 on SQLite 3.25+", migrateV6RepairJobResultsKey, false},
      {7, "persist explicit model foreign-key relationships",
       [](Handle& h) {
         return addColumnUnlessPresent(
             h, "foreign_keys_json",
             "ALTER TABLE transfer_models ADD COLUMN foreign_keys_json TEXT NOT NULL DEFAULT '[]'",
             [](const Error& e) { return errorf("add foreign_keys_json column: %w", e); });
       },
       false},
      {8, "persist transfer-schema column transformations",
       [](Handle& h) {
         return addColumnUnlessPresent(
             h, "transformations_json",
             "ALTER TABLE transfer_schemas ADD COLUMN transformations_json TEXT NOT NULL DEFAULT '[]'",
             [](const Error& e) { return errorf("add transformations_json column: %w", e); });
       },
       false},
      {9, "persist secret-free transfer job audit snapshots",
       [](Handle& h) {
         return addColumnUnlessPresent(
             h, "audit_snapshot_json",
             "ALTER TABLE transfer_jobs ADD COLUMN audit_snapshot_json TEXT NOT NULL DEFAULT '{}'",
             [](const Error& e) { return errorf("add audit_snapshot_json column: %w", e); });
       },
       false},
      {10, "allow Firebird connection configurations", migrateV10FirebirdConnections, false},
      {11, "persist post-transfer verification results on jobs", migrateV11Verification, false},
      {12, "persist explicit HFSQL Classic connection mode and analysis path", migrateV12HFSQLClassic, false},
      {13, "persist destination namespace routing and hand off schema ownership", migrateV13DestinationRouting, true},
      {14, "allow managed PostgreSQL connection configurations", migrateV14ManagedPostgresTypes, true},
      {15, "allow SQLite target connection configurations", migrateV15SQLiteType, true},
      {16, "fence incompatible runner generations", migrateV16RunnerContract, true},
      {17, "strictly fence unqualified legacy runner starts", migrateV17StrictRunnerContract, true},
  };
  return steps;
}

int currentSchemaVersion() { return migrationSteps().back().version; }

// A version for which contractOf gives an empty text is refused, even when the stored contract is
// empty as well.
bool validMarkerPair(std::int64_t version, std::string_view contract) {
  auto want = schema::contractOf(version);
  return !want.empty() && want == contract;
}

// ---- Markers ----

Result<CVXSchemaVersion> readCVXSchemaVersion(Handle& h) {
  // An absent marker is a normal answer with found left false. A marker of the wrong kind or with
  // a row count other than one is an error, so a damaged marker is not mistaken for a store that
  // has none.
  CVXSchemaVersion out;
  // There is no filter on type, so a view or index that took this name is found and refused below
  // instead of being reported as absent.
  auto rows = CVX_TRY(h.query(Context(), "SELECT type FROM sqlite_master WHERE name='cvx_schema_version'"));
  std::optional<std::string> type;
  if (rows.next()) CVX_TRY(rows.scan(&type.emplace()));
  CVX_TRY(rows.err());
  (void)rows.close();  // fully read: closing reports nothing new
  if (!type) return out;
  if (*type != "table") return fail(cvx::sprintf("cvx_schema_version is a %s, expected table", *type));
  // Checked before the read because query_row would otherwise take one row of several without
  // showing that the marker is ambiguous.
  auto count = CVX_TRY(queryInt(h, "SELECT COUNT(*) FROM cvx_schema_version"));
  if (count != 1) return fail(cvx::sprintf("cvx_schema_version contains %d rows, expected exactly one", count));
  CVX_TRY(h.query_row(Context(), "SELECT version, contract FROM cvx_schema_version").scan(&out.version, &out.contract));
  out.found = true;
  return out;
}

// Infers a version for a store that has tables but no recorded number. The probes run upwards and
// a later hit overrides an earlier one: with active_schema_id present and parent_job_id absent the
// answer is 3, so migration resumes at step 4. The highest answer is 6; steps 7 to 12 then run
// again and accept columns or definitions already in place.
int detectExistingVersion(Handle& h) {
  // schema_version is left out of the count because runLegacyPhase creates it just before calling
  // here; counting it would make a new database look like version 1.
  auto tables = queryInt(h, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name<>'schema_version'");
  if (!tables || *tables == 0) return 0;
  int version = 1;
  if (columnExists(h, "connections", "hfsql_base_path")) version = 2;
  if (columnExists(h, "transfer_models", "active_schema_id")) version = 3;
  if (columnExists(h, "transfer_jobs", "parent_job_id")) version = 4;
  if (containsText(tableSQL(h, "transfer_jobs"), "'partial'")) version = 5;
  // Step 6 can be recognised only after step 5: the results table must exist and be free of the
  // stale name. Otherwise the answer stays 5 and the repair step runs.
  if (version == 5) {
    std::string results = tableSQL(h, "job_table_results");
    if (!results.empty() && !containsText(results, "transfer_jobs_old")) version = 6;
  }
  return version;
}

// ---- The runner ----

namespace {

// The runner writes the markers of 14 and 15 after their step has committed; 13, 16 and 17 write their own.
Result<void> markV14(Handle& h) {
  if (auto r = execSQL(h, "UPDATE cvx_schema_version SET version=14, contract='managed-postgres-v1'"); !r)
    return fail(errorf("store: mark V14 schema: %w", r.error()));
  return {};
}

Result<void> markV15(Handle& h) {
  if (auto r = execSQL(h, "UPDATE cvx_schema_version SET version=15, contract=?", {sql::Value(schema::kContractV15)});
      !r)
    return fail(errorf("store: mark V15 schema: %w", r.error()));
  return {};
}

// Climbs from the marked version to the current one. Each branch needs both number and contract to
// match, then updates the two locals so that the next branch takes over: a store at 15 with its
// own contract skips two branches, runs 16 and 17 and arrives at the final check as 17. A
// mismatched pair, such as 14 with the contract of 13, enters no branch and is refused there.
Result<void> runContractPhase(Handle& h, std::int64_t version, std::string contract) {
  // Tested first, so a store written by a newer schema is refused before anything in it is
  // changed.
  if (version > schema::kCurrentVersion)
    return fail(cvx::sprintf("store: future CVX schema version %d exceeds supported version %d", version,
                             schema::kCurrentVersion));
  if (version == 13 && contract == schema::kContractV13) {
    // The marker alone is not enough: the actual schema is checked before step 14 alters it.
    if (auto r = validateMarkedV13Schema(h); !r)
      return fail(errorf("store: validate marked CVX schema: %w", r.error()));
    if (auto r = migrateV14ManagedPostgresTypes(h); !r)
      return fail(errorf("store: migration v14 managed PostgreSQL failed: %w", r.error()));
    CVX_TRY(markV14(h));
    version = 14;
    contract = schema::kContractV14;
  }
  if (version == 14 && contract == schema::kContractV14) {
    if (auto r = migrateV15SQLiteType(h); !r) return fail(errorf("store: migration v15 SQLite failed: %w", r.error()));
    CVX_TRY(markV15(h));
    version = 15;
    contract = schema::kContractV15;
  }
  if (version == 15 && contract == schema::kContractV15) {
    // No mark call follows, because this step and the next write their own markers; the locals
    // only follow them.
    if (auto r = migrateV16RunnerContract(h); !r)
      return fail(errorf("store: migration v16 runner contract failed: %w", r.error()));
    version = 16;
    contract = schema::kContractV16;
  }
  if (version == 16 && contract == schema::kContractV16) {
    if (auto r = migrateV17StrictRunnerContract(h); !r)
      return fail(errorf("store: migration v17 strict runner contract failed: %w", r.error()));
    version = 17;
    contract = schema::kContractV17;
  }
  if (version != schema::kCurrentVersion || contract != schema::kContractV17)
    return fail(cvx::sprintf("store: unsupported CVX schema handoff version %d contract %q", version, contract));
  // Reached both after an upgrade and on a store that was already current, so a matching marker
  // never skips the schema check.
  if (auto r = validateMarkedV13Schema(h); !r) return fail(errorf("store: validate marked CVX schema: %w", r.error()));
  return {};
}

// Handles stores without a cvx_schema_version marker, both new and old. It settles a starting
// number in schema_version, then applies the later steps through 17, so a new database passes
// through the contract steps in the same run.
Result<void> runLegacyPhase(Handle& h) {
  if (auto r = execSQL(h, schema::kCreateLegacyVersionTable); !r)
    return fail(errorf("store: create schema_version table: %w", r.error()));
  auto count = queryInt(h, "SELECT COUNT(*) FROM schema_version");
  if (!count) return fail(errorf("store: count schema_version: %w", count.error()));
  // An empty table means no version was ever recorded. The detected number is stored before any
  // step runs: 0 for a database without other tables, which makes every step apply.
  if (*count == 0) {
    int detected = detectExistingVersion(h);
    if (auto r = execSQL(h, "INSERT INTO schema_version (version) VALUES (?)", {sql::Value(detected)}); !r)
      return fail(errorf("store: insert initial schema_version: %w", r.error()));
  }
  auto version = queryInt(h, "SELECT version FROM schema_version");
  if (!version) return fail(errorf("store: read schema_version: %w", version.error()));
  std::int64_t current = *version;
  if (current > schema::kCurrentVersion)
    return fail(cvx::sprintf("store: future legacy schema version %d exceeds supported version %d", current,
                             schema::kCurrentVersion));
  for (const migrationStep& step : migrationSteps()) {
    if (step.version <= current) continue;
    // The step's changes are committed before its number is recorded, so an interruption between
    // the two makes the step run again. Steps therefore have to tolerate repetition; step 7, for
    // instance, accepts the duplicate column error.
    if (auto r = step.apply(h); !r)
      return fail(errorf("store: migration v%d (%s) failed: %w", step.version, step.name, r.error()));
    // From step 13 on schema_version is no longer updated. If a run stops after a marker is
    // written, the next one finds it in migrateSchema and continues in runContractPhase.
    if (!step.contractPhase) {
      if (auto r = execSQL(h, "UPDATE schema_version SET version = ?", {sql::Value(step.version)}); !r)
        return fail(errorf("store: update schema_version to %d: %w", step.version, r.error()));
    } else if (step.version == 14) {
      CVX_TRY(markV14(h));
    } else if (step.version == 15) {
      CVX_TRY(markV15(h));
    }
    current = step.version;
  }
  return {};
}

}  // namespace

// The marker alone picks the path: once it exists, the number in schema_version is not consulted.
// An unreadable or malformed marker stops the migration instead of falling back to the legacy
// steps.
Result<void> migrateSchema(Handle& h) {
  auto marker = readCVXSchemaVersion(h);
  if (!marker) return fail(errorf("store: read CVX schema version: %w", marker.error()));
  if (!marker->found) return runLegacyPhase(h);
  return runContractPhase(h, marker->version, marker->contract);
}

// This column has no step number and records no version; its presence is the only sign that the
// work is done. The duplicate error is still accepted after the check, in case the column appeared
// between the check and the ALTER.
Result<void> ensureTransferSchemaIndexHints(Handle& h) {
  if (columnExists(h, "transfer_schemas", "index_hints_json")) return {};
  auto r = execSQL(h, "ALTER TABLE transfer_schemas ADD COLUMN index_hints_json TEXT NOT NULL DEFAULT '[]'");
  if (!r && !isDuplicateColumn(r.error(), "index_hints_json"))
    return fail(errorf("store: add index_hints_json column: %w", r.error()));
  return {};
}

}  // namespace cvx::store
