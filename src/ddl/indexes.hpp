// Index rules per destination engine: index names and their shortening, whether a mapped type can be a key
// member, key-size estimates against each engine's limits, the French reasons an index cannot be created,
// and the adjustment of unique indexes to the NULL semantics of SQL Server, Oracle and Firebird.
// Engine names are SGBDType texts ("neon" and "supabase" behave as "postgresql"). All functions are pure;
// those that change indexes return a new schema and give back the input pointer itself when nothing changed.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/types.hpp"
#include "driver/driver.hpp"

namespace cvx::ddl {

using SchemaPtr = std::shared_ptr<const driver::TableSchema>;

// Display name of an engine for messages: "MySQL", "MariaDB", "PostgreSQL" (also neon and supabase),
// "SQL Server", "Oracle", "Firebird", "SQLite"; any other text unchanged ("hfsql" stays "hfsql").
std::string EngineLabel(const domain::SGBDType& sgbd);

// Index name on the destination: on engines whose index names are schema-wide (PostgreSQL, Oracle, SQLite,
// Firebird) the table name and "_" are put in front unless the index name already holds the table name
// (any case) or the table name is empty; then ShortenIndexName.
std::string IndexNameForTable(const domain::SGBDType& sgbd, std::string_view table, std::string_view index);

// The name within the engine's identifier limit, always the same short name for the same long name and
// never a split UTF-8 character: MySQL/MariaDB 64 characters (ShortenMySQLIdentifier), PostgreSQL 63 bytes,
// SQL Server and Oracle 128 bytes, Firebird 31 bytes (shortenFirebirdGeneratedName); others unchanged.
std::string ShortenIndexName(const domain::SGBDType& sgbd, std::string_view name);

// A name of more than 64 characters (an invalid byte counting as one) becomes its first 55 characters
// (invalid bytes written as U+FFFD), "_" and 8 hex digits of its SHA-256; shorter names are unchanged.
std::string ShortenMySQLIdentifier(std::string_view name);

// A name of more than 31 bytes (Firebird 3's limit) becomes its leading whole characters within 18 bytes
// (invalid bytes read as U+FFFD), "_" and 12 hex digits of its SHA-256; shorter names are unchanged.
std::string shortenFirebirdGeneratedName(std::string_view name);

// Whether a column of the mapped destination type can be an index key member on the engine.
bool MappedTypeIndexable(const domain::SGBDType& sgbd, std::string_view mappedType);

// Estimated key size in bytes of an index over `members` (column names matched without regard to case);
// a member naming no column counts 16 bytes. `schema` may be null (every member is then unknown).
std::int64_t EstimateIndexKeyBytes(const domain::SGBDType& sgbd, const driver::TableSchema* schema,
                                   std::span<const std::string> members);

struct IndexKeyCheck {
  std::int64_t Estimate = 0;  // 0 on engines without limits
  std::int64_t Limit = 0;     // the byte limit; 0 on engines without limits
  bool TooLong = false;       // over the byte limit or over the column-count limit
};

// The key estimate against the engine's limits (SQL Server: 900 bytes and 16 columns for a clustered key,
// 1700 and 32 otherwise). A key exactly at a limit is accepted.
IndexKeyCheck IndexKeyTooLong(const domain::SGBDType& sgbd, const driver::TableSchema* schema,
                              std::span<const std::string> members, bool clustered);

// The French reason why an index over `members` cannot be created on the engine, or "" when it can.
std::string IndexRefusal(const domain::SGBDType& sgbd, const driver::TableSchema* schema,
                         std::span<const std::string> members, bool clustered);

struct FilteredIndexes {
  SchemaPtr Schema;                   // the input itself when every index is kept
  std::vector<std::string> Warnings;  // "L'index « name » n'est pas créé : reason." per index left out
};
// The schema without the (non-primary) indexes the engine refuses, and one warning per index left out.
FilteredIndexes FilterIndexesForDestination(const domain::SGBDType& sgbd, const SchemaPtr& schema);

// On SQL Server and Oracle, each unique non-primary index gets as NullableColumns its members that may hold
// NULL on the destination (under the index's spelling). Other engines: the input unchanged.
SchemaPtr WithUniqueNullSemantics(const domain::SGBDType& sgbd, const SchemaPtr& schema);

struct RelaxedIndexes {
  SchemaPtr Schema;                        // the input itself when nothing was relaxed
  std::vector<driver::IndexInfo> Relaxed;  // the relaxed indexes as they were, still unique
};
// On Firebird, a unique non-primary index of several members with a member that may hold NULL becomes
// non-unique and loses its after-load mark. Other engines: the input unchanged, nothing relaxed.
RelaxedIndexes RelaxUniqueIndexes(const domain::SGBDType& sgbd, const SchemaPtr& schema);

// A text column that is a key, index or foreign-key member and whose mapped type the engine cannot index
// (LONGTEXT on MySQL/MariaDB, a text BLOB on Firebird, CLOB on Oracle, NVARCHAR(MAX) on SQL Server).
struct UnindexableTextKey {
  std::string Column;
  std::string MappedType;
  std::int64_t LimitChars = 0;  // the longest text the engine indexes in one column
};
std::vector<UnindexableTextKey> UnindexableTextKeys(const domain::SGBDType& sgbd, const driver::TableSchema& schema);

// A text key sized to hold `longest` characters (the source's longest value; 0 for an empty table, which
// takes up to 255): its type becomes VARCHAR(n), which the engine indexes. False when the longest value
// passes the engine's limit: the column is left as it was.
bool SizeTextKey(driver::ColumnInfo& col, const UnindexableTextKey& key, std::int64_t longest);

// The longest value in characters of each text key of `schema` on the source, with the source engine's own
// length function; the keys are then sized with SizeTextKey. Gives the keys that could not be sized, with
// what their longest value is (-1 when it could not be read).
struct UnsizedTextKey {
  std::string Column;
  std::string MappedType;
  std::int64_t Longest = -1;
  std::int64_t LimitChars = 0;
};
Result<std::vector<UnsizedTextKey>> SizeTextKeysFromSource(const Context& ctx, driver::Driver& source,
                                                           const domain::SGBDType& dest, driver::TableSchema& schema);

}  // namespace cvx::ddl
