// Cascade-orphan repair before the migrations and the foreign-key enforcement check after them.
#include "base/format.hpp"
#include "logging/log.hpp"
#include "store/migrations.hpp"
#include "store/schema.hpp"
#include "store/store.hpp"

namespace cvx::store {

namespace {

// SQLite resolves a key's parent by name without regard to case.
bool parentTableExists(Handle& h, const std::string& table) {
  auto n = queryInt(h, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=? COLLATE NOCASE",
                    {sql::Value(table)});
  return !n || *n > 0;  // unknown counts as present: the violation is then judged as usual
}

Result<std::int64_t> readForeignKeysPragma(Handle& h) { return queryInt(h, "PRAGMA foreign_keys"); }

}  // namespace

// Read-only gate that picks one of two version sources. The CVX marker decides alone when it is
// found; the `schema_version` table is consulted only without it. A database with neither passes,
// and so does one whose `schema_version` table is empty.
Result<void> assertOrphanRepairSupportedVersion(Handle& h) {
  auto marker = readCVXSchemaVersion(h);
  if (!marker) return fail(errorf("store: read CVX schema version before orphan repair: %w", marker.error()));
  if (marker->found) {
    // Tested before the pair check so that a newer database is reported as a future version, not
    // as an unsupported contract. A version equal to `kCurrentVersion` goes on to the pair check.
    if (marker->version > schema::kCurrentVersion)
      return fail(cvx::sprintf("store: future CVX schema version %d exceeds supported version %d", marker->version,
                               schema::kCurrentVersion));
    // A version in range is not enough: it must also come with a contract that belongs to it.
    if (!validMarkerPair(marker->version, marker->contract))
      return fail(cvx::sprintf("store: unsupported CVX schema handoff version %d contract %q", marker->version,
                               marker->contract));
    return {};
  }
  // Selecting from a table that does not exist would be an error, so a database without it has to
  // leave here.
  if (!tableExists(h, "schema_version")) return {};
  auto rows = h.query(Context(), "SELECT version FROM schema_version LIMIT 1");
  if (!rows) return fail(errorf("store: read legacy schema version before orphan repair: %w", rows.error()));
  // Stays empty when the table has no row, which keeps "no version recorded" apart from a stored
  // 0.
  std::optional<std::int64_t> version;
  if (rows->next()) {
    if (auto r = rows->scan(&version.emplace()); !r)
      return fail(errorf("store: read legacy schema version before orphan repair: %w", r.error()));
  }
  // `next()` also returns false when the read breaks off. Without this check a failed read would
  // look like an empty table and let the repair go ahead.
  if (auto r = rows->err(); !r)
    return fail(errorf("store: read legacy schema version before orphan repair: %w", r.error()));
  (void)rows->close();  // fully read: closing reports nothing new
  if (version && *version > schema::kCurrentVersion)
    return fail(cvx::sprintf("store: future legacy schema version %d exceeds supported version %d", *version,
                             schema::kCurrentVersion));
  return {};
}

Result<std::vector<foreignKeyViolation>> readForeignKeyViolations(Handle& h) {
  auto rows = h.query(Context(), "PRAGMA foreign_key_check");
  if (!rows) return fail(errorf("store: inspect foreign-key integrity: %w", rows.error()));
  std::vector<foreignKeyViolation> out;
  while (rows->next()) {
    foreignKeyViolation v;
    if (auto r = rows->scan(&v.table, &v.rowID, &v.parent, &v.foreignKeyID); !r)
      return fail(errorf("store: read foreign-key violation: %w", r.error()));
    out.push_back(std::move(v));
  }
  if (auto r = rows->err(); !r) return fail(errorf("store: enumerate foreign-key violations: %w", r.error()));
  return out;
}

// Collects the numbers of the table's keys declared ON DELETE CASCADE. They are the same numbers
// `foreign_key_check` reports in its last column, which is what lets a violation be matched to its
// key. A key over several columns gives one row per column with the same number, and the set folds
// them into one.
Result<std::set<std::int64_t>> tableCascadeForeignKeys(Handle& h, const std::string& table) {
  auto rows = h.query(Context(), "PRAGMA foreign_key_list(" + quoteIdent(table) + ")");
  if (!rows) return fail(errorf("store: inspect foreign keys of %s: %w", table, rows.error()));
  std::set<std::int64_t> out;
  while (rows->next()) {
    std::int64_t id = 0, seq = 0;
    std::string parent, from, on_update, on_delete, match;
    std::optional<std::string> to;  // NULL when the key names the parent's primary key implicitly
    if (auto r = rows->scan(&id, &seq, &parent, &from, &to, &on_update, &on_delete, &match); !r)
      return fail(errorf("store: read foreign key of %s: %w", table, r.error()));
    if (ascii_iequals(on_delete, "CASCADE")) out.insert(id);
  }
  if (auto r = rows->err(); !r) return fail(errorf("store: enumerate foreign keys of %s: %w", table, r.error()));
  return out;
}

// Joins the counts into one line for the log and the refusal message: {"a": 2, "b": 1} becomes "a
// (2 rows), b (1 rows)". An empty map gives an empty string.
std::string describeViolationCounts(const std::map<std::string, std::int64_t>& counts) {
  std::string out;
  for (const auto& [table, n] : counts) {  // std::map orders names by byte value
    if (!out.empty()) out += ", ";
    out += cvx::sprintf("%s (%d rows)", table, n);
  }
  return out;
}

namespace {

// `orphans` names rows to delete, while `nonRepairable` only counts violations per child table,
// which is all the refusal message needs.
struct Classified {
  std::vector<cascadeOrphan> orphans;
  std::map<std::string, std::int64_t> nonRepairable;
};

// Sorts each violation into one of three outcomes: skipped, orphan to delete, or counted as not
// repairable. The two maps remember the answer per parent and per child table, so a thousand
// violations in one table inspect its keys once. Nothing is written here.
Result<Classified> classifyForeignKeyViolations(Handle& h) {
  auto violations = CVX_TRY(readForeignKeyViolations(h));
  Classified out;
  std::map<std::string, std::set<std::int64_t>> cascading;
  std::map<std::string, bool> parentExists;
  for (const auto& v : violations) {
    // A key naming a table that does not exist (the damage step 6 repairs: results keyed to
    // transfer_jobs_old) says nothing about the parent row: its rows are neither deleted nor refused here,
    // and the migrations' own foreign-key checks judge them once the key is repaired.
    auto known = parentExists.find(v.parent);
    if (known == parentExists.end()) known = parentExists.emplace(v.parent, parentTableExists(h, v.parent)).first;
    if (!known->second) continue;
    auto it = cascading.find(v.table);
    if (it == cascading.end()) it = cascading.emplace(v.table, CVX_TRY(tableCascadeForeignKeys(h, v.table))).first;
    // Key numbers are unique only within a table, so the lookup uses that table's own set. If key
    // 0 cascades and key 1 does not, the set is {0}: a violation of key 0 at rowid 7 becomes an
    // orphan, one of key 1 adds to the count. A row without a rowid cannot be addressed by the
    // DELETE and is counted too.
    if (v.rowID && it->second.contains(v.foreignKeyID)) out.orphans.push_back({v.table, *v.rowID});
    else ++out.nonRepairable[v.table];
  }
  return out;
}

// Does late what the cascade would have done when the parent was deleted. All deletes share one
// transaction, and an error returns before the commit.
Result<void> deleteCascadeOrphans(Handle& h, const std::vector<cascadeOrphan>& orphans) {
  auto tx = ConnTx::begin(h);
  if (!tx) return fail(errorf("store: begin cascade-orphan repair: %w", tx.error()));
  std::map<std::string, std::int64_t> deleted;
  for (const auto& o : orphans) {
    auto r = execSQL(h, "DELETE FROM " + quoteIdent(o.table) + " WHERE rowid = ?", {sql::Value(o.rowID)});
    if (!r) return fail(errorf("store: repair cascade orphan in %s: %w", o.table, r.error()));
    ++deleted[o.table];
  }
  if (auto r = tx->commit(); !r) return fail(errorf("store: commit cascade-orphan repair: %w", r.error()));
  // Logged after the commit, so the warning never announces deletions that failed to commit.
  logging::Default().Warn("repaired child rows orphaned by an uncascaded parent delete", "detail",
                          describeViolationCounts(deleted), "rows_deleted", static_cast<std::int64_t>(orphans.size()));
  return {};
}

}  // namespace

// The version gate must run first, because the deletion below changes data. Cascade orphans are
// deleted and committed before the refusal is decided, so a refused database has already had them
// removed, and the next run meets only the remaining violations.
Result<void> repairCascadeOrphans(Handle& h) {
  CVX_TRY(assertOrphanRepairSupportedVersion(h));
  auto classified = CVX_TRY(classifyForeignKeyViolations(h));
  if (!classified.orphans.empty()) CVX_TRY(deleteCascadeOrphans(h, classified.orphans));
  if (!classified.nonRepairable.empty())
    return fail(cvx::sprintf(
        "store: refuse to migrate a database with %s; these rows reference a missing parent through a foreign key "
        "that does not declare ON DELETE CASCADE and must be reconciled explicitly",
        describeViolationCounts(classified.nonRepairable)));
  return {};
}

// Enforcement is a setting of the connection, not of the database file, so this vouches only for
// the handle it is given.
Result<void> assertForeignKeyEnforcement(Handle& h) {
  auto state = readForeignKeysPragma(h);
  if (!state) return fail(errorf("store: read foreign-key enforcement state: %w", state.error()));
  if (*state == 1) return {};
  if (auto r = execSQL(h, "PRAGMA foreign_keys=ON"); !r)
    return fail(errorf("store: restore foreign-key enforcement: %w", r.error()));
  state = readForeignKeysPragma(h);
  if (!state) return fail(errorf("store: confirm foreign-key enforcement: %w", state.error()));
  if (*state == 1) return {};
  return fail("store: foreign-key enforcement is inactive after migration; refusing to serve with cascades disabled");
}

}  // namespace cvx::store
