// The store's schema texts: every CREATE statement of every table form the migrations build, the job
// contract triggers of each generation, the legacy view and the marker table. Each text is defined once
// here; the migration steps and the schema validation both use these constants.
#pragma once

#include <string_view>

namespace cvx::store::schema {

// ---- Markers ----

inline constexpr std::string_view kCreateLegacyVersionTable =
    "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL DEFAULT 0)";
// Without IF NOT EXISTS, creating the marker a second time is an error and not a silent no-op. The
// table has no key, so nothing in it limits the marker to one row; whoever writes it must keep
// that rule.
inline constexpr std::string_view kCreateMarkerTable =
    "CREATE TABLE cvx_schema_version (version INTEGER NOT NULL, contract TEXT NOT NULL)";
// SQLite does not resolve the table behind a view until the view is used, so this succeeds even
// when cvx_v13_startup_guard does not exist, and each later read of schema_version then fails.
// Writes fail too, as a view without triggers is read-only. CREATE TABLE IF NOT EXISTS
// schema_version does nothing once the view holds the name. The legacy table must give up that
// name before the view can be created.
inline constexpr std::string_view kCreatePoisonedVersionView =
    "CREATE VIEW schema_version AS SELECT version FROM cvx_v13_startup_guard";

// Must move together with contractOf: raising this to 18 without a new case there would give the
// current version an empty contract.
inline constexpr int kCurrentVersion = 17;
// These strings pair with a version number through contractOf. A database can carry them in its
// marker row, so a changed text would no longer equal what was written under the same version.
inline constexpr std::string_view kContractV13 = "destination-snapshot-v1";
inline constexpr std::string_view kContractV14 = "managed-postgres-v1";
inline constexpr std::string_view kContractV15 = "sqlite-target-v1";
inline constexpr std::string_view kContractV16 = "runner-contract-14";
// Begins with the whole version-16 string, so the two must be compared in full and never by
// prefix. The strict start it names is the missing guard in kTriggerV17Start.
inline constexpr std::string_view kContractV17 = "runner-contract-14-strict-start";

// The contract of a marked version (13 to 17); empty for any other version.
constexpr std::string_view contractOf(long long version) {
  // The parameter is 64 bits wide, like an SQLite integer, so an out-of-range marker is not
  // narrowed into a valid one. Cut to 32 bits, 4294967309 would become 13 and match the first
  // case.
  switch (version) {
    case 13: return kContractV13;
    case 14: return kContractV14;
    case 15: return kContractV15;
    case 16: return kContractV16;
    case 17: return kContractV17;
    // An empty view means an unknown version. Callers must test for it before comparing, or an
    // empty stored contract would equal it.
    default: return {};
  }
}

// ---- Version 1 ----

inline constexpr std::string_view kCreateConnectionsV1 =
    "CREATE TABLE IF NOT EXISTS connections (\n"
    "  id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),\n"
    "  name TEXT NOT NULL UNIQUE,\n"
    "  sgbd_type TEXT NOT NULL CHECK (sgbd_type IN "
    "('hfsql','mysql','mariadb','postgresql','sqlserver','oracle','firebird')),\n"
    "  host TEXT NOT NULL,\n"
    "  port INTEGER,\n"
    "  username TEXT NOT NULL,\n"
    "  password TEXT NOT NULL,\n"
    "  database_name TEXT,\n"
    "  pool_max_idle INTEGER DEFAULT 5,\n"
    "  pool_max_open INTEGER DEFAULT 10,\n"
    "  pool_max_lifetime_sec INTEGER DEFAULT 300,\n"
    "  timeout_sec INTEGER DEFAULT 5,\n"
    "  created_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "  updated_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
    ")";

// Neither connection reference has an ON DELETE action, so with foreign keys enforced a connection
// cannot be deleted while a model uses it. The default id is 16 random bytes as 32 lowercase hex
// digits, and the default times are UTC text to the second. The version-13 triggers read
// destination_namespace_json from this table, a column this first form lacks, so it must be added
// before those triggers can run.
inline constexpr std::string_view kCreateTransferModelsV1 =
    "CREATE TABLE IF NOT EXISTS transfer_models (\n"
    "  id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),\n"
    "  name TEXT NOT NULL UNIQUE,\n"
    "  source_connection_id TEXT NOT NULL REFERENCES connections(id),\n"
    "  dest_connection_id TEXT NOT NULL REFERENCES connections(id),\n"
    "  max_concurrency INTEGER DEFAULT 0,\n"
    "  batch_size INTEGER DEFAULT 10000,\n"
    "  version INTEGER DEFAULT 1,\n"
    "  created_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "  updated_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
    ")";

// A model lists a table name at most once. The comparison is SQLite's default binary one, so
// Orders and orders are two different entries. With foreign keys enforced, the rows go when their
// model is deleted.
inline constexpr std::string_view kCreateModelTables =
    "CREATE TABLE IF NOT EXISTS model_tables (\n"
    "  id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),\n"
    "  model_id TEXT NOT NULL REFERENCES transfer_models(id) ON DELETE CASCADE,\n"
    "  table_name TEXT NOT NULL,\n"
    "  create_table INTEGER DEFAULT 1,\n"
    "  preserve_indexes INTEGER DEFAULT 0,\n"
    "  hfsql_password TEXT,\n"
    "  sort_order INTEGER DEFAULT 0,\n"
    "  UNIQUE(model_id, table_name)\n"
    ")";

// Here model_id has no cascade, unlike in model_tables and schedules: with foreign keys enforced,
// a model that has jobs cannot be deleted, which keeps the job history. SQLite cannot alter a
// CHECK in place, so allowing another status, such as partial in version 5 or interrupted in
// version 13, takes a rebuild of the whole table.
inline constexpr std::string_view kCreateTransferJobsV1 =
    "CREATE TABLE IF NOT EXISTS transfer_jobs (\n"
    "  id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),\n"
    "  model_id TEXT NOT NULL REFERENCES transfer_models(id),\n"
    "  status TEXT NOT NULL CHECK (status IN ('pending','running','completed','failed','cancelled')),\n"
    "  started_at TEXT,\n"
    "  completed_at TEXT,\n"
    "  total_rows_read INTEGER DEFAULT 0,\n"
    "  total_rows_written INTEGER DEFAULT 0,\n"
    "  duration_ms INTEGER DEFAULT 0,\n"
    "  error_summary TEXT,\n"
    "  triggered_by TEXT DEFAULT 'manual' CHECK (triggered_by IN ('manual','scheduler'))\n"
    ")";

// Results are deleted with their job when foreign keys are enforced. There is no unique key on
// job_id and table_name, so the schema accepts several rows for one table of a job. The status
// list stops at cancelled: partial and interrupted, which later forms of transfer_jobs accept, are
// refused for a single table.
inline constexpr std::string_view kCreateJobTableResultsV1 =
    "CREATE TABLE IF NOT EXISTS job_table_results (\n"
    "  id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),\n"
    "  job_id TEXT NOT NULL REFERENCES transfer_jobs(id) ON DELETE CASCADE,\n"
    "  table_name TEXT NOT NULL,\n"
    "  status TEXT NOT NULL CHECK (status IN ('pending','running','completed','failed','cancelled')),\n"
    "  rows_read INTEGER DEFAULT 0,\n"
    "  rows_written INTEGER DEFAULT 0,\n"
    "  duration_ms INTEGER DEFAULT 0,\n"
    "  error_message TEXT,\n"
    "  error_sql TEXT\n"
    ")";

// The default for enabled applies only when an INSERT leaves the column out; an explicit NULL is
// stored as NULL, and ScheduleRepository reads it as disabled. Nothing is unique besides the id,
// so one model can have several schedules, even with the same expression.
inline constexpr std::string_view kCreateSchedules =
    "CREATE TABLE IF NOT EXISTS schedules (\n"
    "  id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),\n"
    "  model_id TEXT NOT NULL REFERENCES transfer_models(id) ON DELETE CASCADE,\n"
    "  cron_expression TEXT NOT NULL,\n"
    "  enabled INTEGER DEFAULT 1,\n"
    "  last_run_at TEXT,\n"
    "  next_run_at TEXT,\n"
    "  created_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
    ")";

// Holds at most one row. An insert without an id into the empty table gets 1; after that, a second
// row fails either on the primary key, with id 1, or on the CHECK, with any other id. Changes must
// therefore update or replace the existing row. A NULL security_type passes its CHECK, because
// SQLite rejects a row only when the expression is false.
inline constexpr std::string_view kCreateSMTPConfig =
    "CREATE TABLE IF NOT EXISTS smtp_config (\n"
    "  id INTEGER PRIMARY KEY DEFAULT 1,\n"
    "  host TEXT,\n"
    "  port INTEGER,\n"
    "  username TEXT,\n"
    "  password TEXT,\n"
    "  security_type TEXT CHECK (security_type IN ('none','ssl','tls')),\n"
    "  recipient_email TEXT,\n"
    "  enabled INTEGER DEFAULT 0,\n"
    "  CHECK (id = 1)\n"
    ")";

// A name is unique within its model, so two models can each have a schema of the same name.
// column_mappings must be present, but the table does not check its content, so readers have to
// handle text that does not parse.
inline constexpr std::string_view kCreateTransferSchemasV1 =
    "CREATE TABLE IF NOT EXISTS transfer_schemas (\n"
    "  id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),\n"
    "  model_id TEXT NOT NULL REFERENCES transfer_models(id) ON DELETE CASCADE,\n"
    "  name TEXT NOT NULL,\n"
    "  column_mappings TEXT NOT NULL,\n"
    "  created_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "  updated_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "  UNIQUE(model_id, name)\n"
    ")";

// ---- Versions 5, 6 and 10 (rebuilt tables) ----

inline constexpr std::string_view kCreateTransferJobsV5 =
    "CREATE TABLE transfer_jobs (\n"
    "  id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),\n"
    "  model_id TEXT NOT NULL REFERENCES transfer_models(id),\n"
    "  status TEXT NOT NULL CHECK (status IN ('pending','running','completed','failed','cancelled','partial')),\n"
    "  started_at TEXT,\n"
    "  completed_at TEXT,\n"
    "  total_rows_read INTEGER DEFAULT 0,\n"
    "  total_rows_written INTEGER DEFAULT 0,\n"
    "  duration_ms INTEGER DEFAULT 0,\n"
    "  error_summary TEXT,\n"
    "  triggered_by TEXT DEFAULT 'manual' CHECK (triggered_by IN ('manual','scheduler')),\n"
    "  parent_job_id TEXT REFERENCES transfer_jobs(id),\n"
    "  tables_succeeded INTEGER DEFAULT 0,\n"
    "  tables_failed INTEGER DEFAULT 0\n"
    ")";
// The 13 columns that the version-5 rebuild carries over.
inline constexpr std::string_view kTransferJobsV5Columns =
    "id, model_id, status, started_at, completed_at, total_rows_read, total_rows_written, duration_ms, "
    "error_summary, triggered_by, parent_job_id, tables_succeeded, tables_failed";

// Has the columns and checks of the version-1 form, but under a separate name, so the old table
// and this one can exist side by side while rows are copied. Its job reference is written out
// against transfer_jobs again and does not depend on what the old table's reference points to.
// Without IF NOT EXISTS, a leftover table of this name stops the step and is not silently reused.
inline constexpr std::string_view kCreateJobTableResultsV6 =
    "CREATE TABLE job_table_results_fixed (\n"
    "  id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),\n"
    "  job_id TEXT NOT NULL REFERENCES transfer_jobs(id) ON DELETE CASCADE,\n"
    "  table_name TEXT NOT NULL,\n"
    "  status TEXT NOT NULL CHECK (status IN ('pending','running','completed','failed','cancelled')),\n"
    "  rows_read INTEGER DEFAULT 0,\n"
    "  rows_written INTEGER DEFAULT 0,\n"
    "  duration_ms INTEGER DEFAULT 0,\n"
    "  error_message TEXT,\n"
    "  error_sql TEXT\n"
    ")";
// Names all nine columns, so a copy matches them by name and not by position. A column left out
// would not fail unless it is NOT NULL without a default; it would silently take its default or
// NULL.
inline constexpr std::string_view kJobTableResultsV6Columns =
    "id, job_id, table_name, status, rows_read, rows_written, duration_ms, error_message, error_sql";

// Accepts the same connection types as version 1 and adds the two hfsql columns at the end. It
// uses the final table name and has no IF NOT EXISTS, so the existing connections table must be
// renamed or dropped first.
inline constexpr std::string_view kCreateConnectionsV10 =
    "CREATE TABLE connections (\n"
    "  id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),\n"
    "  name TEXT NOT NULL UNIQUE,\n"
    "  sgbd_type TEXT NOT NULL CHECK (sgbd_type IN "
    "('hfsql','mysql','mariadb','postgresql','sqlserver','oracle','firebird')),\n"
    "  host TEXT NOT NULL,\n"
    "  port INTEGER,\n"
    "  username TEXT NOT NULL,\n"
    "  password TEXT NOT NULL,\n"
    "  database_name TEXT,\n"
    "  pool_max_idle INTEGER DEFAULT 5,\n"
    "  pool_max_open INTEGER DEFAULT 10,\n"
    "  pool_max_lifetime_sec INTEGER DEFAULT 300,\n"
    "  timeout_sec INTEGER DEFAULT 5,\n"
    "  created_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "  updated_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "  hfsql_base_path TEXT DEFAULT '',\n"
    "  hfsql_password TEXT DEFAULT ''\n"
    ")";
// All 16 columns of the version-10 form. The id must be among them: left out, each row would get a
// new random id, and the connection ids held in transfer_models would point to nothing. Without
// created_at and updated_at, the rows would take the time of the copy.
inline constexpr std::string_view kConnectionsV10Columns =
    "id, name, sgbd_type, host, port, username, password, database_name, pool_max_idle, pool_max_open, "
    "pool_max_lifetime_sec, timeout_sec, created_at, updated_at, hfsql_base_path, hfsql_password";

// ---- Version 13: the launch ledger and the rebuilt jobs table ----

inline constexpr std::string_view kCreateDestinationPreflights =
    "CREATE TABLE IF NOT EXISTS destination_preflights (\n"
    "  token_digest TEXT PRIMARY KEY,\n"
    "  plan_hash TEXT NOT NULL,\n"
    "  model_id TEXT NOT NULL,\n"
    "  model_version INTEGER NOT NULL,\n"
    "  source_connection_revision INTEGER NOT NULL,\n"
    "  target_connection_revision INTEGER NOT NULL,\n"
    "  issued_at TEXT NOT NULL,\n"
    "  expires_at TEXT NOT NULL,\n"
    "  plan_json TEXT NOT NULL,\n"
    "  consumed_request_id TEXT,\n"
    "  consumed_job_id TEXT\n"
    ")";

// With job_id as the primary key, a job has at most one dispatch row, and a second insert for it
// fails. There is no foreign key, so deleting a job does not remove its row here. The state has no
// CHECK, so the schema does not catch a misspelled one. updated_at has no default and must be
// given in each insert, while both lease columns can stay NULL.
inline constexpr std::string_view kCreateJobDispatchOutbox =
    "CREATE TABLE IF NOT EXISTS job_dispatch_outbox (\n"
    "  job_id TEXT PRIMARY KEY,\n"
    "  state TEXT NOT NULL DEFAULT 'pending',\n"
    "  lease_owner TEXT,\n"
    "  lease_until TEXT,\n"
    "  attempts INTEGER NOT NULL DEFAULT 0,\n"
    "  updated_at TEXT NOT NULL\n"
    ")";

// The primary key lets one occurrence of a schedule be recorded once, so a second insert for the
// same schedule and time fails. The time is compared as text, so all writers must use one format:
// 08:00:00 and 08:00:00Z would count as two occurrences. plan_hash and job_id may be NULL, so a
// row can be written before its job exists.
inline constexpr std::string_view kCreateScheduleOccurrences =
    "CREATE TABLE IF NOT EXISTS schedule_occurrences (\n"
    "  schedule_id TEXT NOT NULL,\n"
    "  occurrence_utc TEXT NOT NULL,\n"
    "  launch_request_id TEXT NOT NULL UNIQUE,\n"
    "  plan_hash TEXT,\n"
    "  job_id TEXT,\n"
    "  state TEXT NOT NULL,\n"
    "  PRIMARY KEY (schedule_id, occurrence_utc)\n"
    ")";

// The current jobs table under its build name; its self-reference follows the rename to transfer_jobs.
inline constexpr std::string_view kCreateTransferJobsV13 =
    "CREATE TABLE transfer_jobs_v13 (\n"
    "  id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),\n"
    "  model_id TEXT NOT NULL REFERENCES transfer_models(id),\n"
    "  status TEXT NOT NULL CHECK (status IN "
    "('pending','running','completed','failed','cancelled','partial','interrupted')),\n"
    "  started_at TEXT,\n"
    "  completed_at TEXT,\n"
    "  total_rows_read INTEGER DEFAULT 0,\n"
    "  total_rows_written INTEGER DEFAULT 0,\n"
    "  duration_ms INTEGER DEFAULT 0,\n"
    "  error_summary TEXT,\n"
    "  triggered_by TEXT DEFAULT 'manual' CHECK (triggered_by IN ('manual','scheduler')),\n"
    "  parent_job_id TEXT REFERENCES transfer_jobs_v13(id),\n"
    "  tables_succeeded INTEGER DEFAULT 0,\n"
    "  tables_failed INTEGER DEFAULT 0,\n"
    "  audit_snapshot_json TEXT NOT NULL DEFAULT '{}',\n"
    "  verification_json TEXT NOT NULL DEFAULT '[]',\n"
    "  resolved_destination_json TEXT,\n"
    "  destination_plan_hash TEXT,\n"
    "  resume_fingerprint TEXT,\n"
    "  source_connection_revision INTEGER,\n"
    "  target_connection_revision INTEGER,\n"
    "  launcher_contract_version INTEGER NOT NULL DEFAULT 0,\n"
    "  runner_contract_version INTEGER NOT NULL DEFAULT 0,\n"
    "  execution_owner TEXT,\n"
    "  execution_fence INTEGER NOT NULL DEFAULT 0,\n"
    "  execution_lease_until TEXT,\n"
    "  heartbeat_at TEXT,\n"
    "  effect_phase TEXT NOT NULL DEFAULT 'none',\n"
    "  effect_marker TEXT,\n"
    "  execution_checkpoint_json TEXT,\n"
    "  launch_request_id TEXT,\n"
    "  retry_request_id TEXT,\n"
    "  retry_payload_fingerprint TEXT\n"
    ")";
// The 15 columns the version-13 rebuild carries over.
inline constexpr std::string_view kTransferJobsV13CarriedColumns =
    "id, model_id, status, started_at, completed_at, total_rows_read, total_rows_written, duration_ms, "
    "error_summary, triggered_by, parent_job_id, tables_succeeded, tables_failed, audit_snapshot_json, "
    "verification_json";

// Makes a second job with the same launch request fail at the insert. Jobs without a request id
// stay outside the index, but an empty string is not NULL, so two jobs with an empty id would
// collide. The index names transfer_jobs and disappears when that table is dropped, so after a
// rebuild it must be created again once the new table has its final name.
inline constexpr std::string_view kCreateLaunchRequestIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS uq_transfer_jobs_launch_request ON transfer_jobs(launch_request_id) "
    "WHERE launch_request_id IS NOT NULL";
// The key is the pair, so a retry request id needs to be unique only under its parent. Parents p1
// and p2 can each have a child for request r1, while a second child of p1 for r1 is refused. This
// backs the rule of RetryLaunchRepository that a repeated request answers the existing child.
inline constexpr std::string_view kCreateParentRetryRequestIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS uq_transfer_jobs_parent_retry_request ON transfer_jobs(parent_job_id, "
    "retry_request_id) WHERE parent_job_id IS NOT NULL AND retry_request_id IS NOT NULL";

// ---- Versions 14 and 15: connection types ----

inline constexpr std::string_view kCreateConnectionsV14 =
    "CREATE TABLE connections (\n"
    "  id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),\n"
    "  name TEXT NOT NULL UNIQUE,\n"
    "  sgbd_type TEXT NOT NULL CHECK (sgbd_type IN "
    "('hfsql','mysql','mariadb','postgresql','neon','supabase','sqlserver','oracle','firebird')),\n"
    "  host TEXT NOT NULL,\n"
    "  port INTEGER,\n"
    "  username TEXT NOT NULL,\n"
    "  password TEXT NOT NULL,\n"
    "  database_name TEXT,\n"
    "  pool_max_idle INTEGER DEFAULT 5,\n"
    "  pool_max_open INTEGER DEFAULT 10,\n"
    "  pool_max_lifetime_sec INTEGER DEFAULT 300,\n"
    "  timeout_sec INTEGER DEFAULT 5,\n"
    "  created_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "  updated_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "  hfsql_base_path TEXT DEFAULT '',\n"
    "  hfsql_password TEXT DEFAULT '',\n"
    "  hfsql_mode TEXT NOT NULL DEFAULT 'client_server',\n"
    "  hfsql_analysis_path TEXT NOT NULL DEFAULT '',\n"
    "  revision INTEGER NOT NULL DEFAULT 1\n"
    ")";

// The current connections table.
inline constexpr std::string_view kCreateConnections =
    "CREATE TABLE connections (\n"
    "  id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),\n"
    "  name TEXT NOT NULL UNIQUE,\n"
    "  sgbd_type TEXT NOT NULL CHECK (sgbd_type IN "
    "('hfsql','mysql','mariadb','postgresql','neon','supabase','sqlserver','oracle','firebird','sqlite')),\n"
    "  host TEXT NOT NULL,\n"
    "  port INTEGER,\n"
    "  username TEXT NOT NULL,\n"
    "  password TEXT NOT NULL,\n"
    "  database_name TEXT,\n"
    "  pool_max_idle INTEGER DEFAULT 5,\n"
    "  pool_max_open INTEGER DEFAULT 10,\n"
    "  pool_max_lifetime_sec INTEGER DEFAULT 300,\n"
    "  timeout_sec INTEGER DEFAULT 5,\n"
    "  created_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "  updated_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "  hfsql_base_path TEXT DEFAULT '',\n"
    "  hfsql_password TEXT DEFAULT '',\n"
    "  hfsql_mode TEXT NOT NULL DEFAULT 'client_server',\n"
    "  hfsql_analysis_path TEXT NOT NULL DEFAULT '',\n"
    "  revision INTEGER NOT NULL DEFAULT 1\n"
    ")";
// The 19 columns common to the version-14 table and the current one, which differ only in the
// accepted types. A version-10 table lacks the last three, so selecting this list from it fails
// until they are added. Leaving out revision would reset each connection to 1, and the connection
// revisions recorded in jobs would no longer correspond.
inline constexpr std::string_view kConnectionsColumns =
    "id, name, sgbd_type, host, port, username, password, database_name, pool_max_idle, pool_max_open, "
    "pool_max_lifetime_sec, timeout_sec, created_at, updated_at, hfsql_base_path, hfsql_password, hfsql_mode, "
    "hfsql_analysis_path, revision";

// ---- Job contract triggers ----

inline constexpr std::string_view kTriggerV13Insert =
    "CREATE TRIGGER cvx_v13_qualified_job_insert BEFORE INSERT ON transfer_jobs WHEN NEW.status IN "
    "('pending','running') AND (NEW.launch_request_id IS NOT NULL OR NEW.status='running') AND EXISTS ( SELECT 1 "
    "FROM transfer_models WHERE id=NEW.model_id AND json_valid(destination_namespace_json) AND "
    "json_extract(destination_namespace_json,'$.origin')='user' ) AND ( NEW.launcher_contract_version<>13 OR "
    "NEW.resolved_destination_json IS NULL OR trim(NEW.resolved_destination_json)='' OR "
    "NEW.destination_plan_hash IS NULL OR trim(NEW.destination_plan_hash)='' OR NEW.resume_fingerprint IS NULL OR "
    "trim(NEW.resume_fingerprint)='' OR NEW.source_connection_revision IS NULL OR "
    "NEW.source_connection_revision<1 OR NEW.target_connection_revision IS NULL OR "
    "NEW.target_connection_revision<1 OR NEW.launch_request_id IS NULL OR trim(NEW.launch_request_id)='' OR "
    "(NEW.status='running' AND ( NEW.runner_contract_version<>13 OR NEW.execution_owner IS NULL OR "
    "trim(NEW.execution_owner)='' OR NEW.execution_fence<1 OR NEW.execution_lease_until IS NULL OR "
    "trim(NEW.execution_lease_until)='' OR NEW.heartbeat_at IS NULL OR trim(NEW.heartbeat_at)='' )) ) BEGIN "
    "SELECT RAISE(ABORT,'CVX_V13_LAUNCH_CONTRACT_REQUIRED'); END";

// Fires only on the change to running, so later updates of a running job, such as a heartbeat, are
// not checked. It applies to jobs with launcher contract 13 and to models whose destination origin
// is user. The IS NULL tests are needed because NULL<1 gives NULL, not true: without them a
// missing revision would pass. execution_fence has no such test because its column is NOT NULL. A
// job with contract 14 fails the <>13 test here, so this trigger must be gone before such jobs
// start. ABORT undoes the statement but leaves the transaction open.
inline constexpr std::string_view kTriggerV13Start =
    "CREATE TRIGGER cvx_v13_qualified_job_start BEFORE UPDATE ON transfer_jobs WHEN OLD.status<>'running' AND "
    "NEW.status='running' AND ( NEW.launcher_contract_version=13 OR EXISTS ( SELECT 1 FROM transfer_models WHERE "
    "id=NEW.model_id AND json_valid(destination_namespace_json) AND "
    "json_extract(destination_namespace_json,'$.origin')='user' ) ) AND ( NEW.launcher_contract_version<>13 OR "
    "NEW.resolved_destination_json IS NULL OR trim(NEW.resolved_destination_json)='' OR "
    "NEW.destination_plan_hash IS NULL OR trim(NEW.destination_plan_hash)='' OR NEW.resume_fingerprint IS NULL OR "
    "trim(NEW.resume_fingerprint)='' OR NEW.source_connection_revision IS NULL OR "
    "NEW.source_connection_revision<1 OR NEW.target_connection_revision IS NULL OR "
    "NEW.target_connection_revision<1 OR NEW.launch_request_id IS NULL OR trim(NEW.launch_request_id)='' OR "
    "NEW.runner_contract_version<>13 OR NEW.execution_owner IS NULL OR trim(NEW.execution_owner)='' OR "
    "NEW.execution_fence<1 OR NEW.execution_lease_until IS NULL OR trim(NEW.execution_lease_until)='' OR "
    "NEW.heartbeat_at IS NULL OR trim(NEW.heartbeat_at)='' ) BEGIN SELECT "
    "RAISE(ABORT,'CVX_V13_RUNNER_CONTRACT_REQUIRED'); END";

// The launcher-contract-14 insert rule, shared by the version-16 and version-17 insert triggers.
#define CVX_STORE_V16_INSERT_BODY                                                                               \
  " BEFORE INSERT ON transfer_jobs WHEN NEW.status IN ('pending','running') AND (NEW.launch_request_id IS NOT " \
  "NULL OR NEW.status='running') AND ( NEW.launcher_contract_version<>14 OR NEW.resolved_destination_json IS "  \
  "NULL OR trim(NEW.resolved_destination_json)='' OR NEW.destination_plan_hash IS NULL OR "                     \
  "trim(NEW.destination_plan_hash)='' OR NEW.resume_fingerprint IS NULL OR trim(NEW.resume_fingerprint)='' OR " \
  "NEW.source_connection_revision IS NULL OR NEW.source_connection_revision<1 OR "                              \
  "NEW.target_connection_revision IS NULL OR NEW.target_connection_revision<1 OR NEW.launch_request_id IS "     \
  "NULL OR trim(NEW.launch_request_id)='' OR (NEW.status='running' AND ( NEW.runner_contract_version<>14 OR "   \
  "NEW.execution_owner IS NULL OR trim(NEW.execution_owner)='' OR NEW.execution_fence<1 OR "                    \
  "NEW.execution_lease_until IS NULL OR trim(NEW.execution_lease_until)='' OR NEW.heartbeat_at IS NULL OR "     \
  "trim(NEW.heartbeat_at)='' )) ) BEGIN SELECT RAISE(ABORT,'CVX_V16_LAUNCH_CONTRACT_REQUIRED'); END"

// The launcher- and runner-contract-14 start rule, after the trigger's WHEN guard.
#define CVX_STORE_V16_START_RULE                                                                                \
  " AND ( NEW.launcher_contract_version<>14 OR NEW.resolved_destination_json IS NULL OR "                       \
  "trim(NEW.resolved_destination_json)='' OR NEW.destination_plan_hash IS NULL OR "                             \
  "trim(NEW.destination_plan_hash)='' OR NEW.resume_fingerprint IS NULL OR trim(NEW.resume_fingerprint)='' OR " \
  "NEW.source_connection_revision IS NULL OR NEW.source_connection_revision<1 OR "                              \
  "NEW.target_connection_revision IS NULL OR NEW.target_connection_revision<1 OR NEW.launch_request_id IS "     \
  "NULL OR trim(NEW.launch_request_id)='' OR NEW.runner_contract_version<>14 OR NEW.execution_owner IS NULL "   \
  "OR trim(NEW.execution_owner)='' OR NEW.execution_fence<1 OR NEW.execution_lease_until IS NULL OR "           \
  "trim(NEW.execution_lease_until)='' OR NEW.heartbeat_at IS NULL OR trim(NEW.heartbeat_at)='' ) BEGIN SELECT " \
  "RAISE(ABORT,'CVX_V16_RUNNER_CONTRACT_REQUIRED'); END"

// The rule is joined by literal concatenation, so the space that opens the macro text is what
// separates the trigger name from BEFORE. Unlike version 13, the model's origin plays no part. A
// pending row with a NULL launch_request_id passes unchecked; a pending row with request r1 and
// launcher contract 13 is refused; a running row is checked in either case. Rows inserted as
// completed or failed are not checked, so finished jobs can be copied in without contract fields.
inline constexpr std::string_view kTriggerV16Insert =
    "CREATE TRIGGER cvx_v16_qualified_job_insert" CVX_STORE_V16_INSERT_BODY;
// Lets a job start unchecked when it has neither a launch request nor a launcher contract: NULL
// with version 0 passes, while NULL with version 13 is checked and refused. The test reads the NEW
// row before it is written, so the UPDATE that sets running can itself supply the runner contract,
// owner, fence, lease and heartbeat. Setting them in a later statement would be too late.
inline constexpr std::string_view kTriggerV16Start =
    "CREATE TRIGGER cvx_v16_qualified_job_start BEFORE UPDATE ON transfer_jobs WHEN OLD.status<>'running' AND "
    "NEW.status='running' AND (NEW.launch_request_id IS NOT NULL OR "
    "NEW.launcher_contract_version<>0)" CVX_STORE_V16_START_RULE;
// The same rule as version 16 under a new trigger name. The abort text also stays
// CVX_V16_LAUNCH_CONTRACT_REQUIRED, so code that recognises this error must look for the V16 text
// in a version-17 database too. Because the names differ, creating this trigger does not replace
// the version-16 one; that one has to be dropped by its own name.
inline constexpr std::string_view kTriggerV17Insert =
    "CREATE TRIGGER cvx_v17_qualified_job_insert" CVX_STORE_V16_INSERT_BODY;
// Drops the version-16 exemption, so each change to running must meet the full rule. A job with no
// launch request and launcher contract 0 could start under version 16 but is refused here, since
// 0<>14. The insert trigger still accepts such a job as pending, so it can be stored but not
// started until its contract fields are filled. A job going from interrupted back to running is
// checked in the same way. The abort text is still CVX_V16_RUNNER_CONTRACT_REQUIRED.
inline constexpr std::string_view kTriggerV17Start =
    "CREATE TRIGGER cvx_v17_qualified_job_start BEFORE UPDATE ON transfer_jobs WHEN OLD.status<>'running' AND "
    "NEW.status='running'" CVX_STORE_V16_START_RULE;

#undef CVX_STORE_V16_INSERT_BODY
#undef CVX_STORE_V16_START_RULE

}  // namespace cvx::store::schema
