// Schema versions 13 to 17: the hand-off to the contract marker, the connection-type rebuilds and the job
// contract triggers.
#include <algorithm>

#include "base/format.hpp"
#include "store/contracts.hpp"
#include "store/schema.hpp"
#include "store/store.hpp"

namespace cvx::store {

namespace {

// Switches foreign keys on again when the step ends, whatever way it ends.
struct ForeignKeysBackOn {
  Handle& h;
  ~ForeignKeysBackOn() { (void)execSQL(h, "PRAGMA foreign_keys=ON"); }  // best effort; Migrate checks it last
};

// Makes an ADD COLUMN repeatable: a column that is already there counts as success, and its type
// and default are not compared at this point. A missing table is an error and not a skip. The
// alter text is run as given, so it must name the same table and column as the two arguments.
Result<void> addV13ColumnIfMissing(Handle& h, std::string_view table, std::string_view column, std::string_view alter) {
  if (!tableExists(h, table))
    return fail(cvx::sprintf("add V13 column %s.%s: required table is missing", table, column));
  if (columnExists(h, table, column)) return {};
  if (auto r = execSQL(h, alter); !r) return fail(errorf("add V13 column %s.%s: %w", table, column, r.error()));
  return {};
}

// Guards rebuildTransferJobsV13, which copies a fixed column list and then drops the old table: a
// value in a column outside that list would be lost. A V13-only column may already exist as long
// as its rows hold nothing but the default.
Result<void> rejectPopulatedPartialV13JobState(Handle& h) {
  std::vector<std::string> present;
  {
    // table_info returns six columns per row, the name being the second, hence the five null
    // targets in the scan. The block ends the cursor before the EXISTS queries below use the same
    // handle.
    auto rows = h.query(Context(), "PRAGMA table_info(\"transfer_jobs\")");
    if (!rows) return fail(errorf("inspect partial V13 transfer job state: %w", rows.error()));
    while (rows->next()) {
      std::string name;
      if (auto r = rows->scan(nullptr, &name, nullptr, nullptr, nullptr, nullptr); !r)
        return fail(errorf("inspect partial V13 transfer job state: %w", r.error()));
      present.push_back(std::move(name));
    }
    // next() also returns false on a failure. Without this check a list cut short would make
    // existing columns look absent, and their contents would go unexamined.
    if (auto r = rows->err(); !r) return fail(errorf("inspect partial V13 transfer job state: %w", r.error()));
  }
  for (const auto& c : v13CoreContract("transfer_jobs").columns) {
    if (!c.v13Only || std::ranges::find(present, c.name) == present.end()) continue;
    std::string quoted = quoteIdent(c.name);
    // The default is spliced in as the SQL literal that table_info reports. With a default of 0
    // the test reads: c IS NULL OR c <> 0. The IS NULL half is needed because NULL <> 0 yields
    // NULL, which would not count as a match. Without a default, any non-null value counts as
    // state.
    std::string condition = c.defaultValue ? cvx::sprintf("%s IS NULL OR %s <> %s", quoted, quoted, *c.defaultValue)
                                           : quoted + " IS NOT NULL";
    auto held = queryInt(h, "SELECT EXISTS(SELECT 1 FROM transfer_jobs WHERE " + condition + ")");
    if (!held) return fail(errorf("inspect partial V13 state in transfer_jobs.%s: %w", c.name, held.error()));
    if (*held == 1)
      return fail(cvx::sprintf(
          "refuse V13 rebuild: transfer_jobs.%s contains pre-existing V13 state; clear or reconcile it explicitly "
          "before retry",
          c.name));
  }
  return {};
}

// A ledger table written before plan_json existed is brought to its current form, rows kept with an empty
// plan document, so that its strict contract holds.
Result<void> rebuildDestinationPreflightsWithoutPlan(Handle& h) {
  // With no table there is nothing to carry over, and migrateV13InTx creates it afterwards.
  if (!tableExists(h, "destination_preflights") || columnExists(h, "destination_preflights", "plan_json")) return {};
  // The same list serves the INSERT and the SELECT, so the columns line up by position. plan_json
  // is appended last on one side and '{}' last on the other.
  constexpr std::string_view kCarried =
      "token_digest, plan_hash, model_id, model_version, source_connection_revision, target_connection_revision, "
      "issued_at, expires_at, consumed_request_id, consumed_job_id";
  // The rename frees the name for the create, and the copy has to finish before the old table is
  // dropped. The first failing statement ends the loop, and the caller then returns before its
  // commit.
  for (const std::string& s :
       {std::string("ALTER TABLE destination_preflights RENAME TO destination_preflights_v12"),
        std::string(schema::kCreateDestinationPreflights),
        cvx::sprintf(
            "INSERT INTO destination_preflights (%s, plan_json) SELECT %s, '{}' FROM destination_preflights_v12",
            kCarried, kCarried),
        std::string("DROP TABLE destination_preflights_v12")})
    if (auto r = execSQL(h, s); !r) return fail(errorf("rebuild destination_preflights for V13: %w", r.error()));
  return {};
}

// Builds the new table under a temporary name, fills it, drops the old one and takes over its
// name. Tables that reference transfer_jobs by name thus find the new table. Foreign keys must be
// off: otherwise SQLite's DROP TABLE first deletes the rows, which would set off ON DELETE actions
// in child tables. The drop also removes the table's indexes and triggers, so those are created
// after this call.
Result<void> rebuildTransferJobsV13(Handle& h) {
  for (const std::string& s :
       {std::string("DROP TABLE IF EXISTS transfer_jobs_v13"), std::string(schema::kCreateTransferJobsV13),
        cvx::sprintf("INSERT INTO transfer_jobs_v13 (%s) SELECT %s FROM transfer_jobs",
                     schema::kTransferJobsV13CarriedColumns, schema::kTransferJobsV13CarriedColumns),
        std::string("DROP TABLE transfer_jobs"), std::string("ALTER TABLE transfer_jobs_v13 RENAME TO transfer_jobs")})
    if (auto r = execSQL(h, s); !r) return fail(errorf("rebuild transfer_jobs for V13: %w", r.error()));
  return {};
}

// Needs an open transaction with foreign keys off, both set up by migrateV13DestinationRouting.
// The order is: check the old schema, change it, check the result, and last replace the version
// marker, so an error at any step returns before the commit.
Result<void> migrateV13InTx(Handle& h) {
  // The v12 mode lets V13-only columns be absent, which is the normal state before the steps below
  // add them.
  if (auto r = validateV13CoreTables(h, contractSchema::v12); !r)
    return fail(errorf("validate V12 core schema before V13 handoff: %w", r.error()));
  // Has to come before the job table rebuild, after which the old values are gone.
  CVX_TRY(rejectPopulatedPartialV13JobState(h));
  // SQLite adds a NOT NULL column only with a non-null default. Existing models take that default,
  // so their origin reads legacy_migration.
  CVX_TRY(
      addV13ColumnIfMissing(h, "transfer_models", "destination_namespace_json",
                            "ALTER TABLE transfer_models ADD COLUMN destination_namespace_json TEXT NOT NULL DEFAULT "
                            "'{\"mode\":\"default\",\"origin\":\"legacy_migration\"}'"));
  CVX_TRY(addV13ColumnIfMissing(h, "connections", "revision",
                                "ALTER TABLE connections ADD COLUMN revision INTEGER NOT NULL DEFAULT 1"));
  // Runs before the creates so that an old table is reshaped first. After a rebuild the same
  // create text runs a second time in the loop below, so that text has to accept a table that
  // already exists.
  CVX_TRY(rebuildDestinationPreflightsWithoutPlan(h));
  for (auto text :
       {schema::kCreateDestinationPreflights, schema::kCreateJobDispatchOutbox, schema::kCreateScheduleOccurrences})
    if (auto r = execSQL(h, text); !r) return fail(errorf("create V13 support table: %w", r.error()));
  CVX_TRY(addV13ColumnIfMissing(h, "destination_preflights", "plan_json",
                                "ALTER TABLE destination_preflights ADD COLUMN plan_json TEXT NOT NULL DEFAULT '{}'"));
  // An outbox table that already stood may lack this column. It is nullable, so existing rows
  // simply have no lease owner.
  CVX_TRY(addV13ColumnIfMissing(h, "job_dispatch_outbox", "lease_owner",
                                "ALTER TABLE job_dispatch_outbox ADD COLUMN lease_owner TEXT"));
  CVX_TRY(validateV13SupportTables(h));
  CVX_TRY(rebuildTransferJobsV13(h));
  // All four columns are nullable without a default: results recorded earlier read NULL for their
  // target.
  for (auto [column, alter] :
       {std::pair{"target_catalog", "ALTER TABLE job_table_results ADD COLUMN target_catalog TEXT"},
        std::pair{"target_namespace", "ALTER TABLE job_table_results ADD COLUMN target_namespace TEXT"},
        std::pair{"target_object", "ALTER TABLE job_table_results ADD COLUMN target_object TEXT"},
        std::pair{"target_display_name", "ALTER TABLE job_table_results ADD COLUMN target_display_name TEXT"}})
    CVX_TRY(addV13ColumnIfMissing(h, "job_table_results", column, alter));
  // These must follow the rebuild, because an index on the old transfer_jobs would have been
  // dropped together with it. The same holds for the triggers below.
  for (auto text : {schema::kCreateLaunchRequestIndex, schema::kCreateParentRetryRequestIndex})
    if (auto r = execSQL(h, text); !r) return fail(errorf("create V13 job uniqueness index: %w", r.error()));
  for (auto text : {schema::kTriggerV13Insert, schema::kTriggerV13Start})
    if (auto r = execSQL(h, text); !r) return fail(errorf("create V13 job contract trigger: %w", r.error()));
  CVX_TRY(validateV13DataSurfaces(h));
  // Enforcement is off throughout the step, so broken references would go unnoticed while the
  // tables are rebuilt. This explicit check takes its place before the commit.
  CVX_TRY(assertNoForeignKeyViolations(h));
  if (auto r = execSQL(h, schema::kCreateMarkerTable); !r)
    return fail(errorf("create CVX schema version table: %w", r.error()));
  if (auto r = execSQL(h, "INSERT INTO cvx_schema_version(version, contract) VALUES (13, ?)",
                       {sql::Value(schema::kContractV13)});
      !r)
    return fail(errorf("write CVX schema version: %w", r.error()));
  // The new marker row is written first and the legacy table removed in the same transaction. A
  // committed database therefore has either the old version table or the new marker, not a state
  // between the two.
  if (auto r = execSQL(h, "DROP TABLE schema_version"); !r)
    return fail(errorf("remove legacy schema version table: %w", r.error()));
  if (auto r = execSQL(h, schema::kCreatePoisonedVersionView); !r)
    return fail(errorf("create poisoned legacy schema version view: %w", r.error()));
  return validateV13HandoffSurfaces(h);
}

// Steps 14 and 15: the connections table rebuilt under a wider engine-type CHECK.
struct ConnectionRebuild {
  // Name the old table bears during the copy. It is put into the SQL unquoted, so it must be a
  // plain identifier that no other table uses.
  std::string_view renamedTo;
  std::string_view create;
  // Gets the stored CREATE text of connections. True means the CHECK is already wide enough and
  // the rebuild is skipped.
  bool (*admitted)(const std::string& definition);
  // Wraps the cause in the step's own message. These are plain function pointers, so the lambdas
  // passed in cannot capture anything.
  Error (*rebuildFailure)(const Error&);
  Error (*verifyFailure)(const Error&);
  std::string_view violation;
};

Result<void> rebuildConnections(Handle& h, const ConnectionRebuild& step) {
  // sqlite_master keeps the text of the CREATE statement, which is where the CHECK list can be
  // read; table_info does not report it.
  auto text = queryText(h, "SELECT sql FROM sqlite_master WHERE type='table' AND name='connections'");
  if (!text) return fail(errorf("read connections schema: %w", text.error()));
  if (step.admitted(*text)) return {};
  CVX_TRY(execSQL(h, "PRAGMA foreign_keys=OFF"));
  ForeignKeysBackOn fkOn{h};
  CVX_TRY(execSQL(h, "PRAGMA legacy_alter_table=ON"));
  struct LegacyOff {
    Handle& h;
    ~LegacyOff() { (void)execSQL(h, "PRAGMA legacy_alter_table=OFF"); }  // best effort
  } legacyOff{h};
  auto tx = CVX_TRY(ConnTx::begin(h));
  // One column list is used on both sides of the copy. A column of the old table that the list
  // does not name is not carried over.
  for (const std::string& s :
       {cvx::sprintf("ALTER TABLE connections RENAME TO %s", step.renamedTo), std::string(step.create),
        cvx::sprintf("INSERT INTO connections (%s) SELECT %s FROM %s", schema::kConnectionsColumns,
                     schema::kConnectionsColumns, step.renamedTo),
        cvx::sprintf("DROP TABLE %s", step.renamedTo)})
    if (auto r = execSQL(h, s); !r) return fail(step.rebuildFailure(r.error()));
  {
    // Returns one row for each violation in the whole database, so one row is enough to stop the
    // step. A violation that was there before the step stops it as well.
    auto rows = h.query(Context(), "PRAGMA foreign_key_check");
    if (!rows) return fail(step.verifyFailure(rows.error()));
    // False can mean no violation or a failed read, so err() is consulted before the flag is used.
    bool any = rows->next();
    if (auto r = rows->err(); !r) return fail(step.verifyFailure(r.error()));
    (void)rows->close();  // read to its end or abandoned: closing reports nothing new
    if (any) return fail(std::string(step.violation));
  }
  return tx.commit();
}

// Both types must appear, quotes included. A CHECK that lists 'neon' without 'supabase' is still
// rebuilt, and so is an empty definition.
bool containsManagedPostgresTypes(const std::string& definition) {
  return !definition.empty() && containsNormalizedSQL(definition, "'neon'") &&
         containsNormalizedSQL(definition, "'supabase'");
}

// Creates the two triggers of a generation after dropping every earlier one, and checks what was stored.
Result<void> swapJobTriggers(Handle& h, std::initializer_list<std::string_view> drops, std::string_view insertText,
                             std::string_view insertName, std::string_view startText, std::string_view startName,
                             Error (*applyFailure)(const Error&), std::string_view label) {
  for (auto name : drops)
    if (auto r = execSQL(h, "DROP TRIGGER IF EXISTS " + std::string(name)); !r) return fail(applyFailure(r.error()));
  for (auto text : {insertText, startText})
    if (auto r = execSQL(h, text); !r) return fail(applyFailure(r.error()));
  // Reads each trigger back and compares its whole text after normalising both sides, so success
  // depends on what the database holds and not just on the CREATE having returned without error.
  for (auto [name, text] : {std::pair{insertName, insertText}, std::pair{startName, startText}}) {
    auto obj = txSQLiteObject(h, name);
    bool ok = obj && obj->exists && obj->type == "trigger" && normalizeSQLiteSQL(obj->sql) == normalizeSQLiteSQL(text);
    if (!ok) {
      // The lookup may itself have failed, so its fields are read only when there is a result. A
      // message with type="trigger" exists=true err=<nil> means that the trigger is there but its
      // text differs.
      std::string type = obj ? obj->type : "";
      bool exists = obj && obj->exists;
      std::string err = obj ? "<nil>" : obj.error().text();
      return fail(cvx::sprintf("validate %s job trigger %s: type=%q exists=%v err=%v", label, name, type, exists, err));
    }
  }
  return {};
}

}  // namespace

Result<void> migrateV13DestinationRouting(Handle& h) {
  if (auto r = execSQL(h, "PRAGMA foreign_keys=OFF"); !r)
    return fail(errorf("disable foreign keys for V13 rebuild: %w", r.error()));
  ForeignKeysBackOn fkOn{h};
  auto tx = ConnTx::begin(h);
  if (!tx) return fail(errorf("begin V13 migration: %w", tx.error()));
  CVX_TRY(migrateV13InTx(h));
  if (auto r = tx->commit(); !r) return fail(errorf("commit V13 migration: %w", r.error()));
  return {};
}

// The old table is parked as connections_v13. A store whose CHECK already lists both types returns
// without any change.
Result<void> migrateV14ManagedPostgresTypes(Handle& h) {
  return rebuildConnections(h,
                            {"connections_v13", schema::kCreateConnectionsV14, containsManagedPostgresTypes,
                             [](const Error& e) { return errorf("rebuild connections for managed PostgreSQL: %w", e); },
                             [](const Error& e) { return errorf("verify V14 foreign keys: %w", e); },
                             "V14 migration would leave a foreign-key violation"});
}

Result<void> migrateV15SQLiteType(Handle& h) {
  return rebuildConnections(h, {"connections_v14", schema::kCreateConnections,
                                [](const std::string& d) { return containsNormalizedSQL(d, "'sqlite'"); },
                                [](const Error& e) { return errorf("rebuild connections for SQLite: %w", e); },
                                [](const Error& e) { return errorf("verify V15 foreign keys: %w", e); },
                                "V15 migration would leave a foreign-key violation"});
}

// Replaces the job triggers and retires pending jobs of another launcher contract, all in one
// transaction with the marker update. No table is renamed or dropped, so foreign keys stay as they
// are.
Result<void> migrateV16RunnerContract(Handle& h) {
  auto tx = ConnTx::begin(h);
  if (!tx) return fail(errorf("begin V16 runner-contract handoff: %w", tx.error()));
  // The marker must read exactly 15 with its contract text. Running the step again on a store
  // already marked 16 therefore fails before anything is changed.
  if (auto r = requireCVXSchemaVersionTx(h, 15, schema::kContractV15); !r)
    return fail(errorf("validate incoming V15 marker before V16 handoff: %w", r.error()));
  if (auto r = validateMarkedV13SchemaTx(h); !r)
    return fail(errorf("validate incoming V15 schema before V16 handoff: %w", r.error()));
  // The swap precedes the updates, so these run under the V16 triggers and no longer under the V13
  // ones.
  CVX_TRY(swapJobTriggers(
      h,
      {"cvx_v13_qualified_job_insert", "cvx_v13_qualified_job_start", "cvx_v16_qualified_job_insert",
       "cvx_v16_qualified_job_start"},
      schema::kTriggerV16Insert, "cvx_v16_qualified_job_insert", schema::kTriggerV16Start,
      "cvx_v16_qualified_job_start", [](const Error& e) { return errorf("apply V16 runner-contract trigger: %w", e); },
      "V16"));
  // Touches pending jobs that have a non-blank launch request and a contract version other than
  // 14. A pending job with version 13 becomes interrupted, one with version 14 stays pending. An
  // existing completed_at or non-blank error summary is kept.
  if (auto r =
          execSQL(h,
                  "UPDATE transfer_jobs SET status='interrupted', completed_at=COALESCE(completed_at, "
                  "CURRENT_TIMESTAMP), error_summary=CASE WHEN error_summary IS NOT NULL AND trim(error_summary)<>'' "
                  "THEN error_summary ELSE 'job interrupted during V16 handoff: obsolete runner contract; relaunch "
                  "required' END WHERE status='pending' AND launch_request_id IS NOT NULL AND "
                  "trim(launch_request_id)<>'' AND launcher_contract_version<>14");
      !r)
    return fail(errorf("interrupt obsolete V16 pending job: %w", r.error()));
  // Must follow the job update, since the subquery finds the jobs by their interrupted status.
  // Clearing the lease and setting 'dispatched' takes the entries out of 'pending' and 'leased'
  // while keeping the rows.
  if (auto r = execSQL(h,
                       "UPDATE job_dispatch_outbox SET state='dispatched', lease_owner=NULL, lease_until=NULL, "
                       "updated_at=CURRENT_TIMESTAMP WHERE state IN ('pending','leased') AND job_id IN (SELECT id FROM "
                       "transfer_jobs WHERE status='interrupted' AND launch_request_id IS NOT NULL AND "
                       "trim(launch_request_id)<>'' AND launcher_contract_version<>14)");
      !r)
    return fail(errorf("acknowledge obsolete V16 dispatch: %w", r.error()));
  if (auto r = execSQL(h, "UPDATE cvx_schema_version SET version=16, contract=?", {sql::Value(schema::kContractV16)});
      !r)
    return fail(errorf("mark V16 schema in runner-contract handoff: %w", r.error()));
  return tx->commit();
}

// Same course as the V16 step, but job rows are left untouched. The drop list starts at the V16
// names because the V16 step has already removed the V13 triggers.
Result<void> migrateV17StrictRunnerContract(Handle& h) {
  auto tx = ConnTx::begin(h);
  if (!tx) return fail(errorf("begin V17 strict runner-contract handoff: %w", tx.error()));
  if (auto r = requireCVXSchemaVersionTx(h, 16, schema::kContractV16); !r)
    return fail(errorf("validate incoming V16 marker before V17 handoff: %w", r.error()));
  if (auto r = validateIncomingV16SchemaTx(h); !r)
    return fail(errorf("validate incoming V16 schema before V17 handoff: %w", r.error()));
  CVX_TRY(swapJobTriggers(
      h,
      {"cvx_v16_qualified_job_insert", "cvx_v16_qualified_job_start", "cvx_v17_qualified_job_insert",
       "cvx_v17_qualified_job_start"},
      schema::kTriggerV17Insert, "cvx_v17_qualified_job_insert", schema::kTriggerV17Start,
      "cvx_v17_qualified_job_start",
      [](const Error& e) { return errorf("apply V17 strict runner-contract trigger: %w", e); }, "V17"));
  // Committed together with the triggers, so a store marked 17 also has the V17 pair.
  if (auto r = execSQL(h, "UPDATE cvx_schema_version SET version=17, contract=?", {sql::Value(schema::kContractV17)});
      !r)
    return fail(errorf("mark V17 schema in strict runner-contract handoff: %w", r.error()));
  return tx->commit();
}

}  // namespace cvx::store
