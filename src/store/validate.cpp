// The schema contracts of a marked store and the checks that compare the live store against them.
#include <algorithm>
#include <map>

#include "base/format.hpp"
#include "store/contracts.hpp"
#include "store/schema.hpp"
#include "store/store.hpp"

namespace cvx::store {

namespace {

constexpr std::string_view kIDDefault = "lower(hex(randomblob(16)))";
constexpr std::string_view kNow = "datetime('now')";

// Left at their defaults, the arguments describe a nullable column without default outside the
// primary key. pk is the position within the key counted from 1, as SQLite reports it, and 0 means
// not part of it.
v13ColumnContract col(std::string_view name, std::string_view type, bool notNull = false,
                      std::optional<std::string_view> dflt = std::nullopt, int pk = 0, bool v13Only = false) {
  return {name, type, notNull, dflt, pk, v13Only};
}
// notNull stays false although this is the primary key: SQLite reports NOT NULL for a TEXT key
// just when it was declared.
v13ColumnContract idColumn() { return col("id", "TEXT", false, kIDDefault, 1); }
// These are the words SQLite reports for a foreign key declared without ON UPDATE, ON DELETE or
// MATCH.
v13ForeignKeyContract noAction(std::string_view from, std::string_view table) {
  return {from, table, "id", "NO ACTION", "NO ACTION", "NONE"};
}

// An absent defaultValue means no DEFAULT clause, which differs from a default of the empty
// string, reported as two single quotes.
struct sqliteColumnMetadata {
  std::string columnType;
  bool notNull = false;
  std::optional<std::string> defaultValue;
  int primaryKey = 0;
};

struct sqliteForeignKeyMetadata {
  std::string from, table, to, onUpdate, onDelete, match;
};

// Columns in their table order, by name.
Result<std::vector<std::pair<std::string, sqliteColumnMetadata>>> txTableColumnMetadata(Handle& h,
                                                                                        std::string_view table) {
  auto rows = CVX_TRY(h.query(Context(), "PRAGMA table_info(" + quoteIdent(table) + ")"));
  std::vector<std::pair<std::string, sqliteColumnMetadata>> out;
  while (rows.next()) {
    std::int64_t cid = 0, notNull = 0, pk = 0;
    std::string name;
    sqliteColumnMetadata m;
    CVX_TRY(rows.scan(&cid, &name, &m.columnType, &notNull, &m.defaultValue, &pk));
    m.notNull = notNull != 0;
    m.primaryKey = static_cast<int>(pk);
    out.emplace_back(std::move(name), std::move(m));
  }
  CVX_TRY(rows.err());
  return out;
}

Result<std::vector<sqliteForeignKeyMetadata>> txTableForeignKeys(Handle& h, std::string_view table) {
  auto rows = CVX_TRY(h.query(Context(), "PRAGMA foreign_key_list(" + quoteIdent(table) + ")"));
  std::vector<sqliteForeignKeyMetadata> out;
  while (rows.next()) {
    std::int64_t id = 0, seq = 0;
    sqliteForeignKeyMetadata k;
    std::optional<std::string> to;
    CVX_TRY(rows.scan(&id, &seq, &k.table, &k.from, &to, &k.onUpdate, &k.onDelete, &k.match));
    // seq counts the columns within one key, so a value above 0 is the second column of a
    // composite key, which a contract entry with one from and one to cannot express.
    if (seq != 0) return fail(cvx::sprintf("composite foreign key id %d is not part of the V13 contract", id));
    // SQLite reports NULL here when the declaration names just the parent table. The empty text
    // then matches no contract, since those name the parent column.
    k.to = to.value_or("");
    out.push_back(std::move(k));
  }
  CVX_TRY(rows.err());
  return out;
}

Result<std::string> txTableSQL(Handle& h, std::string_view table) {
  auto text =
      queryText(h, "SELECT COALESCE(sql, '') FROM sqlite_master WHERE type='table' AND name=?", {sql::Value(table)});
  if (!text) return fail(errorf("validate V13 table %s definition: %w", table, text.error()));
  return *text;
}

// Works in two passes: the first picks index names by their flags, the second compares columns
// and, for a partial index, the condition. A contract without a name accepts an index of any name,
// including the automatic one behind a UNIQUE constraint.
Result<bool> txHasUniqueIndex(Handle& h, std::string_view table, const v13UniqueContract& u) {
  struct Candidate {
    std::string name;
    bool partial;
  };
  std::vector<Candidate> candidates;
  {
    // The block ends this result before the second pass starts its own queries on the same
    // connection.
    auto rows = CVX_TRY(h.query(Context(), "PRAGMA index_list(" + quoteIdent(table) + ")"));
    while (rows.next()) {
      std::int64_t seq = 0, unique = 0, partial = 0;
      std::string name, origin;
      CVX_TRY(rows.scan(&seq, &name, &unique, &origin, &partial));
      if (unique == 0) continue;
      if (!u.name.empty() && name != u.name) continue;
      // A partial index constrains just the rows its condition selects, so it cannot stand in for
      // a full one, nor the reverse.
      if ((partial != 0) != u.partial) continue;
      candidates.push_back({name, partial != 0});
    }
    CVX_TRY(rows.err());
  }
  for (const auto& c : candidates) {
    std::vector<std::string> cols;
    {
      auto rows = CVX_TRY(h.query(Context(), "PRAGMA index_info(" + quoteIdent(c.name) + ")"));
      while (rows.next()) {
        std::int64_t seqno = 0, cid = 0;
        std::optional<std::string> name;
        CVX_TRY(rows.scan(&seqno, &cid, &name));
        // An indexed expression has no column name; the empty text stands for it and equals no
        // contract column.
        cols.push_back(name.value_or(""));
      }
      CVX_TRY(rows.err());
    }
    // The order counts too: an index on (retry_request_id, parent_job_id) does not satisfy a
    // contract for (parent_job_id, retry_request_id).
    if (!std::ranges::equal(cols, u.columns)) continue;
    if (!u.partial) return true;
    auto text =
        queryText(h, "SELECT COALESCE(sql, '') FROM sqlite_master WHERE type='index' AND name=?", {sql::Value(c.name)});
    if (!text) return fail(text.error());
    // After normalisation the condition is what follows the first " where ", seven characters
    // long: "... on t(launch_request_id) where launch_request_id is not null" leaves
    // "launch_request_id is not null", which is compared with the contract's predicate in the same
    // form.
    std::string norm = normalizeSQLiteSQL(*text);
    auto at = norm.find(" where ");
    if (at == std::string::npos) continue;
    std::string pred = norm.substr(at + 7);
    while (!pred.empty() && pred.front() == ' ') pred.erase(0, 1);
    while (!pred.empty() && pred.back() == ' ') pred.pop_back();
    if (pred == normalizeSQLiteSQL(u.predicate)) return true;
  }
  return false;
}

Result<void> validateV13ForeignKeys(Handle& h, const v13TableContract& c) {
  auto keys = txTableForeignKeys(h, c.name);
  if (!keys) return fail(errorf("validate V13 table %s foreign keys: %w", c.name, keys.error()));
  // With equal counts, and each wanted key paired with a different found one below, no unexpected
  // key can remain unnoticed.
  if (keys->size() != c.foreignKeys.size())
    return fail(cvx::sprintf("validate V13 table %s foreign keys: found %d, expected %d", c.name, keys->size(),
                             c.foreignKeys.size()));
  // Marks keys that are already paired, so one key in the table cannot satisfy two entries of the
  // contract.
  std::vector<bool> used(keys->size(), false);
  for (const auto& want : c.foreignKeys) {
    bool found = false;
    for (size_t i = 0; i < keys->size() && !found; ++i) {
      const auto& k = (*keys)[i];
      if (used[i] || k.from != want.from || k.table != want.table || k.to != want.to) continue;
      // SQL keywords are compared without regard to case, whereas the table and column names above
      // must match exactly.
      if (!ascii_iequals(k.onUpdate, want.onUpdate) || !ascii_iequals(k.onDelete, want.onDelete) ||
          !ascii_iequals(k.match, want.match))
        continue;
      used[i] = found = true;
    }
    if (!found)
      return fail(cvx::sprintf("validate V13 table %s foreign key: missing %s -> %s(%s) ON UPDATE %s ON DELETE %s",
                               c.name, want.from, want.table, want.to, want.onUpdate, want.onDelete));
  }
  return {};
}

Result<void> validateV13CoreCheckContracts(Handle& h, contractSchema schema) {
  const bool v12Mode = schema == contractSchema::v12;
  auto jobs = CVX_TRY(txTableSQL(h, "transfer_jobs"));
  // The comparison is on text, so the values have to appear in this order; the same set written
  // differently is refused. The list without 'interrupted' passes in v12 mode alone.
  bool status =
      containsNormalizedSQL(
          jobs, "CHECK (status IN ('pending','running','completed','failed','cancelled','partial','interrupted'))") ||
      (v12Mode && containsNormalizedSQL(
                      jobs, "CHECK (status IN ('pending','running','completed','failed','cancelled','partial'))"));
  if (!status) return fail("validate V13 table transfer_jobs: incompatible status CHECK contract");
  if (!containsNormalizedSQL(jobs, "CHECK (triggered_by IN ('manual','scheduler'))"))
    return fail("validate V13 table transfer_jobs: incompatible triggered_by CHECK contract");
  auto results = CVX_TRY(txTableSQL(h, "job_table_results"));
  if (!containsNormalizedSQL(results, "CHECK (status IN ('pending','running','completed','failed','cancelled'))"))
    return fail("validate V13 table job_table_results: incompatible status CHECK contract");
  return {};
}

// Runs a trial write that must succeed.
Result<void> mustPass(Handle& h, std::string_view query, sql::Args args) {
  CVX_TRY(execSQL(h, query, args));
  return {};
}
// A trial write that must fail.
bool refused(Handle& h, std::string_view query, sql::Args args) { return !execSQL(h, query, args); }

// Proves by writing that the constraints accept and refuse the right values, which a text
// comparison cannot show. The rows are made in the order the foreign keys demand: connection,
// model, job, table result. They are left in place, so the caller has to undo them, as
// validateV13CheckBehavior does.
Result<void> exerciseV13CheckBehavior(Handle& h) {
  // A random suffix keeps the probe's ids and unique names apart from those of real rows.
  auto suffix = queryText(h, "SELECT lower(hex(randomblob(16)))");
  if (!suffix) return fail(errorf("create V13 CHECK validation identity: %w", suffix.error()));
  std::string conn = "__cvx_v13_check_connection_" + *suffix;
  std::string model = "__cvx_v13_check_model_" + *suffix;
  std::string job = "__cvx_v13_check_job_" + *suffix;
  std::string result = "__cvx_v13_check_result_" + *suffix;

  constexpr std::string_view insertConn =
      "INSERT INTO connections (id, name, sgbd_type, host, username, password) VALUES (?, ?, ?, 'probe', 'probe', "
      "'probe')";
  // refused() takes any error as a refusal. The next statement repeats the insert with just
  // sgbd_type changed, and its success shows that this value was the cause. The id can be used
  // again because the refused insert left no row.
  if (!refused(h, insertConn, {sql::Value(conn), sql::Value(conn), sql::Value("sqlite-contract-probe")}))
    return fail("validate V13 table connections: sgbd_type CHECK accepts an invalid value");
  if (auto r = mustPass(h, insertConn, {sql::Value(conn), sql::Value(conn), sql::Value("firebird")}); !r)
    return fail(errorf("validate V13 table connections: sgbd_type CHECK rejects firebird: %w", r.error()));
  // One connection serves as both source and destination, which saves a second probe row.
  if (auto r = mustPass(
          h, "INSERT INTO transfer_models (id, name, source_connection_id, dest_connection_id) VALUES (?, ?, ?, ?)",
          {sql::Value(model), sql::Value(model), sql::Value(conn), sql::Value(conn)});
      !r)
    return fail(errorf("prepare V13 CHECK model probe: %w", r.error()));
  if (auto r = mustPass(
          h, "INSERT INTO transfer_jobs (id, model_id, status, triggered_by) VALUES (?, ?, 'pending', 'manual')",
          {sql::Value(job), sql::Value(model)});
      !r)
    return fail(errorf("prepare V13 CHECK job probe: %w", r.error()));

  // A single job row walks through the seven statuses, so each value is judged by the CHECK on an
  // UPDATE that is otherwise the same.
  for (std::string_view s : {"pending", "running", "completed", "failed", "cancelled", "partial", "interrupted"})
    if (auto r = mustPass(h, "UPDATE transfer_jobs SET status=? WHERE id=?", {sql::Value(s), sql::Value(job)}); !r)
      return fail(errorf("validate V13 table transfer_jobs: status CHECK rejects allowed value %q: %w", s, r.error()));
  // The same statement has just succeeded with valid values, so a failure now points to the value
  // itself.
  if (!refused(h, "UPDATE transfer_jobs SET status=? WHERE id=?", {sql::Value("__invalid_status__"), sql::Value(job)}))
    return fail("validate V13 table transfer_jobs: status CHECK accepts an invalid value");

  for (std::string_view s : {"manual", "scheduler"})
    if (auto r = mustPass(h, "UPDATE transfer_jobs SET triggered_by=? WHERE id=?", {sql::Value(s), sql::Value(job)});
        !r)
      return fail(
          errorf("validate V13 table transfer_jobs: triggered_by CHECK rejects allowed value %q: %w", s, r.error()));
  if (!refused(h, "UPDATE transfer_jobs SET triggered_by=? WHERE id=?",
               {sql::Value("__invalid_trigger__"), sql::Value(job)}))
    return fail("validate V13 table transfer_jobs: triggered_by CHECK accepts an invalid value");

  if (auto r = mustPass(
          h, "INSERT INTO job_table_results (id, job_id, table_name, status) VALUES (?, ?, 'probe', 'pending')",
          {sql::Value(result), sql::Value(job)});
      !r)
    return fail(errorf("prepare V13 CHECK result probe: %w", r.error()));
  // Table results know five statuses; 'partial' and 'interrupted' exist for jobs alone and are not
  // tried here.
  for (std::string_view s : {"pending", "running", "completed", "failed", "cancelled"})
    if (auto r = mustPass(h, "UPDATE job_table_results SET status=? WHERE id=?", {sql::Value(s), sql::Value(result)});
        !r)
      return fail(
          errorf("validate V13 table job_table_results: status CHECK rejects allowed value %q: %w", s, r.error()));
  if (!refused(h, "UPDATE job_table_results SET status=? WHERE id=?",
               {sql::Value("__invalid_status__"), sql::Value(result)}))
    return fail("validate V13 table job_table_results: status CHECK accepts an invalid value");
  return {};
}

struct ExpectedTrigger {
  std::string_view name;
  std::string_view text;
};

// label goes into the messages and has no influence on the comparison.
Result<void> validateJobTrigger(Handle& h, std::string_view label, const ExpectedTrigger& t) {
  auto obj = txSQLiteObject(h, t.name);
  if (!obj) return fail(errorf("validate %s job trigger %s: %w", label, t.name, obj.error()));
  if (!obj->exists) return fail(cvx::sprintf("validate %s job trigger %s: required trigger is missing", label, t.name));
  if (obj->type != "trigger")
    return fail(cvx::sprintf("validate %s job trigger %s: object is a %s, expected trigger", label, t.name, obj->type));
  // Both texts are normalised, so a trigger that differs in line breaks or letter case still
  // passes, while a changed condition does not.
  if (normalizeSQLiteSQL(obj->sql) != normalizeSQLiteSQL(t.text))
    return fail(cvx::sprintf("validate %s job trigger %s: incompatible definition", label, t.name));
  return {};
}

}  // namespace

// ---- Contracts ----

const std::vector<v13TableContract>& v13CoreTableContracts() {
  // After its name, an entry lists columns, unique keys, foreign keys and fragments its CREATE
  // text must contain. The column lists are complete in both directions: a column found in the
  // table but not listed here fails validation, so a migration that adds one has to extend the
  // list. A closing "0, true" on a column says that it is outside the primary key and may be
  // missing in v12 mode.
  static const std::vector<v13TableContract> contracts = {
      {"connections",
       {idColumn(), col("name", "TEXT", true), col("sgbd_type", "TEXT", true), col("host", "TEXT", true),
        col("port", "INTEGER"), col("username", "TEXT", true), col("password", "TEXT", true),
        col("database_name", "TEXT"), col("pool_max_idle", "INTEGER", false, "5"),
        col("pool_max_open", "INTEGER", false, "10"), col("pool_max_lifetime_sec", "INTEGER", false, "300"),
        col("timeout_sec", "INTEGER", false, "5"), col("created_at", "TEXT", true, kNow),
        col("updated_at", "TEXT", true, kNow), col("hfsql_base_path", "TEXT", false, "''"),
        col("hfsql_password", "TEXT", false, "''"), col("hfsql_mode", "TEXT", true, "'client_server'"),
        col("hfsql_analysis_path", "TEXT", true, "''"), col("revision", "INTEGER", true, "1", 0, true)},
       {{"", {"name"}, false, "", false}},
       {},
       {"'firebird'"}},
      {"transfer_models",
       {idColumn(), col("name", "TEXT", true), col("source_connection_id", "TEXT", true),
        col("dest_connection_id", "TEXT", true), col("max_concurrency", "INTEGER", false, "0"),
        col("batch_size", "INTEGER", false, "10000"), col("version", "INTEGER", false, "1"),
        col("created_at", "TEXT", true, kNow), col("updated_at", "TEXT", true, kNow),
        col("active_schema_id", "TEXT", false, "''"), col("foreign_keys_json", "TEXT", true, "'[]'"),
        col("destination_namespace_json", "TEXT", true, R"('{"mode":"default","origin":"legacy_migration"}')", 0,
            true)},
       {{"", {"name"}, false, "", false}},
       {noAction("source_connection_id", "connections"), noAction("dest_connection_id", "connections")},
       {}},
      {"transfer_jobs",
       {idColumn(),
        col("model_id", "TEXT", true),
        col("status", "TEXT", true),
        col("started_at", "TEXT"),
        col("completed_at", "TEXT"),
        col("total_rows_read", "INTEGER", false, "0"),
        col("total_rows_written", "INTEGER", false, "0"),
        col("duration_ms", "INTEGER", false, "0"),
        col("error_summary", "TEXT"),
        col("triggered_by", "TEXT", false, "'manual'"),
        col("parent_job_id", "TEXT"),
        col("tables_succeeded", "INTEGER", false, "0"),
        col("tables_failed", "INTEGER", false, "0"),
        col("audit_snapshot_json", "TEXT", true, "'{}'"),
        col("verification_json", "TEXT", true, "'[]'"),
        col("resolved_destination_json", "TEXT", false, std::nullopt, 0, true),
        col("destination_plan_hash", "TEXT", false, std::nullopt, 0, true),
        col("resume_fingerprint", "TEXT", false, std::nullopt, 0, true),
        col("source_connection_revision", "INTEGER", false, std::nullopt, 0, true),
        col("target_connection_revision", "INTEGER", false, std::nullopt, 0, true),
        col("launcher_contract_version", "INTEGER", true, "0", 0, true),
        col("runner_contract_version", "INTEGER", true, "0", 0, true),
        col("execution_owner", "TEXT", false, std::nullopt, 0, true),
        col("execution_fence", "INTEGER", true, "0", 0, true),
        col("execution_lease_until", "TEXT", false, std::nullopt, 0, true),
        col("heartbeat_at", "TEXT", false, std::nullopt, 0, true),
        col("effect_phase", "TEXT", true, "'none'", 0, true),
        col("effect_marker", "TEXT", false, std::nullopt, 0, true),
        col("execution_checkpoint_json", "TEXT", false, std::nullopt, 0, true),
        col("launch_request_id", "TEXT", false, std::nullopt, 0, true),
        col("retry_request_id", "TEXT", false, std::nullopt, 0, true),
        col("retry_payload_fingerprint", "TEXT", false, std::nullopt, 0, true)},
       {{"uq_transfer_jobs_launch_request", {"launch_request_id"}, true, "launch_request_id is not null", true},
        {"uq_transfer_jobs_parent_retry_request",
         {"parent_job_id", "retry_request_id"},
         true,
         "parent_job_id is not null and retry_request_id is not null",
         true}},
       {noAction("model_id", "transfer_models"), noAction("parent_job_id", "transfer_jobs")},
       {}},
      {"job_table_results",
       {idColumn(), col("job_id", "TEXT", true), col("table_name", "TEXT", true), col("status", "TEXT", true),
        col("rows_read", "INTEGER", false, "0"), col("rows_written", "INTEGER", false, "0"),
        col("duration_ms", "INTEGER", false, "0"), col("error_message", "TEXT"), col("error_sql", "TEXT"),
        col("target_catalog", "TEXT", false, std::nullopt, 0, true),
        col("target_namespace", "TEXT", false, std::nullopt, 0, true),
        col("target_object", "TEXT", false, std::nullopt, 0, true),
        col("target_display_name", "TEXT", false, std::nullopt, 0, true)},
       {},
       {{"job_id", "transfer_jobs", "id", "NO ACTION", "CASCADE", "NONE"}},
       {}},
  };
  return contracts;
}

const v13TableContract& v13CoreContract(std::string_view table) {
  // The result refers into the static list, so callers may keep the reference without copying the
  // contract.
  for (const auto& c : v13CoreTableContracts())
    if (c.name == table) return c;
  std::abort();  // only the store's own table names are asked for
}

const std::vector<v13TableContract>& v13SupportTableContracts() {
  // Empty groups are requirements as well: a foreign key declared on one of these tables would
  // fail the count in validateV13ForeignKeys. In schedule_occurrences the values 1 and 2 give the
  // order of the two primary key columns.
  static const std::vector<v13TableContract> contracts = {
      {"destination_preflights",
       {col("token_digest", "TEXT", false, std::nullopt, 1), col("plan_hash", "TEXT", true),
        col("model_id", "TEXT", true), col("model_version", "INTEGER", true),
        col("source_connection_revision", "INTEGER", true), col("target_connection_revision", "INTEGER", true),
        col("issued_at", "TEXT", true), col("expires_at", "TEXT", true), col("plan_json", "TEXT", true),
        col("consumed_request_id", "TEXT"), col("consumed_job_id", "TEXT")},
       {},
       {},
       {}},
      {"job_dispatch_outbox",
       {col("job_id", "TEXT", false, std::nullopt, 1), col("state", "TEXT", true, "'pending'"),
        col("lease_owner", "TEXT"), col("lease_until", "TEXT"), col("attempts", "INTEGER", true, "0"),
        col("updated_at", "TEXT", true)},
       {},
       {},
       {}},
      {"schedule_occurrences",
       {col("schedule_id", "TEXT", true, std::nullopt, 1), col("occurrence_utc", "TEXT", true, std::nullopt, 2),
        col("launch_request_id", "TEXT", true), col("plan_hash", "TEXT"), col("job_id", "TEXT"),
        col("state", "TEXT", true)},
       {{"", {"launch_request_id"}, false, "", false}},
       {},
       {}},
  };
  return contracts;
}

const v13TableContract& v13MarkerContract() {
  // The table itself has no key that would limit it to one row; validateV13HandoffSurfaces checks
  // the row count.
  static const v13TableContract c = {
      "cvx_schema_version", {col("version", "INTEGER", true), col("contract", "TEXT", true)}, {}, {}, {}};
  return c;
}

// ---- Normalised SQL ----

std::string normalizeSQLiteSQL(std::string_view text) {
  // Brings SQL text to a form for comparison, in two steps: runs of white space become one space
  // and letters lower case, then one pass takes out spaces next to parentheses and commas. "CHECK
  // (status IN ('a',  'b') )" becomes "check(status in('a','b'))". Quoted text is treated like the
  // rest, so both sides of a comparison must go through this function.
  std::string joined;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    // Text that ends in white space leaves an empty last word, which is skipped so that no space
    // is added at the end.
    if (i > start) {
      if (!joined.empty()) joined += ' ';
      joined.append(text.substr(start, i - start));
    }
  }
  joined = ascii_lower(joined);
  // The space after a closing parenthesis is deliberately not in the list: txHasUniqueIndex looks
  // for " where ", which follows the column list of an index.
  static constexpr std::pair<std::string_view, char> kTight[] = {
      {" (", '('}, {"( ", '('}, {" )", ')'}, {" ,", ','}, {", ", ','}};
  std::string out;
  out.reserve(joined.size());
  for (size_t p = 0; p < joined.size();) {
    bool replaced = false;
    for (const auto& [from, to] : kTight) {
      // Near the end fewer characters remain than the pattern has; compare then reports a
      // difference and does not read past the text.
      if (joined.compare(p, from.size(), from) == 0) {
        out += to;
        p += from.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += joined[p++];
  }
  return out;
}

bool containsNormalizedSQL(std::string_view text, std::string_view fragment) {
  // The fragment may stand anywhere in the text, so this proves that it is present, not where it
  // belongs.
  return normalizeSQLiteSQL(text).find(normalizeSQLiteSQL(fragment)) != std::string::npos;
}

// ---- Readers ----

Result<SQLiteObject> txSQLiteObject(Handle& h, std::string_view name) {
  auto rows =
      CVX_TRY(h.query(Context(), "SELECT type, COALESCE(sql, '') FROM sqlite_master WHERE name=?", {sql::Value(name)}));
  // A missing object is no error: exists stays false and the caller decides. The startup guard,
  // for one, has to be missing.
  SQLiteObject out;
  if (rows.next()) {
    CVX_TRY(rows.scan(&out.type, &out.sql));
    out.exists = true;
  }
  CVX_TRY(rows.err());
  return out;
}

// ---- Checks ----

Result<void> validateV13TableContract(Handle& h, contractSchema schema, const v13TableContract& c) {
  const bool v12Mode = schema == contractSchema::v12;
  auto obj = txSQLiteObject(h, c.name);
  if (!obj) return fail(errorf("validate V13 table %s: %w", c.name, obj.error()));
  if (!obj->exists) return fail(cvx::sprintf("validate V13 table %s: required table is missing", c.name));
  if (obj->type != "table")
    return fail(cvx::sprintf("validate V13 table %s: object is a %s, expected table", c.name, obj->type));
  auto columns = txTableColumnMetadata(h, c.name);
  if (!columns) return fail(errorf("validate V13 table %s: %w", c.name, columns.error()));
  std::map<std::string, const sqliteColumnMetadata*> byName;
  // The map points into columns, which therefore must stay unchanged while byName is in use.
  for (const auto& [name, meta] : *columns) byName[name] = &meta;

  for (const auto& want : c.columns) {
    auto it = byName.find(std::string(want.name));
    if (it == byName.end()) {
      // v12 mode forgives absence alone; a v13Only column that is present still has to match its
      // full definition below.
      if (v12Mode && want.v13Only) continue;
      return fail(cvx::sprintf("validate V13 table %s: required column %s is missing", c.name, want.name));
    }
    const auto& got = *it->second;
    // Equal means that both lack a default, or both have one with the same text. A column with
    // default 5 therefore differs from one without, and from one with default 10.
    bool sameDefault = got.defaultValue.has_value() == want.defaultValue.has_value() &&
                       (!got.defaultValue || *got.defaultValue == *want.defaultValue);
    if (!ascii_iequals(got.columnType, want.columnType) || got.notNull != want.notNull ||
        got.primaryKey != want.primaryKey || !sameDefault)
      return fail(cvx::sprintf(
          "validate V13 table %s: incompatible definition for column %s.%s (type=%q not_null=%t default=%q "
          "primary_key=%d)",
          c.name, c.name, want.name, got.columnType, got.notNull, got.defaultValue.value_or(""), got.primaryKey));
  }
  // The loop above finds what is missing, this one what is too much. An unknown column is refused
  // in v12 mode as well.
  for (const auto& [name, meta] : *columns) {
    bool known = std::ranges::any_of(c.columns, [&](const v13ColumnContract& w) { return w.name == name; });
    if (!known) return fail(cvx::sprintf("validate V13 table %s: unexpected column %s", c.name, name));
  }
  for (const auto& u : c.uniqueKeys) {
    if (v12Mode && u.v13Only) continue;
    auto found = txHasUniqueIndex(h, c.name, u);
    if (!found) return fail(errorf("validate V13 table %s unique constraint: %w", c.name, found.error()));
    if (!*found)
      return fail(cvx::sprintf("validate V13 table %s: missing required UNIQUE(%s)", c.name, join(u.columns, ",")));
  }
  // The mode is not passed on: foreign keys have to match in full for v12 too.
  CVX_TRY(validateV13ForeignKeys(h, c));
  if (!c.sqlContains.empty()) {
    // Just the connections contract has such a fragment, 'firebird', which has to appear in the
    // table's definition.
    std::string text = normalizeSQLiteSQL(obj->sql);
    for (auto fragment : c.sqlContains)
      if (text.find(normalizeSQLiteSQL(fragment)) == std::string::npos)
        return fail(
            cvx::sprintf("validate V13 table %s: definition is missing required contract %q", c.name, fragment));
  }
  return {};
}

Result<void> validateV13CoreTables(Handle& h, contractSchema schema) {
  for (const auto& c : v13CoreTableContracts()) CVX_TRY(validateV13TableContract(h, schema, c));
  // Comes after the loop because it reads the definitions of transfer_jobs and job_table_results,
  // whose existence is established by then.
  return validateV13CoreCheckContracts(h, schema);
}

Result<void> validateV13SupportTables(Handle& h) {
  // These tables have no v12 form, so they are held to the v13 contract without exceptions.
  for (const auto& c : v13SupportTableContracts()) CVX_TRY(validateV13TableContract(h, contractSchema::v13, c));
  return {};
}

Result<void> validateV13DataSurfacesWithoutBehavior(Handle& h) {
  // This variant just reads, which suits callers that must not run trial writes.
  CVX_TRY(validateV13CoreTables(h, contractSchema::v13));
  return validateV13SupportTables(h);
}

Result<void> validateV13CheckBehavior(Handle& h) {
  // A savepoint works inside a transaction that is already open, where BEGIN would fail.
  if (auto r = execSQL(h, "SAVEPOINT cvx_v13_check_contract"); !r)
    return fail(errorf("start V13 CHECK behavior validation: %w", r.error()));
  // The triggers act on job inserts and starts, so they could refuse the probe's rows and make a
  // sound CHECK look broken. The three generations are named because the store may hold any of
  // them, and IF EXISTS passes over the others. The rollback below brings the dropped ones back.
  for (std::string_view t :
       {"cvx_v13_qualified_job_insert", "cvx_v13_qualified_job_start", "cvx_v16_qualified_job_insert",
        "cvx_v16_qualified_job_start", "cvx_v17_qualified_job_insert", "cvx_v17_qualified_job_start"})
    if (auto r = execSQL(h, "DROP TRIGGER IF EXISTS " + std::string(t)); !r)
      return fail(errorf("isolate V13 CHECK behavior from trigger %s: %w", t, r.error()));
  // The outcome is kept and not returned at once, since the rollback and the release have to run
  // after a failed trial too.
  auto trial = exerciseV13CheckBehavior(h);
  auto rollback = execSQL(h, "ROLLBACK TO cvx_v13_check_contract");
  // ROLLBACK TO undoes the changes but leaves the savepoint open; RELEASE is what ends it.
  auto release = execSQL(h, "RELEASE cvx_v13_check_contract");
  // The trial's error goes first, as it names the contract that was broken; errors of the clean-up
  // count when the trial passed.
  if (!trial) return trial;
  if (!rollback) return fail(errorf("rollback V13 CHECK behavior validation: %w", rollback.error()));
  if (!release) return fail(errorf("release V13 CHECK behavior validation: %w", release.error()));
  return {};
}

Result<void> validateV13DataSurfaces(Handle& h) {
  // The shape is checked first because the trial writes rely on the tables and columns being
  // there.
  CVX_TRY(validateV13DataSurfacesWithoutBehavior(h));
  return validateV13CheckBehavior(h);
}

Result<void> validateV13HandoffSurfaces(Handle& h) {
  CVX_TRY(validateV13TableContract(h, contractSchema::v13, v13MarkerContract()));
  std::int64_t count = 0;
  std::optional<std::int64_t> version;
  std::optional<std::string> contract;
  // COUNT(*) yields one row even for an empty table, with version and contract NULL, hence the
  // optionals. With several rows the two values come from one of them, but the count then fails
  // the check below.
  if (auto r = h.query_row(Context(), "SELECT COUNT(*), version, contract FROM cvx_schema_version")
                   .scan(&count, &version, &contract);
      !r)
    return fail(errorf("validate CVX schema version row: %w", r.error()));
  // From here on version is known to hold a value, which the choice of triggers below relies on.
  if (count != 1 || !version || !contract || !validMarkerPair(*version, *contract))
    return fail(cvx::sprintf("validate CVX schema version row: count=%d version=%d contract=%q", count,
                             version.value_or(0), contract.value_or("")));

  auto view = txSQLiteObject(h, "schema_version");
  if (!view) return fail(errorf("validate poisoned legacy schema_version view: %w", view.error()));
  if (!view->exists) return fail("validate poisoned legacy schema_version view: required view is missing");
  if (view->type != "view")
    return fail(
        cvx::sprintf("validate poisoned legacy schema_version view: object is a %s, expected view", view->type));
  // The view has to match the store's own statement, not just exist, so a view of that name with
  // another body is refused.
  if (normalizeSQLiteSQL(view->sql) != normalizeSQLiteSQL(schema::kCreatePoisonedVersionView))
    return fail("validate poisoned legacy schema_version view: incompatible definition");
  // Here existence is the failure, whatever type of object bears the name.
  auto guard = txSQLiteObject(h, "cvx_v13_startup_guard");
  if (!guard) return fail(errorf("validate poisoned legacy schema_version view guard: %w", guard.error()));
  if (guard->exists) return fail("validate poisoned legacy schema_version view: startup guard unexpectedly exists");

  std::string_view label;
  std::vector<ExpectedTrigger> triggers;
  // The marker's version selects the pair of triggers to expect: 17 asks for the two v17 triggers,
  // and an accepted version other than 16 or 17 for the v13 pair.
  if (*version == 16) {
    label = "V16";
    triggers = {{"cvx_v16_qualified_job_insert", schema::kTriggerV16Insert},
                {"cvx_v16_qualified_job_start", schema::kTriggerV16Start}};
  } else if (*version == 17) {
    label = "V17";
    triggers = {{"cvx_v17_qualified_job_insert", schema::kTriggerV17Insert},
                {"cvx_v17_qualified_job_start", schema::kTriggerV17Start}};
  } else {
    label = "V13";
    triggers = {{"cvx_v13_qualified_job_insert", schema::kTriggerV13Insert},
                {"cvx_v13_qualified_job_start", schema::kTriggerV13Start}};
  }
  for (const auto& t : triggers) CVX_TRY(validateJobTrigger(h, label, t));
  return {};
}

Result<void> assertNoForeignKeyViolations(Handle& h) {
  auto rows = h.query(Context(), "PRAGMA foreign_key_check");
  if (!rows) return fail(errorf("run V13 foreign-key check: %w", rows.error()));
  bool any = rows->next();
  // Checked before any is used: next() also gives false when reading fails, which would otherwise
  // pass as a store without violations.
  if (auto r = rows->err(); !r) return fail(errorf("run V13 foreign-key check: %w", r.error()));
  (void)rows->close();  // only its first row matters: closing reports nothing new
  if (any) return fail("V13 migration would leave a foreign-key violation");
  return {};
}

Result<void> validateMarkedV13SchemaTx(Handle& h) {
  // Runs inside a transaction of the caller and opens none; the trial writes undo themselves
  // through their savepoint.
  CVX_TRY(validateV13DataSurfaces(h));
  CVX_TRY(validateV13HandoffSurfaces(h));
  return assertNoForeignKeyViolations(h);
}

Result<void> validateIncomingV16SchemaTx(Handle& h) {
  // Same sequence as validateMarkedV13SchemaTx but without the trial writes, so nothing is written
  // and no trigger is dropped.
  CVX_TRY(validateV13DataSurfacesWithoutBehavior(h));
  CVX_TRY(validateV13HandoffSurfaces(h));
  return assertNoForeignKeyViolations(h);
}

Result<void> validateMarkedV13Schema(Handle& h) {
  // The transaction encloses the savepoint of the trial writes, so even a failure before their own
  // rollback, such as a trigger that cannot be dropped, is undone here.
  auto tx = ConnTx::begin(h);
  if (!tx) return fail(errorf("begin read-only V13 validation: %w", tx.error()));
  auto r = validateMarkedV13SchemaTx(h);
  tx->rollback();  // the validation leaves no trace, whatever its outcome
  return r;
}

Result<void> requireCVXSchemaVersionTx(Handle& h, std::int64_t version, std::string_view contract) {
  std::int64_t gotVersion = 0;
  std::string gotContract;
  // Reads the first row and does not count them; an empty table makes the scan fail, and a surplus
  // row is a matter for validateV13HandoffSurfaces.
  if (auto r =
          h.query_row(Context(), "SELECT version, contract FROM cvx_schema_version").scan(&gotVersion, &gotContract);
      !r)
    return fail(errorf("read CVX schema marker: %w", r.error()));
  // Version and contract have to match together, so the right number with another contract text is
  // refused.
  if (gotVersion != version || gotContract != contract)
    return fail(
        cvx::sprintf("expected V%d contract %q, found V%d contract %q", version, contract, gotVersion, gotContract));
  return {};
}

}  // namespace cvx::store
