// Internal to the store: the schema contracts that every marked store is checked against, and their checker.
// The functions run inside a transaction on the store's connection and never end it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/migrations.hpp"

namespace cvx::store {

struct v13ColumnContract {
  std::string_view name;
  std::string_view columnType;
  bool notNull = false;
  std::optional<std::string_view> defaultValue;  // as "PRAGMA table_info" reports it
  int primaryKey = 0;
  bool v13Only = false;
};

struct v13UniqueContract {
  std::string_view name;  // empty: any index name
  std::vector<std::string_view> columns;
  bool partial = false;
  std::string_view predicate;
  bool v13Only = false;
};

struct v13ForeignKeyContract {
  std::string_view from, table, to, onUpdate, onDelete, match;
};

struct v13TableContract {
  std::string_view name;
  std::vector<v13ColumnContract> columns;
  std::vector<v13UniqueContract> uniqueKeys;
  std::vector<v13ForeignKeyContract> foreignKeys;
  std::vector<std::string_view> sqlContains;
};

const std::vector<v13TableContract>& v13CoreTableContracts();
const std::vector<v13TableContract>& v13SupportTableContracts();
const v13TableContract& v13MarkerContract();
const v13TableContract& v13CoreContract(std::string_view table);

std::string normalizeSQLiteSQL(std::string_view text);
bool containsNormalizedSQL(std::string_view text, std::string_view fragment);

struct SQLiteObject {
  std::string type;
  std::string sql;
  bool exists = false;
};
Result<SQLiteObject> txSQLiteObject(Handle& h, std::string_view name);

// Which schema is held to the V13 contracts: a V12 one (before the handoff) may lack what is V13-only and keep
// the V12 status CHECK.
enum class contractSchema { v12, v13 };

Result<void> validateV13TableContract(Handle& h, contractSchema schema, const v13TableContract& c);
Result<void> validateV13CoreTables(Handle& h, contractSchema schema);
Result<void> validateV13SupportTables(Handle& h);
Result<void> validateV13DataSurfacesWithoutBehavior(Handle& h);
Result<void> validateV13CheckBehavior(Handle& h);
Result<void> validateV13DataSurfaces(Handle& h);
Result<void> validateV13HandoffSurfaces(Handle& h);
Result<void> assertNoForeignKeyViolations(Handle& h);
Result<void> validateMarkedV13SchemaTx(Handle& h);
Result<void> validateIncomingV16SchemaTx(Handle& h);
Result<void> requireCVXSchemaVersionTx(Handle& h, std::int64_t version, std::string_view contract);

}  // namespace cvx::store
