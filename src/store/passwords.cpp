/*
 * Decides which sealing key a store may use and seals passwords that are still in clear. Both
 * entry points read the password columns through one helper, which passes over NULL and empty
 * values. `loadSealingKey` comes first: it looks for values that already have the sealed shape,
 * and finding one forbids creating a new key. `sealLegacyPasswords` then takes the key and
 * rewrites clear values in a single transaction.
 */
#include "store/passwords.hpp"

#include "base/format.hpp"
#include "logging/log.hpp"
#include "store/migrations.hpp"

namespace cvx::store {

namespace {

// The password columns that hold sealed values, as (table, key column, password column).
struct PasswordColumn {
  // These names are formatted straight into SQL text, so they must stay fixed literals and never
  // come from input.
  std::string_view table, key, column;
};
// `smtp_config` is left out on purpose of the sealing pass: `loadSealingKey` adds it for its
// search only.
constexpr PasswordColumn kLegacyColumns[] = {
    {"connections", "id", "password"},
    {"connections", "id", "hfsql_password"},
    {"model_tables", "id", "hfsql_password"},
};

struct StoredValue {
  std::string key;
  std::string value;
};

// Reads the whole column into memory, so the caller updates the same table after the reading loop
// has ended, not during it.
Result<std::vector<StoredValue>> readColumn(Handle& h, const PasswordColumn& c) {
  auto rows = CVX_TRY(h.query(Context(), cvx::sprintf("SELECT %s, %s FROM %s WHERE %s IS NOT NULL AND %s <> ''", c.key,
                                                      c.column, c.table, c.column, c.column)));
  std::vector<StoredValue> out;
  while (rows.next()) {
    StoredValue v;
    CVX_TRY(rows.scan(&v.key, &v.value));
    out.push_back(std::move(v));
  }
  CVX_TRY(rows.err());
  return out;
}

}  // namespace

Result<sealing::Key> loadSealingKey(Store& store, const std::string& folder) {
  bool sealed = false;
  {
    auto lease = CVX_TRY(store.lease(Context()));
    Handle& h = lease.conn();
    std::vector<PasswordColumn> columns(std::begin(kLegacyColumns), std::end(kLegacyColumns));
    columns.push_back({"smtp_config", "id", "password"});
    for (const auto& c : columns) {
      auto values = readColumn(h, c);
      if (!values) return fail(errorf("store: look for sealed passwords: %w", values.error()));
      // Judged by shape alone, since no key is loaded yet. One match in any column is enough.
      for (const auto& v : *values) sealed = sealed || sealing::hasSealedShape(v.value);
    }
  }
  // The block above has ended, so the lease is given back before the key is loaded.
  auto key = sealing::loadKey(folder, sealed ? sealing::Missing::Refuse : sealing::Missing::Create);
  if (!key && sealed)
    return fail(
        errorf("store: the store holds sealed passwords and needs the key they were sealed with: %w", key.error()));
  return key;
}

Result<void> sealLegacyPasswords(Store& store, const sealing::Key& key) {
  auto lease = CVX_TRY(store.lease(Context()));
  Handle& h = lease.conn();
  auto tx = ConnTx::begin(h);
  if (!tx) return fail(errorf("store: begin legacy password sealing: %w", tx.error()));
  std::int64_t sealedCount = 0, unreadable = 0;
  for (const auto& c : kLegacyColumns) {
    auto values = readColumn(h, c);
    if (!values) return fail(errorf("store: read %s.%s: %w", c.table, c.column, values.error()));
    for (const auto& v : *values) {
      // Opening is tried before the shape test. Values sealed by an earlier run open here and are
      // skipped, so running again does not seal them twice.
      if (sealing::decryptPassword(key, v.value)) continue;
      if (sealing::hasSealedShape(v.value)) {
        ++unreadable;  // sealed under another key, or damaged: left as it is, and its reads fail
        continue;
      }
      auto sealedValue = sealing::encryptPassword(key, v.value);
      if (!sealedValue) return fail(errorf("store: seal %s.%s: %w", c.table, c.column, sealedValue.error()));
      auto r = execSQL(h, cvx::sprintf("UPDATE %s SET %s = ? WHERE %s = ?", c.table, c.column, c.key),
                       {sql::Value(*sealedValue), sql::Value(v.key)});
      if (!r) return fail(errorf("store: seal %s.%s: %w", c.table, c.column, r.error()));
      ++sealedCount;
    }
  }
  // Any error above returns before this point, so no partial sealing is committed.
  if (auto r = tx->commit(); !r) return fail(errorf("store: commit legacy password sealing: %w", r.error()));
  if (sealedCount > 0 || unreadable > 0)
    logging::Default().Warn("sealed passwords stored in clear by an earlier version", "sealed", sealedCount,
                            "unreadable", unreadable, logging::LocalOnly());
  return {};
}

}  // namespace cvx::store
